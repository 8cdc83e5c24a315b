/*
 * Lets the durable engine store a node's sub-task and ask that node how it stands. The stored
 * value holds just the node's id; the sub-task's own id is passed in at each check and names the
 * task on the node. A check finds the node's manager through the engine's extensions, asks it, and
 * turns the reply into a check result.
 */
#include "task/node_delegated_task.hpp"

#include "app/node/node_manager.hpp"
#include "app/node/nodes_list.hpp"
#include "app/node/task_reports.hpp"

#include <durable_tasks/engine.hpp>
#include <quelm/common/proto/compute.hpp>
#include <quelm/common/uuid.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace quelm_controller::task::node_delegated_task {

using durable_tasks::delegated_task::DelegatedTaskCheck;

// The record is built on the first call, and the reference stays valid for later callers.
const quelm_common::serde::Record<NodeTaskResponse>& serde_record(quelm_common::serde::tag<NodeTaskResponse>) {
    static const quelm_common::serde::Record<NodeTaskResponse> record(
        "NodeTaskResponse", {quelm_common::serde::field<&NodeTaskResponse::message>("message")});
    return record;
}

const quelm_common::serde::Record<NodeDelegatedTask>& serde_record(quelm_common::serde::tag<NodeDelegatedTask>) {
    static const quelm_common::serde::Record<NodeDelegatedTask> record(
        "NodeDelegatedTask", {quelm_common::serde::field<&NodeDelegatedTask::node_id>("node_id")});
    return record;
}

tl::expected<void, durable_tasks::Error> NodeDelegatedTask::write_value(nlohmann::json& out) const {
    // The key is the one the record above declares, so the two must change together.
    out = nlohmann::json{{"node_id", node_id}};
    return {};
}

boost::asio::awaitable<tl::expected<DelegatedTaskCheck, durable_tasks::Error>> NodeDelegatedTask::check_task_status(
    quelm_common::uuid::Uuid id, const durable_tasks::engine::DurableExecutionEngine& engine) {
    const auto* nodes = engine.extensions().get<app::node::NodesList>();
    if (!nodes) co_return tl::unexpected(durable_tasks::Error("Nodes not found in context"));
    // The manager's handle is copied out of the registry; the node is asked without its lock.
    std::shared_ptr<app::node::NodeManager> manager = nodes->get(node_id);
    // A node missing from the registry is an error and not NotFound, because nobody has asked the
    // node about the task.
    if (!manager) co_return tl::unexpected(durable_tasks::Error("Node " + node_id + " not found"));
    auto query = manager->get_task_grpc(id);
    auto task = co_await std::move(query);
    if (!task) {
        // Only a not-found reply counts as an answer about the task. Other failures of the call
        // stay errors, so a broken connection is not mistaken for a task the node does not know.
        if (task.error().is_not_found()) co_return DelegatedTaskCheck{DelegatedTaskCheck::NotFound{}};
        co_return tl::unexpected(durable_tasks::Error("Failed to get task: " + task.error().message()));
    }
    auto parsed = app::node::task_reports::parse_node_task_state(
        static_cast<std::int32_t>(task->state()), static_cast<std::int32_t>(task->result()), task->message());
    // A reply that cannot be parsed fails the check with the parser's own text.
    if (!parsed) co_return tl::unexpected(durable_tasks::Error(std::move(parsed.error())));
    co_return std::move(*parsed);
}

}  // namespace quelm_controller::task::node_delegated_task
