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

std::string backend_pid(const Database& db) {
    auto rows = test::run_coroutine(db.query("SELECT pg_backend_pid()::text AS pid", {}));
    return rows && rows->size() == 1 ? (*rows)[0].get<std::string>("pid").value_or("") : "";
}

// Waits until the server process `pid` runs a statement containing `text`.
void wait_until_running(const Database& admin, const std::string& pid, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        auto rows = admin.run_blocking([&](Connection& c) {
            return c.query("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int AND state = 'active' AND position($2 in query) > 0",
                           {Value(pid), Value(text)});
        });
        if (rows && rows->size() == 1) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the statement never started";
}

// A pool of one PostgreSQL connection, opened and idle, and a second pool to watch the server.
// The pool keeps no minimum: its reaper would otherwise open a connection in the background
// whenever one is closed, and its counts would show that connection too.
class AwaitedPostgresQuery : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::backends().size() < 2) GTEST_SKIP() << "QUELM_TEST_PG_URL is not set";
        fresh.emplace(Backend::Postgres);
        PoolSettings s;
        s.max_connections = 1;
        s.min_connections = 0;
        db.emplace(fresh->open(s));
        admin.emplace(fresh->open());
        pid = backend_pid(*db);
        ASSERT_FALSE(pid.empty());
    }
    std::optional<test::FreshDatabase> fresh;
    std::optional<Database> db, admin;
    std::string pid;
};

// The server ends the connection while an awaited statement waits for its answer: the
// statement fails at once with a connection error, and the connection is not handed out again.
TEST_F(AwaitedPostgresQuery, ServerClosingTheConnectionMidStatementFailsIt) {
    auto& db = *this->db;
    auto& admin = *this->admin;
    std::thread killer([&] {
        wait_until_running(admin, pid, "pg_sleep");
        (void)admin.run_blocking([&](Connection& c) { return c.query("SELECT pg_terminate_backend($1::int)", {Value(pid)}); });
    });
    const auto started = std::chrono::steady_clock::now();
    auto slept = test::run_coroutine(db.query("SELECT pg_sleep(20)", {}));
    killer.join();
    ASSERT_FALSE(slept.has_value());
    EXPECT_EQ(slept.error().kind, ErrorKind::Connection) << slept.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::string next = backend_pid(db);
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, pid);
    EXPECT_EQ(db.stats().opened, 2u);
}

// The caller's io_context ends while its statement is in flight: the connection is closed, never
// given back with the statement still running, and the pool opens a fresh one for the next.
TEST_F(AwaitedPostgresQuery, StatementAbandonedWithItsIoContextClosesTheConnection) {
    auto& db = *this->db;
    auto& admin = *this->admin;
    for (bool stopped_first : {true, false}) {
        SCOPED_TRACE(stopped_first ? "stopped, then destroyed" : "destroyed with the wait outstanding");
        const std::string current = backend_pid(db);
        bool finished = false;
        {
            boost::asio::io_context io;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    auto r = co_await db.query("SELECT pg_sleep(30)", {});
                    (void)r;
                    finished = true;
                },
                boost::asio::detached);
            std::thread stopper([&] {
                wait_until_running(admin, current, "pg_sleep");
                if (stopped_first) io.stop();
            });
            if (stopped_first)
                io.run();
            else
                io.run_for(1s);  // returns with the statement still waiting for its answer
            stopper.join();
            EXPECT_EQ(db.stats().open, 1u);
        }
        EXPECT_FALSE(finished);
        EXPECT_EQ(db.stats().open, 0u);
        EXPECT_EQ(db.stats().idle, 0u);
        const std::string next = backend_pid(db);
        EXPECT_FALSE(next.empty());
        EXPECT_NE(next, current);
    }
}

// A pool of one connection, held by a statement awaited in place, and a second coroutine's
// statement waiting on a database thread for it; then the runtime is destroyed. The connection
// comes back only when the first frame is destroyed, which the runtime's end does after it has
// waited for the second statement: that statement gives up at once instead of waiting out the
// acquire time-out, and the pool serves the next caller on a fresh connection.
TEST_F(AwaitedPostgresQuery, RuntimeEndsPromptlyWhileAStatementWaitsForTheConnectionOfAnAbandonedFrame) {
    PoolSettings s;
    s.max_connections = 1;
    s.acquire_timeout = 30s;
    auto made = make_database(fresh->url(), s);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    const Database db = std::move(*made);
    const std::string held = backend_pid(db);
    ASSERT_FALSE(held.empty());

    Abandoned holder, waiter;
    auto runtime = std::make_unique<quelm_testing::Runtime>();
    boost::asio::co_spawn(
        runtime->context(),
        [&]() -> boost::asio::awaitable<void> {
            FrameEnd end{holder};
            const std::string_view sql = "SELECT pg_sleep(20)";
            const std::vector<Value> none;
            auto r = co_await db.query(sql, none);
            (void)r;
            holder.resumed = true;
        },
        boost::asio::detached);
    wait_until_running(*admin, held, "pg_sleep");
    spawn_held_run(runtime->context(), db, waiter);
    waiter.awaiting.get_future().wait();
    // Gives the database thread the time to reach the wait for a connection; a statement not
    // yet started when the runtime ends gives up as well.
    std::this_thread::sleep_for(100ms);

    const auto started = std::chrono::steady_clock::now();
    runtime->stop();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(holder.frame_gone);
    EXPECT_FALSE(holder.resumed);
    EXPECT_TRUE(waiter.frame_gone);
    EXPECT_FALSE(waiter.body_ran);
    EXPECT_FALSE(waiter.resumed);

    const std::string next = backend_pid(db);
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, held) << "the connection of the abandoned statement was handed out again";
}

TEST(DatabasePool, BrokenPostgresConnectionIsReplacedBeforeHandOut) {
    if (test::backends().size() < 2) GTEST_SKIP() << "QUELM_TEST_PG_URL is not set";
    test::FreshDatabase fresh(Backend::Postgres);
    PoolSettings s;
    s.max_connections = 1;
    auto db = fresh.open(s);
    auto pid = db.run_blocking([](Connection& c) -> tl::expected<std::string, DbError> {
        auto rows = c.query("SELECT pg_backend_pid()::text AS pid");
        if (!rows) return tl::unexpected(rows.error());
        return (*rows)[0].get<std::string>("pid");
    });
    ASSERT_TRUE(pid.has_value());
    // Another pool ends that server process while the connection sits idle.
    auto killer = fresh.open();
    test::must(killer.run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
        auto r = c.query("SELECT pg_terminate_backend(" + *pid + ")");
        if (!r) return tl::unexpected(r.error());
        return {};
    }));
    std::this_thread::sleep_for(200ms);
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("SELECT 1"); }));
    EXPECT_EQ(db.stats().opened, 2u);
}

}  // namespace
}  // namespace quelm_controller::db
