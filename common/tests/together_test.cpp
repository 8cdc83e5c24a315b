// Awaitables run together on a pool of threads: the caller resumes once all have ended, on
// whichever thread the last one ends, and sees the first exception one of them threw.
#include <quelm/common/together.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace quelm_common::test {
namespace {

boost::asio::awaitable<void> count(std::atomic<int>* ended, bool hop) {
    if (hop) {
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    ++*ended;
}

boost::asio::awaitable<void> fail(std::atomic<int>* ended) {
    ++*ended;
    throw std::runtime_error("refused");
    co_return;
}

// Runs that end at once on other threads finish the group while it is still being launched:
// thousands of rounds under the sanitizers show any read of launch state after the end.
TEST(RunTogether, ResumesOnceEveryRunHasEndedWhateverThreadEndsLast) {
    boost::asio::thread_pool pool(4);
    for (int round = 0; round < 2000; ++round) {
        std::atomic<int> ended{0};
        auto group = [&]() -> boost::asio::awaitable<int> {
            std::vector<boost::asio::awaitable<void>> runs;
            for (int i = 0; i < 3; ++i) runs.push_back(count(&ended, (round + i) % 2 == 0));
            auto all = run_together(std::move(runs));
            co_await std::move(all);
            co_return ended.load();
        };
        auto seen = boost::asio::co_spawn(pool, group(), boost::asio::use_future);
        ASSERT_EQ(seen.get(), 3) << "round " << round;
    }
    pool.join();
}

TEST(RunTogether, RethrowsAFailureOnlyAfterTheOtherRunsHaveEnded) {
    boost::asio::thread_pool pool(4);
    std::atomic<int> ended{0};
    auto group = [&]() -> boost::asio::awaitable<void> {
        std::vector<boost::asio::awaitable<void>> runs;
        runs.push_back(fail(&ended));
        for (int i = 0; i < 3; ++i) runs.push_back(count(&ended, true));
        auto all = run_together(std::move(runs));
        co_await std::move(all);
    };
    auto done = boost::asio::co_spawn(pool, group(), boost::asio::use_future);
    EXPECT_THROW(done.get(), std::runtime_error);
    EXPECT_EQ(ended.load(), 4);

    auto none = boost::asio::co_spawn(pool, run_together({}), boost::asio::use_future);
    EXPECT_NO_THROW(none.get());
    pool.join();
}

}  // namespace
}  // namespace quelm_common::test
