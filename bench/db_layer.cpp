// Single-row inserts and primary-key selects through the database layer against the same
// loops written directly on sqlite3 and libpq, in one run.
//
//   bench_db_layer [sqlite-file] [sqlite-memory] [postgres]
//                                  SQLite (a file in a temporary directory, and in memory)
//   QUELM_TEST_PG_URL=postgres://... bench_db_layer   adds PostgreSQL (a database made and dropped here)
//
// Run it on a quiet machine, holding the benchmark lock, with the bench on one core and
// PostgreSQL on another:
//   taskset -c 1 scripts/pg start DIR                 (prints the URL)
//   QUELM_TEST_PG_URL=URL taskset -c 0 build/bench/bench/bench_db_layer
// "co_await per statement" is what a handler sees (`Database::query`): on PostgreSQL the
// statement runs on the caller's thread, which awaits the connection's socket. "co_await
// db.run" hands each statement to a database thread and back: on one core the two threads
// take turns, so every statement pays two context switches; given a second core (taskset -c
// 0,2), a database thread that has just finished spins a moment instead of parking. The last
// line of each backend is the floor of such a hand-off on this machine: one round trip between
// two threads that park in the kernel, and the share of the direct rate it leaves such a path.
#include "db/pool.hpp"
#include "measure.hpp"
#include "pg_database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace quelm_controller::db;

namespace {

constexpr int kRows = 10000;
constexpr const char* kInsert = "INSERT INTO {} (id, name) VALUES ($1, $2)";
constexpr const char* kSelect = "SELECT id, name FROM {} WHERE id = $1";

std::string name_of(int i) { return "item-" + std::to_string(i); }

double seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_db_layer: %s\n", what.c_str());
    std::exit(1);
}

struct Figures {
    double insert_s = 0, select_s = 0;
};

void report(const char* backend, const char* path, const Figures& direct, const Figures& layer) {
    auto rate = [](double s) { return kRows / s; };
    std::printf("%-18s %-28s insert %9.0f/s (%.2f of direct)   select %9.0f/s (%.2f of direct)\n", backend, path,
                rate(layer.insert_s), direct.insert_s / layer.insert_s, rate(layer.select_s), direct.select_s / layer.select_s);
}

void print_direct(const char* backend, const Figures& d) {
    std::printf("%-18s %-28s insert %9.0f/s                    select %9.0f/s\n", backend, "direct", kRows / d.insert_s,
                kRows / d.select_s);
}

// Each path keeps its own table and connection. A round inserts 10,000 new rows one by
// one, then selects each of them by its key; the best of five rounds counts, so that other
// work on the machine disturbs the comparison less. Paths take turns within every round.
struct Path {
    virtual ~Path() = default;
    virtual double insert(int first) = 0;
    virtual double select(int first) = 0;
};

void check_row(const Rows& rows, int i) {
    if (rows.size() != 1) die("row missing");
    auto id = rows[0].get<std::int64_t>("id");
    auto name = rows[0].get<std::string>("name");
    if (!id || *id != i || !name || name->size() < 5) die("wrong row");
}

// --- the layer ---------------------------------------------------------------------------

struct LayerPath : Path {
    LayerPath(Database db, std::string table) : db(std::move(db)), insert_sql(fmt::format(kInsert, table)), select_sql(fmt::format(kSelect, table)) {
        auto r = this->db.run_blocking([&](Connection& c) {
            return c.execute_raw("CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar NOT NULL)");
        });
        if (!r) die(r.error().display());
    }
    Database db;
    std::string insert_sql, select_sql;
};

// All statements of a loop on one connection taken from the pool once.
struct OneConnection : LayerPath {
    using LayerPath::LayerPath;
    double insert(int first) override {
        return seconds([&] {
            auto r = db.run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
                for (int i = first; i < first + kRows; ++i)
                    if (auto n = c.execute(insert_sql, {i, name_of(i)}); !n) return tl::unexpected(n.error());
                return {};
            });
            if (!r) die(r.error().display());
        });
    }
    double select(int first) override {
        return seconds([&] {
            auto r = db.run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
                for (int i = first; i < first + kRows; ++i) {
                    auto rows = c.query(select_sql, {i});
                    if (!rows) return tl::unexpected(rows.error());
                    check_row(*rows, i);
                }
                return {};
            });
            if (!r) die(r.error().display());
        });
    }
};

