// The template endpoints through the built controller, on SQLite and on PostgreSQL: VN
// template administration with its change events at a webhook sink, the VE template list,
// read and deletion over templates that fake nodes reported, the container and unified
// template lists, the OpenAPI operations, and the lists while the database is down.
#include "vn_fake_nodes.hpp"

#include "../notification_sink.hpp"

#include <gtest/gtest.h>

#include <quelm/testing/http_send.hpp>

#include <cstdio>
#include <map>
#include <cstdlib>
#include <set>
#include <thread>

namespace quelm_controller::test {
namespace {

// Bare fixture that carries the backend parameter. A test on it builds its own controller from
// GetParam(), so rows from one test do not have to be expected in another.
class TemplateEndpoints : public ::testing::TestWithParam<db::Backend> {};

// With a batch size of one, an event does not have to wait for others to fill a batch. The period
// of 3600000 ms is one hour, far longer than the test, so the arrivals it waits for cannot hang on
// the timer.
std::string webhook_toml(unsigned short port) {
    return "[notification]\nurl = \"http://127.0.0.1:" + std::to_string(port) +
           "/hook\"\nhmac_key = \"k\"\nbatch_size = 1\nperiod_millis = 3600000\n";
}

// The (operation, id) of every vn_template event the sink received.
std::vector<std::pair<std::string, std::string>> vn_template_events(WebhookSink& sink) {
    std::vector<std::pair<std::string, std::string>> out;
    // Each webhook body is parsed as a JSON array of events. The result keeps arrival order across
    // requests and array order within one, which the indexed checks on events rely on.
    for (const auto& request : sink.requests())
        for (const auto& event : json::parse(request.body))
            if (event["kind"] == "quelm vn_template") out.emplace_back(event["operation"], event["object"]["id"]);
    return out;
}

TEST_P(TemplateEndpoints, VnTemplatesAreAdministeredWithOneEventPerWrite) {
    // The sink comes first because its port goes into the controller's configuration, and being
    // declared earlier it is also destroyed after the controller that sends to it.
    WebhookSink sink;
    ControllerProcess controller(GetParam());
    ControllerOptions options;
    options.extra_toml = webhook_toml(sink.port());
    ASSERT_TRUE(controller.start(options));

    // Comparing the whole text pins the key order and the defaults: a limit of 50, sorting by
    // name, a null count when with_count is not asked for and a null cursor on an empty page.
    EXPECT_EQ(controller.get("/v1/vn-templates").body,
              R"({"vn_templates":[],"meta":{"limit":50,"count":null,"cursor":null,)"
              R"("sort":[{"field":"name","direction":"asc"}]}})");

    // The surrounding blanks test trimming: the stored name is "lan-a", which is what makes the
    // second create of "lan-a" below a conflict.
    auto created = controller.post("/v1/vn-templates", {{"name", "  lan-a  "}});
    ASSERT_EQ(created.status, 201u) << created.body;
    json a = created.json();
    const std::string a_id = a["id"];
    EXPECT_EQ(a["name"], "lan-a");
    EXPECT_EQ(a["description"], "");
    EXPECT_EQ(a["config"], json::object());
    EXPECT_EQ(a["created_at"], a["updated_at"]);
    // A read must give back the same bytes as the create answer, so both have to serialize the
    // stored row alike.
    EXPECT_EQ(controller.get("/v1/vn-templates/" + a_id).body, created.body);

    // Refusals: no row, no event.
    auto taken = controller.post("/v1/vn-templates", {{"name", "lan-a"}});
    EXPECT_EQ(taken.status, 409u);
    EXPECT_EQ(taken.body, R"({"error":"VN template with this name already exists"})");
    // A name of blanks and a tab is empty once trimmed, so it is refused like an empty one.
    auto blank = controller.post("/v1/vn-templates", {{"name", " \t "}});
    EXPECT_EQ(blank.status, 400u);
    EXPECT_NE(blank.json().value("error", "").find("VN template name cannot be empty"), std::string::npos);
    // The body is valid JSON here, so the refusal can come from the content type alone.
    auto untyped = controller.request("POST", "/v1/vn-templates", R"({"name": "x"})", {{"content-type", "text/plain"}});
    EXPECT_EQ(untyped.status, 400u);
    EXPECT_EQ(untyped.body, R"({"error":"Expected request with `Content-Type: application/json`"})");
    auto broken = controller.request("POST", "/v1/vn-templates", "{");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_NE(broken.json().value("error", "").find("Failed to parse the request body as JSON"), std::string::npos);
    // An explicit null config is refused, whereas leaving config out is accepted and stored as an
    // empty object, as the first create showed.
    EXPECT_EQ(controller.request("POST", "/v1/vn-templates", R"({"name": "x", "config": null})").status, 400u);

    // The keys are sent out of order at both levels: b before a, and d before c inside a. The
    // answer must hold them sorted at each level, so the text is the same whichever backend stored
    // it.
    auto b_created = controller.post(
        "/v1/vn-templates", {{"name", "lan-b"}, {"description", "  second  "}, {"config", json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})")}});
    ASSERT_EQ(b_created.status, 201u) << b_created.body;
    const std::string b_id = b_created.json()["id"];
    EXPECT_NE(b_created.body.find(R"("description":"second","config":{"a":{"c":3,"d":2},"b":1})"), std::string::npos)
        << b_created.body;

    // A patch replaces config as a whole and does not merge it. The closing brace in the searched
    // text proves that the earlier keys a and b are gone, while the description, which the patch
    // leaves out, stays "second".
    auto replaced = controller.request("PATCH", "/v1/vn-templates/" + b_id, R"({"config": {"z": {"y": 1, "x": 2}}})");
    ASSERT_EQ(replaced.status, 200u) << replaced.body;
    EXPECT_NE(replaced.body.find(R"("config":{"z":{"x":2,"y":1}})"), std::string::npos) << replaced.body;
    EXPECT_EQ(replaced.json()["description"], "second");
    // The pause puts the two writes at different times, so that the strict comparison of
    // updated_at below cannot fail on equal timestamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An empty patch still counts as a write: it keeps the content and created_at, moves
    // updated_at forward and sends its own event, the second "updated" in the list at the end.
    auto renewed = controller.request("PATCH", "/v1/vn-templates/" + b_id, "{}");
    ASSERT_EQ(renewed.status, 200u);
    EXPECT_EQ(renewed.json()["config"], replaced.json()["config"]);
    EXPECT_EQ(renewed.json()["created_at"], replaced.json()["created_at"]);
    // The timestamps are compared as parsed times, because the order of their texts need not be
    // the order in time.
    EXPECT_GT(*quelm_common::datetime::parse_rfc3339(renewed.json()["updated_at"].get<std::string>()),
              *quelm_common::datetime::parse_rfc3339(replaced.json()["updated_at"].get<std::string>()));
    auto rename = controller.request("PATCH", "/v1/vn-templates/" + b_id, R"({"name": "lan-a"})");
    EXPECT_EQ(rename.status, 409u);
    EXPECT_FALSE(rename.json().value("error", "").empty());
    // A well-formed UUID that matches no row is answered with 404, while text that is no UUID at
    // all is refused with 400.
    const std::string unknown = "/v1/vn-templates/00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(controller.request("PATCH", unknown, "{}").body, R"({"error":"VN template not found"})");
    EXPECT_EQ(controller.get(unknown).status, 404u);
    EXPECT_EQ(controller.get("/v1/vn-templates/not-a-uuid").status, 400u);

    // Of ten simultaneous creates of one name exactly one succeeds.
    std::vector<unsigned> statuses(10);
    {
        // The vector of statuses has its full size before the threads start and each thread writes
        // its own element, so no lock is needed.
        std::vector<std::thread> racers;
        for (std::size_t i = 0; i < statuses.size(); ++i)
            racers.emplace_back([&, i] {
                // Each racer has its own client, so the requests do not queue behind one another
                // on a shared one.
                quelm_http_client::Client client;
                auto answer = quelm_testing::http_send(
                    controller.runtime(), client, "POST", controller.base_url() + "/v1/vn-templates",
                    {{"content-type", "application/json"}, {"x-auth-token", kAdminToken, true}}, R"({"name": "race"})");
                // A request that got no answer is recorded as 0. It then counts neither as 201 nor
                // as 409, and the totals below expose it.
                statuses[i] = answer ? answer->status : 0;
            });
        // The joins must come before the statuses are read, and also before the vector goes out of
        // scope, since destroying a joinable thread ends the process.
        for (auto& t : racers) t.join();
    }
    std::multiset<unsigned> seen(statuses.begin(), statuses.end());
    // One success and nine conflicts add up to the ten requests, so no racer may end with a server
    // error or without an answer.
    EXPECT_EQ(seen.count(201), 1u);
    EXPECT_EQ(seen.count(409), 9u) << controller.log();

    auto removed = controller.request("DELETE", "/v1/vn-templates/" + a_id);
    EXPECT_EQ(removed.status, 204u);
    EXPECT_EQ(removed.body, "");
    // Deleting is not silently repeatable: the second call finds no row and says so, and it must
    // not add a seventh event.
    EXPECT_EQ(controller.request("DELETE", "/v1/vn-templates/" + a_id).body, R"({"error":"VN template not found"})");

    // Created a, created b, updated b twice, created race, deleted a.
    std::vector<std::pair<std::string, std::string>> events;
    // Events arrive after the HTTP answers, so the test polls until six are there. The vector is
    // replaced on each attempt, which keeps repeated polls from adding up.
    EXPECT_TRUE(eventually_asked([&] {
        events = vn_template_events(sink);
        return events.size() >= 6;
    }));
    // The wait above ends at the sixth event. This extra time lets a surplus one arrive, for
    // example from a refused write, so that the exact count can catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    events = vn_template_events(sink);
    // The indexed checks below need six elements, hence the assertion. The lambda that collects
    // the events and raw bodies runs just when the assertion fails.
    ASSERT_EQ(events.size(), 6u) << [&] {
        std::string all;
        for (const auto& [op, id] : events) all += op + " " + id + "\n";
        for (const auto& r : sink.requests()) all += r.body + "\n";
        return all;
    }();
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"created", a_id}));
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"created", b_id}));
    EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"updated", b_id}));
    EXPECT_EQ(events[3], (std::pair<std::string, std::string>{"updated", b_id}));
    // The id of the race winner was not kept by the threads, so this event is checked by its
    // operation alone.
    EXPECT_EQ(events[4].first, "created");
    EXPECT_EQ(events[5], (std::pair<std::string, std::string>{"deleted", a_id}));
}

