// Starting tasks on resources through AppState, and a restart of unfinished tasks, on both
// backends and on the 4-thread runtime.
#include "app/state.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"
#include "durable_test_tasks.hpp"

#include "repo_fixture.hpp"

#include <quelm/common/log.hpp>
#include <quelm/testing/runtime.hpp>
#include <quelm/testing/storage_faults.hpp>

#include <set>

namespace quelm_controller::app::state {
namespace {

namespace md = db::model::durable_task;
namespace repo = db::repository::durable_task;
using md::OperationType;
using md::ResourceType;
using md::TaskStatus;
using nlohmann::json;
using quelm_testing::CountingTask;
using quelm_testing::eventually;
using quelm_testing::StepCounters;
using test::GatedTask;
using test::Gate;

using Started = tl::expected<md::Model, ErrorReply>;
using db::Uuid;

// Runs each test's durable tasks through a real AppState over the repository test database, with
// all asynchronous calls driven by one shared runtime. A start goes through start(), which notes
// the id of each accepted task; row() and reaches() then follow the stored row, so tests judge the
// outcome by what the database holds. Gate is static state shared by the whole process: SetUp
// shuts it so that gated tasks stay unfinished for as long as a test needs, and TearDown opens it.
// TearDown must release the tasks, stop the engine and see the noted ids leave it before it stops
// the runtime they run on.
class LauncherTest : public db::test::RepoTest {
protected:
    // The base SetUp must come first, because db() is handed to both the state and its engine. The
    // gate is shut before any task can start, so a gate left open by an earlier test has no effect
    // here.
    void SetUp() override {
        RepoTest::SetUp();
        Gate::open() = false;
        state_.emplace(AppState{config::AppConfig{}, db(), node::make_nodes_list(), make_engine()});
    }
    void TearDown() override {
        // Opened before the wait below; a gated task still held at a shut gate would keep its id
        // running until the poll gave up.
        Gate::open() = true;
        // Every run that the test started ends before the runtime stops; a final write that
        // storage keeps refusing (its table dropped) is given up.
        state_->engine.stop();
        // Polls the engine and not the rows, since a run whose final write was given up never
        // reaches a finished status in the table.
        EXPECT_TRUE(eventually([&] {
            for (const auto& id : started_)
                if (state_->engine.is_running(id)) return false;
            return true;
        }));
        runtime_.stop();
        quelm_common::log::init("");
    }

    // Each call builds a separate engine with its own storage object over the same database, so a
    // second engine shares nothing with the first except the stored rows.
    durable_tasks::engine::DurableExecutionEngine make_engine() {
        return durable_tasks::engine::DurableExecutionEngine::builder(std::make_shared<repo::DbPersistentStorage>(db()))
            .with_extension(db())
            .build();
    }

    // Blocks until the launch is answered, not until the task ends: success carries the new row,
    // and a refusal carries the HTTP status and JSON body. Operation and resource type are fixed
    // to a VE start, which is why the expected messages say "VE start". A refused start adds
    // nothing to started_.
    Started start(std::unique_ptr<durable_tasks::task::DurableTask> task, std::optional<std::string> resource,
                  std::optional<std::string> node) {
        auto out = runtime_.run(state_->create_and_execute_task(resource, node, std::move(task), "VE start",
                                                                ResourceType::ve, OperationType::start));
        if (out) started_.push_back(out->instance_uuid);
        return out;
    }

    // Unwraps twice: the first value() throws if the query failed, the second if no row has this
    // id. Use it only for tasks known to be stored and while the table exists.
    md::Model row(const Uuid& id) {
        return runtime_.run(repo::DurableTaskRepository::get_by_task_id(db(), id)).value().value();
    }
    // Reads the row anew on every poll and gives false on timeout, so callers wrap it in an
    // assertion.
    bool reaches(const Uuid& id, TaskStatus status) {
        return eventually([&] { return row(id).status == status; });
    }

