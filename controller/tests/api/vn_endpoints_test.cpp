// The VN endpoints through the built controller, on SQLite and on PostgreSQL: creation and
// deletion as node tasks on fake node agents, the body readers' refusals, the single read
// and the two lists over VNs that the nodes reported.
#include "vn_fake_nodes.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quelm_controller::test {
namespace {

// Empty fixture that only carries the database backend as test parameter. GetParam() hands it to
// each ControllerProcess, so every test body below runs once for each backend listed in the
// instantiations at the end.
class VnEndpoints : public ::testing::TestWithParam<db::Backend> {};

TEST_P(VnEndpoints, CreateAndDeleteRunAsNodeTasks) {
    // Declared before the controller, so it is destroyed after it: the fake node outlives the
    // process that talks to it.
    FakeNodeAgent n1("n1", 1500);
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(with_fake_nodes({&n1})));
    ASSERT_TRUE(n1.wait_subscribed());

    auto created = controller.post("/v1/nodes/n1/vns/create", {{"name", "net1"}, {"kind", "BRIDGED"}});
    ASSERT_EQ(created.status, 202u) << created.body;
    json task = created.json();
    // The id of the parent task. The two 409 answers below must name it, and finished_task follows
    // it to the end.
    const std::string id = task.value("task_id", "");
    EXPECT_EQ(task["operation_type"], "create");
    EXPECT_EQ(task["resource_type"], "vn");
    EXPECT_EQ(task["resource_id"], "net1");
    EXPECT_EQ(task["node_id"], "n1");
    EXPECT_EQ(task["status"], "RUNNING");
    EXPECT_EQ(task["parameters"]["type"], "CreateVnTask_28ff2574-fff7-45fc-8205-f68c5387cc23");
    // The stored request is the parsed one, not the posted text: only name and kind were sent, and
    // the optional fields appear with their defaults, "" and 0.
    EXPECT_EQ(task["parameters"]["value"]["request"],
              json({{"name", "net1"}, {"kind", "BRIDGED"}, {"description", ""}, {"bound_mac", ""}, {"vlan_tag", 0}}));

    // While it runs, the VN name on that node is taken for both operations; not on another node.
    auto again = controller.post("/v1/nodes/n1/vns/create", {{"name", "net1"}, {"kind", "BRIDGED"}});
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, R"({"error":"Task is already running for resource","task_id":")" + id + "\"}");
    auto early_delete = controller.post("/v1/nodes/n1/vns/net1/delete", json::object());
    EXPECT_EQ(early_delete.status, 409u);
    EXPECT_EQ(early_delete.json().value("task_id", ""), id);
    // The lock is on name and node together. n2 was not given to with_fake_nodes, yet the answer
    // is 202, since a create is accepted before its node is involved.
    EXPECT_EQ(controller.post("/v1/nodes/n2/vns/create", {{"name", "net1"}, {"kind", "BRIDGED"}}).status, 202u);

    const auto done = finished_task(controller, id);
    EXPECT_EQ(md::text(done.status), "COMPLETED");
    EXPECT_EQ(done.message, "done");
    auto create_calls = n1.calls("CreateVn");
    // One call in total, so the repeated create that got 409 never reached the node. An ASSERT,
    // because the lines below index element 0.
    ASSERT_EQ(create_calls.size(), 1u);
    EXPECT_EQ(create_calls[0]["request"]["vn"]["name"], "net1");
    EXPECT_EQ(create_calls[0]["request"]["vn"]["kind"], "VN_KIND_BRIDGED");  // the wire value 2
    // The node is given an id of its own in the call metadata: a well-formed UUID that differs
    // from the task id the REST client sees.
    const auto sub_task = create_calls[0]["metadata"].value("x-task-id", "");
    EXPECT_TRUE(quelm_common::uuid::parse(sub_task).has_value()) << sub_task;
    EXPECT_NE(sub_task, id);

    // The same request that got 409 above is accepted now, because the create has finished and no
    // longer holds the name. It must therefore stay after finished_task.
    auto deleted = controller.post("/v1/nodes/n1/vns/net1/delete", json::object());
    ASSERT_EQ(deleted.status, 202u) << deleted.body;
    json delete_task = deleted.json();
    EXPECT_EQ(delete_task["operation_type"], "delete");
    EXPECT_EQ(delete_task["resource_id"], "net1");
    // The posted body was an empty object, so the name in the stored request comes from the path.
    EXPECT_EQ(delete_task["parameters"],
              json({{"type", "DeleteVnTask_b232d77b-6e7f-4e1e-8766-ac3e3f512cb2"},
                    {"value", {{"node_id", "n1"}, {"request", {{"name", "net1"}}}}}}));
    EXPECT_EQ(md::text(finished_task(controller, delete_task["task_id"]).status), "COMPLETED");
    auto delete_calls = n1.calls("DeleteVn");
    ASSERT_EQ(delete_calls.size(), 1u);
    EXPECT_EQ(delete_calls[0]["request"]["vn"]["name"], "net1");
    EXPECT_FALSE(delete_calls[0]["metadata"].value("x-task-id", "").empty());

    // No kind check before the task: it fails without calling the node.
    auto weird = controller.post("/v1/nodes/n1/vns/create", {{"name", "net9"}, {"kind", "WEIRD"}});
    ASSERT_EQ(weird.status, 202u) << weird.body;
    const auto failed = finished_task(controller, weird.json()["task_id"]);
    EXPECT_EQ(md::text(failed.status), "FAILED");
    EXPECT_EQ(failed.message, "Failed to initiate VN creation: Invalid VN kind: WEIRD");
    // Still the one call from the first create. The count is taken after the task has failed, so a
    // late call for net9 would not be missed by reading too early.
    EXPECT_EQ(n1.calls("CreateVn").size(), 1u);
}

