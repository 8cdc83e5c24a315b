// The rendezvous between steps that wait for sub-task outcomes and whoever learns them.
//
// One plain mutex over a map from sub-task id to its state: Waiting holds the sending end
// whose receiving end a waiting step holds; Completed holds the receiving end of an outcome
// delivered while no step waited (parked). Every operation does its work in one hold of the
// mutex. Parked outcomes expire after a while (storage still holds them); expired ones are
// swept by the operations themselves.
#pragma once

#include "durable_tasks/oneshot.hpp"

#include <quelm/common/uuid.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace durable_tasks::waiter {

using Uuid = quelm_common::uuid::Uuid;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::minutes kParkedOutcomeLifetime{10};

class TaskWaiter {
public:
    explicit TaskWaiter(Clock clock = &std::chrono::steady_clock::now,
                        std::chrono::steady_clock::duration parked_lifetime = kParkedOutcomeLifetime);
    TaskWaiter(const TaskWaiter&) = delete;
    TaskWaiter& operator=(const TaskWaiter&) = delete;

    // The receiving end for `id`: a parked outcome's, or a new channel's.
    oneshot::Receiver register_waiter(Uuid id);
    // Forgets `id`.
    void remove_waiter(Uuid id);
    // Forgets `id` only while its entry is the Waiting one of `receiver`'s channel (a dropped
    // future cleans up after itself, never after a newer wait).
    void remove_own_waiter(Uuid id, const oneshot::Receiver& receiver);
    // The sending end for the outcome of `id`, or none when it counts as already completed.
    std::optional<oneshot::Sender> prepare_completion(Uuid id);
    // Undoes prepare_completion.
    void revert_completion(Uuid id, oneshot::Sender sender);
    // Drops the parked entry of `id` only while it is the one of `sender`'s channel.
    void discard_parked(Uuid id, const oneshot::Sender& sender);

    // Entries in the map (expired ones swept first).
    std::size_t size();

private:
    struct Waiting {
        oneshot::Sender sender;
    };
    struct Completed {
        oneshot::Receiver receiver;
        std::uint64_t parked_serial = 0;
    };
    using State = std::variant<Waiting, Completed>;
    struct Parked {
        std::chrono::steady_clock::time_point at;
        Uuid id;
        std::uint64_t serial;
    };

    // With the mutex held: drops parked outcomes older than the lifetime.
    void sweep_locked(std::vector<State>& dropped);
    Completed park_locked(oneshot::Receiver receiver);

    Clock clock_;
    std::chrono::steady_clock::duration parked_lifetime_;
    std::mutex mutex_;
    std::unordered_map<Uuid, State> entries_;
    std::deque<Parked> parked_;  // in parking order, for the sweep
    std::uint64_t next_serial_ = 0;
};

}  // namespace durable_tasks::waiter
