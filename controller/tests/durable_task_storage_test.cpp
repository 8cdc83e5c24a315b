// The engine's storage over the durable-task tables, on both backends.
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"

#include "repo_fixture.hpp"

#include <durable_tasks/engine.hpp>
#include <quelm/testing/durable_tasks.hpp>
#include <quelm/testing/log_capture.hpp>
#include <quelm/testing/storage_faults.hpp>

#include <sqlite3.h>

#include <limits>

namespace quelm_controller::db::repository::durable_task {
namespace {

namespace dt = durable_tasks;
namespace md = model::durable_task;
using dt::storage::DelegatedCompletion;
using dt::storage::DelegatedTaskStatus;
using event::Operation;
using nlohmann::json;

// Fixture for the storage tests. Rows are made through the repository and the storage, while the
// set_ helpers write columns directly to reach states that normal calls would not leave behind.
class StorageTest : public test::RepoTest {
protected:
    // Built on first use and then kept, so the calls of one test go through the same storage
    // object over the fixture's database.
    DbPersistentStorage& storage() {
        if (!storage_) storage_.emplace(db());
        return *storage_;
    }
    std::optional<DbPersistentStorage> storage_;

    // A RUNNING task row as the launcher stores it.
    Uuid task_row(std::optional<std::string> node = "n1", std::optional<std::string> resource = std::nullopt) {
        PreparedTask prepared{Uuid::new_v4(), "T", json{{"type", "T"}, {"value", json::object()}}};
        const Uuid id = prepared.instance_uuid;
        auto made = run(DurableTaskRepository::create_task(db(), prepared, std::move(node), std::move(resource),
                                                           OperationType::start, ResourceType::ve));
        EXPECT_TRUE(made.has_value());
        // Takes the events published so far, so that a test which counts events afterwards sees
        // only those of its own calls.
        events();
        return id;
    }
    // PostgreSQL does not convert a text parameter to an enum column by itself, so the placeholder
    // needs a cast there. SQLite takes it plain: for n = 1 the result is "$1".
    std::string enum_param(int n) const { return postgres() ? "CAST($" + std::to_string(n) + " AS task_status)" : "$" + std::to_string(n); }
    // Status and result are set independently, without the checks or events of complete_task, so a
    // test can store pairs that disagree, such as FAILED with an Ok result.
    void set_task(Uuid id, TaskStatus status, std::optional<std::string> result) {
        sql("UPDATE durable_tasks SET status = " + enum_param(1) + ", result = $2 WHERE instance_uuid = $3",
            {Value(md::text(status)), Value(result), Value(id)});
    }
    void set_sub_task(Uuid id, TaskStatus status, std::optional<std::string> result) {
        sql("UPDATE durable_delegated_tasks SET status = " + enum_param(1) + ", result = $2 WHERE task_uuid = $3",
            {Value(md::text(status)), Value(result), Value(id)});
    }
    // Goes through the storage, so the row starts as PENDING. The parent's row must exist first,
    // and each call draws a fresh id.
    Uuid sub_task(Uuid parent, std::uint64_t step = 0, json data = json{{"type", "D"}, {"value", {{"node_id", "n1"}}}}) {
        const Uuid id = Uuid::new_v4();
        auto made = run(storage().create_delegated_task(parent, step, id, std::move(data)));
        EXPECT_TRUE(made.has_value()) << made.error().message();
        return id;
    }
    // The cast lets the enum column be read as text on both backends. An empty string means that
    // the row does not exist, which the deletion check relies on.
    std::string sub_status(Uuid id) {
        auto rows = sql("SELECT CAST(status AS TEXT) AS status FROM durable_delegated_tasks WHERE task_uuid = $1", {Value(id)});
        return rows.empty() ? "" : *rows[0].get<std::string>("status");
    }
    std::size_t step_rows(Uuid task) {
        return sql("SELECT step_index FROM durable_task_steps WHERE parent_instance_uuid = $1", {Value(task)}).size();
    }
};

// PENDING and RUNNING ignore a stored result, and CANCELLED reads as an aborted failure whatever
// the result says. For COMPLETED and FAILED the result decides, not the status: FAILED with {"Ok":
// ...} is seen as Completed, and COMPLETED with {"Err": "Aborted"} as Failed. A missing or
// malformed result is an error of the read, never a guessed status.
TEST_P(StorageTest, TaskStatusAsTheEngineSeesIt) {
    using Kind = dt::task::TaskStatus::Kind;
    const struct {
        TaskStatus stored;
        std::optional<std::string> result;
        Kind kind;
        json value;
        bool aborted;  // the failure read: "Aborted", or none
        std::string error;
    } cases[] = {
        {TaskStatus::PENDING, std::nullopt, Kind::Pending, {}, false, ""},
        {TaskStatus::RUNNING, R"({"Ok": 1})", Kind::Running, {}, false, ""},
        {TaskStatus::CANCELLED, R"({"Ok": 1})", Kind::Failed, {}, true, ""},
        {TaskStatus::COMPLETED, R"({"Err": "Aborted"})", Kind::Failed, {}, true, ""},
        {TaskStatus::FAILED, R"({"Ok": {"message": "m"}})", Kind::Completed, json{{"message", "m"}}, false, ""},
        {TaskStatus::COMPLETED, std::nullopt, Kind::Pending, {}, false, "Missing result for completed/failed task"},
        {TaskStatus::FAILED, R"("Ok")", Kind::Pending, {}, false, "invalid type: unit variant, expected newtype variant"},
        {TaskStatus::COMPLETED, "5", Kind::Pending, {}, false, "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& c : cases) {
        const Uuid id = task_row();
        set_task(id, c.stored, c.result);
        auto read = run(storage().get_task(id));
        // In the error cases the kind column is only a filler and is not compared, so the loop
        // moves on before it touches the value.
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().message();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->id, id);
        EXPECT_EQ((*read)->name, "T");
        EXPECT_EQ((*read)->data, (json{{"type", "T"}, {"value", json::object()}}));
        EXPECT_EQ((*read)->status.kind, c.kind) << md::text(c.stored);
        EXPECT_EQ((*read)->status.value, c.value);
        EXPECT_EQ((*read)->status.failure,
                  c.aborted ? dt::task::PersistentTaskError::aborted() : dt::task::PersistentTaskError{});
    }
    // An unknown id is a successful read with nothing in it; callers must check both levels, the
    // call and the optional.
    auto missing = run(storage().get_task(Uuid::new_v4()));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST_P(StorageTest, CompleteTaskWritesFourColumnsAndPublishesOneEvent) {
    const Uuid id = task_row("n1", "u1");
    // A progress message is stored first to prove that completing the task leaves that column
    // alone.
    sql("UPDATE durable_tasks SET message = 'progress' WHERE instance_uuid = $1", {Value(id)});
    ASSERT_TRUE(run(storage().complete_task(id, json{{"message", "done"}})).has_value());
    auto row = run(DurableTaskRepository::get_by_task_id(db(), id)).value().value();
    EXPECT_EQ(row.status, TaskStatus::COMPLETED);
    EXPECT_EQ(row.result, (json{{"Ok", json{{"message", "done"}}}}));
    // Both columns must take the same timestamp; reading the clock once for each could make them
    // differ.
    EXPECT_EQ(row.completed_at, std::optional<Timestamp>(row.updated_at));
    EXPECT_EQ(row.message, std::optional<std::string>("progress"));
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].operation, Operation::Updated);
    EXPECT_EQ(got[0].resource_type, ResourceType::task);
    EXPECT_EQ(got[0].resource_id, id.to_string());
    EXPECT_EQ(got[0].node_id, std::optional<std::string>("n1"));
    // The dump compares exact text, which is stable because the JSON object keeps its keys sorted.
    // The event already carries the new state and names the task's own resource, while resource_id
    // above is the task's id.
    EXPECT_EQ(got[0].extra.dump(), R"({"operation_type":"start","resource_id":"u1","resource_type":"ve","state":"COMPLETED"})");

