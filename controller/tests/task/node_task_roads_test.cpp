// The two roads by which the built controller learns that a node finished an operation, on
// SQLite and on PostgreSQL: the node's pushed task-state reports and the checker's GetTask
// polls, each read by the node's state and result numbers; then the runs resumed at start
// from what an earlier process stored, with their node up at once, late, or never.
#include "../api/controller_process.hpp"
#include "../db_async.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "task/node_delegated_task.hpp"
#include "task/ve.hpp"
#include "task_report.hpp"

#include <quelm/testing/fake_node.hpp>
#include <quelm/testing/ports.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::task::test {
namespace {

using namespace std::chrono_literals;
namespace fake = quelm_testing::fake_node;
namespace md = db::model::durable_task;
namespace repo = db::repository::durable_task;
using db::test::run_coroutine;
using nlohmann::json;
using quelm_common::uuid::Uuid;
using quelm_controller::test::ControllerOptions;
using quelm_controller::test::ControllerProcess;
using quelm_testing::eventually;
using quelm_testing::occurrences;

json error_result(const std::string& text) { return json({{"Err", {{"Error", text}}}}); }

class NodeTaskRoads : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override { controller_.emplace(GetParam()); }

    // Starts the fake node n1, on `port` when one is given.
    ::testing::AssertionResult start_node(int port = 0) {
        fake::Options options;
        options.node_id = "n1";
        options.port = port;
        auto started = fake::FakeNode::start(options);
        if (!started) return ::testing::AssertionFailure() << started.error();
        node_ = std::move(*started);
        return ::testing::AssertionSuccess();
    }

    // The controller with n1 at `port` (the fake node's by default) and n2 where no node
    // ever listens, checking its sub-tasks every second.
    bool start_controller(int port = 0) {
        ControllerOptions options;
        const int n1 = port ? port : node_->port();
        options.nodes = {{"n1", "n1", "http://127.0.0.1:" + std::to_string(n1)}, {"n2", "n2", "http://127.0.0.1:1"}};
        options.extra_toml = "[durable_tasks]\ndelegated_task_check_interval_secs = 1\n";
        return controller_->start(options);
    }
    bool connected() const { return node_ && node_->wait_for_subscribers(1, 20s); }

    // POST /v1/nodes/n1/ves/<ve>/<operation>: the task's id.
    Uuid operate(const std::string& ve, const std::string& operation = "start") {
        auto reply = controller_->post("/v1/nodes/n1/ves/" + ve + "/" + operation, json::object());
        EXPECT_EQ(reply.status, 202u) << reply.body;
        auto id = quelm_common::uuid::parse(reply.json().value("task_id", ""));
        EXPECT_TRUE(id.has_value()) << reply.body;
        return id.value_or(Uuid{});
    }

    repo::DbPersistentStorage storage() { return repo::DbPersistentStorage(controller_->database()); }
    md::Model row(const Uuid& task) {
        return run_coroutine(repo::DurableTaskRepository::get_by_task_id(controller_->database(), task)).value().value();
    }
    md::Model finished(const Uuid& task, std::chrono::milliseconds timeout = 10s) {
        EXPECT_TRUE(eventually([&] { return row(task).status != md::TaskStatus::RUNNING; }, timeout))
            << "task " << task.to_string() << " still runs\n" << controller_->log();
        return row(task);
    }
    // The sub-task of step 0 once its request is recorded as sent.
    Uuid sent(const Uuid& task) {
        auto store = storage();
        EXPECT_TRUE(eventually([&] { return run_coroutine(store.get_step_result(task, 1)).value().has_value(); }))
            << controller_->log();
        auto sub = run_coroutine(store.get_delegated_task_by_step(task, 0)).value();
        EXPECT_TRUE(sub.has_value());
        return sub ? sub->id : Uuid{};
    }
    // The sub-task's stored status and result, as the table holds them.
    std::pair<std::string, json> sub_task_row(const Uuid& sub) {
        auto rows = controller_->database().run_blocking([&](db::Connection& c) {
            return c.query("SELECT CAST(status AS TEXT) AS status, CAST(result AS TEXT) AS result "
                           "FROM durable_delegated_tasks WHERE task_uuid = $1",
                           {db::Value(sub)});
        });
        EXPECT_TRUE(rows && rows->size() == 1u);
        if (!rows || rows->size() != 1u) return {};
        const auto result = (*rows)[0].get<std::string>("result");
        return {(*rows)[0].get<std::string>("status").value_or(""), result ? json::parse(*result) : json()};
    }

