#include "db/pool.hpp"
#include "db/startup.hpp"
#include "../db_async.hpp"
#include "../db_fixture.hpp"
#include "pool_support.hpp"

#include <quelm/common/log.hpp>
#include <quelm/testing/runtime.hpp>
#include <quelm/testing/ports.hpp>
#include <quelm/testing/support.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::db {
namespace {

using namespace std::chrono_literals;
using test::Abandoned;
using test::FrameEnd;
using test::spawn_held_run;

class AwaitedWorkAtRuntimeEnd : public ::testing::TestWithParam<Backend> {};

// The runtime is stopped and destroyed while a body runs on the pool's only database thread and
// a second statement waits in the queue behind it, as the controller ends at exit. The end
// waits for the running body, which uses its caller's frame; the queued statement gives up
// without running; both frames are destroyed with the runtime, never resumed; the pool
// serves the next runtime.
TEST_P(AwaitedWorkAtRuntimeEnd, ARunningBodyHoldsUpTheEndAndAStatementQueuedBehindItGivesUp) {
    test::FreshDatabase fresh(GetParam());
    PoolSettings s;
    s.max_connections = 1;  // one database thread
    auto db = fresh.open(s);
    Abandoned running, queued;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto runtime = std::make_unique<quelm_testing::Runtime>();
    spawn_held_run(runtime->context(), db, running, [released] { released.wait(); });
    running.body_started.get_future().wait();
    spawn_held_run(runtime->context(), db, queued);
    // Its statement is handed off in the same turn of the I/O thread, which the stop lets end.
    queued.awaiting.get_future().wait();
    runtime->stop();
    // Released 200 ms after the threads have stopped, when what is left before the end tells the
    // pool is the first step of the runtime's destruction, not the threads' stop, which a loaded
    // host can make slow: a body over before then lets the queued statement run.
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        release.set_value();
    });
    runtime.reset();
    releaser.join();

    EXPECT_TRUE(running.body_over) << "the runtime ended while the body still ran";
    EXPECT_TRUE(running.frame_gone);
    EXPECT_TRUE(running.body_over_when_frame_gone) << "the frame went while the body used it";
    EXPECT_FALSE(running.resumed);
    EXPECT_TRUE(queued.frame_gone);
    EXPECT_FALSE(queued.body_ran) << "a statement of a runtime that has ended ran";
    EXPECT_FALSE(queued.resumed);

    quelm_testing::Runtime next;
    auto select = [](Connection& c) { return c.execute_raw("SELECT 1"); };
    test::must(next.run(db.run(select)));
    EXPECT_EQ(db.stats().open, 1u);
}

// Opens its gate when its context shuts it down. Made on a context after the hand-back's
// service, it is shut down before the context waits for the statements still on database
// threads.
class GateAtShutdown : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    GateAtShutdown(boost::asio::execution_context& context, std::promise<void>& gate) : service(context), gate_(gate) {}
    void shutdown() override { gate_.set_value(); }

private:
    std::promise<void>& gate_;
};

// Awaits one statement whose body waits for `gate`; the frame holds `db`, maybe the last
// reference to its pool.
boost::asio::awaitable<void> run_holding_the_pool(Database db, Abandoned& a, std::shared_future<void> gate) {
    FrameEnd end{a};
    auto body = [&a, &gate](Connection& c) {
        a.body_started.set_value();
        gate.wait();
        auto r = c.execute_raw("SELECT 1");
        a.body_over = true;
        return r;
    };
    auto r = co_await db.run(body);
    (void)r;
    a.resumed = true;
}