TEST_P(TemplateEndpoints, VnTemplateListPagesByCreationTime) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    std::vector<std::string> names = {"t-c", "t-a", "t-d", "t-b"};
    // The names are created out of alphabetical order, so a list sorted by name could not pass for
    // one sorted by time. The pause after each create keeps the creation times apart.
    for (const auto& name : names) {
        ASSERT_EQ(controller.post("/v1/vn-templates", {{"name", name}}).status, 201u);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    std::vector<std::string> seen;
    std::string after;
    // With four rows and a limit of three, the pages hold t-b, t-d, t-a, then t-c, then nothing.
    // The bound of five ends the loop even if the cursor fails to advance.
    for (int page = 0; page < 5; ++page) {
        auto reply = controller.get("/v1/vn-templates?sort=created_at:desc&limit=3&with_count=true" + after);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        json body = reply.json();
        // The count covers the matching rows and ignores the cursor, so it stays 4 on the short
        // second page and on the empty third one.
        EXPECT_EQ(body["meta"]["count"], 4);
        // The request names created_at alone. The list adds name as a second sort field, which
        // gives rows with equal times a fixed order and makes the cursor two values long.
        EXPECT_EQ(body["meta"]["sort"], json::parse(R"([{"field":"created_at","direction":"desc"},)"
                                                    R"({"field":"name","direction":"asc"}])"));
        if (body["vn_templates"].empty()) {
            EXPECT_TRUE(body["meta"]["cursor"].is_null());
            break;
        }
        for (const auto& t : body["vn_templates"]) seen.push_back(t["name"]);
        const auto& last = body["vn_templates"].back();
        const auto& cursor = body["meta"]["cursor"];
        // The cursor has one value for each sort field, taken from the last row of the page. The
        // size is asserted first because both elements are read below.
        ASSERT_EQ(cursor.size(), 2u);
        EXPECT_EQ(cursor[1], last["name"]);
        // The cursor and the row may write the same instant differently, so the two are parsed
        // before the comparison.
        EXPECT_EQ(*quelm_common::datetime::parse_rfc3339(cursor[0].get<std::string>()),
                  *quelm_common::datetime::parse_rfc3339(last["created_at"].get<std::string>()));
        after = "&after=" + cursor[0].get<std::string>() + "&after=" + cursor[1].get<std::string>();
        // A plus sign in a query string is read as a space, which would spoil a time offset such
        // as +00:00. The replacement text holds no plus itself, so the search comes to an end.
        for (std::size_t at = after.find('+'); at != std::string::npos; at = after.find('+')) after.replace(at, 1, "%2B");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"t-b", "t-d", "t-a", "t-c"}));
    EXPECT_EQ(controller.get("/v1/vn-templates?name=contains:-a").json()["vn_templates"].size(), 1u);
    // The default sort has the single field name, so two cursor values cannot be matched to it and
    // the request is refused before any value is interpreted.
    auto bad = controller.get("/v1/vn-templates?after=x&after=y");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, R"x({"error":"Cursor length (2) must match sort fields length (1)"})x");
}

