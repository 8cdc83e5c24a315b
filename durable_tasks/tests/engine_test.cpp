// Executing stored tasks, and checking sub-tasks with the other side.
#include "support.hpp"

#include <quelm/testing/log_capture.hpp>
#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace durable_tasks::test {
namespace {

using delegated_task::DelegatedTaskCheck;
using delegated_task::DelegatedTaskError;
using delegated_task::DelegatedTaskOutcome;
using nlohmann::json;

class ExecuteTest : public EngineTest {};

TEST_F(ExecuteTest, RefusalsStartNothing) {
    auto unknown = execute(Uuid::new_v4());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "Task not found");

    const Uuid bad = Uuid::new_v4();
    storage->put_task(bad, "x", json{{"type", "Nope"}, {"value", json::object()}});
    auto unreadable = execute(bad);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message().rfind("unknown variant `Nope`, expected one of ", 0), 0u);

    storage->fail(Op::get_task, "no connection");
    auto failed = execute(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "no connection");
    EXPECT_EQ(storage->calls(Op::complete_task), 0);
}

TEST_F(ExecuteTest, ASecondExecuteWhileRunningIsADuplicate) {
    const Uuid id = store(std::make_unique<DelegatingTask>("n"));
    ASSERT_TRUE(execute(id).has_value());
    auto again = execute(id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Duplicate task");
    EXPECT_EQ(storage->calls(Op::get_task), 2);
    ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value(); }));
    EXPECT_EQ(storage->sub_tasks().size(), 1u);
    EXPECT_EQ(Script::instance().sends(id).size(), 1u);
}

TEST_F(ExecuteTest, ARunThatEndsAtOnceCanBeExecutedAgain) {
    const Uuid id = store(std::make_unique<InstantTask>());
    ASSERT_TRUE(execute(id).has_value());
    EXPECT_EQ(finished(id).completions, 1);
    ASSERT_TRUE(execute(id).has_value());
    const auto task = finished(id);
    EXPECT_EQ(task.completions, 2);
    EXPECT_EQ(task.status.value, json("done"));
}

// A refused final write is tried again until storage takes it. Until then the task still
// runs in this process (a second execute is a duplicate), only the first refusal of a text
// reaches the log as an ERROR, and the log says when it was stored and after how many tries.
TEST_F(ExecuteTest, ARefusedFinalWriteIsTriedAgainUntilStored) {
    const Uuid id = store(std::make_unique<InstantTask>());
    storage->fail(Op::complete_task, "database is locked", 3);
    quelm_testing::LogCapture log("durable_tasks::engine=debug");
    ASSERT_TRUE(execute(id).has_value());
    ASSERT_TRUE(eventually([&] { return storage->calls(Op::complete_task) >= 2; }));
    auto again = execute(id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Duplicate task");
    EXPECT_EQ(storage->task(id)->status.kind, task::TaskStatus::Kind::Running);

    const auto task = finished(id);
    EXPECT_EQ(task.completions, 1);
    ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Completed);
    EXPECT_EQ(task.status.value, json("done"));
    EXPECT_EQ(storage->calls(Op::complete_task), 4);
    ASSERT_TRUE(execute(id).has_value());
    EXPECT_EQ(finished(id).completions, 2);
    const std::string text = log.text();
    const std::string refused = "durable_tasks::engine: Failed to mark task as completed: database is locked (task " +
                                id.to_string() + ")";
    EXPECT_EQ(quelm_testing::occurrences(text, "ERROR " + refused), 1u) << text;
    EXPECT_EQ(quelm_testing::occurrences(text, "DEBUG " + refused), 2u) << text;
    const std::string stored =
        "INFO  durable_tasks::engine: Marked task as completed after 4 tries (task " + id.to_string() + ")";
    EXPECT_EQ(quelm_testing::occurrences(text, stored), 1u) << text;
    // A write stored at its first try (the second run's) adds nothing.
    EXPECT_EQ(quelm_testing::occurrences(text, "Marked task as completed"), 1u) << text;
}

