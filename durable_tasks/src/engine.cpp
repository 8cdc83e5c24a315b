/*
 * Drives task runs and sub-task completions over one shared Inner. Executing a task parses its
 * data, puts its id in the running set and spawns the run on the caller's executor; the outcome is
 * then written until storage takes it or the engine stops. Completing a sub-task goes claim,
 * store, settle, where settling hands over an outcome or undoes the claim. One mutex guards the
 * running ids, another the stop flag, the count of actions and the pending wake-ups. At shutdown
 * stop() must precede end_waits(), which does nothing before it.
 */
#include "durable_tasks/engine.hpp"

#include "durable_tasks/context.hpp"
#include "durable_tasks/failure_log.hpp"
#include "inner.hpp"

#include <quelm/common/log.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace durable_tasks::engine {

namespace {

constexpr std::string_view kTarget = "durable_tasks::engine";

using delegated_task::DelegatedTaskCheck;
using delegated_task::DelegatedTaskOutcome;
using VoidResult = tl::expected<void, durable_tasks::Error>;

durable_tasks::Error error_of(std::string_view message) { return durable_tasks::Error(std::string(message)); }

// `error` must not be null; callers pass the current exception from inside a handler. Exceptions
// not derived from std::exception get the fixed text.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

// A task's final write: its outcome, the failure log of its refusals and the tries so far.
struct FinalWrite {
    // Shared ownership keeps the engine's state alive while the write is being retried.
    std::shared_ptr<Inner> inner;
    Uuid id;
    task::TaskOutcome outcome;
    failure_log::FailureLog failures;
    // Counts the first attempt too, and so serves as the number of refusals when the back-off is
    // computed.
    int tries = 0;
};

// One try; a refusal is logged, a repeat of the same text at DEBUG. True once stored; an
// outcome stored after refusals is logged with the number of tries.
boost::asio::awaitable<bool> try_final_write(FinalWrite& write) {
    tl::expected<void, durable_tasks::Error> stored;
    ++write.tries;
    try {
        // The outcome is copied into the call, since a refused write is repeated with the same
        // one.
        auto complete = write.inner->storage->complete_task(write.id, write.outcome);
        stored = co_await std::move(complete);
    } catch (...) {
        // An exception counts as a refusal like a returned error. Unlike a step's retries, the
        // final write is repeated whether or not the error is transient.
        stored = tl::unexpected(durable_tasks::Error(exception_text(std::current_exception())));
    }
    if (stored) {
        if (write.tries > 1)
            quelm_common::log::info(kTarget, "Marked task as completed after {} tries (task {})", write.tries,
                                    write.id.to_string());
        co_return true;
    }
    const std::string& text = stored.error().message();
    if (write.failures.report(write.id, text, failure_log::FailureLog::Clock::now()))
        quelm_common::log::error(kTarget, "Failed to mark task as completed: {} (task {})", text, write.id.to_string());
    else
        quelm_common::log::debug(kTarget, "Failed to mark task as completed: {} (task {})", text, write.id.to_string());
    co_return false;
}

// Waits `limit`, or less: until `woken(inner)` holds. Whoever makes it hold does so with the stop
// mutex held, and then wakes the completions in `waits` (see wake_all).
boost::asio::awaitable<void> wait_until(Inner& inner, Inner::Waits Inner::*waits, bool (*woken)(const Inner&),
                                        std::chrono::steady_clock::duration limit) {
    // Stays empty when the condition already held, in which case there is no entry to remove
    // afterwards.
    std::optional<std::uint64_t> id;
    auto start = [&inner, waits, woken, &id](Inner::Wake done) {
        {
            std::lock_guard lock(inner.stop_mutex);
            // The check and the insertion share one hold of the mutex. Otherwise the condition
            // could become true between them, and the wake-up would miss this wait until the limit
            // ran out.
            if (!woken(inner)) {
                id = inner.next_wait++;
                (inner.*waits).emplace(*id, std::move(done));
                return;
            }
        }
        // Called with the mutex released, as in wake_all, because the completion may lead to code
        // that takes it.
        done(true);
    };
    auto wait = quelm_common::hand_back::await_wake(limit, std::move(start));
    co_await std::move(wait);
    if (!id) co_return;
    // After a timeout the entry is still there and must go. After a wake-up wake_all has already
    // taken it, and erasing the absent key does nothing.
    std::lock_guard lock(inner.stop_mutex);
    (inner.*waits).erase(*id);
}

// Wakes every wait of `waits`; `lock` holds the stop mutex, and this lets it go first.
void wake_all(std::unique_lock<std::mutex>& lock, Inner::Waits& waits) {
    Inner::Waits woken;
    // Taking the whole map under the lock means that each completion is called by one waker, and
    // that waits added later stay for the next one.
    woken.swap(waits);
    lock.unlock();
    for (auto& [id, done] : woken) done(true);
}

// One refusal gives kRetryFirstDelay, two give twice that, three give four times, up to
// kRetryMaxDelay. The loop ends on reaching the cap, so a large count cannot overflow the delay.
std::chrono::milliseconds retry_delay(int refusals) {
    auto delay = kRetryFirstDelay;
    for (int i = 1; i < refusals && delay < kRetryMaxDelay; ++i) delay *= 2;
    return std::min(delay, kRetryMaxDelay);
}

// The back-off after the `refusals`-th refusal; false once the engine has stopped.
boost::asio::awaitable<bool> pause(std::shared_ptr<Inner> inner, int refusals) {
    auto wait = wait_until(*inner, &Inner::back_offs, [](const Inner& i) { return i.stopped; }, retry_delay(refusals));
    co_await std::move(wait);
    // The wait ends the same way after a timeout and after a stop, so the flag is read again to
    // tell them apart. `inner` is held by value, which keeps the mutex alive across the wait.
    std::lock_guard lock(inner->stop_mutex);
    co_return !inner->stopped;
}

// Tries again after each refusal, the back-off doubling from the first delay to the cap,
// until storage takes the outcome or the engine stops. Nothing else will store it: the run
// has ended, and until a later start the task (with its resource) would stay unfinished.
boost::asio::awaitable<void> retry_final_write(FinalWrite& write) {
    // Expects one refused try to have been made already, since it pauses before writing.
    // Exceptions end the retries quietly, so that callers still go on to take the id out of the
    // running set.
    try {
        for (;;) {
            auto wait = pause(write.inner, write.tries);
            if (!co_await std::move(wait)) co_return;
            auto again = try_final_write(write);
            if (co_await std::move(again)) co_return;
        }
    } catch (...) {
    }
}

void leave_running(Inner& inner, const Uuid& id) {
    std::lock_guard lock(inner.running_mutex);
    inner.running.erase(id);
}

// Owns the write for a retry that outlives finish(); the shared pointer in this coroutine's frame
// keeps it valid.
boost::asio::awaitable<void> finish_later(std::shared_ptr<FinalWrite> write) {
    auto retry = retry_final_write(*write);
    co_await std::move(retry);
    leave_running(*write->inner, write->id);
}

// One task's run: the body, then its outcome into storage; the id leaves the running set once
// the outcome is stored or the engine stops.
boost::asio::awaitable<void> run_task(std::shared_ptr<Inner> inner, std::unique_ptr<task::DurableTask> task,
                                      std::unique_ptr<context::TaskContext> context) {
    // Copied now because the context is destroyed before the id is last used.
    const Uuid id = context->task_id();
    task::TaskResult result;
    try {
        result = co_await task->run(*context);
    } catch (...) {
        // A body that throws ends as an InternalError outcome and is stored as a failure like any
        // other.
        result = tl::unexpected(task::TaskError::internal(exception_text(std::current_exception())));
    }
    // Given up because the engine stops, or failed after it stopped (which may be the stop's
    // doing): the task stays as storage holds it, for the next start.
    const bool abandoned = context->abandoned() || (!result && context->engine().is_stopped());
    // The context and the task are released before the final write, whose retries can last as long
    // as storage refuses.
    context.reset();
    task.reset();
    if (abandoned) {
        quelm_common::log::debug(kTarget, "Run left unfinished as the engine stops (task {})", id.to_string());
        leave_running(*inner, id);
        co_return;
    }
    // `inner` is moved away here, so the code below reaches the engine through write.inner.
    FinalWrite write{std::move(inner), id,
                     result ? task::TaskOutcome(std::move(*result))
                            : task::TaskOutcome(tl::unexpected(task::PersistentTaskError::from(result.error()))),
                     {}, 0};
    auto first = try_final_write(write);
    if (!co_await std::move(first)) {
        auto retry = retry_final_write(write);
        co_await std::move(retry);
    }
    // Reached whether the outcome was stored or given up, so the id does not stay in the set.
    leave_running(*write.inner, id);
}

}  // namespace