// Templates as two nodes report them: VE templates (one uuid on both nodes, a VM template
// under two uuids), container templates, and one stored VE template of the kind "ct".
class ReportedTemplates : public TemplateEndpoints {
protected:
    // Brings both nodes up first and then stores five VE templates (two from each node and one by
    // SQL) and four container templates (two from each node). The counts in the tests below are
    // built on these numbers.
    void SetUp() override {
        controller_.emplace(GetParam());
        ASSERT_TRUE(controller_->start(with_fake_nodes({&n1_, &n2_})));
        // The pushes have to wait until the controller has subscribed to the node, since the
        // reports travel over that subscription.
        ASSERT_TRUE(n1_.wait_subscribed());
        ASSERT_TRUE(n2_.wait_subscribed());
        for (const auto* node : {&n1_, &n2_}) {
            // An ASSERT inside a helper returns from that helper alone. The wrapper carries the
            // failure on, so that setup stops here and does not continue with missing templates.
            ASSERT_NO_FATAL_FAILURE(push_ve(*node, {{"uuid", "tpl-1"}, {"name", "ubuntu"}, {"kind", "VE_KIND_VM"}, {"is_template", true},
                            {"os_distro", "22.04"}, {"description", "Ubuntu VM"}}));
            ASSERT_NO_FATAL_FAILURE(push_ve(*node, {{"uuid", "deb-" + node->id()}, {"name", "debian"}, {"kind", "VE_KIND_VM"},
                            {"is_template", true}, {"os_distro", "12"}, {"description", "Debian VM"}}));
        }
        // The two nodes agree on ubuntu-ct but report alpine under different distributions. In the
        // unified list the first becomes one entry with two places and the second becomes two
        // entries.
        ASSERT_NO_FATAL_FAILURE(push_cts(n1_, {ct("ubuntu-ct", "22.04"), ct("alpine", "20.04")}));
        ASSERT_NO_FATAL_FAILURE(push_cts(n2_, {ct("ubuntu-ct", "22.04"), ct("alpine", "22.04")}));
        // This row goes in by SQL because its kind is the lower-case "ct", unlike the VM kind in
        // the pushed reports. It exists on n1 alone, which the tests use for lookups on the wrong
        // node.
        auto seeded = controller().database().run_blocking([](db::Connection& c) {
            return c.execute(
                "INSERT INTO ve_templates (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, "
                "hostname, description, os_distro, extra, created_at, updated_at) VALUES ('n1', 'bb-1', 'busybox', "
                "'ct', 'STOPPED', 1, 1024, '[]', '[]', '[]', '', 'Busybox', '1.36', '{}', $1, $1)",
                {db::Value(db::Timestamp::now())});
        });
        ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
    }

