// The tasks of a resource as the endpoints see them: its running tasks for the reads, and
// storing and starting a new one for the operations.
#pragma once

#include "api/schema/task.hpp"
#include "db/model/durable_task.hpp"
#include "db/pool.hpp"

#include <quelm/server/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::app::state {
struct AppState;
}

namespace durable_tasks::task {
class DurableTask;
}

namespace quelm_controller::api::handler::resource_tasks {

// The RUNNING tasks of one resource on `node_id` (any node when none), for the reads that
// offer "with_tasks", read on the request's handle `db`. No statement runs when `with_tasks`
// is false; a database failure is logged and gives no list either.
boost::asio::awaitable<std::optional<std::vector<schema::TaskResponse>>> get_resource_tasks(
    const db::Database& db, std::string resource_id, db::model::durable_task::ResourceType resource_type,
    std::optional<std::string> node_id, bool with_tasks);

// Stores and starts `task` through AppState::create_and_execute_task: 202 with exactly the
// started task's record, or the engine's refusal (409, 500) with its body as it stands. The
// database work runs on `db`, the request's handle.
boost::asio::awaitable<quelm_server::Response> start_task(const app::state::AppState& state, db::Database db,
                                                          std::optional<std::string> resource_id,
                                                          std::optional<std::string> node_id,
                                                          std::unique_ptr<durable_tasks::task::DurableTask> task,
                                                          std::string display_name,
                                                          db::model::durable_task::ResourceType resource_type,
                                                          db::model::durable_task::OperationType operation_type);

}  // namespace quelm_controller::api::handler::resource_tasks