// A write that storage keeps refusing is tried at widening intervals until the engine stops,
// which ends the back-off under way at once. The task stays as storage holds it, and the next
// start runs it again.
TEST_F(ExecuteTest, StopEndsTheTriesOfARefusedFinalWrite) {
    const Uuid id = store(std::make_unique<InstantTask>());
    storage->fail(Op::complete_task, "read-only", -1);
    ASSERT_TRUE(execute(id).has_value());
    // Tries at 0, 0.1, 0.3 and 0.7 s; the next one would come at 1.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const int tries = storage->calls(Op::complete_task);
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 4);
    ASSERT_TRUE(engine.is_running(id));

    const auto stopped_at = std::chrono::steady_clock::now();
    engine.stop();
    ASSERT_TRUE(eventually([&] { return !engine.is_running(id); }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(250));
    EXPECT_EQ(storage->calls(Op::complete_task), tries);
    EXPECT_EQ(storage->task(id)->status.kind, task::TaskStatus::Kind::Running);

    storage->fail(Op::complete_task, "read-only", 0);
    auto restarted = engine::DurableExecutionEngine::builder(storage).build();
    ASSERT_TRUE(run(restarted.execute(id, engine::RestartMark{})).has_value());
    ASSERT_TRUE(eventually([&] { return storage->task(id)->completions == 1; }));
    EXPECT_EQ(storage->task(id)->status.value, json("done"));
}

// finish stores the outcome of a task that has no run: before it returns when storage takes
// it at once, else in the background, the task counting as running meanwhile. A task whose
// run is in progress is left to that run.
TEST_F(ExecuteTest, FinishStoresTheOutcomeOfATaskWithoutARun) {
    const task::TaskOutcome failed = tl::unexpected(task::PersistentTaskError::internal_error("cannot start"));
    const Uuid taken = store(std::make_unique<InstantTask>());
    run(engine.finish(taken, failed));
    EXPECT_EQ(storage->task(taken)->completions, 1);
    EXPECT_FALSE(engine.is_running(taken));

    // Refused until the checks below are done, however slowly they come: finish returns after
    // its first try (it would not return at all if it waited for storage), and the retries go on.
    const Uuid refused = store(std::make_unique<InstantTask>());
    storage->fail(Op::complete_task, "database is locked", -1);
    run(engine.finish(refused, failed));
    EXPECT_GE(storage->calls(Op::complete_task), 2);
    EXPECT_TRUE(engine.is_running(refused));
    auto again = execute(refused);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Duplicate task");
    storage->fail(Op::complete_task, "database is locked", 0);
    const auto task = finished(refused);
    ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Failed);
    EXPECT_EQ(task.status.failure, task::PersistentTaskError::internal_error("cannot start"));
    EXPECT_EQ(storage->task(refused)->completions, 1);
    const int calls = storage->calls(Op::complete_task);

    const Uuid running = store(std::make_unique<DelegatingTask>("n"));
    ASSERT_TRUE(execute(running).has_value());
    run(engine.finish(running, failed));
    EXPECT_EQ(storage->calls(Op::complete_task), calls);
    EXPECT_EQ(storage->task(running)->completions, 0);
}

TEST_F(ExecuteTest, AThrowingBodyIsStoredAsAnInternalFailure) {
    const Uuid id = store(std::make_unique<ThrowingTask>());
    ASSERT_TRUE(execute(id).has_value());
    const auto task = finished(id);
    ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Failed);
    EXPECT_EQ(task.status.failure, task::PersistentTaskError::internal_error("body blew up"));
}

TEST_F(ExecuteTest, ARestartMarkReachesTheContext) {
    struct MarkProbe final : task::DurableTask {
        tl::expected<void, Error> write_value(nlohmann::json&) const override { return {}; }
        std::string_view registered_name() const override { return InstantTask::kRegisteredName; }
        boost::asio::awaitable<task::TaskResult> run(context::TaskContext& ctx) override {
            co_return json(ctx.restart_mark().has_value());
        }
    };
    // InstantTask's reader rebuilds an InstantTask; the mark is checked through the context
    // of a direct run instead.
    context::TaskContext with_mark("n", Uuid::new_v4(), engine, engine::RestartMark{});
    context::TaskContext without("n", Uuid::new_v4(), engine);
    MarkProbe probe;
    EXPECT_EQ(*run(probe.run(with_mark)), json(true));
    EXPECT_EQ(*run(probe.run(without)), json(false));
    EXPECT_EQ(with_mark.step_counter(), 0u);

    const Uuid id = store(std::make_unique<InstantTask>());
    ASSERT_TRUE(run(engine.execute(id, engine::RestartMark{})).has_value());
    EXPECT_EQ(finished(id).status.value, json("done"));
}

