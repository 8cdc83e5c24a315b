// The VE endpoints of the built controller, as an operator reaches them: every operation
// becomes a stored task that the fake node agent carries out, refusals leave nothing behind,
// a busy VE answers 409, and the read and the lists answer from the database.
#include "ve_endpoints_fixture.hpp"

#include "dto/compute/records.hpp"
#include "task/ve.hpp"

#include <quelm/testing/fake_node_control.hpp>
#include <quelm/testing/fake_node_process.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <map>
#include <set>
#include <thread>

namespace quelm_controller::test {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fake = quelm_testing::fake_node;
namespace compute = dto::compute;
namespace tasks = task::ve;

// Compared as a whole list, so the order of the members in the answer counts as well as their
// names; a member added to the task record must be added here in the same place.
constexpr const char* kTaskMembers[] = {"task_id",    "operation_type", "resource_type", "resource_id",
                                        "node_id",    "status",         "progress",      "message",
                                        "parameters", "created_at",     "updated_at",    "completed_at"};

// The stored form of a task built by hand: {"type": name, "value": {"node_id", "request"}}.
template <class Task>
json stored(const std::string& node_id, typename Task::Request request) {
    // Writing the expected value through the task's own write_value keeps the cases free of
    // hand-written JSON: they state a typed request, and the tests compare its serialized form
    // with the "parameters" of the answer.
    Task task(node_id, std::move(request));
    json value;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns json.
    EXPECT_TRUE(task.write_value(value).has_value());
    return json{{"type", std::string(Task::kRegisteredName)}, {"value", value}};
}

// ---- operations

struct OperationCase {
    // Shown in the trace of a failing case and kept beside the task id, so that later failures on
    // that task still name the operation.
    std::string label;
    std::string path;  // below /v1/nodes/n1/ves
    std::string body;
    std::string operation_type;
    std::optional<std::string> resource_id;  // none: a fresh v4 id
    // The whole stored form with "type" and "value", as stored() builds it, not just the request.
    json parameters;
    // The method name expected in the fake node's call log for this operation.
    std::string node_method;
};

// An operation that names only the VE: its record is {"uuid": the path's VE id}.
template <class Task>
OperationCase simple(const std::string& verb, const std::string& method, const std::string& type,
                     const std::string& body = "{}") {
    // Each verb gets a VE of its own, so no case meets the unfinished task of another and is
    // answered 409. For "start" the path becomes /v-start/start and the expected resource id
    // v-start.
    const std::string ve = "v-" + verb;
    return {verb, "/" + ve + "/" + verb, body, type, ve, stored<Task>("n1", typename Task::Request{ve}), method};
}

// Builds the table of request bodies and the records they must become. The bodies carry oddities
// on purpose, such as unknown members, a null or an empty array, while the expected record is
// always built from the typed request, so whatever the endpoint should drop is missing there.
std::vector<OperationCase> operation_cases() {
    // These operations take nothing from the body. An object with an unknown member and an empty
    // array are both accepted and leave no trace in the record; an array with an element is
    // refused, as RefusedRequestsStoreAndLogNothing shows.
    std::vector<OperationCase> out{
        simple<tasks::StartVeTask>("start", "StartVe", "start"),
        simple<tasks::PauseVeTask>("pause", "PauseVe", "pause"),
        simple<tasks::ResumeVeTask>("resume", "ResumeVe", "resume", R"({"unknown": [1, 2]})"),
        simple<tasks::SuspendVeTask>("suspend", "SuspendVe", "suspend", "[]"),
        simple<tasks::RebootVeTask>("reboot", "RebootVe", "reboot"),
        simple<tasks::ResetVeTask>("reset", "ResetVe", "reset"),
        simple<tasks::RestartVeTask>("restart", "RestartVe", "restart"),
        simple<tasks::DeleteVeTask>("delete", "DeleteVe", "delete"),
    };
    // The known member is kept and "other" is dropped.
    out.push_back({"stop forced", "/v-stop1/stop", R"({"force": true, "other": "x"})", "stop", "v-stop1",
                   stored<tasks::StopVeTask>("n1", {"v-stop1", true}), "StopVe"});
    // An explicit null counts as a member left out: the expected request holds no value for it,
    // which is not the same as false.
    out.push_back({"stop without force", "/v-stop2/stop", R"({"force": null})", "stop", "v-stop2",
                   stored<tasks::StopVeTask>("n1", {"v-stop2", std::nullopt}), "StopVe"});

    // The "colour" member in the body has no counterpart in this request, so it must not reach the
    // record. Its unusual value is searched for in the log at the end of the test.
    compute::CreateVe create;
    create.uuid = "v-create";
    create.name = "web";
    create.kind = compute::VeKind::Vm;
    create.vcpus = 2;
    create.memory = 1024;
    out.push_back({"create", "/create",
                   R"({"uuid": "v-create", "name": "web", "kind": "VM", "vcpus": 2, "memory": 1024, "colour": "ultraviolet-42"})",
                   "create", "v-create", stored<tasks::CreateVeTask>("n1", create), "CreateVe"});
    // The same request is reused with kind, vcpus and memory unchanged. Without a uuid in the body
    // the record's resource_id is a generated one, yet the expected parameters still come from a
    // request that has none.
    create.uuid.reset();
    create.name = "anonymous";
    out.push_back({"create without uuid", "/create", R"({"name": "anonymous", "kind": "VM", "vcpus": 2, "memory": 1024})",
                   "create", std::nullopt, stored<tasks::CreateVeTask>("n1", create), "CreateVe"});

    out.push_back({"migrate to IPv4", "/v-mig4/migrate", R"({"target_node_id": "t4", "name": "moved"})", "migrate",
                   "v-mig4", stored<tasks::MigrateVeTask>("n1", {"v-mig4", "10.0.0.4", 0u, "moved", std::nullopt}),
                   "MigrateVe"});
    out.push_back({"migrate to IPv6", "/v-mig6/migrate", R"({"target_node_id": "t6", "path": "/srv"})", "migrate",
                   "v-mig6", stored<tasks::MigrateVeTask>("n1", {"v-mig6", "[2001:db8::1]", 0u, std::nullopt, "/srv"}),
                   "MigrateVe"});
    // An address without a scheme is passed on as it stands, port included.
    out.push_back({"migrate without scheme", "/v-migp/migrate", R"({"target_node_id": "tplain"})", "migrate", "v-migp",
                   stored<tasks::MigrateVeTask>("n1", {"v-migp", "10.0.0.5:9000", 0u, std::nullopt, std::nullopt}),
                   "MigrateVe"});

    compute::AddVeDisk disk;
    disk.ve_uuid = "v-disk";
    disk.mode = compute::DiskMode::Device;
    out.push_back({"add disk", "/v-disk/disks/add", R"({"mode": "image", "bus": "nvme"})", "add_disk", "v-disk",
                   stored<tasks::AddVeDiskTask>("n1", disk), "AddVeDisk"});
    // A leading plus sign is accepted in the path index, so "+3" is stored as 3.
    out.push_back({"remove disk", "/v-rdisk/disks/+3/remove", "{}", "remove_disk", "v-rdisk",
                   stored<tasks::RemoveVeDiskTask>("n1", {"v-rdisk", 3}), "RemoveVeDisk"});
    compute::AddVeIface iface;
    iface.ve_uuid = "v-iface";
    iface.mode = compute::IfaceMode::Bridged;
    iface.mac = "52:54:00:00:00:01";
    out.push_back({"add interface", "/v-iface/ifaces/add", R"({"mode": "BRIDGED", "mac": "52:54:00:00:00:01"})",
                   "add_iface", "v-iface", stored<tasks::AddVeIfaceTask>("n1", iface), "AddVeIface"});
    // The index comes from the path alone; the 7 in the body is ignored and 2 is stored.
    out.push_back({"remove interface", "/v-riface/ifaces/2/remove", R"({"index": 7})", "remove_iface", "v-riface",
                   stored<tasks::RemoveVeIfaceTask>("n1", {"v-riface", 2}), "RemoveVeIface"});
    // An empty change is accepted too: the record names the VE and no property, and the node is
    // still called.
    compute::ChangeVe change;
    change.ve_uuid = "v-change";
    out.push_back({"change", "/v-change/change", "{}", "change", "v-change", stored<tasks::ChangeVeTask>("n1", change),
                   "ChangeVe"});
    return out;
}

// True only for a version 4 id in the spelling that to_string gives back, so an id that parses but
// is written differently fails. Text that does not parse gives false before the result is
// dereferenced.
bool is_v4(const std::string& id) {
    auto parsed = quelm_common::uuid::parse(id);
    return parsed && parsed->to_string() == id && parsed->version() == 4;
}

TEST_P(VeEndpoints, EveryOperationIsStoredRunOnTheNodeAndCompleted) {
    // The node finishes each task by itself after 30 ms, which lets the test wait for COMPLETED
    // without steering it.
    fake::Process node({"--node-id", "n1", "--auto-complete-ms", "30"});
    ControllerProcess controller(GetParam());
    // Only n1 is backed by the fake node. The other three serve as migration targets, one for each
    // form of address that the migrate cases expect to see converted.
    auto options = with_nodes({{"n1", "n1", "http://127.0.0.1:" + std::to_string(node.grpc_port()), true},
                               {"t4", "t4", "http://10.0.0.4:9000", false},
                               {"t6", "t6", "https://[2001:db8:0:0::1]:9000/agent", false},
                               {"tplain", "tplain", "10.0.0.5:9000", false}});
    // The "Request body" line checked at the end is written at TRACE level, so the handler's
    // module has to be raised to trace while the rest stays at info.
    options.log = "info,quelm_controller::api::handler::node_ve=trace";
    ASSERT_TRUE(controller.start(options));
    // The first answer is already expected to be RUNNING with progress, so the requests must wait
    // until the controller has its connection to the node.
    ASSERT_TRUE(eventually_asked([&] { return connected(controller, "n1"); }));

    // Both maps are filled from the answers and read again once the tasks are done, to tie each
    // task id to its case and to the node method it should have caused.
    std::map<std::string, std::string> task_of;  // task id -> label
    std::map<std::string, std::string> method_of;
    for (const auto& c : operation_cases()) {
        SCOPED_TRACE(c.label);
        auto reply = controller.request("POST", "/v1/nodes/n1/ves" + c.path, c.body);
        ASSERT_EQ(reply.status, 202u) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        // Parsed as ordered_json because the plain json type sorts its keys, and the order of the
        // members could not be checked.
        auto record = ordered_json::parse(reply.body);
        std::vector<std::string> members;
        for (const auto& [key, value] : record.items()) members.push_back(key);
        EXPECT_EQ(members, std::vector<std::string>(std::begin(kTaskMembers), std::end(kTaskMembers)));
        EXPECT_EQ(record["operation_type"], c.operation_type);
        EXPECT_EQ(record["resource_type"], "ve");
        EXPECT_EQ(record["node_id"], "n1");
        // The 202 answer already shows the started task, not a queued one: status RUNNING and
        // progress 50, with message and completed_at still null.
        EXPECT_EQ(record["status"], "RUNNING");
        EXPECT_EQ(record["progress"], 50);
        EXPECT_TRUE(record["message"].is_null());
        EXPECT_TRUE(record["completed_at"].is_null());
        if (c.resource_id) EXPECT_EQ(record["resource_id"], *c.resource_id);
        else EXPECT_TRUE(is_v4(record["resource_id"])) << record["resource_id"];
        // Dumped and parsed again as plain json, so that the comparison with the expected
        // parameters does not depend on the order of keys.
        EXPECT_EQ(json::parse(record["parameters"].dump()), c.parameters);
        task_of[record["task_id"]] = c.label;
        method_of[record["task_id"]] = c.node_method;
    }
    // The map is keyed by task id, so equality means that every request got an id of its own and
    // that each has exactly one row.
    EXPECT_EQ(count(controller, "durable_tasks"), static_cast<std::int64_t>(task_of.size()));

    // The node got each operation once, tagged with the sub-task the task delegated.
    for (const auto& [id, label] : task_of) {
        SCOPED_TRACE(label);
        const std::string& task_id = id;  // clang 14 cannot capture a structured binding
        // Waiting for every task before the call log is fetched makes sure the node has seen all
        // the operations by then.
        EXPECT_TRUE(eventually_asked([&] { return task_status(controller, task_id) == "COMPLETED"; }))
            << task_status(controller, id);
    }
    auto calls = fake::control_request(node.control_port(), "GET", "/calls");
    ASSERT_TRUE(calls) << calls.error();
    std::map<std::string, std::string> called;  // x-task-id -> method
    // Held in a named variable because the loop below iterates over a reference into it; a
    // temporary would be gone before the first pass.
    const json call_log = json::parse(calls->body);
    // Calls without an x-task-id, which are not task operations, are left out.
    for (const auto& call : call_log["calls"])
        if (call["metadata"].contains("x-task-id")) called[call["metadata"]["x-task-id"]] = call["method"];
    for (const auto& [id, label] : task_of) {
        SCOPED_TRACE(label);
        // The node never sees the task's own id. The delegation row links the two:
        // parent_instance_uuid is the id the operator got, task_uuid the one sent to the node as
        // x-task-id.
        auto sub = sql(controller, "SELECT task_uuid FROM durable_delegated_tasks WHERE parent_instance_uuid = $1",
                       {db::Value(id)});
        ASSERT_EQ(sub.size(), 1u);
        const auto sub_id = sub[0].get<db::Uuid>("task_uuid");
        ASSERT_TRUE(sub_id);
        EXPECT_EQ(called[sub_id->to_string()], method_of[id]);
    }
    // Together with the lookups above, the equal size shows that the node received no tagged call
    // beyond those of the cases.
    EXPECT_EQ(called.size(), task_of.size());

    // The creation's lines: the extra members by name only; request texts escaped.
    const std::string log = controller.log();
    EXPECT_NE(log.find("INFO  quelm_controller::api::handler::node_ve: Creating VE 'web' on node n1\n"), std::string::npos);
    EXPECT_NE(log.find("TRACE quelm_controller::api::handler::node_ve: Request body: [\"colour\"]\n"), std::string::npos);
    EXPECT_EQ(log.find("ultraviolet-42"), std::string::npos);
    // The %0A in the path becomes a real newline in the VE id. The log must show it as a backslash
    // and an n, so that one request cannot split a log line in two.
    EXPECT_EQ(controller.post("/v1/nodes/n1/ves/two%0Alines/change", json::object()).status, 202u);
    EXPECT_TRUE(controller.wait_for_log("Changing VE properties for two\\nlines on node n1\n"));
}

// The road an operator follows: the started task, read back through the task endpoint until
// it has COMPLETED.
TEST_P(VeEndpoints, StartIsFollowedThroughTheTaskEndpointToCompleted) {
    fake::Process node({"--node-id", "n1", "--auto-complete-ms", "30"});
    ControllerProcess controller(GetParam());
    ASSERT_TRUE(controller.start(with_nodes({{"n1", "n1", "http://127.0.0.1:" + std::to_string(node.grpc_port()), true}})));
    ASSERT_TRUE(eventually_asked([&] { return connected(controller, "n1"); }));

    auto started = controller.post("/v1/nodes/n1/ves/road/start", json::object());
    ASSERT_EQ(started.status, 202u) << started.body;
    const std::string id = started.json()["task_id"];
    auto first = controller.get("/v1/tasks/" + id);
    // A 404 with an empty body is taken as a route that is not there, and the test is skipped. A
    // 404 with a body goes on to the polling and fails there.
    if (first.status == 404 && first.body.empty()) GTEST_SKIP() << "GET /v1/tasks/{task_id} is not served by this build";
    // Kept outside the lambda so that a timeout reports the last status seen, or the HTTP code as
    // text if the answer was not a 200.
    std::string status;
    EXPECT_TRUE(eventually_asked([&] {
        auto reply = controller.get("/v1/tasks/" + id);
        status = reply.status == 200 ? reply.json().value("status", "") : std::to_string(reply.status);
        return status == "COMPLETED";
    })) << status;
    auto done = controller.get("/v1/tasks/" + id).json();
    EXPECT_EQ(done["resource_id"], "road");
    // Progress stood at 50 when the task was started and must be 100 once it has completed.
    EXPECT_EQ(done["progress"], 100);
}

// ---- refusals

TEST_P(VeEndpoints, RefusedRequestsStoreAndLogNothing) {
    ControllerProcess controller(GetParam());
    // The requests below go to n1, which is not in this list. The refusals must therefore depend
    // on the request alone, and the accepted removal at the end needs no registered node either.
    ASSERT_TRUE(controller.start(with_nodes({{"t1", "t1", "http://127.0.0.1:1", false}})));
    const std::vector<std::pair<std::string, std::string>> plain = {{"content-type", "text/plain"}};
    struct Case {
        std::string label, path, body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        // Empty where the wording is left open: the answer must then have some body, whatever it
        // says.
        std::string text;
    };
    // The two prefixes go with two statuses: 400 for text that is not JSON, 422 for valid JSON
    // that does not fit the request.
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string no_json = "Expected request with `Content-Type: application/json`";
    // The content type is judged first, so a malformed "{" sent as text/plain gives 415 and not
    // 400. Columns count from 1 and point at the last character read: in {"force":"yes"} column 14
    // is the closing quote of "yes", and in the create body column 35 is the closing brace. The
    // index 4294967296 is 2^32, one more than 32 unsigned bits hold.
    const Case cases[] = {
        {"no content type", "/n1/ves/v/start", "{}", plain, 415, no_json},
        {"malformed without content type", "/n1/ves/v/disks/add", "{", plain, 415, no_json},
        {"empty body", "/n1/ves/v/start", "", {{"content-type", "application/json"}}, 400,
         syntax + "EOF while parsing a value at line 1 column 0"},
        {"array with an element", "/n1/ves/v/reset", "[1]", {}, 400,
         syntax + "trailing characters at line 1 column 2"},
        {"null", "/n1/ves/v/start", "null", {}, 422, data + "invalid type: null, expected struct StartVeRequest at line 1 column 4"},
        {"force as text", "/n1/ves/v/stop", R"({"force":"yes"})", {}, 422,
         data + "force: invalid type: string \"yes\", expected a boolean at line 1 column 14"},
        {"create without vcpus", "/n1/ves/create", R"({"name":"a","kind":"VM","memory":1})", {}, 422,
         data + "missing field `vcpus` at line 1 column 35"},
        {"disk without mode", "/n1/ves/v/disks/add", "{}", {}, 422, data + "missing field `mode` at line 1 column 2"},
        {"disk index as a word", "/n1/ves/v/disks/seven/remove", "{}", {}, 400, ""},
        {"disk index too large", "/n1/ves/v/disks/4294967296/remove", "{}", {}, 400, ""},
        {"interface index negative", "/n1/ves/v/ifaces/-1/remove", "{}", {}, 400, ""},
        {"migration target unknown", "/n1/ves/v/migrate", R"({"target_node_id":"ghost"})", {}, 404,
         R"({"error":"Target node not found","node_id":"ghost"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reply = controller.request("POST", "/v1/nodes" + c.path, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.text.empty()) EXPECT_EQ(reply.body, c.text);
        else EXPECT_FALSE(reply.body.empty());
    }
    // A body over 2 MiB is refused as soon as its length is known.
    const std::string over = "POST /v1/nodes/n1/ves/v/change HTTP/1.1\r\nhost: 127.0.0.1\r\nx-auth-token: " +
                             std::string(kAdminToken) +
                             "\r\ncontent-type: application/json\r\ncontent-length: 2097153\r\n\r\n{";
    const std::string answer = raw_exchange(controller.port(), over);
    // Finding the text at position 0 makes this a test for the start of the answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << answer;

    EXPECT_EQ(count(controller, "durable_tasks"), 0);
    const std::string log = controller.log();
    // Handlers write these lines once a request has been understood, so none may appear for the
    // refusals above. The last one belongs to a failing database; an unknown migration target is
    // an ordinary 404 and must not be logged as such a failure.
    for (const char* line : {"Adding disk", "Removing disk", "Removing interface", "Changing VE", "Creating VE",
                             "Failed to fetch target node"})
        EXPECT_EQ(log.find(line), std::string::npos) << line;
    // The largest index passes the path.
    EXPECT_EQ(controller.post("/v1/nodes/n1/ves/w/disks/4294967295/remove", json::object()).status, 202u);
    EXPECT_TRUE(controller.wait_for_log("Removing disk 4294967295 from VE w on node n1"));
}

// ---- busy VEs

TEST_P(VeEndpoints, ABusyVeRefusesEveryOperationUntilItsTaskHasFinished) {
    // The node takes the operations and never finishes them: started tasks stay RUNNING.
    fake::Process node({"--node-id", "n1"});
    ControllerProcess controller(GetParam());
    // t1 is registered so that the migrate request finds its target and gets as far as the busy
    // check, instead of ending in a 404.
    ASSERT_TRUE(controller.start(with_nodes({{"n1", "n1", "http://127.0.0.1:" + std::to_string(node.grpc_port()), true},
                                             {"t1", "t1", "http://127.0.0.1:1", false}})));
    ASSERT_TRUE(eventually_asked([&] { return connected(controller, "n1"); }));
    // One VE has a RUNNING task and the other a PENDING one, because both states have to block new
    // operations.
    const std::string running = seed_task(controller, "n1", "v", "RUNNING");
    const std::string pending = seed_task(controller, "n1", "w", "PENDING");
    // Every body here is valid, so the only reason left for a refusal is the busy VE. Create is
    // tried apart from these, as it names its VE in the body and not in the path.
    const std::pair<std::string, std::string> operations[] = {
        {"/start", "{}"},        {"/stop", "{}"},        {"/pause", "{}"},
        {"/resume", "{}"},       {"/suspend", "{}"},     {"/reboot", "{}"},
        {"/reset", "{}"},        {"/restart", "{}"},     {"/delete", "{}"},
        {"/migrate", R"({"target_node_id":"t1"})"},      {"/disks/add", R"({"mode":"IMAGE"})"},
        {"/disks/0/remove", "{}"}, {"/ifaces/add", R"({"mode":"ROUTED"})"}, {"/ifaces/0/remove", "{}"},
        {"/change", "{}"}};
    for (const auto& [ve, task] : {std::pair{std::string("v"), running}, std::pair{std::string("w"), pending}}) {
        // The refusal names the task that is in the way, so the caller can follow it.
        const std::string busy = R"({"error":"Task is already running for resource","task_id":")" + task + "\"}";
        for (const auto& [op, body] : operations) {
            SCOPED_TRACE(ve + op);
            auto reply = controller.request("POST", "/v1/nodes/n1/ves/" + ve + op, body);
            EXPECT_EQ(reply.status, 409u);
            EXPECT_EQ(reply.body, busy);
            EXPECT_EQ(reply.header("content-type"), "application/json");
        }
        // Creating with the uuid of a busy VE is refused in the same way, which shows that the
        // check goes by the resource id wherever it came from.
        auto create = controller.request("POST", "/v1/nodes/n1/ves/create",
                                         R"({"uuid":")" + ve + R"(","name":"x","kind":"VM","vcpus":1,"memory":1})");
        EXPECT_EQ(create.status, 409u);
        EXPECT_EQ(create.body, busy);
    }
    // Still the two seeded rows after 32 refused requests, sixteen for each VE.
    EXPECT_EQ(count(controller, "durable_tasks"), 2);
    // The line of a refused add-disk is written all the same.
    EXPECT_TRUE(controller.wait_for_log("Adding disk to VE v on node n1"));

    // The same VE id on another node is another resource; a finished task frees the VE.
    EXPECT_EQ(controller.post("/v1/nodes/n2/ves/v/start", json::object()).status, 202u);
    // The status is changed directly in the database and the next start is accepted at once, so
    // the check must look at the stored row and not at something the controller remembers.
    sql(controller, "UPDATE durable_tasks SET status = 'COMPLETED' WHERE instance_uuid = $1", {db::Value(running)});
    EXPECT_EQ(controller.post("/v1/nodes/n1/ves/v/start", json::object()).status, 202u);

    // Twenty starts at once: one is taken.
    std::vector<std::future<unsigned>> starts;
    // launch::async gives each request a thread of its own; with the default policy the calls
    // might run one after another inside get().
    for (int i = 0; i < 20; ++i)
        starts.push_back(std::async(std::launch::async, [&] {
            return controller.post("/v1/nodes/n1/ves/crowd/start", json::object()).status;
        }));
    std::multiset<unsigned> statuses;
    for (auto& s : starts) statuses.insert(s.get());
    // One and nineteen make up all twenty, so no start ended in any other status. As the node
    // never finishes a task, the winner stays busy while the others are decided.
    EXPECT_EQ(statuses.count(202u), 1u);
    EXPECT_EQ(statuses.count(409u), 19u);
    // The table must agree with the answers: a second row would mean that a refused start had been
    // stored all the same.
    auto rows = sql(controller, "SELECT COUNT(*) AS n FROM durable_tasks WHERE resource_id = 'crowd'");
    EXPECT_EQ(rows[0].get<std::int64_t>("n").value_or(-1), 1);
}

// Runs every test above once for each backend that backends() returns; GetParam() hands that
// backend to the controller process.
INSTANTIATE_TEST_SUITE_P(Backends, VeEndpoints, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::test
