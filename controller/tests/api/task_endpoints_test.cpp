// The task endpoints of the built controller, on SQLite and on PostgreSQL: the list with its
// filters, the single read, and the cleanup task with its change event.
#include "../notification_sink.hpp"
#include "controller_process.hpp"
#include "task_rows.hpp"

#include <quelm/common/datetime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace quelm_controller::api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quelm_controller::test::ControllerOptions;
using quelm_controller::test::ControllerProcess;
using quelm_controller::test::WebhookSink;
using quelm_testing::eventually;
using quelm_common::datetime::DateTime;

// The ids go into a set, so a comparison with the result does not depend on the order of the list.
// A missing "tasks" or "task_id" member makes at() throw, which fails the test.
std::set<std::string> task_ids(const json& list) {
    std::set<std::string> out;
    for (const auto& t : list.at("tasks")) out.insert(t.at("task_id").get<std::string>());
    return out;
}

// A query value: "+" of an offset written as its escape.
std::string query_time(const DateTime& t) {
    std::string text = quelm_common::datetime::format_rfc3339(t);
    // In a query string a plain "+" can be read as a space, which would break an offset such as
    // "+02:00"; it is sent as "%2B02:00". The next search starts at the "%" just written, so no
    // replacement is scanned as a "+" again.
    for (std::size_t at = text.find('+'); at != std::string::npos; at = text.find('+', at)) text.replace(at, 1, "%2B");
    return text;
}

// The parameter is the database backend: the suite at the end of the file runs each TEST_P here
// once for every value of db::test::backends().
class TaskEndpoints : public ::testing::TestWithParam<db::Backend> {};