class CheckTest : public EngineTest {
protected:
    json scripted() const {
        return json{{"type", std::string(ScriptedDelegated::kRegisteredName)}, {"value", json{{"node", "n"}}}};
    }
    Uuid sub_task(DelegatedTaskStatus status) {
        const Uuid id = Uuid::new_v4();
        storage->put_sub_task(id, Uuid::new_v4(), 0, scripted(), std::move(status));
        return id;
    }
    tl::expected<void, Error> check(Uuid id) { return run(engine.check_delegated_task(id)); }
};

TEST_F(CheckTest, ByStoredStateAndAnswer) {
    using Kind = DelegatedTaskStatus::Kind;
    const DelegatedTaskCheck in_progress{DelegatedTaskCheck::InProgress{}};
    const DelegatedTaskCheck not_found{DelegatedTaskCheck::NotFound{}};
    const DelegatedTaskCheck finished_ok{DelegatedTaskCheck::Finished{DelegatedTaskOutcome(json("node said ok"))}};
    const struct {
        std::string name;
        DelegatedTaskStatus stored;
        std::optional<tl::expected<DelegatedTaskCheck, Error>> answer;
        int asked;
        Kind after;
        DelegatedTaskOutcome outcome;
        std::string error;
    } cases[] = {
        {"completed: no query", DelegatedTaskStatus::completed(json(1)), finished_ok, 0, Kind::Completed, json(1), ""},
        {"pending, in progress", DelegatedTaskStatus::pending(), in_progress, 1, Kind::Pending, {}, ""},
        {"pending, not found", DelegatedTaskStatus::pending(), not_found, 1, Kind::Pending, {}, ""},
        {"running, not found: lost", DelegatedTaskStatus::running(), not_found, 1, Kind::Completed,
         tl::unexpected(DelegatedTaskError::lost()), ""},
        {"running, finished", DelegatedTaskStatus::running(), finished_ok, 1, Kind::Completed, json("node said ok"), ""},
        {"pending, finished", DelegatedTaskStatus::pending(), finished_ok, 1, Kind::Completed, json("node said ok"), ""},
        {"running, query fails", DelegatedTaskStatus::running(),
         tl::expected<DelegatedTaskCheck, Error>(tl::unexpected(Error("Failed to get task: unreachable"))), 1,
         Kind::Running, {}, "Failed to get task: unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = sub_task(c.stored);
        if (c.answer) Script::instance().answer(id, *c.answer);
        auto checked = check(id);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message(), c.error);
        }
        EXPECT_EQ(Script::instance().checks(id), c.asked);
        const auto after = storage->sub_task(id)->status;
        EXPECT_EQ(after.kind, c.after);
        if (after.kind == Kind::Completed) {
            EXPECT_EQ(after.outcome, c.outcome);
        }
        // A finished outcome that was stored is parked for a step that may still come.
        engine.waiter().remove_waiter(id);
    }
}

TEST_F(CheckTest, FailuresOfTheCheckItself) {
    auto missing = check(Uuid::new_v4());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Delegated task not found in DB");

    const Uuid unreadable = Uuid::new_v4();
    storage->put_sub_task(unreadable, Uuid::new_v4(), 0, json{{"value", 1}}, DelegatedTaskStatus::running());
    EXPECT_EQ(check(unreadable).error().message(), "missing field `type`");

    // An outcome already parked for this id: the check's completion is refused.
    const Uuid parked = sub_task(DelegatedTaskStatus::running());
    ASSERT_TRUE(complete(parked, json(1)).has_value());
    storage->put_sub_task(parked, Uuid::new_v4(), 0, scripted(), DelegatedTaskStatus::running());
    Script::instance().answer(parked, DelegatedTaskCheck{DelegatedTaskCheck::Finished{DelegatedTaskOutcome(json(2))}});
    EXPECT_EQ(check(parked).error().message(), "Task already completed");
}

TEST_F(CheckTest, ALostSubTaskFailsItsWaitingTask) {
    const Uuid id = store(std::make_unique<DelegatingTask>("n"));
    ASSERT_TRUE(execute(id).has_value());
    ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value() && engine.waiter().size() == 1; }));
    const Uuid sub = storage->sub_tasks().begin()->first;
    Script::instance().answer(sub, DelegatedTaskCheck{DelegatedTaskCheck::NotFound{}});
    ASSERT_TRUE(check(sub).has_value());
    EXPECT_EQ(finished(id).status.failure, task::PersistentTaskError::error("Subtask was lost"));
}

}  // namespace
}  // namespace durable_tasks::test