    std::optional<AppState> state_;
    std::vector<Uuid> started_;
    // Declared after state_, so it is destroyed before it; TearDown has already stopped it by
    // then.
    quelm_testing::Runtime runtime_;
};

// Follows one task from reply to stored result to published events. The reply is checked as the
// row looked on creation, so it must say RUNNING without a result, however quickly the task itself
// finishes.
TEST_P(LauncherTest, AStartStoresARunningRowAndRunsIt) {
    auto started = start(std::make_unique<CountingTask>("a", 2), "u1", "n1");
    ASSERT_TRUE(started.has_value()) << started.error().body.dump();
    EXPECT_EQ(started->status, TaskStatus::RUNNING);
    EXPECT_EQ(started->created_at, started->updated_at);
    EXPECT_FALSE(started->result || started->completed_at || started->message);
    EXPECT_EQ(started->task_name, CountingTask::kRegisteredName);
    // The stored data is the task's registered name beside its serialized fields; a later engine
    // has only this to rebuild the task from.
    EXPECT_EQ(started->task_data,
              (json{{"type", CountingTask::kRegisteredName}, {"value", json{{"factor", 2}, {"label", "a"}}}}));
    EXPECT_EQ(started->resource_id, std::optional<std::string>("u1"));

    ASSERT_TRUE(reaches(started->instance_uuid, TaskStatus::COMPLETED));
    // The two steps add up to three times the factor: a factor of 2 gives 2 + 4 = 6, and a factor
    // of 1 gives 3 in the tests below.
    EXPECT_EQ(row(started->instance_uuid).result, (json{{"Ok", json{{"sum", 6}}}}));
    // The completion's event is published after its row is written: wait for it too.
    std::vector<db::event::Event> got;
    // Events are gathered across polls because the two may arrive in different calls to events();
    // stopping at the first non-empty batch could miss the completion.
    EXPECT_TRUE(eventually([&] {
        for (auto& e : events()) got.push_back(std::move(e));
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].operation, db::event::Operation::Created);
    // Two different ids share one name: the event's own resource_id is the task instance, while
    // the one inside extra is the resource the task works on, here u1.
    EXPECT_EQ(got[0].resource_id, started->instance_uuid.to_string());
    EXPECT_EQ(got[0].extra.dump(), R"({"operation_type":"start","resource_id":"u1","resource_type":"ve","state":"RUNNING"})");
    EXPECT_EQ(got[1].operation, db::event::Operation::Updated);
    EXPECT_EQ(got[1].extra.at("state"), "COMPLETED");
    // Steps are counted per instance and index, so a count of 1 for each shows that no step was
    // repeated.
    EXPECT_EQ(StepCounters::instance().count(started->instance_uuid, 0), 1);
    EXPECT_EQ(StepCounters::instance().count(started->instance_uuid, 1), 1);
}

// Covers which starts collide with an unfinished task. Resource and node count together for u1, so
// n2 is free while n1 is busy.
TEST_P(LauncherTest, AnUnfinishedTaskKeepsItsResource) {
    // The gate is shut, so this task holds u1 on n1 until the test opens it; a counting task could
    // finish before the second start and leave nothing to collide with.
    auto first = start(std::make_unique<GatedTask>(), "u1", "n1");
    ASSERT_TRUE(first.has_value());
    const std::string first_id = first->instance_uuid.to_string();

    // The refusal is logged at debug level, so that level has to be enabled for this target before
    // the output is captured.
    quelm_common::log::init("quelm_controller::api::handler::util=debug");
    ::testing::internal::CaptureStdout();
    auto busy = start(std::make_unique<CountingTask>("b", 1), "u1", "n1");
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().status, 409u);
    // The first raw string ends just after the opening quote of the id and the second supplies the
    // closing one, so an id X gives "task_id":"X". Comparing the dump fixes the whole body, with
    // no extra fields allowed.
    EXPECT_EQ(busy.error().body.dump(),
              R"({"error":"Task is already running for resource","task_id":")" + first_id + R"("})");
    EXPECT_NE(logged.find("DEBUG quelm_controller::api::handler::util: Failed to create VE start task: resource busy by " +
                          first_id),
              std::string::npos)
        << logged;

    // The same resource on another node, and a task without a resource, go ahead.
    EXPECT_TRUE(start(std::make_unique<GatedTask>(), "u1", "n2").has_value());
    auto unbound = start(std::make_unique<GatedTask>(), std::nullopt, "n1");
    ASSERT_TRUE(unbound.has_value());
    EXPECT_EQ(unbound->resource_id, std::nullopt);
    // The stream also holds events of the other tasks started here, so they are filtered by
    // instance id.
    for (const auto& e : events()) {
        if (e.resource_id == unbound->instance_uuid.to_string()) {
            EXPECT_EQ(e.extra.at("resource_id"), "");
        }
    }

    // "tasks" without a node is blocked by an unfinished "tasks" task of any node.
    auto cleanup = start(std::make_unique<GatedTask>(), "tasks", "n7");
    ASSERT_TRUE(cleanup.has_value());
    auto blocked = start(std::make_unique<CountingTask>("c", 1), "tasks", std::nullopt);
    ASSERT_FALSE(blocked.has_value());
    // The reply names the cleanup task although that one was started on n7 and this start gave no
    // node.
    EXPECT_EQ(blocked.error().body.at("task_id"), cleanup->instance_uuid.to_string());

    // Releases every gated task of this test at once. The start on u1 and n1 that was refused
    // above is accepted once the first row reads COMPLETED.
    Gate::open() = true;
    ASSERT_TRUE(reaches(first->instance_uuid, TaskStatus::COMPLETED));
    EXPECT_TRUE(start(std::make_unique<CountingTask>("d", 1), "u1", "n1").has_value());
}

// Three failures at different depths: the task data cannot be written, the stored data cannot be
// read back, and the table is gone. They differ in what the client is told and in whether a row is
// left behind.
TEST_P(LauncherTest, FailuresToCreateOrToStart) {
    quelm_common::log::init("quelm_controller::api::handler::util=error,quelm_controller::app::state=error");
    ::testing::internal::CaptureStdout();
    auto unwritable = start(std::make_unique<test::UnwritableTask>(), "u1", "n1");
    auto unreadable = start(std::make_unique<test::UnreadableTask>(), "u2", "n1");
    const std::string logged = ::testing::internal::GetCapturedStdout();

    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().status, 500u);
    // The reply stays general when creation fails; the cause, "value cannot be written", appears
    // only in the log.
    EXPECT_EQ(unwritable.error().body, (json{{"error", "Failed to create task"}}));
    EXPECT_NE(logged.find("ERROR quelm_controller::api::handler::util: Failed to create VE start task: Failed to "
                          "prepare durable task: value cannot be written"),
              std::string::npos)
        << logged;

    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().status, 500u);
    // Here the row already exists and the engine fails to start it, so the reply uses the
    // "initiate" wording and includes the cause.
    EXPECT_EQ(unreadable.error().body, (json{{"error", "Failed to initiate VE start: missing field `needed`"}}));
    EXPECT_NE(logged.find("ERROR quelm_controller::app::state: Failed to execute durable task: missing field `needed`"),
              std::string::npos)
        << logged;
    // Its row is FAILED and the resource is free again.
    auto stored = runtime_.run(repo::DurableTaskRepository::list_filtered(
                                   db(), db::condition::eq(db::condition::Column("resource_id"), db::Value("u2"))))
                      .value();
    // The caller got an error and no id, so the row is looked up by its resource.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, TaskStatus::FAILED);
    EXPECT_EQ(stored[0].result, (json{{"Err", json{{"InternalError", "missing field `needed`"}}}}));
    EXPECT_TRUE(start(std::make_unique<CountingTask>("e", 1), "u2", "n1").has_value());

