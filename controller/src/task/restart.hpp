// Start-up's restart of the unfinished durable tasks, and the delegated-task checker.
#pragma once

#include "app/shutdown.hpp"
#include "config/model.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

#include <durable_tasks/engine.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quelm_controller::task {

// Hands every PENDING or RUNNING task to the engine (one that cannot be restarted is logged
// and left as it is), then starts the delegated-task checker on the caller's executor. Fails
// only when the unfinished tasks cannot be read.
boost::asio::awaitable<tl::expected<void, db::DbError>> restart_durable_tasks(
    durable_tasks::engine::DurableExecutionEngine engine, db::Database db, app::ShutdownToken shutdown,
    const config::DurableTasksConfig& config);

// The checker's failure log: a sub-task's first failure is an ERROR; the same text for the
// same sub-task within kRepeatWindow is a DEBUG; a new text, or the window's end, is an
// ERROR again. Sub-tasks no longer unfinished are forgotten.
class CheckFailureLog {
public:
    static constexpr std::chrono::minutes kRepeatWindow{10};
    using Clock = std::chrono::steady_clock;

    // Whether this failure is to be logged as an ERROR.
    bool report(const quelm_common::uuid::Uuid& id, const std::string& text, Clock::time_point now);
    // Keeps the entries of `ids` only.
    void retain(const std::vector<quelm_common::uuid::Uuid>& ids);
    std::size_t size() const { return last_.size(); }

private:
    struct Last {
        std::string text;
        Clock::time_point logged;
    };
    std::map<std::string, Last> last_;
};

}  // namespace quelm_controller::task
