// The state that all handles of one engine share.
#pragma once

#include "durable_tasks/engine.hpp"

#include <quelm/common/hand_back.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace durable_tasks::engine {

struct Inner {
    Inner(std::shared_ptr<storage::PersistentStorage> s, TypeMap e, waiter::Clock clock)
        : storage(std::move(s)), extensions(std::move(e)), waiter(std::move(clock)) {}

    std::shared_ptr<storage::PersistentStorage> storage;
    TypeMap extensions;
    // The tasks whose run is in progress in this process; held for set operations only.
    std::mutex running_mutex;
    std::unordered_set<Uuid> running;
    waiter::TaskWaiter waiter;

    // Whether stop() has been called, the step actions under way and the waits that either ends,
    // each woken through its completion; held for set operations only.
    std::mutex stop_mutex;
    bool stopped = false;
    // Step actions under way (see enter_action); none begins once `stopped` is set.
    std::uint64_t acting = 0;
    using Wake = quelm_common::hand_back::Completion<bool>;
    using Waits = std::map<std::uint64_t, Wake>;
    std::uint64_t next_wait = 0;
    Waits back_offs;     // the back-offs of refused final writes: stop() ends them
    Waits action_waits;  // waits for the actions under way: the last action's end ends them
};

}  // namespace durable_tasks::engine
