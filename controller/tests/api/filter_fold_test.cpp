// Query records folded into SQL conditions and run through each list's repository on both
// backends: the rows equal a plain in-memory evaluation of the same filter; hostile values
// are bound, never spliced; the SQL text depends only on the record's shape.
#include <gtest/gtest.h>

#include "list_fixture.hpp"

#include "api/list/configs.hpp"
#include "db/repository/ct_template.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/node.hpp"
#include "db/repository/template.hpp"
#include "db/repository/ve.hpp"
#include "db/repository/ve_template.hpp"
#include "db/repository/vn.hpp"
#include "db/repository/vn_template.hpp"

namespace quelm_controller::api::test {
namespace {

namespace c = db::condition;
namespace repo = db::repository;
using field::Field;
using schema::SortDirection;

// Percent-encodes a query value but leaves ':' and ',' alone, as they separate the operator and
// the list pieces. A quote (0x27) becomes %27.
std::string encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte such as 0xE6 would be negative in a signed char and make both
    // isalnum and the hex index invalid.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == ':' || ch == ',' || ch == '_') out += static_cast<char>(ch);
        else out += {'%', hex[ch >> 4], hex[ch & 15]};
    }
    return out;
}

// Takes the same two steps for each record type: split the query into pairs, then let the record
// accept or refuse them. A refusal comes back as the error, which the tests below check directly.
template <typename Record>
tl::expected<Record, quelm_common::serde::QueryError> read(const std::string& query) {
    return Record::read(quelm_common::serde::QueryPairs::parse(query));
}

// The shape of a record: member, operator and piece count of each present member.
class ShapeFolder {
public:
    template <typename Field, typename V>
    void fold_field(Field f, const std::optional<V>& v) {
        // An absent member adds nothing, so a query without filters has an empty shape. A present
        // one adds "key:operator:count;" and never its value, which lets two queries with
        // different values share a shape.
        if (!v) return;
        out += std::string(key(f)) + ":" + std::string(filter::text(v->op)) + ":" + std::to_string(count(*v)) + ";";
    }
    std::string out;

private:
    template <typename V>
    static std::size_t count(const V& v) {
        // Operators that hold a list are recognised by their `values` member. The piece count
        // belongs to the shape because a longer list needs more placeholders in the SQL text.
        if constexpr (requires { v.values; }) return v.values.size();
        else return 1;
    }
};

// Starts without a cursor and allows 200 rows, so that one page holds the whole result. The
// fixture must stay below that, or the comparison would miss rows.
list::PaginationParams all_rows(std::vector<schema::SortField> sort) { return {std::move(sort), std::nullopt, 200}; }

// Pairs each list's repository call with an evaluation in memory. Repository results are reduced
// to sets of id strings, which must be built in the same form as the ids of the fixture's rows.
class FilterFold : public ListFixture {
protected:
    // Runs `queries` through `Record`, folded with `Mapper` and listed by `list`; compares with
    // the in-memory evaluation over `rows`. A query that the record refuses is skipped
    // (the caller asserts refusals where it means them).
    template <typename Record, typename Mapper, typename List>
    void compare(const std::vector<std::string>& queries, const std::vector<Row>& rows, List list) {
        for (const auto& q : queries) {
            auto record = read<Record>(q);
            // Refusals are skipped without a failure, which is why compared_ counts the queries
            // that really ran.
            if (!record) continue;
            auto condition = db::filter::fold<Mapper>(*record);
            std::string text;
            db::Params params;
            // Rendered here only to look at the text and its parameters; the list call below gets
            // the condition itself and renders it again for its own statement.
            condition.render(text, params, GetParam());
            const auto shape = record->struct_fold(ShapeFolder{}).out;
            // emplace keeps the text that was stored first, so `known` is the earlier text
            // whenever the shape has been seen. The mapper's type name is part of the key because
            // equal shapes on different tables name different columns.
            auto [known, fresh] = sql_by_shape_.emplace(typeid(Mapper).name() + (":" + shape), text);
            EXPECT_EQ(known->second, text) << q << ": the SQL text depends on the values";
            // Checks both directions: no member present must give an empty condition, and a
            // present member must never vanish from it, which would list every row.
            EXPECT_EQ(condition.empty(), shape.empty()) << q;
            auto got = list(condition);
            ASSERT_TRUE(got.has_value()) << q << ": " << got.error();
            // The backend is passed on because the two differ in how "contains" treats letter
            // case.
            EXPECT_EQ(*got, expected_ids(*record, rows, postgres())) << q << " -> " << text;
            ++compared_;
        }
    }

