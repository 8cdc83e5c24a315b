/*
 * Drives an in-process fake gRPC node, and the same node run as a program, through real client
 * calls and checks what comes back. Most tests follow one path: start a node, open a state-event
 * subscription, wait until the node knows the subscriber, then make a call or push an event and
 * read the stream. Waiting matters because a push reaches just the subscribers registered at that
 * moment. Events are turned into short strings so that a whole expected sequence can be compared
 * at once. The program tests reach the node through its HTTP control port, the others through
 * methods on the node object.
 */
#include "quelm/common/proto/compute.hpp"
#include "quelm/common/proto/grpc_codec.hpp"
#include "quelm/testing/fake_node.hpp"
#include "quelm/testing/fake_node_control.hpp"
#include "quelm/testing/fake_node_process.hpp"
#include "quelm/testing/support.hpp"

#include <compute.grpc.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fake = quelm_testing::fake_node;

// The stub shares ownership of its channel, so the channel may go out of scope here. Connecting
// happens later, on the first call. The credentials are plaintext, so a node started with TLS
// options needs a channel of its own kind, as the TLS test builds.
std::unique_ptr<protocol::Compute::Stub> plain_stub(int port) {
    return protocol::Compute::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void.
// The exception fails just the running test and carries the node's own error text. Ownership
// passes to the caller, so the node lives as long as the test's local variable.
std::unique_ptr<fake::FakeNode> start_node(fake::Options options = {}) {
    auto node = fake::FakeNode::start(options);
    if (!node) throw std::runtime_error(node.error());
    return std::move(*node);
}

// A StateEvents subscription read on a thread of its own.
struct Subscription {
    // Declared before the reader on purpose: members are destroyed in reverse order, and the
    // reader uses the context until it is gone. The context also serves to cancel the stream from
    // the client's side.
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<protocol::StateEvent>> reader;

    // Returns once the request is sent, not once the node has registered the subscriber. A test
    // that pushes events must first see the id in the node's subscriber list, or read a first
    // event from the stream.
    Subscription(protocol::Compute::Stub& stub, const std::string& id) {
        protocol::StateEventSubscription request;
        request.set_subscriber_id(id);
        reader = stub.StateEvents(&context, request);
    }
};

TEST(FakeNodeProgram, SubscribePushCallAndReadTheLog) {
    fake::Process program({"--node-id", "node-7"});
    auto stub = plain_stub(program.grpc_port());

    Subscription sub(*stub, "controller-7");
    // The subscription reaches the program asynchronously, so its list is polled every 20 ms for
    // up to 10 s. Without this the push below could run too early and be delivered to nobody.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto reply = fake::control_request(program.control_port(), "GET", "/subscribers");
        ASSERT_TRUE(reply) << reply.error();
        if (json::parse(reply->body)["subscribers"] == json::array({"controller-7"})) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no subscriber seen";
        std::this_thread::sleep_for(20ms);
    }

    // The body is a StateEvent in protobuf's JSON form. The enum is given by name and comes back
    // from the stream as the typed RUNNING value, so the check covers the translation as well as
    // the delivery.
    auto pushed = fake::control_request(program.control_port(), "POST", "/events",
                                        R"({"event_id":"e1","ve_state_update":{"uuid":"ve-1","state":"RUNNING"}})");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->status, 200);
    EXPECT_EQ(json::parse(pushed->body)["delivered"], 1);
    protocol::StateEvent event;
    ASSERT_TRUE(sub.reader->Read(&event));
    EXPECT_EQ(event.event_id(), "e1");
    EXPECT_EQ(event.ve_state_update().uuid(), "ve-1");
    EXPECT_EQ(event.ve_state_update().state(), protocol::RUNNING);

    grpc::ClientContext call;
    // The caller chooses the task's id through this metadata entry. The node uses it as the uuid
    // in its answer, which lets a test know the id before the call returns.
    call.AddMetadata("x-task-id", "0f6e8a8e-5b5c-4d1e-9f39-3c0a3b6e7d21");
    protocol::StartVeRequest request;
    request.mutable_ve()->set_uuid("ve-1");
    protocol::TaskResponse answer;
    ASSERT_TRUE(stub->StartVe(&call, request, &answer).ok());
    EXPECT_EQ(answer.task().uuid(), "0f6e8a8e-5b5c-4d1e-9f39-3c0a3b6e7d21");
    EXPECT_EQ(answer.task().node_id(), "node-7");

    auto log = fake::control_request(program.control_port(), "GET", "/calls");
    ASSERT_TRUE(log);
    // Starts as null and ends as the last StartVe entry, so a null after the loop means the call
    // was not logged. Picking by method name keeps the test independent of what else the log
    // holds.
    json found, logged = json::parse(log->body);
    for (const auto& c : logged["calls"])
        if (c["method"] == "StartVe") found = c;
    ASSERT_FALSE(found.is_null()) << log->body;
    EXPECT_EQ(found["metadata"]["x-task-id"], "0f6e8a8e-5b5c-4d1e-9f39-3c0a3b6e7d21");
    EXPECT_EQ(found["request"], json::parse(R"({"ve":{"uuid":"ve-1"}})"));

    // A field that StateEvent does not have must be refused with 400, so a misspelt event in a
    // test shows up at once.
    auto bad = fake::control_request(program.control_port(), "POST", "/events", R"({"no_such_field":1})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    sub.context.TryCancel();
}

