// The state that all handles of one engine share.
#pragma once

#include "durable_tasks/engine.hpp"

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
};

}  // namespace durable_tasks::engine
