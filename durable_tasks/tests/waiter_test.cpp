// Delivering sub-task outcomes: stored before any step sees them, held for a step that has
// not registered yet, put back when storing fails.
#include "support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace durable_tasks::test {
namespace {

using context::DelegatedTaskFuture;
using delegated_task::DelegatedTaskError;
using nlohmann::json;

// The tests read engine.waiter().size() as the count of entries of both kinds: waits without an
// outcome and outcomes without a wait. parked() counts only the second kind.
class WaiterTest : public EngineTest {
protected:
    // A sub-task row without a waiting step.
    Uuid sub_task() {
        const Uuid id = Uuid::new_v4();
        // The row is stored as running so that a completion has something to finish. The second id
        // is random and belongs to no task created here, so no step ever registers for this
        // sub-task by itself.
        storage->put_sub_task(id, Uuid::new_v4(), 0, json::object(), DelegatedTaskStatus::running());
        return id;
    }
    // Registers the wait first and hands its channel to the future, which then stands for the
    // entry: destroying the future removes the entry if it is still its own.
    DelegatedTaskFuture wait_for(Uuid id) { return DelegatedTaskFuture(engine, id, engine.waiter().register_waiter(id), true); }

    // A DelegatingTask run that waits for its sub-task; returns (task id, sub-task id).
    std::pair<Uuid, Uuid> waiting_task() {
        const Uuid id = store(std::make_unique<DelegatingTask>("n"));
        EXPECT_TRUE(execute(id).has_value());
        // The step goes on after execute() returns, so this polls until step 1 is stored and its
        // wait is registered. Completing earlier would park the outcome instead of waking the
        // step.
        EXPECT_TRUE(eventually([&] { return storage->step(id, 1).has_value() && engine.waiter().size() == 1; }));
        // Taking the first row finds the right sub-task only while it is the sole one in storage,
        // so call this before sub_task() in a test.
        return {id, storage->sub_tasks().begin()->first};
    }
};

TEST_F(WaiterTest, AnOutcomeBeforeTheWaitIsParkedForIt) {
    const Uuid id = sub_task();
    ASSERT_TRUE(complete(id, json("early")).has_value());
    EXPECT_EQ(storage->sub_task(id)->status.outcome, delegated_task::DelegatedTaskOutcome(json("early")));
    EXPECT_EQ(engine.waiter().size(), 1u);

    // Registering takes the parked outcome out of the map at once, before wait() is run: the size
    // drops from 1 to 0 here.
    auto future = wait_for(id);
    EXPECT_EQ(engine.waiter().size(), 0u);
    EXPECT_EQ(run(future.wait()), delegated_task::DelegatedTaskOutcome(json("early")));
}

TEST_F(WaiterTest, ASecondCompletionWithoutAWaitIsRefused) {
    const Uuid id = sub_task();
    ASSERT_TRUE(complete(id, json(1)).has_value());
    auto second = complete(id, json(2));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), engine::TaskCompletionError::Kind::AlreadyCompleted);
    EXPECT_EQ(second.error().message(), "Task already completed");
    EXPECT_EQ(second.error().debug(), "AlreadyCompleted");
    // The refused completion also removes the outcome parked by the first, so a later wait would
    // no longer find it in the map. The stored row still holds 1.
    EXPECT_EQ(engine.waiter().size(), 0u);
    // One call for two completions: the second was refused from the map alone, without reaching
    // storage.
    EXPECT_EQ(storage->calls(Op::complete_delegated_task), 1);
    EXPECT_EQ(storage->sub_task(id)->status.outcome, delegated_task::DelegatedTaskOutcome(json(1)));
}

TEST_F(WaiterTest, AFailedStoreKeepsTheStepWaiting) {
    auto [task_id, sub] = waiting_task();
    // The injected failure is used up by one call, which is why the retry below succeeds without
    // resetting anything.
    storage->fail(Op::complete_delegated_task, "database is down");
    auto failed = complete(sub, json("lost in the store"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), engine::TaskCompletionError::Kind::InternalError);
    EXPECT_EQ(failed.error().message(), "database is down");
    // The step's wait was put back, so the task is still running and can take a later outcome.
    // Without that it would wait for a channel nobody could reach.
    EXPECT_TRUE(engine.is_running(task_id));
    EXPECT_EQ(engine.waiter().size(), 1u);

    ASSERT_TRUE(complete(sub, json("second try")).has_value());
    EXPECT_EQ(finished(task_id).status.value, (json{{"node", "n"}, {"value", "second try"}}));

    // Without a waiting step the map is as it was.
    const Uuid alone = sub_task();
    storage->fail(Op::complete_delegated_task, "database is down");
    EXPECT_FALSE(complete(alone, json(1)).has_value());
    EXPECT_EQ(engine.waiter().size(), 0u);
}

TEST_F(WaiterTest, DroppedAndReplacedWaits) {
    const Uuid id = sub_task();
    {
        // The inner scope ends the future's life without an outcome, which must take its entry
        // along: size 1 inside, 0 after.
        auto dropped = wait_for(id);
        EXPECT_EQ(engine.waiter().size(), 1u);
    }
    EXPECT_EQ(engine.waiter().size(), 0u);

    // A second wait replaces the first, whose channel closes; dropping the first leaves the
    // second's entry alone.
    auto older = std::make_unique<DelegatedTaskFuture>(wait_for(id));
    auto newer = wait_for(id);
    // The replaced wait ends with an error instead of hanging, although the sub-task itself has
    // not failed and is still running.
    EXPECT_EQ(run(older->wait()), delegated_task::DelegatedTaskOutcome(
                                      tl::unexpected(DelegatedTaskError::internal_error("delegated task channel closed"))));
    // Destroyed only now, while the newer entry is in the map under the same id: removal by id
    // alone would drop the wrong wait and leave size 0.
    older.reset();
    EXPECT_EQ(engine.waiter().size(), 1u);
    ASSERT_TRUE(complete(id, json(7)).has_value());
    EXPECT_EQ(run(newer.wait()), delegated_task::DelegatedTaskOutcome(json(7)));
    EXPECT_EQ(engine.waiter().size(), 0u);
}