// "RUNNING ve-1", "deleted ve-1", "task t-1" or the event's debug text.
// "web-1 RUNNING vcpus=2 disks=[0:1073741824:/p] ifaces=[eth0@net-1]"
std::string ve_summary(const protocol::Ve& ve) {
    // The separator is chosen by address: the loop variable refers to the element itself, so it
    // equals the address of element 0 just for the first one. With two disks this gives "0:10:/a
    // 1:20:/b". With no disks the body does not run, so disks(0) is not touched.
    std::string out = ve.name() + " " + protocol::VeState_Name(ve.state()) + " vcpus=" + std::to_string(ve.vcpus()) + " disks=[";
    for (const auto& d : ve.disks())
        out += (&d == &ve.disks(0) ? "" : " ") + std::to_string(d.index()) + ":" + std::to_string(d.size()) + ":" + d.path();
    out += "] ifaces=[";
    for (const auto& i : ve.ifaces()) out += (&i == &ve.ifaces(0) ? "" : " ") + i.iface() + "@" + i.network();
    return out + "]";
}

std::string summary(const protocol::StateEvent& event) {
    // The first payload found decides the text, and these strings are compared literally by the
    // tests below, so a change of wording here must be made there too. An event with none of these
    // payloads falls through to its debug text, which makes a surprise readable in the failure
    // output.
    if (event.has_ve_state_update())
        return protocol::VeState_Name(event.ve_state_update().state()) + " " + event.ve_state_update().uuid();
    if (event.has_ve_delete()) return "deleted " + event.ve_delete().uuid();
    if (event.has_task_state_update()) return "task " + event.task_state_update().uuid();
    if (event.has_ve()) return "ve " + event.ve().uuid() + " " + ve_summary(event.ve());
    if (event.has_vn()) return "vn " + event.vn().name() + (event.vn().enabled() ? " enabled" : "");
    if (event.has_vn_delete()) return "vn deleted " + event.vn_delete().name();
    if (event.has_state()) {
        // VEs come first and then VNs, each after a bar and in message order, so the comparison
        // also fixes the order in which the node lists them.
        std::string out = "state";
        for (const auto& ve : event.state().ves()) out += " | " + ve.uuid() + " " + ve_summary(ve);
        for (const auto& vn : event.state().vns()) out += " | vn " + vn.name();
        return out;
    }
    return event.DebugString();
}

