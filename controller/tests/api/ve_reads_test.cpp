// The VE read and the two VE lists of the built controller over seeded rows, their answers
// while the database fails, and the nineteen VE routes' access checks.
#include "ve_endpoints_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace quelm_controller::test {
namespace {

using nlohmann::json;

// A suite of its own over the same helpers: the tests of VeEndpoints are not repeated, and the
// backends are instantiated for it separately at the end.
class VeReads : public VeEndpoints {};

TEST_P(VeReads, ReadAnswersTheRowOfTheNodeAskedFor) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    // The same uuid is seeded on two nodes under different names, so an answer that looked at the
    // uuid alone would show the wrong name for one of them.
    seed_ve(controller, "n1", "u-shared", "alpha");
    seed_ve(controller, "n2", "u-shared", "beta");
    seed_ve(controller, "n1", "u-only", "gamma");

    for (const auto& [node, name] : {std::pair{"n1", "alpha"}, std::pair{"n2", "beta"}}) {
        SCOPED_TRACE(node);
        auto reply = controller.get(std::string("/v1/nodes/") + node + "/ves/u-shared");
        ASSERT_EQ(reply.status, 200u) << reply.body;
        auto ve = reply.json();
        EXPECT_EQ(ve["name"], name);
        EXPECT_EQ(ve["node_id"], node);
        EXPECT_EQ(ve["uuid"], "u-shared");
        // Without with_tasks the member is missing altogether; when tasks are asked for and there
        // are none it is an empty array.
        EXPECT_FALSE(ve.contains("tasks"));
    }

    // Only RUNNING tasks of the VE on the node asked for.
    seed_task(controller, "n1", "u-only", "PENDING");
    // This task belongs to u-shared on n2, so the VE with the same uuid on n1 must still list
    // none.
    const std::string elsewhere = seed_task(controller, "n2", "u-shared", "RUNNING");
    EXPECT_EQ(controller.get("/v1/nodes/n1/ves/u-only?with_tasks=true").json()["tasks"], json::array());
    EXPECT_EQ(controller.get("/v1/nodes/n1/ves/u-shared?with_tasks=true").json()["tasks"], json::array());
    auto with = controller.get("/v1/nodes/n2/ves/u-shared?with_tasks=true").json();
    ASSERT_EQ(with["tasks"].size(), 1u);
    EXPECT_EQ(with["tasks"][0]["task_id"], elsewhere);
    EXPECT_FALSE(controller.get("/v1/nodes/n2/ves/u-shared?with_tasks=false").json().contains("tasks"));

    // The two 404 answers differ: an id that no node holds gives the first text, an id held by
    // another node gives the second, which also names the VE. Asking N1 for a VE of n1 shows that
    // node ids are compared with their case.
    auto missing = controller.get("/v1/nodes/n1/ves/nobody");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"Node VE not found","node_id":"n1"})");
    auto other = controller.get("/v1/nodes/N1/ves/u-only");
    EXPECT_EQ(other.status, 404u);
    EXPECT_EQ(other.body, R"({"error":"VE not found on the specified node","node_id":"N1","ve_id":"u-only"})");
    // Only true and false are taken for with_tasks; "yes" here and "1" in the list test are
    // refused.
    auto bad = controller.get("/v1/nodes/n1/ves/u-only?with_tasks=yes");
    EXPECT_EQ(bad.status, 400u);
}

// (uuid, node) of every listed VE.
using Key = std::pair<std::string, std::string>;
// Keeps the order of the answer, so the result can be used to check sorting as well as membership.
std::vector<Key> keys(const json& list) {
    std::vector<Key> out;
    for (const auto& ve : list["ves"]) out.emplace_back(ve["uuid"], ve["node_id"]);
    return out;
}

