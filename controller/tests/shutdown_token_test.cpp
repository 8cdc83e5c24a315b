/*
 * Checks how a cancellation reaches those who wait for it, as coroutines or through callbacks.
 * Copies of a token share one state, so a cancel on any copy, from any thread, wakes the waiters
 * of the others. Waiters run on an io_context that the test drives by hand, and a counter shows
 * how many got past their wait.
 */
#include "app/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using quelm_controller::app::ShutdownToken;

boost::asio::awaitable<void> wait_then_count(ShutdownToken token, std::atomic<int>* woken) {
    co_await token.cancelled();
    ++*woken;
}

TEST(ShutdownToken, CancelFromAnotherThreadWakesEveryWaiterOfEveryCopy) {
    boost::asio::io_context io;
    ShutdownToken token;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) boost::asio::co_spawn(io, wait_then_count(token, &woken), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 0);

    // The cancel may come before or during the run below; both must wake all three waiters. The
    // run returns early once they are done, so five seconds is only the limit.
    std::thread canceller([copy = token] { copy.cancel(); });
    io.run_for(std::chrono::seconds(5));
    canceller.join();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(token.is_cancelled());

    // Waiting on a cancelled token completes at once; a late callback runs at once.
    io.restart();
    boost::asio::co_spawn(io, wait_then_count(token, &woken), boost::asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(woken, 4);
    bool ran = false;
    token.on_cancel([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A waiter whose context ends before the token is cancelled ends with its context; the cancel
// that comes later, from another thread, reaches nothing of that context.
TEST(ShutdownToken, AWaiterWhoseContextEndedFirstIsGoneWhenTheTokenIsCancelled) {
    ShutdownToken token;
    std::atomic<int> woken{0};
    auto frame_alive = std::make_shared<int>(0);
    // Everything arrives as a parameter because a coroutine frame keeps its parameters, whereas
    // captures would stay in the lambda object.
    auto wait = [](ShutdownToken t, std::atomic<int>* count,
                   [[maybe_unused]] std::shared_ptr<int> alive) -> boost::asio::awaitable<void> {
        auto waiting = wait_then_count(std::move(t), count);
        co_await std::move(waiting);
    };
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(boost::asio::make_strand(io), wait(token, &woken, frame_alive), boost::asio::detached);
        io.poll();
        // One reference is the test's own, the other sits in the suspended frame. Destroying the
        // context must destroy that frame and bring the count to 1.
        EXPECT_EQ(frame_alive.use_count(), 2);
    }
    EXPECT_EQ(frame_alive.use_count(), 1);
    std::thread([token] { token.cancel(); }).join();
    EXPECT_EQ(woken, 0);
}

TEST(ShutdownToken, ForgottenCallbackDoesNotRunAndCancelRunsOnce) {
    ShutdownToken token;
    int kept = 0, forgotten = 0;
    token.on_cancel([&] { ++kept; });
    token.forget(token.on_cancel([&] { ++forgotten; }));
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(forgotten, 0);
}

}  // namespace