    // Must stay the last stage, since row() and the repository queries need the table. CASCADE
    // also drops whatever depends on it in Postgres. The task just started on u2 may still be
    // running, and its final write is then one of those that TearDown lets the engine give up.
    sql(postgres() ? "DROP TABLE durable_tasks CASCADE" : "DROP TABLE durable_tasks");
    auto dropped = start(std::make_unique<CountingTask>("f", 1), "u3", "n1");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().status, 500u);
    EXPECT_EQ(dropped.error().body, (json{{"error", "Failed to create task"}}));
}

// A final write that storage refuses is tried again until it is stored; until then the task's
// resource stays busy. The same holds for the FAILED outcome of a task the engine could not
// start, whose reply does not wait for it.
TEST_P(LauncherTest, ARefusedFinalWriteKeepsTheResourceUntilStored) {
    using quelm_testing::StorageOp;
    // Wraps the real storage. The test keeps its own pointer to the object the engine uses, so it
    // can set up refusals and read call counts while tasks run.
    auto faulty = std::make_shared<quelm_testing::FaultyStorage>(std::make_shared<repo::DbPersistentStorage>(db()));
    // Replaces the state built by SetUp before anything has been started, so no run is left behind
    // on the old engine.
    state_.emplace(AppState{config::AppConfig{}, db(), node::make_nodes_list(),
                            durable_tasks::engine::DurableExecutionEngine::builder(faulty).with_extension(db()).build()});
    auto tasks_on = [&](const std::string& resource) {
        return runtime_.run(repo::DurableTaskRepository::list_filtered(
                                db(), db::condition::eq(db::condition::Column("resource_id"), db::Value(resource))))
            .value();
    };
    // Expects a start on the resource to be refused in the holder's name. An ASSERT inside leaves
    // only this lambda, and the test carries on after it.
    auto refused_with = [&](const std::string& resource, const Uuid& holder) {
        auto busy = start(std::make_unique<CountingTask>("busy", 1), resource, "n1");
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().status, 409u);
        EXPECT_EQ(busy.error().body.at("task_id"), holder.to_string());
    };

    // Set before the start, so the very first attempt to store the result is already refused.
    faulty->fail(StorageOp::complete_task, "database is locked", 3);
    auto ran = start(std::make_unique<CountingTask>("a", 1), "u1", "n1");
    ASSERT_TRUE(ran.has_value());
    // One refused attempt shows that the steps are done and only the write is outstanding. The
    // start that follows must therefore be turned away because of the stored row, not because of
    // work in progress.
    ASSERT_TRUE(eventually([&] { return faulty->calls(StorageOp::complete_task) >= 1; }));
    refused_with("u1", ran->instance_uuid);
    ASSERT_TRUE(reaches(ran->instance_uuid, TaskStatus::COMPLETED));
    EXPECT_EQ(row(ran->instance_uuid).result, (json{{"Ok", json{{"sum", 3}}}}));
    // Three refused attempts and the one that succeeded: 3 + 1 = 4. Refused calls are counted too.
    EXPECT_EQ(faulty->calls(StorageOp::complete_task), 4);
    auto next = start(std::make_unique<CountingTask>("b", 1), "u1", "n1");
    ASSERT_TRUE(next.has_value());
    // This task has to finish before new refusals are set up, or its own final write would use
    // some of them.
    ASSERT_TRUE(reaches(next->instance_uuid, TaskStatus::COMPLETED));

    faulty->fail(StorageOp::complete_task, "database is locked", 2);
    auto unstarted = start(std::make_unique<test::UnreadableTask>(), "u2", "n1");
    ASSERT_FALSE(unstarted.has_value());
    EXPECT_EQ(unstarted.error().status, 500u);
    // The error reply came back while the FAILED outcome was still being refused, yet the row
    // exists and holds u2.
    const auto stored = tasks_on("u2");
    ASSERT_EQ(stored.size(), 1u);
    const Uuid unstarted_id = stored[0].instance_uuid;
    refused_with("u2", unstarted_id);
    ASSERT_TRUE(reaches(unstarted_id, TaskStatus::FAILED));
    EXPECT_EQ(row(unstarted_id).result, (json{{"Err", json{{"InternalError", "missing field `needed`"}}}}));
    // The engine may drop the id slightly after the row turns FAILED, so this is polled and not
    // checked once.
    EXPECT_TRUE(eventually([&] { return !state_->engine.is_running(unstarted_id); }));
    EXPECT_TRUE(start(std::make_unique<CountingTask>("c", 1), "u2", "n1").has_value());
}

