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

// Spawns one awaited statement on `io`; `worker` and `resumed` get the threads that ran it
// and that the caller resumed on.
void spawn_awaited_select(boost::asio::io_context& io, const Database& db, std::thread::id& worker,
                          std::thread::id& resumed) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto r = co_await db.run([&](Connection& conn) {
                worker = std::this_thread::get_id();
                return conn.execute_raw("SELECT 1");
            });
            EXPECT_TRUE(r.has_value());
            resumed = std::this_thread::get_id();
        },
        boost::asio::detached);
}

// Work that may wait for a disk or a server leaves the caller's thread; a memory database's
// work runs in place while a connection is free, and on a database thread while none is.
TEST(DatabasePool, AwaitedWorkRunsWhereItCannotBlockTheCaller) {
    quelm_testing::TempDir dir;
    const std::string file_url = "sqlite://" + (dir.path() / "x.db").string() + "?mode=rwc";
    struct Case {
        std::string url;
        bool in_place;
    };
    const std::thread::id io_thread = std::this_thread::get_id();
    for (const Case& c : {Case{file_url, false}, Case{"sqlite::memory:", true}}) {
        SCOPED_TRACE(c.url);
        auto db = make_database(c.url, {});
        ASSERT_TRUE(db.has_value());
        boost::asio::io_context io;
        std::thread::id worker, resumed;
        spawn_awaited_select(io, *db, worker, resumed);
        io.run();
        EXPECT_EQ(worker == io_thread, c.in_place);
        EXPECT_EQ(resumed, io_thread);
    }

    // The memory pool's only connection is held by a blocked caller: the next awaited work
    // waits for it on a database thread instead of blocking the I/O thread.
    auto db = make_database("sqlite::memory:", {});
    ASSERT_TRUE(db.has_value());
    std::promise<void> holding, release;
    std::thread holder([&] {
        (void)db->run_blocking([&](Connection& conn) {
            holding.set_value();
            release.get_future().wait();
            return conn.execute_raw("SELECT 1");
        });
    });
    holding.get_future().wait();
    boost::asio::io_context io;
    bool timer_ran = false;
    boost::asio::steady_timer timer(io, 50ms);
    timer.async_wait([&](boost::system::error_code) {
        timer_ran = true;
        release.set_value();
    });
    std::thread::id worker, resumed;
    spawn_awaited_select(io, *db, worker, resumed);
    io.run();
    holder.join();
    EXPECT_TRUE(timer_ran) << "the I/O thread was blocked";
    EXPECT_NE(worker, io_thread);
    EXPECT_EQ(resumed, io_thread);
}

// Creates table t with the rows (i, "n<i>") for i below `rows`.
void fill_table(const Database& db, int rows) {
    test::must(db.run_blocking([](Connection& c) { return c.execute_raw("CREATE TABLE t (id integer PRIMARY KEY, name varchar NOT NULL)"); }));
    test::must(db.run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
        for (int i = 0; i < rows; ++i)
            if (auto n = c.execute("INSERT INTO t (id, name) VALUES ($1, $2)", {Value(i), Value("n" + std::to_string(i))}); !n)
                return tl::unexpected(n.error());
        return {};
    }));
}

// Spawns `coroutines` coroutines, each awaiting `statements` selects of rows of t made by
// fill_table through `select(id)`, and counts the answers that hold exactly that row's name.
template <typename Select>
void spawn_selects(boost::asio::io_context& io, int coroutines, int statements, int rows, Select select,
                   std::atomic<int>& right, std::atomic<int>& wrong) {
    for (int w = 0; w < coroutines; ++w)
        boost::asio::co_spawn(
            io,
            [=, &right, &wrong]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < statements; ++i) {
                    const int id = (i * 7 + w) % rows;
                    tl::expected<Rows, DbError> found = co_await select(id);
                    if (found && found->size() == 1 && (*found)[0].get<std::string>("name").value_or("") == "n" + std::to_string(id))
                        ++right;
                    else
                        ++wrong;
                }
            },
            boost::asio::detached);
}

