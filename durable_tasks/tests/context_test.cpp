// Replayable steps: what a later run of a task does with what the earlier one stored.
#include "support.hpp"

#include <quelm/testing/log_capture.hpp>
#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

namespace durable_tasks::test {
namespace {

using nlohmann::json;
using quelm_testing::CountingTask;
using quelm_testing::StepCounters;

// Seeds a storage with what an earlier run could have left, or makes its calls fail, then executes
// a task and checks what the run reuses, repeats, stores and sends. A delegating task uses two
// step indexes: 0 for the record of its sub-task and 1 for the outcome of sending the request; a
// counting task stores a number at each of 0 and 1. After sending, a delegating run waits for its
// sub-task, so tests poll until step 1 is stored or the waiter is filled before they complete it.
// Table tests share one storage between rows, so their checks pick entries by task id or compare
// call counts before and after.
class ContextTest : public EngineTest {};

// Builds a sub-task in the form storage holds it: the registered name under "type" and the fields
// under "value". A reader needs both parts; without "type" the run fails, as
// StoredSubTaskDecidesTypeAndFields shows.
json scripted(const std::string& node) {
    return json{{"type", std::string(ScriptedDelegated::kRegisteredName)}, {"value", json{{"node", node}}}};
}

// The two stored pieces decide different things. An outcome at index 1, success or failure, means
// the request is not sent again; a finished sub-task means there is nothing to wait for. A stored
// failure at index 1 ends the task even when the sub-task has a value, as in the last row.
TEST_F(ContextTest, ReplayOfADelegatedOperation) {
    // Differs from the {"m": 1} that the test completes with, so the final value tells whether the
    // result came from storage or from a completion made during the run.
    const json done_value{{"m", 2}};
    const struct Row {
        std::string name;
        std::optional<DelegatedTaskStatus> sub_task;  // stored at index 0
        std::optional<json> initiation;               // stored at index 1
        bool sends;                                   // the request goes out (with the stored id when there is one)
        bool waits;                                   // the run needs a completion to end
        std::optional<task::PersistentTaskError> failure;
    } rows[] = {
        {"nothing stored", std::nullopt, std::nullopt, true, true, std::nullopt},
        {"pending, no outcome", DelegatedTaskStatus::pending(), std::nullopt, true, true, std::nullopt},
        {"running, success", DelegatedTaskStatus::running(), json{{"Ok", nullptr}}, false, true, std::nullopt},
        {"finished, success", DelegatedTaskStatus::completed(done_value), json{{"Ok", nullptr}}, false, false,
         std::nullopt},
        {"finished, no outcome", DelegatedTaskStatus::completed(done_value), std::nullopt, true, false, std::nullopt},
        {"pending, failure", DelegatedTaskStatus::pending(), json{{"Err", json{{"Error", "refused"}}}}, false, false,
         task::PersistentTaskError::error("refused")},
        {"finished, failure", DelegatedTaskStatus::completed(done_value), json{{"Err", "Aborted"}}, false, false,
         task::PersistentTaskError::aborted()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh task per row, so steps, sub-tasks and sends of earlier rows cannot match this
        // id.
        const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
        std::optional<Uuid> stored_sub;
        if (row.sub_task) {
            stored_sub = Uuid::new_v4();
            storage->put_sub_task(*stored_sub, id, 0, scripted("n1"), *row.sub_task);
        }
        if (row.initiation) storage->put_step(id, 1, *row.initiation);

        ASSERT_TRUE(execute(id).has_value());
        if (row.waits) {
            // Both conditions matter. Where step 1 was stored beforehand only the waiter shows
            // that the run has got this far; where it was not, the stored step shows that sending
            // is over and the sub-task's status can be checked.
            ASSERT_TRUE(eventually([&] { return engine.waiter().size() == 1 && storage->step(id, 1).has_value(); }));
            const auto subs = storage->sub_tasks();
            // With nothing stored, the run makes up the sub-task id itself, so it has to be found
            // through its parent. Entries of earlier rows are still in storage, hence the
            // comparison with this task's id.
            Uuid sub = stored_sub.value_or(Uuid());
            for (const auto& [sub_id, s] : subs)
                if (s.parent == id) sub = sub_id;
            // Holds for the pending row too: storing the outcome of the send moves the sub-task
            // from pending to running.
            EXPECT_EQ(storage->sub_task(sub)->status.kind, DelegatedTaskStatus::Kind::Running);
            EXPECT_EQ(storage->sub_task(sub)->step, 0u);
            ASSERT_TRUE(complete(sub, json{{"m", 1}}).has_value());
        }
        const auto task = finished(id);
        const auto sends = Script::instance().sends(id);
        // Stops the test on a wrong count, since sends[0] is read just below.
        ASSERT_EQ(sends.size(), row.sends ? 1u : 0u);
        if (row.sends && stored_sub) {
            // A request repeated after a restart must carry the recorded id, or the completion
            // that comes back would name a sub-task storage does not know.
            EXPECT_EQ(sends[0], *stored_sub);
        }
        if (row.failure) {
            ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Failed);
            EXPECT_EQ(task.status.failure, *row.failure);
        } else {
            ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Completed) << task.status.failure.text;
            EXPECT_EQ(task.status.value, (json{{"node", "n1"}, {"value", row.waits ? json{{"m", 1}} : done_value}}));
        }
        // A waiter left behind would also spoil the next row, which waits for a size of exactly 1.
        EXPECT_EQ(engine.waiter().size(), 0u);
    }
}

// With 5 the steps store 5 and 10, which add up to 15. The second run must reach the same sum from
// the stored values: completions rises to 2 while each action's count stays at 1.
TEST_F(ContextTest, StoredStepsReplayWithoutRunningTheirActions) {
    const Uuid id = store(std::make_unique<CountingTask>("a", 5));
    ASSERT_TRUE(execute(id).has_value());
    auto first = finished(id);
    ASSERT_EQ(first.status.kind, task::TaskStatus::Kind::Completed);
    EXPECT_EQ(first.status.value, (json{{"sum", 15}}));
    EXPECT_EQ(storage->step(id, 0), (json{{"Ok", 5}}));
    EXPECT_EQ(storage->step(id, 1), (json{{"Ok", 10}}));

    // A second run (the task is COMPLETED: the status is not looked at) replays both steps.
    ASSERT_TRUE(execute(id).has_value());
    auto second = finished(id);
    EXPECT_EQ(second.completions, 2);
    EXPECT_EQ(second.status.value, (json{{"sum", 15}}));
    EXPECT_EQ(StepCounters::instance().count(id, 0), 1);
    EXPECT_EQ(StepCounters::instance().count(id, 1), 1);
    // Two writes in total, both from the first run; replaying a step does not write it again.
    EXPECT_EQ(storage->calls(Op::set_step_result), 2);
}

// A stored outcome is final even when it cannot be used. A value of the wrong type or shape
// becomes an internal error, while a stored "Err" comes back as the failure it names. In neither
// case does the action run to replace it.
TEST_F(ContextTest, StoredOutcomesThatDoNotFitEndTheStep) {
    const struct {
        json stored;
        task::PersistentTaskError failure;
    } cases[] = {
        {json{{"Ok", "x"}}, task::PersistentTaskError::internal_error("invalid type: string \"x\", expected u64")},
        {json{{"Err", json{{"Error", "stored"}}}}, task::PersistentTaskError::error("stored")},
        {json{{"Err", "Aborted"}}, task::PersistentTaskError::aborted()},
        {json("Ok"), task::PersistentTaskError::internal_error("invalid type: unit variant, expected newtype variant")},
    };
    for (const auto& c : cases) {
        const Uuid id = store(std::make_unique<CountingTask>("b", 1));
        storage->put_step(id, 0, c.stored);
        ASSERT_TRUE(execute(id).has_value());
        const auto task = finished(id);
        ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Failed) << c.stored.dump();
        EXPECT_EQ(task.status.failure, c.failure) << c.stored.dump();
        EXPECT_EQ(StepCounters::instance().count(id, 0), 0) << c.stored.dump();
        // The entry is left as it was, so a later run would meet the same outcome.
        EXPECT_EQ(storage->step(id, 0), c.stored);
    }
}

