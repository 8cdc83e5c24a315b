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

class PoolDeadlines : public ::testing::TestWithParam<Backend> {
protected:
    // A pool of `connections` over the test database, with a short acquire time-out and
    // statement time-out.
    Database open(std::uint32_t connections, std::chrono::seconds statement_timeout = 30s) {
        PoolSettings s;
        s.max_connections = connections;
        s.min_connections = 0;
        s.acquire_timeout = 1s;
        s.statement_timeout = statement_timeout;
        auto db = make_database(fresh.url(), s);
        if (!db) throw std::runtime_error(db.error().display());
        return std::move(*db);
    }
    test::FreshDatabase fresh{GetParam()};
};

// What one awaited statement of a stalled pool gave, and how long its caller waited.
struct Waited {
    std::optional<DbError> error;
    bool succeeded = false;
    std::chrono::steady_clock::duration waited{};
};

// Spawns `count` coroutines on `runtime`, each awaiting `work(db)` once and noting in `out`
// what it gave; `done` counts the answers.
template <typename Work>
void spawn_waiters(quelm_testing::Runtime& runtime, const Database& db, int count, Work work, std::vector<Waited>& out,
                   std::atomic<int>& done) {
    out.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        boost::asio::co_spawn(
            runtime.context(),
            [&db, &out, &done, work, i]() -> boost::asio::awaitable<void> {
                const auto asked = std::chrono::steady_clock::now();
                auto r = co_await work(db);
                Waited& w = out[static_cast<std::size_t>(i)];
                w.waited = std::chrono::steady_clock::now() - asked;
                if (r) w.succeeded = true;
                else w.error = r.error();
                ++done;
            },
            boost::asio::detached);
}

void wait_for(const std::atomic<int>& done, int count, std::chrono::seconds at_most) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (done < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

// The only database thread is held by a body that does not end; statements asked meanwhile
// wait in the queue. Each fails with the pool's time-out
// once the acquire time-out has passed since its caller asked, while the body still holds
// the thread.
TEST_P(PoolDeadlines, TheAcquireTimeOutCountsFromTheAskAndCoversTheWaitForADatabaseThread) {
    auto db = open(1);
    Abandoned holder;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    quelm_testing::Runtime runtime;
    spawn_held_run(runtime.context(), db, holder, [released] { released.wait(); });
    holder.body_started.get_future().wait();
    constexpr int kWaiters = 4;
    std::vector<Waited> waited;
    std::atomic<int> done{0};
    auto select = [](const Database& d) {
        auto body = [](Connection& c) { return c.query("SELECT 1 AS one"); };
        return d.run(body);
    };
    spawn_waiters(runtime, db, kWaiters, select, waited, done);
    wait_for(done, kWaiters, 60s);
    const int answered_while_held = done;
    release.set_value();
    wait_for(done, kWaiters, 60s);
    while (!holder.resumed) std::this_thread::sleep_for(10ms);
    runtime.stop();

    EXPECT_EQ(answered_while_held, kWaiters) << "a statement waited for a database thread past its acquire time-out";
    for (const Waited& w : waited) {
        ASSERT_TRUE(w.error.has_value());
        EXPECT_EQ(w.error->kind, ErrorKind::Timeout) << w.error->display();
        EXPECT_GE(w.waited, 900ms);
    }
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("SELECT 1"); }));  // usable again
}

// A statement that gets no answer is interrupted at the statement time-out: its caller gets
// the time-out, long before the statement would have ended, and the pool's next caller gets
// a fresh connection. On PostgreSQL the server sleeps (as one that has stopped would keep
// silent), on SQLite the statement computes; every road a statement takes is covered.
TEST_P(PoolDeadlines, AStatementWithoutAnAnswerFailsAtTheStatementTimeOutAndItsConnectionIsClosed) {
    const bool pg = GetParam() == Backend::Postgres;
    const std::string slow = pg ? "SELECT pg_sleep(60)"
                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) "
                                  "SELECT count(*) FROM c";
    struct Road {
        const char* name;
        std::function<boost::asio::awaitable<tl::expected<void, DbError>>(const Database&, const std::string&)> run;
        bool pg_only;
    };
    const std::vector<Road> roads = {
        {"a query in a body on a database thread",
         [](const Database& db, const std::string& sql) -> boost::asio::awaitable<tl::expected<void, DbError>> {
             auto body = [&sql](Connection& c) -> tl::expected<void, DbError> {
                 auto r = c.query(sql);
                 if (!r) return tl::unexpected(r.error());
                 return {};
             };
             co_return co_await db.run(body);
         },
         false},
        {"an awaited query",
         [](const Database& db, const std::string& sql) -> boost::asio::awaitable<tl::expected<void, DbError>> {
             const std::vector<Value> none;
             auto r = co_await db.query(sql, none);
             if (!r) co_return tl::unexpected(r.error());
             co_return tl::expected<void, DbError>{};
         },
         false},
        {"raw text in a body on a database thread",
         [](const Database& db, const std::string& sql) -> boost::asio::awaitable<tl::expected<void, DbError>> {
             auto body = [&sql](Connection& c) { return c.execute_raw(sql); };
             co_return co_await db.run(body);
         },
         true},
    };
    auto db = open(1, 1s);
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("SELECT 1"); }));  // the connection the slow statement takes
    for (const Road& road : roads) {
        if (road.pg_only && !pg) continue;
        SCOPED_TRACE(road.name);
        const auto opened = db.stats().opened;
        quelm_testing::Runtime runtime;
        const auto started = std::chrono::steady_clock::now();
        auto r = runtime.run(road.run(db, slow));
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().display();
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 30s);
        auto next = runtime.run(db.run([](Connection& c) { return c.query("SELECT 1 AS one"); }));
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(db.stats().opened, opened + 1) << "the interrupted connection was handed out again";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolDeadlines, ::testing::ValuesIn(test::backends()), test::backend_name);