// Names from the path or the body go into log lines escaped, so one event stays one line.
TEST_P(VnEndpoints, RequestTextsAreEscapedInLogLines) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    // The path segment n%0A1 decodes to a real line feed, while the name brings one in through the
    // JSON body, so both sources are covered by one request.
    EXPECT_EQ(controller.post("/v1/nodes/n%0A1/vns/create", {{"name", "two\nlines"}, {"kind", "BRIDGED"}}).status, 202u);
    // In the expected text \\n is a backslash and the letter n, as escaped in the log. The last \n
    // is the real line end, which proves that the event stops there.
    EXPECT_TRUE(controller.wait_for_log("Creating VN 'two\\nlines' on node n\\n1\n"));
    EXPECT_EQ(controller.request("DELETE", "/v1/nodes/n%0A1/ve-templates/t%0D1").status, 202u);
    EXPECT_TRUE(controller.wait_for_log("Deleting VE template t\\r1 on node n\\n1\n"));
    // Searched only after both log lines have been seen, so the events in question are already in
    // the log when the raw form is found absent.
    EXPECT_EQ(controller.log().find("two\nlines"), std::string::npos);
}

TEST_P(VnEndpoints, BodyReadersRefuseBeforeAnyTaskIsStored) {
    FakeNodeAgent n1("n1", 0);
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(with_fake_nodes({&n1})));

    struct Row {
        std::string path;
        std::string body;
        unsigned status;
        std::string text;  // a part of the refusal
    };
    const std::string create = "/v1/nodes/n1/vns/create";
    const std::string remove = "/v1/nodes/n1/vns/net1/delete";
    // Broken JSON gives 400, and well-formed JSON of the wrong shape mostly 422. The exceptions
    // are arrays with too many elements: CreateVnRequest may come as an array of its 5 fields in
    // order, so 2 elements are a length error (422), but a sixth is trailing input (400), as is
    // the one element of [1] for a delete. vlan_tag must be an integer from 0 to 65535: 65536, -1,
    // 5.0 and "5" all fail.
    const std::vector<Row> refused = {
        {create, R"({"kind": "BRIDGED"})", 422, "missing field `name`"},
        {create, "{}", 422, "missing field `name`"},
        {create, R"({"name": "net1"})", 422, "missing field `kind`"},
        {create, R"({"name": "net1", "kind": "BRIDGED", "vlan_tag": 65536})", 422, "vlan_tag"},
        {create, R"({"name": "net1", "kind": "BRIDGED", "vlan_tag": -1})", 422, "vlan_tag"},
        {create, R"({"name": "net1", "kind": "BRIDGED", "vlan_tag": 5.0})", 422, "vlan_tag"},
        {create, R"({"name": "net1", "kind": "BRIDGED", "vlan_tag": "5"})", 422, "vlan_tag"},
        {create, R"({"name": "net1", "name": "net2", "kind": "BRIDGED"})", 422, "duplicate field `name`"},
        {create, R"({"name": null, "kind": "BRIDGED"})", 422, "name"},
        {create, R"(["net1", "BRIDGED"])", 422, "invalid length 2, expected struct CreateVnRequest with 5 elements"},
        {create, R"(["net1", "BRIDGED", null, null, null, null])", 400, "trailing characters"},
        {create, "{", 400, "Failed to parse the request body as JSON"},
        {remove, "[1]", 400, ""},
        {remove, "null", 422, "DeleteVnRequest"},
        {remove, R"("x")", 422, "DeleteVnRequest"},
        {remove, "1", 422, "DeleteVnRequest"},
        {remove, "", 400, ""},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.path + " " + row.body);
        auto reply = controller.request("POST", row.path, row.body, {{"content-type", "application/json"}});
        EXPECT_EQ(reply.status, row.status) << reply.body;
        // An empty text is found at position 0 in any body, so rows with "" check the status
        // alone.
        EXPECT_NE(reply.body.find(row.text), std::string::npos) << reply.body;
    }
    // The body is a valid create, so the content type alone can cause this refusal.
    auto untyped = controller.request("POST", create, R"({"name": "net1", "kind": "BRIDGED"})", {{"content-type", "text/plain"}});
    EXPECT_EQ(untyped.status, 415u);
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
    // Covers all refusals above, the 415 included. It has to come before the accepted requests,
    // which do store tasks.
    EXPECT_EQ(task_count(controller), 0u);

    // The counterparts of the refused rows: 65535 is the highest vlan_tag, null stands for an
    // absent optional field, unknown keys such as mtu and force are ignored, and an empty array is
    // a valid delete. Each row uses another name, so none can meet a 409 from a task still
    // running.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {create, R"({"name": "x1", "kind": "HOST_ONLY", "vlan_tag": 65535, "description": null})"},
        {create, R"(["x2", "BRIDGED", null, null, null])"},
        {create, R"({"name": "x3", "kind": "BRIDGED", "mtu": 9000})"},
        {"/v1/nodes/n1/vns/d1/delete", "{}"},
        {"/v1/nodes/n1/vns/d2/delete", R"({"force": true})"},
        {"/v1/nodes/n1/vns/d3/delete", "[]"},
    };
    for (const auto& [path, body] : accepted) {
        SCOPED_TRACE(path + " " + body);
        auto reply = controller.request("POST", path, body);
        EXPECT_EQ(reply.status, 202u) << reply.body;
    }
    auto stored = controller.post(create, {{"name", "x4"}, {"kind", "BRIDGED"}, {"vlan_tag", 65535}}).json();
    EXPECT_EQ(stored["parameters"]["value"]["request"]["vlan_tag"], 65535);
    // Six accepted rows plus x4 make 7: one stored task for each accepted request and none from
    // the refused ones.
    EXPECT_EQ(task_count(controller), accepted.size() + 1);
}

