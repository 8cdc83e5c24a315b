/*
 * Passes an upgraded connection, or the reason there is none, from the connection's side to the
 * one handler waiting for it. Either side may come first: an early outcome is stored, an early
 * waiter is registered and woken. One mutex guards all of this state.
 */
#include "quelm/server/upgrade.hpp"

#include "upgrade_state.hpp"

#include <quelm/common/hand_back.hpp>

namespace quelm_server {

namespace asio = boost::asio;

void Upgrade::complete(Outcome outcome) {
    std::optional<Wake> waiter;
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        if (abandoned_) return;  // nobody waits any more: the connection closes with `outcome`
        result_ = std::move(outcome);
        waiter = std::move(waiter_);
        waiter_.reset();
    }
    // Called after the lock is released, because the woken side takes the same mutex.
    if (waiter) (*waiter)(true);
}

void Upgrade::fail(std::string text) {
    complete(tl::unexpected(UpgradeError{UpgradeError::Kind::Failed, std::move(text)}));
}

bool Upgrade::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

asio::awaitable<Upgrade::Outcome> Upgrade::wait(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        // The claim is never given back, so a second wait fails even after a timeout.
        if (claimed_)
            co_return tl::unexpected(UpgradeError{UpgradeError::Kind::Unavailable, "connection upgrade already taken"});
        claimed_ = true;
        if (result_) co_return std::move(*result_);
    }
    // Woken by `complete`, on the connection's side.
    auto start = [this](Wake done) {
        {
            std::lock_guard lock(mutex_);
            // Checked again because the outcome may have arrived since the lock was released
            // above.
            if (!result_) {
                waiter_.emplace(std::move(done));
                return;
            }
        }
        done(true);
    };
    auto woken = quelm_common::hand_back::await_wake(timeout, std::move(start));
    co_await std::move(woken);
    std::lock_guard lock(mutex_);
    waiter_.reset();
    // An outcome that arrived right at the deadline still counts. Otherwise the abandoned mark
    // makes a later `complete` drop its outcome.
    if (result_) co_return std::move(*result_);
    abandoned_ = true;
    co_return tl::unexpected(UpgradeError{UpgradeError::Kind::TimedOut, "deadline has elapsed"});
}

OnUpgrade OnUpgrade::take(Request& request) { return OnUpgrade(std::move(request.upgrade)); }

asio::awaitable<tl::expected<UpgradedStream, UpgradeError>> OnUpgrade::wait(std::chrono::milliseconds timeout) const {
    if (!state_)
        co_return tl::unexpected(UpgradeError{UpgradeError::Kind::Unavailable, "connection upgrade is not available"});
    co_return co_await state_->wait(timeout);
}

}  // namespace quelm_server