// One port as a real agent has it: gRPC and the VNC endpoint's HTTP on the same address; and
// each completed operation reports what it did to its VE before the task's own update.
TEST(FakeNodeProgram, OnePortServesGrpcAndTheVncEndpointAndReportsVeStates) {
    fake::Process program({"--node-id", "n1", "--one-port", "--auto-complete-ms", "0", "--report-ve-states"});
    // With one port, the program reports the same number for both services. The curl request
    // further down relies on this when it builds its URL from the gRPC port.
    ASSERT_EQ(program.vnc_port(), program.grpc_port());
    auto stub = plain_stub(program.grpc_port());
    Subscription sub(*stub, "controller-n1");
    ASSERT_TRUE(quelm_testing::eventually([&] {
        auto reply = fake::control_request(program.control_port(), "GET", "/subscribers");
        return reply && json::parse(reply->body)["subscribers"] == json::array({"controller-n1"});
    }, 10s, 20ms));

    using Call = std::function<grpc::Status(grpc::ClientContext&, protocol::TaskResponse&)>;
    // Takes the request by value and hands it back, so each row can build its message inside the
    // call expression. The temporary lives until the blocking stub call has returned.
    auto ve = [](auto request) {
        request.mutable_ve()->set_uuid("ve-1");
        return request;
    };
    // Each row pairs a call with the exact events it must cause, in order. AddVeDisk does not
    // alter the run state, so just its task update is expected. Rows may not be reordered freely:
    // their task ids are written out, and the loop numbers them by position.
    const std::vector<std::pair<Call, std::vector<std::string>>> rows = {
        {[&](auto& c, auto& a) { return stub->StartVe(&c, ve(protocol::StartVeRequest{}), &a); }, {"RUNNING ve-1", "task t-1"}},
        {[&](auto& c, auto& a) { return stub->SuspendVe(&c, ve(protocol::SuspendVeRequest{}), &a); },
         {"SUSPENDED ve-1", "task t-2"}},
        {[&](auto& c, auto& a) { return stub->StopVe(&c, ve(protocol::StopVeRequest{}), &a); }, {"STOPPED ve-1", "task t-3"}},
        {[&](auto& c, auto& a) { return stub->AddVeDisk(&c, ve(protocol::AddVeDiskRequest{}), &a); }, {"task t-4"}},
        {[&](auto& c, auto& a) { return stub->DeleteVe(&c, ve(protocol::DeleteVeRequest{}), &a); }, {"deleted ve-1", "task t-5"}},
    };
    int task = 0;
    for (const auto& [call, expected] : rows) {
        grpc::ClientContext context;
        // The counter is raised before use, so the first row runs as "t-1" and the fifth as "t-5",
        // matching the expected strings.
        context.AddMetadata("x-task-id", "t-" + std::to_string(++task));
        protocol::TaskResponse answer;
        ASSERT_TRUE(call(context, answer).ok());
        std::vector<std::string> seen;
        // The count is tested before Read, so the loop stops after the expected number of events
        // and does not block waiting for one more. If the stream ends early, the shorter list
        // fails the comparison.
        protocol::StateEvent event;
        while (seen.size() < expected.size() && sub.reader->Read(&event)) seen.push_back(summary(event));
        EXPECT_EQ(seen, expected);
    }

    // An HTTP/1.1 request on the same port reaches the VNC endpoint.
    const std::string url = "http://127.0.0.1:" + std::to_string(program.grpc_port()) + "/v1/vnc/ve-1";
    auto http = quelm_testing::run_program("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", url});
    // rfind with position 0 is a starts-with test: "400" or "426" gives 0 and passes. When curl
    // gets no HTTP response it prints "000", which fails, so this also proves that an HTTP server
    // answered.
    EXPECT_EQ(http.out.rfind("4", 0), 0u) << http.out;  // refused: no WebSocket upgrade asked for
    auto connections = fake::control_request(program.control_port(), "GET", "/vnc/connections");
    ASSERT_TRUE(connections) << connections.error();
    const json records = json::parse(connections->body);
    // One record is expected although the request was refused and gRPC connections use the same
    // port: refused VNC requests are recorded, gRPC traffic is not.
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["target"], "/v1/vnc/ve-1");
}

