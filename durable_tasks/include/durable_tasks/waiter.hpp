// The rendezvous between steps that wait for sub-task outcomes and whoever learns them.
//
// One plain mutex over a map from sub-task id to its state: Waiting holds the sending end
// whose receiving end a waiting step holds; Completed holds the receiving end of an outcome
// delivered while no step waited (parked). Every operation does its work in one hold of the
// mutex. Parked outcomes expire after a while (storage still holds them); expired ones are
// swept by the operations themselves. A parked outcome's record in the expiry order leaves
// with its entry, so that both hold only what is parked now.
#pragma once

#include "durable_tasks/oneshot.hpp"

#include <quelm/common/uuid.hpp>

#include <chrono>
#include <list>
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
    // Forgets every entry: the waits under way end with a closed channel.
    void remove_all();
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
    // Parked outcomes awaiting expiry (expired ones swept first); never more than size().
    std::size_t parked();

private:
    struct Parked {
        std::chrono::steady_clock::time_point at;
        Uuid id;
    };
    using ParkedList = std::list<Parked>;
    struct Waiting {
        oneshot::Sender sender;
    };
    struct Completed {
        oneshot::Receiver receiver;
        ParkedList::iterator parked;  // its record in parked_
    };
    using State = std::variant<Waiting, Completed>;
    using Entries = std::unordered_map<Uuid, State>;

    // With the mutex held: drops parked outcomes older than the lifetime.
    void sweep_locked(std::vector<State>& dropped);
    // With the mutex held: removes the entry (a parked one with its record); its state goes
    // to `dropped`, to be destroyed once the mutex is released.
    void erase_locked(Entries::iterator it, std::vector<State>& dropped);

    Clock clock_;
    std::chrono::steady_clock::duration parked_lifetime_;
    std::mutex mutex_;
    Entries entries_;
    ParkedList parked_;  // in parking order, for the sweep
};

}  // namespace durable_tasks::waiter