// VNs (a, n1), (b, n1) and (a, n2) as the two nodes report them.
class VnLists : public VnEndpoints {
protected:
    // The nodes must be subscribed before anything is pushed. An ASSERT inside push_vn leaves only
    // push_vn, so each call is wrapped in ASSERT_NO_FATAL_FAILURE to stop the setup as well.
    void SetUp() override {
        controller_.emplace(GetParam());
        ASSERT_TRUE(controller_->start(with_fake_nodes({&n1_, &n2_})));
        ASSERT_TRUE(n1_.wait_subscribed());
        ASSERT_TRUE(n2_.wait_subscribed());
        ASSERT_NO_FATAL_FAILURE(push_vn(n1_, {{"name", "a"}, {"kind", "VN_KIND_BRIDGED"}, {"description", "lan"},
                      {"bound_mac", "52:54:00:00:00:01"}, {"iface", "br0"}, {"ipv4", "10.0.0.1"},
                      {"ipv4_mask", "255.255.255.0"}, {"ipv4_dhcp", "10.0.0.10-10.0.0.99"}, {"vlan_tag", 42},
                      {"enabled", true}, {"ipv4_dhcp_enabled", true}, {"nat_enabled", true}}));
        // Sends name and kind only, unlike VN a on n1.
        ASSERT_NO_FATAL_FAILURE(push_vn(n1_, {{"name", "b"}, {"kind", "VN_KIND_HOST_ONLY"}}));
        ASSERT_NO_FATAL_FAILURE(push_vn(n2_, {{"name", "a"}, {"kind", "VN_KIND_HOST_ONLY"}}));
    }