    // A finished task is overwritten the same way, with an event of its own.
    ASSERT_TRUE(run(storage().complete_task(id, tl::unexpected(dt::task::PersistentTaskError::error("late")))).has_value());
    row = run(DurableTaskRepository::get_by_task_id(db(), id)).value().value();
    EXPECT_EQ(row.status, TaskStatus::FAILED);
    // The outcome is stored under a tag, Ok or Err, and the tag also chooses the status. The error
    // variant adds a level of its own, giving {"Err": {"Error": "late"}}.
    EXPECT_EQ(row.result, (json{{"Err", json{{"Error", "late"}}}}));
    EXPECT_EQ(events().size(), 1u);

    // No node and no resource: no node id, "" as the resource.
    const Uuid bare = task_row(std::nullopt, std::nullopt);
    ASSERT_TRUE(run(storage().complete_task(bare, json(nullptr))).has_value());
    got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node_id, std::nullopt);
    EXPECT_EQ(got[0].extra.at("resource_id"), "");

    auto missing = run(storage().complete_task(Uuid::new_v4(), json(1)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Task not found");
    // A refused completion must publish nothing, or listeners would hear of a task that does not
    // exist.
    EXPECT_TRUE(events().empty());
}

TEST_P(StorageTest, StepsAreWrittenOnceAndMarkTheirSubTask) {
    const Uuid id = task_row();
    EXPECT_EQ(run(storage().get_step_result(id, 0)).value(), std::nullopt);
    ASSERT_TRUE(run(storage().set_step_result(id, 0, json{{"Ok", 1}}, std::nullopt)).has_value());
    // The task and the index together identify a step. A second write is refused instead of
    // replacing the first, so a result that a run has already built on cannot change; the read
    // below still gives 1.
    auto twice = run(storage().set_step_result(id, 0, json{{"Ok", 2}}, std::nullopt));
    ASSERT_FALSE(twice.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the backend's own wording open.
    EXPECT_EQ(twice.error().message().rfind("Execution Error: ", 0), 0u) << twice.error().message();
    EXPECT_EQ(run(storage().get_step_result(id, 0)).value(), std::optional<json>(json{{"Ok", 1}}));

    // Refusals leave no step row.
    const Uuid other_task = task_row("n1", "u2");
    // This sub-task belongs to another task, so linking it to a step of the first one has to fail
    // even though the sub-task itself exists.
    const Uuid foreign = sub_task(other_task);
    auto mismatch = run(storage().set_step_result(id, 1, json{{"Ok", nullptr}}, foreign));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message(), "Delegated task parent mismatch");
    auto unknown = run(storage().set_step_result(id, 1, json{{"Ok", nullptr}}, Uuid::new_v4()));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "Delegated task not found");
    EXPECT_EQ(step_rows(id), 1u);
    // The refusal must also leave the foreign sub-task alone: marking it RUNNING before checking
    // the parent would show here.
    EXPECT_EQ(sub_status(foreign), "PENDING");

    // A pending sub-task becomes running with its step (on PostgreSQL in one statement); a
    // finished one stays as it is.
    const Uuid pending = sub_task(id, 2);
    {
        // The capture lives in its own block so that it sees the statements of this one call and
        // not the status query after it. Each debug line stands for a statement, hence exactly one
        // on PostgreSQL.
        quelm_testing::LogCapture log("quelm_controller::db::connection=debug");
        ASSERT_TRUE(run(storage().set_step_result(id, 3, json{{"Ok", nullptr}}, pending)).has_value());
        const std::string text = log.text();
        if (postgres()) {
            EXPECT_EQ(quelm_testing::occurrences(text, "DEBUG quelm_controller::db::connection: "), 1u) << text;
        }
    }
    EXPECT_EQ(sub_status(pending), "RUNNING");
    const Uuid finished = sub_task(id, 4);
    set_sub_task(finished, TaskStatus::COMPLETED, R"({"Ok": 1})");
    ASSERT_TRUE(run(storage().set_step_result(id, 5, json{{"Err", "Aborted"}}, finished)).has_value());
    EXPECT_EQ(sub_status(finished), "COMPLETED");
    // A second step may name a sub-task that is already running; the step is stored and the status
    // does not move.
    ASSERT_TRUE(run(storage().set_step_result(id, 6, json{{"Ok", nullptr}}, pending)).has_value());
    EXPECT_EQ(sub_status(pending), "RUNNING");

    // Indexes past the signed range fail before any statement.
    const std::uint64_t too_big = std::uint64_t{1} << 63;
    EXPECT_FALSE(run(storage().get_step_result(id, too_big)).has_value());
    auto refused = run(storage().set_step_result(id, too_big, json{{"Ok", 1}}, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("out of range"), std::string::npos);
    EXPECT_FALSE(run(storage().create_delegated_task(id, too_big, Uuid::new_v4(), json::object())).has_value());
    // The largest signed value is still a valid index: the call succeeds and finds no step.
    EXPECT_TRUE(run(storage().get_step_result(id, std::uint64_t{std::numeric_limits<std::int64_t>::max()})).has_value());
    // The rows are those at indexes 0, 3, 5 and 6; neither the refusals nor the index out of range
    // added one.
    EXPECT_EQ(step_rows(id), 4u);
}

TEST_P(StorageTest, SubTasksAsTheEngineSeesThem) {
    const Uuid parent = task_row();
    const json data{{"type", "D"}, {"value", {{"node_id", "n1"}}}};
    // Step 7 is used so that the lookup by step cannot succeed by falling back to a default of 0.
    const Uuid id = sub_task(parent, 7, data);
    auto read = run(storage().get_delegated_task(id)).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, id);
    EXPECT_EQ(read->data, data);
    EXPECT_EQ(read->status.kind, DelegatedTaskStatus::Kind::Pending);
    auto times = sql("SELECT created_at, updated_at FROM durable_delegated_tasks WHERE task_uuid = $1", {Value(id)});
    EXPECT_EQ(*times[0].get<Timestamp>("created_at"), *times[0].get<Timestamp>("updated_at"));
    EXPECT_EQ(run(storage().get_delegated_task_by_step(parent, 7)).value()->id, id);
    EXPECT_FALSE(run(storage().get_delegated_task_by_step(parent, 8)).value().has_value());
    EXPECT_FALSE(run(storage().get_delegated_task(Uuid::new_v4())).value().has_value());
    // The id alone must be unique. Reusing it is refused even under the free step 9, so a sub-task
    // cannot be attached twice.
    auto again = run(storage().create_delegated_task(parent, 9, id, data));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message().rfind("Execution Error: ", 0), 0u);