    static json ct(std::string name, std::string distro) {
        return {{"name", std::move(name)}, {"description", "container"}, {"os_type", "linux"},
                {"os_distro", std::move(distro)}, {"arch", "ARCH_64"}, {"is_cached", true}};
    }

    void push_ve(const FakeNodeAgent& node, json ve) {
        // The path is built before the push because ve is moved into the event and its uuid can no
        // longer be read afterwards.
        const std::string path = "/v1/nodes/" + node.id() + "/ve-templates/" + ve["uuid"].get<std::string>();
        node.push({{"event_id", "ve-" + ve["uuid"].get<std::string>()}, {"event_type", "ve"}, {"ve", std::move(ve)}});
        // A push returns before the controller has stored the report, so the helper polls the read
        // endpoint until the template is there.
        ASSERT_TRUE(eventually_asked([&] { return controller().get(path).status == 200; })) << path;
    }

    void push_cts(const FakeNodeAgent& node, json items) {
        // The size is taken before items is moved into the event.
        const std::size_t expected = items.size();
        node.push({{"event_id", "ct-" + node.id()}, {"event_type", "ct_template_list"},
                   {"ct_template_list", {{"items", std::move(items)}}}});
        // Just the rows of this node are counted, so the templates of the other node neither
        // satisfy the wait nor disturb it. Each comparison adds 0 or 1 to the sum.
        ASSERT_TRUE(eventually_asked([&] {
            std::size_t mine = 0;
            json listed = controller().get("/v1/ct-templates").json();
            for (const auto& t : listed["templates"]) mine += t["node_id"] == node.id();
            return mine == expected;
        }));
    }

    ControllerProcess& controller() { return *controller_; }

    // The nodes are declared before the controller and therefore destroyed after it, so the
    // controller does not outlive the agents it is connected to.
    FakeNodeAgent n1_{"n1", 1500};
    FakeNodeAgent n2_{"n2"};
    std::optional<ControllerProcess> controller_;
};