// Follows meta.cursor from the first page of `query` to the end.
std::vector<Key> walk(ControllerProcess& c, const std::string& path, const std::string& query) {
    std::vector<Key> out;
    std::string after;
    // The bound stops a cursor that never ends from hanging the test. Seven rows at one row a
    // page, the longest walk here, stay well below it.
    for (int page = 0; page < 20; ++page) {
        auto reply = c.get(path + "?" + query + after);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        auto body = reply.json();
        auto got = keys(body);
        out.insert(out.end(), got.begin(), got.end());
        // A null cursor marks the last page; an empty page ends the walk too.
        if (got.empty() || body["meta"]["cursor"].is_null()) break;
        after.clear();
        // Each value of the cursor becomes one "after" parameter, in the same order: ["u2","n2"]
        // gives &after=u2&after=n2. The values must be JSON strings, also for a numeric sort field
        // such as vcpus, or get would throw.
        for (const auto& value : body["meta"]["cursor"]) after += "&after=" + value.get<std::string>();
    }
    return out;
}

TEST_P(VeReads, ListsFilterSortAndPageEveryVeOnce) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    // uuid u3 on two nodes; names and vcpus tie across rows.
    const std::tuple<const char*, const char*, const char*, int> rows[] = {
        {"n1", "u5", "web", 4}, {"n2", "u3", "db", 2},   {"n1", "u3", "db", 2},   {"n1", "u1", "cache", 8},
        {"n2", "u4", "web", 1}, {"n2", "u2", "mail", 4}, {"n1", "u6", "proxy", 2}};
    // Seeded out of order, so that a sorted answer cannot come from the order of insertion.
    for (auto [node, uuid, name, vcpus] : rows) seed_ve(controller, node, uuid, name, vcpus);

    // With no list keys in the query the whole list comes back, ordered by uuid and then node_id,
    // and meta is null.
    auto plain = controller.get("/v1/ves");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_TRUE(plain.json()["meta"].is_null());
    EXPECT_EQ(keys(plain.json()), (std::vector<Key>{{"u1", "n1"}, {"u2", "n2"}, {"u3", "n1"}, {"u3", "n2"},
                                                    {"u4", "n2"}, {"u5", "n1"}, {"u6", "n1"}}));
    const json plain_body = plain.json();
    for (const auto& ve : plain_body["ves"]) EXPECT_FALSE(ve.contains("tasks"));

    // Paging falls back to the same two fields when no sort is given, and the cursor holds their
    // values from the last row of the page, here u2 on n2.
    auto two = controller.get("/v1/ves?limit=2");
    EXPECT_EQ(two.json()["meta"], json::parse(R"({"limit":2,"count":null,"cursor":["u2","n2"],
        "sort":[{"field":"uuid","direction":"asc"},{"field":"node_id","direction":"asc"}]})"));
    // The count covers all seven rows although the page holds one. On its own with_count does not
    // switch paging on, so meta stays null in the next check; an empty sort does, and yields the
    // two default fields.
    EXPECT_EQ(controller.get("/v1/ves?with_count=true&limit=1").json()["meta"]["count"], 7);
    EXPECT_TRUE(controller.get("/v1/ves?with_count=true").json()["meta"].is_null());
    EXPECT_EQ(controller.get("/v1/ves?sort=").json()["meta"]["sort"].size(), 2u);

    // Every walk visits each VE once, in its sort's order.
    const auto everything = keys(plain.json());
    // The visited rows are sorted before the comparison, so this checks that none is missed or
    // repeated, whatever the sort. The order itself is checked below.
    for (const char* query : {"limit=2", "limit=3&sort=name:desc", "limit=2&sort=vcpus:desc", "limit=2&with_tasks=true",
                              "limit=1&sort=node_id:desc&with_tasks=true"}) {
        SCOPED_TRACE(query);
        auto seen = walk(controller, "/v1/ves", query);
        auto sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, everything);
    }
    // Ties on vcpus fall back to uuid and node_id. The pages are u1 u2, u5 u3/n1, u3/n2 u6 and u4,
    // so a page ends between the two rows that share both vcpus and uuid; a cursor without node_id
    // would lose or repeat one of them.
    auto by_vcpus = walk(controller, "/v1/ves", "limit=2&sort=vcpus:desc");
    EXPECT_EQ(by_vcpus, (std::vector<Key>{{"u1", "n1"}, {"u2", "n2"}, {"u5", "n1"}, {"u3", "n1"}, {"u3", "n2"},
                                          {"u6", "n1"}, {"u4", "n2"}}));

    // Filters, and refusals of the list keys and of the filters.
    EXPECT_EQ(keys(controller.get("/v1/ves?name=web&node_id=n2").json()), (std::vector<Key>{{"u4", "n2"}}));
    EXPECT_EQ(keys(controller.get("/v1/ves?name=in:db,mail&os_distro=contains:deb").json()),
              (std::vector<Key>{{"u2", "n2"}, {"u3", "n1"}, {"u3", "n2"}}));
    auto bad_sort = controller.get("/v1/ves?sort=created_at:asc");
    EXPECT_EQ(bad_sort.status, 400u);
    EXPECT_EQ(bad_sort.body, R"({"details":"Invalid sort field: 'created_at'. Valid fields: name, kind, state, uuid, )"
                             R"(node_id, vcpus, memory","error":"Invalid pagination parameters"})");
    // One value against the default sort of two fields: a cursor has to give a value for every
    // sort field.
    auto lone_after = controller.get("/v1/nodes/n1/ves?after=u1");
    EXPECT_EQ(lone_after.status, 400u);
    // The raw string needs the delimiter x because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(lone_after.body, R"x({"details":"Cursor length (1) must match sort fields length (2)",)x"
                               R"("error":"Invalid pagination parameters"})");
    auto bad_filter = controller.get("/v1/ves?kind=gt:1");
    EXPECT_EQ(bad_filter.status, 400u);
    EXPECT_NE(bad_filter.body.find("Cannot use 'gt' with enums"), std::string::npos) << bad_filter.body;
    EXPECT_EQ(controller.get("/v1/ves?with_tasks=1").status, 400u);

    // The node's list: its own VEs whatever "node_id" the query names; node_id sorts too.
    EXPECT_EQ(keys(controller.get("/v1/nodes/n2/ves?node_id=n1").json()),
              (std::vector<Key>{{"u2", "n2"}, {"u3", "n2"}, {"u4", "n2"}}));
    // All rows share one node_id here, so the order rests on the fields after it, and the walk
    // must still reach all four VEs of n1.
    EXPECT_EQ(walk(controller, "/v1/nodes/n1/ves", "limit=1&sort=node_id:desc&sort=name:asc").size(), 4u);
    // An unknown node gives an empty list, not a 404.
    EXPECT_EQ(controller.get("/v1/nodes/ghost/ves").body, R"({"ves":[],"meta":null})");

    // With tasks: the RUNNING ve tasks of the row's own node and uuid.
    const std::string mine = seed_task(controller, "n1", "u3", "RUNNING");
    // A running task for the uuid u1, but on n2, where no such VE exists; it must not show up at
    // the u1 of n1. The PENDING task that follows has the right node but the wrong status.
    seed_task(controller, "n2", "u1", "RUNNING");
    seed_task(controller, "n1", "u1", "PENDING");
    // Written as plain SQL to set resource_type to 'vn'. The row matches u3 on n1 in status, node
    // and resource id, so only the resource type keeps it out of the list.
    sql(controller,
        "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, operation_type, "
        "resource_type, created_at, updated_at) VALUES ($1, 'Seeded', '{}', 'RUNNING', 'n1', 'u3', 'create', 'vn', "
        "$2, $2)",
        {db::Value(quelm_common::uuid::Uuid::new_v4().to_string()), db::Value(db::Timestamp::now())});
    auto listed = controller.get("/v1/nodes/n1/ves?with_tasks=true").json();
    ASSERT_EQ(listed["ves"].size(), 4u);
    for (const auto& ve : listed["ves"]) {
        SCOPED_TRACE(ve["uuid"].get<std::string>());
        if (ve["uuid"] == "u3") {
            ASSERT_EQ(ve["tasks"].size(), 1u);
            EXPECT_EQ(ve["tasks"][0]["task_id"], mine);
        } else {
            EXPECT_EQ(ve["tasks"], json::array());
        }
    }
}

