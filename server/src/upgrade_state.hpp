// The shared state of one pending upgrade: the connection completes it, the handler's task
// waits for it.
#pragma once

#include "quelm/server/upgrade.hpp"

#include <quelm/common/hand_back.hpp>

#include <mutex>
#include <optional>

namespace quelm_server {

class Upgrade {
public:
    using Outcome = tl::expected<UpgradedStream, UpgradeError>;

    // Hands the connection (or the failure) to the waiter; only the first call counts.
    void complete(Outcome outcome);
    void fail(std::string text);
    bool done() const;

    boost::asio::awaitable<Outcome> wait(std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    bool done_ = false;       // completed or failed
    bool claimed_ = false;    // a waiter came
    bool abandoned_ = false;  // the waiter gave up
    std::optional<Outcome> result_;
    using Wake = quelm_common::hand_back::Completion<bool>;
    std::optional<Wake> waiter_;  // woken by `complete`
};

}  // namespace quelm_server
