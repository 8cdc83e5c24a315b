// What a program's log output must look like whatever its requests held: one event a line.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

namespace quelm_controller::test {

// Fails the test for a raw control byte anywhere in `log` other than its line ends, and for a
// line that holds `marker` (any line, when it is empty) but is not an event line of its own:
// time stamp, level, target, message. The number of lines so checked.
inline std::size_t expect_one_event_per_line(const std::string& log, std::string_view marker = {}) {
    for (char c : log) {
        const auto byte = static_cast<unsigned char>(c);
        if (c != '\n' && (byte < 0x20 || byte == 0x7f)) {
            ADD_FAILURE() << "raw byte " << static_cast<int>(byte) << " in\n" << log;
            break;
        }
    }
    static const std::regex event(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR|WARN |INFO |DEBUG|TRACE) quelm_[a-z_:]+: .*)");
    std::size_t checked = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(marker) == std::string::npos) continue;
        ++checked;
        EXPECT_TRUE(std::regex_match(line, event)) << line;
    }
    return checked;
}

}  // namespace quelm_controller::test
