/*
 * Picks up unfinished work at start-up, then keeps watch over the sub-tasks. restart_durable_tasks
 * reads the unfinished ids and has restart_all hand them to the engine; only when that is done
 * does it spawn run_checker and return. The checker runs check_cycle on a fixed time grid until
 * shutdown. A failed read or check is logged and left to the next cycle, and the failure log lives
 * as long as the checker, so it remembers earlier cycles.
 */
#include "task/restart.hpp"

#include "db/repository/durable_task.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/together.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quelm_controller::task {

namespace {

namespace log = quelm_common::log;
using durable_tasks::engine::DurableExecutionEngine;
using quelm_common::uuid::Uuid;

constexpr std::string_view kTarget = "quelm_controller::task";
constexpr std::size_t kRestartsInFlight = 16;

// One pass over the unfinished sub-tasks, one check after another.
boost::asio::awaitable<void> check_cycle(const DurableExecutionEngine& engine, const db::Database& db,
                                         CheckFailureLog& failures) {
    auto read = db::repository::durable_task::DurableTaskRepository::get_non_completed_delegated_tasks(db);
    auto ids = co_await std::move(read);
    if (!ids) {
        log::error(kTarget, "Failed to get non-completed delegated tasks: {}", ids.error().display());
        // Leaving before retain keeps the failure log as it was: an unreadable list is not an
        // empty one.
        co_return;
    }
    failures.retain(*ids);
    for (const Uuid& id : *ids) {
        auto check = engine.check_delegated_task(id);
        auto checked = co_await std::move(check);
        if (checked) continue;
        const std::string text = checked.error().message();
        // Completed meanwhile (the node's report came first): the outcome is stored, nothing is wrong.
        const bool raced = text == durable_tasks::engine::kTaskAlreadyCompleted;
        // report is not called for a raced check, so the race leaves no entry in the failure log.
        if (!raced && failures.report(id, text, CheckFailureLog::Clock::now()))
            log::error(kTarget, "Failed to check delegated task {}: {}", id.to_string(), text);
        else
            log::debug(kTarget, "Failed to check delegated task {}: {}", id.to_string(), text);
    }
}

// Runs a cycle at once and then every `period`; ticks missed while a cycle ran follow back to
// back. The shutdown token is seen between cycles only: it ends the wait for the next one.
boost::asio::awaitable<void> run_checker(DurableExecutionEngine engine, db::Database db, app::ShutdownToken shutdown,
                                         std::chrono::steady_clock::duration period) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    CheckFailureLog failures;
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        // Skipped when due has already passed, as on the first round, where due is the start time.
        while (!shutdown.is_cancelled() && std::chrono::steady_clock::now() < due) {
            timer.expires_at(due);
            auto stop = shutdown.cancelled();
            auto elapsed = timer.async_wait(boost::asio::use_awaitable);
            // The first wait to end cancels the other, so a shutdown does not sit out the rest of
            // the period.
            auto first = std::move(stop) || std::move(elapsed);
            co_await std::move(first);
        }
        if (shutdown.is_cancelled()) {
            log::info(kTarget, "Delegated task checker shutting down");
            co_return;
        }
        auto cycle = check_cycle(engine, db, failures);
        co_await std::move(cycle);
        // Counted from the last due time, not from the cycle's end. With a period of 10 s and a
        // first cycle lasting 25 s, the ticks for 10 and 20 run at once and, if they are quick,
        // the next waits until 30.
        due += period;
    }
}

// Hands every id to the engine, kRestartsInFlight at a time: each start reads its task's row,
// and one read after another would leave all but one of the pool's connections idle.
boost::asio::awaitable<void> restart_all(const DurableExecutionEngine& engine, const std::vector<Uuid>& ids) {
    // Shared by the starters: each increment hands out a different index, so no id is started
    // twice.
    std::atomic<std::size_t> next{0};
    // The coroutines refer to this lambda and its captures, which is valid because restart_all
    // awaits them all before it returns.
    auto starter = [&engine, &ids, &next]() -> boost::asio::awaitable<void> {
        for (std::size_t i = next++; i < ids.size(); i = next++) {
            // The mark sets a resumed run apart from a new one; a node task that sees it first
            // waits for its node's channel.
            const durable_tasks::engine::RestartMark mark;
            auto execute = engine.execute(ids[i], mark);
            auto started = co_await std::move(execute);
            // A failure costs only this id; the starter goes on with the next.
            if (!started) log::error(kTarget, "Failed to restart durable task: {}", started.error().message());
        }
    };
    std::vector<boost::asio::awaitable<void>> starters;
    // 40 ids give 16 starters, 3 ids give 3, and an empty list gives none.
    for (std::size_t k = 0; k < std::min(kRestartsInFlight, ids.size()); ++k) starters.push_back(starter());
    auto all = quelm_common::run_together(std::move(starters));
    co_await std::move(all);
}

}  // namespace

boost::asio::awaitable<tl::expected<void, db::DbError>> restart_durable_tasks(DurableExecutionEngine engine,
                                                                              db::Database db,
                                                                              app::ShutdownToken shutdown,
                                                                              const config::DurableTasksConfig& config) {
    auto read = db::repository::durable_task::DurableTaskRepository::get_non_completed_task_ids(db);
    auto ids = co_await std::move(read);
    if (!ids) co_return tl::unexpected(std::move(ids.error()));
    auto restart = restart_all(engine, *ids);
    co_await std::move(restart);

    // Read into a local value because config is only a reference and the checker runs on after
    // this call.
    const auto period = std::chrono::seconds(config.delegated_task_check_interval_secs);
    auto executor = co_await boost::asio::this_coro::executor;
    // The strand keeps the checker's timer and shutdown handlers from running at the same time on
    // an executor with several threads. Engine, database and token are moved in, so the detached
    // coroutine owns what it uses.
    boost::asio::co_spawn(boost::asio::make_strand(executor), run_checker(std::move(engine), std::move(db), std::move(shutdown), period),
                          boost::asio::detached);
    co_return tl::expected<void, db::DbError>{};
}

}  // namespace quelm_controller::task
