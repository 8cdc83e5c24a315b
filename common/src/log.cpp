#include "quelm/common/log.hpp"

#include "quelm/common/utf8.hpp"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quelm_common::log {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// `target` lies at or below `prefix` in the module path.
bool covers(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::mutex g_filter_mutex;
std::shared_ptr<const Filter> g_filter = std::make_shared<Filter>();
std::shared_ptr<spdlog::logger> g_logger;

// Called with g_filter_mutex held.
const std::shared_ptr<spdlog::logger>& ensure_logger() {
    if (!g_logger) {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        g_logger = std::make_shared<spdlog::logger>("quelm", sink);
        // Time in UTC with microseconds; the rest of the line is ours.
        g_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
        g_logger->set_level(spdlog::level::trace);
        g_logger->flush_on(spdlog::level::trace);
    }
    return g_logger;
}

// Whether a character that UTF-8 encodes in several bytes is written as an escape: the C1
// controls (U+009B is an 8-bit CSI) and the two Unicode line breaks, which some readers take
// for the end of a line.
bool escapes(char32_t code_point) {
    return code_point <= 0x9f || code_point == 0x2028 || code_point == 0x2029;
}

// Appends `text` so that a line holds no control character and is valid UTF-8, and every
// escape can be told from the text: a backslash is doubled; \n, \r and \t; C0 and DEL as \x
// and two hex digits; C1 controls and U+2028/U+2029 as \u and four; each byte that is not
// part of a UTF-8 character as \x and two (0x80 and above, so never a character). Everything
// else is copied in runs, so a plain text costs one scan and one append.
void append_escaped(std::string& line, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto append_hex = [&line](char prefix, char32_t value, int digits) {
        line += '\\';
        line += prefix;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) line += kHex[(value >> shift) & 0xf];
    };
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0x80) {
            const auto sequence = utf8::decode(text, i);
            if (sequence.length != 0 && !escapes(sequence.code_point)) {
                i += sequence.length;
                continue;
            }
            line.append(text, run, i - run);
            if (sequence.length != 0) {
                length = sequence.length;
                append_hex('u', sequence.code_point, 4);
            } else {
                append_hex('x', c, 2);
            }
        } else {
            line.append(text, run, i - run);
            switch (c) {
                case '\\': line.append("\\\\"); break;
                case '\n': line.append("\\n"); break;
                case '\r': line.append("\\r"); break;
                case '\t': line.append("\\t"); break;
                default: append_hex('x', c, 2);
            }
        }
        i += length;
        run = i;
    }
    line.append(text, run, text.size() - run);
}

// The lines that the protobuf and gRPC libraries log themselves go through the writer, with
// the library as target. A library can repeat one line for every message it reads (an invalid
// UTF-8 string in each report of a node), so each library writes at most kLibraryBurst lines
// in kLibraryWindow; the first line after a window that dropped some says how many.
constexpr int kLibraryBurst = 5;
constexpr auto kLibraryWindow = std::chrono::seconds(10);

class LibraryLog {
public:
    explicit LibraryLog(std::string_view target) : target_(target) {}

    void write(Level level, std::string_view message, std::string_view file, int line) {
        if (!enabled(level, target_)) return;
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (now - window_start_ >= kLibraryWindow) {
                window_start_ = now;
                written_ = 0;
                dropped = dropped_;
                dropped_ = 0;
            }
            if (written_ >= kLibraryBurst) {
                ++dropped_;
                return;
            }
            ++written_;
        }
        if (dropped > 0)
            detail::write(Level::Warn, target_, fmt::format("{} more lines of this library were not logged", dropped),
                          nullptr);
        const Span at{{"at", fmt::format("{}:{}", file, line)}};
        detail::write(level, target_, message, &at);
    }

private:
    std::string_view target_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int written_ = 0;
    std::uint64_t dropped_ = 0;
};

LibraryLog& protobuf_log() {
    static LibraryLog log("protobuf");
    return log;
}
LibraryLog& grpc_log() {
    static LibraryLog log("grpc");
    return log;
}

void protobuf_handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    Level ours = Level::Error;
    if (level == google::protobuf::LOGLEVEL_INFO) ours = Level::Info;
    if (level == google::protobuf::LOGLEVEL_WARNING) ours = Level::Warn;
    protobuf_log().write(ours, message, file ? file : "", line);
}

void grpc_handler(gpr_log_func_args* args) {
    Level ours = Level::Error;
    if (args->severity == GPR_LOG_SEVERITY_DEBUG) ours = Level::Debug;
    if (args->severity == GPR_LOG_SEVERITY_INFO) ours = Level::Info;
    grpc_log().write(ours, args->message ? args->message : "", args->file ? args->file : "", args->line);
}

// Installed once, before the program's threads start (protobuf's handler is not swapped safely
// while it logs).
void route_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        google::protobuf::SetLogHandler(&protobuf_handler);
        gpr_set_log_function(&grpc_handler);
    });
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

Filter::Filter(std::string_view spec) {
    std::optional<Level> bare;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level or nothing.
            if (auto level = parse_level(item)) bare = level;
            continue;
        }
        auto target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) continue;
        directives_.push_back({std::string(target), *level});
    }
    // Most specific (longest) target first; a later duplicate replaces an earlier one.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    std::vector<Directive> unique;
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        bool seen = std::any_of(unique.begin(), unique.end(),
                                [&](const Directive& d) { return d.target == it->target; });
        if (!seen) unique.push_back(*it);
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    directives_ = std::move(unique);
    default_level_ = bare.value_or(Level::Error);
    max_level_ = default_level_;
    for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        if (covers(d.target, target)) return level <= d.level;
    }
    return level <= default_level_;
}

namespace detail {

std::atomic<int> g_max_level{static_cast<int>(Level::Error)};

bool target_enabled(Level level, std::string_view target) {
    std::shared_ptr<const Filter> filter;
    {
        std::lock_guard lock(g_filter_mutex);
        filter = g_filter;
    }
    return filter->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const Span* span) {
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(g_filter_mutex);
        logger = ensure_logger();
    }
    logger->log(spdlog::level::info, format_line(level, target, message, span));
}

}  // namespace detail

std::string format_line(Level level, std::string_view target, std::string_view message, const Span* span) {
    std::string line;
    line.reserve(target.size() + message.size() + 16);
    line.append(level_name(level));
    // Level names padded to one width keep the targets in a column.
    line.append(6 - level_name(level).size(), ' ');
    line.append(target);
    line.append(": ");
    append_escaped(line, message);
    if (span && !span->name().empty()) {
        line.push_back(' ');
        line.append(span->name());
        line.push_back('{');
        bool first = true;
        for (const auto& field : span->fields()) {
            if (!first) line.push_back(' ');
            first = false;
            line.append(field.name);
            line.push_back('=');
            append_escaped(line, field.value);
        }
        line.push_back('}');
    } else if (span) {
        for (const auto& field : span->fields()) {
            line.push_back(' ');
            line.append(field.name);
            line.push_back('=');
            append_escaped(line, field.value);
        }
    }
    return line;
}

void init(std::string_view spec) {
    auto filter = std::make_shared<const Filter>(spec);
    route_library_logs();
    std::lock_guard lock(g_filter_mutex);
    ensure_logger();
    g_filter = filter;
    detail::g_max_level.store(static_cast<int>(filter->max_level()), std::memory_order_relaxed);
}

void init_from_env(const char* variable) {
    const char* value = std::getenv(variable);
    init(value ? std::string_view(value) : std::string_view{});
}

}  // namespace quelm_common::log