// An action and the write of its result are separate, so an action whose result was not stored is
// repeated. Actions must therefore bear running more than once.
TEST_F(ContextTest, AnUnrecordedActionRunsAgainOnTheNextRun) {
    const Uuid id = store(std::make_unique<CountingTask>("c", 2));
    // Unlike fail_transiently, this refusal is not retried by the step: the run ends as failed
    // with the storage's text. It applies to one call, so the second run can write.
    storage->fail(Op::set_step_result, "disk full");
    ASSERT_TRUE(execute(id).has_value());
    auto failed = finished(id);
    ASSERT_EQ(failed.status.kind, task::TaskStatus::Kind::Failed);
    EXPECT_EQ(failed.status.failure, task::PersistentTaskError::internal_error("disk full"));
    EXPECT_EQ(StepCounters::instance().count(id, 0), 1);
    EXPECT_FALSE(storage->step(id, 0).has_value());

    ASSERT_TRUE(execute(id).has_value());
    auto done = finished(id);
    EXPECT_EQ(done.status.kind, task::TaskStatus::Kind::Completed);
    // Step 0 ran in both runs because its first result was never stored. Step 1 ran once, since
    // the first run ended before reaching it.
    EXPECT_EQ(StepCounters::instance().count(id, 0), 2);
    EXPECT_EQ(StepCounters::instance().count(id, 1), 1);
}