    void push(const std::string& uuid, int state, int result, const std::string& message) {
        EXPECT_EQ(node_->push_event(task_report(uuid, state, result, message)), 1u);
    }

    std::size_t calls_of(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& call : node_->calls()) n += call.method == method ? 1 : 0;
        return n;
    }
    // GetTask calls that asked for `sub`.
    std::size_t polls_of(const Uuid& sub) const {
        std::size_t n = 0;
        for (const auto& call : node_->calls())
            n += call.method == "GetTask" && call.request_json.find(sub.to_string()) != std::string::npos ? 1 : 0;
        return n;
    }

    std::optional<ControllerProcess> controller_;
    std::unique_ptr<fake::FakeNode> node_;
};

TEST_P(NodeTaskRoads, PushedReportsCompleteByStateAndResult) {
    ASSERT_TRUE(start_node());
    ASSERT_TRUE(start_controller());
    ASSERT_TRUE(connected());

    struct Push {
        int state;
        int result;
        std::string message;
        std::optional<json> outcome;  // none: the task goes on running
        std::string warning;
    };
    const std::vector<Push> pushes = {
        {3, 1, "pushed", json({{"Ok", {{"message", "pushed"}}}}), ""},
        {3, 1, "", json({{"Ok", {{"message", ""}}}}), ""},
        {3, 2, "disk full", error_result("disk full"), ""},
        {4, 0, "node gave up", error_result("node gave up"), ""},
        {3, 0, "dropped", error_result("Unknown result"), ""},
        {3, 3, "dropped", error_result("Not found"), ""},
        {1, 0, "halfway", std::nullopt, ""},
        {6, 0, "cancelling", std::nullopt, ""},
        {0, 0, "zero", std::nullopt, ""},
        {9, 0, "nine", std::nullopt, ""},
        {3, 7, "seven", std::nullopt, "Failed to parse completed node task: Invalid task result: 7"},
    };
    std::vector<Uuid> tasks, subs;
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        tasks.push_back(operate("p" + std::to_string(i)));
        subs.push_back(sent(tasks.back()));
    }
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        const Push& p = pushes[i];
        SCOPED_TRACE(std::to_string(p.state) + "/" + std::to_string(p.result));
        push(subs[i].to_string(), p.state, p.result, p.message);
        if (p.outcome) {
            EXPECT_EQ(finished(tasks[i]).result, p.outcome);
            continue;
        }
        // Every report sets the message of a running task; only states 3 and 4 complete it.
        EXPECT_TRUE(eventually([&] { return row(tasks[i]).message == p.message; })) << row(tasks[i]).message.value_or("-");
        if (!p.warning.empty()) {
            EXPECT_TRUE(controller_->wait_for_log(p.warning));
        }
        EXPECT_EQ(row(tasks[i]).status, md::TaskStatus::RUNNING);
        EXPECT_EQ(sub_task_row(subs[i]).first, "RUNNING");
    }

    // Reports for a finished task change no row: neither a second completion nor a message.
    const md::Model done = row(tasks[0]);
    push("not-a-uuid", 3, 1, "stray");
    push(subs[0].to_string(), 1, 0, "late");
    push(subs[0].to_string(), 3, 1, "again");
    const std::string warning =
        "Task " + subs[0].to_string() + " not found in durable engine or notification failed: Task already completed";
    ASSERT_TRUE(controller_->wait_for_log(warning)) << controller_->log();
    const md::Model after = row(tasks[0]);
    EXPECT_EQ(after.status, md::TaskStatus::COMPLETED);
    EXPECT_EQ(after.result, done.result);
    EXPECT_EQ(after.message, done.message);
    EXPECT_EQ(after.updated_at, done.updated_at);
    EXPECT_EQ(after.completed_at, done.completed_at);
    EXPECT_EQ(sub_task_row(subs[0]).second, json({{"Ok", {{"message", "pushed"}}}}));
    const std::string log = controller_->log();
    EXPECT_EQ(occurrences(log, warning), 1u) << log;
    EXPECT_EQ(occurrences(log, "WARN  quelm_controller::task::node_delegated_task: " + warning), 1u) << log;
    // The node's connection notes the stray report; nothing else does.
    EXPECT_EQ(occurrences(log, "not-a-uuid"), 1u) << log;
    EXPECT_EQ(occurrences(log, "INFO  quelm_controller::app::node: gRPC Task update from n1: not-a-uuid -> 3"), 1u);
    EXPECT_EQ(occurrences(log, "Failed to parse completed node task"), 1u) << log;
}

