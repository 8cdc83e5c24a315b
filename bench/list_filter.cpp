// The task list's filtered select as an endpoint runs it: the query string read into its
// filter record, folded into a condition and run through DurableTaskRepository::list_filtered
// (awaited from a coroutine), against the same SQL text and values prepared once by hand on
// sqlite3 and libpq. 10,000 tasks, four filter members, 50 matching rows. Also the query
// reading and folding alone.
//
//   bench_list_filter                                  in-memory SQLite
//   QUELM_TEST_PG_URL=postgres://... bench_list_filter  adds PostgreSQL (a database made and dropped here)
#include "api/schema/task_query.hpp"
#include "db/filter/folder.hpp"
#include "db/pool.hpp"
#include "db/url.hpp"
#include "pg_database.hpp"
#include "db/repository/durable_task.hpp"
#include "migrator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

using namespace quelm_controller;
using db::Connection;
using db::Value;

namespace {

// Times one filtered select over 10,000 tasks by two routes and prints their rates side by side.
// fill loads a database; sqlite_direct and postgres_direct run the SQL from statement, prepared
// once, while layer parses, folds and calls list_filtered for each query. main alternates the
// routes over kRounds rounds and keeps the shortest time of each. Both routes stop the program
// unless a query returns kMatching rows, so the constants, the row pattern in fill and the query
// string have to change together.
constexpr int kRows = 10000;
// fill marks one in twenty of the last 1,000 rows, which gives 50. The limit in kQuery is the same
// number, so it cuts no matching row off.
constexpr int kMatching = 50;
constexpr int kQueries = 2000;
constexpr int kRounds = 5;
// Matching rows: start or stop on a VE, RUNNING, created at or after minute 9000.
constexpr const char* kQuery =
    "operation_type=in:start,stop&resource_type=ve&status=RUNNING&created_at=ge:2025-01-07T06:00:00%2B00:00&limit=50";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_list_filter: %s\n", what.c_str());
    std::exit(1);
}

double seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minute 0 is 2025-01-01T00:00:00Z. Minute 9000 is 540,000 s or 6.25 days later,
// 2025-01-07T06:00:00Z, the lower bound in kQuery.
db::Timestamp minute(int m) { return db::Timestamp::from_unix(1735689600 + std::int64_t{m} * 60, 123000); }

// Starts from the raw query string on each call, so timed callers pay for reading and folding
// every time. statement uses it too, which gives the hand-run SQL the same condition.
db::condition::Condition parse_and_fold() {
    auto record = api::schema::TaskResponseQuery::read(quelm_common::serde::QueryPairs::parse(kQuery));
    if (!record) die(record.error().rejection_text());
    return db::filter::fold<db::repository::durable_task::DurableTaskMapper>(*record);
}

