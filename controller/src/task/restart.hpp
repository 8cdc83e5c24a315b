// Start-up's restart of the unfinished durable tasks, and the delegated-task checker.
#pragma once

#include "app/shutdown.hpp"
#include "config/model.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

#include <durable_tasks/engine.hpp>
#include <durable_tasks/failure_log.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quelm_controller::task {

// Hands every PENDING or RUNNING task to the engine (one that cannot be restarted is logged
// and left as it is), then starts the delegated-task checker on the caller's executor. Fails
// only when the unfinished tasks cannot be read.
boost::asio::awaitable<tl::expected<void, db::DbError>> restart_durable_tasks(
    durable_tasks::engine::DurableExecutionEngine engine, db::Database db, app::ShutdownToken shutdown,
    const config::DurableTasksConfig& config);

// The checker's failure log: a sub-task's failure is an ERROR the first time, a DEBUG when it
// repeats (durable_tasks::failure_log); sub-tasks no longer unfinished are forgotten.
using CheckFailureLog = durable_tasks::failure_log::FailureLog;

}  // namespace quelm_controller::task
