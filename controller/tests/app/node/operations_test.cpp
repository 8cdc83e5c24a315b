// The node operation calls and the task query against the fake node agent.
#include "dto/compute/to_proto.hpp"
#include "node_fixture.hpp"

#include <quelm/common/serde/error.hpp>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

namespace quelm_controller::app::node::test {
namespace {

namespace compute = dto::compute;
using nlohmann::json;

class Operations : public NodeTest {};

// Keeps the field names as the .proto spells them instead of lowerCamelCase. The printer leaves
// out fields without presence that hold their default, which is why an index of 0 shows up as an
// empty object in the expected requests.
json as_json(const google::protobuf::Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string out;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &out, options).ok());
    return json::parse(out);
}

// Builds an expected request with compute::to_proto. The cases that use it show that a call sends
// what this conversion yields for the record, not that the conversion itself is right; the cases
// with literal JSON check the content.
template <typename Record>
json proto_json(const Record& record) {
    auto message = compute::to_proto(record);
    EXPECT_TRUE(message.has_value());
    return as_json(*message);
}

// Runs the node operations through one table against one connected manager. A new operation needs
// a row here with its RPC name, a call and the request the agent should see.
TEST_P(Operations, EveryMethodSendsItsRequestTaggedWithTheTaskId) {
    auto fake = start_fake();
    auto m = manager("n1", plain_url(fake->port()));
    ASSERT_NO_FATAL_FAILURE(connect(*m, *fake));

    compute::CreateVe create;
    create.name = "vm";
    create.vcpus = 2;
    create.memory = 1024;
    create.start = true;
    compute::ChangeVe change;
    change.ve_uuid = "ve-1";
    change.vcpus = 4;
    compute::MigrateVe migrate{"ve-1", "host-b", 2022, std::nullopt, std::string("/p")};
    compute::AddVeDisk disk;
    disk.ve_uuid = "ve-1";
    disk.size = 10;
    compute::AddVeIface iface;
    iface.ve_uuid = "ve-1";
    iface.mode = compute::IfaceMode::Routed;
    compute::CreateVn vn{"net", "HOST_ONLY", "d", "", 7};

    using Call = std::function<Operation(NodeManager&, std::optional<std::string>)>;
    struct Case {
        std::string rpc;
        Call call;
        json request;
    };
    // The request of the calls that carry nothing but the VE's uuid.
    const json ve = {{"ve", {{"uuid", "ve-1"}}}};
    // The three StopVe rows separate an unset force, which is absent from the request, from an
    // explicit false, which is sent. The two remove rows show that index is a message of its own:
    // position 0 gives {"index":{}} and position 2 gives {"index":{"index":2}}, so position 0
    // still differs from no index.
    const std::vector<Case> cases = {
        {"StartVe", [](NodeManager& n, auto id) { return n.start_ve(id, {"ve-1"}); }, ve},
        {"StopVe", [](NodeManager& n, auto id) { return n.stop_ve(id, {"ve-1", std::nullopt}); }, ve},
        {"StopVe", [](NodeManager& n, auto id) { return n.stop_ve(id, {"ve-1", false}); },
         {{"ve", {{"uuid", "ve-1"}}}, {"force", false}}},
        {"StopVe", [](NodeManager& n, auto id) { return n.stop_ve(id, {"ve-1", true}); },
         {{"ve", {{"uuid", "ve-1"}}}, {"force", true}}},
        {"PauseVe", [](NodeManager& n, auto id) { return n.pause_ve(id, {"ve-1"}); }, ve},
        {"SuspendVe", [](NodeManager& n, auto id) { return n.suspend_ve(id, {"ve-1"}); }, ve},
        {"ResumeVe", [](NodeManager& n, auto id) { return n.resume_ve(id, {"ve-1"}); }, ve},
        {"RebootVe", [](NodeManager& n, auto id) { return n.reboot_ve(id, {"ve-1"}); }, ve},
        {"RestartVe", [](NodeManager& n, auto id) { return n.restart_ve(id, {"ve-1"}); }, ve},
        {"ResetVe", [](NodeManager& n, auto id) { return n.reset_ve(id, {"ve-1"}); }, ve},
        {"DeleteVe", [](NodeManager& n, auto id) { return n.delete_ve(id, {"ve-1"}); }, ve},
        {"CreateVe", [&](NodeManager& n, auto id) { return n.create_ve(id, create); }, proto_json(create)},
        {"ChangeVe", [&](NodeManager& n, auto id) { return n.change_ve(id, change); }, proto_json(change)},
        {"MigrateVe", [&](NodeManager& n, auto id) { return n.migrate_ve(id, migrate); }, proto_json(migrate)},
        {"AddVeDisk", [&](NodeManager& n, auto id) { return n.add_ve_disk(id, disk); }, proto_json(disk)},
        {"RemoveVeDisk", [](NodeManager& n, auto id) { return n.remove_ve_disk(id, {"ve-1", 0}); },
         {{"ve", {{"uuid", "ve-1"}}}, {"index", json::object()}}},
        {"AddVeIface", [&](NodeManager& n, auto id) { return n.add_ve_iface(id, iface); }, proto_json(iface)},
        {"RemoveVeIface", [](NodeManager& n, auto id) { return n.remove_ve_iface(id, {"ve-1", 2}); },
         {{"ve", {{"uuid", "ve-1"}}}, {"index", {{"index", 2}}}}},
        {"CreateVn", [&](NodeManager& n, auto id) { return n.create_vn(id, vn); }, proto_json(vn)},
        {"DeleteVn", [](NodeManager& n, auto id) { return n.delete_vn(id, {"net"}); }, {{"vn", {{"name", "net"}}}}},
    };
    // Drops what connecting may have recorded, so that after case i the list must hold exactly i +
    // 1 calls.
    fake->clear_calls();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].rpc);
        // Pads the case number to twelve digits, so case 3 ends in 000000000003. Each case thus
        // has its own id, and a tag left over from the case before would be noticed.
        const std::string task_id = "4f0c5d6e-0000-4000-8000-" + fmt::format("{:012}", i);
        auto answer = await(cases[i].call(*m, task_id));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->task().uuid(), task_id);
        const auto calls = fake->calls();
        // Also proves that one call makes one request: a repeated or additional request would
        // raise the count above i + 1.
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls.back().method, cases[i].rpc);
        EXPECT_EQ(json::parse(calls.back().request_json), cases[i].request);
        EXPECT_EQ(calls.back().metadata.at("x-task-id"), task_id);
    }
    // No task id: no header. An empty one is sent empty.
    ASSERT_TRUE(await(m->start_ve(std::nullopt, {"ve-1"})).has_value());
    EXPECT_EQ(fake->calls().back().metadata.count("x-task-id"), 0u);
    ASSERT_TRUE(await(m->start_ve(std::string(), {"ve-1"})).has_value());
    EXPECT_EQ(fake->calls().back().metadata.at("x-task-id"), "");

    // The task query names the task in its request and carries no header.
    const auto task = quelm_common::uuid::Uuid::new_v4();
    fake->set_task(task.to_string(), fake::TaskAnswer{3, 1, "done"});
    auto got = await(m->get_task_grpc(task));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->message(), "done");
    const auto query = fake->calls().back();
    EXPECT_EQ(query.method, "GetTask");
    EXPECT_EQ(json::parse(query.request_json), json({{"uuid", task.to_string()}}));
    EXPECT_EQ(query.metadata.count("x-task-id"), 0u);
}