// 10,000 rows; exactly 50 pass the filter, and rows that pass three of the four members
// are many, so that the statement has work to do.
void fill(const db::Database& database) {
    auto r = database.run_blocking([](Connection& c) -> tl::expected<void, db::DbError> {
        if (auto up = migration::Migrator::up(c); !up) return tl::unexpected(up.error());
        const bool pg = c.is_postgres();
        // PostgreSQL has the type spelled out for three of the columns, so placeholder 4 becomes
        // CAST($4 AS task_status) there; SQLite gets the plain $4.
        auto cast = [&](int n, const char* type) {
            std::string p = "$" + std::to_string(n);
            return pg ? "CAST(" + p + " AS " + type + ")" : p;
        };
        const std::string text = "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, "
                                 "resource_id, operation_type, resource_type, created_at, updated_at) VALUES ($1, $2, "
                                 "$3, " + cast(4, "task_status") + ", $5, $6, " + cast(7, "operation_type") + ", " +
                                 cast(8, "resource_type") + ", $9, $9)";
        // One transaction around the inserts spares a commit per row. An early return skips
        // COMMIT, and the check after run_blocking then ends the program.
        if (auto b = c.execute_raw("BEGIN"); !b) return b;
        int matching = 0;
        for (int i = 0; i < kRows; ++i) {
            // The last 1,000 rows are recent; one in twenty of them matches.
            const bool recent = i >= kRows - 1000;
            // Rows 9000, 9020 and so on up to 9980 match, (9980 - 9000) / 20 + 1 = 50, so with
            // these constants the cap turns no row away.
            const bool match = recent && i % 20 == 0 && matching < kMatching;
            matching += match;
            const char* status = match ? "RUNNING" : (i % 3 ? "RUNNING" : "COMPLETED");
            const char* op = match ? (i % 40 ? "stop" : "start") : (i % 2 ? "start" : "create");
            const char* resource = match ? "ve" : (i % 5 ? "ve" : "vn");
            // Older rows use their index as the minute, 0 to 8999, so they miss on time. Of these,
            // 2,400 pass the other three members: an odd index gives start, one not divisible by 3
            // gives RUNNING and one not divisible by 5 gives ve, which is 8 in every 30.
            const int at = recent ? 9000 + i % 1000 : i % 9000;
            const bool other = !match && recent;  // recent rows that miss on the resource or operation
            auto n = c.execute(text, {Value(quelm_common::uuid::Uuid::new_v4()), Value("T"),
                                      Value(R"({"type":"T","value":{"ve":"x"}})"), Value(status),
                                      Value("node-" + std::to_string(i % 7)), Value("ve-" + std::to_string(i)),
                                      Value(other ? "create" : op), Value(other ? "vn" : resource), Value(minute(at))});
            if (!n) return tl::unexpected(n.error());
        }
        if (auto e = c.execute_raw("COMMIT"); !e) return e;
        // Runs after the inserts so that the planner's statistics cover the loaded rows before
        // anything is timed.
        return c.execute_raw(pg ? "ANALYZE durable_tasks" : "ANALYZE");
    });
    if (!r) die(r.error().display());
}

// The statement the repository runs, rendered once.
db::condition::Statement statement(db::Backend backend) {
    db::condition::Statement s;
    // render adds the condition to this text and its values to params, so the head of the SELECT
    // has to be in place first.
    s.sql = "SELECT " + std::string(db::model::durable_task::select_columns(backend)) + " FROM durable_tasks WHERE ";
    parse_and_fold().render(s.sql, s.params, backend);
    return s;
}

// Gives the text form that both C libraries are handed. A string is taken as stored; other kinds
// go through bound_text, whose result must be present because it is dereferenced.
std::string param_text(const Value& v) {
    if (auto* text = std::get_if<std::string>(&v.storage())) return *text;
    return *db::bound_text(v);
}

double layer(const db::Database& database) {
    return seconds([&] {
        boost::asio::io_context io;
        // The whole loop is one coroutine, so queries run one after another. io.run returns once
        // it has finished, so the captured references stay valid throughout.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                for (int q = 0; q < kQueries; ++q) {
                    auto filter = parse_and_fold();
                    auto rows = co_await db::repository::durable_task::DurableTaskRepository::list_filtered(database,
                                                                                                           filter);
                    if (!rows) die(rows.error().display());
                    if (rows->size() != kMatching) die("layer: " + std::to_string(rows->size()) + " rows");
                }
            },
            boost::asio::detached);
        io.run();
    });
}

double sqlite_direct(sqlite3* handle) {
    auto s = statement(db::Backend::Sqlite);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle, s.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(handle));
    std::vector<std::string> texts;
    for (const auto& p : s.params) texts.push_back(param_text(p));
    double t = seconds([&] {
        for (int q = 0; q < kQueries; ++q) {
            // SQLite numbers parameters from 1. SQLITE_STATIC makes it keep the pointer and not a
            // copy, so texts must stay unchanged while the statement is in use.
            for (std::size_t i = 0; i < texts.size(); ++i)
                sqlite3_bind_text64(stmt, static_cast<int>(i + 1), texts[i].data(), texts[i].size(), SQLITE_STATIC,
                                    SQLITE_UTF8);
            int n = 0;
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
                    // A NULL column gives a null pointer and length 0, which becomes an empty
                    // string. Cells are copied so that the time includes reading the results.
                    std::string cell(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)) ?: "",
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
                    (void)cell;
                }
                ++n;
            }
            if (n != kMatching) die("sqlite3: " + std::to_string(n) + " rows");
            // A stepped statement must be reset before the next pass can bind to it again.
            sqlite3_reset(stmt);
        }
    });
    sqlite3_finalize(stmt);
    return t;
}

