/*
 * A one-time stop signal: callbacks register under an id, and the first cancel() runs them.
 * Waiting coroutines are built on the same callbacks.
 */
#include "app/shutdown.hpp"

#include <quelm/common/hand_back.hpp>

#include <map>
#include <mutex>

namespace quelm_controller::app {

struct ShutdownToken::State {
    std::mutex mutex;
    bool cancelled = false;
    // Starts at 1 because on_cancel returns 0 for a callback it has already run; forget(0) finds
    // nothing.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    // Run without the lock, so a callback may use the token itself; the mutex is not recursive.
    // They run in order of registration.
    for (auto& [id, callback] : callbacks) callback();
}

bool ShutdownToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::uint64_t ShutdownToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    // Already cancelled: the callback runs at once on the caller's thread.
    callback();
    return 0;
}

// Once cancel() has taken the callbacks this removes nothing, and the callback may still run.
void ShutdownToken::forget(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id);
}

boost::asio::awaitable<void> ShutdownToken::cancelled() const {
    // The cancelling thread hands the wake-up back to this coroutine's executor; the callback
    // it runs holds nothing of this coroutine's context.
    const ShutdownToken token = *this;
    auto start = [&token](quelm_common::hand_back::Completion<bool> done) -> std::function<void()> {
        const auto id = token.on_cancel([done] { done(true); });
        // Gives up the wait: the registration is withdrawn and the waiter completed with false.
        return [token, id, done] {
            token.forget(id);
            done(false);
        };
    };
    auto woken = quelm_common::hand_back::await_completion<bool>(std::move(start));
    co_await std::move(woken);
}

}  // namespace quelm_controller::app
