// The command line of both programs.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelm_controller::config {

struct BasicArgs {
    std::optional<std::filesystem::path> config;
    bool operator==(const BasicArgs&) const = default;
};

struct ListenerArgs {
    std::optional<std::string> tcp_address;
    std::optional<std::uint16_t> tcp_port;
    std::optional<std::string> unix_socket;
    std::optional<std::string> unix_permissions;  // the octal digits as typed
    bool operator==(const ListenerArgs&) const = default;
};

struct Args {
    BasicArgs basic;
    ListenerArgs listener;
    bool operator==(const Args&) const = default;

    // The settings the command line lays over the configuration file: {"listener": {...}}, or
    // an empty object when no listener option was given.
    nlohmann::json layer() const;
};

// Lists the records, their fields and values (for debugging).
std::string to_debug_string(const Args& args);

// Reads a file mode written in octal: an optional "+", then one or more digits 0 to 7, with a
// value that fits 32 bits.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);

// Outcome of parsing a command line that did not yield Args.
struct ParseExit {
    int status;       // 0 after --help or --version, 2 for a rejected command line
    std::string out;  // what goes to standard output
    std::string err;  // what goes to standard error
};

// What a program's --help says of it. Both programs take the same command line, under the
// same name and version; only their help differs.
struct Help {
    std::string_view usage_name;    // the program named in the help's usage line
    std::string_view description;   // the help's first line
    std::string_view config;        // the help text of --config
    bool listener_options = true;   // false: accepted, but not shown (they choose nothing)
    std::string_view footer;        // after the options; may be empty
};

// The controller's help.
const Help& controller_help();

// Parses `argv` (argv[0] is the program's path) without printing or exiting.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv, const Help& help = controller_help());

// Parses the process's command line. Prints and ends the process on --help, --version
// (status 0) and on a rejected command line (status 2).
Args parse_args_or_exit(int argc, char** argv, const Help& help = controller_help());

}  // namespace quelm_controller::config
