/*
 * Runs the same database tests against each backend that test::backends() lists, checking that
 * values, errors and transactions behave alike on PostgreSQL and SQLite. Each test starts with a
 * fresh database holding one table, t, and sends its SQL through the fixture's run helper, which
 * passes a callback a Connection and returns the callback's result. Failures come back as values
 * in tl::expected, so a test checks for a result before reading rows and then reads columns by
 * name with a typed get. Where the two databases differ in column types, messages or error codes,
 * the test branches on GetParam().
 */
#include "db/connection.hpp"
#include "db/repository/error.hpp"
#include "db_fixture.hpp"

#include <nlohmann/json.hpp>

namespace quelm_controller::db {
namespace {

using test::FreshDatabase;
using test::must;

// Fixture parameterised by backend. Table t has a column for each kind of value the tests bind,
// and since SetUp builds it anew for each test, ids can be reused from one test to the next.
class Statements : public ::testing::TestWithParam<Backend> {
protected:
    // Callbacks capture test locals by reference and their result is used as soon as this returns,
    // so fn must have finished by then. Statements that depend on the same session or open
    // transaction belong in one callback.
    template <typename F>
    auto run(F fn) {
        return db_->run_blocking(fn);
    }

    // The table is created through db_, so the database must be opened first. No constraint is
    // named, which leaves PostgreSQL to generate t_pkey and t_u_key, the names the failure test
    // expects in its messages.
    void SetUp() override {
        fresh_ = std::make_unique<FreshDatabase>(GetParam());
        db_.emplace(fresh_->open());
        // SQLite accepts made-up type names, and one containing "text" gives the column text
        // affinity. That is why timestamp_with_timezone_text, jsonb_text and uuid_text work there,
        // while PostgreSQL gets its native types.
        bool pg = GetParam() == Backend::Postgres;
        must(run([&](Connection& c) {
            return c.execute_raw(std::string("CREATE TABLE t (id integer PRIMARY KEY, s text, b ") + (pg ? "bytea" : "blob") +
                                 ", n bigint, f boolean, d double precision, at " +
                                 (pg ? "timestamp with time zone" : "timestamp_with_timezone_text") + ", j " +
                                 (pg ? "jsonb" : "jsonb_text") + ", g " + (pg ? "uuid" : "uuid_text") + ", u varchar UNIQUE)");
        }));
    }

    // Reads back all columns of one row by primary key, so the result has one row or none. An id
    // that was never stored gives an empty Rows, not an error.
    tl::expected<Rows, DbError> row(int id) {
        return run([&](Connection& c) { return c.query("SELECT * FROM t WHERE id = $1", {id}); });
    }

