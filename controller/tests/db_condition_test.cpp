#include "db/condition.hpp"
#include "db/repository/error.hpp"
#include "db_fixture.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

namespace quelm_controller::db {
namespace {

using namespace condition;

std::string render(const Condition& c, Params* params = nullptr, Backend backend = Backend::Postgres) {
    std::string sql;
    Params p;
    c.render(sql, p, backend);
    if (params) *params = p;
    return sql;
}

TEST(ConditionBuilder, WritesFixedNamesAndNumbersEveryValue) {
    struct Case {
        Condition condition;
        const char* sql;
        std::size_t params;
    };
    auto sub = Select("durable_tasks", {"resource_id"}).where(eq(Column("status"), Value("RUNNING")));
    const Case cases[] = {
        {Condition::all(), "1 = 1", 0},
        {Condition::any(), "1 = 0", 0},
        {and_({eq(Column("a"), Value(1))}), "a = $1", 1},
        {and_({eq(Column("a"), Value(1)), lt(Column("b"), Value(2)), le(Column("c"), Value(3))}), "(a = $1 AND b < $2 AND c <= $3)", 3},
        {or_({gt(Column("a"), Value(1)), and_({ge(Column("a"), Value(1)), ne(Column("b"), Value("x"))})}), "(a > $1 OR (a >= $2 AND b <> $3))", 3},
        {in(Column("state"), {Value("RUNNING"), Value("STOPPED")}), "state IN ($1, $2)", 2},
        {in(Column("state"), {}), "1 = 0", 0},
        {like(Column("name"), Value("web%")), "name LIKE $1 ESCAPE ''", 1},
        {eq(Column("operation_type"), Operand::enumeration(Value("start"), "operation_type")), "operation_type = CAST($1 AS operation_type)", 1},
        {eq(Column("progress"), Operand(Value("5")).cast("integer")), "progress = CAST($1 AS integer)", 1},
        {eq(Operand(Column("status")).cast("text"), Value("PENDING")), "CAST(status AS text) = $1", 1},
        {Condition::is_null(Column("completed_at")), "completed_at IS NULL", 0},
        {and_({eq(Column("node_id"), Value("n")), Condition::in(Column("uuid"), sub)}),
         "(node_id = $1 AND uuid IN (SELECT resource_id FROM durable_tasks WHERE status = $2))", 2},
    };
    for (const auto& c : cases) {
        Params params;
        EXPECT_EQ(render(c.condition, &params), c.sql);
        EXPECT_EQ(params.size(), c.params) << c.sql;
    }
    auto s = Select("ves", {"id", "name"}).where(eq(Column("node_id"), Value("n1"))).where(like(Column("name"), Value("a%")))
                 .order_by("name", Order::Asc).order_by("id", Order::Desc).limit(50).build(Backend::Sqlite);
    EXPECT_EQ(s.sql, "SELECT id, name FROM ves WHERE (node_id = $1 AND name LIKE $2) ORDER BY name ASC, id DESC LIMIT 50");
    ASSERT_EQ(s.params.size(), 2u);
    EXPECT_EQ(s.params[1], Value("a%"));
}

TEST(KeysetCondition, GrowsOneAlternativePerUsableField) {
    auto continuation = Condition::any();
    auto prefix = Condition::all();
    repository::apply_cursor_condition(continuation, prefix, Order::Asc, "name", Value("b"));
    EXPECT_EQ(render(continuation), "name > $1");
    repository::apply_cursor_condition(continuation, prefix, Order::Desc, "id", Value("u"));
    Params params;
    EXPECT_EQ(render(continuation, &params), "(name > $1 OR (name = $2 AND id < $3))");
    EXPECT_EQ(params, (Params{Value("b"), Value("b"), Value("u")}));
}

TEST(KeysetCondition, OnlyStringCursorValuesOfTheColumnsKindAreUsable) {
    using repository::CursorKind;
    using nlohmann::json;
    auto id = *quelm_common::uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    struct Case {
        json cursor;
        CursorKind kind;
        std::optional<Value> expected;
    };
    const Case cases[] = {
        {"b", CursorKind::Text, Value("b")},
        {"", CursorKind::Text, Value("")},
        {7, CursorKind::Text, std::nullopt},
        {nullptr, CursorKind::Text, std::nullopt},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", CursorKind::Uuid, Value(id)},
        {"67e5504410b1426f9247bb680e5fe0c8", CursorKind::Uuid, Value(id)},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", CursorKind::Uuid, Value(id)},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", CursorKind::Uuid, Value(id)},
        {"not-a-uuid", CursorKind::Uuid, std::nullopt},
        {"2026-01-01T03:00:00+02:00", CursorKind::DateTime, Value(Timestamp::from_unix(1767229200))},
        {"2026-01-01", CursorKind::DateTime, std::nullopt},
        {json::array({"2026-01-01T00:00:00Z"}), CursorKind::DateTime, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = repository::cursor_value(c.cursor, c.kind);
        EXPECT_EQ(v, c.expected) << c.cursor.dump();
    }
    // A time value is bound in its UTC storage form, whatever offset the cursor carried.
    auto at = repository::cursor_value("2026-01-01T03:00:00+02:00", CursorKind::DateTime);
    ASSERT_TRUE(at);
    EXPECT_EQ(bound_text(*at), "2026-01-01T01:00:00.000000+00:00");
}

// The same keyset pages, run by the database, against a brute-force reading of the sort order.
class KeysetPages : public ::testing::TestWithParam<Backend> {};

TEST_P(KeysetPages, ContinueStrictlyAfterTheCursorRow) {
    test::FreshDatabase fresh(GetParam());
    auto db = fresh.open();
    using RowT = std::tuple<std::string, std::int64_t, std::int64_t>;  // a, b, c
    std::vector<RowT> rows;
    for (const char* a : {"a", "b", "c"})
        for (std::int64_t b = 0; b < 3; ++b)
            for (std::int64_t c = 0; c < 3; ++c) rows.emplace_back(a, b, c);
    test::must(db.run_blocking([&](Connection& conn) -> tl::expected<void, DbError> {
        if (auto r = conn.execute_raw("CREATE TABLE k (a varchar NOT NULL, b integer NOT NULL, c integer NOT NULL)"); !r) return r;
        for (const auto& [a, b, c] : rows)
            if (auto r = conn.execute("INSERT INTO k (a, b, c) VALUES ($1, $2, $3)", {a, b, c}); !r) return tl::unexpected(r.error());
        return {};
    }));

    struct Case {
        std::vector<Order> orders;  // for a, b, c
        std::vector<std::optional<Value>> cursor;  // nullopt: a value that is not usable
    };
    const Case cases[] = {
        {{Order::Asc}, {Value("b")}},
        {{Order::Asc, Order::Asc}, {Value("b"), Value(1)}},
        {{Order::Asc, Order::Desc}, {Value("b"), Value(1)}},
        {{Order::Desc, Order::Asc, Order::Desc}, {Value("b"), Value(1), Value(2)}},
        {{Order::Asc, Order::Asc, Order::Asc}, {Value("b"), std::nullopt, Value(1)}},
        {{Order::Asc}, {std::nullopt}},
    };
    const Column columns[] = {"a", "b", "c"};
    for (const auto& c : cases) {
        auto continuation = Condition::any();
        auto prefix = Condition::all();
        for (std::size_t i = 0; i < c.cursor.size(); ++i)
            if (c.cursor[i]) repository::apply_cursor_condition(continuation, prefix, c.orders[i], columns[i], *c.cursor[i]);
        auto select = Select("k", {"a", "b", "c"}).where(continuation);
        // The sort fields, then the other columns to make the order total.
        std::vector<Order> full = c.orders;
        full.resize(3, Order::Asc);
        for (std::size_t i = 0; i < 3; ++i) select.order_by(columns[i], full[i]);
        auto st = select.build(GetParam());
        auto got = db.run_blocking([&](Connection& conn) { return conn.query(st.sql, st.params); });
        ASSERT_TRUE(got.has_value()) << st.sql << ": " << got.error().display();
        std::vector<RowT> page;
        for (auto r : *got) page.emplace_back(*r.get<std::string>("a"), *r.get<std::int64_t>("b"), *r.get<std::int64_t>("c"));

        // Expected: rows that come strictly after the cursor in the order of the usable fields.
        auto key = [&](const RowT& r, std::size_t i) -> Value {
            return i == 0 ? Value(std::get<0>(r)) : i == 1 ? Value(std::get<1>(r)) : Value(std::get<2>(r));
        };
        auto less = [](const Value& x, const Value& y) { return x.storage() < y.storage(); };
        std::vector<RowT> expected;
        bool any_usable = std::any_of(c.cursor.begin(), c.cursor.end(), [](const auto& v) { return v.has_value(); });
        for (const auto& r : rows) {
            int cmp = 0;
            for (std::size_t i = 0; i < c.cursor.size() && cmp == 0; ++i) {
                if (!c.cursor[i]) continue;
                auto v = key(r, i);
                if (v == *c.cursor[i]) continue;
                bool after = c.orders[i] == Order::Asc ? less(*c.cursor[i], v) : less(v, *c.cursor[i]);
                cmp = after ? 1 : -1;
            }
            if (any_usable && cmp > 0) expected.push_back(r);
        }
        std::stable_sort(expected.begin(), expected.end(), [&](const RowT& x, const RowT& y) {
            for (std::size_t i = 0; i < 3; ++i) {
                auto vx = key(x, i), vy = key(y, i);
                if (vx == vy) continue;
                return full[i] == Order::Asc ? less(vx, vy) : less(vy, vx);
            }
            return false;
        });
        EXPECT_EQ(page, expected) << st.sql;
    }
}

class Conditions : public ::testing::TestWithParam<Backend> {};

// Enumeration values compare as the type on PostgreSQL and as text on SQLite.
TEST_P(Conditions, EnumerationValuesMatchOnBothBackends) {
    test::FreshDatabase fresh(GetParam());
    auto db = fresh.open();
    auto st = Select("e", {"id"}).where(eq(Column("s"), Operand::enumeration(Value("CONNECTED"), "connection_state"))).build(GetParam());
    auto rows = db.run_blocking([&](Connection& c) -> tl::expected<Rows, DbError> {
        bool pg = c.is_postgres();
        if (pg)
            if (auto r = c.execute_raw("CREATE TYPE connection_state AS ENUM ('DISCONNECTED', 'CONNECTED')"); !r) return tl::unexpected(r.error());
        if (auto r = c.execute_raw("CREATE TABLE e (id integer NOT NULL, s connection_state NOT NULL)"); !r) return tl::unexpected(r.error());
        for (auto [id, s] : {std::pair{1, "DISCONNECTED"}, std::pair{2, "CONNECTED"}}) {
            auto r = c.execute(pg ? "INSERT INTO e (id, s) VALUES ($1, CAST($2 AS connection_state))" : "INSERT INTO e (id, s) VALUES ($1, $2)",
                               {id, s});
            if (!r) return tl::unexpected(r.error());
        }
        return c.query(st.sql, st.params);
    });
    ASSERT_TRUE(rows.has_value()) << st.sql << ": " << rows.error().display();
    ASSERT_EQ(rows->size(), 1u) << st.sql;
    EXPECT_EQ(*(*rows)[0].get<std::int64_t>("id"), 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, KeysetPages, ::testing::ValuesIn(test::backends()), test::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Conditions, ::testing::ValuesIn(test::backends()), test::backend_name);

}  // namespace
}  // namespace quelm_controller::db