TEST_P(NodeTaskRoads, PolledAnswersCompleteByStateAndResult) {
    ASSERT_TRUE(start_node());
    ASSERT_TRUE(start_controller());
    ASSERT_TRUE(connected());

    struct Poll {
        std::optional<fake::TaskAnswer> answer;  // none: NOT_FOUND
        std::optional<json> result;              // none: the task goes on running
        std::string check_failure;               // the checker's line, logged once
    };
    const std::vector<Poll> polls = {
        {std::nullopt, error_result("Subtask was lost"), ""},
        {fake::TaskAnswer{3, 1, "polled"}, json({{"Ok", {{"message", "polled"}}}}), ""},
        {fake::TaskAnswer{4, 0, "disk full"}, error_result("disk full"), ""},
        {fake::TaskAnswer{6, 0, "ignored"}, error_result("Task cancelled"), ""},
        {fake::TaskAnswer{3, 0, "ignored"}, error_result("Unknown result"), ""},
        {fake::TaskAnswer{3, 3, "ignored"}, error_result("Not found"), ""},
        {fake::TaskAnswer{5, 0, ""}, std::nullopt, ""},
        {fake::TaskAnswer{0, 0, ""}, std::nullopt, "Unknown task state: 0"},
        {fake::TaskAnswer{9, 0, ""}, std::nullopt, "Invalid task state: 9"},
        {fake::TaskAnswer{-1, 0, ""}, std::nullopt, "Invalid task state: -1"},
        {fake::TaskAnswer{3, 7, ""}, std::nullopt, "Invalid task result: 7"},
    };
    std::vector<Uuid> tasks, subs;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        tasks.push_back(operate("q" + std::to_string(i)));
        subs.push_back(sent(tasks.back()));
    }
    for (std::size_t i = 0; i < polls.size(); ++i) node_->set_task(subs[i].to_string(), polls[i].answer);
    const auto scripted = std::chrono::steady_clock::now();
    std::vector<std::size_t> polled_before;
    for (const auto& sub : subs) polled_before.push_back(polls_of(sub));

    for (std::size_t i = 0; i < polls.size(); ++i) {
        const Poll& p = polls[i];
        SCOPED_TRACE(p.answer ? std::to_string(p.answer->state) + "/" + std::to_string(p.answer->result) : "NOT_FOUND");
        if (!p.result) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(scripted + 3s - std::chrono::steady_clock::now());
        const md::Model done = finished(tasks[i], left);
        EXPECT_EQ(done.result, p.result);
    }
    // A RUNNING sub-task the node does not know is stored as lost.
    EXPECT_EQ(sub_task_row(subs[0]), std::make_pair(std::string("FAILED"), json({{"Err", "Lost"}})));

    // The others run on through several cycles; each failed check is logged once.
    for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].result) continue;
        EXPECT_TRUE(eventually([&] { return polls_of(subs[i]) >= polled_before[i] + 3; }, 6s));
    }
    const std::string log = controller_->log();
    for (std::size_t i = 0; i < polls.size(); ++i) {
        const Poll& p = polls[i];
        if (p.result) continue;
        SCOPED_TRACE(p.answer->state);
        EXPECT_EQ(row(tasks[i]).status, md::TaskStatus::RUNNING);
        const std::string line = "Failed to check delegated task " + subs[i].to_string() + ": ";
        if (p.check_failure.empty()) {
            EXPECT_EQ(occurrences(log, line), 0u) << log;
        } else {
            EXPECT_EQ(occurrences(log, "ERROR quelm_controller::task: " + line + p.check_failure + "\n"), 1u) << log;
            EXPECT_EQ(occurrences(log, line), 1u) << log;
        }
    }
}

