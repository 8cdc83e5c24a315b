// The node-side sub-task of a node operation, as the durable task stores it and the checker
// asks its node about it.
#pragma once

#include <durable_tasks/delegated_task.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <quelm/common/serde/record.hpp>

#include <string>
#include <string_view>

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

}  // namespace quelm_controller::task::node_delegated_task