std::string TaskCompletionError::message() const {
    return kind_ == Kind::AlreadyCompleted ? std::string(kTaskAlreadyCompleted) : error_.message();
}

std::string TaskCompletionError::debug() const {
    return kind_ == Kind::AlreadyCompleted ? std::string("AlreadyCompleted") : "InternalError(" + error_.message() + ")";
}

// Moves the builder's parts into the engine, so a builder is good for one build.
DurableExecutionEngine DurableExecutionEngineBuilder::build() {
    return DurableExecutionEngine(std::make_shared<Inner>(std::move(storage_), std::move(extensions_), std::move(clock_)));
}

// These accessors return references into the shared state, valid while some engine copy or run
// still holds it.
const TypeMap& DurableExecutionEngine::extensions() const { return inner_->extensions; }
storage::PersistentStorage& DurableExecutionEngine::storage() const { return *inner_->storage; }
waiter::TaskWaiter& DurableExecutionEngine::waiter() const { return inner_->waiter; }

// Also true after a body has ended, while its final write is still being retried.
bool DurableExecutionEngine::is_running(Uuid task_id) const {
    std::lock_guard lock(inner_->running_mutex);
    return inner_->running.count(task_id) != 0;
}

boost::asio::awaitable<bool> DurableExecutionEngine::pause_before_retry(int refusals) const {
    try {
        auto wait = pause(inner_, refusals);
        co_return co_await std::move(wait);
    } catch (...) {
    }
    // Unable to wait: given up as if stopped, rather than tried again at once for ever.
    co_return false;
}