// Takes the controller's store away and gives it back: PostgreSQL refuses the database's
// connections; SQLite loses the tables the endpoints read.
class Outage {
public:
    // Nothing is switched when the object is made or destroyed; the test calls begin() and end()
    // itself, and the controller must outlive this object.
    explicit Outage(ControllerProcess& c) : c_(c) {}
    void begin() { toggle(true); }
    void end() { toggle(false); }

private:
    // The ASSERT macros here leave only this function, so callers wrap begin() and end() in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void toggle(bool down) {
        if (c_.backend() == db::Backend::Postgres) {
            // The database name is whatever follows the last slash of the controller's URL.
            const std::string name = c_.database_url().substr(c_.database_url().rfind('/') + 1);
            // Goes through the server URL from the environment and not the controller's own, whose
            // database will be refusing connections when it has to be opened again.
            auto admin = db::make_database(std::getenv("QUELM_TEST_PG_URL"), db::PoolSettings{.max_connections = 1});
            ASSERT_TRUE(admin) << admin.error().display();
            auto done = admin->run_blocking([&](db::Connection& conn) -> tl::expected<void, db::DbError> {
                // New connections are barred before the old ones are ended; the other way round,
                // the controller could reconnect in between.
                auto allowed = conn.execute_raw("ALTER DATABASE " + name + " ALLOW_CONNECTIONS " + (down ? "false" : "true"));
                if (!allowed) return tl::unexpected(allowed.error());
                if (!down) return {};
                // Barring connections leaves open sessions alone, so those the controller already
                // holds have to be terminated. Giving the database back needs no such step.
                auto ended = conn.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                                        {db::Value(name)});
                if (!ended) return tl::unexpected(ended.error());
                return {};
            });
            ASSERT_TRUE(done) << done.error().display();
            return;
        }
        // Renaming makes the queries fail while the rows are kept for the way back. The nodes
        // table is included because migrate looks up its target there; durable_tasks stays in
        // place.
        for (const char* table : {"ves", "nodes"}) {
            const std::string away = std::string(table) + "_away";
            auto done = c_.database().run_blocking([&](db::Connection& conn) {
                return conn.execute_raw(down ? "ALTER TABLE " + std::string(table) + " RENAME TO " + away
                                             : "ALTER TABLE " + away + " RENAME TO " + table);
            });
            ASSERT_TRUE(done) << done.error().display();
        }
    }
    ControllerProcess& c_;
};

