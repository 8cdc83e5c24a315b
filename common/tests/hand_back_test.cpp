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

// Awaits `body`, run on `pool` by a thread that borrows the awaiting frame (lent): the body uses
// the frame's storage by reference and gets the context's end flag. `on_end` is what that end calls.
template <typename Body>
asio::awaitable<void> borrowed(asio::thread_pool& pool, Body& body, std::function<void()> on_end = {}) {
    auto initiate = [&pool, &body, &on_end](auto handler) {
        auto done = std::make_shared<hand_back::Lent<decltype(handler)>>(std::move(handler), on_end);
        asio::post(pool, [done, &body] {
            body(done->ended());
            (*done)();
        });
    };
    const auto& token = asio::use_awaitable;
    auto handed = asio::async_initiate<decltype(token), void()>(initiate, token);
    co_await std::move(handed);
}

// By both policies: an owned result travels with the hand-back, a lent one is what the other
// thread wrote into the awaiting frame.
TEST(HandBack, TheResultResumesTheAwaitingCoroutineOnItsOwnExecutor) {
    for (bool lent : {false, true})
        for (OnExecutor on : {OnExecutor::Context, OnExecutor::Strand}) {
            SCOPED_TRACE(std::string(lent ? "lent, " : "owned, ") + executor_name(on));
            asio::thread_pool pool(1);
            asio::io_context io;
            const auto executor = executor_for(io, on);
            std::optional<int> seen;
            bool on_executor = false;
            bool ended_seen = true;
            std::thread::id worker;
            auto awaiting = [&]() -> asio::awaitable<void> {
                // The result comes late: the context, with nothing else to run, waits for it
                // rather than running out of work.
                auto work = [&worker] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    worker = std::this_thread::get_id();
                    return 42;
                };
                if (lent) {
                    std::optional<int> in_frame;
                    auto body = [&](const std::atomic<bool>& ended) {
                        in_frame = work();
                        ended_seen = ended;
                    };
                    co_await borrowed(pool, body);
                    seen = in_frame;
                } else {
                    ended_seen = false;
                    auto result = hand_back::run_elsewhere(pool.get_executor(), std::move(work));
                    seen = co_await std::move(result);
                }
                on_executor = running_in(executor);
            };
            asio::co_spawn(executor, awaiting(), asio::detached);
            io.run();
            EXPECT_EQ(seen, 42);
            EXPECT_TRUE(on_executor);
            EXPECT_FALSE(ended_seen);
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

// Many contexts end while their results are being handed back at the same moment, by both
// policies: nothing of theirs may be used once they are gone (the address sanitizer tells), and a
// borrower writes into its frame before the frame goes.
TEST(HandBack, ContextsEndingWhileTheirResultsAreHandedBackLeaveNothingBehind) {
    asio::thread_pool pool(2);
    for (bool lent : {false, true}) {
        SCOPED_TRACE(lent ? "lent" : "owned");
        for (int round = 0; round < 200; ++round) {
            asio::io_context io;
            auto strand = asio::make_strand(io);
            auto started = std::make_shared<std::atomic<bool>>(false);
            auto awaiting = [&]() -> asio::awaitable<void> {
                if (lent) {
                    std::vector<int> in_frame(16);
                    auto body = [&in_frame, started, round](const std::atomic<bool>&) {
                        *started = true;
                        for (int& v : in_frame) v = round;
                    };
                    co_await borrowed(pool, body);
                } else {
                    auto work = [started, round] {
                        *started = true;
                        return round;
                    };
                    auto result = hand_back::run_elsewhere(pool.get_executor(), std::move(work));
                    co_await std::move(result);
                }
            };
            asio::co_spawn(strand, awaiting(), asio::detached);
            while (!*started) io.poll();
            if (round % 2) io.poll();  // sometimes the result comes in time, mostly not
        }
    }
    pool.join();
}

// The context ends while a borrower still uses a frame of one of its coroutines: it tells the
// borrower, waits until the borrower has handed the frame back, and only then destroys the frame
// (on the thread that ends it), never resuming it. On a strand made after the context's first
// hand-back, the strand's queue still takes the hand-back at the end: the frame is not destroyed
// on the borrower's thread at once.
TEST(HandBack, AContextEndsOnlyOnceTheBorrowersOfItsFramesHaveHandedThemBack) {
    for (OnExecutor on : {OnExecutor::Context, OnExecutor::Strand}) {
        SCOPED_TRACE(executor_name(on));
        asio::thread_pool pool(1);
        std::promise<void> started;
        std::promise<void> told;
        std::atomic<bool> body_over{false};
        bool body_over_when_frame_gone = false;
        bool ended_seen = false;
        bool resumed = false;
        std::thread::id destroyed_on;
        bool destroyed_on_executor = true;
        struct End : FrameEnd {
            std::atomic<bool>* over;
            bool* over_then;
            ~End() { *over_then = *over; }
        };
        auto awaiting = [&](asio::any_io_executor home) -> asio::awaitable<void> {
            End end{{std::move(home), &destroyed_on, &destroyed_on_executor}, &body_over, &body_over_when_frame_gone};
            std::vector<int> in_frame(64);
            auto body = [&, gate = told.get_future().share()](const std::atomic<bool>& ended) {
                started.set_value();
                gate.wait();
                ended_seen = ended;
                for (int& v : in_frame) v = 1;
                body_over = true;
            };
            co_await borrowed(pool, body, [&told] { told.set_value(); });
            resumed = true;
        };
        {
            auto io = std::make_unique<asio::io_context>();
            // The hand-back's service is made by a first hand-back on the context, before any strand.
            std::vector<int> first_frame(4);
            auto first = [&first_frame](const std::atomic<bool>&) { first_frame[0] = 1; };
            asio::co_spawn(*io, borrowed(pool, first), asio::detached);
            io->run();
            io->restart();
            {
                const auto executor = executor_for(*io, on);
                asio::co_spawn(executor, awaiting(executor), asio::detached);
            }
            auto begun = started.get_future();
            while (begun.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io->poll();
            io.reset();
        }
        EXPECT_TRUE(body_over);
        EXPECT_TRUE(body_over_when_frame_gone) << "the frame went while its borrower used it";
        EXPECT_TRUE(ended_seen);
        EXPECT_FALSE(resumed);
        EXPECT_EQ(destroyed_on, std::this_thread::get_id());
        EXPECT_FALSE(destroyed_on_executor);  // ended with the context, not run by it
        pool.join();
    }
}

// A lent completion that its borrower drops uncalled ends its coroutine on the coroutine's
// executor, not on the borrower's thread.
TEST(HandBack, ALentCompletionDroppedUncalledEndsItsCoroutineOnItsExecutor) {
    for (OnExecutor on : {OnExecutor::Context, OnExecutor::Strand}) {
        SCOPED_TRACE(executor_name(on));
        asio::io_context io;
        const auto executor = executor_for(io, on);
        bool resumed = false;
        std::thread::id destroyed_on;
        bool destroyed_on_executor = false;
        auto awaiting = [&]() -> asio::awaitable<void> {
            FrameEnd end{executor, &destroyed_on, &destroyed_on_executor};
            auto initiate = [](auto handler) {
                auto done = std::make_unique<hand_back::Lent<decltype(handler)>>(std::move(handler), nullptr);
                std::thread([done = std::move(done)]() mutable { done.reset(); }).join();
            };
            const auto& token = asio::use_awaitable;
            auto handed = asio::async_initiate<decltype(token), void()>(initiate, token);
            co_await std::move(handed);
            resumed = true;
        };
        asio::co_spawn(executor, awaiting(), asio::detached);
        io.run();
        EXPECT_FALSE(resumed);
        EXPECT_EQ(destroyed_on, std::this_thread::get_id());
        EXPECT_TRUE(destroyed_on_executor);
    }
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

// A wait woken from another thread ends at once with true, one nobody wakes ends with false at
// its time-out, and a wake-up that comes after either does nothing; a context that ends under a
// wait ends its coroutine, and the wake-up that comes later reaches nothing of it.
TEST(HandBack, AWakeEndsTheWaitBeforeItsTimeOutAndNothingAfterIt) {
    struct Case {
        const char* name;
        bool wake;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {{"woken", true, std::chrono::hours(1)}, {"not woken", false, std::chrono::milliseconds(10)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto strand = asio::make_strand(io);
        std::optional<hand_back::Completion<bool>> kept;
        std::optional<bool> woken;
        bool on_strand = false;
        auto awaiting = [&]() -> asio::awaitable<void> {
            auto start = [&](hand_back::Completion<bool> done) {
                kept.emplace(done);
                if (c.wake) std::thread([done] { done(true); }).join();
            };
            auto wait = hand_back::await_wake(c.timeout, std::move(start));
            woken = co_await std::move(wait);
            on_strand = strand.running_in_this_thread();
        };
        asio::co_spawn(strand, awaiting(), asio::detached);
        io.run();
        EXPECT_EQ(woken, c.wake);
        EXPECT_TRUE(on_strand);
        ASSERT_TRUE(kept);
        EXPECT_FALSE((*kept)(true));
    }
    std::optional<hand_back::Completion<bool>> kept;
    bool resumed = false;
    {
        asio::io_context io;
        auto awaiting = [&]() -> asio::awaitable<void> {
            auto start = [&](hand_back::Completion<bool> done) { kept.emplace(std::move(done)); };
            auto wait = hand_back::await_wake(std::chrono::hours(1), std::move(start));
            co_await std::move(wait);
            resumed = true;
        };
        asio::co_spawn(io, awaiting(), asio::detached);
        io.poll();
    }
    ASSERT_TRUE(kept);
    bool handed = true;
    std::thread([&] { handed = (*kept)(true); }).join();
    EXPECT_FALSE(handed);
    EXPECT_FALSE(resumed);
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
