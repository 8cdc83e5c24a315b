// The node-side sub-task of a node operation: how a node's report of it reaches the waiting
// durable task.
#pragma once

#include "app/node/node_manager.hpp"
#include "db/pool.hpp"

#include <durable_tasks/delegated_task.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace protocol {
class TaskStateUpdate;
}  // namespace protocol

namespace quelm_controller::task::node_delegated_task {

// The outcome of a node-side task reported completed: result 1 the success value
// {"message": message}; 2 an Error with the message; 0 an Error "Unknown result"; 3 an Error
// "Not found"; any other number the error "Invalid task result: <n>".
tl::expected<durable_tasks::delegated_task::DelegatedTaskOutcome, std::string> parse_completed_node_task(
    std::int32_t result, std::string message);

// Applies a node's report on one of its tasks: the message goes to the parent task; a
// finished task's outcome goes to the engine. Reports naming another node's sub-task, and
// ids that are no UUID, change nothing.
boost::asio::awaitable<void> handle_task_state_update(db::Database db, app::node::EngineHandle engine,
                                                      std::string node_id, protocol::TaskStateUpdate update);

}  // namespace quelm_controller::task::node_delegated_task
