/*
 * Carries at most one Outcome from a Sender to a Receiver through a State that both share under
 * its mutex. send() completes a receiver already waiting in receive(), or else stores the value
 * for a later receive() or try_receive(). A sender closed without sending gives a waiting receiver
 * nullopt, and a closed receiver makes send() return false. send() and close() give up the
 * handle's state, so repeating either does nothing.
 */
#include "durable_tasks/oneshot.hpp"

#include <quelm/common/hand_back.hpp>

#include <functional>
#include <mutex>

namespace durable_tasks::oneshot {

namespace hand_back = quelm_common::hand_back;

// The waiting receiver's completion: it resumes the receiver on its own executor, never inside
// the call; should the receiver's context end first, the context drops it.
using Waiting = hand_back::Completion<std::optional<Outcome>>;

namespace detail {

struct State {
    std::mutex mutex;
    std::optional<Outcome> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::optional<Waiting> waiting;
};

// Takes the waiting receiver's completion, with the lock held.
std::optional<Waiting> take(State& state) {
    std::optional<Waiting> out = std::move(state.waiting);
    // A moved-from optional still counts as engaged, so without the reset a later take would hand
    // out a spent completion.
    state.waiting.reset();
    return out;
}

}  // namespace detail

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
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        waiting = detail::take(*state);
    }
    // Called after the lock is released, so the completion never runs under the state's mutex.
    if (waiting) (*waiting)(std::nullopt);
}

bool Sender::send(Outcome outcome) {
    auto state = std::move(state_);
    if (!state) return false;
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        waiting = detail::take(*state);
        // Stored only when nobody waits; a true result means the outcome was accepted, not that
        // the receiver has read it.
        if (!waiting) state->value.emplace(std::move(outcome));
    }
    if (waiting) (*waiting)(std::optional<Outcome>(std::move(outcome)));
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
    std::optional<Waiting> waiting;  // dropped uncalled: its coroutine ends on its own executor
    {
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        discarded = std::move(state->value);
        state->value.reset();
        waiting = detail::take(*state);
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
    // This copy keeps the State alive if the Receiver is moved or closed during the wait.
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto start = [state](Waiting done) -> std::function<void()> {
        std::unique_lock lock(state->mutex);
        // This check and the parking below share one lock, so a send cannot slip in between and
        // leave the receiver asleep. A dead sender without a value yields nullopt at once.
        if (state->value || !state->sender_alive) {
            std::optional<Outcome> value = std::move(state->value);
            state->value.reset();
            lock.unlock();
            done(std::move(value));
            return {};
        }
        state->waiting.emplace(std::move(done));
        return {};
    };
    auto received = hand_back::await_completion<std::optional<Outcome>>(std::move(start));
    co_return co_await std::move(received);
}

}  // namespace durable_tasks::oneshot
