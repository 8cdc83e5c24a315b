#include "durable_tasks/waiter.hpp"

#include <quelm/common/log.hpp>

namespace durable_tasks::waiter {

namespace {

constexpr std::string_view kTarget = "durable_tasks::waiter";

}  // namespace

TaskWaiter::TaskWaiter(Clock clock, std::chrono::steady_clock::duration parked_lifetime)
    : clock_(std::move(clock)), parked_lifetime_(parked_lifetime) {}

void TaskWaiter::sweep_locked(std::vector<State>& dropped) {
    if (parked_.empty()) return;
    const auto now = clock_();
    while (!parked_.empty() && parked_.front().at + parked_lifetime_ <= now) {
        const Parked oldest = parked_.front();
        parked_.pop_front();
        auto it = entries_.find(oldest.id);
        if (it == entries_.end()) continue;
        const auto* completed = std::get_if<Completed>(&it->second);
        if (!completed || completed->parked_serial != oldest.serial) continue;
        dropped.push_back(std::move(it->second));
        entries_.erase(it);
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
            if (auto* completed = std::get_if<Completed>(&it->second)) {
                out = std::move(completed->receiver);
                entries_.erase(it);
                return out;
            }
            duplicate = true;
            auto [sender, receiver] = oneshot::channel();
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
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
}

void TaskWaiter::remove_own_waiter(Uuid id, const oneshot::Receiver& receiver) {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const auto* waiting = std::get_if<Waiting>(&it->second);
    if (!waiting || !waiting->sender.same_channel(receiver)) return;
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
}

TaskWaiter::Completed TaskWaiter::park_locked(oneshot::Receiver receiver) {
    const std::uint64_t serial = ++next_serial_;
    return Completed{std::move(receiver), serial};
}

std::optional<oneshot::Sender> TaskWaiter::prepare_completion(Uuid id) {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        if (auto* waiting = std::get_if<Waiting>(&it->second)) {
            oneshot::Sender sender = std::move(waiting->sender);
            entries_.erase(it);
            return sender;
        }
        dropped.push_back(std::move(it->second));
        entries_.erase(it);
        return std::nullopt;
    }
    auto [sender, receiver] = oneshot::channel();
    Completed parked = park_locked(std::move(receiver));
    parked_.push_back(Parked{clock_(), id, parked.parked_serial});
    entries_.emplace(id, std::move(parked));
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
        if (it == entries_.end()) {
            entries_.emplace(id, Waiting{std::move(sender)});
            return;
        }
        if (std::holds_alternative<Completed>(it->second)) {
            dropped.push_back(std::move(it->second));
            entries_.erase(it);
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
    if (!completed || !sender.same_channel(completed->receiver)) return;
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
}

std::size_t TaskWaiter::size() {
    std::vector<State> dropped;
    std::lock_guard lock(mutex_);
    sweep_locked(dropped);
    return entries_.size();
}

}  // namespace durable_tasks::waiter
