// The state every handler and task shares: configuration, database, node registry and the
// durable task engine, built once at start-up and shared by reference.
#pragma once

#include "app/node/nodes_list.hpp"
#include "config/model.hpp"
#include "db/model/durable_task.hpp"
#include "db/pool.hpp"

#include <durable_tasks/engine.hpp>
#include <durable_tasks/task.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quelm_controller::app::state {

// An HTTP error answer built here: status code and JSON body.
struct ErrorReply {
    unsigned status = 500;
    nlohmann::json body;
};

struct AppState {
    config::AppConfig config;
    db::Database db;
    node::NodesList nodes;
    durable_tasks::engine::DurableExecutionEngine engine;
    // When start-up began, on the monotonic clock.
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    // A handle for the database work of one API request: one deadline for all of it,
    // `database.request_timeout_secs` from its first statement. Made once per request.
    db::Database request_db() const;

    // Whole seconds since start-up began.
    std::uint64_t uptime_secs() const;

    // Stores `task` as a RUNNING row on the resource (refused with 409 while the resource has
    // an unfinished task), publishes its Created event and starts it on the engine. The
    // stored row, or the reply to send. The database work runs on `work`, the request's own
    // handle, so that it shares the request's deadline; without it, on a request handle of its own.
    boost::asio::awaitable<tl::expected<db::model::durable_task::Model, ErrorReply>> create_and_execute_task(
        db::Database work, std::optional<std::string> resource_id, std::optional<std::string> node_id,
        std::unique_ptr<durable_tasks::task::DurableTask> task, std::string display_name,
        db::model::durable_task::ResourceType resource_type,
        db::model::durable_task::OperationType operation_type) const;
    boost::asio::awaitable<tl::expected<db::model::durable_task::Model, ErrorReply>> create_and_execute_task(
        std::optional<std::string> resource_id, std::optional<std::string> node_id,
        std::unique_ptr<durable_tasks::task::DurableTask> task, std::string display_name,
        db::model::durable_task::ResourceType resource_type,
        db::model::durable_task::OperationType operation_type) const {
        return create_and_execute_task(request_db(), std::move(resource_id), std::move(node_id), std::move(task),
                                       std::move(display_name), resource_type, operation_type);
    }
};

}  // namespace quelm_controller::app::state

namespace quelm_controller::app {
using state::AppState;
}