// Each statement awaited by a coroutine on an I/O thread, as a handler sees it: through
// `Database::query` (on PostgreSQL in place on the caller's thread, its socket awaited), or
// through `Database::run` (pool, database thread and back, per statement).
struct Awaited : LayerPath {
    Awaited(Database db, std::string table, bool run_route) : LayerPath(std::move(db), std::move(table)), through_run(run_route) {}
    template <typename Body>
    double timed(Body body) {
        return seconds([&] {
            boost::asio::io_context io;
            boost::asio::co_spawn(io, body, boost::asio::detached);
            io.run();
        });
    }
    boost::asio::awaitable<tl::expected<Rows, DbError>> statement(const std::string& sql, const std::vector<Value>& params) {
        if (!through_run) co_return co_await db.query(sql, params);
        auto work = [&](Connection& c) { return c.query(sql, params); };
        co_return co_await db.run(work);
    }
    double insert(int first) override {
        return timed([&]() -> boost::asio::awaitable<void> {
            for (int i = first; i < first + kRows; ++i) {
                const std::vector<Value> params{i, name_of(i)};
                auto n = co_await statement(insert_sql, params);
                if (!n) die(n.error().display());
            }
        });
    }
    double select(int first) override {
        return timed([&]() -> boost::asio::awaitable<void> {
            for (int i = first; i < first + kRows; ++i) {
                const std::vector<Value> params{i};
                auto rows = co_await statement(select_sql, params);
                if (!rows) die(rows.error().display());
                check_row(*rows, i);
            }
        });
    }
    bool through_run;
};

// --- sqlite3 directly --------------------------------------------------------------------

struct SqliteDirect : Path {
    SqliteDirect(const std::string& filename, int flags, const std::string& table) {
        if (sqlite3_open_v2(filename.c_str(), &db, flags, nullptr) != SQLITE_OK) die("sqlite3_open_v2");
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        std::string create = "CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar NOT NULL)";
        if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        std::string insert = fmt::format(kInsert, table), select = fmt::format(kSelect, table);
        sqlite3_prepare_v3(db, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
        sqlite3_prepare_v3(db, select.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &sel, nullptr);
    }
    ~SqliteDirect() override {
        sqlite3_finalize(ins);
        sqlite3_finalize(sel);
        sqlite3_close_v2(db);
    }
    double insert(int first) override {
        return seconds([&] {
            for (int i = first; i < first + kRows; ++i) {
                std::string name = name_of(i);
                sqlite3_bind_int64(ins, 1, i);
                sqlite3_bind_text64(ins, 2, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
                if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
                sqlite3_reset(ins);
            }
        });
    }
    double select(int first) override {
        return seconds([&] {
            for (int i = first; i < first + kRows; ++i) {
                sqlite3_bind_int64(sel, 1, i);
                if (sqlite3_step(sel) != SQLITE_ROW) die("row missing");
                std::int64_t id = sqlite3_column_int64(sel, 0);
                std::string name(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)), static_cast<std::size_t>(sqlite3_column_bytes(sel, 1)));
                if (id != i || name.size() < 5) die("wrong row");
                if (sqlite3_step(sel) != SQLITE_DONE) die("extra row");
                sqlite3_reset(sel);
            }
        });
    }
    sqlite3* db = nullptr;
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
};

// --- libpq directly ------------------------------------------------------------------------