// A node that keeps records: seeded by a pushed full state, changed by each completed
// operation and reporting each change before the task, as a node does; a new subscriber
// first gets all of it. An operation on a VE or VN it does not hold changes nothing, and its
// task fails with the node's message.
TEST(FakeNode, KeepsTheVesAndVnsItIsAskedToChangeAndReportsThem) {
    auto node = start_node();
    node->set_auto_complete(0ms);
    node->set_keeps_records(true);
    auto stub = plain_stub(node->port());
    {
        // Lives in its own block so that it is gone before the main subscriber arrives. The first
        // event it reads is the pushed seed, which shows that a node without records sends no
        // initial state.
        Subscription before(*stub, "before");  // nothing kept yet: no full state
        ASSERT_TRUE(node->wait_for_subscribers(1, 10s));
        protocol::StateEvent seed;
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
            R"({"event_type":"state","state":{"ves":[{"uuid":"ve-1","name":"web-1","state":"RUNNING","vcpus":1}],
                "vns":[{"name":"net-1","enabled":true}]}})", &seed).ok());
        // The push does two jobs: it is delivered to the one open stream, and it fills the node's
        // records, as the next subscriber's first event shows.
        EXPECT_EQ(node->push_event(seed), 1u);
        protocol::StateEvent first;
        ASSERT_TRUE(before.reader->Read(&first));
        EXPECT_EQ(summary(first), "state | ve-1 web-1 RUNNING vcpus=1 disks=[] ifaces=[] | vn net-1");
        before.context.TryCancel();
    }
    // No wait for the subscriber is needed here. Reading the initial full state proves that the
    // node has registered this stream, so the changes below cannot be missed.
    Subscription sub(*stub, "controller-1");
    protocol::StateEvent first;
    ASSERT_TRUE(sub.reader->Read(&first));
    EXPECT_EQ(summary(first), "state | ve-1 web-1 RUNNING vcpus=1 disks=[] ifaces=[] | vn net-1");

    // The request leaves out the disk's path, the interface's name and the run state. The node
    // fills them in, and the first row's report expects the results: a path made from the VE's
    // name and the disk's index, "eth0", and STOPPED.
    protocol::CreateVeRequest create;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
        R"({"ve":{"uuid":"ve-2","name":"db-1","kind":"VE_KIND_VM","vcpus":2,"memory":"1073741824",
                  "disks":[{"mode":"DISK_MODE_IMAGE","size":"1073741824"}],
                  "ifaces":[{"mode":"IFACE_MODE_BRIDGED","network_id":"net-1"}]}})", &create).ok());
    protocol::ChangeVeRequest change;
    // Just the name and vcpus are set, so the report after this change also checks that the state,
    // disks and interfaces stay as they were.
    change.mutable_ve()->set_uuid("ve-2");
    change.mutable_change()->set_name("db-2");
    change.mutable_change()->set_vcpus(4);
    protocol::AddVeDiskRequest add_disk;
    add_disk.mutable_ve()->set_uuid("ve-2");
    add_disk.mutable_disk()->set_size(2048);
    add_disk.mutable_disk()->set_path("/srv/extra.img");
    protocol::RemoveVeIfaceRequest remove_iface;
    remove_iface.mutable_ve()->set_uuid("ve-2");
    remove_iface.mutable_index()->set_index(0);
    auto ve = [](auto request, const char* uuid) {
        request.mutable_ve()->set_uuid(uuid);
        return request;
    };
    protocol::CreateVnRequest create_vn;
    // The enabled flag is not set in the request, yet the report expects "vn net-2 enabled": a
    // created VN comes up enabled.
    create_vn.mutable_vn()->set_name("net-2");
    protocol::DeleteVnRequest delete_vn;
    delete_vn.mutable_vn()->set_name("net-1");

    using Call = std::function<grpc::Status(grpc::ClientContext&, protocol::TaskResponse&)>;
    // Reads as index, size and path. The path is fixed at creation: it keeps "db-1" in the rows
    // after the VE has been renamed to "db-2".
    const char* const kDisk = "0:1073741824:/var/lib/fake-node/db-1-0.img";
    struct Row {
        Call call;
        std::string report;   // the change reported before the task, if any
        std::string failure;  // the failed task's message; empty: completed
    };
    // A copy of the valid change with another uuid, so the unknown VE is the sole reason for the
    // failure.
    protocol::ChangeVeRequest change_unknown = change;
    change_unknown.mutable_ve()->set_uuid("ve-unknown");
    protocol::DeleteVnRequest delete_unknown_vn;
    delete_unknown_vn.mutable_vn()->set_name("net-unknown");
    // The rows are one story and depend on their order: each acts on the records left by those
    // before it. The extra disk gets index 1 because the created one holds 0, and the four rows
    // for unknown names leave the records as they are. The last three swap the seeded VE and VN
    // for net-2.
    const std::vector<Row> rows = {
        {[&](auto& c, auto& a) { return stub->CreateVe(&c, create, &a); },
         std::string("ve ve-2 db-1 STOPPED vcpus=2 disks=[") + kDisk + "] ifaces=[eth0@net-1]", ""},
        {[&](auto& c, auto& a) { return stub->StartVe(&c, ve(protocol::StartVeRequest{}, "ve-2"), &a); }, "RUNNING ve-2", ""},
        {[&](auto& c, auto& a) { return stub->ChangeVe(&c, change, &a); },
         std::string("ve ve-2 db-2 RUNNING vcpus=4 disks=[") + kDisk + "] ifaces=[eth0@net-1]", ""},
        {[&](auto& c, auto& a) { return stub->AddVeDisk(&c, add_disk, &a); },
         std::string("ve ve-2 db-2 RUNNING vcpus=4 disks=[") + kDisk + " 1:2048:/srv/extra.img] ifaces=[eth0@net-1]", ""},
        {[&](auto& c, auto& a) { return stub->RemoveVeIface(&c, remove_iface, &a); },
         std::string("ve ve-2 db-2 RUNNING vcpus=4 disks=[") + kDisk + " 1:2048:/srv/extra.img] ifaces=[]", ""},
        {[&](auto& c, auto& a) { return stub->StopVe(&c, ve(protocol::StopVeRequest{}, "ve-unknown"), &a); }, "",
         "VE ve-unknown not found on this node"},
        {[&](auto& c, auto& a) { return stub->ChangeVe(&c, change_unknown, &a); }, "", "VE ve-unknown not found on this node"},
        {[&](auto& c, auto& a) { return stub->DeleteVe(&c, ve(protocol::DeleteVeRequest{}, "ve-unknown"), &a); }, "",
         "VE ve-unknown not found on this node"},
        {[&](auto& c, auto& a) { return stub->DeleteVn(&c, delete_unknown_vn, &a); }, "", "VN net-unknown not found on this node"},
        {[&](auto& c, auto& a) { return stub->DeleteVe(&c, ve(protocol::DeleteVeRequest{}, "ve-1"), &a); }, "deleted ve-1", ""},
        {[&](auto& c, auto& a) { return stub->CreateVn(&c, create_vn, &a); }, "vn net-2 enabled", ""},
        {[&](auto& c, auto& a) { return stub->DeleteVn(&c, delete_vn, &a); }, "vn deleted net-1", ""},
    };
    int task = 0;
    for (const auto& [call, report, failure] : rows) {
        grpc::ClientContext context;
        const std::string task_id = "t-" + std::to_string(++task);
        context.AddMetadata("x-task-id", task_id);
        protocol::TaskResponse answer;
        ASSERT_TRUE(call(context, answer).ok());
        std::vector<std::string> expected;
        // A failed operation has no report, so its task update is the sole event expected. Any
        // stray report would take its place in the list and fail the comparison.
        if (!report.empty()) expected.push_back(report);
        expected.push_back("task " + task_id);
        std::vector<std::string> seen;
        protocol::StateEvent event;
        while (seen.size() < expected.size() && sub.reader->Read(&event)) seen.push_back(summary(event));
        EXPECT_EQ(seen, expected);
        // After the loop, event holds the last message read, which is the task's update, since the
        // report comes first. The reference stays valid because event is not read into again in
        // this round.
        const auto& update = event.task_state_update();
        EXPECT_EQ(update.state(), failure.empty() ? protocol::TASK_STATE_COMPLETED : protocol::TASK_STATE_FAILED) << task_id;
        EXPECT_EQ(update.result(), failure.empty() ? protocol::TASK_RESULT_SUCCESS : protocol::TASK_RESULT_ERROR) << task_id;
        if (!failure.empty()) {
            EXPECT_EQ(update.message(), failure);
        }
        // GetTask answers the same outcome.
        grpc::ClientContext get_context;
        protocol::GetTaskRequest get;
        get.set_uuid(task_id);
        protocol::GetTaskResponse got;
        ASSERT_TRUE(stub->GetTask(&get_context, get, &got).ok());
        EXPECT_EQ(got.task().state(), update.state()) << task_id;
        EXPECT_EQ(got.task().message(), update.message()) << task_id;
    }

    // What the rows add up to: ve-1 and net-1 are deleted, ve-2 has its new name, four vcpus, two
    // disks and no interface, and net-2 has been created.
    const std::string kept = std::string("state | ve-2 db-2 RUNNING vcpus=4 disks=[") + kDisk +
                             " 1:2048:/srv/extra.img] ifaces=[] | vn net-2";
    Subscription later(*stub, "controller-2");
    ASSERT_TRUE(later.reader->Read(&first));
    EXPECT_EQ(summary(first), kept);
    protocol::StateEvent records;
    // The records are the JSON of the state alone, not of a whole event, so they are parsed into
    // the event's state field. That also makes summary() take its full-state branch.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(node->records_json(), records.mutable_state()).ok());
    EXPECT_EQ(summary(records), kept);
    // Both later subscriptions are still open, so the node is stopped here while it has live
    // streams.
    node->stop();
}