// Sets the flag and cuts back-offs short. It does not cancel running bodies or sub-task waits; the
// latter are ended by end_waits().
void DurableExecutionEngine::stop() const {
    std::unique_lock lock(inner_->stop_mutex);
    inner_->stopped = true;
    wake_all(lock, inner_->back_offs);
}

bool DurableExecutionEngine::is_stopped() const {
    std::lock_guard lock(inner_->stop_mutex);
    return inner_->stopped;
}

// Testing the flag and counting happen in one hold of the mutex, so once stop() has run the count
// can only fall. Each true result must be matched by one leave_action().
bool DurableExecutionEngine::enter_action() const {
    std::lock_guard lock(inner_->stop_mutex);
    if (inner_->stopped) return false;
    ++inner_->acting;
    return true;
}

void DurableExecutionEngine::leave_action() const {
    std::unique_lock lock(inner_->stop_mutex);
    // The wake-up fires whenever the count drops to zero, before a stop as well as after it.
    if (--inner_->acting == 0) wake_all(lock, inner_->action_waits);
}

// Returns no verdict: after `limit` actions may still be under way. Called before stop(), it does
// not keep new ones from entering.
boost::asio::awaitable<void> DurableExecutionEngine::wait_for_actions(std::chrono::milliseconds limit) const {
    auto wait = wait_until(*inner_, &Inner::action_waits, [](const Inner& i) { return i.acting == 0; }, limit);
    co_await std::move(wait);
}

void DurableExecutionEngine::end_waits() const {
    // Closing the channels makes waiting steps fail. Because the engine has already stopped,
    // run_task takes a body's resulting failure as abandonment and leaves the task for the next
    // start; without the check, live tasks would be stored as failed.
    if (is_stopped()) inner_->waiter.remove_all();
}

boost::asio::awaitable<void> DurableExecutionEngine::finish(Uuid task_id, task::TaskOutcome outcome) const {
    {
        std::lock_guard lock(inner_->running_mutex);
        // Does nothing when the id is already in the set, since whoever put it there writes the
        // outcome.
        if (!inner_->running.insert(task_id).second) co_return;
    }
    try {
        auto write = std::make_shared<FinalWrite>(FinalWrite{inner_, task_id, std::move(outcome), {}, 0});
        auto first = try_final_write(*write);
        if (!co_await std::move(first)) {
            auto executor = co_await boost::asio::this_coro::executor;
            // Later tries run on their own so the caller is not held through the back-off. The
            // early return matters: finish_later() now removes the id, and until then a new run of
            // the task is refused.
            boost::asio::co_spawn(executor, finish_later(std::move(write)), boost::asio::detached);
            co_return;
        }
    } catch (...) {
    }
    leave_running(*inner_, task_id);
}

