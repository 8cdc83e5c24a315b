// Every node operation task through the launcher against the fake node: stored task data,
// the request and its "x-task-id", completion by the node's report, refused calls, and the
// failures that send nothing.
#include "node_task_fixture.hpp"

#include "task/node_delegated_task.hpp"
#include "task/ve.hpp"
#include "task/vn.hpp"

#include <quelm/common/proto/compute.hpp>

#include <functional>

namespace quelm_controller::task::test {
namespace {

namespace compute = dto::compute;
using durable_tasks::storage::DelegatedTaskStatus;

// Turns a request record into the JSON that the fake node should record for it. The expectation
// goes through compute::to_proto, so cases built with it check that the task sends its whole
// record, while the conversion itself is checked only by the cases whose JSON is written by hand.
// A record that does not convert fails the test and gives null JSON.
template <class Record>
json request_json(const Record& record) {
    auto message = compute::to_proto(record);
    EXPECT_TRUE(message.has_value());
    return message ? proto_json_of(*message) : json();
}

// One operation task and what it should send. The display name appears in "Failed to initiate VE
// start", the method is the call name that the fake node records ("StartVe"), and the label is the
// spelling used in the gRPC failure text ("StartVE"). Method and label often differ only in case,
// so they must not be swapped.
struct Case {
    std::string display;
    std::string method;
    std::string label;
    // A factory and not a finished task, because launch() takes over the task it is given.
    std::function<std::unique_ptr<durable_tasks::task::DurableTask>()> make;
    json request;
};

// Task has to be named at the call, as it cannot be deduced from Task::Request. That same rule
// lets callers pass the request as a braced list such as {"u1"}.
template <class Task>
Case make_case(std::string display, std::string method, std::string label, typename Task::Request request,
               json expected) {
    // The lambda keeps its own copy of the request, so make stays valid after make_case returns
    // and can be called more than once.
    return Case{std::move(display), std::move(method), std::move(label),
                [request] { return std::make_unique<Task>("n1", request); }, std::move(expected)};
}

std::vector<Case> all_cases() {
    // The request expected from operations that name a VE and nothing else.
    const json ve = {{"ve", {{"uuid", "u1"}}}};
    compute::CreateVe create;
    create.name = "vm";
    create.vcpus = 2;
    create.memory = 1024;
    compute::ChangeVe change;
    change.ve_uuid = "u1";
    change.vcpus = 4;
    compute::MigrateVe migrate{"u1", "host-b", 2022, std::nullopt, std::string("/p")};
    compute::AddVeDisk disk;
    disk.ve_uuid = "u1";
    disk.size = 10;
    compute::AddVeIface iface;
    iface.ve_uuid = "u1";
    iface.mode = compute::IfaceMode::Routed;
    // The kind must be one the conversion accepts. An unknown one, such as "bridged", ends the
    // task before any call is made.
    compute::CreateVn vn{"net", "HOST_ONLY", "d", "", 7};
    // VE deletion and VE template deletion both send DeleteVe, so the recorded call alone does not
    // tell them apart. Zero values inside the index message are left out of the JSON: disk 0
    // expects an empty index object, interface 2 expects {"index": 2}. The false force flag of a
    // stop is still written out.
    return {
        make_case<ve::StartVeTask>("VE start", "StartVe", "StartVE", {"u1"}, ve),
        make_case<ve::StopVeTask>("VE stop", "StopVe", "StopVE", {"u1", false},
                                  {{"ve", {{"uuid", "u1"}}}, {"force", false}}),
        make_case<ve::DeleteVeTask>("VE deletion", "DeleteVe", "DeleteVE", {"u1"}, ve),
        make_case<ve::MigrateVeTask>("VE migration", "MigrateVe", "MigrateVE", migrate, request_json(migrate)),
        make_case<ve::RebootVeTask>("VE reboot", "RebootVe", "RebootVE", {"u1"}, ve),
        make_case<ve::CreateVeTask>("VE creation", "CreateVe", "CreateVE", create, request_json(create)),
        make_case<ve::PauseVeTask>("VE pause", "PauseVe", "PauseVE", {"u1"}, ve),
        make_case<ve::SuspendVeTask>("VE suspend", "SuspendVe", "SuspendVE", {"u1"}, ve),
        make_case<ve::ResumeVeTask>("VE resume", "ResumeVe", "ResumeVE", {"u1"}, ve),
        make_case<ve::ResetVeTask>("VE reset", "ResetVe", "ResetVE", {"u1"}, ve),
        make_case<ve::RestartVeTask>("VE restart", "RestartVe", "RestartVE", {"u1"}, ve),
        make_case<ve::DeleteVeTemplateTask>("VE template deletion", "DeleteVe", "DeleteVE", {"u1"}, ve),
        make_case<ve::ChangeVeTask>("VE change", "ChangeVe", "ChangeVE", change, request_json(change)),
        make_case<ve::AddVeDiskTask>("VE add disk", "AddVeDisk", "AddVeDisk", disk, request_json(disk)),
        make_case<ve::RemoveVeDiskTask>("VE remove disk", "RemoveVeDisk", "RemoveVeDisk", {"u1", 0},
                                        {{"ve", {{"uuid", "u1"}}}, {"index", json::object()}}),
        make_case<ve::AddVeIfaceTask>("VE add interface", "AddVeIface", "AddVeIface", iface, request_json(iface)),
        make_case<ve::RemoveVeIfaceTask>("VE remove interface", "RemoveVeIface", "RemoveVeIface", {"u1", 2},
                                         {{"ve", {{"uuid", "u1"}}}, {"index", {{"index", 2}}}}),
        make_case<vn::CreateVnTask>("VN creation", "CreateVn", "CreateVN", vn, request_json(vn)),
        make_case<vn::DeleteVnTask>("VN deletion", "DeleteVn", "DeleteVN", {"net"}, {{"vn", {{"name", "net"}}}}),
    };
}

// Gives the shared fixture a suite name of its own, under which the tests below are instantiated.
class NodeTasks : public NodeTaskTest {};

TEST_P(NodeTasks, EveryTypeSendsOneTaggedRequestAndEndsWithTheNodesMessage) {
    fake_->set_auto_complete(20ms, "all done");
    const auto cases = all_cases();
    // A case added to all_cases() must be counted here too, and one dropped by accident is
    // noticed.
    ASSERT_EQ(cases.size(), 19u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.display);
        // Each case then sees only its own calls, which the count of one sent request below relies
        // on.
        fake_->clear_calls();
        auto task = c.make();
        // Copied now, since the move into launch() leaves the pointer empty.
        const std::string name(task->registered_name());
        // The resource id given to launch() changes with each case (u0, u1, u2 and so on), while
        // the requests keep their fixed names.
        const Uuid id = launch(std::move(task), c.display, "n1", "u" + std::to_string(i));
        const md::Model done = finished(id);
        EXPECT_EQ(done.status, md::TaskStatus::COMPLETED) << (done.result ? done.result->dump() : "");
        EXPECT_EQ(done.result, json({{"Ok", {{"message", "all done"}}}}));

        // The stored task data reads back to a task of the same type.
        EXPECT_EQ(done.task_data.at("type"), name);
        EXPECT_EQ(done.task_data.at("value").at("node_id"), "n1");
        auto parsed = durable_tasks::task::parse_task(id, done.task_data);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(parsed->task->registered_name(), name);

        const auto sub = sub_task(id);
        ASSERT_TRUE(sub.has_value());
        // The sub-task stores just its type and node, which is enough to ask that node about it
        // later.
        EXPECT_EQ(sub->data, json({{"type", node_delegated_task::NodeDelegatedTask::kRegisteredName},
                                   {"value", {{"node_id", "n1"}}}}));
        // Step 0 belongs to the sub-task and step 1 to the sending of the request. Ok with null
        // means the node accepted the call, not that the operation is finished.
        EXPECT_EQ(step(id, 1), json({{"Ok", nullptr}}));
        const auto calls = fake_->calls();
        // GetTask only asks after a sub-task and may come at any moment, so it does not count as a
        // sent operation.
        std::vector<fake::Call> sent;
        for (const auto& call : calls)
            if (call.method != "GetTask") sent.push_back(call);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(json::parse(sent[0].request_json), c.request);
        // The tag is the sub-task's id, not the task's. Node reports and polls use this id to find
        // their way back to the waiting task.
        EXPECT_EQ(sent[0].metadata.at("x-task-id"), sub->id.to_string());
    }
}

// Unset optional members are stored as null and not left out, so the member counts below change
// whenever a request record gains or loses a member.
TEST_P(NodeTasks, ChangeAndAddInterfaceStoreEveryRequestMember) {
    compute::ChangeVe change;
    change.ve_uuid = "u1";
    ve::ChangeVeTask changing("n1", change);
    json out;
    ASSERT_TRUE(changing.write_value(out).has_value());
    EXPECT_EQ(out.at("request").size(), 20u);
    EXPECT_TRUE(out.at("request").at("vcpus").is_null());
    compute::AddVeIface iface;
    iface.ve_uuid = "u1";
    ve::AddVeIfaceTask adding("n1", iface);
    ASSERT_TRUE(adding.write_value(out).has_value());
    EXPECT_EQ(out.at("request").size(), 14u);
    // A stored start task reads back to an equal value.
    ve::StartVeTask start("n1", {"u1"});
    ASSERT_TRUE(start.write_value(out).has_value());
    EXPECT_EQ(out, json({{"node_id", "n1"}, {"request", {{"uuid", "u1"}}}}));
    // Registered names are stored as the "type" of the task data, and parse_task picks the class
    // by them. The lengths catch a changed name, which would no longer match rows already stored.
    EXPECT_EQ(ve::StopVeTask::kRegisteredName.size(), 47u);
    EXPECT_EQ(ve::MigrateVeTask::kRegisteredName.size(), 50u);
}

// The node rejects the operation itself, so the task fails at the sending step and no report is
// awaited. The error text must be the same in the task's result and in its sub-task's outcome.
TEST_P(NodeTasks, ARefusedCallFailsTheTaskAndItsSubTaskWithTheSameText) {
    const auto cases = all_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.display);
        fake_->set_answer(c.method, fake::Answer::failing(9, "refused here"));
        const Uuid id = launch(c.make(), c.display, "n1", std::string("r").append(std::to_string(i)));
        const md::Model done = finished(id);
        EXPECT_EQ(done.status, md::TaskStatus::FAILED);
        ASSERT_TRUE(done.result.has_value());
        const std::string text = done.result->at("Err").at("Error").get<std::string>();
        // For the first case this gives "Failed to initiate VE start: gRPC StartVE failed for node
        // n1: ", with the label and not the method name.
        const std::string prefix = "Failed to initiate " + c.display + ": gRPC " + c.label + " failed for node n1: ";
        // rfind with position 0 tests for a prefix. What follows comes from the gRPC error, so it
        // is only searched for the node's words.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_NE(text.find("refused here"), std::string::npos) << text;
        // The sub-task may be closed a little after the task's own row shows the failure, hence
        // the wait.
        EXPECT_TRUE(wait_until([&] {
            auto sub = sub_task(id);
            // Completed covers failure as well: the outcome then holds an error in place of a
            // value.
            return sub && sub->status.kind == DelegatedTaskStatus::Kind::Completed;
        }));
        const auto sub = sub_task(id);
        ASSERT_TRUE(sub.has_value());
        ASSERT_FALSE(sub->status.outcome.has_value());
        EXPECT_EQ(sub->status.outcome.error(), durable_tasks::delegated_task::DelegatedTaskError::error(text));
        // The refusal is set per method and would otherwise outlast its case.
        fake_->reset_answers();
    }
}