TEST(FakeNode, ScriptedAnswersAndTasks) {
    auto node = start_node();
    auto stub = plain_stub(node->port());

    node->set_answer("StopVe", fake::Answer::failing(14, "node busy"));
    // "*" answers the operations that have no entry of their own. StopVe keeps its failure (14 is
    // UNAVAILABLE) although "*" is set after it, and the GetTask calls below are still answered
    // from the task table.
    node->set_answer("*", fake::Answer::with_response(R"({"task":{"uuid":"fixed","state":"TASK_STATE_QUEUED"}})", 150ms));
    {
        grpc::ClientContext context;
        protocol::TaskResponse answer;
        auto status = stub->StopVe(&context, {}, &answer);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "node busy");
    }
    {
        grpc::ClientContext context;
        protocol::TaskResponse answer;
        auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(stub->DeleteVn(&context, {}, &answer).ok());
        // The answer is delayed by 150 ms; the bound is 10 ms lower to leave room for timer
        // rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 140ms);
        EXPECT_EQ(answer.task().uuid(), "fixed");
    }

    node->set_task("t-1", fake::TaskAnswer{4, 0, "disk full"});
    auto get_task = [&](const std::string& uuid, protocol::GetTaskResponse& answer) {
        grpc::ClientContext context;
        protocol::GetTaskRequest request;
        request.set_uuid(uuid);
        return stub->GetTask(&context, request, &answer);
    };
    protocol::GetTaskResponse answer;
    ASSERT_TRUE(get_task("t-1", answer).ok());
    EXPECT_EQ(answer.task().state(), 4);
    EXPECT_EQ(answer.task().message(), "disk full");
    // This id was not entered by set_task. It comes from the scripted answer to DeleteVn, whose
    // task the node remembered.
    EXPECT_TRUE(get_task("fixed", answer).ok()) << "an answered operation enters its task";
    EXPECT_EQ(get_task("unknown", answer).error_code(), grpc::StatusCode::NOT_FOUND);
    node->set_task("t-1", std::nullopt);
    EXPECT_EQ(get_task("t-1", answer).error_code(), grpc::StatusCode::NOT_FOUND);

    auto calls = node->calls();
    // One StopVe, one DeleteVn and four GetTask calls, so index 2 is the first GetTask. Calls that
    // ended in an error are logged like the others.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].method, "StopVe");
    EXPECT_EQ(calls[2].method, "GetTask");
    EXPECT_EQ(calls[2].request_json, R"({"uuid":"t-1"})");
}