TEST_P(VeReads, DatabaseFailuresAnswer500AndPassOnceTheDatabaseIsBack) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(with_nodes({{"t1", "t1", "http://127.0.0.1:1", false}})));
    seed_ve(controller, "n1", "v", "alpha");
    Outage outage(controller);
    ASSERT_NO_FATAL_FAILURE(outage.begin());

    // The target lookup fails before any task is stored. That must be a 500 and not the 404 of an
    // unknown target, since nothing is known about the node.
    auto migrate = controller.post("/v1/nodes/n1/ves/v/migrate", json{{"target_node_id", "t1"}});
    EXPECT_EQ(migrate.status, 500u);
    EXPECT_EQ(migrate.json()["error"], "Failed to fetch target node");
    // The text of the details comes from the database and differs between backends, so it only has
    // to be there.
    EXPECT_FALSE(migrate.json()["details"].get<std::string>().empty());
    EXPECT_TRUE(controller.wait_for_log("Failed to fetch target node from database: "));
    auto read = controller.get("/v1/nodes/n1/ves/v");
    EXPECT_EQ(read.status, 500u);
    EXPECT_EQ(read.json()["error"], "Database error");
    EXPECT_TRUE(controller.wait_for_log("Failed to fetch VE v: "));
    for (const char* path : {"/v1/ves", "/v1/nodes/n1/ves?with_tasks=true", "/v1/ves?with_count=true"}) {
        SCOPED_TRACE(path);
        auto list = controller.get(path);
        EXPECT_EQ(list.status, 500u);
        EXPECT_EQ(list.json()["error"], "Database error");
        // Exactly two members, so the failed answer carries no partial list or meta beside the
        // error.
        EXPECT_EQ(list.json().size(), 2u);
    }
    EXPECT_TRUE(controller.wait_for_log("Failed to fetch all VEs: "));

    ASSERT_NO_FATAL_FAILURE(outage.end());
    // Polled, because the first reads after the outage may still meet a connection that was cut.
    EXPECT_TRUE(eventually_asked([&] { return controller.get("/v1/nodes/n1/ves/v").status == 200; }));
    EXPECT_EQ(controller.get("/v1/ves").json()["ves"].size(), 1u);
    // The same request as during the outage is now accepted. Had the failed one left a task
    // behind, the VE could be busy and the answer a 409.
    EXPECT_EQ(controller.post("/v1/nodes/n1/ves/v/migrate", json{{"target_node_id", "t1"}}).status, 202u);
}

