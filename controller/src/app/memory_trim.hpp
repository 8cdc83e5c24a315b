// Hands the allocator's free pages back to the system now and then. glibc gives each thread
// that allocates an arena of its own, and an arena keeps the pages its frees left behind: with
// some forty threads (the runtime's workers, the database threads, gRPC's) the resident set
// went on growing over hundreds of thousands of tasks while the live heap stayed at a few MB.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quelm_controller::app {

class MemoryTrimmer {
public:
    // Starts the thread that trims every 30 s; where the allocator cannot trim, nothing.
    MemoryTrimmer();
    // Stops the thread at once, also in the middle of its wait.
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quelm_controller::app
