// The token cache with an injected clock and checks the tests control.
#include "quelm/keystone/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "quelm/keystone/error.hpp"
#include "quelm/testing/log_capture.hpp"
#include "quelm/testing/runtime.hpp"

namespace keystone_middleware::cache {
namespace {

using namespace std::chrono_literals;
using api::check_token::TokenCheckError;
using Cache = TokenCache<int, TokenCheckError>;
using Result = Cache::Result;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000'000'000);
    Instant now() const { return Instant(std::chrono::nanoseconds(ns->load())); }
    void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
    Cache::Now fn() const {
        auto shared = ns;
        return [shared] { return Instant(std::chrono::nanoseconds(shared->load())); };
    }
};

// Checks that count their runs and answer `value`, optionally after a delay. The checks are
// coroutine functions with their state passed by value: a check outlives the request that
// made it.
struct CheckState {
    std::atomic<int> runs{0};
    std::atomic<int> value{1};
    std::chrono::milliseconds delay{0};
    std::function<bool()> hold_until;  // set: a failing check answers once this holds (20 s at most)
};

Cache::Check counted(std::shared_ptr<CheckState> s) {
    ++s->runs;
    if (s->delay.count()) co_await quelm_testing::sleep_for(s->delay);
    co_return s->value.load();
}

Cache::Check failing(std::shared_ptr<CheckState> s) {
    ++s->runs;
    co_await quelm_testing::sleep_for(50ms);
    for (int i = 0; s->hold_until && !s->hold_until() && i < 4000; ++i) co_await quelm_testing::sleep_for(5ms);
    co_return tl::unexpected(TokenCheckError::token_invalid());
}

Cache::Check throwing() {
    throw std::runtime_error("boom");
    co_return 0;
}

Cache::Check waiting_on(boost::asio::steady_timer* timer) {
    co_await timer->async_wait(boost::asio::use_awaitable);
    co_return 0;
}

struct Checks {
    std::shared_ptr<CheckState> state = std::make_shared<CheckState>();
    std::atomic<int>& runs = state->runs;
    std::atomic<int>& value = state->value;
    std::chrono::milliseconds& delay = state->delay;
    Cache::MakeCheck make() {
        auto s = state;
        return [s] { return counted(s); };
    }
};

config::CacheConfig config_of(std::uint64_t duration, std::uint64_t advance, std::uint64_t capacity = 8) {
    return config::CacheConfig{duration, advance, capacity};
}

TEST(TokenCache, AgesDecideBetweenCachedDueAndStale) {
    struct Row {
        const char* name;
        std::uint64_t duration, advance;
        std::chrono::nanoseconds age;
        int runs_after;   // checks in all after the second lookup (the first made one)
        int value_seen;   // what the second lookup returned (the first item is 1, a new check 2)
    };
    const std::vector<Row> rows = {
        {"298 s is current, not due", 300, 2, 298s, 1, 1},
        {"298.5 s is due: old item, one renewal", 300, 2, 298500ms, 2, 1},
        {"300 s is still current", 300, 2, 300s, 2, 1},
        {"300.000000001 s is stale: waits for a new check", 300, 2, 300s + 1ns, 2, 2},
        {"negative age is stale", 300, 2, -1s, 2, 2},
        {"advance equal to duration: no renewal", 300, 300, 299s, 1, 1},
        {"advance above duration: no renewal", 300, 400, 299s, 1, 1},
        {"advance 0: no renewal up to the end", 300, 0, 300s, 1, 1},
    };
    quelm_testing::Runtime rt;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        auto cache = Cache::create(config_of(row.duration, row.advance), clock.fn());
        Checks checks;
        auto first = rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("t", checks.make()); });
        ASSERT_EQ(first, Result(1));
        checks.value = 2;
        clock.advance(row.age);
        auto second = rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("t", checks.make()); });
        EXPECT_EQ(second, Result(row.value_seen));
        for (int i = 0; i < 200 && checks.runs < row.runs_after; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(checks.runs, row.runs_after);
    }
}

TEST(TokenCache, ConcurrentFirstLookupsShareOneCheckAndRenewalDoesNotMakeThemWait) {
    quelm_testing::Runtime rt;
    ManualClock clock;
    auto cache = Cache::create(config_of(300, 2), clock.fn());
    Checks checks;
    checks.delay = 200ms;
    std::vector<std::future<Result>> answers;
    for (int i = 0; i < 50; ++i)
        answers.push_back(rt.start([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("tok", checks.make()); }));
    for (auto& a : answers) EXPECT_EQ(a.get(), Result(1));
    EXPECT_EQ(checks.runs, 1);

    // Due for renewal: every lookup is answered at once with the old item while one check runs.
    clock.advance(299s);
    checks.value = 2;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("tok", checks.make()); }),
                  Result(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(checks.runs, 2);
    // The renewed entry counts from the start of its check.
    clock.advance(1s);
    EXPECT_EQ(rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("tok", checks.make()); }),
              Result(2));
    EXPECT_EQ(checks.runs, 2);
}

