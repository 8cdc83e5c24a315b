#include "quelm/common/hand_back.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace hand_back = quelm_common::hand_back;

// The executor a test's coroutine runs on.
enum class OnExecutor { Context, Strand };

const char* executor_name(OnExecutor on) { return on == OnExecutor::Context ? "io_context" : "strand"; }

asio::any_io_executor executor_for(asio::io_context& io, OnExecutor on) {
    if (on == OnExecutor::Context) return io.get_executor();
    return asio::make_strand(io);
}

// Whether the calling thread runs the executor's handlers now.
bool running_in(const asio::any_io_executor& executor) {
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return strand->running_in_this_thread();
    return executor.target<asio::io_context::executor_type>()->running_in_this_thread();
}

// Records where the awaiting frame it lives in is destroyed.
struct FrameEnd {
    asio::any_io_executor executor;
    std::thread::id* thread;
    bool* on_executor;
    ~FrameEnd() {
        *thread = std::this_thread::get_id();
        *on_executor = running_in(executor);
    }
};

TEST(HandBack, TheResultResumesTheAwaitingCoroutineOnItsOwnExecutor) {
    for (OnExecutor on : {OnExecutor::Context, OnExecutor::Strand}) {
        SCOPED_TRACE(executor_name(on));
        asio::thread_pool pool(1);
        asio::io_context io;
        const auto executor = executor_for(io, on);
        std::optional<int> seen;
        bool on_executor = false;
        std::thread::id worker;
        auto awaiting = [&]() -> asio::awaitable<void> {
            // The result comes late: the context, with nothing else to run, waits for it
            // rather than running out of work.
            auto work = [&worker] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                worker = std::this_thread::get_id();
                return 42;
            };
            auto result = hand_back::run_elsewhere(pool.get_executor(), std::move(work));
            seen = co_await std::move(result);
            on_executor = running_in(executor);
        };
        asio::co_spawn(executor, awaiting(), asio::detached);
        io.run();
        EXPECT_EQ(seen, 42);
        EXPECT_TRUE(on_executor);
        EXPECT_NE(worker, std::this_thread::get_id());
    }
}

