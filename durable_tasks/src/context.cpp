/*
 * Runs a task's steps against storage so that a restarted run picks up what an earlier one
 * recorded. Step reads, step writes and sub-task records go through one retry loop, which repeats
 * transient refusals with the engine's back-off and marks the context abandoned once the engine
 * has stopped. Creating a sub-task takes the next step index, finds or writes the record there,
 * and returns the task with a future. That future gets its outcome through the engine's waiter, or
 * through a private channel when storage already holds it.
 */
#include "durable_tasks/context.hpp"

#include "durable_tasks/failure_log.hpp"

#include <quelm/common/log.hpp>

namespace durable_tasks::context {

namespace {

constexpr std::string_view kTarget = "durable_tasks::context";
constexpr std::string_view kWrongDelegatedType = "Failed to deserialize concrete DelegatedTask";

using StoredStep = std::optional<nlohmann::json>;
using StoredSubTask = std::optional<storage::DelegatedTaskInfo>;

}  // namespace

DelegatedTaskFuture::DelegatedTaskFuture(engine::DurableExecutionEngine engine, Uuid id, oneshot::Receiver receiver,
                                         bool registered)
    : engine_(std::move(engine)), id_(id), receiver_(std::move(receiver)), registered_(registered) {}

// Cleans up for a future dropped before its outcome came, or whose channel closed without one.
// After a successful wait() registered_ is already false, and a future on a private channel never
// had an entry in the waiter.
DelegatedTaskFuture::~DelegatedTaskFuture() {
    if (registered_ && receiver_ && engine_) engine_->waiter().remove_own_waiter(id_, receiver_);
}

boost::asio::awaitable<delegated_task::DelegatedTaskOutcome> DelegatedTaskFuture::wait() {
    auto received = co_await receiver_.receive();
    // A closed channel is reported as a failure of the sub-task's wait, not as its outcome. This
    // is also what a step sees when end_waits() drops the waiter's entries.
    if (!received)
        co_return tl::unexpected(delegated_task::DelegatedTaskError::internal_error(std::string(engine::kChannelClosed)));
    if (registered_) {
        // Clears what a second completion may have parked meanwhile.
        registered_ = false;
        engine_->waiter().remove_waiter(id_);
    }
    co_return std::move(*received);
}

// Calls `call` until it succeeds, fails for good or the engine stops. `call` must start a fresh
// attempt each time it is invoked. A write refused twice and then taken logs "Stored step 4 after
// 3 tries" for index 4.
template <class T, class Call>
boost::asio::awaitable<tl::expected<T, durable_tasks::Error>> TaskContext::retried(Action action, std::uint64_t index,
                                                                                 Call call) {
    failure_log::FailureLog failures;
    for (int tries = 1;; ++tries) {
        auto attempt = call();
        tl::expected<T, durable_tasks::Error> result = co_await std::move(attempt);
        if (result) {
            if (tries > 1)
                quelm_common::log::info(kTarget, "{} step {} after {} tries (task {})", action.done, index, tries,
                                        task_id_.to_string());
            co_return result;
        }
        // A failure that is not transient goes back to the caller at once, without a log line
        // here.
        if (!result.error().is_transient()) co_return result;
        const std::string& text = result.error().message();
        // A text the failure log has already reported goes to DEBUG, which keeps a long outage
        // from filling the error log.
        if (failures.report(task_id_, text, failure_log::FailureLog::Clock::now()))
            quelm_common::log::error(kTarget, "Failed to {} step {}: {} (task {})", action.failed, index, text,
                                     task_id_.to_string());
        else
            quelm_common::log::debug(kTarget, "Failed to {} step {}: {} (task {})", action.failed, index, text,
                                     task_id_.to_string());
        auto wait = engine_.pause_before_retry(tries);
        if (!co_await std::move(wait)) {
            // run_task reads this flag after the body ends and then stores no outcome, whatever
            // the body made of the error returned here.
            abandoned_ = true;
            co_return tl::unexpected(durable_tasks::Error(std::string(engine::kEngineStopped)));
        }
    }
}

boost::asio::awaitable<tl::expected<std::optional<nlohmann::json>, task::PersistentTaskError>> TaskContext::load_step(
    std::uint64_t index) {
    // A run started right after its task was stored has no recorded steps, so the read is skipped.
    // An empty optional means that the step has yet to run, which is distinct from a storage
    // failure.
    if (just_stored_) co_return std::optional<nlohmann::json>{};
    auto read = [this, index] { return engine_.storage().get_step_result(task_id_, index); };
    const Action action{"read", "Read"};
    auto call = retried<StoredStep>(action, index, read);
    auto stored = co_await std::move(call);
    if (!stored) co_return tl::unexpected(task::PersistentTaskError::internal_error(stored.error().message()));
    co_return std::move(*stored);
}

// After a transient refusal the write may have been stored all the same (a connection lost
// during the commit): the step is read first, and a stored one is not written again.
boost::asio::awaitable<tl::expected<void, task::PersistentTaskError>> TaskContext::save_step(
    std::uint64_t index, nlohmann::json outcome, std::optional<Uuid> delegated_id) {
    // The exchange below yields false on the first try, which writes straight away, and true on
    // later ones, which read before writing.
    bool refused = false;
    auto write = [&]() -> storage::Result<void> {
        if (std::exchange(refused, true)) {
            auto read = engine_.storage().get_step_result(task_id_, index);
            auto stored = co_await std::move(read);
            if (!stored) co_return tl::unexpected(std::move(stored.error()));
            // Presence alone counts as success; the stored value is not compared with `outcome`.
            if (*stored) co_return tl::expected<void, durable_tasks::Error>{};
        }
        // `outcome` is passed as a copy because a later try may need it again.
        auto set = engine_.storage().set_step_result(task_id_, index, outcome, delegated_id);
        co_return co_await std::move(set);
    };
    const Action action{"store", "Stored"};
    auto call = retried<void>(action, index, write);
    auto saved = co_await std::move(call);
    if (!saved) co_return tl::unexpected(task::PersistentTaskError::internal_error(saved.error().message()));
    co_return tl::expected<void, task::PersistentTaskError>{};
}

boost::asio::awaitable<tl::expected<TaskContext::Created, durable_tasks::Error>> TaskContext::create_delegated_erased(
    std::unique_ptr<delegated_task::DelegatedTask> task, const std::type_info& wanted) {
    // The index is taken before any storage call, so a replayed body must create its sub-tasks and
    // steps in the same order to meet its own records.
    const std::uint64_t index = step_counter_++;
    // The sub-task recorded at this index, or none once this call has recorded it under `id`.
    // Each try looks first, so that a record stored despite a transient refusal is found; the
    // first try of a just-stored task's run has nothing to find.
    const Uuid id = Uuid::new_v4();
    std::optional<nlohmann::json> data;
    bool look = !just_stored_;
    auto record = [&]() -> storage::Result<StoredSubTask> {
        if (std::exchange(look, true)) {
            auto lookup = engine_.storage().get_delegated_task_by_step(task_id_, index);
            auto found = co_await std::move(lookup);
            // A lookup error goes to the retry loop, and a found record ends the search; creation
            // follows only when the lookup succeeded and found nothing.
            if (!found || *found) co_return found;
        }
        // The members are written once and kept for later tries, so each try offers the same data
        // under the same id.
        if (!data) {
            auto written = delegated_task::write_task_data(*task);
            if (!written) co_return tl::unexpected(std::move(written.error()));
            data = std::move(*written);
        }
        auto create = engine_.storage().create_delegated_task(task_id_, index, id, *data);
        auto created = co_await std::move(create);
        if (!created) co_return tl::unexpected(std::move(created.error()));
        co_return StoredSubTask{};
    };
    const Action action{"record the sub-task of", "Recorded the sub-task of"};
    auto call = retried<StoredSubTask>(action, index, record);
    auto found = co_await std::move(call);
    if (!found) co_return tl::unexpected(std::move(found.error()));

    if (!*found) {
        // The waiter is registered after the record exists. An outcome that arrives in between is
        // parked, and this call then returns the parked receiving end.
        auto receiver = engine_.waiter().register_waiter(id);
        co_return Created{std::move(task), DelegatedTaskFuture(engine_, id, std::move(receiver), true)};
    }
    storage::DelegatedTaskInfo info = std::move(**found);
    auto rebuilt = delegated_task::read_task_data(info.data);
    if (!rebuilt) co_return tl::unexpected(std::move(rebuilt.error()));
    const delegated_task::DelegatedTask& stored_task = **rebuilt;
    // The record at this index must have the type the caller asked for. A body that now creates
    // another type here gets an error instead of a wrongly typed object.
    if (typeid(stored_task) != wanted) co_return tl::unexpected(durable_tasks::Error(std::string(kWrongDelegatedType)));

    // The outcome is placed in a fresh channel before anyone waits, so wait() finds it there. The
    // future is unregistered because the waiter knows nothing of this channel.
    if (info.status.kind == storage::DelegatedTaskStatus::Kind::Completed) {
        auto [sender, receiver] = oneshot::channel();
        sender.send(std::move(info.status.outcome));
        co_return Created{std::move(*rebuilt), DelegatedTaskFuture(engine_, info.id, std::move(receiver), false)};
    }
    // Pending and Running are treated alike: the step waits under the recorded id, not the new one
    // generated above.
    auto receiver = engine_.waiter().register_waiter(info.id);
    co_return Created{std::move(*rebuilt), DelegatedTaskFuture(engine_, info.id, std::move(receiver), true)};
}

}  // namespace durable_tasks::context