    // Sends the VN as a node event, then polls the single read until it answers 200. Events are
    // handled in the background, so without this wait a test could list the VNs before they are
    // stored. Returns void because ASSERT_TRUE needs that.
    void push_vn(const FakeNodeAgent& node, json vn) {
        const std::string path = "/v1/nodes/" + node.id() + "/vns/" + vn["name"].get<std::string>();
        // Braced initializers are evaluated left to right, so the name is read for event_id before
        // vn is moved from. The "vn" entry has to stay last.
        node.push({{"event_id", "vn-" + vn["name"].get<std::string>()}, {"event_type", "vn"}, {"vn", std::move(vn)}});
        ASSERT_TRUE(eventually_asked([&] { return controller().get(path).status == 200; })) << path;
    }

    // Valid only once SetUp has filled the optional.
    ControllerProcess& controller() { return *controller_; }

    // The (name, node id) pairs of a list answer.
    static std::vector<std::pair<std::string, std::string>> pairs(const json& body) {
        // Keeps the order of the answer, so comparing the result checks sorting as well as
        // content.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& vn : body["vns"]) out.emplace_back(vn["name"], vn["node_id"]);
        return out;
    }

    // Every page of `query` (limit 1), each cursor fed back; the VNs in page order.
    std::vector<std::pair<std::string, std::string>> walk(const std::string& query) {
        std::vector<std::pair<std::string, std::string>> seen;
        std::string after;
        // Three VNs at limit 1 take four requests, the last one empty. The bound of 10 turns a
        // cursor that does not advance into a failure instead of an endless loop.
        for (int page = 0; page < 10; ++page) {
            // `query` is appended after limit=1, so it must be empty or start with "&".
            auto reply = controller().get("/v1/vns?limit=1" + query + after);
            EXPECT_EQ(reply.status, 200u) << reply.body;
            json body = reply.json();
            if (body["vns"].empty()) {
                EXPECT_TRUE(body["meta"]["cursor"].is_null()) << reply.body;
                return seen;
            }
            for (const auto& p : pairs(body)) seen.push_back(p);
            // Only the newest cursor may be sent, as its length must match the number of sort
            // fields. ["a","n1"] becomes "&after=a&after=n1"; the values are not URL-escaped,
            // which is enough for the plain names used here.
            after.clear();
            for (const auto& value : body["meta"]["cursor"]) after += "&after=" + value.get<std::string>();
        }
        ADD_FAILURE() << "no empty page";
        return seen;
    }

    // Members are destroyed in reverse order, so the controller goes first and both agents outlive
    // it.
    FakeNodeAgent n1_{"n1"};
    FakeNodeAgent n2_{"n2"};
    std::optional<ControllerProcess> controller_;
};

