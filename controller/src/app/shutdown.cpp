#include "app/shutdown.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

namespace quelm_controller::app {

struct ShutdownToken::State {
    std::mutex mutex;
    bool cancelled = false;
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
    callback();
    return 0;
}

void ShutdownToken::forget(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id);
}

boost::asio::awaitable<void> ShutdownToken::cancelled() const {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto executor = co_await boost::asio::this_coro::executor;
    // The channel is safe to use from the thread that cancels; its one slot holds the wake-up.
    auto channel = std::make_shared<Channel>(executor, 1);
    auto id = on_cancel([channel] { channel->try_send(boost::system::error_code{}); });
    boost::system::error_code ec;
    co_await channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    forget(id);
}

}  // namespace quelm_controller::app
