#include "task/node_delegated_task.hpp"

#include "app/node/nodes_list.hpp"
#include "app/node/status_text.hpp"
#include "db/repository/durable_task.hpp"

#include <durable_tasks/engine.hpp>
#include <quelm/common/log.hpp>
#include <quelm/common/proto/compute.hpp>
#include <quelm/common/uuid.hpp>

#include <nlohmann/json.hpp>

namespace quelm_controller::task::node_delegated_task {

namespace {

namespace log = quelm_common::log;
using durable_tasks::delegated_task::DelegatedTaskCheck;
using durable_tasks::delegated_task::DelegatedTaskError;
using durable_tasks::delegated_task::DelegatedTaskOutcome;
using app::node::log_text;

constexpr std::string_view kTarget = "quelm_controller::task::node_delegated_task";

constexpr int kTaskCompleted = 3;
constexpr int kTaskFailed = 4;

// The node the stored sub-task was sent to ("node_id" of its task data), when it reads.
std::optional<std::string> stored_node_of(const nlohmann::json& data) {
    const auto value = data.find("value");
    if (value == data.end() || !value->is_object()) return std::nullopt;
    const auto node = value->find("node_id");
    if (node == value->end() || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

}  // namespace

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
    out = nlohmann::json{{"node_id", node_id}};
    return {};
}

boost::asio::awaitable<tl::expected<DelegatedTaskCheck, durable_tasks::Error>> NodeDelegatedTask::check_task_status(
    quelm_common::uuid::Uuid id, const durable_tasks::engine::DurableExecutionEngine& engine) {
    const auto* nodes = engine.extensions().get<app::node::NodesList>();
    if (!nodes) co_return tl::unexpected(durable_tasks::Error("Nodes not found in context"));
    // The manager's handle is copied out of the registry; the node is asked without its lock.
    std::shared_ptr<app::node::NodeManager> manager = nodes->get(node_id);
    if (!manager) co_return tl::unexpected(durable_tasks::Error("Node " + node_id + " not found"));
    auto query = manager->get_task_grpc(id);
    auto task = co_await std::move(query);
    if (!task) {
        if (task.error().is_not_found()) co_return DelegatedTaskCheck{DelegatedTaskCheck::NotFound{}};
        co_return tl::unexpected(durable_tasks::Error("Failed to get task: " + task.error().message()));
    }
    auto parsed = parse_node_task_state(static_cast<std::int32_t>(task->state()),
                                        static_cast<std::int32_t>(task->result()), task->message());
    if (!parsed) co_return tl::unexpected(durable_tasks::Error(std::move(parsed.error())));
    co_return std::move(*parsed);
}

tl::expected<DelegatedTaskCheck, std::string> parse_node_task_state(std::int32_t state, std::int32_t result,
                                                                    std::string message) {
    using Finished = DelegatedTaskCheck::Finished;
    switch (state) {
        case 1:
        case 2:
        case 5: return DelegatedTaskCheck{DelegatedTaskCheck::InProgress{}};
        case kTaskCompleted: {
            auto outcome = parse_completed_node_task(result, std::move(message));
            if (!outcome) return tl::unexpected(std::move(outcome.error()));
            return DelegatedTaskCheck{Finished{std::move(*outcome)}};
        }
        case kTaskFailed:
            return DelegatedTaskCheck{Finished{tl::unexpected(DelegatedTaskError::error(std::move(message)))}};
        case 6: return DelegatedTaskCheck{Finished{tl::unexpected(DelegatedTaskError::error("Task cancelled"))}};
        case 0: return tl::unexpected(std::string("Unknown task state: 0"));
        default: return tl::unexpected("Invalid task state: " + std::to_string(state));
    }
}

tl::expected<DelegatedTaskOutcome, std::string> parse_completed_node_task(std::int32_t result, std::string message) {
    switch (result) {
        case 1: return DelegatedTaskOutcome(nlohmann::json{{"message", std::move(message)}});
        case 2: return DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error(std::move(message))));
        case 0: return DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error("Unknown result")));
        case 3: return DelegatedTaskOutcome(tl::unexpected(DelegatedTaskError::error("Not found")));
        default: return tl::unexpected("Invalid task result: " + std::to_string(result));
    }
}

boost::asio::awaitable<void> handle_task_state_update(db::Database db, app::node::EngineHandle engine,
                                                      std::string node_id, protocol::TaskStateUpdate update) {
    // 1. Only a UUID names a sub-task; anything else is dropped without a word.
    auto parsed = quelm_common::uuid::parse(update.uuid());
    if (!parsed) co_return;
    const quelm_common::uuid::Uuid id = *parsed;
    const std::string uuid = log_text(update.uuid());

    // A node reports only on the sub-tasks that were sent to it.
    if (engine) {
        auto read = engine->storage().get_delegated_task(id);
        auto stored = co_await std::move(read);
        if (stored && *stored) {
            auto owner = stored_node_of((*stored)->data);
            if (owner && *owner != node_id) {
                log::warn(kTarget, "Ignoring task update {} from node {}: sub-task belongs to node {}", uuid, node_id,
                          *owner);
                co_return;
            }
        }
    }

    // 2. The parent's message, before any outcome is stored.
    auto write = db::repository::durable_task::DurableTaskRepository::update_parent_task_message_if_not_completed(
        db, id, update.message());
    auto written = co_await std::move(write);
    if (!written) log::warn(kTarget, "Failed to update parent task message for {}: {}", uuid, written.error().display());

    // 3. The outcome of a finished node-side task.
    DelegatedTaskOutcome outcome;
    const int state = static_cast<int>(update.state());
    if (state == kTaskCompleted) {
        auto completed = parse_completed_node_task(static_cast<std::int32_t>(update.result()), update.message());
        if (!completed) {
            log::warn(kTarget, "Failed to parse completed node task: {}", completed.error());
            co_return;
        }
        outcome = std::move(*completed);
    } else if (state == kTaskFailed) {
        outcome = tl::unexpected(DelegatedTaskError::error(update.message()));
    } else {
        co_return;
    }
    if (!engine) co_return;

    // 4. To the engine.
    auto deliver = engine->complete_delegated_task(id, std::move(outcome));
    auto delivered = co_await std::move(deliver);
    if (!delivered)
        log::warn(kTarget, "Task {} not found in durable engine or notification failed: {}", uuid,
                  log_text(delivered.error().message()));
    else
        log::debug(kTarget, "Successfully notified durable engine about task {} completion", uuid);
}

}  // namespace quelm_controller::task::node_delegated_task
