// The start-up restart of unfinished tasks and the delegated-task checker, over rows stored
// before the restart, against the fake node on both backends.
#include "node_task_fixture.hpp"

#include "task/node_delegated_task.hpp"
#include "task/restart.hpp"
#include "task/ve.hpp"

#include <optional>
#include <set>

namespace quelm_controller::task::test {
namespace {

namespace compute = dto::compute;

class Restart : public NodeTaskTest {
protected:
    void TearDown() override {
        shutdown_.cancel();
        NodeTaskTest::TearDown();
    }

    // A RUNNING StartVeTask row for (n1, ve), as an earlier process left it.
    Uuid stored_start(const std::string& ve) {
        auto created = durable_tasks::task::create_new_task(std::make_unique<ve::StartVeTask>("n1", compute::StartVe{ve}));
        EXPECT_TRUE(created.has_value());
        repo::PreparedTask prepared{created->id, created->name, created->data};
        auto made = runtime_.run(repo::DurableTaskRepository::create_task(db(), prepared, "n1", ve,
                                                                          md::OperationType::start, md::ResourceType::ve));
        EXPECT_TRUE(made.has_value());
        return created->id;
    }
    // Its sub-task at step 0.
    Uuid stored_sub_task(const Uuid& task) {
        const Uuid id = Uuid::new_v4();
        const json data = {{"type", node_delegated_task::NodeDelegatedTask::kRegisteredName},
                           {"value", {{"node_id", "n1"}}}};
        EXPECT_TRUE(runtime_.run(engine_->storage().create_delegated_task(task, 0, id, data)).has_value());
        return id;
    }
    void stored_step(const Uuid& task, json result, std::optional<Uuid> sub) {
        EXPECT_TRUE(runtime_.run(engine_->storage().set_step_result(task, 1, std::move(result), sub)).has_value());
    }
    // A RUNNING StartVeTask whose request went out; the node reports its sub-task as running.
    Uuid stored_sent(const std::string& ve) {
        const Uuid task = stored_start(ve);
        const Uuid sub = stored_sub_task(task);
        stored_step(task, json({{"Ok", nullptr}}), sub);
        fake_->set_task(sub.to_string(), fake::TaskAnswer{2, 0, ""});
        return task;
    }
    // Ends a run that waits for its node: `node` reports the sub-task done.
    void end_run(const Uuid& task, fake::FakeNode& node) {
        auto sub = sub_task(task);
        ASSERT_TRUE(sub.has_value());
        EXPECT_EQ(node.push_event(task_report(sub->id.to_string(), 3, 1, "end")), 1u);
        EXPECT_EQ(finished(task).status, md::TaskStatus::COMPLETED);
    }

    // Without an interval, the configuration's default period.
    void restart(std::optional<std::uint64_t> interval_secs = 1) {
        config::DurableTasksConfig config;
        if (interval_secs) config.delegated_task_check_interval_secs = *interval_secs;
        auto done = runtime_.run(restart_durable_tasks(*engine_, db(), shutdown_, config));
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }

    app::ShutdownToken shutdown_;
};

TEST_P(Restart, ResumedTasksReplayTheirRecordedSteps) {
    fake_->clear_calls();
    // Nothing recorded: the request goes out with the step-0 sub-task's id.
    const Uuid fresh = stored_start("u1");
    // Sub-task recorded, request not: the same id is sent again.
    const Uuid resent = stored_start("u2");
    const Uuid resent_sub = stored_sub_task(resent);
    // Request recorded: no call; the node's report completes it.
    const Uuid sent = stored_start("u3");
    const Uuid sent_sub = stored_sub_task(sent);
    stored_step(sent, json({{"Ok", nullptr}}), sent_sub);
    fake_->set_task(sent_sub.to_string(), fake::TaskAnswer{2, 0, ""});
    // Finished while the controller was down: completes at once, or fails again.
    const Uuid ok = stored_start("u4");
    const Uuid ok_sub = stored_sub_task(ok);
    stored_step(ok, json({{"Ok", nullptr}}), ok_sub);
    ASSERT_TRUE(runtime_.run(engine_->storage().complete_delegated_task(ok_sub, json({{"message", "earlier"}}))));
    const Uuid err = stored_start("u5");
    const Uuid err_sub = stored_sub_task(err);
    stored_step(err, json({{"Err", {{"Error", "Failed to initiate VE start: no"}}}}), err_sub);
    // Unreadable task data fails alone.
    repo::PreparedTask broken{Uuid::new_v4(), "Gone", json{{"type", "Gone"}, {"value", json::object()}}};
    ASSERT_TRUE(runtime_.run(repo::DurableTaskRepository::create_task(db(), broken, "n1", "u6",
                                                                      md::OperationType::start, md::ResourceType::ve)));

    LogCapture log("quelm_controller::task=debug");
    ASSERT_NO_FATAL_FAILURE(restart(30));
    EXPECT_EQ(finished(ok).result, json({{"Ok", {{"message", "earlier"}}}}));
    EXPECT_EQ(finished(err).result, json({{"Err", {{"Error", "Failed to initiate VE start: no"}}}}));
    const Uuid fresh_sub = sent_sub_task(fresh);
    ASSERT_TRUE(wait_until([&] { return calls_of("StartVe") == 2; }));
    std::set<std::string> ids;
    for (const auto& call : fake_->calls())
        if (call.method == "StartVe") ids.insert(call.metadata.at("x-task-id"));
    EXPECT_EQ(ids, (std::set<std::string>{fresh_sub.to_string(), resent_sub.to_string()}));

    fake_->set_auto_complete(0ms);
    push_report(sent_sub, 3, 1, "done");
    EXPECT_EQ(finished(sent).result, json({{"Ok", {{"message", "done"}}}}));
    EXPECT_EQ(row(broken.instance_uuid).status, md::TaskStatus::RUNNING);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Failed to restart durable task: "), 1u) << text;
    EXPECT_EQ(calls_of("StartVe"), 2u);
    // No run is left waiting.
    for (const auto& [task, sub] : {std::pair{fresh, fresh_sub}, std::pair{resent, resent_sub}}) {
        push_report(sub, 3, 1, "end");
        EXPECT_EQ(finished(task).status, md::TaskStatus::COMPLETED);
    }
}

TEST_P(Restart, TheCheckerFindsWhatTheNodeFinishedWhileTheControllerWasDown) {
    const Uuid task = stored_start("u1");
    const Uuid sub = stored_sub_task(task);
    stored_step(task, json({{"Ok", nullptr}}), sub);
    fake_->set_task(sub.to_string(), fake::TaskAnswer{3, 1, "finished meanwhile"});
    LogCapture log("quelm_controller::task=info");
    ASSERT_NO_FATAL_FAILURE(restart(1));
    EXPECT_EQ(finished(task, 3s).result, json({{"Ok", {{"message", "finished meanwhile"}}}}));
    shutdown_.cancel();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(occurrences(log.text(), "Delegated task checker shutting down"), 1u);
}

TEST_P(Restart, CheckFailuresAreLoggedOnceAndLostSubTasksFailTheirTask) {
    // State 9 keeps the sub-task RUNNING; its line comes once, not every cycle.
    const Uuid odd = stored_start("u1");
    const Uuid odd_sub = stored_sub_task(odd);
    stored_step(odd, json({{"Ok", nullptr}}), odd_sub);
    fake_->set_task(odd_sub.to_string(), fake::TaskAnswer{9, 0, ""});
    // Unknown to the node while RUNNING: lost.
    const Uuid lost = stored_start("u2");
    const Uuid lost_sub = stored_sub_task(lost);
    stored_step(lost, json({{"Ok", nullptr}}), lost_sub);
    LogCapture log("quelm_controller::task=info");
    ASSERT_NO_FATAL_FAILURE(restart(1));
    EXPECT_EQ(finished(lost, 3s).result, json({{"Err", {{"Error", "Subtask was lost"}}}}));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(row(odd).status, md::TaskStatus::RUNNING);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Failed to check delegated task " + odd_sub.to_string() + ": Invalid task state: 9"), 1u)
        << text;
    fake_->set_task(odd_sub.to_string(), fake::TaskAnswer{3, 1, "end"});
    EXPECT_EQ(finished(odd, 3s).status, md::TaskStatus::COMPLETED);
}

TEST_P(Restart, ARestartedRunWaitsForItsNodesChannelUpToTenSeconds) {
    nodes_.clear();
    auto late = add_node("n1", fake_->port(), false);
    const Uuid task = stored_start("u1");
    fake_->set_auto_complete(0ms, "late but done");
    ASSERT_NO_FATAL_FAILURE(restart(30));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(row(task).status, md::TaskStatus::RUNNING);
    late->connect_grpc(runtime_.context().get_executor());
    EXPECT_EQ(finished(task, 10s).result, json({{"Ok", {{"message", "late but done"}}}}));

    // A node that never comes up.
    auto never = add_node("n2", 1, false);
    auto created = durable_tasks::task::create_new_task(std::make_unique<ve::StartVeTask>("n2", compute::StartVe{"v"}));
    repo::PreparedTask prepared{created->id, created->name, created->data};
    ASSERT_TRUE(runtime_.run(repo::DurableTaskRepository::create_task(db(), prepared, "n2", "v",
                                                                      md::OperationType::start, md::ResourceType::ve)));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime_.run(engine_->execute(created->id, durable_tasks::engine::RestartMark{})).has_value());
    const md::Model failed = finished(created->id, 15s);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(failed.result,
              json({{"Err", {{"Error", "Failed to initiate VE start: No active gRPC channel available"}}}}));
    EXPECT_GE(waited, 9s);
    EXPECT_LE(waited, 13s);
    // A run that is not a restart fails at once.
    const Uuid now = launch(std::make_unique<ve::StartVeTask>("n2", compute::StartVe{"w"}), "VE start", "n2", "w");
    EXPECT_EQ(finished(now, 2s).status, md::TaskStatus::FAILED);
}

TEST_P(Restart, EveryUnfinishedTaskIsRestartedWhenManyAreStored) {
    // Finished on the node while the controller was down: each restarted run completes at once.
    std::vector<Uuid> tasks;
    for (int i = 0; i < 40; ++i) {
        const Uuid task = stored_start(std::string("v").append(std::to_string(i)));
        const Uuid sub = stored_sub_task(task);
        stored_step(task, json({{"Ok", nullptr}}), sub);
        ASSERT_TRUE(runtime_.run(engine_->storage().complete_delegated_task(sub, json({{"message", std::to_string(i)}}))));
        tasks.push_back(task);
    }
    fake_->clear_calls();
    ASSERT_NO_FATAL_FAILURE(restart(30));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(finished(tasks[static_cast<std::size_t>(i)]).result, json({{"Ok", {{"message", std::to_string(i)}}}}));
    EXPECT_EQ(calls_of("StartVe"), 0u);
}

// When each GetTask call reached the fake node, from `since`, as long as `calls` were seen
// within `timeout`.
std::vector<std::chrono::milliseconds> get_task_times(const fake::FakeNode& node, std::size_t calls,
                                                      std::chrono::steady_clock::time_point since,
                                                      std::chrono::milliseconds timeout) {
    std::vector<std::chrono::milliseconds> times;
    const auto deadline = since + timeout;
    while (times.size() < calls && std::chrono::steady_clock::now() < deadline) {
        std::size_t seen = 0;
        for (const auto& call : node.calls())
            if (call.method == "GetTask") ++seen;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        while (times.size() < seen) times.push_back(now);
        std::this_thread::sleep_for(2ms);
    }
    return times;
}

TEST_P(Restart, TheCheckerRunsAtOnceThenOnItsPeriod) {
    const Uuid task = stored_sent("u1");
    fake_->clear_calls();

    // The default period (30 s): one cycle at once, then none for a while.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(restart(std::nullopt));
    auto times = get_task_times(*fake_, 2, began, 2500ms);
    EXPECT_EQ(times.size(), 1u);
    EXPECT_TRUE(!times.empty() && times[0] < 1000ms);
    ASSERT_NO_FATAL_FAILURE(end_run(task, *fake_));
}

TEST_P(Restart, ACheckerCycleLongerThanItsPeriodIsFollowedByTheMissedCyclesBackToBack) {
    const Uuid task = stored_sent("u1");
    // The first cycle's only check takes 2.5 periods; the later ones answer at once.
    fake_->set_answer("GetTask", fake::Answer::with_response("", 2500ms));
    fake_->clear_calls();

    ASSERT_NO_FATAL_FAILURE(restart(1));
    ASSERT_TRUE(fake_->wait_for_calls(1, 1s));
    const auto first = std::chrono::steady_clock::now();  // the first tick, give or take a poll
    // The node looks its answer up just after it records the call.
    std::this_thread::sleep_for(300ms);
    fake_->reset_answers();
    // Ticks at 0 s (2.5 s long), 1 s and 2 s (missed: at once, one after the other), then 3 s and 4 s.
    const auto times = get_task_times(*fake_, 5, first, 6s);
    ASSERT_EQ(times.size(), 5u);
    EXPECT_GE(times[1], 2400ms);
    EXPECT_LT(times[2] - times[1], 400ms);
    EXPECT_GE(times[3], 2900ms);
    EXPECT_LT(times[3], 3500ms);
    EXPECT_GE(times[4] - times[3], 700ms);
    EXPECT_LT(times[4] - times[3], 1300ms);
    ASSERT_NO_FATAL_FAILURE(end_run(task, *fake_));
}

TEST_P(Restart, ANodeCallHeldByOneNodeDoesNotHoldUpAnotherNode) {
    // Node n1 holds the checker's GetTask for 20 s.
    const Uuid task = stored_sent("u1");
    fake_->set_answer("GetTask", fake::Answer::with_response("", 20s));
    fake_->clear_calls();
    auto other = fake::FakeNode::start({});
    ASSERT_TRUE(other.has_value()) << other.error();
    auto n2 = add_node("n2", (*other)->port(), false);
    n2->connect_grpc(runtime_.context().get_executor());
    ASSERT_TRUE((*other)->wait_for_subscribers(1, 5s));
    ASSERT_TRUE(wait_until([&] { return n2->get_channel() != nullptr; }));
    (*other)->clear_calls();

    ASSERT_NO_FATAL_FAILURE(restart(30));
    ASSERT_TRUE(fake_->wait_for_calls(1, 2s));
    ASSERT_EQ(calls_of("GetTask"), 1u);
    const auto began = std::chrono::steady_clock::now();
    const Uuid elsewhere = launch(std::make_unique<ve::StartVeTask>("n2", compute::StartVe{"v"}), "VE start", "n2", "v");
    EXPECT_TRUE((*other)->wait_for_calls(1, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ((*other)->calls().at(0).method, "StartVe");
    ASSERT_NO_FATAL_FAILURE(end_run(elsewhere, **other));
    n2->stop();
    runtime_.run(n2->wait_stopped());
    // n1's held answer goes out when it stops, and the checker's cycle ends.
    ASSERT_NO_FATAL_FAILURE(end_run(task, *fake_));
    fake_->stop();
}

QUELM_REPO_TEST_SUITE(Restart);

}  // namespace
}  // namespace quelm_controller::task::test