    // Row counts of every table and the number of tables.
    std::vector<std::int64_t> census() {
        // Taken before and after the hostile queries. The row counts show inserts and deletes; the
        // last figure shows a table that was created or dropped.
        std::vector<std::int64_t> out;
        for (const char* t : {"nodes", "durable_tasks", "ves", "ve_templates", "vns", "ct_templates", "vn_templates"})
            out.push_back(*sql(std::string("SELECT COUNT(*) AS n FROM ") + t)[0].get<std::int64_t>("n"));
        // The SQLite figure counts every schema entry, indexes included, so it differs from the
        // PostgreSQL one. That does no harm, as a census is only compared with another from the
        // same backend.
        out.push_back(*sql(postgres() ? "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = 'public'"
                                      : "SELECT COUNT(*) AS n FROM sqlite_master")[0]
                           .get<std::int64_t>("n"));
        return out;
    }

    using Ids = tl::expected<std::set<std::string>, std::string>;
    // Carries a database error over as text and otherwise collects one id per row. As a set, the
    // result ignores row order and hides a row that is returned twice.
    template <typename Rows, typename Id>
    static Ids ids(Rows rows, Id id) {
        if (!rows) return tl::unexpected(rows.error().display());
        std::set<std::string> out;
        for (const auto& r : *rows) out.insert(id(r));
        return out;
    }

    Ids nodes(const c::Condition& f) {
        return ids(run(repo::node::NodeRepository::list_filtered(db(), f)), [](const auto& m) { return m.node_id; });
    }
    Ids tasks(const c::Condition& f) {
        return ids(run(repo::durable_task::DurableTaskRepository::list_filtered(db(), f)),
                   [](const auto& m) { return m.instance_uuid.to_string(); });
    }
    // The uuid alone does not identify a row here, so the node id is part of both the sort order
    // and the id.
    Ids ves(const c::Condition& f) {
        return ids(run(repo::ve::VeRepository::get_all_paginated(
                       db(), f, all_rows({{Field::uuid, SortDirection::asc}, {Field::node_id, SortDirection::asc}}))),
                   [](const auto& m) { return m.uuid + "/" + m.node_id; });
    }
    Ids ve_templates(const c::Condition& f) {
        // The rows come wrapped together with their tasks, so the id is taken from the inner
        // template.
        return ids(run(repo::ve_template::VeTemplateRepository::get_all_paginated_with_tasks(
                       db(), f, all_rows({{Field::uuid, SortDirection::asc}, {Field::node_id, SortDirection::asc}}))),
                   [](const auto& w) { return w.ve_template.uuid + "/" + w.ve_template.node_id; });
    }
    Ids vns(const c::Condition& f) {
        return ids(run(repo::vn::VnRepository::get_all_paginated(
                       db(), f, all_rows({{Field::name, SortDirection::asc}, {Field::node_id, SortDirection::asc}}))),
                   [](const auto& m) { return m.name + "/" + m.node_id; });
    }
    // This call returns a page object and not a plain range of rows, so the ids are collected here
    // instead of through ids().
    Ids ct_templates(const c::Condition& f) {
        auto page = run(repo::ct_template::CtTemplateRepository::get_all_paginated(
            db(), f, all_rows({{Field::name, SortDirection::asc}, {Field::node_id, SortDirection::asc}}), false));
        if (!page) return tl::unexpected(page.error().display());
        std::set<std::string> out;
        for (const auto& m : page->rows) out.insert(m.name + "/" + m.node_id);
        return out;
    }
    Ids vn_templates(const c::Condition& f) {
        auto page = run(repo::vn_template::VnTemplateRepository::list(
            db(), f, all_rows({{Field::name, SortDirection::asc}}), false));
        if (!page) return tl::unexpected(page.error().display());
        std::set<std::string> out;
        // The name alone is the id, as these rows are identified without a node.
        for (const auto& t : page->items) out.insert(t.name);
        return out;
    }
    Ids templates(const c::Condition& f) {
        // The query builder works on a connection, not on the pool, so it runs inside
        // run_blocking. The captured references stay valid because the call returns only when the
        // query is done.
        auto items = db().run_blocking([&](db::Connection& conn) {
            return repo::template_::TemplateRepository::build_and_execute_query(
                conn, f, all_rows({{Field::name, SortDirection::asc}, {Field::os_distro, SortDirection::asc}}));
        });
        return ids(std::move(items), [](const auto& t) { return t.name + "|" + t.os_distro + "|" + t.kind; });
    }