    using dt::delegated_task::DelegatedTaskError;
    // An empty outcome together with an empty error means that the sub-task must read as Running.
    // As with tasks, the stored result outranks the status, so FAILED with {"Ok": 2} gives the
    // outcome 2; CANCELLED reads as lost, where a task would read as aborted.
    const struct {
        TaskStatus stored;
        std::optional<std::string> result;
        std::optional<dt::delegated_task::DelegatedTaskOutcome> outcome;
        std::string error;
    } cases[] = {
        {TaskStatus::RUNNING, R"({"Ok": 1})", std::nullopt, ""},
        {TaskStatus::CANCELLED, R"({"Ok": 1})", tl::unexpected(DelegatedTaskError::lost()), ""},
        {TaskStatus::FAILED, R"({"Ok": 2})", json(2), ""},
        {TaskStatus::COMPLETED, R"({"Err": {"Error": "e"}})", tl::unexpected(DelegatedTaskError::error("e")), ""},
        {TaskStatus::COMPLETED, R"("Ok")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {TaskStatus::COMPLETED, "[1]", std::nullopt, "invalid type: sequence, expected string or map"},
        {TaskStatus::FAILED, std::nullopt, std::nullopt, "Missing result for completed/failed delegated task"},
    };
    for (const auto& c : cases) {
        // The same row serves all cases, which works because both columns are overwritten each
        // time. Both lookups have to agree on the error, so a caller may use either one.
        set_sub_task(id, c.stored, c.result);
        auto status = run(storage().get_delegated_task(id));
        auto by_step = run(storage().get_delegated_task_by_step(parent, 7));
        if (!c.error.empty()) {
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(status.error().message(), c.error);
            EXPECT_EQ(by_step.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(status.has_value()) << status.error().message();
        if (c.outcome) {
            // Completed here means only that an outcome exists. A lost or failed sub-task has this
            // kind as well, with the error inside the outcome.
            ASSERT_EQ((*status)->status.kind, DelegatedTaskStatus::Kind::Completed);
            EXPECT_EQ((*status)->status.outcome, *c.outcome);
        } else {
            EXPECT_EQ((*status)->status.kind, DelegatedTaskStatus::Kind::Running);
        }
    }
}

TEST_P(StorageTest, ASubTaskTakesOneOutcome) {
    const Uuid parent = task_row();
    const Uuid id = sub_task(parent);
    // A sub-task can be completed straight from PENDING, without a step having marked it as
    // running.
    auto first = run(storage().complete_delegated_task(id, json{{"message", "ok"}}));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, DelegatedCompletion::Stored);
    // Snapshot taken before the second completion, so that a silent rewrite of the result or the
    // time is noticed below.
    auto before = sql("SELECT result, updated_at, completed_at FROM durable_delegated_tasks WHERE task_uuid = $1", {Value(id)});
    EXPECT_EQ(sub_status(id), "COMPLETED");

    auto second = run(storage().complete_delegated_task(id, tl::unexpected(dt::delegated_task::DelegatedTaskError::lost())));
    ASSERT_TRUE(second.has_value());
    // Arriving late is a normal answer, not an error: the caller learns that its outcome was
    // dropped and that the first one stands. A task differs, since completing it again overwrites
    // it.
    EXPECT_EQ(*second, DelegatedCompletion::AlreadyFinished);
    auto after = sql("SELECT result, updated_at, completed_at FROM durable_delegated_tasks WHERE task_uuid = $1", {Value(id)});
    EXPECT_EQ(sub_status(id), "COMPLETED");
    EXPECT_EQ(*after[0].get<nlohmann::json>("result"), (json{{"Ok", json{{"message", "ok"}}}}));
    EXPECT_EQ(*after[0].get<nlohmann::json>("result"), *before[0].get<nlohmann::json>("result"));
    EXPECT_EQ(*after[0].get<Timestamp>("updated_at"), *before[0].get<Timestamp>("updated_at"));
    EXPECT_EQ(*after[0].get<Timestamp>("completed_at"), *after[0].get<Timestamp>("updated_at"));

    const Uuid failing = sub_task(parent, 1);
    ASSERT_TRUE(run(storage().complete_delegated_task(failing, tl::unexpected(dt::delegated_task::DelegatedTaskError::lost()))));
    EXPECT_EQ(sub_status(failing), "FAILED");

    auto missing = run(storage().complete_delegated_task(Uuid::new_v4(), json(1)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Delegated task not found");
    // Covers everything since the parent was created: completing sub-tasks publishes no event,
    // whether the outcome is stored, dropped or refused.
    EXPECT_TRUE(events().empty());

    // Deleting the task removes its steps and sub-tasks.
    ASSERT_TRUE(run(storage().set_step_result(parent, 0, json{{"Ok", 1}}, std::nullopt)).has_value());
    // The parent needs both a step and sub-tasks at this point, so that the single delete proves
    // that each kind of child row goes with it.
    sql("DELETE FROM durable_tasks WHERE instance_uuid = $1", {Value(parent)});
    EXPECT_EQ(step_rows(parent), 0u);
    EXPECT_EQ(sub_status(id), "");
}

// Which database failures the engine tries again, by kind and code on each backend.
TEST(StorageErrors, TransientOrPermanent) {
    // Timeout and Connection are transient by kind alone, with no code needed. For Statement the
    // code decides, read by the rules of its backend: "5" is transient on SQLite but not on
    // PostgreSQL. SQLite's extended codes keep the primary code in the low byte, so 517 = 2 * 256
    // + 5 counts as busy, while 1811 = 7 * 256 + 19 is a constraint. An unlisted or empty code is
    // permanent, which keeps the engine from repeating a hopeless statement.
    const struct {
        Backend backend;
        ErrorKind kind;
        std::string code;
        bool transient;
    } cases[] = {
        {Backend::Sqlite, ErrorKind::Timeout, "", true},
        {Backend::Postgres, ErrorKind::Connection, "", true},
        {Backend::Sqlite, ErrorKind::Statement, "5", true},    // busy
        {Backend::Sqlite, ErrorKind::Statement, "517", true},  // busy, snapshot
        {Backend::Sqlite, ErrorKind::Statement, "6", true},    // locked
        {Backend::Sqlite, ErrorKind::Statement, "9", true},    // interrupted
        {Backend::Sqlite, ErrorKind::Statement, "1", false},
        {Backend::Sqlite, ErrorKind::Statement, "1811", false},  // constraint, trigger
        {Backend::Sqlite, ErrorKind::Statement, "", false},
        {Backend::Sqlite, ErrorKind::UniqueViolation, "2067", false},
        {Backend::Postgres, ErrorKind::Statement, "40001", true},
        {Backend::Postgres, ErrorKind::Statement, "40P01", true},
        {Backend::Postgres, ErrorKind::Statement, "55P03", true},
        {Backend::Postgres, ErrorKind::Statement, "57014", true},
        {Backend::Postgres, ErrorKind::Statement, "53300", true},
        {Backend::Postgres, ErrorKind::Statement, "42601", false},
        {Backend::Postgres, ErrorKind::Statement, "P0001", false},
        {Backend::Postgres, ErrorKind::Statement, "5", false},
        {Backend::Postgres, ErrorKind::ForeignKey, "23503", false},
        {Backend::Postgres, ErrorKind::Decode, "", false},
        {Backend::Sqlite, ErrorKind::Custom, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(is_transient(c.backend, DbError{c.kind, "m", c.code}), c.transient);
    }
}

// The database's own refusals reach the engine marked transient or permanent.
TEST_P(StorageTest, RefusalsAreTransientOrPermanent) {
    const Uuid id = task_row();
    const json ok{{"Ok", 1}};
    // Occupies step 0, so that the same write below hits the key. Trying that again can never
    // succeed, hence it must not be marked transient.
    ASSERT_TRUE(run(storage().set_step_result(id, 0, ok, std::nullopt)).has_value());
    auto twice = run(storage().set_step_result(id, 0, ok, std::nullopt));
    ASSERT_FALSE(twice.has_value());
    EXPECT_FALSE(twice.error().is_transient()) << twice.error().message();
    auto unknown = run(storage().set_step_result(id, 1, ok, Uuid::new_v4()));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_FALSE(unknown.error().is_transient()) << unknown.error().message();

    if (postgres()) {
        // The error code comes in as the trigger's argument, so one function serves every code in
        // the loop. It has to exist before the first trigger that names it.
        sql("CREATE FUNCTION refuse_step() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "RAISE EXCEPTION 'refused' USING ERRCODE = TG_ARGV[0]; END $$");
        for (const auto& [code, transient] : {std::pair{"40001", true}, {"40P01", true}, {"P0001", false}}) {
            SCOPED_TRACE(code);
            sql(std::string("CREATE TRIGGER refuse BEFORE INSERT ON durable_task_steps FOR EACH ROW EXECUTE FUNCTION "
                            "refuse_step('") +
                code + "')");
            auto refused = run(storage().set_step_result(id, 2, ok, std::nullopt));
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().is_transient(), transient) << refused.error().message();
            // The next round creates a trigger of the same name, and the row count at the end of
            // the test needs no trigger either.
            sql("DROP TRIGGER refuse ON durable_task_steps");
        }
    } else {
        // RAISE offers no choice of code, so on SQLite a trigger can only show the permanent case;
        // the transient one needs a real lock, taken further down.
        sql("CREATE TRIGGER refuse BEFORE INSERT ON durable_task_steps BEGIN SELECT RAISE(ABORT, 'refused'); END");
        auto refused = run(storage().set_step_result(id, 2, ok, std::nullopt));
        ASSERT_FALSE(refused.has_value());
        EXPECT_FALSE(refused.error().is_transient()) << refused.error().message();
        sql("DROP TRIGGER refuse");

        // Another connection holding the file: every call waits out its busy time-out.
        const std::string path = database_url().substr(std::string("sqlite://").size());
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.substr(0, path.find('?')).c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        // The exclusive transaction keeps other connections from writing until it ends, so the
        // step write gives up with a busy error instead of a constraint.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto locked = run(storage().set_step_result(id, 2, ok, std::nullopt));
        // The lock is released and the connection closed before the assertions, because a failing
        // ASSERT leaves the function at once and would keep the file locked for the fixture.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_FALSE(locked.has_value());
        EXPECT_TRUE(locked.error().is_transient()) << locked.error().message();
    }
    // Only step 0 was ever stored; every refusal, transient or not, left the table as it was.
    EXPECT_EQ(step_rows(id), 1u);
}

// A run whose step write was stored but answered with a lost connection, and whose reads
// meet transient refusals, ends as if nothing had happened: the stored step is found, not
// written twice against its key, and its action ran once.
TEST_P(StorageTest, ARunOutlastsTransientRefusalsAndLostAnswers) {
    using quelm_testing::StorageOp;
    // Only the engine works through the faulty wrapper. The test's own queries go to the database
    // directly, so they neither use up the planned faults nor count as calls.
    auto faulty = std::make_shared<quelm_testing::FaultyStorage>(std::make_shared<DbPersistentStorage>(db()));
    auto engine = dt::engine::DurableExecutionEngine::builder(faulty).build();
    auto created = dt::task::create_new_task(std::make_unique<quelm_testing::CountingTask>("lost", 1));
    ASSERT_TRUE(created.has_value());
    const Uuid id = created->id;
    // The engine takes only an id, so the row must be stored under the id, name and data of the
    // created task before execute is called.
    ASSERT_TRUE(run(DurableTaskRepository::create_task(db(), PreparedTask{id, created->name, created->data}, "n1",
                                                       std::nullopt, OperationType::start, ResourceType::ve))
                    .has_value());

    faulty->lose_answer(StorageOp::set_step_result, "Connection Error: server closed the connection");
    faulty->fail_transiently(StorageOp::get_step_result, "Execution Error: database is locked", 1);
    // Returns once the run and its back-offs are over.
    ASSERT_TRUE(run(engine.execute(id)).has_value());

    auto rows = sql("SELECT CAST(status AS TEXT) AS status, result FROM durable_tasks WHERE instance_uuid = $1",
                    {Value(id)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].get<std::string>("status"), "COMPLETED");
    EXPECT_EQ(*rows[0].get<json>("result"), (json{{"Ok", json{{"sum", 3}}}}));
    EXPECT_EQ(step_rows(id), 2u);
    // Counts the runs of each step's action. Without finding the stored row after the lost answer,
    // the engine would have had to run step 0 again.
    EXPECT_EQ(quelm_testing::StepCounters::instance().count(id, 0), 1);
    EXPECT_EQ(quelm_testing::StepCounters::instance().count(id, 1), 1);
    // Two steps make two writes. The one whose answer was lost is not sent again, because the
    // engine reads the step back first; a blind repeat would make it three and hit the key.
    EXPECT_EQ(faulty->calls(StorageOp::set_step_result), 2);
}

// The TEST_P cases run only through this instantiation, whereas the StorageErrors test is a plain
// TEST and needs no database.
QUELM_REPO_TEST_SUITE(StorageTest);

}  // namespace
}  // namespace quelm_controller::db::repository::durable_task