// The context of a coroutine on a strand, made after the context's first statement, ends while
// its statement runs on a database thread, which hands its completion back only once the end
// has begun; the coroutine's frame holds the last reference to the pool. The frame, and the pool with
// it, end on the thread that destroys the context: on the database thread the pool's end
// would join the thread it runs on.
TEST_P(AwaitedWorkAtRuntimeEnd, AFrameWithTheLastReferenceToThePoolEndsWithItsContextNotOnADatabaseThread) {
    test::FreshDatabase fresh(GetParam());
    std::optional<Database> db(fresh.open());
    Abandoned a;
    std::promise<void> gate;
    {
        boost::asio::io_context io;
        // A first statement makes the hand-back's service on the context, before the gate and
        // the strand.
        auto select = [](Connection& c) { return c.execute_raw("SELECT 1"); };
        std::optional<tl::expected<void, DbError>> first;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto r = co_await db->run(select);
                first.emplace(std::move(r));
            },
            boost::asio::detached);
        io.run();
        ASSERT_TRUE(first && *first);
        io.restart();
        boost::asio::make_service<GateAtShutdown>(io, gate);
        boost::asio::co_spawn(boost::asio::make_strand(io), run_holding_the_pool(std::move(*db), a, gate.get_future().share()),
                              boost::asio::detached);
        db.reset();
        std::thread runner([&io] { io.run(); });
        a.body_started.get_future().wait();
        io.stop();
        runner.join();
    }
    EXPECT_TRUE(a.body_over);
    EXPECT_TRUE(a.frame_gone);
    EXPECT_FALSE(a.resumed);
    EXPECT_EQ(a.frame_gone_on, std::this_thread::get_id());
}

// What the coroutines of one churn round saw.
struct Churn {
    std::atomic<int> statements{0}, frames_gone{0}, frames_gone_on_a_database_thread{0};
};
thread_local bool t_ran_a_body = false;

// Awaits statements until its runtime ends, holding a reference to the pool in its frame.
boost::asio::awaitable<void> keep_querying(Database db, Churn& churn) {
    struct End {
        Churn& churn;
        ~End() {
            if (t_ran_a_body) ++churn.frames_gone_on_a_database_thread;
            ++churn.frames_gone;
        }
    } end{churn};
    auto body = [](Connection& c) {
        t_ran_a_body = true;
        std::this_thread::sleep_for(1ms);  // a few statements are still queued when the runtime ends
        return c.execute_raw("SELECT 1");
    };
    for (;;) {
        auto r = co_await db.run(body);
        (void)r;
        ++churn.statements;
    }
}

// Runtimes end again and again under coroutines whose statements are running or queued on
// the database threads, half of them on strands made after the first statement; only the
// frames hold the pool, so whichever goes last ends it. Every frame ends with its runtime,
// none on a database thread, and the end is clean under the address sanitizer.
TEST_P(AwaitedWorkAtRuntimeEnd, RuntimesEndingUnderStatementsInFlightEndTheirFramesAndThePoolOnTheirOwnSide) {
    test::FreshDatabase fresh(GetParam());
    constexpr int kRounds = 20, kCoroutines = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        PoolSettings s;
        s.max_connections = 3;
        s.min_connections = 0;
        std::optional<Database> db(fresh.open(s));
        Churn churn;
        auto runtime = std::make_unique<quelm_testing::Runtime>(2);
        for (int k = 0; k < kCoroutines / 2; ++k) boost::asio::co_spawn(runtime->context(), keep_querying(*db, churn), boost::asio::detached);
        while (churn.statements < 1) std::this_thread::sleep_for(1ms);
        for (int k = 0; k < kCoroutines / 2; ++k)
            boost::asio::co_spawn(boost::asio::make_strand(runtime->context()), keep_querying(*db, churn), boost::asio::detached);
        db.reset();
        const int seen = churn.statements;
        while (churn.statements < seen + kCoroutines) std::this_thread::sleep_for(1ms);
        runtime.reset();
        EXPECT_EQ(churn.frames_gone, kCoroutines);
        EXPECT_EQ(churn.frames_gone_on_a_database_thread, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, AwaitedWorkAtRuntimeEnd, ::testing::ValuesIn(test::backends()), test::backend_name);

}  // namespace
}  // namespace quelm_controller::db