// The nineteen routes with an example path each.
const std::pair<const char*, const char*> kRoutes[] = {
    {"GET", "/v1/ves"},
    {"GET", "/v1/nodes/n1/ves"},
    {"GET", "/v1/nodes/n1/ves/v"},
    {"POST", "/v1/nodes/n1/ves/create"},
    {"POST", "/v1/nodes/n1/ves/v/start"},
    {"POST", "/v1/nodes/n1/ves/v/stop"},
    {"POST", "/v1/nodes/n1/ves/v/delete"},
    {"POST", "/v1/nodes/n1/ves/v/migrate"},
    {"POST", "/v1/nodes/n1/ves/v/reboot"},
    {"POST", "/v1/nodes/n1/ves/v/restart"},
    {"POST", "/v1/nodes/n1/ves/v/pause"},
    {"POST", "/v1/nodes/n1/ves/v/resume"},
    {"POST", "/v1/nodes/n1/ves/v/suspend"},
    {"POST", "/v1/nodes/n1/ves/v/reset"},
    {"POST", "/v1/nodes/n1/ves/v/disks/add"},
    {"POST", "/v1/nodes/n1/ves/v/disks/1/remove"},
    {"POST", "/v1/nodes/n1/ves/v/ifaces/add"},
    {"POST", "/v1/nodes/n1/ves/v/ifaces/1/remove"},
    {"POST", "/v1/nodes/n1/ves/v/change"},
};

TEST_P(VeReads, EveryRouteWantsAnAdminToken) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    for (const auto& [method, path] : kRoutes) {
        SCOPED_TRACE(path);
        // The cast gives both elements of the list one type; with a bare nullptr the type of the
        // list could not be deduced.
        for (const char* token : {static_cast<const char*>(nullptr), "unknown-token"}) {
            // The body "{}" would be refused by create or disks/add for its missing members, so a
            // 401 there shows that the token is judged before the body.
            auto reply = controller.request(method, path, "{}", {}, token);
            EXPECT_EQ(reply.status, 401u);
            EXPECT_TRUE(reply.body.empty()) << reply.body;
            // An absent or unknown token gets a bare 401 without body or request id, whereas the
            // member's token, tried next, gets a 401 that has a text.
            EXPECT_FALSE(reply.header("x-request-id").has_value());
        }
        auto member = controller.request(method, path, "{}", {}, kMemberToken);
        EXPECT_EQ(member.status, 401u);
        EXPECT_EQ(member.body, "Missing or invalid authentication token");
    }
    // None of the refused requests may have stored a task, for any of the three kinds of caller.
    EXPECT_EQ(count(controller, "durable_tasks"), 0);
}

// Needed separately from the VeEndpoints instantiation: a parameterized suite runs only with the
// values given under its own name.
INSTANTIATE_TEST_SUITE_P(Backends, VeReads, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::test
