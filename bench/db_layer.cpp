// Single-row inserts and primary-key selects through the database layer against the same
// loops written directly on sqlite3 and libpq, in one run.
//
//   bench_db_layer                 SQLite (a file in a temporary directory, and in memory)
//   QUELM_TEST_PG_URL=postgres://... bench_db_layer   adds PostgreSQL (a database made and dropped here)
#include "db/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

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

// --- the layer --------------------------------------------------------------------------

void layer_setup(const Database& db, const std::string& table) {
    auto r = db.run_blocking([&](Connection& c) {
        return c.execute_raw("CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar NOT NULL)");
    });
    if (!r) die(r.error().display());
}

void check_row(const Rows& rows, int i) {
    if (rows.size() != 1) die("row missing");
    auto id = rows[0].get<std::int64_t>("id");
    auto name = rows[0].get<std::string>("name");
    if (!id || *id != i || !name || name->size() < 5) die("wrong row");
}

// All statements on one connection taken from the pool once.
Figures layer_one_connection(const Database& db, const std::string& table) {
    layer_setup(db, table);
    std::string insert = fmt::format(kInsert, table), select = fmt::format(kSelect, table);
    Figures f;
    f.insert_s = seconds([&] {
        auto r = db.run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
            for (int i = 0; i < kRows; ++i)
                if (auto n = c.execute(insert, {i, name_of(i)}); !n) return tl::unexpected(n.error());
            return {};
        });
        if (!r) die(r.error().display());
    });
    f.select_s = seconds([&] {
        auto r = db.run_blocking([&](Connection& c) -> tl::expected<void, DbError> {
            for (int i = 0; i < kRows; ++i) {
                auto rows = c.query(select, {i});
                if (!rows) return tl::unexpected(rows.error());
                check_row(*rows, i);
            }
            return {};
        });
        if (!r) die(r.error().display());
    });
    return f;
}

// Each statement awaited by a coroutine on an I/O thread: pool acquire, database thread
// and back, per statement.
Figures layer_awaited(const Database& db, const std::string& table) {
    layer_setup(db, table);
    std::string insert = fmt::format(kInsert, table), select = fmt::format(kSelect, table);
    Figures f;
    auto run = [&](auto body) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
    };
    f.insert_s = seconds([&] {
        run([&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kRows; ++i) {
                auto n = co_await db.run([&](Connection& c) { return c.execute(insert, {i, name_of(i)}); });
                if (!n) die(n.error().display());
            }
        });
    });
    f.select_s = seconds([&] {
        run([&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kRows; ++i) {
                auto rows = co_await db.run([&](Connection& c) { return c.query(select, {i}); });
                if (!rows) die(rows.error().display());
                check_row(*rows, i);
            }
        });
    });
    return f;
}

// --- sqlite3 directly --------------------------------------------------------------------

Figures sqlite_direct(const std::string& filename, int flags, const std::string& table) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(filename.c_str(), &db, flags, nullptr) != SQLITE_OK) die("sqlite3_open_v2");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    std::string create = "CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar NOT NULL)";
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    std::string insert = fmt::format(kInsert, table), select = fmt::format(kSelect, table);
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    sqlite3_prepare_v3(db, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
    sqlite3_prepare_v3(db, select.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &sel, nullptr);
    Figures f;
    f.insert_s = seconds([&] {
        for (int i = 0; i < kRows; ++i) {
            std::string name = name_of(i);
            sqlite3_bind_int64(ins, 1, i);
            sqlite3_bind_text64(ins, 2, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
            if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
            sqlite3_reset(ins);
        }
    });
    f.select_s = seconds([&] {
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_int64(sel, 1, i);
            if (sqlite3_step(sel) != SQLITE_ROW) die("row missing");
            std::int64_t id = sqlite3_column_int64(sel, 0);
            std::string name(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)), static_cast<std::size_t>(sqlite3_column_bytes(sel, 1)));
            if (id != i || name.size() < 5) die("wrong row");
            if (sqlite3_step(sel) != SQLITE_DONE) die("extra row");
            sqlite3_reset(sel);
        }
    });
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close_v2(db);
    return f;
}

// --- libpq directly ------------------------------------------------------------------------