boost::asio::awaitable<VoidResult> DurableExecutionEngine::execute(Uuid task_id) const {
    std::optional<RestartMark> mark;
    co_return co_await execute_impl(task_id, mark);
}

boost::asio::awaitable<VoidResult> DurableExecutionEngine::execute(Uuid task_id, RestartMark mark) const {
    std::optional<RestartMark> given = mark;
    co_return co_await execute_impl(task_id, given);
}

boost::asio::awaitable<VoidResult> DurableExecutionEngine::execute_impl(Uuid task_id,
                                                                        std::optional<RestartMark> mark) const {
    try {
        auto found = co_await inner_->storage->get_task(task_id);
        if (!found) co_return tl::unexpected(std::move(found.error()));
        if (!*found) co_return tl::unexpected(error_of(kTaskNotFound));
        auto start = start_run(task_id, std::move(**found), mark, false);
        co_return co_await std::move(start);
    } catch (...) {
        co_return tl::unexpected(durable_tasks::Error(exception_text(std::current_exception())));
    }
}

// For a task stored just now and without recorded steps. The `true` passed below lets the context
// skip its first lookups, which would overlook existing records if the task had run before.
boost::asio::awaitable<VoidResult> DurableExecutionEngine::execute_stored(storage::TaskInfo info) const {
    const Uuid task_id = info.id;
    std::optional<RestartMark> none;
    auto start = start_run(task_id, std::move(info), none, true);
    co_return co_await std::move(start);
}

boost::asio::awaitable<VoidResult> DurableExecutionEngine::start_run(Uuid task_id, storage::TaskInfo info,
                                                                     std::optional<RestartMark> mark,
                                                                     bool just_stored) const {
    try {
        // Parsing comes before the id enters the running set, so unreadable data leaves nothing to
        // undo.
        auto parsed = task::parse_task(task_id, std::move(info.data));
        if (!parsed) co_return tl::unexpected(std::move(parsed.error()));

        {
            std::lock_guard lock(inner_->running_mutex);
            if (!inner_->running.insert(task_id).second) co_return tl::unexpected(error_of(kDuplicateTask));
        }
        // The id is in the set before the run starts, so the run's removal always finds it.
        auto executor = co_await boost::asio::this_coro::executor;
        // From here until the run is spawned nobody else would remove the id. Leaving it behind
        // would make later executions fail as duplicates.
        try {
            auto context =
                std::make_unique<context::TaskContext>(std::move(info.name), task_id, *this, mark, just_stored);
            // The run proceeds independently, so success returned below means started, not
            // finished. The handler drops exceptions, as no caller is left to receive them.
            boost::asio::co_spawn(executor, run_task(inner_, std::move(parsed->task), std::move(context)),
                                  [](std::exception_ptr) {});
        } catch (...) {
            std::lock_guard lock(inner_->running_mutex);
            inner_->running.erase(task_id);
            throw;
        }
        co_return VoidResult{};
    } catch (...) {
        co_return tl::unexpected(durable_tasks::Error(exception_text(std::current_exception())));
    }
}

CompletionClaim::~CompletionClaim() {
    // A claim dropped before settling is undone, which lets a later completion of the same
    // sub-task succeed. Settling empties sender_ first, so the claim is not undone twice.
    if (inner_ && sender_) inner_->waiter.revert_completion(id_, std::move(sender_));
}

std::optional<CompletionClaim> DurableExecutionEngine::claim_completion(Uuid delegated_id) const {
    auto sender = inner_->waiter.prepare_completion(delegated_id);
    if (!sender) return std::nullopt;
    return CompletionClaim(inner_, delegated_id, std::move(*sender));
}

boost::asio::awaitable<tl::expected<void, TaskCompletionError>> DurableExecutionEngine::complete_delegated_task(
    Uuid delegated_id, DelegatedTaskOutcome outcome) const {
    // The claim precedes the storage write so that, of two simultaneous completions, the one that
    // finds no sending end is turned away without touching storage.
    auto claim = claim_completion(delegated_id);
    if (!claim) co_return tl::unexpected(TaskCompletionError::already_completed());

    tl::expected<storage::DelegatedCompletion, durable_tasks::Error> stored;
    try {
        stored = co_await inner_->storage->complete_delegated_task(delegated_id, outcome);
    } catch (...) {
        stored = tl::unexpected(durable_tasks::Error(exception_text(std::current_exception())));
    }
    auto settle = settle_completion(std::move(*claim), std::move(outcome), std::move(stored));
    co_return co_await std::move(settle);
}