TEST_P(TaskEndpoints, ListFiltersAndSingleRead) {
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start());
    // These reads have to come before the first store_task, as they expect an empty table. The
    // body is compared as raw text, which also pins the member order and that "meta" is written as
    // null and not left out.
    auto empty = controller.request("GET", "/v1/tasks");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"tasks":[],"meta":null})");
    // Text that is no UUID gets the same 404 as an unknown id. The log check below makes sure that
    // it is not handled as a failed database read.
    auto abc = controller.request("GET", "/v1/tasks/abc");
    EXPECT_EQ(abc.status, 404);
    EXPECT_EQ(abc.body, R"({"error":"Task not found","task_id":"abc"})");
    EXPECT_FALSE(controller.log().find("Failed to fetch task") != std::string::npos);
    // Well-formed but not stored. The refusal repeats the id exactly as it was sent, upper case
    // included, whereas a task that is found is answered with its id in lower case.
    const std::string unknown = "0B9F1E2A-0000-4000-8000-00000000ABCD";
    auto missing = controller.request("GET", "/v1/tasks/" + unknown);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"Task not found","task_id":")" + unknown + R"("})");

    // Taken once, so that the ages of the rows and the bound of the time filter are measured from
    // the same instant.
    const auto now = DateTime::now();
    const auto hours_ago = [&](int h) { return DateTime::from_unix(now.unix_seconds() - h * 3600); };
    auto& db = controller.database();
    // The four rows differ in status, resource, operation and age (3 h, 2 h, 1 h and none), so
    // that each filter below selects a subset that can be told from the others.
    const std::string start = store_task(db, {md::TaskStatus::RUNNING, "r1", md::ResourceType::ve,
                                              md::OperationType::start, "n1", hours_ago(3)});
    const std::string stop = store_task(db, {md::TaskStatus::COMPLETED, "r2", md::ResourceType::ve,
                                             md::OperationType::stop, "n1", hours_ago(2)});
    const std::string vn = store_task(db, {md::TaskStatus::FAILED, "net", md::ResourceType::vn,
                                           md::OperationType::create, "n2", hours_ago(1)});
    // This row has no node, so neither node_id filter below may return it.
    const std::string cleanup = store_task(db, {md::TaskStatus::PENDING, "tasks", md::ResourceType::task,
                                                md::OperationType::delete_, std::nullopt, now});

    // With refused set the answer has to be a 400 and expected is not looked at, hence the empty
    // sets in those rows.
    struct Case {
        std::string query;
        std::set<std::string> expected;  // with status 200
        bool refused = false;
    };
    // 9000 s is 2.5 hours, which falls between start (3 h old) and stop (2 h old). The bound is
    // written with the offset +02:00, so its clock reading is only half an hour behind the UTC
    // time of now. If the offset were dropped, "gt" would return cleanup alone; compared as
    // instants it returns stop, vn and cleanup.
    const std::string after_two_and_a_half =
        query_time(DateTime::from_unix(now.unix_seconds() - 9000, 0, 2 * 3600));
    // Status names are matched with their case and an unknown one is refused, while an unknown
    // node id such as "N1" just matches nothing. The operators depend on the field: resource_id
    // refuses "contains" and created_at refuses "in". Two filters are joined by "and", so stop
    // with vn is empty. The last row shows that limit, sort and after have no effect on this list:
    // all four tasks come back.
    const std::vector<Case> cases = {
        {"", {start, stop, vn, cleanup}},
        {"status=RUNNING", {start}},
        {"status=in:COMPLETED,FAILED", {stop, vn}},
        {"status=running", {}, true},
        {"operation_type=start&resource_type=ve", {start}},
        {"operation_type=stop&resource_type=vn", {}},
        {"resource_type=task&operation_type=delete", {cleanup}},
        {"resource_id=in:r1,net", {start, vn}},
        {"resource_id=contains:r", {}, true},
        {"node_id=n1", {start, stop}},
        {"node_id=N1", {}},
        {"created_at=gt:" + after_two_and_a_half, {stop, vn, cleanup}},
        {"created_at=le:" + after_two_and_a_half, {start}},
        {"created_at=in:" + after_two_and_a_half, {}, true},
        {"created_at=yesterday", {}, true},
        {"limit=1&sort=created_at:desc&after=x", {start, stop, vn, cleanup}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = controller.request("GET", "/v1/tasks?" + c.query);
        if (c.refused) {
            EXPECT_EQ(answer.status, 400);
            // Only the start of the text is compared, as the rest differs with the field and the
            // value refused. rfind with position 0 can match nowhere but at the beginning.
            EXPECT_EQ(answer.body.rfind("Failed to deserialize query string: ", 0), 0u) << answer.body;
            continue;
        }
        // The ASSERT leaves the whole test, so the cases after a failed one do not run; the body
        // below is parsed only after a 200.
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json body = answer.json();
        EXPECT_EQ(task_ids(body), c.expected);
        EXPECT_TRUE(body.at("meta").is_null());
    }

    // An upper-case id finds its task; the answer writes it in lower case.
    std::string upper = stop;
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    auto one = controller.request("GET", "/v1/tasks/" + upper);
    ASSERT_EQ(one.status, 200) << one.body;
    const json task = one.json();
    EXPECT_EQ(task.at("task_id"), stop);
    EXPECT_EQ(task.at("status"), "COMPLETED");
    EXPECT_EQ(task.at("progress"), 100);
    EXPECT_EQ(task.at("operation_type"), "stop");
    EXPECT_EQ(task.at("node_id"), "n1");
    // The parsed object keeps its keys sorted, so the order can only be seen in the raw body. The
    // expected text is 12 characters long, up to and including the quote that opens the id.
    EXPECT_EQ(one.body.substr(0, 12), R"({"task_id":")") << "the record's own member order";
}