    // The unified template rows: container templates and VE templates with their computed kind.
    static std::vector<Row> unified(const std::vector<Row>& cts, const std::vector<Row>& vets) {
        std::vector<Row> out;
        // Both loops copy each row, so the per-table rows of the caller keep their stored kind and
        // can still be compared with their own lists.
        for (auto r : cts) {
            r.text["kind"] = "CT_OS_TEMPLATE";
            out.push_back(r);
        }
        for (auto r : vets) {
            const auto k = r.text["kind"];
            // CT becomes CT_VE_TEMPLATE and VM becomes VM_VE_TEMPLATE; a kind that is neither
            // falls back to VE_TEMPLATE.
            r.text["kind"] = k == "CT" ? "CT_VE_TEMPLATE" : k == "VM" ? "VM_VE_TEMPLATE" : "VE_TEMPLATE";
            out.push_back(r);
        }
        // The ids are rebuilt last because they contain the kind just computed, in the form
        // name|os_distro|kind that templates() gives.
        for (auto& r : out) r.id = r.text["name"] + "|" + r.text["os_distro"] + "|" + r.text["kind"];
        return out;
    }

    // Filled across all compare() calls of one test, so a shape is also checked between separate
    // query lists.
    std::map<std::string, std::string> sql_by_shape_;
    int compared_ = 0;
};

// Shared by the lists that filter on a name. The cases aim at LIKE wildcards that must match
// literally (%25 is a percent sign), the backslash (%5C), a quote, a non-ASCII letter (%C3%BC),
// empty values, and list pieces that are empty or repeated.
const std::vector<std::string> kNameQueries = {
    "",
    "name=a_b",
    "name=contains:a_b",
    "name=contains:100%25",
    "name=contains:",
    "name=in:a_b,,aXb",
    "name=in:a_b,a_b",
    "name=in:",
    "name=eq:",
    "name=contains:A",
    "name=contains:%C3%BC",
    "name=contains:_",
    "name=contains:b%5Cs",
    "name=eq:b%5Cs",
    "name=contains:x'y",
    "name=in:x'y,1000",
};

