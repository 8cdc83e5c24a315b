// The durable execution engine: runs stored tasks, each in a coroutine of its own, and
// delivers the outcomes of their delegated sub-tasks.
//
// DurableExecutionEngine is a cheap handle; all copies share one state (storage, shared
// values, the running-task set and the waiters). The engine knows nothing of what a task does
// or where it is stored: the application supplies the storage, the task types and the shared
// values.
#pragma once

#include "durable_tasks/delegated_task.hpp"
#include "durable_tasks/error.hpp"
#include "durable_tasks/storage.hpp"
#include "durable_tasks/type_map.hpp"
#include "durable_tasks/waiter.hpp"

#include <quelm/common/uuid.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace durable_tasks::context {
class TaskContext;
}

namespace durable_tasks::engine {

using Uuid = quelm_common::uuid::Uuid;

// Given to execute() by the start-up restart: the run resumes a task of an earlier process.
struct RestartMark {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// Texts of the engine's errors.
inline constexpr std::string_view kTaskNotFound = "Task not found";
inline constexpr std::string_view kDuplicateTask = "Duplicate task";
inline constexpr std::string_view kTaskAlreadyCompleted = "Task already completed";
inline constexpr std::string_view kDelegatedTaskNotInDb = "Delegated task not found in DB";
inline constexpr std::string_view kChannelClosed = "delegated task channel closed";

// The back-off between two tries of a storage call that a run needs (its final write, or a
// step's read or write refused for a transient reason): doubling from the first to the cap.
inline constexpr std::chrono::milliseconds kRetryFirstDelay{100};
inline constexpr std::chrono::milliseconds kRetryMaxDelay{5000};
// The failure of a storage call given up because the engine stopped.
inline constexpr std::string_view kEngineStopped = "Task engine stopped";

class TaskCompletionError {
public:
    enum class Kind { AlreadyCompleted, InternalError };

    static TaskCompletionError already_completed() { return TaskCompletionError(Kind::AlreadyCompleted, {}); }
    static TaskCompletionError internal_error(durable_tasks::Error error) {
        return TaskCompletionError(Kind::InternalError, std::move(error));
    }

    Kind kind() const { return kind_; }
    // "Task already completed", or the carried error's text.
    std::string message() const;
    // "AlreadyCompleted", or "InternalError(<carried text>)".
    std::string debug() const;
    // The carried error's own cause (InternalError only).
    const durable_tasks::Error* cause() const { return kind_ == Kind::InternalError ? error_.cause() : nullptr; }
    const durable_tasks::Error& error() const { return error_; }

private:
    TaskCompletionError(Kind kind, durable_tasks::Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    durable_tasks::Error error_;
};

struct Inner;
class DurableExecutionEngine;

// The right to complete one sub-task, taken before its outcome is written (see
// DurableExecutionEngine::claim_completion). One given up unsettled leaves the sub-task's wait
// as it was before the claim, as a refused write does.
class CompletionClaim {
public:
    CompletionClaim(CompletionClaim&&) noexcept = default;
    CompletionClaim& operator=(CompletionClaim&&) = delete;
    CompletionClaim(const CompletionClaim&) = delete;
    CompletionClaim& operator=(const CompletionClaim&) = delete;
    ~CompletionClaim();

    const Uuid& id() const { return id_; }

private:
    friend class DurableExecutionEngine;
    CompletionClaim(std::shared_ptr<Inner> inner, Uuid id, oneshot::Sender sender)
        : inner_(std::move(inner)), id_(id), sender_(std::move(sender)) {}

    std::shared_ptr<Inner> inner_;
    Uuid id_;
    oneshot::Sender sender_;
};

class DurableExecutionEngineBuilder {
public:
    explicit DurableExecutionEngineBuilder(std::shared_ptr<storage::PersistentStorage> storage)
        : storage_(std::move(storage)) {}

    // A shared value for the tasks; a later value of the same type replaces the earlier one.
    template <class T>
    DurableExecutionEngineBuilder& with_extension(T value) {
        extensions_.insert(std::move(value));
        return *this;
    }
    // The clock of the parked-outcome expiry (tests).
    DurableExecutionEngineBuilder& with_clock(waiter::Clock clock) {
        clock_ = std::move(clock);
        return *this;
    }

    DurableExecutionEngine build();

private:
    std::shared_ptr<storage::PersistentStorage> storage_;
    TypeMap extensions_;
    waiter::Clock clock_ = &std::chrono::steady_clock::now;
};

class DurableExecutionEngine {
public:
    explicit DurableExecutionEngine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    static DurableExecutionEngineBuilder builder(std::shared_ptr<storage::PersistentStorage> storage) {
        return DurableExecutionEngineBuilder(std::move(storage));
    }