// A NUL in a node's task message, pushed or polled, ends the task all the same, with U+FFFD in
// its place on both backends; the VE then takes its next operation.
TEST_P(NodeTaskRoads, ANulInANodesMessageEndsItsTaskOnEitherRoad) {
    start_node();
    ASSERT_TRUE(start_controller());
    ASSERT_TRUE(connected());
    const std::string nul("\0", 1), replacement = "\xEF\xBF\xBD";
    const Uuid pushed = operate("nul-pushed");
    const Uuid polled = operate("nul-polled");
    const Uuid pushed_sub = sent(pushed), polled_sub = sent(polled);
    node_->set_task(polled_sub.to_string(), fake::TaskAnswer{4, 0, "x" + nul + "y"});
    push(pushed_sub.to_string(), 3, 1, "a" + nul + "b");

    const md::Model pushed_row = finished(pushed);
    EXPECT_EQ(pushed_row.result, json({{"Ok", {{"message", "a" + replacement + "b"}}}}));
    EXPECT_EQ(pushed_row.message, "a" + replacement + "b");
    EXPECT_EQ(finished(polled).result, error_result("x" + replacement + "y"));
    for (const char* member : {"StateEvent.task_state_update.message", "GetTaskResponse.task.message"})
        EXPECT_TRUE(controller_->wait_for_log("WARN  quelm_controller::app::node: Replaced NUL characters with U+FFFD in " +
                                              std::string(member) + " from node n1"))
            << controller_->log();
    operate("nul-pushed");
    operate("nul-polled");
}

TEST_P(NodeTaskRoads, ANodeThatDoesNotKnowAPendingSubTaskLosesItOnlyOnceItIsSent) {
    ASSERT_TRUE(start_node());
    ASSERT_TRUE(start_controller());
    ASSERT_TRUE(connected());
    // The node holds the request: the sub-task stays PENDING meanwhile.
    node_->set_answer("StopVe", fake::Answer::with_response("", 4s));
    const Uuid task = operate("held", "stop");
    ASSERT_TRUE(node_->wait_for_calls(1, 5s));
    std::string sub_text;
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : node_->calls())
            if (call.method == "StopVe") sub_text = call.metadata.at("x-task-id");
        return !sub_text.empty();
    }));
    const Uuid sub = quelm_common::uuid::parse(sub_text).value();
    // The node forgets the task as soon as it has entered it.
    ASSERT_TRUE(eventually([&] {
        node_->set_task(sub_text, std::nullopt);
        return polls_of(sub) >= 2;
    }));
    EXPECT_EQ(row(task).status, md::TaskStatus::RUNNING);
    EXPECT_EQ(sub_task_row(sub).first, "PENDING");
    // Once the answer is stored, the next check finds it lost.
    EXPECT_EQ(finished(task, 6s).result, error_result("Subtask was lost"));
    EXPECT_EQ(controller_->log().find("Failed to check delegated task " + sub_text), std::string::npos);
}

// A RUNNING StartVeTask on (node, ve) as an earlier process left it.
Uuid stored_start(const db::Database& db, const std::string& node, const std::string& ve) {
    auto created = durable_tasks::task::create_new_task(std::make_unique<ve::StartVeTask>(node, dto::compute::StartVe{ve}));
    EXPECT_TRUE(created.has_value());
    repo::PreparedTask prepared{created->id, created->name, created->data};
    EXPECT_TRUE(run_coroutine(repo::DurableTaskRepository::create_task(db, prepared, node, ve, md::OperationType::start,
                                                                       md::ResourceType::ve)));
    return created->id;
}