TEST_P(ReportedTemplates, VeTemplatesListReadAndDelete) {
    // Both nodes report tpl-1, so the uuid alone cannot mark a position in the list. The cursor is
    // the pair of uuid and node: after (tpl-1, n1) comes the row of n2, and after (tpl-1, n2)
    // nothing is left.
    auto page = controller().get("/v1/ve-templates?limit=1&name=ubuntu");
    ASSERT_EQ(page.status, 200u) << page.body;
    json body = page.json();
    ASSERT_EQ(body["templates"].size(), 1u);
    EXPECT_EQ(body["templates"][0]["node_id"], "n1");
    EXPECT_EQ(body["templates"][0]["is_template"], true);
    EXPECT_EQ(body["meta"]["cursor"], json({"tpl-1", "n1"}));
    body = controller().get("/v1/ve-templates?limit=1&name=ubuntu&after=tpl-1&after=n1").json();
    ASSERT_EQ(body["templates"].size(), 1u);
    EXPECT_EQ(body["templates"][0]["node_id"], "n2");
    EXPECT_EQ(controller().get("/v1/ve-templates?limit=1&name=ubuntu&after=tpl-1&after=n2").json()["templates"],
              json::array());
    json all = controller().get("/v1/ve-templates").json();
    // Two templates from each node and the seeded one make five. The same uuid on two nodes counts
    // as two rows here.
    EXPECT_EQ(all["templates"].size(), 5u);
    // Indexing a mutable JSON object yields null for an absent key too, so this holds whether meta
    // is null or left out.
    EXPECT_TRUE(all["meta"].is_null());
    // The count ignores the limit: four VM templates and one "ct" match although the page holds
    // two.
    EXPECT_EQ(controller().get("/v1/ve-templates?kind=in:VM,ct&with_count=true&limit=2").json()["meta"]["count"], 5);

    auto bad = controller().get("/v1/ve-templates?sort=vcpus:asc");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, R"({"details":"Invalid sort field: 'vcpus'. Valid fields: name, kind, uuid, node_id",)"
                        R"("error":"Invalid pagination parameters"})");

    // The uuid bb-1 exists, but on n1. A template is found by node and uuid together, so asking n2
    // for it gives 404.
    auto missing = controller().get("/v1/nodes/n2/ve-templates/bb-1");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"VE template not found","node_id":"n2","template_id":"bb-1"})");
    // With with_tasks the key is present even when there are no tasks, as an empty array. Without
    // it the key is missing altogether.
    auto read = controller().get("/v1/nodes/n1/ve-templates/bb-1?with_tasks=true");
    ASSERT_EQ(read.status, 200u);
    EXPECT_EQ(read.json()["kind"], "ct");
    EXPECT_EQ(read.json()["tasks"], json::array());
    EXPECT_FALSE(controller().get("/v1/nodes/n1/ve-templates/bb-1").json().contains("tasks"));

    // Deletion is asynchronous: the answer is 202 with the task that will carry it out. The checks
    // down to the task listing need that task to be still unfinished.
    auto deleted = controller().request("DELETE", "/v1/nodes/n1/ve-templates/tpl-1");
    ASSERT_EQ(deleted.status, 202u) << deleted.body;
    json task = deleted.json();
    const std::string id = task["task_id"];
    EXPECT_EQ(task["parameters"], json({{"type", "DeleteVeTemplateTask_ca00994e-9e38-4f2a-ad9f-17bf6c9df835"},
                                        {"value", {{"node_id", "n1"}, {"request", {{"uuid", "tpl-1"}}}}}}));
    EXPECT_EQ(task["resource_type"], "ve_template");
    EXPECT_EQ(task["operation_type"], "delete");
    // A second request during the deletion starts no new task. It is refused and names the running
    // one, so a caller can follow that instead.
    auto again = controller().request("DELETE", "/v1/nodes/n1/ve-templates/tpl-1");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.json()["task_id"], id);
    // The running deletion shows with this template on this node only.
    auto running = controller().get("/v1/nodes/n1/ve-templates/tpl-1?with_tasks=true").json()["tasks"];
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]["task_id"], id);
    EXPECT_EQ(controller().get("/v1/nodes/n2/ve-templates/tpl-1?with_tasks=true").json()["tasks"], json::array());
    std::vector<std::size_t> listed;
    json with_tasks = controller().get("/v1/ve-templates?name=ubuntu&with_tasks=true").json();
    for (const auto& t : with_tasks["templates"]) listed.push_back(t["tasks"].size());
    // The rows come in node order for the shared uuid, so n1 shows the one running task and n2
    // shows none.
    EXPECT_EQ(listed, (std::vector<std::size_t>{1, 0}));

    EXPECT_EQ(md::text(finished_task(controller(), id).status), "COMPLETED");
    auto calls = n1_.calls("DeleteVe");
    // Two DELETE requests were sent, yet the node may see one call, which proves that the refused
    // request never reached it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"]["ve"]["uuid"], "tpl-1");
    EXPECT_FALSE(calls[0]["metadata"].value("x-task-id", "").empty());
}