boost::asio::awaitable<tl::expected<void, TaskCompletionError>> DurableExecutionEngine::settle_completion(
    CompletionClaim claim, DelegatedTaskOutcome outcome,
    tl::expected<storage::DelegatedCompletion, durable_tasks::Error> stored) const {
    const Uuid delegated_id = claim.id_;
    // Taking the sender out of the claim disarms its destructor; from here each branch must either
    // send or revert.
    std::optional<oneshot::Sender> sender(std::move(claim.sender_));
    if (!stored) {
        // Nothing was stored, so the sending end goes back and the completion can be tried again.
        inner_->waiter.revert_completion(delegated_id, std::move(*sender));
        co_return tl::unexpected(TaskCompletionError::internal_error(std::move(stored.error())));
    }
    if (*stored == storage::DelegatedCompletion::Stored) {
        // A false result is ignored: with the receiver gone the outcome is still in storage, where
        // a later run finds it.
        sender->send(std::move(outcome));
        co_return tl::expected<void, TaskCompletionError>{};
    }

    // Finished before: whoever holds the receiving end gets the outcome that storage holds.
    tl::expected<std::optional<storage::DelegatedTaskInfo>, durable_tasks::Error> current;
    try {
        current = co_await inner_->storage->get_delegated_task(delegated_id);
    } catch (...) {
        current = tl::unexpected(durable_tasks::Error(exception_text(std::current_exception())));
    }
    if (current && *current && (*current)->status.kind == storage::DelegatedTaskStatus::Kind::Completed) {
        // With no step waiting, the parked entry is superfluous because storage has the outcome. A
        // step that does hold the receiving end gets the stored outcome, not the one passed in.
        inner_->waiter.discard_parked(delegated_id, *sender);
        sender->send(std::move((*current)->status.outcome));
    } else {
        // The stored outcome could not be read back, so the waiting side is restored. The caller
        // still hears that the sub-task was completed before.
        inner_->waiter.revert_completion(delegated_id, std::move(*sender));
    }
    co_return tl::unexpected(TaskCompletionError::already_completed());
}

// Asks the sub-task itself how it stands and completes it if it has ended. Success also covers the
// cases where there was nothing to do.
boost::asio::awaitable<VoidResult> DurableExecutionEngine::check_delegated_task(Uuid delegated_id) const {
    try {
        auto found = co_await inner_->storage->get_delegated_task(delegated_id);
        if (!found) co_return tl::unexpected(std::move(found.error()));
        if (!*found) co_return tl::unexpected(error_of(kDelegatedTaskNotInDb));
        const auto state = (*found)->status.kind;
        if (state == storage::DelegatedTaskStatus::Kind::Completed) co_return VoidResult{};

        auto task = delegated_task::read_task_data((*found)->data);
        if (!task) co_return tl::unexpected(std::move(task.error()));
        auto checked = co_await (*task)->check_task_status(delegated_id, *this);
        if (!checked) co_return tl::unexpected(std::move(checked.error()));

        std::optional<DelegatedTaskOutcome> outcome;
        if (auto* finished = std::get_if<DelegatedTaskCheck::Finished>(&checked->state)) {
            outcome = std::move(finished->outcome);
        } else if (std::holds_alternative<DelegatedTaskCheck::NotFound>(checked->state) &&
                   state == storage::DelegatedTaskStatus::Kind::Running) {
            outcome = DelegatedTaskOutcome(tl::unexpected(delegated_task::DelegatedTaskError::lost()));
        }
        if (!outcome) co_return VoidResult{};
        auto completed = co_await complete_delegated_task(delegated_id, std::move(*outcome));
        // A completion that someone else finished in the meantime also comes back as an error
        // here, carrying the already-completed text.
        if (!completed) co_return tl::unexpected(durable_tasks::Error(completed.error().message()));
        co_return VoidResult{};
    } catch (...) {
        co_return tl::unexpected(durable_tasks::Error(exception_text(std::current_exception())));
    }
}

}  // namespace durable_tasks::engine
