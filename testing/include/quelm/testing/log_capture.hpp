// The log of a stretch of a test: standard output, where the log lines go, captured from
// construction until text(), with a filter of the test's choosing installed for that time.
// The capture can be read while it goes on, so that a test waits for a line instead of
// sleeping for a while that a loaded machine may outlast.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quelm_testing {

class LogCapture {
public:
    // Installs `filter` (a QUELM_LOG text) and starts capturing standard output.
    explicit LogCapture(std::string_view filter);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // What has been written so far; the capture goes on.
    std::string so_far() const;
    // Waits until `part` occurs `count` times in what has been written; false when `timeout`
    // passes first.
    bool wait_for(std::string_view part, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Ends the capture on the first call, resets the filter to its default and returns all
    // that was written. When the test has failed by then, the text is written to standard
    // error as well: the failure messages of the meantime went into the capture too.
    std::string text();

private:
    bool done_ = false;
    std::string out_;
};

}  // namespace quelm_testing