// A storage call of the run refused for a transient reason, or carried out with its answer
// lost, is tried again until it is done: the task ends as if nothing had happened, its
// request sent once, its sub-task recorded once and its steps written once.
TEST_F(ContextTest, TransientRefusalsOfTheRunsStorageCallsAreTriedAgain) {
    // Two transient refusals and the try that succeeds make 3 calls. With a lost answer the write
    // is already in storage, and the run finds it there instead of writing again, so the count
    // stays at 1.
    const struct Row {
        std::string name;
        Op op;
        bool lost_answer;  // carried out, answered with a failure
        int calls;         // of `op`, all told
    } rows[] = {
        {"sub-task lookup refused", Op::get_delegated_task_by_step, false, 3},
        {"sub-task record refused", Op::create_delegated_task, false, 3},
        {"sub-task recorded, answer lost", Op::create_delegated_task, true, 1},
        {"step read refused", Op::get_step_result, false, 3},
        {"step write refused", Op::set_step_result, false, 3},
        {"step written, answer lost", Op::set_step_result, true, 1},
    };
    // Debug level is needed because a repeat of the same refusal is logged at DEBUG, not ERROR.
    quelm_testing::LogCapture log("durable_tasks::context=debug");
    std::optional<Uuid> refused_write;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
        // Counts run on across rows, so the row's own calls are the difference from this value.
        const int before = storage->calls(row.op);
        if (row.lost_answer)
            storage->lose_answer(row.op, "connection lost");
        else
            storage->fail_transiently(row.op, "database is locked", 2);
        // Keeps the id of the one row whose step write is refused, so that the log checks after
        // the loop match that task's lines and no others.
        if (row.op == Op::set_step_result && !row.lost_answer) refused_write = id;

        ASSERT_TRUE(execute(id).has_value());
        ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value() && engine.waiter().size() == 1; }));
        std::vector<Uuid> subs;
        for (const auto& [sub_id, sub] : storage->sub_tasks())
            if (sub.parent == id) subs.push_back(sub_id);
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(storage->sub_task(subs[0])->status.kind, DelegatedTaskStatus::Kind::Running);
        // Comparing the whole lists checks two things at once: there was one send, and it carried
        // the id of the recorded sub-task.
        EXPECT_EQ(Script::instance().sends(id), subs);
        ASSERT_TRUE(complete(subs[0], json(7)).has_value());

        const auto task = finished(id);
        ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Completed);
        EXPECT_EQ(task.status.value, (json{{"node", "n1"}, {"value", 7}}));
        EXPECT_EQ(storage->calls(row.op) - before, row.calls);
        EXPECT_EQ(engine.waiter().size(), 0u);
    }
    const std::string text = log.text();
    ASSERT_TRUE(refused_write);
    const std::string task = " (task " + refused_write->to_string() + ")";
    // Three tries leave three lines: the first refusal at ERROR, the second with the same text at
    // DEBUG, and an INFO line once the write is stored. A long outage thus does not fill the log
    // with errors.
    EXPECT_EQ(quelm_testing::occurrences(
                  text, "ERROR durable_tasks::context: Failed to store step 1: database is locked" + task),
              1u)
        << text;
    EXPECT_EQ(quelm_testing::occurrences(
                  text, "DEBUG durable_tasks::context: Failed to store step 1: database is locked" + task),
              1u)
        << text;
    EXPECT_EQ(quelm_testing::occurrences(text, "INFO  durable_tasks::context: Stored step 1 after 3 tries" + task), 1u)
        << text;
}

