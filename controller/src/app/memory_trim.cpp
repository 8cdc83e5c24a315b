/*
 * Returns free glibc heap memory from one background thread, which the destructor stops through a
 * flag and then joins.
 */
#include "app/memory_trim.hpp"

#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quelm_controller::app {

MemoryTrimmer::MemoryTrimmer() {
#if defined(__GLIBC__)
    // Off the runtime's threads: a trim takes each arena's lock in turn.
    thread_ = std::thread([this] {
        constexpr std::chrono::seconds kPeriod{30};
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a stop set during a trim ends the loop
        // without another wait.
        while (!wake_.wait_for(lock, kPeriod, [this] { return stopping_; })) {
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
    });
#endif
}

MemoryTrimmer::~MemoryTrimmer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quelm_controller::app