// Races 50 starts for one resource and expects one winner. The shut gate keeps the winner
// unfinished, so even the slowest caller must find the resource taken.
TEST_P(LauncherTest, ConcurrentStartsOnOneResource) {
    // The run counter is shared by the whole process and keeps the runs of earlier tests, so only
    // the difference counts.
    const int before = Gate::runs();
    constexpr int kStarts = 50;
    std::vector<std::future<Started>> calls;
    // The async policy gives each call its own thread; with the default policy the calls could be
    // deferred and run one after another in the get() loop.
    for (int i = 0; i < kStarts; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return start(std::make_unique<GatedTask>(), "c1", "n1"); }));
    std::vector<Started> results;
    for (auto& c : calls) results.push_back(c.get());

    std::vector<std::string> accepted;
    std::set<std::string> named;
    for (const auto& r : results) {
        if (r) {
            accepted.push_back(r->instance_uuid.to_string());
        } else {
            EXPECT_EQ(r.error().status, 409u);
            named.insert(r.error().body.at("task_id").get<std::string>());
        }
    }
    ASSERT_EQ(accepted.size(), 1u);
    // The set folds the 49 refusals into their distinct ids, so one element equal to the winner
    // proves that no caller was pointed at another task.
    EXPECT_EQ(named, std::set<std::string>{accepted[0]});
    EXPECT_TRUE(eventually([&] { return Gate::runs() == before + 1; }));
    auto rows = runtime_.run(repo::DurableTaskRepository::list_filtered(
                                 db(), db::condition::eq(db::condition::Column("resource_id"), db::Value("c1"))))
                    .value();
    // Losers leave no row, not even a failed one.
    EXPECT_EQ(rows.size(), 1u);
}