// The first run of a task just stored looks for no step and no sub-task (none can be there),
// except after a refused write, which may have been stored all the same; what it stores and
// sends is what any run stores and sends.
TEST_F(ContextTest, AJustStoredTasksRunLooksOnlyAfterARefusedWrite) {
    // Each refused write is followed by one look at storage before the next try. Two refusals of
    // the record give 2 lookups and 3 records; a lost answer gives 1 lookup, which finds the
    // record, so there is no second write.
    const struct Row {
        std::string name;
        std::optional<Op> refused;
        bool lost_answer;  // carried out, answered with a failure
        int lookups;       // of the sub-task at step 0
        int step_reads;
        int records;       // of the sub-task
        int step_writes;
    } rows[] = {
        {"nothing refused", std::nullopt, false, 0, 0, 1, 1},
        {"sub-task record refused", Op::create_delegated_task, false, 2, 0, 3, 1},
        {"sub-task recorded, answer lost", Op::create_delegated_task, true, 1, 0, 1, 1},
        {"step write refused", Op::set_step_result, false, 0, 2, 1, 3},
        {"step written, answer lost", Op::set_step_result, true, 0, 1, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
        // The order here is the one the indexes 0 to 3 rely on in the checks below: lookups, step
        // reads, records, step writes.
        const auto calls = [&] {
            return std::vector<int>{storage->calls(Op::get_delegated_task_by_step), storage->calls(Op::get_step_result),
                                    storage->calls(Op::create_delegated_task), storage->calls(Op::set_step_result)};
        };
        const auto before = calls();
        if (row.refused && row.lost_answer)
            storage->lose_answer(*row.refused, "connection lost");
        else if (row.refused)
            storage->fail_transiently(*row.refused, "database is locked", 2);

        // Starts the run as that of a task just stored, which is what allows it to skip the
        // lookups. The plain execute further down must look, because an earlier run has left
        // entries.
        ASSERT_TRUE(execute_stored(id).has_value());
        ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value() && engine.waiter().size() == 1; }));
        std::vector<Uuid> subs;
        for (const auto& [sub_id, sub] : storage->sub_tasks())
            if (sub.parent == id) subs.push_back(sub_id);
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(storage->sub_task(subs[0])->step, 0u);
        EXPECT_EQ(storage->sub_task(subs[0])->status.kind, DelegatedTaskStatus::Kind::Running);
        EXPECT_EQ(storage->step(id, 1), (json{{"Ok", nullptr}}));
        EXPECT_EQ(Script::instance().sends(id), subs);
        ASSERT_TRUE(complete(subs[0], json(7)).has_value());

        const auto task = finished(id);
        ASSERT_EQ(task.status.kind, task::TaskStatus::Kind::Completed);
        EXPECT_EQ(task.status.value, (json{{"node", "n1"}, {"value", 7}}));
        const auto after = calls();
        EXPECT_EQ(after[0] - before[0], row.lookups);
        EXPECT_EQ(after[1] - before[1], row.step_reads);
        EXPECT_EQ(after[2] - before[2], row.records);
        EXPECT_EQ(after[3] - before[3], row.step_writes);

        // A later run of the same task (a restart) reads what this one stored and sends nothing.
        ASSERT_TRUE(execute(id).has_value());
        EXPECT_EQ(finished(id).status.value, (json{{"node", "n1"}, {"value", 7}}));
        EXPECT_EQ(Script::instance().sends(id), subs);
    }
}