TEST(TokenCache, FailuresAreNotKeptAndEveryWaiterGetsThem) {
    quelm_testing::Runtime rt;
    auto cache = Cache::create(config_of(300, 2));
    auto state = std::make_shared<CheckState>();
    std::atomic<int>& runs = state->runs;
    // The check answers once all five lookups wait for it, however late a loaded machine
    // starts the last of them.
    quelm_testing::LogCapture log("keystone_middleware::cache=trace");
    state->hold_until = [&log] { return quelm_testing::occurrences(log.so_far(), "Waiting for token update") >= 5; };
    Cache::MakeCheck invalid = [state] { return failing(state); };
    std::vector<std::future<Result>> answers;
    for (int i = 0; i < 5; ++i)
        answers.push_back(rt.start([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("bad", invalid); }));
    for (auto& a : answers) EXPECT_EQ(a.get(), Result(tl::unexpected(TokenCheckError::token_invalid())));
    state->hold_until = nullptr;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cache->size(), 0u);
    rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("bad", invalid); });
    EXPECT_EQ(runs, 2);
}

TEST(TokenCache, NoEntryStaysStuckAfterACheckThatThrowsOrARefreshDroppedUnsent) {
    quelm_testing::Runtime rt;
    auto cache = Cache::create(config_of(300, 2));
    Cache::MakeCheck throws = [] { return throwing(); };
    auto thrown = rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("k", throws); });
    EXPECT_EQ(thrown, Result(tl::unexpected(TokenCheckError::other("boom"))));
    Checks checks;
    EXPECT_EQ(rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("k", checks.make()); }),
              Result(1));
    EXPECT_EQ(checks.runs, 1);

    // A check that waits on a runtime which goes away: its refresh ends without sending.
    auto other = std::make_unique<boost::asio::io_context>();
    auto forever = std::make_unique<boost::asio::steady_timer>(*other, std::chrono::hours(1));
    Cache::MakeCheck dropped = [timer = forever.get()] { return waiting_on(timer); };
    auto waiting = rt.start([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("d", dropped); });
    std::this_thread::sleep_for(100ms);
    forever.reset();
    other.reset();
    EXPECT_EQ(waiting.get(), Result(tl::unexpected(TokenCheckError::other("RecvError: channel closed"))));
    EXPECT_EQ(rt.run([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("d", checks.make()); }),
              Result(1));
    EXPECT_EQ(checks.runs, 2);
}

TEST(TokenCache, CapacityEvictsTheLeastRecentlyUsedAndALateRefreshLeavesANewerEntryAlone) {
    quelm_testing::Runtime rt;
    auto cache = Cache::create(config_of(300, 2, 2));
    Checks checks;
    auto get = [&](std::string key, Cache::MakeCheck make) {
        return rt.run([&, key, make]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl(key, make); });
    };
    get("a", checks.make());
    get("b", checks.make());
    get("a", checks.make());  // a hit: b is now the least recently used
    get("c", checks.make());  // evicts b
    EXPECT_EQ(checks.runs, 3);
    get("a", checks.make());
    EXPECT_EQ(checks.runs, 3);
    get("b", checks.make());  // checked anew; evicts c
    EXPECT_EQ(checks.runs, 4);
    EXPECT_EQ(cache->size(), 2u);

    // A slow first check of "x" whose entry is evicted meanwhile still answers its waiter,
    // and does not overwrite the newer entry made for "x" later.
    Checks slow;
    slow.delay = 300ms;
    slow.value = 7;
    auto late = rt.start([&]() -> boost::asio::awaitable<Result> { co_return co_await cache->get_impl("x", slow.make()); });
    std::this_thread::sleep_for(50ms);
    get("y", checks.make());
    get("z", checks.make());  // "x" evicted
    checks.value = 9;
    EXPECT_EQ(get("x", checks.make()), Result(9));
    EXPECT_EQ(late.get(), Result(7));
    EXPECT_EQ(get("x", checks.make()), Result(9));
}

}  // namespace
}  // namespace keystone_middleware::cache