Figures postgres_direct(const std::string& url, const std::string& table) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
    auto exec_ok = [&](PGresult* r) {
        auto s = PQresultStatus(r);
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) die(PQresultErrorMessage(r));
        return r;
    };
    PQclear(exec_ok(PQexec(conn, ("CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar NOT NULL)").c_str())));
    PQclear(exec_ok(PQprepare(conn, "ins", fmt::format(kInsert, table).c_str(), 2, nullptr)));
    PQclear(exec_ok(PQprepare(conn, "sel", fmt::format(kSelect, table).c_str(), 1, nullptr)));
    Figures f;
    f.insert_s = seconds([&] {
        for (int i = 0; i < kRows; ++i) {
            std::string id = std::to_string(i), name = name_of(i);
            const char* values[] = {id.c_str(), name.c_str()};
            PQclear(exec_ok(PQexecPrepared(conn, "ins", 2, values, nullptr, nullptr, 0)));
        }
    });
    f.select_s = seconds([&] {
        for (int i = 0; i < kRows; ++i) {
            std::string id = std::to_string(i);
            const char* values[] = {id.c_str()};
            PGresult* r = exec_ok(PQexecPrepared(conn, "sel", 1, values, nullptr, nullptr, 0));
            if (PQntuples(r) != 1) die("row missing");
            std::int64_t got = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
            std::string name(PQgetvalue(r, 0, 1), static_cast<std::size_t>(PQgetlength(r, 0, 1)));
            if (got != i || name.size() < 5) die("wrong row");
            PQclear(r);
        }
    });
    PQfinish(conn);
    return f;
}

std::string with_database(std::string url, const std::string& name) {
    auto query = url.find('?');
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    url = url.substr(0, query);
    auto slash = url.find('/', url.find("://") + 3);
    if (slash != std::string::npos) url = url.substr(0, slash);
    return url + "/" + name + tail;
}

}  // namespace

int main() {
    std::printf("%d single-row inserts (autocommit) and %d primary-key selects\n", kRows, kRows);

    auto dir = std::filesystem::temp_directory_path() / ("quelm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto file = (dir / "bench.db").string();
        auto direct = sqlite_direct(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, "direct_items");
        auto db = make_database("sqlite://" + file + "?mode=rwc", {});
        if (!db) die(db.error().display());
        auto one = layer_one_connection(*db, "layer_items");
        auto awaited = layer_awaited(*db, "awaited_items");
        print_direct("sqlite file", direct);
        report("sqlite file", "layer, one connection", direct, one);
        report("sqlite file", "layer, co_await per statement", direct, awaited);
    }
    {
        auto direct = sqlite_direct("file:bench-direct?mode=memory&cache=shared",
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX,
                                    "direct_items");
        auto db = make_database("sqlite::memory:", {});
        if (!db) die(db.error().display());
        auto one = layer_one_connection(*db, "layer_items");
        auto awaited = layer_awaited(*db, "awaited_items");
        print_direct("sqlite memory", direct);
        report("sqlite memory", "layer, one connection", direct, one);
        report("sqlite memory", "layer, co_await per statement", direct, awaited);
    }
    std::filesystem::remove_all(dir);

    const char* pg = std::getenv("QUELM_TEST_PG_URL");
    if (!pg || !*pg) {
        std::printf("postgres: skipped (QUELM_TEST_PG_URL is not set)\n");
        return 0;
    }
    std::string name = "quelm_bench_" + std::to_string(::getpid());
    auto admin = make_database(pg, {});
    if (!admin) die(admin.error().display());
    auto created = admin->run_blocking([&](Connection& c) { return c.execute_raw("CREATE DATABASE " + name); });
    if (!created) die(created.error().display());
    {
        auto url = with_database(pg, name);
        auto direct = postgres_direct(url, "direct_items");
        auto db = make_database(url, {});
        if (!db) die(db.error().display());
        auto one = layer_one_connection(*db, "layer_items");
        auto awaited = layer_awaited(*db, "awaited_items");
        print_direct("postgres", direct);
        report("postgres", "layer, one connection", direct, one);
        report("postgres", "layer, co_await per statement", direct, awaited);
    }
    (void)admin->run_blocking([&](Connection& c) { return c.execute_raw("DROP DATABASE " + name + " WITH (FORCE)"); });
    return 0;
}