// Back-to-back awaited statements from several coroutines, with the database threads free
// to run beside the caller (a thread that has finished spins for the next statement) and
// with every thread on one CPU (where it parks at once): each statement completes with its
// own row, and the caller's thread never runs database work.
TEST(DatabasePool, BackToBackAwaitedStatementsAllCompleteOnOneCpuAndOnMany) {
    constexpr int kCoroutines = 4, kStatements = 200;
    for (Backend backend : test::backends()) {
        for (bool one_cpu : {false, true}) {
            SCOPED_TRACE(std::string(backend == Backend::Postgres ? "postgres" : "sqlite") + (one_cpu ? ", one CPU" : ", all CPUs"));
            test::FreshDatabase fresh(backend);
            std::thread runner([&] {
                if (one_cpu) {
                    cpu_set_t all, one;
                    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
                    CPU_ZERO(&one);
                    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                        if (CPU_ISSET(cpu, &all)) {
                            CPU_SET(cpu, &one);
                            break;
                        }
                    // Threads started from here on (the pool's) inherit the one CPU.
                    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
                }
                PoolSettings s;
                s.max_connections = 2;
                auto db = fresh.open(s);
                fill_table(db, kStatements);
                boost::asio::io_context io;
                const auto io_thread = std::this_thread::get_id();
                std::atomic<int> right{0}, wrong{0}, on_io_thread{0};
                auto select = [&](int id) {
                    return db.run([&, id](Connection& c) {
                        if (std::this_thread::get_id() == io_thread) ++on_io_thread;
                        return c.query("SELECT name FROM t WHERE id = $1", {id});
                    });
                };
                spawn_selects(io, kCoroutines, kStatements, kStatements, select, right, wrong);
                io.run();
                EXPECT_EQ(right, kCoroutines * kStatements);
                EXPECT_EQ(wrong, 0);
                EXPECT_EQ(on_io_thread, 0);
            });
            runner.join();
        }
    }
}

// What a statement gave, in one text: its columns and cells with their storage classes, or
// its error.
std::string described(const tl::expected<Rows, DbError>& r) {
    if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().code + " " + r.error().message;
    std::string out;
    for (const auto& c : r->columns()) out += c + ",";
    for (std::size_t i = 0; i < r->size(); ++i) {
        out += "|";
        for (std::size_t c = 0; c < r->columns().size(); ++c) {
            Cell cell = r->at(i, c);
            out += std::to_string(static_cast<int>(cell.type)) + ":";
            if (cell.type == Cell::Type::Text || cell.type == Cell::Type::Blob) out += std::string(cell.text);
            if (cell.type == Cell::Type::Integer) out += std::to_string(cell.integer);
            out += ";";
        }
    }
    return out;
}

// Runs `body(db, io)` on a runtime of `threads` threads, as the service does.
template <typename Body>
void on_threads(int threads, Body body) {
    boost::asio::io_context io(threads);
    body(io);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) runners.emplace_back([&] { io.run(); });
    for (auto& t : runners) t.join();
}

class AwaitedQuery : public ::testing::TestWithParam<Backend> {};

