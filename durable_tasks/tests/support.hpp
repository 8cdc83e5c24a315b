// The engine's test bench: a 4-thread runtime, the in-memory storage and the test task types.
//
// DelegatingTask {"node": text} is one delegated operation: create_delegated(ScriptedDelegated)
// at index 0, start_delegated at index 1 (its action records a "send" of the sub-task id, is
// held while the script holds it, then fails when the script says so),
// then the wait; it ends with {"node": the sub-task's node, "value": its success value} or
// its failure.
// ScriptedDelegated {"node": text} answers check_task_status from a script per sub-task id.
#pragma once

#include "memory_storage.hpp"

#include <durable_tasks/context.hpp>
#include <durable_tasks/engine.hpp>
#include <durable_tasks/registry.hpp>

#include <quelm/testing/durable_tasks.hpp>
#include <quelm/testing/runtime.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace durable_tasks::test {

using task::TaskError;

// The sends of start_delegated actions and the scripted check answers, process-wide.
class Script {
public:
    static Script& instance() {
        static Script s;
        return s;
    }
    void record_send(Uuid task, Uuid sub) {
        std::lock_guard lock(mutex_);
        sends_[task].push_back(sub);
    }
    std::vector<Uuid> sends(Uuid task) {
        std::lock_guard lock(mutex_);
        return sends_[task];
    }
    void answer(Uuid sub, tl::expected<delegated_task::DelegatedTaskCheck, Error> check) {
        std::lock_guard lock(mutex_);
        answers_.insert_or_assign(sub, std::move(check));
    }
    tl::expected<delegated_task::DelegatedTaskCheck, Error> check(Uuid sub) {
        std::lock_guard lock(mutex_);
        ++checks_[sub];
        auto it = answers_.find(sub);
        if (it == answers_.end()) return delegated_task::DelegatedTaskCheck{delegated_task::DelegatedTaskCheck::InProgress{}};
        return it->second;
    }
    int checks(Uuid sub) {
        std::lock_guard lock(mutex_);
        return checks_[sub];
    }
    // Makes the start_delegated action of `task` fail with `message`.
    void fail_send(Uuid task, std::string message) {
        std::lock_guard lock(mutex_);
        failing_sends_[task] = std::move(message);
    }
    std::optional<std::string> send_failure(Uuid task) {
        std::lock_guard lock(mutex_);
        auto it = failing_sends_.find(task);
        return it == failing_sends_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void clear_send_failure(Uuid task) {
        std::lock_guard lock(mutex_);
        failing_sends_.erase(task);
    }
    // Holds the start_delegated action of `task`, once it has recorded its send, until release().
    void hold_send(Uuid task) {
        std::lock_guard lock(mutex_);
        held_sends_[task] = true;
    }
    void release_send(Uuid task) {
        std::lock_guard lock(mutex_);
        held_sends_[task] = false;
    }
    bool send_held(Uuid task) {
        std::lock_guard lock(mutex_);
        auto it = held_sends_.find(task);
        return it != held_sends_.end() && it->second;
    }

private:
    std::mutex mutex_;
    std::map<Uuid, std::vector<Uuid>> sends_;
    std::map<Uuid, tl::expected<delegated_task::DelegatedTaskCheck, Error>> answers_;
    std::map<Uuid, int> checks_;
    std::map<Uuid, std::string> failing_sends_;
    std::map<Uuid, bool> held_sends_;
};

struct ScriptedDelegated final : delegated_task::DelegatedTask {
    static constexpr std::string_view kRegisteredName = "ScriptedDelegated_0d6f1f0e-8f7b-4a51-9b57-6c1e2a3b4c5d";
    std::string node;

    ScriptedDelegated() = default;
    explicit ScriptedDelegated(std::string n) : node(std::move(n)) {}
    tl::expected<void, Error> write_value(nlohmann::json& out) const override {
        out["node"] = node;
        return {};
    }
    boost::asio::awaitable<tl::expected<delegated_task::DelegatedTaskCheck, Error>> check_task_status(
        Uuid id, const engine::DurableExecutionEngine&) override {
        co_return Script::instance().check(id);
    }
    std::string_view registered_name() const override { return kRegisteredName; }
};

// Another delegated type, for the stored-type test.
struct OtherDelegated final : delegated_task::DelegatedTask {
    static constexpr std::string_view kRegisteredName = "OtherDelegated_9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    std::string node;

    tl::expected<void, Error> write_value(nlohmann::json& out) const override {
        out["node"] = node;
        return {};
    }
    boost::asio::awaitable<tl::expected<delegated_task::DelegatedTaskCheck, Error>> check_task_status(
        Uuid, const engine::DurableExecutionEngine&) override {
        co_return delegated_task::DelegatedTaskCheck{delegated_task::DelegatedTaskCheck::InProgress{}};
    }
    std::string_view registered_name() const override { return kRegisteredName; }
};

struct DelegatingTask final : task::DurableTask {
    static constexpr std::string_view kRegisteredName = "DelegatingTask_3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    std::string node;

    DelegatingTask() = default;
    explicit DelegatingTask(std::string n) : node(std::move(n)) {}
    tl::expected<void, Error> write_value(nlohmann::json& out) const override {
        out["node"] = node;
        return {};
    }
    std::string_view registered_name() const override { return kRegisteredName; }

