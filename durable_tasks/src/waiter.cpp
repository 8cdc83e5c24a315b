/*
 * Pairs each task's completion with the party waiting for it, whichever comes first, using one
 * entry per id. register_waiter() leaves a Waiting entry holding the sender, which
 * prepare_completion() later takes; if completion comes first, a Completed entry parks the
 * receiver until register_waiter() collects it or its lifetime runs out. revert_completion() and
 * discard_parked() undo a prepared completion. One mutex guards the entries and the parked list,
 * which holds one record per Completed entry, oldest first.
 */
#include "durable_tasks/waiter.hpp"

#include <quelm/common/log.hpp>

namespace durable_tasks::waiter {

namespace {

constexpr std::string_view kTarget = "durable_tasks::waiter";

}  // namespace

TaskWaiter::TaskWaiter(Clock clock, std::chrono::steady_clock::duration parked_lifetime)
    : clock_(std::move(clock)), parked_lifetime_(parked_lifetime) {}

void TaskWaiter::erase_locked(Entries::iterator it, std::vector<State>& dropped) {
    // `completed` points into the entry, so its parked record has to go before the state is moved
    // out and the entry erased.
    if (const auto* completed = std::get_if<Completed>(&it->second)) parked_.erase(completed->parked);
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
}

void TaskWaiter::sweep_locked(std::vector<State>& dropped) {
    if (parked_.empty()) return;
    const auto now = clock_();
    // Records are appended in clock order, so the sweep can stop at the first one still fresh.
    // With a lifetime of 60 s, a receiver parked at 100 s is dropped by the first sweep at 160 s
    // or later.
    while (!parked_.empty() && parked_.front().at + parked_lifetime_ <= now) {
        auto it = entries_.find(parked_.front().id);
        const auto* completed = it == entries_.end() ? nullptr : std::get_if<Completed>(&it->second);
        if (completed && completed->parked == parked_.begin())
            erase_locked(it, dropped);
        else
            parked_.pop_front();  // not reached: a record leaves with its entry
    }
}

oneshot::Receiver TaskWaiter::register_waiter(Uuid id) {
    std::vector<State> dropped;  // destroyed after the mutex is released
    bool duplicate = false;
    oneshot::Receiver out;
    {
        std::lock_guard lock(mutex_);
        sweep_locked(dropped);
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            // The completion came first: its receiver is handed over, with the outcome already in
            // it or still to be sent.
            if (auto* completed = std::get_if<Completed>(&it->second)) {
                out = std::move(completed->receiver);
                erase_locked(it, dropped);
                return out;
            }
            duplicate = true;
            auto [sender, receiver] = oneshot::channel();
            // The newer wait wins; destroying the replaced sender wakes the earlier receiver with
            // nullopt.
            dropped.push_back(std::exchange(it->second, Waiting{std::move(sender)}));
            out = std::move(receiver);
        } else {
            auto [sender, receiver] = oneshot::channel();
            entries_.emplace(id, Waiting{std::move(sender)});
            out = std::move(receiver);
        }
    }
    if (duplicate) quelm_common::log::error(kTarget, "Duplicate subtask wait: {}", id.to_string());
    return out;
}

void TaskWaiter::remove_waiter(Uuid id) {
    // Declared before the lock and so destroyed after it: dropping a sender can call a completion,
    // which must not happen under the mutex.
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    erase_locked(it, dropped);
}

void TaskWaiter::remove_all() {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); it = entries_.begin()) erase_locked(it, dropped);
}

void TaskWaiter::remove_own_waiter(Uuid id, const oneshot::Receiver& receiver) {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const auto* waiting = std::get_if<Waiting>(&it->second);
    // The entry may by now belong to a later wait for the same id, so it is removed only if it
    // shares the caller's channel.
    if (!waiting || !waiting->sender.same_channel(receiver)) return;
    erase_locked(it, dropped);
}

std::optional<oneshot::Sender> TaskWaiter::prepare_completion(Uuid id) {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        if (auto* waiting = std::get_if<Waiting>(&it->second)) {
            oneshot::Sender sender = std::move(waiting->sender);
            // A Waiting entry has no parked record, so a plain erase is enough.
            entries_.erase(it);
            return sender;
        }
        // A second completion while the first is still parked drops that receiver and gets no
        // sender.
        erase_locked(it, dropped);
        return std::nullopt;
    }
    auto [sender, receiver] = oneshot::channel();
    // The record goes in first because the entry stores an iterator to it; if the entry cannot be
    // inserted, the record is taken back.
    parked_.push_back(Parked{clock_(), id});
    try {
        entries_.emplace(id, Completed{std::move(receiver), std::prev(parked_.end())});
    } catch (...) {
        parked_.pop_back();
        throw;
    }
    // A structured binding is not moved implicitly on return.
    return std::move(sender);
}

void TaskWaiter::revert_completion(Uuid id, oneshot::Sender sender) {
    // Unless it becomes the waiting entry, `sender` is dropped with the parameter, after the
    // mutex is released, like the entries collected in `dropped`.
    std::vector<State> dropped;
    bool recreated = false;
    {
        std::lock_guard lock(mutex_);
        sweep_locked(dropped);
        auto it = entries_.find(id);
        // No entry means a waiter's sender was taken, or the parked receiver was collected
        // meanwhile; either way the sender goes back to waiting for the next completion.
        if (it == entries_.end()) {
            entries_.emplace(id, Waiting{std::move(sender)});
            return;
        }
        if (std::holds_alternative<Completed>(it->second)) {
            erase_locked(it, dropped);
        } else {
            recreated = true;
        }
    }
    if (recreated) quelm_common::log::error(kTarget, "Task recreated waiter, when we were resolving it");
}

void TaskWaiter::discard_parked(Uuid id, const oneshot::Sender& sender) {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const auto* completed = std::get_if<Completed>(&it->second);
    // `sender` must not have been used yet: after send() it has no state and matches no channel,
    // so the parked receiver stays.
    if (!completed || !sender.same_channel(completed->receiver)) return;
    erase_locked(it, dropped);
}

std::size_t TaskWaiter::size() {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    // Sweeping first keeps expired entries out of the count.
    sweep_locked(dropped);
    return entries_.size();
}

std::size_t TaskWaiter::parked() {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    return parked_.size();
}

}  // namespace durable_tasks::waiter