// Answers that a typed server cannot give: none at all, bytes that are no TaskResponse, and
// metadata on an answer; GetTask without a task or late.
TEST(FakeNode, RawAnswersMetadataAndLateTasks) {
    auto node = start_node();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(node->port()), grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    // Sends a real StartVeRequest but leaves the answer as bytes, so replies a typed stub could
    // not parse can be examined. The promise turns the callback call into a blocking one, which
    // keeps the locals captured by reference alive until the status has arrived.
    auto raw_call = [&](const std::string& method, grpc::ClientContext& context, grpc::ByteBuffer& answer) {
        protocol::StartVeRequest request;
        request.mutable_ve()->set_uuid("ve-1");
        auto buffer = quelm_common::proto::to_byte_buffer(request);
        std::promise<grpc::Status> done;
        generic.UnaryCall(&context, "/protocol.Compute/" + method, {}, &buffer, &answer,
                          [&](grpc::Status status) { done.set_value(std::move(status)); });
        return done.get_future().get();
    };

    fake::Answer none;
    none.no_message = true;
    node->set_answer("StartVe", none);
    {
        grpc::ClientContext context;
        grpc::ByteBuffer answer;
        EXPECT_TRUE(raw_call("StartVe", context, answer).ok());
        // The status is OK but the buffer was not filled: an answer without a message differs from
        // an empty message.
        EXPECT_FALSE(answer.Valid());
    }
    fake::Answer garbage;
    // The length is given explicitly, and the bytes must arrive unchanged. Setting an answer for
    // StartVe again replaces the earlier one.
    garbage.raw_response = std::string("\xff\xff\xff", 3);
    garbage.trailing_metadata = {{"x-why", "because"}};
    garbage.initial_metadata = {{"x-first", "1"}};
    node->set_answer("StartVe", garbage);
    {
        grpc::ClientContext context;
        grpc::ByteBuffer answer;
        EXPECT_TRUE(raw_call("StartVe", context, answer).ok());
        EXPECT_EQ(quelm_common::proto::flatten(answer), std::string("\xff\xff\xff", 3));
        EXPECT_EQ(context.GetServerTrailingMetadata().find("x-why")->second, "because");
        EXPECT_EQ(context.GetServerInitialMetadata().find("x-first")->second, "1");
    }
    EXPECT_EQ(node->calls().back().request_json, R"({"ve":{"uuid":"ve-1"}})");

    auto stub = plain_stub(node->port());
    auto get_task = [&](protocol::GetTaskResponse& answer) {
        grpc::ClientContext context;
        protocol::GetTaskRequest request;
        request.set_uuid("t-1");
        return stub->GetTask(&context, request, &answer);
    };
    node->set_task("t-1", fake::TaskAnswer{2, 0, "busy"});
    // A failing "*" must not reach GetTask, which is overridden just by an entry under its own
    // name. The next line sets one whose response has no task, and it wins over the t-1 entered
    // above.
    node->set_answer("*", fake::Answer::failing(13, "never for GetTask"));
    node->set_answer("GetTask", fake::Answer::with_response("{}"));
    protocol::GetTaskResponse got;
    ASSERT_TRUE(get_task(got).ok());
    EXPECT_FALSE(got.has_task());
    // This entry adds a delay but no task of its own: the late reply still carries "busy" from the
    // task table.
    node->set_answer("GetTask", fake::Answer::with_response("", 150ms));
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(get_task(got).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 140ms);
    EXPECT_EQ(got.task().message(), "busy");
}