// The steps depend on their order: the refusals run while exactly five rows are stored, then comes
// the one accepted cleanup with its record, its stored parameters and its event. The conflict is
// last, because the RUNNING row it stores would refuse the accepted cleanup too.
TEST_P(TaskEndpoints, CleanupRemovesFinishedTasksUpToTheCutOff) {
    // Declared before the controller: its port goes into the configuration, and as locals are
    // destroyed in reverse order it is still listening while the controller shuts down.
    WebhookSink sink;
    ControllerOptions options;
    // The short period of 50 ms lets the event arrive soon after the cleanup, well before a batch
    // of 100 would fill.
    options.extra_toml = "[notification]\nhmac_key = \"k\"\nurl = \"http://127.0.0.1:" + std::to_string(sink.port()) +
                         "/hook\"\nbatch_size = 100\nperiod_millis = 50\n";
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(options));
    auto& db = controller.database();
    const auto now = DateTime::now();
    // Minutes relative to now, negative for the past: at(-180) is three hours ago.
    const auto at = [&](int minutes) { return DateTime::from_unix(now.unix_seconds() + minutes * 60); };
    // The cut-off, one hour ago, written with the offset +02:00.
    const DateTime before = DateTime::from_unix(at(-60).unix_seconds(), 0, 2 * 3600);
    // With the cut-off at -60 minutes, the rows at -180 and -120 are finished and older,
    // on_cut_off lies exactly on it, old_running is old but unfinished, and new_done at -30 is
    // finished but too young.
    const std::string old_done = store_task(db, {md::TaskStatus::COMPLETED, "a", md::ResourceType::ve,
                                                 md::OperationType::start, "n1", at(-180)});
    const std::string old_failed = store_task(db, {md::TaskStatus::FAILED, "b", md::ResourceType::vn,
                                                   md::OperationType::create, "n1", at(-120)});
    const std::string on_cut_off = store_task(db, {md::TaskStatus::COMPLETED, "c", md::ResourceType::ve,
                                                   md::OperationType::stop, "n1", before});
    const std::string old_running = store_task(db, {md::TaskStatus::RUNNING, "d", md::ResourceType::ve,
                                                    md::OperationType::start, "n1", at(-180)});
    const std::string new_done = store_task(db, {md::TaskStatus::COMPLETED, "e", md::ResourceType::ve,
                                                 md::OperationType::start, "n1", at(-30)});

    // Refusals store nothing.
    auto no_before = controller.request("DELETE", "/v1/tasks");
    EXPECT_EQ(no_before.status, 400);
    EXPECT_EQ(no_before.body, "Failed to deserialize query string: missing field `before`");
    // The query is valid here, so the refusal comes from the header alone: the byte E9 lies
    // outside ASCII.
    auto bad_id = controller.request("DELETE", "/v1/tasks?before=" + query_time(before), "", {{"x-request-id", "req-\xE9"}});
    EXPECT_EQ(bad_id.status, 400);
    EXPECT_EQ(bad_id.body, R"({"error":"Invalid request id header value"})");
    // Five are the seeded rows; a sixth would be a cleanup task stored by one of the refused
    // requests.
    EXPECT_EQ(task_ids(controller.request("GET", "/v1/tasks").json()).size(), 5u);

    // 202 with the cleanup's record, the running VE task not in the way.
    auto started = controller.request("DELETE", "/v1/tasks?before=" + query_time(before) + "&status=RUNNING", "",
                                      {{"x-request-id", "req-cleanup"}});
    ASSERT_EQ(started.status, 202) << started.body;
    json record = started.json();
    const std::string id = record.at("task_id");
    EXPECT_EQ(record.at("resource_id"), "tasks");
    EXPECT_EQ(record.at("resource_type"), "task");
    EXPECT_EQ(record.at("operation_type"), "delete");
    // A task without a node is answered with an empty string, not with null.
    EXPECT_EQ(record.at("node_id"), "");
    EXPECT_EQ(record.at("status"), "RUNNING");
    EXPECT_EQ(record.at("progress"), 50);
    auto read = controller.request("GET", "/v1/tasks/" + id);
    ASSERT_EQ(read.status, 200);
    json now_stored = read.json();
    // The cleanup runs on after the 202, so this read may find it in either state. While it is
    // still running, the read has to repeat the first answer byte for byte.
    if (now_stored.at("status") == "RUNNING") {
        EXPECT_EQ(read.body, started.body);
    } else {
        // Already finished: everything but the progress of the run is as answered.
        for (const char* key : {"status", "progress", "message", "updated_at", "completed_at"}) {
            record.erase(key);
            now_stored.erase(key);
        }
        EXPECT_EQ(now_stored, record);
    }
    // Declared outside the lambda so that the record of the last poll can be checked after the
    // wait.
    json finished;
    ASSERT_TRUE(eventually([&] {
        finished = controller.request("GET", "/v1/tasks/" + id).json();
        return finished.at("status") == "COMPLETED";
    }));
    EXPECT_EQ(finished.at("message"), "Tasks deleted");
    // old_done, old_failed and on_cut_off are gone, so the cut-off itself is included. The
    // cleanup's own record stays. The "status=RUNNING" sent with the request did not narrow or
    // widen the deletion, as old_running is still there.
    EXPECT_EQ(task_ids(controller.request("GET", "/v1/tasks").json()),
              (std::set<std::string>{old_running, new_done, id}));

    // The stored task keeps the offset it was given.
    auto stored = db.run_blocking([&](db::Connection& c) {
        return c.query("SELECT task_data FROM durable_tasks WHERE instance_uuid = $1",
                       {db::Value(quelm_common::uuid::parse(id).value())});
    });
    ASSERT_TRUE(stored.has_value() && stored->size() == 1);
    const json data = json::parse((*stored)[0].get<std::string>("task_data").value());
    EXPECT_EQ(data.at("value").at("before"), quelm_common::datetime::format_rfc3339(before));
    // The comparison above would also hold if both sides were written in UTC; this one pins that
    // the offset itself was stored.
    EXPECT_NE(data.at("value").at("before").get<std::string>().find("+02:00"), std::string::npos);

    // One bulk event with the request id.
    std::vector<json> bulk;
    // Each poll goes through all requests received so far, so the list is emptied first; otherwise
    // an event found in one poll would be counted again in the next.
    ASSERT_TRUE(eventually([&] {
        bulk.clear();
        // One request body is an array of events. The filter keeps those whose object id is
        // "bulk", which stands for the whole deletion and not for a single task.
        for (const auto& request : sink.requests())
            for (const auto& event : json::parse(request.body))
                if (event.at("kind") == "quelm task" && event.at("object").at("id") == "bulk") bulk.push_back(event);
        return !bulk.empty();
    }));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].at("operation"), "deleted");
    // The id is the x-request-id header of the accepted DELETE, carried through the background
    // task into the event.
    EXPECT_EQ(bulk[0].at("request_id"), "req-cleanup");

    // An unfinished cleanup holds the resource "tasks".
    const std::string busy = store_task(db, {md::TaskStatus::RUNNING, "tasks", md::ResourceType::task,
                                             md::OperationType::delete_, std::nullopt, now});
    // The cleanup that ran above is on the same resource but COMPLETED, so it does not block; the
    // answer names the RUNNING row just stored.
    auto refused = controller.request("DELETE", "/v1/tasks?before=" + query_time(before));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"error":"Task is already running for resource","task_id":")" + busy + R"("})");
}