TEST_P(NodeTaskRoads, SubTasksFinishedBeforeTheStartEndTheirTasksWithoutANodeCall) {
    ASSERT_TRUE(start_node());
    ASSERT_TRUE(start_controller());
    ASSERT_EQ(controller_->stop(), 0);

    // Sent and reported finished before the stop; and sent with a failed answer.
    auto& db = controller_->database();
    auto store = storage();
    const json sub_data = {{"type", node_delegated_task::NodeDelegatedTask::kRegisteredName}, {"value", {{"node_id", "n1"}}}};
    const Uuid ok = stored_start(db, "n1", "u1");
    const Uuid ok_sub = Uuid::new_v4();
    ASSERT_TRUE(run_coroutine(store.create_delegated_task(ok, 0, ok_sub, sub_data)));
    ASSERT_TRUE(run_coroutine(store.set_step_result(ok, 1, json({{"Ok", nullptr}}), ok_sub)));
    ASSERT_TRUE(run_coroutine(store.complete_delegated_task(ok_sub, json({{"message", "earlier"}}))));
    const Uuid err = stored_start(db, "n1", "u2");
    const Uuid err_sub = Uuid::new_v4();
    const std::string refused = "Failed to initiate VE start: gRPC StartVE failed for node n1: refused";
    ASSERT_TRUE(run_coroutine(store.create_delegated_task(err, 0, err_sub, sub_data)));
    ASSERT_TRUE(run_coroutine(store.set_step_result(err, 1, error_result(refused), err_sub)));

    // Sent and still running on the node: its polls mark the checker's cycles.
    const Uuid marker = stored_start(db, "n1", "u3");
    const Uuid marker_sub = Uuid::new_v4();
    ASSERT_TRUE(run_coroutine(store.create_delegated_task(marker, 0, marker_sub, sub_data)));
    ASSERT_TRUE(run_coroutine(store.set_step_result(marker, 1, json({{"Ok", nullptr}}), marker_sub)));
    node_->set_task(marker_sub.to_string(), fake::TaskAnswer{2, 0, ""});

    node_->clear_calls();
    ASSERT_TRUE(start_controller());
    EXPECT_EQ(finished(ok).result, json({{"Ok", {{"message", "earlier"}}}}));
    EXPECT_EQ(finished(err).result, error_result(refused));
    // The replayed failure also ends its sub-task, so that later checks leave it alone.
    EXPECT_TRUE(eventually([&] { return sub_task_row(err_sub).first == "FAILED"; }));
    // Over the next checker cycles no operation is sent again, the sub-task finished before
    // the start is never asked for, and the failed one at most by the first cycle, which may
    // come while its replay is still under way.
    ASSERT_TRUE(eventually([&] { return polls_of(marker_sub) >= 3; }, 6s)) << controller_->log();
    const std::size_t err_polls = polls_of(err_sub);
    EXPECT_LE(err_polls, 1u);
    ASSERT_TRUE(eventually([&] { return polls_of(marker_sub) >= 5; }, 6s)) << controller_->log();
    EXPECT_EQ(polls_of(ok_sub), 0u);
    EXPECT_EQ(polls_of(err_sub), err_polls);
    for (const auto& call : node_->calls())
        EXPECT_TRUE(call.method == "StateEvents" || call.method == "GetTask") << call.method;
    EXPECT_EQ(row(marker).status, md::TaskStatus::RUNNING);
    EXPECT_EQ(controller_->log().find("Failed to check delegated task " + ok_sub.to_string()), std::string::npos);
}

TEST_P(NodeTaskRoads, RestartedRunsWaitTenSecondsForTheirNode) {
    // Held until the node binds it, so that no other process takes it meanwhile.
    quelm_testing::HeldPort port;
    ASSERT_TRUE(start_controller(port.port()));
    ASSERT_EQ(controller_->stop(), 0);
    auto& db = controller_->database();
    const Uuid late = stored_start(db, "n1", "u1");
    const Uuid never = stored_start(db, "n2", "u2");

    // The controller's wait begins some time after its process starts, which a loaded machine
    // can delay by seconds: the clock for the least wait starts before the process does. The
    // runs are handed to the engine before the controller listens, so their wait begins about
    // then: the clock for the longest wait starts once it listens, whatever its start took.
    const std::string refused = "Failed to connect to gRPC endpoint http://127.0.0.1:" + std::to_string(port.port());
    const std::size_t refused_before = occurrences(controller_->log(), refused);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_controller(port.port()));
    const auto listening = std::chrono::steady_clock::now();
    // n1 comes up once the two attempts its connection task makes at once have been refused,
    // and completes what it is sent. The task's next attempt, ten seconds after its first, is
    // the one that reaches it: it falls within the wait of runs resumed after the task began,
    // however long the rest of the controller's start took.
    ASSERT_TRUE(eventually([&] { return occurrences(controller_->log(), refused) >= refused_before + 2; }, 30s))
        << controller_->log();
    ASSERT_TRUE(start_node(port.release()));
    node_->set_auto_complete(0ms, "late but done");

    EXPECT_EQ(finished(late, 30s).result, json({{"Ok", {{"message", "late but done"}}}})) << controller_->log();
    ASSERT_EQ(calls_of("StartVe"), 1u);
    auto store = storage();
    const auto sub = run_coroutine(store.get_delegated_task_by_step(late, 0)).value();
    ASSERT_TRUE(sub.has_value());
    for (const auto& call : node_->calls()) {
        if (call.method != "StartVe") continue;
        EXPECT_EQ(call.metadata.at("x-task-id"), sub->id.to_string());
    }

    const md::Model failed = finished(never, 15s);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(failed.result, error_result("Failed to initiate VE start: No active gRPC channel available"));
    EXPECT_GE(now - began, 10s);
    EXPECT_LE(now - listening, 14s);
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeTaskRoads, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::task::test