// Pins the exact error texts of a failed call, the order of the checks that can stop it before it
// is sent, and the log lines that carry the call's span.
TEST_P(Operations, FailureTextsAndTheSpan) {
    auto fake = start_fake();
    auto m = manager("n1", plain_url(fake->port()));
    auto idle = manager("idle", plain_url(fake->port()));
    ASSERT_NO_FATAL_FAILURE(connect(*m, *fake));
    // Code 9 is FAILED_PRECONDITION in gRPC, which gives the status text of the first case. The
    // quotes and the line feed in the message show that the text is escaped.
    fake::Answer refusal = fake::Answer::failing(9, "say \"no\"\nnow");
    refusal.trailing_metadata = {{"x-why", "because"}};
    fake::Answer none;
    none.no_message = true;
    fake::Answer garbage;
    // Each 0xff byte announces a further varint byte and the data ends after the third, so not
    // even the first protobuf tag can be read.
    garbage.raw_response = std::string("\xff\xff\xff", 3);

    const std::string prefix = "gRPC StartVE failed for node n1: ";
    struct Case {
        std::string id;
        std::optional<fake::Answer> answer;
        // Borrowed from m or idle, which both outlive the table.
        NodeManager* manager;
        std::string task_id;
        std::string text;  // a prefix for "undecodable"
    };
    // The first three cases fail on the agent's answer. The others need no answer, because they
    // stop earlier: idle was never connected and has no channel, and the last three task ids hold
    // bytes that the header value does not accept.
    const std::vector<Case> cases = {
        {"node status", refusal, m.get(), "t",
         prefix + "status: 'The system is not in a state required for the operation's execution', self: \"say "
                  "\\\"no\\\"\\nnow\", metadata: {\"x-why\": \"because\"}"},
        {"no message", none, m.get(), "t", prefix + "status: 'Internal error', self: \"Missing response message.\""},
        {"undecodable", garbage, m.get(), "t",
         prefix + "status: 'Internal error', self: \"failed to decode Protobuf message: "},
        {"empty slot", std::nullopt, idle.get(), "t", "No active gRPC channel available"},
        {"line feed in the task id", std::nullopt, m.get(), "a\nb",
         "Invalid task_id header value: failed to parse metadata value"},
        {"0x7f in the task id", std::nullopt, m.get(), "a\x7f",
         "Invalid task_id header value: failed to parse metadata value"},
        {"non-ASCII task id", std::nullopt, m.get(), "\xc3\xa9",
         "Invalid task_id header value: failed to parse metadata value"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Answers stay set in the fake until they are reset, so without this a case with no answer
        // would run against the one before it.
        fake->reset_answers();
        if (c.answer) fake->set_answer("StartVe", *c.answer);
        auto answer = await(c.manager->start_ve(c.task_id, {"ve-1"}));
        ASSERT_FALSE(answer.has_value());
        // rfind with position 0 tests for a prefix. It is enough for "undecodable", whose text
        // goes on with the decoder's own detail; the other cases are compared whole as well.
        EXPECT_EQ(answer.error().rfind(c.text, 0), 0u) << answer.error();
        if (c.id != "undecodable") {
            EXPECT_EQ(answer.error(), c.text);
        }
    }
    fake->reset_answers();

    // create_vn checks its kind after the channel and before the task id.
    compute::CreateVn lower{"net", "bridged", "", "", 0};
    // Both the kind and the task id are bad in this call, and the error names the kind. In the
    // next one the kind is bad and the channel is missing, and the error names the channel.
    auto invalid = await(m->create_vn("a\nb", lower));
    EXPECT_EQ(invalid.error(), "Invalid VN kind: bridged");
    EXPECT_EQ(await(idle->create_vn("t", lower)).error(), "No active gRPC channel available");

    // An answer without a task is a success.
    fake->set_answer("StartVe", fake::Answer::with_response("{}"));
    auto empty = await(m->start_ve("t", {"ve-1"}));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_FALSE(empty->has_task());

    const std::string text = log.text();
    // The idle node has this line too, although its call failed for want of a channel: the start
    // of a call is logged before the channel is looked up.
    EXPECT_NE(text.find("INFO  quelm_controller::app::node: Initiating gRPC req start_ve{task_id=Some(\"t\") "
                        "node_id=idle ve_id=ve-1}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Successfully initiated StartVE via gRPC start_ve{task_id=Some(\"t\") node_id=n1 ve_id=ve-1}"),
              std::string::npos);
    // The field quotes the id with its escape; the log line doubles the escape's backslash.
    EXPECT_NE(text.find("create_vn{task_id=Some(\"a\\\\nb\") node_id=n1 vn_name=net kind=bridged vlan_tag=0}"),
              std::string::npos);
    // Among the calls made since the capture began, the one answered with "{}" is the one that
    // succeeded, hence a single success line.
    EXPECT_EQ(occurrences(text, "Successfully initiated"), 1u);
}

// The manager is never connected, so these calls end with the missing channel and their answers
// are ignored. The line that announces a call is still logged, and its span is what the test
// reads.
TEST_P(Operations, SpanFieldsInTheirDebugForms) {
    auto idle = manager("idle", "http://127.0.0.1:1");
    LogCapture log;
    compute::AddVeDisk disk;
    disk.ve_uuid = "ve-1";
    // Without a task id the span prints None. The disk sets neither mode nor size, so the span
    // shows the default mode, Image, and None for the size.
    await(idle->add_ve_disk(std::nullopt, disk));
    compute::MigrateVe migrate{"ve-1", "h", 22, std::nullopt, std::nullopt};
    await(idle->migrate_ve("x", migrate));
    compute::AddVeIface iface;
    iface.ve_uuid = "ve-2";
    iface.mode = compute::IfaceMode::Bridge;
    await(idle->add_ve_iface("x", iface));
    compute::CreateVe create;
    create.name = "vm";
    create.vcpus = 2;
    create.memory = 512;
    await(idle->create_ve("x", create));
    const std::string text = log.text();
    EXPECT_NE(text.find("add_ve_disk{task_id=None node_id=idle ve_id=ve-1 mode=Image size=None}"), std::string::npos)
        << text;
    EXPECT_NE(text.find("migrate_ve{task_id=Some(\"x\") node_id=idle ve_id=ve-1 host=h port=Some(22)}"),
              std::string::npos);
    EXPECT_NE(text.find("add_ve_iface{task_id=Some(\"x\") node_id=idle ve_id=ve-2 mode=Bridge}"), std::string::npos);
    EXPECT_NE(text.find("create_ve{task_id=Some(\"x\") node_id=idle name=vm vcpus=2 memory=512}"), std::string::npos);
}

TEST_P(Operations, TaskQueryFailures) {
    auto fake = start_fake();
    auto m = manager("n1", plain_url(fake->port()));
    ASSERT_NO_FATAL_FAILURE(connect(*m, *fake));
    // Must stay well below the 1000 ms delay of the last case, so that the deadline passes first,
    // and well above the time the fake needs for the other answers.
    m->set_task_query_timeout(300ms);
    const auto task = quelm_common::uuid::Uuid::new_v4();
    struct Case {
        std::string id;
        std::optional<fake::Answer> answer;
        bool not_found;
        std::string text;
    };
    // Two different replies count as "not found": the fake knows no task with this id, or the call
    // succeeds with an answer that holds no task. A failing status such as 14, and an expired
    // deadline, are errors of another kind and keep their gRPC text.
    const std::vector<Case> cases = {
        {"unknown task", std::nullopt, true, "task not found on node"},
        {"answer without task", fake::Answer::with_response("{}"), true, "task not found on node"},
        {"other status", fake::Answer::failing(14, "down"), false,
         "status: 'The service is currently unavailable', self: \"down\""},
        {"past the deadline", fake::Answer::with_response("", 1000ms), false,
         "status: 'Deadline expired before operation could complete', self: \"Deadline Exceeded\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fake->reset_answers();
        if (c.answer) fake->set_answer("GetTask", *c.answer);
        auto got = await(m->get_task_grpc(task));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().is_not_found(), c.not_found);
        EXPECT_EQ(got.error().message(), c.text);
    }
}

TEST_P(Operations, AChannelInTransientFailureSendsNothing) {
    auto fake = start_fake();
    // The refusal hits the subscription, not the connection. The manager therefore ends up in the
    // ERROR state while it still has a channel, which is the situation this test needs.
    fake->set_subscription_refusal(fake::Refusal{14, "later"});
    auto m = manager("n1", plain_url(fake->port()));
    // Keeps the next attempt a minute away, so that the manager does not start over while the test
    // works with the channel.
    m->set_retry_period(60s);
    m->connect_grpc(executor());
    ASSERT_TRUE(wait_until([&] { return m->get_channel() != nullptr && m->get_status().reconnect_attempts == 2 &&
                                        m->get_status().connection_state.kind() == NodeConnectionState::Kind::ERROR; }));
    fake->stop();
    // Holds on to the channel itself, so that its state can be watched without going through the
    // manager.
    auto channel = m->get_channel();
    // A call on the dropped connection makes the channel try again, and fail.
    await(m->start_ve("t", {"ve-1"}));
    // Passing true asks an idle channel to connect. Without it the channel could rest in the idle
    // state after the server stopped, and the wait would run out.
    ASSERT_TRUE(wait_until([&] { return channel->GetState(true) == GRPC_CHANNEL_TRANSIENT_FAILURE; }));
    // The failure now reads "Service was not ready" under an unknown error, not the unavailable
    // status that gRPC gives when a connection is refused.
    auto answer = await(m->start_ve("t", {"ve-1"}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "gRPC StartVE failed for node n1: status: 'Unknown error', self: \"Service was not ready: transport error\"");
}

QUELM_REPO_TEST_SUITE(Operations);

}  // namespace
}  // namespace quelm_controller::app::node::test