// The node and task operations in the served document.
TEST(NodeAndTaskDocument, TheEightOperations) {
    ControllerProcess controller(db::Backend::Sqlite);
    ASSERT_TRUE(controller.start());
    auto served = controller.request("GET", "/api-docs/openapi.json", "", {}, nullptr);
    ASSERT_EQ(served.status, 200);
    const json doc = served.json();
    // The responses are those whose JSON body refers to a schema component. The DELETE of the
    // tasks has none listed, because its 202 refers to a response component and is checked on its
    // own after the loop.
    struct Case {
        std::string path, method, id, tag;
        std::vector<std::string> params;
        std::map<std::string, std::string> responses;  // status: the component its body refers to
    };
    const std::string schemas = "#/components/schemas/";
    const std::vector<Case> cases = {
        {"/v1/nodes", "get", "list_nodes", "nodes", {"name", "connection_state"}, {{"200", "NodesResponse"}}},
        {"/v1/nodes", "post", "create_node", "nodes", {},
         {{"201", "CreateNodeResponse"}, {"400", "NodeOperationError"}, {"409", "NodeOperationError"},
          {"500", "NodeOperationError"}}},
        {"/v1/nodes/{node_id}", "get", "get_node", "nodes", {"node_id"},
         {{"200", "NodeStatus"}, {"404", "NodeNotFoundResponse"}}},
        {"/v1/nodes/{node_id}", "delete", "delete_node", "nodes", {"node_id"},
         {{"200", "DeleteNodeResponse"}, {"404", "NodeNotFoundResponse"}, {"500", "NodeOperationError"}}},
        {"/v1/status", "get", "get_management_status", "management", {}, {{"200", "ManagementStatusResponse"}}},
        {"/v1/tasks", "get", "list_tasks", "tasks",
         {"operation_type", "resource_type", "resource_id", "node_id", "status", "created_at"},
         {{"200", "TasksResponse"}}},
        {"/v1/tasks", "delete", "delete_tasks", "tasks", {"before"}, {}},
        {"/v1/tasks/{task_id}", "get", "get_task", "tasks", {"task_id"},
         {{"200", "TaskResponse"}, {"404", "TaskNotFoundResponse"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        ASSERT_TRUE(doc.at("paths").contains(c.path));
        const json& op = doc.at("paths").at(c.path).at(c.method);
        EXPECT_EQ(op.at("operationId"), c.id);
        EXPECT_EQ(op.at("tags"), json::array({c.tag}));
        std::vector<std::string> params;
        // An operation without parameters may leave the member out, so an empty array stands in
        // for it. The names are compared as a vector, so their order in the document counts.
        for (const auto& p : op.value("parameters", json::array())) params.push_back(p.at("name"));
        EXPECT_EQ(params, c.params);
        for (const auto& [code, component] : c.responses) {
            EXPECT_EQ(op.at("responses").at(code).at("content").at("application/json").at("schema").at("$ref"),
                      schemas + component);
            // The reference above is only text; this checks that the component it points to
            // exists.
            EXPECT_TRUE(doc.at("components").at("schemas").contains(component)) << component;
        }
        // Expected of all eight operations, which is why the table does not list it.
        EXPECT_TRUE(op.at("responses").contains("422"));
    }
    const json& cleanup = doc.at("paths").at("/v1/tasks").at("delete");
    EXPECT_EQ(cleanup.at("responses").at("202"), json({{"$ref", "#/components/responses/TasksDeleteResponse"}}));
    // Whole objects are compared, so a further member, such as a description, would fail here.
    EXPECT_EQ(cleanup.at("parameters").at(0),
              json({{"name", "before"}, {"in", "query"}, {"required", true},
                    {"schema", {{"type", "string"}, {"format", "date-time"}}}}));
    EXPECT_EQ(doc.at("components").at("responses").at("TasksDeleteResponse").at("description"),
              "Task to cleanup task list was started");
    // Index 1 is connection_state and index 0 of the task list below is operation_type, by the
    // parameter order checked in the loop.
    EXPECT_EQ(doc.at("paths").at("/v1/nodes").at("get").at("parameters").at(1).at("description"),
              "Filter field in format '[op:]value1[,value2]'. Possible ops: eq, in. Default op is eq. Possible values: "
              "DISCONNECTED, CONNECTED, CONNECTING, ERROR");
    EXPECT_EQ(doc.at("paths").at("/v1/tasks").at("get").at("parameters").at(0).at("description"),
              "Filter field in format '[op:]value1[,value2]'. Possible ops: eq, in. Default op is eq. Possible values: "
              "add_disk, add_iface, change, create, delete, migrate, pause, reboot, remove_disk, remove_iface, reset, "
              "restart, resume, start, suspend, stop");
    // Components that the response table does not name, so the loop has not looked for them.
    for (const char* component : {"CreateNodeRequest", "DeletedRecordsStats", "NodeConnectionState", "TaskStatus",
                                  "OperationType", "ResourceType", "ListMeta"})
        EXPECT_TRUE(doc.at("components").at("schemas").contains(component)) << component;
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskEndpoints, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::api::test