TEST_F(WaiterTest, ParkedOutcomesExpireAfterTenMinutes) {
    const Uuid id = sub_task();
    ASSERT_TRUE(complete(id, json(1)).has_value());
    {
        // The test clock is shared, so it is changed under its mutex, and the block releases the
        // lock before the waiter is asked for its size.
        std::lock_guard lock(clock_mutex);
        now += std::chrono::minutes(9);
    }
    EXPECT_EQ(engine.waiter().size(), 1u);
    {
        std::lock_guard lock(clock_mutex);
        // 9 + 1 minutes puts the clock at exactly ten, and the outcome is already gone: the limit
        // itself counts as expired.
        now += std::chrono::minutes(1);
    }
    EXPECT_EQ(engine.waiter().size(), 0u);
    // Expiry clears only the map entry; the outcome stays in storage.
    EXPECT_EQ(storage->sub_task(id)->status.outcome, delegated_task::DelegatedTaskOutcome(json(1)));
}

// A parked outcome that leaves before its time (taken by a wait, or found finished by a
// later completion) takes its expiry record with it: nothing is kept per sub-task served.
TEST_F(WaiterTest, ParkedOutcomesLeaveNoRecordBehind) {
    // Reported, then found finished by a check: the second completion parks for a moment only.
    auto [task_id, sub] = waiting_task();
    ASSERT_TRUE(complete(sub, json(3)).has_value());
    EXPECT_EQ(finished(task_id).status.kind, task::TaskStatus::Kind::Completed);
    ASSERT_FALSE(complete(sub, json(3)).has_value());
    EXPECT_EQ(engine.waiter().size(), 0u);
    EXPECT_EQ(engine.waiter().parked(), 0u);

    const Uuid early = sub_task();
    ASSERT_TRUE(complete(early, json(1)).has_value());
    EXPECT_EQ(engine.waiter().parked(), 1u);
    auto future = wait_for(early);
    EXPECT_EQ(engine.waiter().parked(), 0u);
    EXPECT_EQ(run(future.wait()), delegated_task::DelegatedTaskOutcome(json(1)));

    // Each round parks an outcome and has the second completion remove it. One record left per
    // sub-task would show up as 100 below.
    for (int i = 0; i < 100; ++i) {
        const Uuid twice = sub_task();
        ASSERT_TRUE(complete(twice, json(1)).has_value());
        ASSERT_FALSE(complete(twice, json(2)).has_value());
    }
    EXPECT_EQ(engine.waiter().size(), 0u);
    EXPECT_EQ(engine.waiter().parked(), 0u);
}

TEST_F(WaiterTest, RacingCompletionsGiveTheStepTheStoredOutcome) {
    auto [task_id, sub] = waiting_task();
    // Holding the store stops the first completion after it has taken the step's wait and before
    // its outcome is stored, which fixes the order of the race.
    storage->hold(Op::complete_delegated_task);
    // The init-capture copies the id, since a structured binding cannot be captured by name before
    // C++20.
    auto first = std::async(std::launch::async, [this, s = sub] { return complete(s, json("first")); });
    ASSERT_TRUE(eventually([&] { return storage->held(Op::complete_delegated_task) == 1; }));

    // The second arrives while the first is in storage, parks, and stores first.
    ASSERT_TRUE(complete(sub, json("second")).has_value());
    storage->release(Op::complete_delegated_task);
    auto refused = first.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Task already completed");

    // The step must get what storage holds. The first completion had the wait but lost the race,
    // so its own value must not reach the step.
    EXPECT_EQ(finished(task_id).status.value, (json{{"node", "n"}, {"value", "second"}}));
    EXPECT_EQ(storage->sub_task(sub)->status.outcome, delegated_task::DelegatedTaskOutcome(json("second")));
    // Polled because the first completion's wait and the second's parked outcome are cleared by
    // work on different threads.
    EXPECT_TRUE(eventually([&] { return engine.waiter().size() == 0; }));
}

TEST_F(WaiterTest, ARevertThatFindsANewerWaitKeepsIt) {
    const Uuid id = sub_task();
    auto older = wait_for(id);
    // Both are set for the same call: it blocks first, giving the test time to register another
    // wait, and fails once released.
    storage->hold(Op::complete_delegated_task);
    storage->fail(Op::complete_delegated_task, "timeout");
    auto failing = std::async(std::launch::async, [this, id] { return complete(id, json(1)); });
    ASSERT_TRUE(eventually([&] { return storage->held(Op::complete_delegated_task) == 1; }));
    // Registered while the failing completion has the older wait in hand, so the map has a new
    // entry when that completion tries to put the older one back.
    auto newer = wait_for(id);
    storage->release(Op::complete_delegated_task);
    EXPECT_FALSE(failing.get().has_value());

    EXPECT_EQ(run(older.wait()), delegated_task::DelegatedTaskOutcome(
                                     tl::unexpected(DelegatedTaskError::internal_error("delegated task channel closed"))));
    EXPECT_EQ(engine.waiter().size(), 1u);
    // Reaches the newer wait, which shows that the failed completion neither replaced nor removed
    // its entry.
    ASSERT_TRUE(complete(id, json(2)).has_value());
    EXPECT_EQ(run(newer.wait()), delegated_task::DelegatedTaskOutcome(json(2)));
}

}  // namespace
}  // namespace durable_tasks::test
