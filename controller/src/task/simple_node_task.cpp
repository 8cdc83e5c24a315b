#include "task/simple_node_task.hpp"

#include "task/task_result.hpp"

#include <durable_tasks/engine.hpp>
#include <quelm/common/proto/compute.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelm_controller::task::simple_node_task {

namespace {

using durable_tasks::delegated_task::DelegatedTaskError;
using durable_tasks::delegated_task::DelegatedTaskOutcome;
using durable_tasks::task::PersistentTaskError;

constexpr std::chrono::milliseconds kChannelPoll{50};
// How long a connection attempt under way when the wait's limit passes may still take.
constexpr std::chrono::milliseconds kAttemptGrace{2000};

bool connecting(const app::node::NodeManager& manager) {
    return manager.get_status().connection_state.kind() == app::node::NodeConnectionState::Kind::CONNECTING;
}

// Waits until the manager holds a channel, `limit` has passed or the engine stops; the
// registry is not held.
// The connection task tries again on a grid as long as the limit, so a node that comes up
// during the wait is reached by an attempt that starts just before the limit: that attempt
// is given kAttemptGrace to end.
boost::asio::awaitable<void> wait_for_channel(const app::node::NodeManager& manager,
                                              const durable_tasks::engine::DurableExecutionEngine& engine,
                                              std::chrono::milliseconds limit) {
    if (manager.get_channel()) co_return;
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + limit;
    const auto last = deadline + kAttemptGrace;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (auto at = now;
         !manager.get_channel() && !engine.is_stopped() && (at < deadline || (at < last && connecting(manager)));
         at = std::chrono::steady_clock::now()) {
        timer.expires_after(kChannelPoll);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

// The node's manager, or the failure "Node <id> not found". The registry's lock is held for
// the lookup only, never across the node call. A run resumed after a restart waits up to
// kRestartChannelWait for the manager's channel (and for an attempt then under way).
boost::asio::awaitable<tl::expected<std::shared_ptr<app::node::NodeManager>, TaskError>> find_manager(
    const durable_tasks::context::TaskContext& context, std::string node_id) {
    const auto* nodes = context.extension<app::node::NodesList>();
    std::shared_ptr<app::node::NodeManager> manager = nodes ? nodes->get(node_id) : nullptr;
    if (!manager) co_return tl::unexpected(TaskError::failed("Node " + node_id + " not found"));
    if (context.restart_mark()) {
        auto wait = wait_for_channel(*manager, context.engine(), kRestartChannelWait);
        co_await std::move(wait);
    }
    co_return manager;
}

DelegatedTaskError sub_task_failure(const PersistentTaskError& failure) {
    switch (failure.kind) {
        case PersistentTaskError::Kind::Error: return DelegatedTaskError::error(failure.text);
        case PersistentTaskError::Kind::InternalError: return DelegatedTaskError::internal_error(failure.text);
        case PersistentTaskError::Kind::Aborted: return DelegatedTaskError::lost();
    }
    return DelegatedTaskError::lost();
}

// A failed initiation completes its sub-task with the same failure, so that no sub-task that
// was never sent waits for ever; a refused completion (finished already) or an unstored one
// changes nothing here.
boost::asio::awaitable<void> complete_unsent(const durable_tasks::context::TaskContext& context,
                                             quelm_common::uuid::Uuid id, const PersistentTaskError& failure) {
    DelegatedTaskOutcome outcome = tl::unexpected(sub_task_failure(failure));
    auto complete = context.engine().complete_delegated_task(id, std::move(outcome));
    (void)co_await std::move(complete);
}

// The run's result from the sub-task's outcome.
TaskResult finish(DelegatedTaskOutcome outcome) {
    if (!outcome) return tl::unexpected(TaskError::from(outcome.error()));
    auto response = quelm_common::serde::from_json_value<node_delegated_task::NodeTaskResponse>(*outcome);
    if (!response)
        return tl::unexpected(TaskError::failed("Failed to parse node task response: " + response.error().message));
    auto value = task_result::to_json_value(task_result::ControllerTaskResult{std::move(response->message)});
    if (!value) return tl::unexpected(TaskError::failed("Failed to serialize task response: " + value.error()));
    return std::move(*value);
}

template <class Record>
boost::asio::awaitable<tl::expected<durable_tasks::context::Unit, TaskError>> initiate(
    const durable_tasks::context::TaskContext& context, std::string node_id, std::string_view display_name,
    Record request, NodeOperation<Record> operation, std::string task_id) {
    auto find = find_manager(context, std::move(node_id));
    auto manager = co_await std::move(find);
    if (!manager) co_return tl::unexpected(std::move(manager.error()));
    const std::shared_ptr<app::node::NodeManager> node = std::move(*manager);
    auto call = ((*node).*operation)(std::optional<std::string>(std::move(task_id)), std::move(request));
    auto answer = co_await std::move(call);
    if (!answer)
        co_return tl::unexpected(
            TaskError::failed("Failed to initiate " + std::string(display_name) + ": " + answer.error()));
    co_return durable_tasks::context::Unit{};
}

}  // namespace

template <class Record>
boost::asio::awaitable<TaskResult> run_simple_node_task(durable_tasks::context::TaskContext& context,
                                                        std::string node_id, std::string_view display_name,
                                                        Record request, NodeOperation<Record> operation) {
    if (!context.extension<app::node::NodesList>())
        co_return tl::unexpected(TaskError::failed("Node managers not found in engine extensions"));

    // Step k: the sub-task, with its waiter registered before anything is sent.
    node_delegated_task::NodeDelegatedTask delegated(std::move(node_id));
    auto create = context.create_delegated(std::move(delegated));
    auto made = co_await std::move(create);
    if (!made) co_return tl::unexpected(TaskError::internal(std::move(made.error())));
    const quelm_common::uuid::Uuid id = made->future.id();

    // Step k + 1: the request, to the node the stored sub-task names; replayed when recorded.
    std::string target = made->task.node_id;
    auto action = [&context, &target, display_name, &request, operation, id] {
        return initiate<Record>(context, std::move(target), display_name, std::move(request), operation,
                                id.to_string());
    };
    auto start = context.template start_delegated<durable_tasks::context::Unit>(id, std::move(action));
    auto started = co_await std::move(start);
    if (!started) {
        // A run given up as the engine stops may have sent the request: the next start decides.
        if (!context.abandoned()) {
            auto complete = complete_unsent(context, id, started.error());
            co_await std::move(complete);
        }
        co_return tl::unexpected(TaskError::from(started.error()));
    }

    // The outcome, pushed by the node or found by the checker; no time limit.
    auto wait = made->future.wait();
    auto outcome = co_await std::move(wait);
    co_return finish(std::move(outcome));
}

#define QUELM_RUN_FOR(Record)                                                                                \
    template boost::asio::awaitable<TaskResult> run_simple_node_task<dto::compute::Record>(                \
        durable_tasks::context::TaskContext&, std::string, std::string_view, dto::compute::Record,          \
        NodeOperation<dto::compute::Record>);
QUELM_RUN_FOR(StartVe)
QUELM_RUN_FOR(StopVe)
QUELM_RUN_FOR(PauseVe)
QUELM_RUN_FOR(SuspendVe)
QUELM_RUN_FOR(ResumeVe)
QUELM_RUN_FOR(RebootVe)
QUELM_RUN_FOR(RestartVe)
QUELM_RUN_FOR(ResetVe)
QUELM_RUN_FOR(DeleteVe)
QUELM_RUN_FOR(CreateVe)
QUELM_RUN_FOR(ChangeVe)
QUELM_RUN_FOR(MigrateVe)
QUELM_RUN_FOR(AddVeDisk)
QUELM_RUN_FOR(RemoveVeDisk)
QUELM_RUN_FOR(AddVeIface)
QUELM_RUN_FOR(RemoveVeIface)
QUELM_RUN_FOR(CreateVn)
QUELM_RUN_FOR(DeleteVn)
#undef QUELM_RUN_FOR

}  // namespace quelm_controller::task::simple_node_task
