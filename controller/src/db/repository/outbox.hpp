// What a piece of database work reports, held until it is known which run of the work stands:
// its log lines and change events, in the order it made them. The work runs on a database
// thread; the caller writes and publishes what it reported afterwards, on its own thread.
#pragma once

#include "db/event.hpp"
#include "db/pool.hpp"

#include <quelm/common/log.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quelm_controller::db::repository {

class Outbox {
public:
    using Level = quelm_common::log::Level;

    // A line for the log. The level is checked here, before anything is formatted; `target`
    // is a module's constant and lives as long as the program.
    template <typename... Args>
    void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
        if (!quelm_common::log::enabled(level, target)) return;
        entries_.emplace_back(Line{level, target, fmt::format(format, std::forward<Args>(args)...)});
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

    // A change event, published by flush().
    void publish(event::Event event) { entries_.emplace_back(std::move(event)); }

    // Appends what `other` holds, leaving it empty.
    void take(Outbox& other);
    // Writes the lines and publishes the events, in order; empty afterwards.
    void flush();
    bool empty() const { return entries_.empty(); }

private:
    struct Line {
        Level level;
        std::string_view target;
        std::string message;
    };
    std::vector<std::variant<Line, event::Event>> entries_;
};

// Runs `work(connection, outbox)` on a pooled connection and then flushes what it reported:
// the form of a repository operation for a caller that holds no connection.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&, Outbox&>> run_reporting(const Database& db, F work) {
    Outbox outbox;
    auto body = [&work, &outbox](Connection& connection) { return work(connection, outbox); };
    auto result = co_await db.run(body);
    outbox.flush();
    co_return result;
}

}  // namespace quelm_controller::db::repository