    const TypeMap& extensions() const;
    storage::PersistentStorage& storage() const;
    waiter::TaskWaiter& waiter() const;

    // Loads the task, rebuilds it from its data and spawns its run on the caller's executor;
    // ends once the run is started. Errors: the storage's, "Task not found", the reader's,
    // "Duplicate task". Never throws.
    boost::asio::awaitable<tl::expected<void, durable_tasks::Error>> execute(Uuid task_id) const;
    boost::asio::awaitable<tl::expected<void, durable_tasks::Error>> execute(Uuid task_id, RestartMark mark) const;
    // The same for a task its caller has just stored, from the stored row it holds: nothing is
    // read back, and the run does not look for steps or sub-tasks that no earlier run can have
    // stored. Errors: the reader's, "Duplicate task".
    boost::asio::awaitable<tl::expected<void, durable_tasks::Error>> execute_stored(storage::TaskInfo info) const;

    // Stores a sub-task's outcome, then hands it to the step that waits for it (or parks it
    // for the step that will).
    boost::asio::awaitable<tl::expected<void, TaskCompletionError>> complete_delegated_task(
        Uuid delegated_id, delegated_task::DelegatedTaskOutcome outcome) const;
    // The same in two halves, for a caller that writes the outcome itself, in a transaction
    // with other rows: the claim before the write (none while another completion of the
    // sub-task is under way: it is AlreadyCompleted), then, once the write is committed or has
    // failed, the claim settled with what it found. The answers are complete_delegated_task's.
    std::optional<CompletionClaim> claim_completion(Uuid delegated_id) const;
    boost::asio::awaitable<tl::expected<void, TaskCompletionError>> settle_completion(
        CompletionClaim claim, delegated_task::DelegatedTaskOutcome outcome,
        tl::expected<storage::DelegatedCompletion, durable_tasks::Error> stored) const;

    // Asks the other side about an unfinished sub-task and completes it when it is finished
    // (or lost).
    boost::asio::awaitable<tl::expected<void, durable_tasks::Error>> check_delegated_task(Uuid delegated_id) const;

    // Stores the final outcome of a task that no run of this process will end (one that could
    // not be started), as the end of a run does. The first try is awaited; when storage refuses
    // it, the tries go on in the background, the task counting as running meanwhile. A task
    // whose run is in progress is left to that run.
    boost::asio::awaitable<void> finish(Uuid task_id, task::TaskOutcome outcome) const;

    // Whether a run of the task is in progress in this process (its final write included).
    bool is_running(Uuid task_id) const;

    // Waits out the back-off after the `refusals`-th refusal (1, 2, ...) of a storage call.
    // False, at once or when stop() ends the wait, once the engine has stopped.
    boost::asio::awaitable<bool> pause_before_retry(int refusals) const;

    // The process is stopping: a final write that storage refuses is no longer tried again,
    // and a back-off under way ends at once. Its task stays as storage holds it, for the next
    // start to resume. No step action begins any more, and one that fails from now on is not
    // stored (what it called may be going away with the process): the run is given up, for
    // the next start to run that step again. Thread-safe.
    void stop() const;
    bool is_stopped() const;

    // Once stop() has been called: waits until no step action of a run is under way, or
    // `limit` has passed. The resources the actions use (node connections, clients) are to
    // close only after it, so that what was sent gets its answer recorded.
    boost::asio::awaitable<void> wait_for_actions(std::chrono::milliseconds limit) const;
    // Once stop() has been called: ends the runs still waiting for a sub-task's outcome. A
    // run that fails once the engine has stopped writes nothing: its task resumes at the next
    // start, where the wait begins again.
    void end_waits() const;

private:
    friend class context::TaskContext;
    // A step action about to run: false once the engine has stopped (it is not to run);
    // otherwise it counts as under way until leave_action().
    bool enter_action() const;
    void leave_action() const;

    boost::asio::awaitable<tl::expected<void, durable_tasks::Error>> execute_impl(Uuid task_id,
                                                                                   std::optional<RestartMark> mark) const;
    boost::asio::awaitable<tl::expected<void, durable_tasks::Error>> start_run(Uuid task_id, storage::TaskInfo info,
                                                                                std::optional<RestartMark> mark,
                                                                                bool just_stored) const;
    std::shared_ptr<Inner> inner_;
};

}  // namespace durable_tasks::engine