// Stop ends the tries of a step write that storage keeps refusing: the run ends without a
// final write, and the next start runs the unrecorded step again.
TEST_F(ContextTest, StopEndsTheTriesOfAStepWrite) {
    const Uuid id = store(std::make_unique<CountingTask>("s", 2));
    // A count of -1 keeps the refusals coming until they are switched off with 0 below.
    storage->fail_transiently(Op::set_step_result, "database is locked", -1);
    ASSERT_TRUE(execute(id).has_value());
    // Two calls show that the run is already retrying, so the stop meets it between tries and not
    // before its first write.
    ASSERT_TRUE(eventually([&] { return storage->calls(Op::set_step_result) >= 2; }));
    engine.stop();
    ASSERT_TRUE(eventually([&] { return !engine.is_running(id); }));
    EXPECT_EQ(storage->calls(Op::complete_task), 0);
    EXPECT_EQ(storage->task(id)->status.kind, task::TaskStatus::Kind::Running);
    // Only the write is retried; the action's result is kept in the run, so the action itself is
    // not repeated.
    EXPECT_EQ(StepCounters::instance().count(id, 0), 1);

    storage->fail_transiently(Op::set_step_result, "database is locked", 0);
    // A second engine on the same storage stands for the next start of the process, since the
    // first one has been stopped.
    auto restarted = engine::DurableExecutionEngine::builder(storage).build();
    ASSERT_TRUE(run(restarted.execute(id, engine::RestartMark{})).has_value());
    ASSERT_TRUE(eventually([&] { return storage->task(id)->completions == 1; }));
    EXPECT_EQ(storage->task(id)->status.value, (json{{"sum", 6}}));
    // Once in the stopped run and once in this one, as its result was never stored. Step 1 was
    // first reached here, so it ran once, and the sum is 2 + 4 = 6.
    EXPECT_EQ(StepCounters::instance().count(id, 0), 2);
    EXPECT_EQ(StepCounters::instance().count(id, 1), 1);
}

// When the read fails, the run cannot know whether the step was done before, and running the
// action could repeat recorded work. It fails instead, with no action run and nothing written.
TEST_F(ContextTest, AFailedStepReadRunsNothing) {
    const Uuid id = store(std::make_unique<CountingTask>("d", 2));
    storage->fail(Op::get_step_result, "connection reset");
    ASSERT_TRUE(execute(id).has_value());
    auto task = finished(id);
    EXPECT_EQ(task.status.failure, task::PersistentTaskError::internal_error("connection reset"));
    EXPECT_EQ(StepCounters::instance().count(id, 0), 0);
    EXPECT_EQ(storage->calls(Op::set_step_result), 0);
}