    // Members are destroyed in reverse order, so db_ goes before the FreshDatabase it was opened
    // from. Keep fresh_ declared first.
    std::unique_ptr<FreshDatabase> fresh_;
    std::optional<Database> db_;
};

TEST_P(Statements, TextAndBytesComeBackUnchanged) {
    // Quotes, SQL fragments, placeholder look-alikes, multi-byte UTF-8 and a 100000-character
    // string must all travel as bound values. If one were spliced into the SQL, the statement
    // would break or the stored text would differ.
    const std::string texts[] = {
        "",
        "it's \"quoted\"",
        "x'); DROP TABLE t; --",
        "$1 $2 ? :name",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
        std::string(100000, 'z'),
    };
    int id = 0;
    for (const auto& text : texts) {
        ++id;
        // The explicit length 5 keeps the embedded NULs; without it the string would stop at the
        // first byte and be empty. The 0xff byte is not valid UTF-8, so the column has to be
        // handled as raw bytes.
        Blob bytes{std::string("\0a\0b\xff", 5) + text};
        auto ins = run([&](Connection& c) { return c.execute("INSERT INTO t (id, s, b) VALUES ($1, $2, $3)", {id, text, bytes}); });
        ASSERT_TRUE(ins.has_value()) << ins.error().display();
        EXPECT_EQ(*ins, 1u);
        auto rows = row(id);
        ASSERT_TRUE(rows.has_value()) << rows.error().display();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(*(*rows)[0].get<std::string>("s"), text);
        EXPECT_EQ(*(*rows)[0].get<Blob>("b"), bytes);
    }
    // Ids 1 to 6 were inserted, one per text, so a count of 6 also shows that the DROP TABLE text
    // was stored and not run.
    auto count = run([](Connection& c) { return c.query("SELECT COUNT(*) AS n FROM t"); });
    EXPECT_EQ(*(*count)[0].get<std::int64_t>("n"), 6);
}

TEST_P(Statements, TextWithANulByteIsNeverCutShort) {
    // Length 12 is 6 + 1 + 5: "before", the NUL and "after". Built from the literal alone, the
    // string would already end at "before" and the test would prove nothing.
    std::string text("before\0after", 12);
    auto ins = run([&](Connection& c) { return c.execute("INSERT INTO t (id, s) VALUES (1, $1)", {text}); });
    if (GetParam() == Backend::Postgres) {
        // PostgreSQL text cannot hold NUL: the value is refused, not stored as "before".
        ASSERT_FALSE(ins.has_value());
        EXPECT_EQ(ins.error().message, "invalid byte sequence for encoding \"UTF8\": 0x00");
        // The refused insert must leave no row behind, not even one with a shortened text.
        EXPECT_TRUE(row(1)->empty());
    } else {
        ASSERT_TRUE(ins.has_value()) << ins.error().display();
        EXPECT_EQ(*(*row(1))[0].get<std::string>("s"), text);
    }
}

TEST_P(Statements, TypedValuesRoundTrip) {
    // The 123456000 nanoseconds are exactly 123456 microseconds, the finest step PostgreSQL
    // stores, so the value can be compared for equality after the round trip.
    auto at = Timestamp::from_unix(1767225600, 123456000, 3600);  // 2026-01-01T01:00:00.123456+01:00
    nlohmann::json j = {{"k", {1, "two", nullptr}}};
    struct Case {
        int id;
        std::int64_t n;
        bool f;
        double d;
    };
    // Parsed from upper case with braces, yet expected back below as lower case without them, so
    // the text form read from the database is the canonical one whatever the input looked like.
    auto id = *quelm_common::uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
    // The first two cases take the 64-bit integer limits, which a detour through double or a
    // 32-bit integer would damage. Doubles are compared exactly, 1e300 included.
    for (const Case& c : {Case{1, INT64_MIN, true, -0.5}, Case{2, INT64_MAX, false, 1e300}, Case{3, 0, true, 0}}) {
        must(run([&](Connection& conn) -> tl::expected<void, DbError> {
            auto r = conn.execute("INSERT INTO t (id, n, f, d, at, j, s, g) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                                  {c.id, static_cast<long long>(c.n), c.f, c.d, at, j.dump(), std::nullopt, id});
            if (!r) return tl::unexpected(r.error());
            return {};
        }));
        auto rows = row(c.id);
        ASSERT_TRUE(rows.has_value());
        auto r = (*rows)[0];
        EXPECT_EQ(*r.get<std::int64_t>("n"), c.n);
        EXPECT_EQ(*r.get<bool>("f"), c.f);
        EXPECT_EQ(*r.get<double>("d"), c.d);
        EXPECT_EQ(*r.get<Timestamp>("at"), at);
        EXPECT_EQ(*r.get<nlohmann::json>("j"), j);
        EXPECT_EQ(*r.get<Uuid>("g"), id);
        EXPECT_EQ(*r.get<std::string>("g"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
        // s was bound as nullopt. Reading NULL is fine through std::optional, but asking for a
        // plain std::string gives a Decode error, not an empty string.
        EXPECT_EQ(*r.get<std::optional<std::string>>("s"), std::nullopt);
        EXPECT_EQ(r.get<std::string>("s").error().kind, ErrorKind::Decode);
        // INT64_MIN and INT64_MAX do not fit 32 bits and must fail, while 0 fits and must succeed.
        // The value is never silently truncated.
        EXPECT_EQ(r.get<std::int32_t>("n").has_value(), c.n == 0) << "narrowing out of range is an error";
        EXPECT_EQ(r.get<std::string>("missing").error().kind, ErrorKind::Decode);
    }
    if (GetParam() == Backend::Sqlite) {
        // A UUID stored as 16 bytes reads as well.
        auto blob = run([](Connection& c) { return c.query("SELECT x'67e5504410b1426f9247bb680e5fe0c8' AS g"); });
        EXPECT_EQ(*(*blob)[0].get<Uuid>("g"), id);
    }
}

TEST_P(Statements, TimeValuesCompareInTimeOrder) {
    // Stored from several zones; every bound time is normalised to UTC before the comparison.
    bool pg = GetParam() == Backend::Postgres;
    // Builds the instant h hours after 2026-01-01T00:00Z. The offset changes only the zone it is
    // expressed in, not the instant.
    auto plus_hours = [&](int h, int offset_hours = 0) { return Timestamp::from_unix(1767225600 + h * 3600, 0, offset_hours * 3600); };
    for (int i = 0; i < 5; ++i)
        must(run([&](Connection& c) -> tl::expected<void, DbError> {
            // Rows 0 to 4 lie at hours 0, 7, 14, 21 and 28, in zones from -2 to +2.
            auto r = c.execute("INSERT INTO t (id, at) VALUES ($1, $2)", {i, plus_hours(i * 7, i - 2)});
            if (!r) return tl::unexpected(r.error());
            return {};
        }));
    auto later = run([&](Connection& c) {
        // The bound is hour 10, so ids 2, 3 and 4 match. Comparing local clock times would go
        // wrong: row 1 reads 06:00 at -1 and the bound 05:00 at -5, so row 1 would seem later
        // although it is three hours earlier.
        return c.query("SELECT id FROM t WHERE at > $1 ORDER BY at", {plus_hours(10, -5)});
    });
    ASSERT_TRUE(later.has_value()) << later.error().display();
    ASSERT_EQ(later->size(), 3u);
    EXPECT_EQ(*(*later)[0].get<std::int64_t>("id"), 2);
    if (pg) {
        // The server's own text, in a session zone other than UTC, reads back as the same instant.
        auto zoned = run([&](Connection& c) -> tl::expected<Rows, DbError> {
            // SET TIME ZONE applies to the session, so the query has to follow in the same
            // callback to be answered in that zone.
            if (auto z = c.execute_raw("SET TIME ZONE 'Asia/Kolkata'"); !z) return tl::unexpected(z.error());
            return c.query("SELECT at FROM t WHERE id = 1");
        });
        EXPECT_EQ(*(*zoned)[0].get<Timestamp>("at"), plus_hours(7));
    }
}

// Checks three layers of one failure: the error kind callers branch on, the database's own message
// and code, and the repository error it is mapped to.
TEST_P(Statements, FailuresAreClassifiedWithTheDatabasesMessage) {
    bool pg = GetParam() == Backend::Postgres;
    must(run([](Connection& c) { return c.execute_raw("INSERT INTO t (id, u) VALUES (1, 'a')"); }));
    // Child rows need a parent in t, where only id 1 exists, so p = 99 breaks the reference.
    // SQLite does not enforce foreign keys by default, so this case also depends on the connection
    // having them switched on.
    must(run([](Connection& c) { return c.execute_raw("CREATE TABLE child (p integer NOT NULL REFERENCES t (id))"); }));
    struct Case {
        const char* sql;
        ErrorKind kind;
        std::string message;
        std::string code;
    };
    // The codes are SQLSTATE values on PostgreSQL and result codes on SQLite. The SQLite
    // constraint codes are extended ones: 2067, 1555 and 787 all have 19, the general constraint
    // error, in their low byte, so the plain code could not tell them apart.
    const Case cases[] = {
        {"INSERT INTO t (id, u) VALUES (2, 'a')", ErrorKind::UniqueViolation,
         pg ? "duplicate key value violates unique constraint \"t_u_key\"" : "UNIQUE constraint failed: t.u", pg ? "23505" : "2067"},
        {"INSERT INTO t (id) VALUES (1)", ErrorKind::UniqueViolation,
         pg ? "duplicate key value violates unique constraint \"t_pkey\"" : "UNIQUE constraint failed: t.id", pg ? "23505" : "1555"},
        {"INSERT INTO child (p) VALUES (99)", ErrorKind::ForeignKey,
         pg ? "insert or update on table \"child\" violates foreign key constraint \"child_p_fkey\"" : "FOREIGN KEY constraint failed",
         pg ? "23503" : "787"},
        {"INSERT INTO nowhere VALUES (1)", ErrorKind::Statement,
         pg ? "relation \"nowhere\" does not exist" : "no such table: nowhere", pg ? "42P01" : "1"},
    };
    for (const auto& c : cases) {
        auto r = run([&](Connection& conn) { return conn.execute(c.sql); });
        ASSERT_FALSE(r.has_value()) << c.sql;
        EXPECT_EQ(r.error().kind, c.kind) << c.sql;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().code, c.code);
        // Unique violations become a Conflict that carries just the message; the other kinds here
        // become a Database error that keeps the DbError inside.
        auto mapped = repository::RepositoryError::map_sql_error(r.error());
        if (c.kind == ErrorKind::UniqueViolation) {
            auto* conflict = std::get_if<repository::RepositoryError::Conflict>(&mapped.variant());
            ASSERT_NE(conflict, nullptr);
            EXPECT_EQ(conflict->message, c.message);
        } else {
            auto* database = std::get_if<repository::RepositoryError::Database>(&mapped.variant());
            ASSERT_NE(database, nullptr);
            EXPECT_EQ(database->error.message, c.message);
        }
    }
    // A statement that failed leaves its cached form usable.
    auto again = run([](Connection& c) { return c.execute("INSERT INTO t (id, u) VALUES ($1, $2)", {3, "c"}); });
    EXPECT_TRUE(again.has_value()) << again.error().display();
}

TEST_P(Statements, QueriesThatFailGiveTheirErrorAndLeaveTheStatementUsable) {
    must(run([](Connection& c) { return c.execute_raw("INSERT INTO t (id) VALUES (1), (2), (3)"); }));
    // Fails where the second row is computed, after the first was read.
    const std::string fails_at_row_two =
        "SELECT id, CASE WHEN id = 2 THEN abs(id - 9223372036854775807 - 3) ELSE id END AS v FROM t WHERE id >= $1 ORDER BY id";
    struct Case {
        const char* what;
        std::string sql;
        Params params;
    };
    // In the last case ids 1, 2 and 3 are selected. For id 2 the argument of abs is 2 -
    // 9223372036854775807 - 3 = -9223372036854775808, whose absolute value does not fit 64 bits,
    // so the error arises while rows are being produced.
    const Case cases[] = {
        {"unknown table", "SELECT id FROM nowhere WHERE id = $1", {1}},
        {"value missing", "SELECT id FROM t WHERE id = $2", {1}},
        {"fails on a later row", fails_at_row_two, {1}},
    };
    for (const auto& c : cases) {
        auto rows = run([&](Connection& conn) { return conn.query(c.sql, c.params); });
        ASSERT_FALSE(rows.has_value()) << c.what;
        // The kind is Statement in all three cases, and the row already read is not returned as a
        // partial result.
        EXPECT_EQ(rows.error().kind, ErrorKind::Statement) << c.what;
        EXPECT_FALSE(rows.error().message.empty()) << c.what;
    }
    // The same statement runs again, on rows it does not fail on.
    auto later = run([&](Connection& conn) { return conn.query(fails_at_row_two, {3}); });
    ASSERT_TRUE(later.has_value()) << later.error().display();
    ASSERT_EQ(later->size(), 1u);
    // With $1 = 3 only id 3 is selected and takes the ELSE branch, so v is 3. A leftover of the
    // failed run, such as the old bound value 1, would give more rows or fail again.
    EXPECT_EQ(*(*later)[0].get<std::int64_t>("v"), 3);
}

// Four attempts insert ids 1 to 4, each ending differently. Only the last commits, so the final
// query shows at once whether any earlier one leaked a row.
TEST_P(Statements, TransactionsCommitOnSuccessAndRollBackOnFailure) {
    auto failed = run([](Connection& c) {
        return transaction(c, [](Connection& tx) -> tl::expected<void, DbError> {
            if (auto r = tx.execute("INSERT INTO t (id) VALUES (1)"); !r) return tl::unexpected(r.error());
            // Repeats the primary key to force a failure. The first insert succeeded, so its row
            // is missing at the end only if the whole transaction was rolled back.
            if (auto r = tx.execute("INSERT INTO t (id) VALUES (1)"); !r) return tl::unexpected(r.error());
            return {};
        });
    });
    EXPECT_FALSE(failed.has_value());
    auto threw = run([](Connection& c) {
        return transaction(c, [](Connection& tx) -> tl::expected<void, DbError> {
            (void)tx.execute("INSERT INTO t (id) VALUES (2)");
            throw std::runtime_error("boom");
        });
    });
    ASSERT_FALSE(threw.has_value());
    // An exception thrown in the body does not escape from transaction; it comes back as an error
    // carrying the exception's text.
    EXPECT_EQ(threw.error().message, "boom");
    // A transaction left open by a caller is ended when the connection goes back.
    must(run([](Connection& c) -> tl::expected<void, DbError> {
        // Opens the transaction by hand and never commits, so row 3 must vanish. Returning the
        // connection with it still open would let later work join it.
        if (auto r = c.execute_raw("BEGIN"); !r) return r;
        if (auto r = c.execute("INSERT INTO t (id) VALUES (3)"); !r) return tl::unexpected(r.error());
        return {};
    }));
    auto ok = run([](Connection& c) {
        return transaction(c, [](Connection& tx) { return tx.execute("INSERT INTO t (id) VALUES (4)"); });
    });
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    auto ids = run([](Connection& c) { return c.query("SELECT id FROM t ORDER BY id"); });
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ(*(*ids)[0].get<std::int64_t>("id"), 4);
}

TEST_P(Statements, PlaceholdersMayRepeatAndAppearOutOfOrder) {
    auto rows = run([](Connection& c) {
        // Values are matched by number, not by position: with $1 = 1 and $2 = 10 the sum is 10 + 1
        // + 10 = 21.
        return c.query("SELECT CAST($2 AS integer) + CAST($1 AS integer) + CAST($2 AS integer) AS total", {1, 10});
    });
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_EQ(*(*rows)[0].get<std::int64_t>("total"), 21);
}

TEST_P(Statements, ResultsOfEveryWidthAndLengthReadBackAfterAMove) {
    // Short and long texts, so that both inline and allocated strings move with their result.
    auto text_of = [](int id) { return id % 2 ? "short-" + std::to_string(id) : std::string(200, static_cast<char>('a' + id)); };
    // Odd ids get texts such as "short-1", even ids 200 copies of one letter (id 2 gives 'c'), and
    // n is ten times the id. Each value can thus be recomputed from the id when reading back.
    for (int id = 1; id <= 7; ++id) {
        auto ins = run([&](Connection& c) { return c.execute("INSERT INTO t (id, s, n) VALUES ($1, $2, $3)", {id, text_of(id), id * 10}); });
        ASSERT_TRUE(ins.has_value()) << ins.error().display();
    }
    struct Case {
        const char* sql;
        std::size_t rows;
    };
    // The shapes run from one column and one row up to all ten columns and seven rows.
    for (const Case& c : {Case{"SELECT id FROM t WHERE id = 1", 1}, Case{"SELECT id, s, n FROM t WHERE id <= 1", 1},
                          Case{"SELECT id, s FROM t WHERE id <= 2 ORDER BY id", 2}, Case{"SELECT id, s, n FROM t ORDER BY id", 7},
                          Case{"SELECT * FROM t ORDER BY id", 7}}) {
        auto fetched = run([&](Connection& conn) { return conn.query(c.sql); });
        ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
        // Move construction here and move assignment below are separate operations, and the rows
        // must survive both.
        Rows rows = std::move(*fetched);
        Rows moved;
        moved = std::move(rows);
        ASSERT_EQ(moved.size(), c.rows) << c.sql;
        int id = 0;
        for (auto row : moved) {
            ++id;
            EXPECT_EQ(*row.get<std::int64_t>("id"), id) << c.sql;
            // Not all queries select s and n, so the column is looked up first; reading an absent
            // one would be an error.
            if (moved.column_index("s")) {
                EXPECT_EQ(*row.get<std::string>("s"), text_of(id)) << c.sql;
            }
            if (moved.column_index("n")) {
                EXPECT_EQ(*row.get<std::int64_t>("n"), id * 10) << c.sql;
            }
        }
    }
}

TEST_P(Statements, ColumnsReadInAnyOrderFromACopiedResult) {
    std::optional<Rows> original = *run([](Connection& c) {
        return c.query("SELECT 1 AS a, 'second text, longer than a short string' AS b, NULL AS c, 'd' AS d");
    });
    const Rows copy = *original;  // the copy keeps its own texts
    // Destroys the source before the copy is read, so texts still shared with it would be left
    // dangling.
    original.reset();
    // One row object per order: where one lookup ends must not hide a column from the next.
    for (const auto& order : std::vector<std::vector<std::string>>{{"a", "b", "c", "d"}, {"d", "c", "b", "a"}, {"b", "a", "d", "a", "b"},
                                                                    {"d", "missing", "a", "d"}}) {
        // The row object is kept for the whole order so that its lookups follow one another. The
        // orders cover forward, backward, repeated names and a failed lookup in the middle, after
        // which "a" and "d" must still be found.
        auto row = copy[0];
        for (const auto& name : order) {
            if (name == "a") {
                EXPECT_EQ(*row.get<std::int64_t>("a"), 1);
            } else if (name == "b") {
                EXPECT_EQ(*row.get<std::string>("b"), "second text, longer than a short string");
            } else if (name == "c") {
                EXPECT_EQ(*row.get<std::optional<std::string>>("c"), std::nullopt);
            } else if (name == "d") {
                EXPECT_EQ(*row.get<std::string>("d"), "d");
            } else {
                EXPECT_EQ(row.get<std::string>(name).error().message, "no column \"" + name + "\" in the result");
            }
        }
    }
}

TEST_P(Statements, NumbersWrittenAsTextReadAsNumbersOnlyWhenWhole) {
    struct Case {
        const char* text;
        std::optional<double> value;  // nullopt: "not a number"
    };
    // A 1 with 80 zeros equals 1e80, and at 81 characters it checks that long digit strings are
    // not cut off. The string must outlive the loop because the case holds only a pointer into it.
    const std::string digits = "1" + std::string(80, '0');
    for (const Case& c : {Case{"1.5", 1.5}, Case{" 2", 2.0}, Case{"-0.25e2", -25.0}, Case{"1e999", std::nullopt}, Case{"1.5x", std::nullopt},
                          Case{"", std::nullopt}, Case{"x", std::nullopt}, Case{digits.c_str(), 1e80}}) {
        // The cast makes the column text on both backends, so get<double> has to parse it. A
        // leading space and an exponent are accepted; trailing characters, as in "1.5x", and
        // values beyond double's range, as in 1e999, are refused.
        auto rows = run([&](Connection& conn) { return conn.query("SELECT CAST($1 AS text) AS v", {std::string(c.text)}); });
        ASSERT_TRUE(rows.has_value()) << rows.error().display();
        auto v = (*rows)[0].get<double>("v");
        if (c.value) {
            ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
            EXPECT_EQ(*v, *c.value) << c.text;
        } else {
            ASSERT_FALSE(v.has_value()) << c.text;
            EXPECT_EQ(v.error().message, "column \"v\": not a number") << c.text;
        }
    }
}

// Creates one instance of each test per backend returned by test::backends(), with
// test::backend_name supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, Statements, ::testing::ValuesIn(test::backends()), test::backend_name);

}  // namespace
}  // namespace quelm_controller::db
