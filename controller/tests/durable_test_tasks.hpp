// Task types of the controller's engine tests, registered before any test runs.
//
// GatedTask: one step that counts its runs, then waits until the gate opens.
// UnwritableTask: its members cannot be written. UnreadableTask: writes members its own
// reader refuses ("missing field `needed`").
#pragma once

#include <quelm/testing/durable_tasks.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace quelm_controller::test {

// Both values are process-wide and nothing here resets them, so a test that needs a closed gate or
// a count from zero must set that itself before it starts a GatedTask.
struct Gate {
    static std::atomic<bool>& open() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static std::atomic<int>& runs() {
        static std::atomic<int> count{0};
        return count;
    }
};

struct GatedTask final : durable_tasks::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "GatedTask_6a1d2e3f-4b5c-4d6e-8f70-8192a3b4c5d6";
    // Success with the JSON left untouched: the task has no members to store.
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json&) const override { return {}; }
    std::string_view registered_name() const override { return kRegisteredName; }
    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext&) override {
        // Counted before the gate is looked at, so a test can see that the step has started while
        // it is still held. A step that is run again counts again.
        ++Gate::runs();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Polls on a timer instead of blocking, which leaves the executor's thread free for other
        // coroutines. A gate already open on entry skips the wait.
        while (!Gate::open()) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return nlohmann::json("opened");
    }
};

struct UnwritableTask final : durable_tasks::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "UnwritableTask_0f1e2d3c-4b5a-4697-8a8b-9c0d1e2f3a4b";
    // Fails whatever the state of the task, so the error comes at writing, before there is a value
    // to read back.
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json&) const override {
        return tl::unexpected(durable_tasks::Error("value cannot be written"));
    }
    std::string_view registered_name() const override { return kRegisteredName; }
    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext&) override {
        co_return nlohmann::json();
    }
};

struct UnreadableTask final : durable_tasks::task::DurableTask {
    static constexpr std::string_view kRegisteredName = "UnreadableTask_a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
    std::string needed;
    // Reports success but leaves `needed` out, so the write passes and the failure shows up when
    // the value is read.
    tl::expected<void, durable_tasks::Error> write_value(nlohmann::json&) const override { return {}; }
    std::string_view registered_name() const override { return kRegisteredName; }
    boost::asio::awaitable<durable_tasks::task::TaskResult> run(durable_tasks::context::TaskContext&) override {
        co_return nlohmann::json();
    }
};

}  // namespace quelm_controller::test