TEST_P(NodeTasks, FailuresBeforeTheCallSendNothing) {
    fake_->clear_calls();
    // A VN kind the node does not know.
    const Uuid vn = launch(std::make_unique<vn::CreateVnTask>("n1", compute::CreateVn{"net", "bridged", "", "", 0}),
                           "VN creation");
    // The kind is rejected while the request is being converted, so the text carries the "Failed
    // to initiate" prefix but no "gRPC ... failed" part.
    md::Model done = finished(vn);
    EXPECT_EQ(done.status, md::TaskStatus::FAILED);
    EXPECT_EQ(done.result, json({{"Err", {{"Error", "Failed to initiate VN creation: Invalid VN kind: bridged"}}}}));
    // A node that is not registered: the sub-task ends with the failure, so no check asks
    // for it later.
    const Uuid ghost = launch(std::make_unique<ve::StartVeTask>("ghost", compute::StartVe{"u2"}), "VE start", "ghost",
                              "u2");
    done = finished(ghost);
    // A failed node lookup is reported as it is, without the "Failed to initiate VE start" prefix.
    EXPECT_EQ(done.result, json({{"Err", {{"Error", "Node ghost not found"}}}}));
    EXPECT_EQ(step(ghost, 1), json({{"Err", {{"Error", "Node ghost not found"}}}}));
    // Covers the sub-tasks of both launches. A failed query counts as not yet empty and is tried
    // again.
    EXPECT_TRUE(wait_until([&] {
        auto ids = runtime_.run(repo::DurableTaskRepository::get_non_completed_delegated_tasks(db()));
        return ids && ids->empty();
    }));
    EXPECT_EQ(calls_of("CreateVn") + calls_of("StartVe"), 0u);
}