TEST_F(ContextTest, StoredSubTaskDecidesTypeAndFields) {
    // Another registered type at index 0.
    const Uuid other = store(std::make_unique<DelegatingTask>("n1"));
    // The type is checked before anything is sent, so a sub-task of another type fails the task
    // without a request going out.
    storage->put_sub_task(Uuid::new_v4(), other, 0,
                          json{{"type", std::string(OtherDelegated::kRegisteredName)}, {"value", json{{"node", "x"}}}},
                          DelegatedTaskStatus::pending());
    ASSERT_TRUE(execute(other).has_value());
    EXPECT_EQ(finished(other).status.failure,
              task::PersistentTaskError::internal_error("Failed to deserialize concrete DelegatedTask"));
    EXPECT_TRUE(Script::instance().sends(other).empty());

    // The stored task's fields hold, not the caller's.
    const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
    // The task is built with "n1" but the stored sub-task says "stored-node", so the node in the
    // result shows which of the two was used.
    storage->put_sub_task(Uuid::new_v4(), id, 0, scripted("stored-node"), DelegatedTaskStatus::completed(json(1)));
    ASSERT_TRUE(execute(id).has_value());
    EXPECT_EQ(finished(id).status.value, (json{{"node", "stored-node"}, {"value", 1}}));

    // Unreadable stored data.
    const Uuid broken = store(std::make_unique<DelegatingTask>("n1"));
    storage->put_sub_task(Uuid::new_v4(), broken, 0, json{{"value", json::object()}}, DelegatedTaskStatus::pending());
    ASSERT_TRUE(execute(broken).has_value());
    EXPECT_EQ(finished(broken).status.failure, task::PersistentTaskError::internal_error("missing field `type`"));
}

TEST_F(ContextTest, AFailedInitiationLeavesNoWaiter) {
    const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
    // Set before the run starts, so that its first send is the one refused.
    Script::instance().fail_send(id, "node refused");
    ASSERT_TRUE(execute(id).has_value());
    const auto task = finished(id);
    EXPECT_EQ(task.status.failure, task::PersistentTaskError::error("node refused"));
    // The failure is stored with the sub-task id, which marks the sub-task running.
    ASSERT_EQ(storage->sub_tasks().size(), 1u);
    EXPECT_EQ(storage->sub_tasks().begin()->second.status.kind, DelegatedTaskStatus::Kind::Running);
    EXPECT_EQ(engine.waiter().size(), 0u);
}