TEST(FakeNode, RefusedSubscriptionsAndOneStreamEnded) {
    auto node = start_node();
    auto stub = plain_stub(node->port());
    node->set_subscription_refusal(fake::Refusal{7, "go away"});
    {
        Subscription refused(*stub, "s0");
        protocol::StateEvent event;
        // A refused subscription looks like a stream that ends before its first event. The reason
        // becomes visible in Finish(), where code 7 arrives as PERMISSION_DENIED.
        EXPECT_FALSE(refused.reader->Read(&event));
        auto status = refused.reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), "go away");
    }
    node->set_subscription_refusal(std::nullopt);
    Subscription a(*stub, "a"), b(*stub, "b");
    ASSERT_TRUE(node->wait_for_subscribers(2, 10s));
    // The last argument picks the one subscriber to end. Code 0 is OK, so a's stream finishes
    // normally while b's stays open.
    node->end_streams(0, "", "a");
    protocol::StateEvent event;
    EXPECT_FALSE(a.reader->Read(&event));
    EXPECT_TRUE(a.reader->Finish().ok());
    // The client can see the end of its stream before the node has dropped the entry, so the list
    // is polled for up to 5 s before it is compared.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (node->subscribers().size() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(node->subscribers(), std::vector<std::string>{"b"});
    b.context.TryCancel();
}

TEST(FakeNode, AutoCompletionAndEndOfStream) {
    fake::Options options;
    options.node_id = "n1";
    auto node = start_node(options);
    auto stub = plain_stub(node->port());
    Subscription sub(*stub, "controller-n1");
    ASSERT_TRUE(node->wait_for_subscribers(1, 10s));

    node->set_auto_complete(5ms, "all good");
    grpc::ClientContext context;
    context.AddMetadata("x-task-id", "task-42");
    protocol::TaskResponse answer;
    ASSERT_TRUE(stub->PauseVe(&context, {}, &answer).ok());
    // The call itself answers with a running task; completion follows 5 ms later as an event on
    // the stream and is then also what GetTask returns.
    EXPECT_EQ(answer.task().state(), protocol::TASK_STATE_RUNNING);

    protocol::StateEvent event;
    ASSERT_TRUE(sub.reader->Read(&event));
    ASSERT_TRUE(event.has_task_state_update());
    const auto& update = event.task_state_update();
    EXPECT_EQ(update.uuid(), "task-42");
    EXPECT_EQ(update.node_id(), "n1");
    EXPECT_EQ(update.state(), 3);
    EXPECT_EQ(update.result(), 1);
    EXPECT_EQ(update.message(), "all good");

    grpc::ClientContext get_context;
    protocol::GetTaskRequest get;
    get.set_uuid("task-42");
    protocol::GetTaskResponse got;
    ASSERT_TRUE(stub->GetTask(&get_context, get, &got).ok());
    EXPECT_EQ(got.task().state(), 3);

    // Queued events go out before the stream ends with the given status.
    protocol::StateEvent a, b;
    a.set_event_id("a");
    b.set_event_id("b");
    // push_event returns how many subscribers it reached. Event b is addressed to an id that is
    // not subscribed, so it counts 0 and must not show up: after "a" the next read is already the
    // end, with code 9 as FAILED_PRECONDITION.
    EXPECT_EQ(node->push_event(a), 1u);
    EXPECT_EQ(node->push_event(b, "someone-else"), 0u);
    node->end_streams(9, "bye");
    ASSERT_TRUE(sub.reader->Read(&event));
    EXPECT_EQ(event.event_id(), "a");
    EXPECT_FALSE(sub.reader->Read(&event));
    auto status = sub.reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "bye");
}