// Another process's connection holds the SQLite file at `url` locked (BEGIN EXCLUSIVE) for
// as long as this lives.
class LockedElsewhere {
public:
    explicit LockedElsewhere(const std::string& url) : other_(make_database(url, {})) {
        EXPECT_TRUE(other_.has_value());
        std::promise<void> locked;
        locker_ = std::thread([this, &locked] {
            (void)other_->run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
                auto begun = c.execute_raw("BEGIN EXCLUSIVE");
                locked.set_value();
                unlocked_.wait();
                if (begun) (void)c.execute_raw("ROLLBACK");
                return {};
            });
        });
        locked.get_future().wait();
    }
    ~LockedElsewhere() {
        unlock_.set_value();
        locker_.join();
    }
    LockedElsewhere(const LockedElsewhere&) = delete;
    LockedElsewhere& operator=(const LockedElsewhere&) = delete;

private:
    tl::expected<Database, DbError> other_;
    std::promise<void> unlock_;
    std::shared_future<void> unlocked_ = unlock_.get_future().share();
    std::thread locker_;
};

// Another process's connection holds the SQLite file locked (BEGIN EXCLUSIVE) and callers
// keep coming, more than the pool has connections: no caller waits for more than its
// acquire time-out plus one statement's wait for the lock, however many are queued, instead
// of the queue draining one lock wait after another.
TEST(PoolDeadlinesSqlite, CallersOfALockedFileWaitAtMostTheAcquireTimeOutAndOneLockWait) {
    test::FreshDatabase fresh(Backend::Sqlite);
    PoolSettings s;
    s.max_connections = 2;
    s.min_connections = 0;
    s.acquire_timeout = 1s;
    auto made = make_database(fresh.url(), s);
    ASSERT_TRUE(made.has_value());
    const Database db = std::move(*made);
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE t (x integer)"); }));
    std::optional<LockedElsewhere> lock(fresh.url());
    constexpr int kCallers = 8;
    std::vector<Waited> waited;
    std::atomic<int> done{0};
    quelm_testing::Runtime runtime;
    auto count = [](const Database& d) {
        auto body = [](Connection& c) { return c.query("SELECT count(*) AS n FROM t"); };
        return d.run(body);
    };
    spawn_waiters(runtime, db, kCallers, count, waited, done);
    wait_for(done, kCallers, 120s);
    lock.reset();
    runtime.stop();
    ASSERT_EQ(done, kCallers);
    // A lock wait is the busy time-out of 5 s: one after another, the last of eight callers
    // on two connections would wait 20 s.
    for (const Waited& w : waited) {
        EXPECT_FALSE(w.succeeded);
        EXPECT_LT(w.waited, 9s);
    }
}

// The statements of one handle made with a deadline share it: on a file another process
// holds locked, one after another, they wait for the lock until that deadline in all, where
// each alone would wait its busy time-out (5 s), and each fails as locked.
TEST(PoolDeadlinesSqlite, TheStatementsOfOneDeadlineWaitUntilItInAll) {
    test::FreshDatabase fresh(Backend::Sqlite);
    PoolSettings s;
    s.max_connections = 2;
    s.min_connections = 0;
    auto made = make_database(fresh.url(), s);
    ASSERT_TRUE(made.has_value());
    const Database db = std::move(*made);
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE t (x integer)"); }));
    std::optional<LockedElsewhere> lock(fresh.url());
    const Database work = db.with_deadline(1500ms);
    quelm_testing::Runtime runtime;
    const auto began = std::chrono::steady_clock::now();
    auto results = runtime.run([&work]() -> boost::asio::awaitable<std::vector<tl::expected<Rows, DbError>>> {
        std::vector<tl::expected<Rows, DbError>> out;
        for (const char* sql : {"SELECT count(*) AS n FROM t", "INSERT INTO t (x) VALUES (1)", "SELECT count(*) AS n FROM t"}) {
            auto one = work.query(sql, {});
            out.push_back(co_await std::move(one));
        }
        co_return out;
    });
    const auto waited = std::chrono::steady_clock::now() - began;
    lock.reset();
    runtime.stop();
    EXPECT_LT(waited, 5s);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "5") << r.error().display();
    }
    // The deadline is the handle's: the pool's other callers wait as before, and find the file free now.
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("INSERT INTO t (x) VALUES (2)"); }));
}

}  // namespace
}  // namespace quelm_controller::db
