#include "db/pool.hpp"
#include "db/startup.hpp"
#include "db_async.hpp"
#include "db_fixture.hpp"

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

// What became of one awaited statement whose runtime ended under it.
struct Abandoned {
    std::promise<void> awaiting;      // set just before the statement is awaited
    std::promise<void> body_started;  // set when its body starts on a database thread
    std::atomic<bool> body_ran{false}, body_over{false}, resumed{false}, frame_gone{false};
    std::atomic<bool> body_over_when_frame_gone{false};
    std::thread::id frame_gone_on;  // written before frame_gone
};

// Notes in `a` when the coroutine frame that holds it is destroyed.
struct FrameEnd {
    Abandoned& a;
    ~FrameEnd() {
        a.body_over_when_frame_gone = a.body_over.load();
        a.frame_gone_on = std::this_thread::get_id();
        a.frame_gone = true;
    }
};

// Spawns on `io` a coroutine that awaits `db.run` of a body that calls `hold`, then runs a
// statement.
void spawn_held_run(boost::asio::io_context& io, const Database& db, Abandoned& a, std::function<void()> hold = [] {}) {
    boost::asio::co_spawn(
        io,
        [&db, &a, hold]() -> boost::asio::awaitable<void> {
            FrameEnd end{a};
            auto body = [&a, &hold](Connection& c) {
                a.body_ran = true;
                a.body_started.set_value();
                hold();
                auto r = c.execute_raw("SELECT 1");
                a.body_over = true;
                return r;
            };
            a.awaiting.set_value();
            auto r = co_await db.run(body);
            (void)r;
            a.resumed = true;
        },
        boost::asio::detached);
}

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
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        release.set_value();
    });
    runtime->stop();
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

// Opens its gate when its context shuts it down. Made on a context after the pool's
// hand-back service and before a strand, it is shut down after the strands and before the
// context waits for the statements still on database threads.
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

// The context of a coroutine on a strand ends while its statement runs on a database thread,
// and its strands have been shut down by the time the statement hands its completion back;
// the coroutine's frame holds the last reference to the pool. The frame, and the pool with
// it, end on the thread that destroys the context: on the database thread the pool's end
// would join the thread it runs on.
TEST_P(AwaitedWorkAtRuntimeEnd, AFrameWithTheLastReferenceToThePoolEndsWithItsContextNotOnADatabaseThread) {
    test::FreshDatabase fresh(GetParam());
    std::optional<Database> db(fresh.open());
    Abandoned a;
    std::promise<void> gate;
    {
        boost::asio::io_context io;
        // A first statement makes the pool's hand-back service on the context, before the gate
        // and the strand.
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
