// The node-side sub-task of a node operation: how a node's report of it reaches the waiting
// durable task.
#pragma once

#include "app/node/node_manager.hpp"
#include "db/pool.hpp"

#include <durable_tasks/delegated_task.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <quelm/common/serde/record.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {
class TaskStateUpdate;
}  // namespace protocol

namespace quelm_controller::task::node_delegated_task {

// The success outcome of a node's sub-task: {"message": <text>} (or ["<text>"]).
struct NodeTaskResponse {
    std::string message;
};
const quelm_common::serde::Record<NodeTaskResponse>& serde_record(quelm_common::serde::tag<NodeTaskResponse>);

// The sub-task of one node operation: the node-side task the node reports under the
// sub-task's id.
struct NodeDelegatedTask final : durable_tasks::delegated_task::DelegatedTask {
    static constexpr std::string_view kRegisteredName = "NodeDelegatedTask_ec503806-8f92-4c2e-bf78-ae68afc2370c";

    NodeDelegatedTask() = default;
    explicit NodeDelegatedTask(std::string node) : node_id(std::move(node)) {}

    std::string node_id;

    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json& out) const override;
    // Asks the node for its task with this id: NotFound when the node does not know it,
    // InProgress while it runs, Finished with the outcome once it has ended.
    boost::asio::awaitable<tl::expected<durable_tasks::delegated_task::DelegatedTaskCheck, durable_tasks::Error>>
    check_task_status(quelm_common::uuid::Uuid id, const durable_tasks::engine::DurableExecutionEngine& engine) override;
    std::string_view registered_name() const override { return kRegisteredName; }
};
const quelm_common::serde::Record<NodeDelegatedTask>& serde_record(quelm_common::serde::tag<NodeDelegatedTask>);

// A node task's state: 1, 2 and 5 still running; 3 completed (its result decides); 4 failed
// with the node's message; 6 "Task cancelled"; 0 "Unknown task state: 0"; any other number
// "Invalid task state: <n>".
tl::expected<durable_tasks::delegated_task::DelegatedTaskCheck, std::string> parse_node_task_state(
    std::int32_t state, std::int32_t result, std::string message);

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
