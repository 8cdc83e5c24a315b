// How a failed accept that passes (descriptors or memory run out) is reported: the listener
// tries again after a short pause, so while it lasts the line is written at most once a
// second, with how often it failed since the line before.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quelm_server {

class AcceptFailureReport {
public:
    // One failure at `now`: the text of the line to log, or nullopt when one was logged less
    // than a second ago.
    std::optional<std::string> failed(std::string_view reason, std::chrono::steady_clock::time_point now) {
        ++failures_;
        if (reported_ && now - last_ < std::chrono::seconds(1)) return std::nullopt;
        std::string line = failures_ == 1
                               ? fmt::format("Accept failed: {}", reason)
                               : fmt::format("Accept failed: {} ({} times since the last report)", reason, failures_);
        failures_ = 0;
        last_ = now;
        reported_ = true;
        return line;
    }

private:
    std::size_t failures_ = 0;
    std::chrono::steady_clock::time_point last_;
    bool reported_ = false;
};

}  // namespace quelm_server
