// A one-shot channel for one sub-task outcome, on Asio.
//
// The sender delivers at most one outcome; dropping it unsent closes the channel. The
// receiver awaits the outcome (nullopt: closed without one); dropping it discards an outcome
// in the channel, and a later send fails. A waiting receiver's completion is always posted to
// its executor, never run inside send() or the sender's destructor, so a sender may be
// dropped while the caller holds a lock; a receiver still waiting when its context ends ends
// with that context.
#pragma once

#include "durable_tasks/delegated_task.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace durable_tasks::oneshot {

using Outcome = delegated_task::DelegatedTaskOutcome;

namespace detail {
struct State;
}

class Receiver;

class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();

    // Delivers the outcome; false when the receiver is gone (or this sender is empty).
    bool send(Outcome outcome);
    bool same_channel(const Receiver& receiver) const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Receiver;
    void close();
    std::shared_ptr<detail::State> state_;
};

class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The outcome, or nullopt once the sender is gone without sending. One receive per channel.
    boost::asio::awaitable<std::optional<Outcome>> receive();
    // The outcome if one is there now (taken), without waiting.
    std::optional<Outcome> try_receive();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Sender;
    void close();
    std::shared_ptr<detail::State> state_;
};

std::pair<Sender, Receiver> channel();

}  // namespace durable_tasks::oneshot
