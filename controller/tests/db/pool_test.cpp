#include "db/pool.hpp"
#include "db/startup.hpp"
#include "../db_async.hpp"
#include "../db_fixture.hpp"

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

// Captures what the log writes to standard output while `fn` runs, with the given filter.
template <typename F>
std::string logged(const char* filter, F fn) {
    quelm_common::log::init(filter);
    ::testing::internal::CaptureStdout();
    fn();
    auto out = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    return out;
}

TEST(DatabasePool, LogsTheUrlWithItsPasswordMaskedAndRejectsUnknownSchemes) {
    struct Case {
        const char* url;
        const char* shown;
        bool supported;
    };
    const Case cases[] = {
        {"sqlite::memory:?cache=shared", "sqlite::memory:?cache=shared", true},
        {"postgres://quelm:secret@127.0.0.1:5432/quelm?sslmode=disable", "postgres://quelm:***@127.0.0.1:5432/quelm?sslmode=disable", true},
        {"postgresql://quelm@localhost/quelm", "postgresql://quelm@localhost/quelm", true},
        {"mysql://u:secret@h/db", "mysql://u:***@h/db", false},
    };
    for (const auto& c : cases) {
        config::DatabaseConfig cfg;
        cfg.url = c.url;
        tl::expected<Database, DbError> db = tl::unexpected(DbError{});
        auto out = logged("info", [&] { db = pool::establish_connection_with_config(cfg); });
        EXPECT_NE(out.find(std::string("Establishing database connection pool to: ") + c.shown + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        if (c.supported) {
            ASSERT_TRUE(db.has_value()) << c.url << ": " << db.error().display();
            // Said once a connection is open, by the start-up's first use.
            EXPECT_EQ(out.find("established successfully"), std::string::npos) << out;
            EXPECT_EQ(db->stats().opened, 0u) << "no connection is opened before first use";
        } else {
            ASSERT_FALSE(db.has_value());
            EXPECT_EQ(db.error().display(), std::string("The connection string '") + c.shown + "' has no supporting driver.");
        }
    }
}

TEST(DatabasePool, DebugLineShowsTheFivePoolSettings) {
    config::DatabaseConfig cfg;
    cfg.max_connections = 7;
    cfg.min_connections = 2;
    cfg.acquire_timeout_secs = 11;
    cfg.idle_timeout_secs = 12;
    cfg.max_lifetime_secs = 13;
    cfg.connect_timeout_secs = 99;
    auto out = logged("quelm_controller::db::pool=debug", [&] { ASSERT_TRUE(pool::establish_connection_with_config(cfg)); });
    EXPECT_NE(out.find("Database pool configuration: max_connections=7, min_connections=2, acquire_timeout=11s, "
                       "idle_timeout=12s, max_lifetime=13s\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("=99"), std::string::npos) << "the connect time-out sets nothing and is not shown";
}

TEST(DatabasePool, StatementsAreLoggedAtDebugWithoutTheirValues) {
    auto db = make_database("sqlite::memory:", {});
    ASSERT_TRUE(db.has_value());
    auto statement = [&] {
        auto r = db->run_blocking([](Connection& c) { return c.query("SELECT $1 AS v", {"hunter2"}); });
        ASSERT_TRUE(r.has_value());
    };
    auto debug = logged("quelm_controller::db=debug", statement);
    EXPECT_NE(debug.find("SELECT $1 AS v"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("hunter2"), std::string::npos) << debug;
    EXPECT_EQ(logged("info", statement), "");
}

TEST(DatabasePool, UnreachableServerFailsAtFirstUseNotAtCreation) {
    config::DatabaseConfig cfg;
    const quelm_testing::HeldPort refused;
    cfg.url = "postgres://quelm:pw@127.0.0.1:" + std::to_string(refused.port()) + "/quelm";
    cfg.acquire_timeout_secs = 5;
    tl::expected<Database, DbError> result = tl::unexpected(DbError{});
    auto out = logged("info", [&] { result = test::run_coroutine(open_and_migrate(cfg)); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::Connection) << result.error().display();
    // No success is claimed for a pool that never had a connection.
    EXPECT_NE(out.find("Establishing database connection pool to: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Database connection pool established successfully"), std::string::npos) << out;
    EXPECT_EQ(out.find("Database connection established"), std::string::npos) << out;
    EXPECT_EQ(out.find("Database migrations completed"), std::string::npos);
}

TEST(DatabasePool, BadUrlsAreRefusedWithTheBackendsError) {
    for (const char* url : {"postgres://u:topsecret@h/db?no_such_option=1", "sqlite://x.db?mode=sideways", "sqlite://x.db?colour=blue"}) {
        auto db = make_database(url, {});
        ASSERT_FALSE(db.has_value()) << url;
        EXPECT_EQ(db.error().kind, ErrorKind::Configuration);
        EXPECT_EQ(db.error().display().find("topsecret"), std::string::npos) << db.error().display();
    }
}

TEST(DatabasePool, MissingSqliteFileFailsAtFirstUseUnlessCreationIsAsked) {
    quelm_testing::TempDir dir;
    auto path = (dir / "absent.db").string();
    auto plain = make_database("sqlite://" + path, {});
    ASSERT_TRUE(plain.has_value());
    auto r = plain->run_blocking([](Connection& c) { return c.execute_raw("SELECT 1"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Connection);
    auto rwc = make_database("sqlite://" + path + "?mode=rwc", {});
    ASSERT_TRUE(rwc.has_value());
    test::must(rwc->run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE t (x integer)"); }));
}

TEST(DatabasePool, AcquireTimesOutWhileTheOnlyConnectionIsHeld) {
    PoolSettings s;
    s.max_connections = 1;
    s.acquire_timeout = 1s;
    auto db = make_database("sqlite::memory:", s);
    ASSERT_TRUE(db.has_value());
    std::promise<void> held, release;
    auto holder = std::async(std::launch::async, [&] {
        return db->run_blocking([&](Connection&) -> tl::expected<void, DbError> {
            held.set_value();
            release.get_future().wait();
            return {};
        });
    });
    held.get_future().wait();
    auto started = std::chrono::steady_clock::now();
    auto waited = db->run_blocking([](Connection& c) { return c.execute_raw("SELECT 1"); });
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind, ErrorKind::Timeout);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
    release.set_value();
    ASSERT_TRUE(holder.get().has_value());
    test::must(db->run_blocking([](Connection& c) { return c.execute_raw("SELECT 1"); }));  // usable again
}

TEST(DatabasePool, MemoryDatabaseOutlivesTheIdleAndLifetimeLimits) {
    PoolSettings s;
    s.idle_timeout = 1s;
    s.max_lifetime = 1s;
    auto db = make_database("sqlite::memory:?cache=shared", s);
    ASSERT_TRUE(db.has_value());
    test::must(db->run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE t (x integer); INSERT INTO t VALUES (42)"); }));
    std::this_thread::sleep_for(1500ms);
    auto v = db->run_blocking([](Connection& c) -> tl::expected<std::int64_t, DbError> {
        auto rows = c.query("SELECT x FROM t");
        if (!rows) return tl::unexpected(rows.error());
        return (*rows)[0].get<std::int64_t>("x");
    });
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(*v, 42);
    EXPECT_EQ(db->stats().opened, 1u);
}

TEST(DatabasePool, TwoMemoryPoolsDoNotShareTheirData) {
    auto a = make_database("sqlite::memory:", {});
    auto b = make_database("sqlite::memory:", {});
    test::must(a->run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE only_in_a (x integer)"); }));
    test::must(b->run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE only_in_a (x integer)"); }));
}

TEST(DatabasePool, IdleFileConnectionsAreClosedAndReplacedUpToTheMinimum) {
    quelm_testing::TempDir dir;
    PoolSettings s;
    s.min_connections = 1;
    s.idle_timeout = 1s;
    auto db = make_database("sqlite://" + (dir / "f.db").string() + "?mode=rwc", s);
    ASSERT_TRUE(db.has_value());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(db->stats().opened, 0u) << "nothing opens before the first use";
    test::must(db->run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE t (x integer)"); }));
    std::this_thread::sleep_for(1800ms);
    auto st = db->stats();
    EXPECT_GE(st.opened, 2u);
    EXPECT_EQ(st.open, 1u);
    test::must(db->run_blocking([](Connection& c) { return c.execute_raw("INSERT INTO t VALUES (1)"); }));
}

}  // namespace
}  // namespace quelm_controller::db