// An awaited statement gives what the blocking call gives: the same columns, cells, storage
// classes and errors, with the statement's text prepared once on the connection.
TEST_P(AwaitedQuery, GivesWhatTheBlockingCallGives) {
    test::FreshDatabase fresh(GetParam());
    PoolSettings s;
    s.max_connections = 1;
    auto db = fresh.open(s);
    const bool pg = GetParam() == Backend::Postgres;
    test::must(db.run_blocking([&](Connection& c) {
        return c.execute_raw(std::string("CREATE TABLE t (id integer PRIMARY KEY, name varchar, data ") + (pg ? "bytea" : "blob") + ")");
    }));
    test::must(db.run_blocking([](Connection& c) -> tl::expected<void, DbError> {
        auto n = c.execute("INSERT INTO t (id, name, data) VALUES (1, 'one', $1), (2, NULL, NULL)", {Value(Blob{std::string("a\0\xff", 3)})});
        if (!n) return tl::unexpected(n.error());
        return {};
    }));
    struct Case {
        std::string sql;
        std::vector<Value> params;
        std::string expected;  // a part of the described result
    };
    const std::vector<Case> cases{
        {"SELECT id, name, data FROM t ORDER BY id", {}, "one"},
        {"SELECT id, name FROM t WHERE id = $1", {Value(2)}, "name,|"},
        {"SELECT id FROM t WHERE id = $1", {Value(99)}, "id,"},
        {"SELECT id FROM t WHERE data = $1", {Value(Blob{std::string("a\0\xff", 3)})}, pg ? "|3:1;" : "|1:1;"},
        {"SELECT data FROM t WHERE id = 1", {}, pg ? "\\x6100ff" : std::string("a\0\xff", 3)},
        // More than a socket buffer takes: sending it waits until the socket can take more.
        {"SELECT length($1) AS n", {Value(std::string(8 << 20, 'x'))}, "|" + std::string(pg ? "3" : "1") + ":8388608;"},
        {"SELECT nothing FROM t", {}, "error"},
        {"SELEC 1", {}, "error"},
        {"INSERT INTO t (id, name) VALUES ($1, 'dup') RETURNING id", {Value(1)}, pg ? "23505" : "1555"},
        {"INSERT INTO t (id, name) VALUES ($1, $2) RETURNING id", {Value(3), Value(std::string("a\0b", 3))}, pg ? "22021" : "id,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto blocking = db.run_blocking([&](Connection& conn) { return conn.query(c.sql, c.params); });
        test::must(db.run_blocking([](Connection& conn) { return conn.execute_raw("DELETE FROM t WHERE id = 3"); }));
        // Twice: the first awaited statement of a pool takes the thread route, as a statement
        // whose connection is still to be opened; the second runs in place.
        for (int round = 0; round < 2; ++round) {
            auto awaited = test::run_coroutine(db.query(c.sql, c.params));
            test::must(db.run_blocking([](Connection& conn) { return conn.execute_raw("DELETE FROM t WHERE id = 3"); }));
            EXPECT_EQ(described(awaited), described(blocking)) << "round " << round;
        }
        EXPECT_NE(described(blocking).find(c.expected), std::string::npos) << described(blocking);
    }
    if (pg) {
        auto prepared = db.run_blocking([](Connection& c) {
            return c.query("SELECT count(*)::text AS n FROM pg_prepared_statements WHERE statement = 'SELECT id FROM t WHERE id = $1'");
        });
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ((*prepared)[0].get<std::string>("n").value_or(""), "1");
    }
    EXPECT_EQ(db.stats().opened, 1u);
}

// Many coroutines on four threads share a pool smaller than their number; each gets its own
// row, whether its statement ran in place or took the thread route.
TEST_P(AwaitedQuery, ManyCoroutinesOnFourThreadsShareASmallPool) {
    constexpr int kCoroutines = 16, kStatements = 100, kRows = 50;
    test::FreshDatabase fresh(GetParam());
    PoolSettings s;
    s.max_connections = 3;
    auto db = fresh.open(s);
    fill_table(db, kRows);
    std::atomic<int> right{0}, wrong{0};
    auto select = [&](int id) -> boost::asio::awaitable<tl::expected<Rows, DbError>> {
        const std::vector<Value> params{Value(id)};
        co_return co_await db.query("SELECT name FROM t WHERE id = $1", params);
    };
    on_threads(4, [&](boost::asio::io_context& io) { spawn_selects(io, kCoroutines, kStatements, kRows, select, right, wrong); });
    EXPECT_EQ(right, kCoroutines * kStatements);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(db.stats().open, 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, AwaitedQuery, ::testing::ValuesIn(test::backends()), test::backend_name);

}  // namespace
}  // namespace quelm_controller::db
