#include "quelm/server/upgrade.hpp"

#include "upgrade_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelm_server {

namespace asio = boost::asio;

void Upgrade::complete(Outcome outcome) {
    std::shared_ptr<asio::steady_timer> waiter;
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        if (abandoned_) return;  // nobody waits any more: the connection closes with `outcome`
        result_ = std::move(outcome);
        waiter = std::move(waiter_);
    }
    if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

void Upgrade::fail(std::string text) {
    complete(tl::unexpected(UpgradeError{UpgradeError::Kind::Failed, std::move(text)}));
}

bool Upgrade::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

asio::awaitable<Upgrade::Outcome> Upgrade::wait(std::chrono::milliseconds timeout) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout);
    {
        std::lock_guard lock(mutex_);
        if (claimed_)
            co_return tl::unexpected(UpgradeError{UpgradeError::Kind::Unavailable, "connection upgrade already taken"});
        claimed_ = true;
        if (result_) co_return std::move(*result_);
        waiter_ = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    waiter_.reset();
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
