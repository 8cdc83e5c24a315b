// The state that all handles of one engine share.
#pragma once

#include "durable_tasks/engine.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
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

    // The back-offs of refused final writes under way (each timer on a strand of its own,
    // owned by its wait) and whether stop() has been called; held for set operations only.
    std::mutex stop_mutex;
    bool stopped = false;
    // Step actions under way (see enter_action); none begins once `stopped` is set.
    std::uint64_t acting = 0;
    std::set<std::weak_ptr<boost::asio::steady_timer>, std::owner_less<>> back_offs;
};

}  // namespace durable_tasks::engine
