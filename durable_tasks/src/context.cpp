#include "durable_tasks/context.hpp"

namespace durable_tasks::context {

namespace {

constexpr std::string_view kWrongDelegatedType = "Failed to deserialize concrete DelegatedTask";

}  // namespace

DelegatedTaskFuture::DelegatedTaskFuture(engine::DurableExecutionEngine engine, Uuid id, oneshot::Receiver receiver,
                                         bool registered)
    : engine_(std::move(engine)), id_(id), receiver_(std::move(receiver)), registered_(registered) {}

DelegatedTaskFuture::~DelegatedTaskFuture() {
    if (registered_ && receiver_ && engine_) engine_->waiter().remove_own_waiter(id_, receiver_);
}

boost::asio::awaitable<delegated_task::DelegatedTaskOutcome> DelegatedTaskFuture::wait() {
    auto received = co_await receiver_.receive();
    if (!received)
        co_return tl::unexpected(delegated_task::DelegatedTaskError::internal_error(std::string(engine::kChannelClosed)));
    if (registered_) {
        // Clears what a second completion may have parked meanwhile.
        registered_ = false;
        engine_->waiter().remove_waiter(id_);
    }
    co_return std::move(*received);
}

boost::asio::awaitable<tl::expected<std::optional<nlohmann::json>, task::PersistentTaskError>> TaskContext::load_step(
    std::uint64_t index) {
    auto stored = co_await engine_.storage().get_step_result(task_id_, index);
    if (!stored) co_return tl::unexpected(task::PersistentTaskError::internal_error(stored.error().message()));
    co_return std::move(*stored);
}

boost::asio::awaitable<tl::expected<void, task::PersistentTaskError>> TaskContext::save_step(
    std::uint64_t index, nlohmann::json outcome, std::optional<Uuid> delegated_id) {
    auto saved = co_await engine_.storage().set_step_result(task_id_, index, std::move(outcome), delegated_id);
    if (!saved) co_return tl::unexpected(task::PersistentTaskError::internal_error(saved.error().message()));
    co_return tl::expected<void, task::PersistentTaskError>{};
}

boost::asio::awaitable<tl::expected<TaskContext::Created, durable_tasks::Error>> TaskContext::create_delegated_erased(
    std::unique_ptr<delegated_task::DelegatedTask> task, const std::type_info& wanted) {
    const std::uint64_t index = step_counter_++;
    auto found = co_await engine_.storage().get_delegated_task_by_step(task_id_, index);
    if (!found) co_return tl::unexpected(std::move(found.error()));

    if (!*found) {
        const Uuid id = Uuid::new_v4();
        auto data = delegated_task::write_task_data(*task);
        if (!data) co_return tl::unexpected(std::move(data.error()));
        auto created = co_await engine_.storage().create_delegated_task(task_id_, index, id, std::move(*data));
        if (!created) co_return tl::unexpected(std::move(created.error()));
        auto receiver = engine_.waiter().register_waiter(id);
        co_return Created{std::move(task), DelegatedTaskFuture(engine_, id, std::move(receiver), true)};
    }

    storage::DelegatedTaskInfo info = std::move(**found);
    auto rebuilt = delegated_task::read_task_data(info.data);
    if (!rebuilt) co_return tl::unexpected(std::move(rebuilt.error()));
    const delegated_task::DelegatedTask& stored_task = **rebuilt;
    if (typeid(stored_task) != wanted) co_return tl::unexpected(durable_tasks::Error(std::string(kWrongDelegatedType)));

    if (info.status.kind == storage::DelegatedTaskStatus::Kind::Completed) {
        auto [sender, receiver] = oneshot::channel();
        sender.send(std::move(info.status.outcome));
        co_return Created{std::move(*rebuilt), DelegatedTaskFuture(engine_, info.id, std::move(receiver), false)};
    }
    auto receiver = engine_.waiter().register_waiter(info.id);
    co_return Created{std::move(*rebuilt), DelegatedTaskFuture(engine_, info.id, std::move(receiver), true)};
}

}  // namespace durable_tasks::context