TEST_P(ReportedTemplates, ContainerAndUnifiedLists) {
    auto cts = controller().get("/v1/ct-templates");
    ASSERT_EQ(cts.status, 200u);
    json ct_body = cts.json();
    // Without paging parameters this list has no meta key at all, in contrast to the VN template
    // list, which sends one even when called bare.
    EXPECT_FALSE(ct_body.contains("meta"));
    ASSERT_EQ(ct_body["templates"].size(), 4u);
    EXPECT_EQ(ct_body["templates"][0]["name"], "alpine");
    EXPECT_EQ(ct_body["templates"][0]["arch"], "ARCH_64");
    EXPECT_EQ(ct_body["templates"][0]["is_cached"], true);
    // Container templates are placed by name and node, so the cursor after the first ubuntu-ct is
    // (ubuntu-ct, n1) and the next page starts with the row of n2.
    json ct_page = controller().get("/v1/ct-templates?name=ubuntu-ct&limit=1").json();
    EXPECT_EQ(ct_page["meta"]["cursor"], json({"ubuntu-ct", "n1"}));
    EXPECT_EQ(controller().get("/v1/ct-templates?name=ubuntu-ct&after=ubuntu-ct&after=n1").json()["templates"][0]["node_id"],
              "n2");
    // A filter may be given once; repeating it is an error and is not read as a choice between two
    // names.
    EXPECT_EQ(controller().get("/v1/ct-templates?name=a&name=b").status, 400u);

    auto unified = controller().get("/v1/templates");
    ASSERT_EQ(unified.status, 200u);
    json all = unified.json();
    EXPECT_FALSE(all.contains("meta"));
    std::map<std::pair<std::string, std::string>, json> items;
    // The map is keyed by name and kind, so the two alpine entries fall together in it. The number
    // of entries is therefore checked on the array and not on the map.
    for (const auto& t : all["templates"]) items[{t["name"], t["kind"]}] = t;
    // Nine stored templates group into six entries: ubuntu-ct, alpine 20.04, alpine 22.04, ubuntu,
    // debian and busybox.
    ASSERT_EQ(all["templates"].size(), 6u) << all.dump();
    // Objects in no defined order; each object writes "id" before "node_id".
    auto places = [](const json& t) {
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& o : t["objects"]) out.emplace(o["id"], o["node_id"]);
        return out;
    };
    using Places = std::set<std::pair<std::string, std::string>>;
    // A container template has no uuid, so its name serves as the id. For VE templates the id is
    // the uuid, which may be shared by the nodes, as for ubuntu, or differ between them, as for
    // debian.
    EXPECT_EQ(places(items[std::pair<std::string, std::string>("ubuntu-ct", "CT_OS_TEMPLATE")]), (Places{{"ubuntu-ct", "n1"}, {"ubuntu-ct", "n2"}}));
    EXPECT_EQ(places(items[std::pair<std::string, std::string>("debian", "VM_VE_TEMPLATE")]), (Places{{"deb-n1", "n1"}, {"deb-n2", "n2"}}));
    EXPECT_EQ(places(items[std::pair<std::string, std::string>("ubuntu", "VM_VE_TEMPLATE")]), (Places{{"tpl-1", "n1"}, {"tpl-1", "n2"}}));
    EXPECT_EQ(places(items[std::pair<std::string, std::string>("busybox", "VE_TEMPLATE")]), (Places{{"bb-1", "n1"}}));
    EXPECT_NE(unified.body.find(R"({"id":"bb-1","node_id":"n1"})"), std::string::npos);
    EXPECT_EQ((items[{"debian", "VM_VE_TEMPLATE"}]["description"]), "Debian VM");

    // An unknown kind in a plain filter matches nothing and gives an empty list with 200, whereas
    // the contains operator on kind is refused with 400 below.
    EXPECT_EQ(controller().get("/v1/templates?kind=CT").body, R"({"templates":[]})");
    EXPECT_EQ(controller().get("/v1/templates?kind=VE_TEMPLATE").json()["templates"].size(), 1u);
    // Three container entries, alpine counting twice, and the two VM entries ubuntu and debian
    // make five. Busybox has the third kind and is left out.
    EXPECT_EQ(controller().get("/v1/templates?kind=in:CT_OS_TEMPLATE,VM_VE_TEMPLATE").json()["templates"].size(), 5u);
    auto contains = controller().get("/v1/templates?kind=contains:CT");
    EXPECT_EQ(contains.status, 400u);
    EXPECT_NE(contains.body.find("Cannot use 'contains' with enums"), std::string::npos) << contains.body;

    // One name under two distributions, page by page.
    std::vector<std::string> distros;
    std::string after;
    // The cursor is (name, os_distro): the pages give alpine 20.04, alpine 22.04 and then nothing.
    // The bound of four stops a cursor that does not advance.
    for (int page = 0; page < 4; ++page) {
        json body = controller().get("/v1/templates?name=alpine&limit=1&with_count=true" + after).json();
        if (body["templates"].empty()) {
            EXPECT_TRUE(body["meta"]["cursor"].is_null());
            EXPECT_EQ(body["meta"]["count"], 0);
            break;
        }
        distros.push_back(body["templates"][0]["os_distro"]);
        EXPECT_EQ(body["meta"]["cursor"], json({"alpine", distros.back()}));
        // The count here follows the page: it is 1 on the first page although two entries match,
        // and 0 on the empty last page. The VN template list instead repeats its full total.
        EXPECT_EQ(body["meta"]["count"], 1);
        after = "&after=alpine&after=" + distros.back();
    }
    EXPECT_EQ(distros, (std::vector<std::string>{"20.04", "22.04"}));
}

