// Process-wide logging facade.
//
// Every event has a level, a target (the module path of the code that logs, e.g.
// "quelm_controller::db::pool") and a message. The filter comes from the environment
// variable QUELM_LOG: a comma-separated list of "level" or "target=level" directives.
// A target directive applies to the target itself and to every path below it; the most
// specific one wins. Unset, empty or without any valid directive: ERROR only.
//
// Structured fields (e.g. `task_id`, `node_id`) ride on a Span that the caller builds once
// and passes with each event; they are written after the message as `name=value`.
//
// The level is checked before anything is formatted, so a disabled line costs one
// comparison and no allocation.
//
// Messages and field values often carry text from outside (paths, headers, node replies), so
// the writer escapes every control byte in them (C0 and DEL: \n, \r, \t, \x1b, \x00, ...):
// one event is one line, and no text reaches a terminal as a control sequence. `\` and `"`
// stand as they are, as do the target, a span's name and field names, which the code fixes.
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

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// A structured field written after the message as `name=value`; a named span writes its
// fields as `name{a=1 b=2}`.
struct Field {
    template <typename T>
    Field(std::string_view field_name, const T& field_value)
        : name(field_name), value(fmt::to_string(field_value)) {}

    std::string name;
    std::string value;
};

// The fields that every event logged within one unit of work carries (a task, a node's
// connection). Build it once; pass it to each event.
class Span {
public:
    Span() = default;
    Span(std::initializer_list<Field> fields) : fields_(fields) {}
    // A span named after its unit of work (a method, a task type).
    static Span named(std::string_view name, std::initializer_list<Field> fields) {
        Span span(fields);
        span.name_ = name;
        return span;
    }

    // A span with this span's fields followed by `more`.
    Span with(std::initializer_list<Field> more) const {
        Span child = *this;
        child.fields_.insert(child.fields_.end(), more.begin(), more.end());
        return child;
    }
    const std::vector<Field>& fields() const { return fields_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::vector<Field> fields_;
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
// The protobuf and gRPC libraries' own lines go through the writer too, as the targets
// "protobuf" and "grpc" (at most five lines a library in ten seconds).
void init_from_env(const char* variable = "QUELM_LOG");
void init(std::string_view spec);

namespace detail {
extern std::atomic<int> g_max_level;
bool target_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const Span* span);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
           detail::target_enabled(level, target);
}

// Writes `message` as it stands (no formatting).
inline void write(Level level, std::string_view target, std::string_view message) {
    if (enabled(level, target)) detail::write(level, target, message, nullptr);
}
inline void write(Level level, const Span& span, std::string_view target, std::string_view message) {
    if (enabled(level, target)) detail::write(level, target, message, &span);
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    detail::write(level, target, fmt::format(format, std::forward<Args>(args)...), nullptr);
}
template <typename... Args>
void log(Level level, const Span& span, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
    if (!enabled(level, target)) return;
    detail::write(level, target, fmt::format(format, std::forward<Args>(args)...), &span);
}

#define QUELM_LOG_LEVEL_FUNCTIONS(name, level)                                                          \
    template <typename... Args>                                                                         \
    void name(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {            \
        log(level, target, format, std::forward<Args>(args)...);                                        \
    }                                                                                                   \
    template <typename... Args>                                                                         \
    void name(const Span& span, std::string_view target, fmt::format_string<Args...> format,            \
              Args&&... args) {                                                                         \
        log(level, span, target, format, std::forward<Args>(args)...);                                  \
    }

QUELM_LOG_LEVEL_FUNCTIONS(error, Level::Error)
QUELM_LOG_LEVEL_FUNCTIONS(warn, Level::Warn)
QUELM_LOG_LEVEL_FUNCTIONS(info, Level::Info)
QUELM_LOG_LEVEL_FUNCTIONS(debug, Level::Debug)
QUELM_LOG_LEVEL_FUNCTIONS(trace, Level::Trace)
#undef QUELM_LOG_LEVEL_FUNCTIONS

// The text of one log line after its time stamp: "INFO  target: message name=value ...",
// control bytes of the message and the field values escaped.
std::string format_line(Level level, std::string_view target, std::string_view message, const Span* span);

}  // namespace quelm_common::log