struct PostgresDirect : Path {
    PostgresDirect(const std::string& url, const std::string& table) {
        conn = PQconnectdb(url.c_str());
        if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
        PQclear(ok(PQexec(conn, ("CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar NOT NULL)").c_str())));
        PQclear(ok(PQprepare(conn, "ins", fmt::format(kInsert, table).c_str(), 2, nullptr)));
        PQclear(ok(PQprepare(conn, "sel", fmt::format(kSelect, table).c_str(), 1, nullptr)));
    }
    ~PostgresDirect() override { PQfinish(conn); }
    static PGresult* ok(PGresult* r) {
        auto s = PQresultStatus(r);
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) die(PQresultErrorMessage(r));
        return r;
    }
    double insert(int first) override {
        return seconds([&] {
            for (int i = first; i < first + kRows; ++i) {
                std::string id = std::to_string(i), name = name_of(i);
                const char* values[] = {id.c_str(), name.c_str()};
                PQclear(ok(PQexecPrepared(conn, "ins", 2, values, nullptr, nullptr, 0)));
            }
        });
    }
    double select(int first) override {
        return seconds([&] {
            for (int i = first; i < first + kRows; ++i) {
                std::string id = std::to_string(i);
                const char* values[] = {id.c_str()};
                PGresult* r = ok(PQexecPrepared(conn, "sel", 1, values, nullptr, nullptr, 0));
                if (PQntuples(r) != 1) die("row missing");
                std::int64_t got = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
                std::string name(PQgetvalue(r, 0, 1), static_cast<std::size_t>(PQgetlength(r, 0, 1)));
                if (got != i || name.size() < 5) die("wrong row");
                PQclear(r);
            }
        });
    }
    PGconn* conn = nullptr;
};

constexpr int kRounds = 5;
// A pass of selects takes a few milliseconds on SQLite, short enough for a moment of other work
// on the machine to spoil it: each round times several passes over its rows, the paths taking
// turns pass by pass, so that the best of every path comes from the same stretch of time.
constexpr int kSelectPasses = 4;

// The floor under any hand-off to a parked database thread: two threads passing a turn back
// and forth, each sleeping in the kernel until the other wakes it (a futex each way, no
// spinning or yielding), on the CPUs this process may use. A statement awaited through a
// parked thread costs at least its direct time plus one round trip.
void futex_wait(std::atomic<int>& word, int seen) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<int>& word) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

double thread_round_trip_s() {
    constexpr int kTrips = 100000;
    std::atomic<int> turn{0};
    auto pass = [&turn](int mine, int next) {
        for (int seen = turn.load(); seen != mine; seen = turn.load()) futex_wait(turn, seen);
        turn.store(next);
        futex_wake(turn);
    };
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        turn.store(0);
        best = std::min(best, seconds([&] {
            std::thread other([&] {
                for (int i = 0; i < kTrips; ++i) pass(1, 0);
            });
            for (int i = 0; i < kTrips; ++i) pass(0, 1);
            other.join();
        }) / kTrips);
    }
    return best;
}

void print_floor(const char* backend, const Figures& direct, double trip_s) {
    const double statement_s = direct.select_s / kRows;
    std::printf("%-18s %-28s one thread round trip %.2f us: a select handed to another thread is at most %.2f of direct\n",
                backend, "floor of a thread hand-off", trip_s * 1e6, statement_s / (statement_s + trip_s));
}

void compare(const char* backend, Path& direct, Path& one, Path& awaited, Path& through_run) {
    Path* paths[] = {&direct, &one, &awaited, &through_run};
    Figures best[4];
    for (auto& b : best) b = {1e9, 1e9};
    const int count = static_cast<int>(std::size(paths));
    for (int round = 0; round < kRounds; ++round) {
        for (int p = 0; p < count; ++p) best[p].insert_s = std::min(best[p].insert_s, paths[p]->insert(round * kRows));
        for (int pass = 0; pass < kSelectPasses; ++pass)
            for (int p = 0; p < count; ++p) best[p].select_s = std::min(best[p].select_s, paths[p]->select(round * kRows));
    }
    print_direct(backend, best[0]);
    report(backend, "layer, one connection", best[0], best[1]);
    report(backend, "layer, co_await per statement", best[0], best[2]);
    report(backend, "layer, co_await db.run", best[0], best[3]);
    print_floor(backend, best[0], thread_round_trip_s());
}