TEST_P(TemplateEndpoints, OpenApiDescribesTheFifteenOperations) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    json doc = controller.get("/api-docs/openapi.json", nullptr).json();
    // One expected operation. The parameters and responses are compared as complete ordered lists,
    // so an extra, missing or moved entry in the document fails the test.
    struct Op {
        std::string method, path, id, tag;
        std::vector<std::string> parameters;
        std::vector<std::string> responses;
    };
    const std::vector<std::string> page = {"sort", "after", "limit"};
    // Takes the first list by value and appends to that copy, so the shared paging list stays
    // unchanged for the other rows of the table.
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Parameters stand in the order of the document, for instance node_id before the paging ones
    // for the VNs of a node. Response codes stand in ascending order, as they are read back from
    // the document.
    const std::vector<Op> ops = {
        {"get", "/v1/vns", "list_vns", "vns", plus(page, {"name", "node_id"}), {"200", "400", "422"}},
        {"get", "/v1/nodes/{node_id}/vns", "list_node_vns", "vns", plus(plus({"node_id"}, page), {"name"}),
         {"200", "400", "404", "422"}},
        {"get", "/v1/nodes/{node_id}/vns/{name}", "get_node_vn", "vns", {"node_id", "name", "with_tasks"},
         {"200", "400", "404", "422"}},
        {"post", "/v1/nodes/{node_id}/vns/create", "create_node_vn", "vns", {"node_id"},
         {"202", "400", "404", "422", "500"}},
        {"post", "/v1/nodes/{node_id}/vns/{vn_name}/delete", "delete_node_vn", "vns", {"node_id", "vn_name"},
         {"202", "400", "404", "422", "500"}},
        {"get", "/v1/vn-templates", "list_vn_templates", "vn_templates", plus(page, {"name"}),
         {"200", "400", "422", "500"}},
        {"post", "/v1/vn-templates", "create_vn_template", "vn_templates", {}, {"201", "400", "409", "422", "500"}},
        {"get", "/v1/vn-templates/{id}", "get_vn_template", "vn_templates", {"id"}, {"200", "400", "404", "422", "500"}},
        {"patch", "/v1/vn-templates/{id}", "update_vn_template", "vn_templates", {"id"},
         {"200", "400", "404", "409", "422", "500"}},
        {"delete", "/v1/vn-templates/{id}", "delete_vn_template", "vn_templates", {"id"},
         {"204", "400", "404", "422", "500"}},
        {"get", "/v1/ve-templates", "list_ve_templates", "ve_templates",
         plus(page, {"name", "kind", "state", "node_id", "os_distro"}), {"200", "400", "422", "500"}},
        {"get", "/v1/nodes/{node_id}/ve-templates/{template_id}", "get_node_ve_template", "ve_templates",
         {"node_id", "template_id", "with_tasks"}, {"200", "400", "404", "422", "500"}},
        {"delete", "/v1/nodes/{node_id}/ve-templates/{template_id}", "delete_node_ve_template", "ve_templates",
         {"node_id", "template_id"}, {"202", "400", "404", "422", "500"}},
        {"get", "/v1/ct-templates", "list_ct_templates", "ct_templates", plus(page, {"name"}),
         {"200", "400", "422", "500"}},
        {"get", "/v1/templates", "list_templates", "templates", plus(page, {"name", "os_distro", "kind"}),
         {"200", "400", "422", "500"}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.method + " " + op.path);
        // Indexing a mutable JSON object creates missing keys, so the path and the method are
        // asserted to exist before they are read.
        ASSERT_TRUE(doc["paths"].contains(op.path));
        ASSERT_TRUE(doc["paths"][op.path].contains(op.method));
        const json& o = doc["paths"][op.path][op.method];
        EXPECT_EQ(o["operationId"], op.id);
        EXPECT_EQ(o["tags"], json({op.tag}));
        std::vector<std::string> parameters, responses;
        // An operation without parameters may leave the key out. The empty default then compares
        // equal to the empty list that create_vn_template expects.
        for (const auto& p : o.value("parameters", json::array())) parameters.push_back(p["name"]);
        for (const auto& [code, _] : o["responses"].items()) responses.push_back(code);
        EXPECT_EQ(parameters, op.parameters);
        EXPECT_EQ(responses, op.responses);
    }
    const json& schemas = doc["components"]["schemas"];
    // The schemas are checked for presence, so the document may define others as well. A missing
    // one is reported by name and the loop goes on.
    for (const char* name : {"VirtualNetwork", "VnWithTasks", "VirtualNetworkResponse", "VnsResponse",
                             "VnNotFoundResponse", "CreateVnRequest", "DeleteVnRequest", "VnName",
                             "CreateVnTemplateRequest", "UpdateVnTemplateRequest", "VnTemplate", "CtTemplate",
                             "CtTemplatesResponse", "Template", "TemplatesResponse", "VeTemplatesResponse",
                             "VeWithTasks", "VmOperationResponse", "NodeNotFoundResponse", "TaskResponse", "ListMeta"})
        EXPECT_TRUE(schemas.contains(name)) << name;
    EXPECT_EQ(schemas["VirtualNetwork"]["required"].size(), 18u);
    EXPECT_EQ(schemas["VirtualNetwork"]["properties"]["vlan_tag"]["minimum"], 0);
    EXPECT_EQ(schemas["CreateVnRequest"]["required"], json({"name", "kind"}));
    // The request schema sets no upper bound for vlan_tag, so a client generated from it will not
    // reject a large value itself.
    EXPECT_FALSE(schemas["CreateVnRequest"]["properties"]["vlan_tag"].contains("maximum"));
    // In the list answer vn_templates alone is required, so meta is optional by the schema.
    EXPECT_EQ(doc["paths"]["/v1/vn-templates"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]
                 ["required"],
              json({"vn_templates"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, TemplateEndpoints, ::testing::ValuesIn(db::test::backends()),
                         db::test::backend_name);
// Tests of the derived fixture form a suite of their own in GoogleTest and do not inherit the
// instantiation above, so they need this one to run.
INSTANTIATE_TEST_SUITE_P(Backends, ReportedTemplates, ::testing::ValuesIn(db::test::backends()),
                         db::test::backend_name);

// A PostgreSQL server of the test's own, stopped and started again while the controller runs.
class OwnServer {
public:
    // The process id in the directory name keeps test processes that run at the same time apart.
    OwnServer() : dir_(std::filesystem::temp_directory_path() / ("quelm-outage-" + std::to_string(::getpid()))) {
        // The script prints the connection URL on standard output. If it fails, the text is empty,
        // and the test checks for that before it goes on.
        url_ = shell(script() + " start " + dir_.string());
        while (!url_.empty() && url_.back() == '\n') url_.pop_back();
        // Takes the text between the last colon and the last slash: from a URL ending in
        // ":5433/db" it cuts the four characters 5433. An empty URL gives an empty port and no
        // exception.
        port_ = url_.substr(url_.rfind(':') + 1, url_.rfind('/') - url_.rfind(':') - 1);
    }
    ~OwnServer() {
        // The server has to stop before its directory is removed, since it keeps its data and log
        // there.
        shell(script() + " stop " + dir_.string());
        std::filesystem::remove_all(dir_);
    }
    const std::string& url() const { return url_; }
    void stop() { shell(script() + " stop " + dir_.string()); }
    void resume() {
        // The restart must use the same port, because the running controller keeps the URL it was
        // given at the start.
        const std::string options = "-c listen_addresses=127.0.0.1 -p " + port_ + " -c unix_socket_directories=" +
                                    dir_.string() + " -c fsync=off -c max_connections=300";
        // The existing data directory is started directly with pg_ctl. PostgreSQL refuses to run
        // as root, so root switches to the postgres user first. With -w the call waits up to 30
        // seconds for the server to accept connections.
        shell("if [ \"$(id -u)\" -eq 0 ]; then as='runuser -u postgres --'; else as=''; fi; $as "
              "/usr/lib/postgresql/15/bin/pg_ctl -D " + dir_.string() + "/data -l " + dir_.string() +
              "/server.log -w -t 30 -o '" + options + "' start >/dev/null");
    }

private:
    static std::string script() { return std::string(QUELM_SOURCE_DIR) + "/scripts/pg"; }
    // Returns what the command wrote to standard output. The exit status is dropped and a command
    // that cannot be launched gives an empty string, so callers have to judge success by the text
    // or by later behaviour.
    static std::string shell(const std::string& command) {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
            ::pclose(p);
        }
        return out;
    }
    std::filesystem::path dir_;
    std::string url_, port_;
};

TEST(TemplateEndpointsOutage, ListsAnswerDatabaseErrorWhilePostgresIsDown) {
    // Fewer than two backends means that PostgreSQL is not available to this run, and the outage
    // cannot be staged on SQLite.
    if (db::test::backends().size() < 2) GTEST_SKIP() << "QUELM_TEST_PG_URL is not set";
    OwnServer server;
    ASSERT_FALSE(server.url().empty());
    // A std::string must not be built from a null pointer, so the variable is read after the skip
    // above has dealt with the case where it is not set.
    const std::string saved = std::getenv("QUELM_TEST_PG_URL");
    ::setenv("QUELM_TEST_PG_URL", server.url().c_str(), 1);
    {
        // The controller is constructed while the variable points to the private server. The old
        // value is put back straight afterwards, so tests that run later in this process find the
        // shared server again.
        ControllerProcess controller(db::Backend::Postgres);
        ::setenv("QUELM_TEST_PG_URL", saved.c_str(), 1);
        ASSERT_TRUE(controller.start());
        // A good answer before the outage shows that the errors below come from the stopped server
        // and not from a controller that never reached it.
        ASSERT_EQ(controller.get("/v1/vns").status, 200u);
        server.stop();
        // These five lists share one error form with a fixed error text and some details. The
        // details are checked just for being there, since their wording comes from the failure
        // itself.
        for (const char* path : {"/v1/vns", "/v1/nodes/n1/vns?with_tasks=true", "/v1/ve-templates", "/v1/ct-templates",
                                 "/v1/templates"}) {
            SCOPED_TRACE(path);
            auto reply = controller.get(path);
            EXPECT_EQ(reply.status, 500u) << reply.body;
            EXPECT_EQ(reply.json()["error"], "Database error");
            EXPECT_FALSE(reply.json().value("details", "").empty());
        }
        // The VN template list has its own message and carries no details, hence the comparison of
        // the whole body.
        auto templates = controller.get("/v1/vn-templates");
        EXPECT_EQ(templates.status, 500u);
        EXPECT_EQ(templates.body, R"({"error":"Failed to list VN templates"})");
        // A single read names the node and the VN it was asked for, even though it could not look
        // up either.
        auto read = controller.get("/v1/nodes/n1/vns/a");
        EXPECT_EQ(read.status, 500u);
        EXPECT_EQ(read.body, R"({"error":"Database error","node_id":"n1","vn_id":"a"})");
        // The HTTP texts are general, so the log has to tell which fetch failed.
        EXPECT_TRUE(controller.wait_for_log("Failed to fetch VNs: "));
        EXPECT_TRUE(controller.wait_for_log("Failed to fetch unified templates: "));
        server.resume();
        // The same controller process must recover without a restart. The longer limit of 20
        // seconds leaves it time to replace its broken connections.
        EXPECT_TRUE(eventually_asked([&] { return controller.get("/v1/vns").status == 200u; }, std::chrono::seconds(20)));
    }
}

}  // namespace
}  // namespace quelm_controller::test
