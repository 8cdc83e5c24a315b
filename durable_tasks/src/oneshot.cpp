#include "durable_tasks/oneshot.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace durable_tasks::oneshot {

using Handler = boost::asio::any_completion_handler<void(std::optional<Outcome>)>;

namespace detail {

struct State {
    std::mutex mutex;
    std::optional<Outcome> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    // (Held in an optional: this Boost's move assignment of the handler wraps it again.)
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;  // the waiting receiver's
};

// Moves the waiting handler out of `slot`.
std::optional<Handler> take(std::optional<Handler>& slot) {
    std::optional<Handler> out;
    if (slot) {
        out.emplace(std::move(*slot));
        slot.reset();
    }
    return out;
}

}  // namespace detail

namespace {

// Completions always go through the handler's executor, never inline.
template <class H>
void post_completion(const boost::asio::any_io_executor& executor, H handler, std::optional<Outcome> value) {
    boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

}  // namespace

std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<detail::State>();
    return {Sender(state), Receiver(state)};
}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Sender::~Sender() { close(); }

void Sender::close() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;
    {
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        handler = detail::take(state->handler);
        executor = std::move(state->executor);
    }
    if (handler) post_completion(executor, std::move(*handler), std::nullopt);
}

bool Sender::send(Outcome outcome) {
    auto state = std::move(state_);
    if (!state) return false;
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;
    {
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        if (state->handler) {
            handler = detail::take(state->handler);
            executor = std::move(state->executor);
        } else {
            state->value.emplace(std::move(outcome));
        }
    }
    if (handler) post_completion(executor, std::move(*handler), std::optional<Outcome>(std::move(outcome)));
    return true;
}

bool Sender::same_channel(const Receiver& receiver) const { return state_ && state_ == receiver.state_; }

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Receiver::~Receiver() { close(); }

void Receiver::close() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<Outcome> discarded;
    std::optional<Handler> handler;
    {
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        discarded = std::move(state->value);
        state->value.reset();
        handler = detail::take(state->handler);
    }
}

std::optional<Outcome> Receiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto value = std::move(state_->value);
    state_->value.reset();
    return value;
}

boost::asio::awaitable<std::optional<Outcome>> Receiver::receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto initiate = [state, executor](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->value || !state->sender_alive) {
            std::optional<Outcome> value = std::move(state->value);
            state->value.reset();
            lock.unlock();
            post_completion(executor, std::move(handler), std::move(value));
            return;
        }
        state->handler.emplace(std::move(handler));
        state->executor = executor;
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::optional<Outcome>)>(initiate, boost::asio::use_awaitable);
}

}  // namespace durable_tasks::oneshot