// Writes rows straight through the repository without running them, then hands every unfinished
// one to a new engine, as a restart would. Resumed tasks must reuse recorded steps, and one
// unreadable row must not hold up the others.
TEST_P(LauncherTest, ASecondEngineResumesUnfinishedTasks) {
    // What an earlier process left: RUNNING and PENDING rows, one with its first step recorded,
    // and one whose data no longer reads.
    auto stored = [&](std::unique_ptr<durable_tasks::task::DurableTask> task, std::string resource) {
        auto created = durable_tasks::task::create_new_task(std::move(task));
        repo::PreparedTask prepared{created->id, created->name, created->data};
        auto made = runtime_.run(repo::DurableTaskRepository::create_task(db(), prepared, "n1", resource,
                                                                         OperationType::start, ResourceType::ve));
        EXPECT_TRUE(made.has_value());
        return created->id;
    };
    const Uuid fresh = stored(std::make_unique<CountingTask>("r1", 1), "r1");
    const Uuid halfway = stored(std::make_unique<CountingTask>("r2", 1), "r2");
    const Uuid pending = stored(std::make_unique<CountingTask>("r3", 1), "r3");
    // The data names a task type that is not registered, so the engine cannot rebuild it.
    repo::PreparedTask broken{Uuid::new_v4(), "Gone", json{{"type", "Gone"}, {"value", json::object()}}};
    ASSERT_TRUE(runtime_.run(repo::DurableTaskRepository::create_task(db(), broken, "n1", "r4", OperationType::start,
                                                                     ResourceType::ve)));
    repo::DbPersistentStorage earlier(db());
    // The recorded value 100 is deliberately not what the first step would compute, which is 1 for
    // this factor. The final sum therefore shows whether the record was used.
    ASSERT_TRUE(runtime_.run(earlier.set_step_result(halfway, 0, json{{"Ok", 100}}, std::nullopt)).has_value());
    // Rows are created as RUNNING, so PENDING has to be set by hand. The Postgres column is an
    // enum and gets an explicit cast, while the other backend takes the plain text.
    sql(std::string("UPDATE durable_tasks SET status = ") + (postgres() ? "CAST('PENDING' AS task_status)" : "'PENDING'") +
        " WHERE instance_uuid = $1",
        {db::Value(pending)});

    auto engine = make_engine();
    auto unfinished = runtime_.run(repo::DurableTaskRepository::get_non_completed_tasks(db())).value();
    // The three counting tasks and the broken one; PENDING counts as unfinished just like RUNNING.
    ASSERT_EQ(unfinished.size(), 4u);
    std::vector<std::string> failures;
    // Failures are collected and the loop goes on, so the result does not depend on where the
    // broken row comes in the list.
    for (const auto& task : unfinished) {
        auto executed = runtime_.run(engine.execute(task.instance_uuid, durable_tasks::engine::RestartMark{}));
        if (!executed) failures.push_back(executed.error().message());
        else started_.push_back(task.instance_uuid);
    }
    ASSERT_EQ(failures.size(), 1u);
    // rfind with position 0 is a prefix test, which leaves the rest of the message free.
    EXPECT_EQ(failures[0].rfind("unknown variant `Gone`", 0), 0u) << failures[0];

    for (const auto& id : {fresh, halfway, pending}) ASSERT_TRUE(reaches(id, TaskStatus::COMPLETED));
    // The recorded 100 plus 2 from the second step gives 102; running the first step again would
    // have given 3.
    EXPECT_EQ(row(halfway).result, (json{{"Ok", json{{"sum", 102}}}}));
    EXPECT_EQ(StepCounters::instance().count(halfway, 0), 0);
    EXPECT_EQ(StepCounters::instance().count(halfway, 1), 1);
    EXPECT_EQ(StepCounters::instance().count(fresh, 0), 1);
    EXPECT_EQ(row(pending).result, (json{{"Ok", json{{"sum", 3}}}}));
    // Unlike a failed start through AppState, a failed resume leaves the row as it was, so it
    // still counts as unfinished.
    EXPECT_EQ(row(broken.instance_uuid).status, TaskStatus::RUNNING);
}

// TEST_P bodies run only when the suite is instantiated, so this line is what makes the tests
// above run on each backend.
QUELM_REPO_TEST_SUITE(LauncherTest);

}  // namespace
}  // namespace quelm_controller::app::state