// Takes the first list by value and appends to that copy, so the shared name queries stay
// unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(FilterFold, EveryListMatchesTheInMemoryEvaluation) {
    const auto node_rows = add_nodes();
    const auto task_rows = add_tasks();
    const auto ve_rows = add_machines("ves");
    const auto vet_rows = add_machines("ve_templates");
    const auto vn_rows = add_vns();
    const auto ct_rows = add_ct_templates();
    const auto vnt_rows = add_vn_templates();
    using namespace schema;

    // compare() uses ASSERT, which leaves only compare() itself; the wrapper makes such a failure
    // end the test as well. The inner parentheses keep the commas of the template arguments from
    // splitting the macro's argument.
    ASSERT_NO_FATAL_FAILURE((compare<NodeStatusQuery, repo::node::NodeMapper>(
        with(kNameQueries, {"connection_state=in:CONNECTED,ERROR", "connection_state=ERROR&name=contains:0",
                            "connection_state=in:DISCONNECTED,DISCONNECTED"}),
        node_rows, [&](const auto& f) { return nodes(f); })));

    // The times probe one instant in several offsets: 02:03 at +02:00 and 19:03 of the day before
    // at -05:00 are both 00:03 UTC. %2B stands for the plus sign, which a query would otherwise
    // read as a space. Values with a seventh digit lie between two microseconds: .0000051 is after
    // .000005, so a bound value rounded to microseconds would wrongly match with "eq".
    ASSERT_NO_FATAL_FAILURE((compare<TaskResponseQuery, repo::durable_task::DurableTaskMapper>(
        {"", "status=in:COMPLETED,FAILED", "status=RUNNING&operation_type=in:start,stop", "operation_type=suspend",
         "resource_type=in:ve,node", "resource_id=in:r0,,r2", "resource_id=r1&node_id=a_b", "node_id=a_b",
         "node_id=in:1000,x'y", "node_id=eq:", "created_at=le:2025-01-01T00:03:00.000003Z",
         "created_at=lt:2025-01-01T00:03:00.000003Z", "created_at=ge:2025-01-01T02:03:00.000003%2B02:00",
         "created_at=gt:2024-12-31T19:03:00.000003-05:00", "created_at=eq:2025-01-01T00:05:00.000005Z",
         "created_at=eq:2025-01-01T01:05:00.000005%2B01:00", "created_at=eq:2025-01-01T00:05:00.0000051Z",
         "created_at=lt:2025-01-01T00:05:00.0000051Z", "created_at=le:2025-01-01T00:05:00.0000049Z",
         "created_at=ge:2025-01-01T00:05:00.0000049Z", "created_at=gt:2025-01-01T00:05:00.0000049Z",
         "created_at=lt:%2B262142-12-31T23:59:59Z", "created_at=gt:0001-01-01T00:00:00Z",
         "created_at=le:2025-01-01T00:04:00.000004Z&status=in:PENDING,CANCELLED,RUNNING"},
        task_rows, [&](const auto& f) { return tasks(f); })));

    // Used for machines and for their templates, since both lists read the same query record.
    // RUNNING, running and Running check that equality and lists keep letter case apart as the
    // evaluation in memory does.
    const std::vector<std::string> ve_queries =
        with(kNameQueries, {"kind=VM", "state=in:RUNNING,running", "state=Running", "node_id=n'2",
                            "os_distro=contains:_", "kind=CT&name=contains:b", "state=RUNNING&node_id=n1",
                            "node_id=in:n1,n'2,n1", "os_distro=in:,1000"});
    ASSERT_NO_FATAL_FAILURE((compare<VirtualEnvironmentQuery, repo::ve::VeMapper>(ve_queries, ve_rows, [&](const auto& f) { return ves(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<VirtualEnvironmentQuery, repo::ve_template::VeTemplateMapper>(
        ve_queries, vet_rows, [&](const auto& f) { return ve_templates(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<VirtualNetworkQuery, repo::vn::VnMapper>(with(kNameQueries, {"node_id=n1", "node_id=in:n'2&name=contains:a"}),
                                                     vn_rows, [&](const auto& f) { return vns(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<CtTemplateQuery, repo::ct_template::CtTemplateMapper>(kNameQueries, ct_rows,
                                                                  [&](const auto& f) { return ct_templates(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<VnTemplateQuery, repo::vn_template::VnTemplateMapper>(kNameQueries, vnt_rows,
                                                                  [&](const auto& f) { return vn_templates(f); })));
    // The expected rows merge two tables, so the kinds asked for are the computed ones and not
    // those stored in either table.
    ASSERT_NO_FATAL_FAILURE((compare<TemplateQuery, repo::template_::TemplateMapper>(
        with(kNameQueries, {"kind=CT_OS_TEMPLATE", "kind=in:VM_VE_TEMPLATE,CT_VE_TEMPLATE", "os_distro=contains:a",
                            "name=contains:a&kind=VM_VE_TEMPLATE", "kind=VE_TEMPLATE", "kind=CT"}),
        unified(ct_rows, vet_rows), [&](const auto& f) { return templates(f); })));
    // The lists above hold 165 queries: 19, 24, 25, 25, 18, 16, 16 and 22. More than 150 must have
    // run, so at most 14 may be refused before the test fails.
    EXPECT_GT(compared_, 150);

    // Spot checks of the evaluation itself: the wildcards and each backend's case rule.
    auto by_name = [&](const std::string& q) { return nodes(db::filter::fold<repo::node::NodeMapper>(*read<NodeStatusQuery>(q))).value(); };
    // n2 is the node that only a match without regard to letter case finds: SQLite's LIKE folds
    // ASCII letters, PostgreSQL's does not.
    const std::set<std::string> case_kept = {"n0", "n1"}, case_folded = {"n0", "n1", "n2"}, hundred = {"n3", "n4"};
    EXPECT_EQ(by_name("name=contains:a_b"), postgres() ? case_kept : case_folded);
    EXPECT_EQ(by_name("name=contains:100%25"), hundred);
    // Every text contains the empty text, so this filter must keep all nodes although a condition
    // is present.
    EXPECT_EQ(by_name("name=contains:").size(), fixture_names().size());
    const std::set<std::string> in_list = {"n0", "n1", "n9"};
    EXPECT_EQ(by_name("name=in:a_b,,aXb"), in_list);
}

TEST_P(FilterFold, HostileValuesAreBoundAndChangeNothing) {
    const auto node_rows = add_nodes();
    const auto task_rows = add_tasks();
    const auto ve_rows = add_machines("ves");
    const auto vet_rows = add_machines("ve_templates");
    const auto vn_rows = add_vns();
    const auto ct_rows = add_ct_templates();
    const auto vnt_rows = add_vn_templates();
    // Taken after the rows are added, so that only the queries below could change it.
    const auto before = census();
    using namespace schema;

    // The values cover quotes, backslashes, PostgreSQL placeholders and casts, LIKE wildcards,
    // closing brackets, multi-byte text and a very long run of quotes. None holds a comma, which
    // would split it into further pieces of an "in" list.
    std::vector<std::string> hostile = {"'", "'; DROP TABLE nodes;--", "\\", "\\'", "b\\", "$1", "$2::text", "%",
                                        "_", ")) OR 1=1 --", "\" OR \"\"=\"", "\xE6\x97\xA5\xE6\x9C\xAC'",
                                        "\xEF\xBF\xBD", std::string(4000, '\'') + "x"};
    // Builds two queries for each member and value, or three with "contains": the 14 values on
    // `name` alone give 42. Each operator keeps one shape over all values, so compare() also
    // proves that the SQL text stays the same for all of them.
    auto queries = [&](std::initializer_list<const char*> members, bool contains) {
        std::vector<std::string> out;
        for (const char* m : members)
            for (const auto& h : hostile) {
                out.push_back(std::string(m) + "=" + encode("eq:" + h));
                // The value stands on both sides of a harmless one, which tests a repeated piece
                // and a piece that follows a hostile one.
                out.push_back(std::string(m) + "=" + encode("in:" + h + ",x," + h));
                if (contains) out.push_back(std::string(m) + "=" + encode("contains:" + h));
            }
        return out;
    };
    ASSERT_NO_FATAL_FAILURE((compare<NodeStatusQuery, repo::node::NodeMapper>(queries({"name"}, true), node_rows,
                                                     [&](const auto& f) { return nodes(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<TaskResponseQuery, repo::durable_task::DurableTaskMapper>(queries({"resource_id", "node_id"}, false),
                                                                      task_rows, [&](const auto& f) { return tasks(f); })));
    // Only the name and the distribution are probed with "contains"; the other members get "eq"
    // and "in" alone, hence the separate call whose queries are appended.
    auto ve_probes = queries({"name", "os_distro"}, true);
    for (auto& q : queries({"kind", "state", "node_id"}, false)) ve_probes.push_back(q);
    ASSERT_NO_FATAL_FAILURE((compare<VirtualEnvironmentQuery, repo::ve::VeMapper>(ve_probes, ve_rows, [&](const auto& f) { return ves(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<VirtualEnvironmentQuery, repo::ve_template::VeTemplateMapper>(
        ve_probes, vet_rows, [&](const auto& f) { return ve_templates(f); })));
    auto vn_probes = queries({"name"}, true);
    for (auto& q : queries({"node_id"}, false)) vn_probes.push_back(q);
    ASSERT_NO_FATAL_FAILURE((compare<VirtualNetworkQuery, repo::vn::VnMapper>(vn_probes, vn_rows, [&](const auto& f) { return vns(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<CtTemplateQuery, repo::ct_template::CtTemplateMapper>(queries({"name"}, true), ct_rows,
                                                                  [&](const auto& f) { return ct_templates(f); })));
    ASSERT_NO_FATAL_FAILURE((compare<VnTemplateQuery, repo::vn_template::VnTemplateMapper>(queries({"name"}, true), vnt_rows,
                                                                  [&](const auto& f) { return vn_templates(f); })));
    auto template_probes = queries({"name", "os_distro"}, true);
    for (auto& q : queries({"kind"}, false)) template_probes.push_back(q);
    // The kind is computed for this list, so its probes test a bound value against an expression
    // as well as against plain columns.
    ASSERT_NO_FATAL_FAILURE((compare<TemplateQuery, repo::template_::TemplateMapper>(template_probes, unified(ct_rows, vet_rows),
                                                            [&](const auto& f) { return templates(f); })));

    // Closed sets refuse what they do not know before any statement exists.
    for (const auto& h : hostile) {
        EXPECT_FALSE(read<TaskResponseQuery>("status=" + encode(h)).has_value()) << h;
        // One known value in the list does not help: a single unknown piece refuses the whole
        // query.
        EXPECT_FALSE(read<NodeStatusQuery>("connection_state=" + encode("in:CONNECTED," + h)).has_value()) << h;
    }

    // Sort keys are refused; "after" values are bound as cursor values.
    for (const auto& h : hostile) {
        // The hostile text takes the place of the sort key here and of the direction below, since
        // both would become part of the SQL text and cannot be bound.
        list::PaginationQuery bad_sort{{h + ":asc"}, {}, std::nullopt, std::nullopt};
        EXPECT_FALSE(list::parse_pagination_query(bad_sort, list::pagination_config(list::PaginationList::ve)));
        list::PaginationQuery bad_direction{{"name:" + h}, {}, std::nullopt, std::nullopt};
        EXPECT_FALSE(list::parse_pagination_query(bad_direction, list::pagination_config(list::PaginationList::vn)));
        // Parsing accepts these values, as a cursor may hold any text. The rows are not compared:
        // the query only has to succeed, where a spliced quote would break the statement.
        list::PaginationQuery after{{"name:desc"}, {h, h, h}, 2, std::nullopt};
        auto params = list::parse_pagination_query(after, list::pagination_config(list::PaginationList::ve));
        ASSERT_TRUE(params) << params.error();
        auto page = run(repo::ve::VeRepository::get_all_paginated(db(), c::Condition::all(), *params));
        ASSERT_TRUE(page) << page.error().display();
        list::PaginationQuery vn_after{{}, {h, h}, 2, std::nullopt};
        auto vn_params = list::parse_pagination_query(vn_after, list::pagination_config(list::PaginationList::vn));
        ASSERT_TRUE(run(repo::vn::VnRepository::get_all_paginated(db(), c::Condition::all(), *vn_params)));
        list::PaginationQuery t_after{{"kind:asc"}, {h, h, h}, 2, std::nullopt};
        auto t_params = list::parse_pagination_query(t_after, list::pagination_config(list::PaginationList::template_));
        ASSERT_TRUE(db().run_blocking([&](db::Connection& conn) {
            return repo::template_::TemplateRepository::build_and_execute_query(conn, c::Condition::all(), *t_params);
        }));
    }
    // Equal figures show that no row was added or removed and no table dropped by anything above.
    EXPECT_EQ(census(), before);
}

QUELM_REPO_TEST_SUITE(FilterFold);

}  // namespace
}  // namespace quelm_controller::api::test