    boost::asio::awaitable<task::TaskResult> run(context::TaskContext& ctx) override {
        ScriptedDelegated sub(node);
        auto made = co_await ctx.create_delegated(std::move(sub));
        if (!made) co_return tl::unexpected(TaskError::internal(made.error().message()));
        const Uuid task_id = ctx.task_id();
        const Uuid sub_id = made->future.id();
        auto send = [task_id, sub_id]() -> boost::asio::awaitable<tl::expected<context::Unit, TaskError>> {
            Script::instance().record_send(task_id, sub_id);
            if (Script::instance().send_held(task_id)) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                while (Script::instance().send_held(task_id)) {
                    timer.expires_after(std::chrono::milliseconds(5));
                    boost::system::error_code ec;
                    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                }
            }
            if (auto failure = Script::instance().send_failure(task_id)) co_return tl::unexpected(TaskError::failed(*failure));
            co_return context::Unit{};
        };
        auto started = co_await ctx.start_delegated<context::Unit>(sub_id, send);
        if (!started) co_return tl::unexpected(TaskError::from(started.error()));
        auto outcome = co_await made->future.wait();
        if (!outcome) co_return tl::unexpected(TaskError::from(outcome.error()));
        co_return nlohmann::json{{"node", made->task.node}, {"value", std::move(*outcome)}};
    }
};

// A body that throws.
struct ThrowingTask final : task::DurableTask {
    static constexpr std::string_view kRegisteredName = "ThrowingTask_7e8f9a0b-1c2d-4e3f-9a4b-5c6d7e8f9a0b";
    tl::expected<void, Error> write_value(nlohmann::json&) const override { return {}; }
    std::string_view registered_name() const override { return kRegisteredName; }
    boost::asio::awaitable<task::TaskResult> run(context::TaskContext&) override {
        throw std::runtime_error("body blew up");
        co_return nlohmann::json();
    }
};

// A body that ends at once.
struct InstantTask final : task::DurableTask {
    static constexpr std::string_view kRegisteredName = "InstantTask_1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
    tl::expected<void, Error> write_value(nlohmann::json&) const override { return {}; }
    std::string_view registered_name() const override { return kRegisteredName; }
    boost::asio::awaitable<task::TaskResult> run(context::TaskContext&) override { co_return nlohmann::json("done"); }
};

template <class T>
const quelm_common::serde::Record<T>& node_record(const char* name) {
    static const quelm_common::serde::Record<T> r(name, {quelm_common::serde::field<&T::node>("node")});
    return r;
}
inline const auto& serde_record(quelm_common::serde::tag<ScriptedDelegated>) {
    return node_record<ScriptedDelegated>("ScriptedDelegated");
}
inline const auto& serde_record(quelm_common::serde::tag<OtherDelegated>) {
    return node_record<OtherDelegated>("OtherDelegated");
}
inline const auto& serde_record(quelm_common::serde::tag<DelegatingTask>) {
    return node_record<DelegatingTask>("DelegatingTask");
}

// A name registered twice, for the non-unique text.
inline constexpr std::string_view kTwiceRegistered = "TwiceRegistered_00000000-0000-4000-8000-000000000000";
inline constexpr std::string_view kTwiceRegisteredDelegated = "TwiceDelegated_00000000-0000-4000-8000-000000000001";

// The engine over a fresh in-memory storage, on a runtime of 4 threads.
class EngineTest : public ::testing::Test {
protected:
    ~EngineTest() override {
        // Waits that no test ended are closed, so that every run finishes before the runtime stops.
        for (const auto& [id, sub] : storage->sub_tasks()) engine.waiter().remove_waiter(id);
        eventually([&] {
            for (const auto& [id, sub] : storage->sub_tasks())
                if (engine.is_running(sub.parent)) return false;
            return true;
        });
        runtime_.stop();
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runtime_.run(std::move(work));
    }

    // Starts the coroutine made by `f`; its future gives the result.
    template <class F>
    auto start(F f) {
        return runtime_.start(std::move(f));
    }

    static bool eventually(const std::function<bool()>& condition) { return quelm_testing::eventually(condition); }

    // Stores a task row for `task` and returns its id.
    Uuid store(std::unique_ptr<task::DurableTask> task) {
        auto created = task::create_new_task(std::move(task));
        EXPECT_TRUE(created.has_value());
        storage->put_task(created->id, created->name, created->data);
        return created->id;
    }

    tl::expected<void, Error> execute(Uuid id) { return run(engine.execute(id)); }
    // The first run of a task just stored, from its row as the caller holds it.
    tl::expected<void, Error> execute_stored(Uuid id) {
        const auto row = storage->task(id);
        EXPECT_TRUE(row.has_value());
        return run(engine.execute_stored(storage::TaskInfo{id, row->name, row->data, row->status}));
    }

    tl::expected<void, engine::TaskCompletionError> complete(Uuid sub, delegated_task::DelegatedTaskOutcome outcome) {
        return run(engine.complete_delegated_task(sub, std::move(outcome)));
    }

    // Waits until the run of `id` has ended and returns the stored task.
    MemoryStorage::Task finished(Uuid id) {
        EXPECT_TRUE(eventually([&] { return !engine.is_running(id); }));
        return *storage->task(id);
    }

    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::mutex clock_mutex;
    engine::DurableExecutionEngine engine = engine::DurableExecutionEngine::builder(storage)
                                                .with_clock([this] {
                                                    std::lock_guard lock(clock_mutex);
                                                    return now;
                                                })
                                                .build();

private:
    quelm_testing::Runtime runtime_;
};

}  // namespace durable_tasks::test
