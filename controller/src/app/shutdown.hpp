// The shutdown token: the one stop signal of the controller's long-lived tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace quelm_controller::app {

// Copies share one state: cancelling any copy cancels them all. Thread-safe.
class ShutdownToken {
public:
    ShutdownToken();

    void cancel() const;
    bool is_cancelled() const;

    // Runs `callback` once when the token is cancelled; at once, on the calling thread, when it
    // already is. The returned id removes the callback with `forget`.
    std::uint64_t on_cancel(std::function<void()> callback) const;
    void forget(std::uint64_t id) const;

    // Completes once the token is cancelled.
    boost::asio::awaitable<void> cancelled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quelm_controller::app