// Calls the engine's check directly for one sub-task at a time, so each answer is judged by
// exactly the check that read it and the check's own error can be compared.
TEST_P(NodeTasks, TheCheckerCompletesLosesOrKeepsARunningSubTask) {
    struct Poll {
        std::optional<fake::TaskAnswer> answer;  // none: NOT_FOUND
        std::optional<json> result;              // the task's result, none: still running
        std::string check_error;                 // the failed check's text
    };
    // The state is read first, and the result number matters only in state 3: there 1 succeeds, 3
    // fails as "Not found" and 7 is invalid. State 4 fails with the node's message, 6 is a
    // cancellation and 5 leaves the task running. An invalid number fails the check, not the task.
    const std::vector<Poll> polls = {
        {fake::TaskAnswer{3, 1, "polled"}, json({{"Ok", {{"message", "polled"}}}}), ""},
        {std::nullopt, json({{"Err", {{"Error", "Subtask was lost"}}}}), ""},
        {fake::TaskAnswer{4, 0, "disk full"}, json({{"Err", {{"Error", "disk full"}}}}), ""},
        {fake::TaskAnswer{6, 0, ""}, json({{"Err", {{"Error", "Task cancelled"}}}}), ""},
        {fake::TaskAnswer{3, 3, ""}, json({{"Err", {{"Error", "Not found"}}}}), ""},
        {fake::TaskAnswer{5, 0, ""}, std::nullopt, ""},
        {fake::TaskAnswer{0, 0, ""}, std::nullopt, "Unknown task state: 0"},
        {fake::TaskAnswer{9, 0, ""}, std::nullopt, "Invalid task state: 9"},
        {fake::TaskAnswer{3, 7, ""}, std::nullopt, "Invalid task result: 7"},
    };
    for (std::size_t i = 0; i < polls.size(); ++i) {
        SCOPED_TRACE(i);
        const Uuid id = launch(std::make_unique<ve::StartVeTask>("n1", compute::StartVe{"p"}), "VE start", "n1",
                               std::string("p").append(std::to_string(i)));
        // The request must be recorded as sent before the check, because NOT_FOUND means lost only
        // for a sub-task that is already RUNNING.
        const Uuid sub = sent_sub_task(id);
        fake_->set_task(sub.to_string(), polls[i].answer);
        auto checked = runtime_.run(engine_->check_delegated_task(sub));
        if (polls[i].check_error.empty()) {
            // The streamed error is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message(), polls[i].check_error);
        }
        if (polls[i].result) {
            EXPECT_EQ(finished(id).result, polls[i].result);
        } else {
            EXPECT_EQ(row(id).status, md::TaskStatus::RUNNING);
            // Leave no run waiting.
            fake_->set_task(sub.to_string(), fake::TaskAnswer{3, 1, "end"});
            // This also shows that a failed check does no lasting harm: the same sub-task
            // completes at the next valid answer.
            EXPECT_TRUE(runtime_.run(engine_->check_delegated_task(sub)).has_value());
            EXPECT_EQ(finished(id).status, md::TaskStatus::COMPLETED);
        }
    }
}