TEST(FakeNode, ManyEventsArriveInOrder) {
    auto node = start_node();
    auto stub = plain_stub(node->port());
    Subscription sub(*stub, "s");
    ASSERT_TRUE(node->wait_for_subscribers(1, 10s));
    constexpr int kEvents = 5000;
    // Pushing from a second thread lets sending and reading overlap, so events can pile up in the
    // node while the stream drains. The ids are the numbers 0 to 4999, and the reader compares
    // each with its own count, which exposes a lost, doubled or swapped event.
    std::thread pusher([&] {
        protocol::StateEvent event;
        for (int i = 0; i < kEvents; ++i) {
            event.set_event_id(std::to_string(i));
            node->push_event(event);
        }
    });
    protocol::StateEvent event;
    int received = 0;
    while (received < kEvents && sub.reader->Read(&event)) {
        ASSERT_EQ(event.event_id(), std::to_string(received));
        ++received;
    }
    pusher.join();
    EXPECT_EQ(received, kEvents);
    sub.context.TryCancel();
}

// Returns the whole file as text, or an empty string if it cannot be opened.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FakeNode, TlsWithClientCertificates) {
    quelm_testing::TempDir dir;
    // Runs in the temporary directory, so the relative file names in the commands below all land
    // there. The lambda returns nothing because ASSERT_EQ requires it.
    auto openssl = [&](std::vector<std::string> args) {
        quelm_testing::RunOptions run;
        run.cwd = dir.path();
        auto result = quelm_testing::run_program("/usr/bin/openssl", args, run);
        ASSERT_EQ(result.exit_status, 0) << result.err;
    };
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The -nodes option leaves the private keys unencrypted, so their PEM text can be handed to
    // gRPC without a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A self-signed CA signs both the server's and the client's certificate below, so the same
    // ca.pem lets each side check the other.
    openssl(with({"req", "-x509", "-days", "1", "-subj", "/CN=test-ca", "-keyout", "ca.key", "-out", "ca.pem"}, ec));
    for (std::string name : {"server", "client"}) {
        openssl(with({"req", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"}, ec));
        openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "1", "-extfile", "ext.cnf", "-out", name + ".pem"});
    }
    std::string ca = read_file(dir / "ca.pem");
    fake::Options options;
    options.tls = fake::TlsOptions{read_file(dir / "server.pem"), read_file(dir / "server.key"), ca};
    auto node = start_node(options);

    // Builds new credentials and a channel per call, so the two cases differ just in the client's
    // certificate. The deadline bounds a call whose handshake does not succeed.
    auto call = [&](bool with_client_cert) {
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = ca;
        if (with_client_cert) {
            ssl.pem_private_key = read_file(dir / "client.key");
            ssl.pem_cert_chain = read_file(dir / "client.pem");
        }
        auto stub = protocol::Compute::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(node->port()), grpc::SslCredentials(ssl)));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 5s);
        protocol::TaskResponse answer;
        return stub->ResetVe(&context, {}, &answer);
    };
    EXPECT_TRUE(call(true).ok());
    EXPECT_FALSE(call(false).ok());
    // Just the call with a certificate is logged: the other one is turned away in the TLS
    // handshake, before any method runs.
    EXPECT_EQ(node->calls().size(), 1u);
}

}  // namespace