TEST_P(VnLists, SingleReadIsNameOrderedWithTheTasksOfExactlyThisVn) {
    auto reply = controller().get("/v1/nodes/n1/vns/a");
    ASSERT_EQ(reply.status, 200u);
    json body = reply.json();
    const std::regex millis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    // The times can't be known in advance: their format is checked, then they are spliced into the
    // expected body.
    const std::string created = body.value("created_at", ""), updated = body.value("updated_at", "");
    EXPECT_TRUE(std::regex_match(created, millis)) << created;
    EXPECT_TRUE(std::regex_match(updated, millis)) << updated;
    // Compared as raw text, so an added, dropped or reordered key fails. The ipv6 fields were
    // never pushed and still appear, as "" and false.
    EXPECT_EQ(reply.body, R"({"bound_mac":"52:54:00:00:00:01","created_at":")" + created +
                              R"(","description":"lan","enabled":true,"iface":"br0","ipv4":"10.0.0.1",)"
                              R"("ipv4_dhcp":"10.0.0.10-10.0.0.99","ipv4_dhcp_enabled":true,"ipv4_mask":"255.255.255.0",)"
                              R"("ipv6":"","ipv6_dhcp":"","ipv6_dhcp_enabled":false,"ipv6_mask":"","name":"a",)"
                              R"("nat_enabled":true,"node_id":"n1","updated_at":")" +
                              updated + R"(","vlan_tag":42})");

    // b exists on n1 only, so the lookup must use the node as well as the name.
    auto missing = controller().get("/v1/nodes/n2/vns/b");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"VN not found","node_id":"n2","vn_id":"b"})");

    // Only the RUNNING VN task of this name on this node: not another node's, not a PENDING
    // one, not a task of another resource type on the same identifier.
    const auto mine = seed_task(controller(), "a", "n1", md::ResourceType::vn, md::TaskStatus::RUNNING);
    // Kept for the list check below, where it belongs to the VN a on n2. The ids of the next two
    // tasks are dropped, as they must not show up anywhere.
    const auto other_node = seed_task(controller(), "a", "n2", md::ResourceType::vn, md::TaskStatus::RUNNING);
    seed_task(controller(), "a", "n1", md::ResourceType::vn, md::TaskStatus::PENDING);
    seed_task(controller(), "a", "n1", md::ResourceType::ve, md::TaskStatus::RUNNING);
    json with = controller().get("/v1/nodes/n1/vns/a?with_tasks=true").json();
    ASSERT_EQ(with["tasks"].size(), 1u) << with.dump();
    EXPECT_EQ(with["tasks"][0]["task_id"], mine);
    // Task records inside the read are name-ordered too.
    EXPECT_EQ(with["tasks"][0].begin().key(), "completed_at");
    // With tasks asked for but none running, the key is present with an empty array; with
    // with_tasks=false the key is left out.
    EXPECT_EQ(controller().get("/v1/nodes/n1/vns/b?with_tasks=true").json()["tasks"], json::array());
    EXPECT_FALSE(controller().get("/v1/nodes/n1/vns/a?with_tasks=false").json().contains("tasks"));

    // The lists join the same way.
    json listed = controller().get("/v1/vns?with_tasks=true").json();
    ASSERT_EQ(listed["vns"].size(), 3u);
    std::vector<std::vector<std::string>> attached;
    for (const auto& vn : listed["vns"]) {
        std::vector<std::string> ids;
        for (const auto& t : vn["tasks"]) ids.push_back(t["task_id"]);
        attached.push_back(ids);
    }
    // In list order: (a, n1) has its own task, (a, n2) the one seeded for n2, and (b, n1) none.
    EXPECT_EQ(attached, (std::vector<std::vector<std::string>>{{mine}, {other_node}, {}}));
}