// Neither an unreachable answer nor a missing node says anything about the operation, so both fail
// the check and leave the task waiting for its result.
TEST_P(NodeTasks, QueryFailuresAreCheckFailures) {
    const Uuid id = launch(std::make_unique<ve::StartVeTask>("n1", compute::StartVe{"q"}), "VE start", "n1", "q");
    const Uuid sub = sent_sub_task(id);
    fake_->set_answer("GetTask", fake::Answer::failing(14, "node busy"));
    auto checked = runtime_.run(engine_->check_delegated_task(sub));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message().rfind("Failed to get task: ", 0), 0u) << checked.error().message();
    EXPECT_NE(checked.error().message().find("node busy"), std::string::npos);
    fake_->reset_answers();
    // The node's registry entry is gone.
    nodes_.remove("n1");
    // The node is looked up by the id stored in the sub-task before anything is asked, so the
    // error now names the node and not the call.
    checked = runtime_.run(engine_->check_delegated_task(sub));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "Node n1 not found");
    // Delivering a result needs no registered node. The value is passed bare, and the engine
    // stores it under "Ok".
    auto deliver = runtime_.run(engine_->complete_delegated_task(sub, json({{"message", "x"}})));
    EXPECT_TRUE(deliver.has_value());
    EXPECT_EQ(finished(id).status, md::TaskStatus::COMPLETED);
}

TEST_P(NodeTasks, ASecondPushedReportChangesNothingAndIsLogged) {
    fake_->set_auto_complete(10ms, "done");
    const Uuid id = launch(std::make_unique<ve::StartVeTask>("n1", compute::StartVe{"s"}), "VE start", "n1", "s");
    ASSERT_EQ(finished(id).status, md::TaskStatus::COMPLETED);
    const Uuid sub = sub_task(id)->id;
    // Opened after the first completion, so that the capture holds only what the second report
    // causes.
    LogCapture log("quelm_controller=warn");
    push_report(sub, 3, 1, "again");
    // A fixed pause, as waiting for the first matching line would miss a second one, and the line
    // must appear exactly once.
    std::this_thread::sleep_for(300ms);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Task " + sub.to_string() +
                              " not found in durable engine or notification failed: Task already completed"),
              1u)
        << text;
    // The first message stands: "done", not "again".
    EXPECT_EQ(finished(id).result, json({{"Ok", {{"message", "done"}}}}));
}

QUELM_REPO_TEST_SUITE(NodeTasks);

}  // namespace
}  // namespace quelm_controller::task::test
