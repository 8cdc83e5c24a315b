// Process-wide logging facade.
//
// Every event has a level, a target (the module path of the code that logs, e.g.
// "quelm_controller::db::pool") and a message. The filter comes from the environment
// variable QUELM_LOG: a comma-separated list of "level" or "target=level" directives.
// A target directive applies to the target itself and to every path below it; the most
// specific one wins. Unset, empty or without any valid directive: ERROR only.
//
// The level is checked before anything is formatted, so a disabled line costs one
// comparison and no allocation.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// A structured field written after the message as `name=value`.
struct Field {
    std::string_view name;
    std::string value;
};

// One parsed filter directive.
struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

// The filter built from a QUELM_LOG text. Invalid directives are ignored.
class Filter {
public:
    Filter() = default;
    explicit Filter(std::string_view spec);

    bool enabled(Level level, std::string_view target) const;
    Level max_level() const { return max_level_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // target directives, most specific first
    Level default_level_ = Level::Error;
    Level max_level_ = Level::Error;
};

// Installs the filter from QUELM_LOG (or from `spec`) and the line writer on standard output.
void init_from_env(const char* variable = "QUELM_LOG");
void init(std::string_view spec);

namespace detail {
extern std::atomic<int> g_max_level;
bool target_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
           detail::target_enabled(level, target);
}

// Writes `message` as it stands (no formatting).
inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (enabled(level, target)) detail::write(level, target, message, fields);
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    detail::write(level, target, fmt::format(format, std::forward<Args>(args)...), {});
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace quelm_common::log