// A stop while runs are initiating: the action under way is waited for; what it yields after
// the stop is stored when it succeeded and left unrecorded when it failed (the stop may be
// what failed it), and no action begins after the stop. The next start sends what was left
// unrecorded again, under the same sub-task id, and a recorded send is never sent again.
TEST_F(ContextTest, AStopStoresNoFailureOfTheActionUnderWay) {
    const struct Row {
        std::string name;
        bool under_way;                      // the send began before the stop
        std::optional<std::string> refusal;  // what it then yields
        bool recorded;                       // its step stored by the stopping engine
    } rows[] = {
        {"answered after the stop", true, std::nullopt, true},
        {"refused after the stop", true, "No active gRPC channel available", false},
        {"not begun before the stop", false, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
        // Each row stops an engine of its own; the fixture's engine and those of other rows are
        // not affected.
        auto stopping = engine::DurableExecutionEngine::builder(storage).build();
        if (row.refusal) Script::instance().fail_send(id, *row.refusal);
        if (!row.under_way) stopping.stop();
        // Keeps the send from finishing until release_send, which fixes the order: the send
        // begins, the stop comes, and only then does the send yield its result.
        Script::instance().hold_send(id);
        ASSERT_TRUE(run(stopping.execute(id)).has_value());
        if (row.under_way) {
            ASSERT_TRUE(eventually([&] { return Script::instance().sends(id).size() == 1; }));
            stopping.stop();
        }
        // The wait runs aside so the test can release the send meanwhile. Its limit of ten minutes
        // is far beyond the test's length, so a return means that the action ended, not that time
        // ran out.
        auto settled = start([stopping] { return stopping.wait_for_actions(std::chrono::minutes(10)); });
        if (row.under_way) {
            // Still waiting after 50 ms, because the send is held. The row with no send under way
            // is left out, since there the wait has nothing to wait for.
            EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        }
        Script::instance().release_send(id);
        settled.get();

        std::optional<Uuid> sub;
        for (const auto& [sub_id, entry] : storage->sub_tasks())
            if (entry.parent == id) sub = sub_id;
        // Holds in every row, even when the stop came first: recording the sub-task is not an
        // action, and it still happens after a stop.
        ASSERT_TRUE(sub);
        if (row.recorded) {
            // The run goes on waiting for the sub-task; its outcome is still stored.
            ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value(); }));
            EXPECT_EQ(*storage->step(id, 1), (json{{"Ok", nullptr}}));
            // A stopped engine still accepts the completion of a sub-task that one of its runs is
            // waiting for.
            ASSERT_TRUE(run(stopping.complete_delegated_task(*sub, json(1))).has_value());
            ASSERT_TRUE(eventually([&] { return storage->task(id)->completions == 1; }));
            EXPECT_EQ(storage->task(id)->status.kind, task::TaskStatus::Kind::Completed);
            EXPECT_EQ(Script::instance().sends(id).size(), 1u);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return !stopping.is_running(id); }));
        EXPECT_FALSE(storage->step(id, 1).has_value());
        // It stays pending because only a stored send outcome marks it running. The task likewise
        // stays running in storage, with no completion, so the next start can take it up.
        EXPECT_EQ(storage->sub_task(*sub)->status.kind, DelegatedTaskStatus::Kind::Pending);
        EXPECT_EQ(storage->task(id)->status.kind, task::TaskStatus::Kind::Running);
        EXPECT_EQ(storage->task(id)->completions, 0);
        // A send counts from when it begins, so the refused one is listed although its failure was
        // not stored.
        EXPECT_EQ(Script::instance().sends(id).size(), row.under_way ? 1u : 0u);

        Script::instance().clear_send_failure(id);
        auto next = engine::DurableExecutionEngine::builder(storage).build();
        ASSERT_TRUE(run(next.execute(id, engine::RestartMark{})).has_value());
        ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value(); }));
        const std::vector<Uuid> sends = Script::instance().sends(id);
        ASSERT_FALSE(sends.empty());
        // The last send is the one made by the new engine: the second for the refused row, the
        // first for the row where none had begun. Both use the id recorded before the stop.
        EXPECT_EQ(sends.back(), *sub);
        ASSERT_TRUE(run(next.complete_delegated_task(*sub, json(1))).has_value());
        ASSERT_TRUE(eventually([&] { return storage->task(id)->completions == 1; }));
        EXPECT_EQ(storage->task(id)->status.kind, task::TaskStatus::Kind::Completed);
    }
}

// The wait for the actions under way ends at its limit when an action never does.
TEST_F(ContextTest, TheWaitForActionsEndsAtItsLimit) {
    const Uuid id = store(std::make_unique<DelegatingTask>("n1"));
    auto stopping = engine::DurableExecutionEngine::builder(storage).build();
    Script::instance().hold_send(id);
    ASSERT_TRUE(run(stopping.execute(id)).has_value());
    ASSERT_TRUE(eventually([&] { return Script::instance().sends(id).size() == 1; }));
    stopping.stop();
    // The send is still held, so this can return only through its 20 ms limit. The run is not cut
    // off by that, as the next check shows.
    run(stopping.wait_for_actions(std::chrono::milliseconds(20)));
    EXPECT_TRUE(stopping.is_running(id));
    Script::instance().release_send(id);
    // A success that arrives after the limit has passed is still stored by the stopped engine.
    ASSERT_TRUE(eventually([&] { return storage->step(id, 1).has_value(); }));
    for (const auto& [sub_id, entry] : storage->sub_tasks()) {
        if (entry.parent == id) {
            ASSERT_TRUE(run(stopping.complete_delegated_task(sub_id, json(1))).has_value());
        }
    }
    // The run ends only once its sub-task is completed above; waiting for that keeps it from
    // outliving the test.
    ASSERT_TRUE(eventually([&] { return !stopping.is_running(id); }));
}

}  // namespace
}  // namespace durable_tasks::test