TEST_P(VnLists, PagesWalkBothDirectionsByCursor) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Without limit or cursor everything comes on one page, and meta is null. The default order is
    // by name, then node_id.
    json all = controller().get("/v1/vns").json();
    EXPECT_EQ(pairs(all), (Pairs{{"a", "n1"}, {"a", "n2"}, {"b", "n1"}}));
    EXPECT_TRUE(all["meta"].is_null());
    EXPECT_FALSE(all["vns"][0].contains("tasks"));

    // The cursor holds the sort values of the last row on the page, and count stays null unless
    // asked for.
    auto first = controller().get("/v1/vns?limit=1");
    EXPECT_EQ(first.json()["meta"],
              json::parse(R"({"limit":1,"count":null,"cursor":["a","n1"],)"
                          R"("sort":[{"field":"name","direction":"asc"},{"field":"node_id","direction":"asc"}]})"));
    // The raw text is searched too, because here the key order counts: limit, count, cursor, sort,
    // not by name.
    EXPECT_NE(first.body.find(R"("meta":{"limit":1,"count":null,"cursor":["a","n1"],"sort":)"), std::string::npos);

    EXPECT_EQ(walk(""), (Pairs{{"a", "n1"}, {"a", "n2"}, {"b", "n1"}}));
    // Only the named field is reversed; node_id still breaks ties upwards, so a on n1 comes before
    // a on n2.
    EXPECT_EQ(walk("&sort=name:desc"), (Pairs{{"b", "n1"}, {"a", "n1"}, {"a", "n2"}}));
    // The direction is accepted in upper case. n2 comes first, and within n1 the names still rise
    // from a to b.
    EXPECT_EQ(walk("&sort=node_id:DESC"), (Pairs{{"a", "n2"}, {"a", "n1"}, {"b", "n1"}}));
    EXPECT_EQ(walk("&with_tasks=true"), (Pairs{{"a", "n1"}, {"a", "n2"}, {"b", "n1"}}));
    // The second row is (a, n2), so joining the tasks does not shift the page end.
    EXPECT_EQ(controller().get("/v1/vns?limit=2&with_tasks=true").json()["meta"]["cursor"], json({"a", "n2"}));

    auto bad_sort = controller().get("/v1/vns?sort=uuid:asc");
    EXPECT_EQ(bad_sort.status, 400u);
    EXPECT_EQ(bad_sort.body,
              R"({"details":"Invalid sort field: 'uuid'. Valid fields: name, node_id","error":"Invalid pagination parameters"})");
    // One value against the two default sort fields, name and node_id.
    auto short_cursor = controller().get("/v1/vns?after=a");
    EXPECT_EQ(short_cursor.status, 400u);
    EXPECT_EQ(short_cursor.json()["details"], "Cursor length (1) must match sort fields length (2)");
    EXPECT_EQ(controller().get("/v1/vns?limit=70000").status, 400u);
    // with_count alone does not turn paging on, so there is no meta to carry a count.
    EXPECT_TRUE(controller().get("/v1/vns?with_count=true").json()["meta"].is_null());
    // The count is of all VNs, not of the page or the rest: two rows follow (a, n1) and the limit
    // is 1, yet it is 3.
    EXPECT_EQ(controller().get("/v1/vns?with_count=true&limit=1&after=a&after=n1").json()["meta"]["count"], 3);

    EXPECT_EQ(pairs(controller().get("/v1/vns?name=contains:b").json()), (Pairs{{"b", "n1"}}));
    // No VN has the node n9, and a listed value without a match does no harm to the others.
    EXPECT_EQ(pairs(controller().get("/v1/vns?node_id=in:n2,n9").json()), (Pairs{{"a", "n2"}}));
    // The node of the path wins over a "node_id" key.
    EXPECT_EQ(pairs(controller().get("/v1/nodes/n1/vns?node_id=n2").json()), (Pairs{{"a", "n1"}, {"b", "n1"}}));
    // An unknown node gives an empty list, unlike the single read, which reports a missing VN as
    // an error.
    EXPECT_EQ(controller().get("/v1/nodes/nope/vns").body, R"({"vns":[],"meta":null})");
}

INSTANTIATE_TEST_SUITE_P(Backends, VnEndpoints, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);
// GoogleTest instantiates by suite name, so the line above does not cover the derived fixture;
// without this one the VnLists tests would not run.
INSTANTIATE_TEST_SUITE_P(Backends, VnLists, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::test
