// The task cleanup through the launcher on both backends: which rows go, the one "bulk" event,
// and a replay that deletes nothing.
#include "node_task_fixture.hpp"

#include "task/task_managment.hpp"

namespace quelm_controller::task::test {
namespace {

using quelm_common::datetime::DateTime;
using task_managment::DeleteTasksTask;

class Cleanup : public NodeTaskTest {
protected:
    // A task row with the given status and creation time.
    Uuid stored(md::TaskStatus status, DateTime created_at, const std::string& resource) {
        const Uuid id = Uuid::new_v4();
        repo::PreparedTask prepared{id, "Old", json{{"type", "Old"}, {"value", json::object()}}};
        EXPECT_TRUE(runtime_.run(repo::DurableTaskRepository::create_task(db(), prepared, "n1", resource,
                                                                          md::OperationType::start,
                                                                          md::ResourceType::ve)));
        // On PostgreSQL the text parameter has to be cast to the column's enum type; on SQLite it
        // is bound as it is.
        const std::string param = postgres() ? "CAST($1 AS task_status)" : "$1";
        sql("UPDATE durable_tasks SET status = " + param + ", created_at = $2 WHERE instance_uuid = $3",
            {db::Value(std::string(md::text(status))), db::Value(created_at), db::Value(id)});
        return id;
    }
    bool exists(const Uuid& id) {
        return runtime_.run(repo::DurableTaskRepository::get_by_task_id(db(), id)).value().has_value();
    }
    // Launches the cleanup as a task of its own, without a node, and returns its id. The caller
    // waits with finished() before looking at the rows.
    Uuid clean(DateTime before, const std::string& request_id) {
        auto started = runtime_.run(state_->create_and_execute_task(
            "tasks", std::nullopt, std::make_unique<DeleteTasksTask>(before, request_id), "task deletion",
            md::ResourceType::task, md::OperationType::delete_));
        EXPECT_TRUE(started.has_value());
        return started ? started->instance_uuid : Uuid{};
    }
    // Keeps the events of the cleanup itself. The others taken by the same events() call are
    // dropped, so a test cannot ask for them afterwards.
    std::vector<db::event::Event> bulk_events() {
        std::vector<db::event::Event> out;
        for (auto& e : events())
            if (e.resource_id == "bulk") out.push_back(std::move(e));
        return out;
    }
};

TEST_P(Cleanup, DeletesFinishedRowsUpToTheCutOffWithOneEvent) {
    // The last argument is an offset in seconds: 22:13:20 UTC on 14 November becomes
    // 00:13:20+02:00 on the 15th, the form expected in the task data below.
    const DateTime cut = DateTime::from_unix(1'700'000'000, 123'456'000, 7200);
    // Created exactly at the cut-off, so the limit is inclusive.
    const Uuid completed = stored(md::TaskStatus::COMPLETED, cut, "a");
    const Uuid failed = stored(md::TaskStatus::FAILED, DateTime::from_unix(1'600'000'000), "b");
    const Uuid cancelled = stored(md::TaskStatus::CANCELLED, DateTime::from_unix(1'500'000'000), "c");
    // 544 microseconds after the cut-off, within the same second: a comparison in whole seconds
    // would wrongly delete this row.
    const Uuid later = stored(md::TaskStatus::COMPLETED, DateTime::from_unix(1'700'000'000, 124'000'000), "d");
    // This row and the next are far older than the cut-off, so only their unfinished status can
    // keep them.
    const Uuid running = stored(md::TaskStatus::RUNNING, DateTime::from_unix(1'000'000'000), "e");
    const Uuid pending = stored(md::TaskStatus::PENDING, DateTime::from_unix(1'000'000'000), "f");
    // Gives the completed task a recorded step, to show further down that steps go together with
    // their task.
    ASSERT_TRUE(runtime_.run(engine_->storage().set_step_result(completed, 0, json({{"Ok", 1}}), std::nullopt)));
    (void)events();

    const Uuid id = clean(cut, "req-7");
    const md::Model done = finished(id);
    EXPECT_EQ(done.result, json({{"Ok", {{"message", "Tasks deleted"}}}}));
    EXPECT_EQ(done.task_data, json({{"type", DeleteTasksTask::kRegisteredName},
                                    {"value", {{"before", "2023-11-15T00:13:20.123456+02:00"}, {"request_id", "req-7"}}}}));
    // Step 0 records the number of deleted rows, here the completed, the failed and the cancelled
    // one. The task's result carries only the message.
    EXPECT_EQ(step(id, 0), json({{"Ok", 3}}));
    for (const Uuid& gone : {completed, failed, cancelled}) EXPECT_FALSE(exists(gone));
    // The cleanup's own row is in the list as well: it was created long after the cut-off and must
    // survive its own deletion.
    for (const Uuid& kept : {later, running, pending, id}) EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(sql("SELECT step_index FROM durable_task_steps WHERE parent_instance_uuid = $1", {db::Value(completed)}).empty());
    const auto bulk = bulk_events();
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].operation, db::event::Operation::Deleted);
    EXPECT_EQ(bulk[0].request_id, std::optional<std::string>("req-7"));
    EXPECT_FALSE(bulk[0].node_id.has_value());

    // Nothing left to delete: {"Ok": 0} and no event.
    const Uuid again = clean(cut, "req-8");
    EXPECT_EQ(finished(again).result, json({{"Ok", {{"message", "Tasks deleted"}}}}));
    EXPECT_EQ(step(again, 0), json({{"Ok", 0}}));
    EXPECT_TRUE(bulk_events().empty());
}

TEST_P(Cleanup, AReplayedStepDeletesNothingAgain) {
    // With the cut-off at the present, the old row below qualifies for deletion. That it still
    // exists at the end shows that the deletion did not run.
    const DateTime cut = DateTime::now();
    const Uuid old = stored(md::TaskStatus::COMPLETED, DateTime::from_unix(1'500'000'000), "a");
    // The task is created and stored by hand, not launched, so that a step result can be put in
    // place before the engine first runs it.
    auto created = durable_tasks::task::create_new_task(std::make_unique<DeleteTasksTask>(cut, "req-r"));
    ASSERT_TRUE(created.has_value());
    repo::PreparedTask prepared{created->id, created->name, created->data};
    ASSERT_TRUE(runtime_.run(repo::DurableTaskRepository::create_task(db(), prepared, std::nullopt, "tasks",
                                                                      md::OperationType::delete_,
                                                                      md::ResourceType::task)));
    // Stands for a run that ended after its deletion was recorded. The engine must take this
    // stored result for step 0 and not run the step again.
    ASSERT_TRUE(runtime_.run(engine_->storage().set_step_result(created->id, 0, json({{"Ok", 3}}), std::nullopt)));
    (void)events();
    // The run still has to reach its normal end and result; only the deletion and its "bulk" event
    // are left out.
    ASSERT_TRUE(runtime_.run(engine_->execute(created->id, durable_tasks::engine::RestartMark{})).has_value());
    EXPECT_EQ(finished(created->id).result, json({{"Ok", {{"message", "Tasks deleted"}}}}));
    EXPECT_TRUE(exists(old));
    EXPECT_TRUE(bulk_events().empty());

    // The stored value reads back to an equal task; "before" comes before "request_id".
    auto parsed = durable_tasks::task::parse_task(created->id, created->data);
    ASSERT_TRUE(parsed.has_value());
    // The cast is not checked at run time. It relies on the "type" in the task data, which is the
    // registered name of DeleteTasksTask.
    const auto& task = static_cast<const DeleteTasksTask&>(*parsed->task);
    EXPECT_EQ(task.before, cut);
    EXPECT_EQ(task.request_id, "req-r");
    // This name is written into the data of stored tasks, so a change to it also concerns rows
    // that already exist.
    EXPECT_EQ(DeleteTasksTask::kRegisteredName.size(), 52u);
}

QUELM_REPO_TEST_SUITE(Cleanup);

}  // namespace
}  // namespace quelm_controller::task::test