TEST(HandBack, WhatTheOtherThreadThrowsReachesTheAwaitingCoroutine) {
    asio::thread_pool pool(1);
    asio::io_context io;
    std::string caught;
    auto awaiting = [&]() -> asio::awaitable<void> {
        auto work = []() -> int { throw std::runtime_error("lookup failed"); };
        auto result = hand_back::run_elsewhere(pool.get_executor(), std::move(work));
        try {
            co_await std::move(result);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    };
    asio::co_spawn(io, awaiting(), asio::detached);
    io.run();
    EXPECT_EQ(caught, "lookup failed");
}

// A context that ends while another thread still holds a completion of one of its coroutines
// destroys that coroutine then, on the thread that ends it; the completion that comes later
// reaches nothing of the context's.
TEST(HandBack, AContextThatEndsFirstDestroysItsWaitingCoroutinesAndIgnoresLaterResults) {
    for (OnExecutor on : {OnExecutor::Context, OnExecutor::Strand}) {
        SCOPED_TRACE(executor_name(on));
        asio::thread_pool pool(1);
        std::promise<void> release;
        std::promise<void> started;
        bool resumed = false;
        std::thread::id destroyed_on;
        bool destroyed_on_executor = true;
        auto awaiting = [&](asio::any_io_executor home) -> asio::awaitable<void> {
            FrameEnd end{std::move(home), &destroyed_on, &destroyed_on_executor};
            auto work = [&started, gate = release.get_future().share()] {
                started.set_value();
                gate.wait();
                return 1;
            };
            auto result = hand_back::run_elsewhere(pool.get_executor(), std::move(work));
            co_await std::move(result);
            resumed = true;
        };
        {
            auto io = std::make_unique<asio::io_context>();
            {
                const auto executor = executor_for(*io, on);
                asio::co_spawn(executor, awaiting(executor), asio::detached);
            }
            auto begun = started.get_future();
            while (begun.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io->poll();
            io.reset();
            EXPECT_EQ(destroyed_on, std::this_thread::get_id());
            EXPECT_FALSE(destroyed_on_executor);  // ended with the context, not run by it
        }
        release.set_value();
        pool.join();
        EXPECT_FALSE(resumed);
    }
}

// Many contexts end while their results are being handed back at the same moment: nothing of
// theirs may be used once they are gone (the address sanitizer tells).
TEST(HandBack, ContextsEndingWhileTheirResultsAreHandedBackLeaveNothingBehind) {
    asio::thread_pool pool(2);
    for (int round = 0; round < 200; ++round) {
        asio::io_context io;
        auto strand = asio::make_strand(io);
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto awaiting = [&]() -> asio::awaitable<void> {
            auto work = [started, round] {
                *started = true;
                return round;
            };
            auto result = hand_back::run_elsewhere(pool.get_executor(), std::move(work));
            co_await std::move(result);
        };
        asio::co_spawn(strand, awaiting(), asio::detached);
        while (!*started) io.poll();
        if (round % 2) io.poll();  // sometimes the result comes in time, mostly not
    }
    pool.join();
}

TEST(HandBack, OnlyTheFirstCompletionCountsAndOneDroppedUncalledEndsItsCoroutineOnItsExecutor) {
    for (OnExecutor on : {OnExecutor::Context, OnExecutor::Strand}) {
        SCOPED_TRACE(executor_name(on));
        asio::io_context io;
        const auto executor = executor_for(io, on);
        std::optional<int> first;
        std::vector<bool> handed;
        std::optional<hand_back::Completion<int>> kept;
        bool resumed = false;
        std::thread::id destroyed_on;
        bool destroyed_on_executor = false;
        auto twice = [&]() -> asio::awaitable<void> {
            auto start = [&](hand_back::Completion<int> done) -> std::function<void()> {
                std::thread([&handed, done] {
                    handed.push_back(done(1));
                    handed.push_back(done(2));
                }).join();
                return {};
            };
            auto value = hand_back::await_completion<int>(std::move(start));
            first = co_await std::move(value);
        };
        auto never = [&]() -> asio::awaitable<void> {
            FrameEnd end{executor, &destroyed_on, &destroyed_on_executor};
            auto start = [&](hand_back::Completion<int> done) -> std::function<void()> {
                kept.emplace(std::move(done));
                return {};
            };
            auto value = hand_back::await_completion<int>(std::move(start));
            co_await std::move(value);
            resumed = true;
        };
        asio::co_spawn(executor, twice(), asio::detached);
        asio::co_spawn(executor, never(), asio::detached);
        io.poll();
        ASSERT_TRUE(kept);
        std::thread([&kept] { kept.reset(); }).join();
        io.run();
        EXPECT_EQ(first, 1);
        EXPECT_EQ(handed, (std::vector<bool>{true, false}));
        EXPECT_FALSE(resumed);
        EXPECT_EQ(destroyed_on, std::this_thread::get_id());
        EXPECT_TRUE(destroyed_on_executor);
    }
}

TEST(HandBack, ACancelledWaitEndsThroughItsCancelFunction) {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<hand_back::Completion<int>> held;
    std::optional<int> seen;
    auto awaiting = [&]() -> asio::awaitable<void> {
        auto start = [&](hand_back::Completion<int> done) -> std::function<void()> {
            held.emplace(done);
            return [done] { done(-1); };
        };
        auto value = hand_back::await_completion<int>(std::move(start));
        seen = co_await std::move(value);
    };
    asio::co_spawn(io, awaiting(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.poll();
    ASSERT_TRUE(held);
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(seen, -1);
    EXPECT_FALSE((*held)(7));  // the call is over
}

}  // namespace
