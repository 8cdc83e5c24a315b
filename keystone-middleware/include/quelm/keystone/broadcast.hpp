// A one-value broadcast channel: one sending end, any number of receiving ends, at most one
// value ever sent. A receiver that waits when the sending end goes away without a value
// learns that the channel closed.
#pragma once

#include <quelm/common/hand_back.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace keystone_middleware::broadcast {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;  // never held while a handler runs
        std::optional<T> value;
        bool closed = false;
        // Each resumes on its own executor; one whose context ended first is gone with it.
        using Waiter = quelm_common::hand_back::Completion<std::optional<T>>;
        std::vector<Waiter> waiters;

        void finish(std::optional<T> value_to_send) {
            std::vector<Waiter> woken;
            {
                std::lock_guard lock(mutex);
                if (closed) return;
                closed = true;
                value = std::move(value_to_send);
                woken.swap(waiters);
            }
            for (auto& waiter : woken) waiter(value);
        }
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = delete;
        ~Sender() {
            if (state_) state_->finish(std::nullopt);
        }
        void send(T value) { state_->finish(std::move(value)); }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        // The value, or nothing when the channel closed without one.
        boost::asio::awaitable<std::optional<T>> recv() const {
            auto state = state_;
            auto initiate = [state](auto handler) {
                const typename State::Waiter waiter(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (state->closed) {
                    std::optional<T> v = state->value;
                    lock.unlock();
                    waiter(std::move(v));
                    return;
                }
                state->waiters.push_back(waiter);
            };
            // Named, not a temporary inside the co_await (g++ 12 would destroy it twice).
            const auto& token = boost::asio::use_awaitable;
            auto received = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                 void(std::optional<T>)>(initiate, token);
            co_return received;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// The text a receiver reports for a channel that closed without a value.
inline constexpr const char* kClosedText = "channel closed";

}  // namespace keystone_middleware::broadcast