double postgres_direct(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
    auto s = statement(db::Backend::Postgres);
    PGresult* prepared = PQprepare(conn, "filtered", s.sql.c_str(), static_cast<int>(s.params.size()), nullptr);
    if (PQresultStatus(prepared) != PGRES_COMMAND_OK) die(PQresultErrorMessage(prepared));
    PQclear(prepared);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    for (const auto& p : s.params) texts.push_back(param_text(p));
    // Pointers are taken only once texts is complete, since a push_back that reallocates could
    // leave earlier ones dangling.
    for (const auto& t : texts) values.push_back(t.c_str());
    double t = seconds([&] {
        for (int q = 0; q < kQueries; ++q) {
            // Null lengths and formats mean NUL-terminated text parameters, and the final 0 asks
            // for text results.
            PGresult* r = PQexecPrepared(conn, "filtered", static_cast<int>(values.size()), values.data(), nullptr,
                                         nullptr, 0);
            if (PQresultStatus(r) != PGRES_TUPLES_OK) die(PQresultErrorMessage(r));
            if (PQntuples(r) != kMatching) die("libpq: " + std::to_string(PQntuples(r)) + " rows");
            for (int row = 0; row < PQntuples(r); ++row)
                for (int col = 0; col < PQnfields(r); ++col) {
                    std::string cell(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
                    (void)cell;
                }
            PQclear(r);
        }
    });
    PQfinish(conn);
    return t;
}

void report(const char* backend, double direct, double through_layer) {
    // Both times are seconds for kQueries queries: 0.20 s by hand and 0.25 s through the layer
    // print as 10000 and 8000 queries/s, ratio 0.80.
    std::printf("%-14s by hand %8.0f queries/s   layer (parse, fold, list_filtered) %8.0f queries/s  (%.2f of by hand)\n",
                backend, kQueries / direct, kQueries / through_layer, direct / through_layer);
}

}  // namespace

int main() {
    std::printf("%d tasks, %d matching four filter members; %d queries per round, best of %d rounds\n", kRows,
                kMatching, kQueries, kRounds);
    {
        const int n = 200000;
        // Writing to a volatile makes each result count as used, so the loop's work can't be
        // optimised away.
        volatile std::size_t sink = 0;
        double best = 1e9;
        for (int round = 0; round < kRounds; ++round)
            best = std::min(best, seconds([&] {
                for (int i = 0; i < n; ++i) sink = sink + parse_and_fold().empty();
            }));
        std::printf("parse and fold alone: %.2f us per query\n", best / n * 1e6);
    }
    {
        // Two in-memory databases filled alike: the first (the process's first memory database,
        // "file:quelm-memory-1") is read by hand over a connection of its own, the second
        // through the layer.
        auto hand = db::make_database("sqlite::memory:", {});
        if (!hand) die(hand.error().display());
        fill(*hand);
        auto database = db::make_database("sqlite::memory:", {});
        if (!database) die(database.error().display());
        fill(*database);
        sqlite3* handle = nullptr;
        // The URI flag makes SQLite read the mode and cache settings in the name. A shared
        // in-memory database lasts only while a connection to it is open, so hand has to stay
        // alive here.
        if (sqlite3_open_v2("file:quelm-memory-1?mode=memory&cache=shared", &handle,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            die("sqlite3_open_v2");
        double direct = 1e9, through = 1e9;
        // The routes take turns within a round, so slow drift in the machine's speed touches both.
        for (int round = 0; round < kRounds; ++round) {
            direct = std::min(direct, sqlite_direct(handle));
            through = std::min(through, layer(*database));
        }
        report("sqlite memory", direct, through);
        sqlite3_close_v2(handle);
    }
    const char* pg = std::getenv("QUELM_TEST_PG_URL");
    if (!pg || !*pg) {
        std::printf("postgres: skipped (QUELM_TEST_PG_URL is not set)\n");
        return 0;
    }
    {
        // scratch is declared before database and so is destroyed after it; PostgreSQL refuses a
        // plain drop while other sessions are connected.
        quelm_bench::ScratchDatabase scratch(pg, "quelm_bench_list");
        const auto& url = scratch.url();
        auto database = db::make_database(url, {});
        if (!database) die(database.error().display());
        fill(*database);
        double direct = 1e9, through = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            direct = std::min(direct, postgres_direct(url));
            through = std::min(through, layer(*database));
        }
        report("postgres", direct, through);
    }
    return 0;
}