// Four coroutines selecting in parallel on a runtime of four threads, as the service's
// handlers do, against pgbench with four clients running the same statement on the same rows.
void parallel_selects(const std::string& url) {
    constexpr int kWorkers = 4;
    constexpr int kPerWorker = 20000;
    auto db = make_database(url, PoolSettings{.max_connections = kWorkers, .min_connections = kWorkers});
    if (!db) die(db.error().display());
    OneConnection table(*db, "parallel_items");
    table.insert(0);
    const std::string select_sql = fmt::format(kSelect, "parallel_items");

    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        best = std::min(best, seconds([&] {
            boost::asio::io_context io(kWorkers);
            for (int w = 0; w < kWorkers; ++w) {
                boost::asio::co_spawn(
                    io,
                    [&, w]() -> boost::asio::awaitable<void> {
                        for (int n = 0; n < kPerWorker; ++n) {
                            const int id = (w * kPerWorker + n * 7919) % kRows;
                            const std::vector<Value> params{id};
                            auto rows = co_await db->query(select_sql, params);
                            if (!rows) die(rows.error().display());
                            check_row(*rows, id);
                        }
                    },
                    boost::asio::detached);
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < kWorkers; ++t) threads.emplace_back([&] { io.run(); });
            for (auto& t : threads) t.join();
        }));
    }
    const double layer = kWorkers * kPerWorker / best;
    const std::string script = "\\set id random(0, " + std::to_string(kRows - 1) + ")\nSELECT id, name FROM parallel_items WHERE id = :id;\n";
    std::string failure;
    auto reference = quelm_bench::pgbench_tps("-n -M prepared -c 4 -j 4 -t " + std::to_string(kPerWorker), script, url, failure);
    if (!reference) die(failure);
    std::printf("%-18s %-28s select %9.0f/s against pgbench -c 4 %9.0f/s (%.2f)\n", "postgres", "layer, 4 coroutines",
                layer, *reference, layer / *reference);
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments name the parts to run (sqlite-file, sqlite-memory, postgres); none runs all.
    auto wanted = [&](std::string_view part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (part == argv[i]) return true;
        return false;
    };
    std::printf("%d single-row inserts (autocommit) and %d primary-key selects, best of %d rounds (selects: of %d passes)\n", kRows,
                kRows, kRounds, kRounds * kSelectPasses);

    auto dir = std::filesystem::temp_directory_path() / ("quelm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (wanted("sqlite-file")) {
        auto file = (dir / "bench.db").string();
        SqliteDirect direct(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, "direct_items");
        auto db = make_database("sqlite://" + file + "?mode=rwc", {});
        if (!db) die(db.error().display());
        OneConnection one(*db, "layer_items");
        Awaited awaited(*db, "awaited_items", false);
        Awaited through_run(*db, "run_items", true);
        compare("sqlite file", direct, one, awaited, through_run);
    }
    if (wanted("sqlite-memory")) {
        SqliteDirect direct("file:bench-direct?mode=memory&cache=shared",
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX,
                            "direct_items");
        // Each path its own memory database, as the direct loop has.
        auto db = make_database("sqlite::memory:", {});
        auto db2 = make_database("sqlite::memory:", {});
        auto db3 = make_database("sqlite::memory:", {});
        if (!db) die(db.error().display());
        if (!db2) die(db2.error().display());
        if (!db3) die(db3.error().display());
        OneConnection one(*db, "layer_items");
        Awaited awaited(*db2, "awaited_items", false);
        Awaited through_run(*db3, "run_items", true);
        compare("sqlite memory", direct, one, awaited, through_run);
    }
    std::filesystem::remove_all(dir);

    const char* pg = std::getenv("QUELM_TEST_PG_URL");
    if (!wanted("postgres")) return 0;
    if (!pg || !*pg) {
        std::printf("postgres: skipped (QUELM_TEST_PG_URL is not set)\n");
        return 0;
    }
    {
        quelm_bench::ScratchDatabase scratch(pg, "quelm_bench");
        const auto& url = scratch.url();
        PostgresDirect direct(url, "direct_items");
        auto db = make_database(url, {});
        if (!db) die(db.error().display());
        OneConnection one(*db, "layer_items");
        Awaited awaited(*db, "awaited_items", false);
        Awaited through_run(*db, "run_items", true);
        compare("postgres", direct, one, awaited, through_run);
        parallel_selects(url);
    }
    return 0;
}
