/*
 * Keeps the task engine's state in SQL tables: tasks, the results of their steps, and the
 * sub-tasks they wait for. A storage method prepares its input first, then runs a lambda on a
 * connection through `db_.run`; `storage_error` turns a database failure into the engine's error,
 * marked transient or not. Outcomes are stored as JSON text beside a status column, and both are
 * read together to rebuild the engine's status. A sub-task must be created before a step can name
 * it. Its outcome may arrive before or after that step, and the first one stored stays, whether
 * written alone or in a batch.
 */
#include "db/repository/durable_task_storage.hpp"

#include "db/event.hpp"
#include "db/repository/sql.hpp"

#include <charconv>
#include <limits>
#include <set>
#include <string_view>

namespace quelm_controller::db::repository::durable_task {

namespace {

namespace md = model::durable_task;
namespace dt = durable_tasks;
using dt::storage::DelegatedCompletion;
using dt::storage::DelegatedTaskInfo;
using dt::storage::DelegatedTaskStatus;
using dt::storage::TaskInfo;
using md::TaskStatus;

// The transient mark is decided here, while the backend and the error code are still at hand: the
// engine's error keeps just the text.
dt::Error storage_error(Backend backend, const DbError& e) {
    return is_transient(backend, e) ? dt::Error::transient_failure(error_text(e)) : dt::Error(error_text(e));
}

// The last step of most storage methods: a value passes through by move, a failure goes through
// `storage_error`.
template <typename T>
tl::expected<T, dt::Error> to_storage(Backend backend, tl::expected<T, DbError> r) {
    if (!r) return tl::unexpected(storage_error(backend, r.error()));
    return std::move(*r);
}
// Overload for operations without a value, where there is nothing to dereference. Being no
// template, it is preferred over the one above for `expected<void, DbError>`.
inline tl::expected<void, dt::Error> to_storage(Backend backend, tl::expected<void, DbError> r) {
    if (!r) return tl::unexpected(storage_error(backend, r.error()));
    return {};
}

// The engine counts steps unsigned, the column is signed, so the upper half of the range has no
// stored form. 9223372036854775807 passes; 9223372036854775808 is refused, where a bare cast would
// turn it negative. Callers run this before they ask for a connection.
tl::expected<std::int64_t, DbError> stored_index(std::uint64_t step) {
    if (step > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(DbError::custom("Step index " + std::to_string(step) +
                                              " is out of range for a 64-bit signed integer"));
    return static_cast<std::int64_t>(step);
}

std::string select_task(Backend b) {
    return "SELECT " + std::string(md::select_columns(b)) + " FROM durable_tasks WHERE instance_uuid = $1 LIMIT 1";
}

// `$3` fills both time columns, so they agree exactly. RETURNING hands back the updated row, which
// gives `complete_task` the fields of its event without a second read; no row means that no task
// has this id.
std::string update_task(Backend b) {
    return "UPDATE durable_tasks SET status = " + sql::enum_param(b, 1, "task_status") +
           ", result = $2, completed_at = $3, updated_at = $3 WHERE instance_uuid = $4 RETURNING " +
           std::string(md::select_columns(b));
}

constexpr std::string_view kSelectStep =
    "SELECT result FROM durable_task_steps WHERE parent_instance_uuid = $1 AND step_index = $2";
constexpr std::string_view kInsertStep =
    "INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) VALUES ($1, $2, $3)";
// One read serves two decisions in `set_step_result`: the parent for the ownership check, the
// status for whether the sub-task still has to move to RUNNING.
constexpr std::string_view kSelectSubTaskOwner =
    "SELECT parent_instance_uuid, CAST(status AS TEXT) AS status FROM durable_delegated_tasks WHERE task_uuid = $1";

// PostgreSQL: the step, its sub-task's owner check and the sub-task's move to RUNNING in one
// statement, one round trip. The step goes in only under the sub-task of this task, and only a
// PENDING sub-task moves, so a report that finished it first keeps its outcome. The row is
// the owner, none when the sub-task is not there.
constexpr std::string_view kInsertStepStartingSubTask =
    "WITH owner AS (SELECT parent_instance_uuid FROM durable_delegated_tasks WHERE task_uuid = $4), "
    "step AS (INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) "
    "SELECT CAST($1 AS uuid), CAST($2 AS bigint), CAST($3 AS jsonb) FROM owner "
    "WHERE owner.parent_instance_uuid = CAST($1 AS uuid)), "
    "marked AS (UPDATE durable_delegated_tasks SET status = CAST($5 AS task_status), updated_at = $6 "
    "WHERE task_uuid = $4 AND parent_instance_uuid = CAST($1 AS uuid) AND status = CAST($7 AS task_status)) "
    "SELECT parent_instance_uuid FROM owner";

// Has no condition on the present status. The caller must have seen PENDING in the same
// transaction, or a stored outcome's status would be overwritten with RUNNING.
std::string mark_sub_task_running(Backend b) {
    return "UPDATE durable_delegated_tasks SET status = " + sql::enum_param(b, 1, "task_status") +
           ", updated_at = $2 WHERE task_uuid = $3";
}

// `where` becomes part of the SQL text, so pass fixed text with `$n` placeholders and bind the
// values separately. The placeholders start at `$1`, as nothing before them takes a parameter.
std::string select_sub_task(Backend b, std::string_view where) {
    return "SELECT " + std::string(model::durable_delegated_task::select_columns(b)) +
           " FROM durable_delegated_tasks WHERE " + std::string(where) + " LIMIT 1";
}

// Names no status or result column, so a new sub-task starts with the table's defaults for them.
// `$5` is both creation and update time.
constexpr std::string_view kInsertSubTask =
    "INSERT INTO durable_delegated_tasks (task_uuid, parent_instance_uuid, step_index, task_data, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, $5, $5)";

// Only an unfinished sub-task takes an outcome.
std::string complete_sub_task(Backend b) {
    // The status test is part of the UPDATE itself, so there is no gap between check and write. Of
    // two reports for one sub-task, the first changes 1 row and the second 0;
    // `write_encoded_outcome` tells them apart by that count. `$5` and `$6` are the two unfinished
    // statuses.
    return "UPDATE durable_delegated_tasks SET status = " + sql::enum_param(b, 1, "task_status") +
           ", result = $2, completed_at = $3, updated_at = $3 WHERE task_uuid = $4 AND status IN (" +
           sql::enum_param(b, 5, "task_status") + ", " + sql::enum_param(b, 6, "task_status") + ")";
}

// Rebuilds the engine's status from the status column and the stored JSON. PENDING, RUNNING and
// CANCELLED follow from the column alone and ignore `result`.
tl::expected<dt::task::TaskStatus, DbError> engine_task_status(TaskStatus status, const std::optional<nlohmann::json>& result) {
    switch (status) {
        case TaskStatus::PENDING: return dt::task::TaskStatus::pending();
        case TaskStatus::RUNNING: return dt::task::TaskStatus::running();
        // The engine's status is given no cancelled case here: a cancelled task reads as failed
        // with the aborted error, even when its row holds no result.
        case TaskStatus::CANCELLED: return dt::task::TaskStatus::failed(dt::task::PersistentTaskError::aborted());
        // COMPLETED and FAILED share one path because the stored outcome itself says whether it is
        // a value or an error.
        case TaskStatus::COMPLETED:
        case TaskStatus::FAILED: break;
    }
    // A finished row without a result cannot be turned into an outcome, so it is reported as an
    // error and not as an unfinished task.
    if (!result) return tl::unexpected(DbError::custom(std::string(kMissingTaskResult)));
    auto outcome = dt::task::read_outcome(*result);
    if (!outcome) return tl::unexpected(DbError::custom(std::move(outcome.error())));
    return dt::task::TaskStatus::from_outcome(std::move(*outcome));
}

// Shared by both sub-task lookups, which differ in their WHERE alone. No row is a normal answer,
// an empty optional; an error means that the row was there but could not be read.
tl::expected<std::optional<DelegatedTaskInfo>, DbError> read_sub_task(const Rows& rows) {
    if (rows.empty()) return std::optional<DelegatedTaskInfo>{};
    auto row = model::durable_delegated_task::Model::read(rows[0]);
    if (!row) return tl::unexpected(std::move(row.error()));
    auto status = db_to_delegated_task_status(row->status, std::move(row->result));
    // The conversion speaks the engine's error type, while the lambdas run on the connection
    // return `DbError`. Its text is wrapped here and comes out unchanged through `error_text`.
    if (!status) return tl::unexpected(DbError::custom(status.error().message()));
    return std::optional<DelegatedTaskInfo>(DelegatedTaskInfo{row->task_uuid, std::move(row->task_data), std::move(*status)});
}

}  // namespace

// Tells whether a failure may pass by itself. Connection and timeout errors count as such whatever
// their code, a failed statement is judged by its code, and other kinds, among them the custom
// errors made in this code, are permanent.
bool is_transient(Backend backend, const DbError& error) {
    switch (error.kind) {
        case ErrorKind::Connection:
        case ErrorKind::Timeout: return true;
        case ErrorKind::Statement: break;
        default: return false;
    }
    // The code's form depends on the backend: a decimal number for SQLite, a five-character
    // SQLSTATE for PostgreSQL.
    const std::string_view code = error.code;
    if (backend == Backend::Sqlite) {
        // The primary result code: SQLITE_BUSY (5), SQLITE_LOCKED (6), SQLITE_INTERRUPT (9).
        int extended = 0;
        // The whole text must be a number. An empty code fails in `ec`, and one with trailing
        // characters stops before the end; both count as permanent.
        const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), extended);
        if (ec != std::errc() || end != code.data() + code.size()) return false;
        // SQLite keeps the primary code in the low eight bits of an extended one. 517 & 0xff is 5,
        // a busy database, so it is transient; 2067 & 0xff is 19, a constraint violation, so it is
        // not.
        const int primary = extended & 0xff;
        return primary == 5 || primary == 6 || primary == 9;
    }
    // Serialisation failure, deadlock, lock not available, statement cancelled; the classes of
    // insufficient resources, lost connections and a server going down.
    return code == "40001" || code == "40P01" || code == "55P03" || code == "57014" || code.starts_with("53") ||
           code.starts_with("08") || code.starts_with("57P");
}

// Custom errors carry a complete message, such as `kTaskNotFound`, and pass it on as it is; the
// other kinds are worded by `display()`.
std::string error_text(const DbError& error) {
    return error.kind == ErrorKind::Custom ? error.message : error.display();
}

// The sub-task counterpart of `engine_task_status`. A failed sub-task is a completed one whose
// outcome holds an error, so COMPLETED and FAILED are again told apart by the JSON.
tl::expected<DelegatedTaskStatus, dt::Error> db_to_delegated_task_status(TaskStatus status,
                                                                         std::optional<nlohmann::json> result) {
    switch (status) {
        case TaskStatus::PENDING: return DelegatedTaskStatus::pending();
        case TaskStatus::RUNNING: return DelegatedTaskStatus::running();
        case TaskStatus::CANCELLED:
            // A cancelled sub-task has no outcome to read, so the waiting task gets the lost error
            // in its place and does not go on waiting for a report.
            return DelegatedTaskStatus::completed(tl::unexpected(dt::delegated_task::DelegatedTaskError::lost()));
        case TaskStatus::COMPLETED:
        case TaskStatus::FAILED: break;
    }
    if (!result) return tl::unexpected(dt::Error(std::string(kMissingDelegatedResult)));
    auto outcome = dt::delegated_task::read_outcome(*result);
    if (!outcome) return tl::unexpected(dt::Error(std::move(outcome.error())));
    return DelegatedTaskStatus::completed(std::move(*outcome));
}

// An unknown id gives an empty optional, not an error. The lambda may capture by reference because
// the coroutine awaits `run` to its end, and its frame keeps `task_id` alive until then.
dt::storage::Result<std::optional<TaskInfo>> DbPersistentStorage::get_task(Uuid task_id) {
    auto work = [&](Connection& c) -> tl::expected<std::optional<TaskInfo>, DbError> {
        auto rows = c.query(select_task(c.backend()), {Value(task_id)});
        if (!rows) return tl::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::optional<TaskInfo>{};
        auto row = md::Model::read((*rows)[0]);
        if (!row) return tl::unexpected(std::move(row.error()));
        auto status = engine_task_status(row->status, row->result);
        if (!status) return tl::unexpected(std::move(status.error()));
        return std::optional<TaskInfo>(
            TaskInfo{row->instance_uuid, std::move(row->task_name), std::move(row->task_data), std::move(*status)});
    };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

// Writes the outcome, then announces it. The status column is derived from the same `outcome` as
// the JSON, which keeps the two in step for `engine_task_status`.
dt::storage::Result<void> DbPersistentStorage::complete_task(Uuid task_id, dt::task::TaskOutcome outcome) {
    const TaskStatus status = outcome ? TaskStatus::COMPLETED : TaskStatus::FAILED;
    std::string encoded;
    try {
        // `dump()` throws on text that is not valid UTF-8. Encoding before `run` turns this into
        // an error with the row untouched.
        encoded = dt::task::write_outcome(outcome).dump();
    } catch (const std::exception& e) {
        co_return tl::unexpected(dt::Error(e.what()));
    }
    auto work = [&](Connection& c) -> tl::expected<md::Model, DbError> {
        const auto now = Timestamp::now();
        auto rows = c.query(update_task(c.backend()), {Value(md::text(status)), Value(encoded), Value(now), Value(task_id)});
        if (!rows) return tl::unexpected(std::move(rows.error()));
        // An UPDATE that matches nothing is no SQL error, so the missing task has to be detected
        // by the empty answer.
        if (rows->empty()) return tl::unexpected(DbError::custom(std::string(kTaskNotFound)));
        return md::Model::read((*rows)[0]);
    };
    auto updated = co_await db_.run(work);
    if (!updated) co_return tl::unexpected(storage_error(db_.backend(), updated.error()));
    // A task without a resource is announced with an empty resource id.
    const std::string resource = updated->resource_id.value_or("");
    const event::TaskUpdate extra{updated->status, updated->operation_type, updated->resource_type, resource};
    // Reached only once the update has succeeded, so listeners do not hear of a completion that
    // failed to be stored. The event itself is about a `task`; the type of the resource the task
    // works on travels in `extra`.
    event::publish_db_event(event::Event::make(event::Operation::Updated, md::ResourceType::task,
                                               task_id.to_string(), updated->node_id, std::nullopt)
                                .extend(extra));
    co_return tl::expected<void, dt::Error>{};
}

// An empty optional for a missing row tells the caller that this step has no stored result yet.
dt::storage::Result<std::optional<nlohmann::json>> DbPersistentStorage::get_step_result(Uuid task_id,
                                                                                        std::uint64_t step) {
    auto index = stored_index(step);
    if (!index) co_return tl::unexpected(storage_error(db_.backend(), index.error()));
    auto work = [&](Connection& c) -> tl::expected<std::optional<nlohmann::json>, DbError> {
        auto rows = c.query(kSelectStep, {Value(task_id), Value(*index)});
        if (!rows) return tl::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::optional<nlohmann::json>{};
        return (*rows)[0].get<std::optional<nlohmann::json>>("result");
    };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

// Stores a step's result in one of three ways: a plain insert when no sub-task is involved, one
// combined statement on PostgreSQL, or a transaction of several statements on the other backend.
// With a sub-task, the step may be stored only if that sub-task belongs to `task_id`.
dt::storage::Result<void> DbPersistentStorage::set_step_result(Uuid task_id, std::uint64_t step, nlohmann::json result,
                                                              std::optional<Uuid> delegated_id) {
    auto index = stored_index(step);
    if (!index) co_return tl::unexpected(storage_error(db_.backend(), index.error()));
    std::string encoded;
    try {
        encoded = result.dump();
    } catch (const std::exception& e) {
        co_return tl::unexpected(dt::Error(e.what()));
    }
    // The sub-task's owner row: there, and this task.
    auto owned = [&](const Rows& owner) -> tl::expected<void, DbError> {
        // Both backends end in this check, so a missing sub-task and one of another task give the
        // same two distinct errors on either.
        if (owner.empty()) return tl::unexpected(DbError::custom(std::string(kDelegatedTaskNotFound)));
        auto parent = owner[0].get<Uuid>("parent_instance_uuid");
        if (!parent) return tl::unexpected(std::move(parent.error()));
        if (*parent != task_id) return tl::unexpected(DbError::custom(std::string(kDelegatedTaskParentMismatch)));
        return {};
    };
    auto work = [&](Connection& c) -> tl::expected<void, DbError> {
        const auto now = Timestamp::now();
        // A step of its own is one statement, atomic by itself.
        if (!delegated_id) {
            auto inserted = c.execute(kInsertStep, {Value(task_id), Value(*index), Value(encoded)});
            if (!inserted) return tl::unexpected(std::move(inserted.error()));
            return {};
        }
        if (c.is_postgres()) {
            // PostgreSQL carries out the INSERT and UPDATE inside WITH although the final SELECT
            // reads just `owner`. If the sub-task belongs to another task, both match nothing, yet
            // the owner row still comes back, and `owned` reports the mismatch. `$5` is the new
            // status, `$7` the one it must have now.
            auto owner = c.query(kInsertStepStartingSubTask,
                                 {Value(task_id), Value(*index), Value(encoded), Value(*delegated_id),
                                  Value(md::text(TaskStatus::RUNNING)), Value(now), Value(md::text(TaskStatus::PENDING))});
            if (!owner) return tl::unexpected(std::move(owner.error()));
            return owned(*owner);
        }
        // The step goes in before the owner is checked, so these statements need a transaction: an
        // error from a later one must take the inserted step back with it.
        return transaction(c, [&](Connection& t) -> tl::expected<void, DbError> {
            auto inserted = t.execute(kInsertStep, {Value(task_id), Value(*index), Value(encoded)});
            if (!inserted) return tl::unexpected(std::move(inserted.error()));
            auto owner = t.query(kSelectSubTaskOwner, {Value(*delegated_id)});
            if (!owner) return tl::unexpected(std::move(owner.error()));
            if (auto mine = owned(*owner); !mine) return mine;
            auto status = md::read_enum<TaskStatus>((*owner)[0], "status");
            if (!status) return tl::unexpected(std::move(status.error()));
            // The sub-task may already be running or finished. The step is still stored, and the
            // sub-task keeps its status and outcome.
            if (*status != TaskStatus::PENDING) return {};
            auto marked = t.execute(mark_sub_task_running(t.backend()),
                                    {Value(md::text(TaskStatus::RUNNING)), Value(now), Value(*delegated_id)});
            if (!marked) return tl::unexpected(std::move(marked.error()));
            return {};
        });
    };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

dt::storage::Result<std::optional<DelegatedTaskInfo>> DbPersistentStorage::get_delegated_task(Uuid delegated_id) {
    auto work = [&](Connection& c) -> tl::expected<std::optional<DelegatedTaskInfo>, DbError> {
        auto rows = c.query(select_sub_task(c.backend(), "task_uuid = $1"), {Value(delegated_id)});
        if (!rows) return tl::unexpected(std::move(rows.error()));
        return read_sub_task(*rows);
    };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

// Finds a sub-task by its place in the parent, the pair that `create_delegated_task` stored, for a
// caller that does not know the sub-task's own id.
dt::storage::Result<std::optional<DelegatedTaskInfo>> DbPersistentStorage::get_delegated_task_by_step(
    Uuid task_id, std::uint64_t step) {
    auto index = stored_index(step);
    if (!index) co_return tl::unexpected(storage_error(db_.backend(), index.error()));
    auto work = [&](Connection& c) -> tl::expected<std::optional<DelegatedTaskInfo>, DbError> {
        auto rows = c.query(select_sub_task(c.backend(), "parent_instance_uuid = $1 AND step_index = $2"),
                            {Value(task_id), Value(*index)});
        if (!rows) return tl::unexpected(std::move(rows.error()));
        return read_sub_task(*rows);
    };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

// Must succeed before `set_step_result` is called with the same `delegated_id`, which looks for
// this row and fails without it.
dt::storage::Result<void> DbPersistentStorage::create_delegated_task(Uuid task_id, std::uint64_t step,
                                                                    Uuid delegated_id, nlohmann::json data) {
    auto index = stored_index(step);
    if (!index) co_return tl::unexpected(storage_error(db_.backend(), index.error()));
    std::string encoded;
    try {
        encoded = data.dump();
    } catch (const std::exception& e) {
        co_return tl::unexpected(dt::Error(e.what()));
    }
    auto work = [&](Connection& c) -> tl::expected<void, DbError> {
        const auto now = Timestamp::now();
        // The order follows the column list: the sub-task's own id comes first, then its parent's.
        // Both are of type `Uuid`, so the compiler would not notice a swap.
        auto inserted = c.execute(kInsertSubTask, {Value(delegated_id), Value(task_id), Value(*index), Value(encoded), Value(now)});
        if (!inserted) return tl::unexpected(std::move(inserted.error()));
        return {};
    };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

namespace {

// Turns an exception from encoding into a plain text, which callers wrap in the error type they
// need: `DbError` on a held connection, the engine's error in the storage method.
tl::expected<std::string, std::string> encoded_outcome(const dt::delegated_task::DelegatedTaskOutcome& outcome) {
    try {
        return dt::delegated_task::write_outcome(outcome).dump();
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

// A sub-task a statement did not write: finished before, or not there.
tl::expected<DelegatedCompletion, DbError> unwritten_sub_task(Connection& c, Uuid delegated_id) {
    // Meaningful only after an UPDATE that skipped this id. That UPDATE takes unfinished
    // sub-tasks, so a row that exists here must have finished already; the status need not be read
    // again.
    auto found = c.query("SELECT task_uuid FROM durable_delegated_tasks WHERE task_uuid = $1", {Value(delegated_id)});
    if (!found) return tl::unexpected(std::move(found.error()));
    if (found->empty()) return tl::unexpected(DbError::custom(std::string(kDelegatedTaskNotFound)));
    return DelegatedCompletion::AlreadyFinished;
}

// Takes the outcome already encoded, so that its callers can deal with an encoding failure before
// the database is touched. A repeated report is a normal answer, `AlreadyFinished`; an unknown id
// is an error.
tl::expected<DelegatedCompletion, DbError> write_encoded_outcome(Connection& c, Uuid delegated_id, TaskStatus status,
                                                                const std::string& encoded) {
    const auto now = Timestamp::now();
    auto changed = c.execute(complete_sub_task(c.backend()),
                             {Value(md::text(status)), Value(encoded), Value(now), Value(delegated_id),
                              Value(md::text(TaskStatus::PENDING)), Value(md::text(TaskStatus::RUNNING))});
    if (!changed) return tl::unexpected(std::move(changed.error()));
    if (*changed > 0) return DelegatedCompletion::Stored;
    // Nothing changed: the sub-task finished before, or there is none. Only this rare case
    // pays for the second statement.
    return unwritten_sub_task(c, delegated_id);
}

TaskStatus status_of(const dt::delegated_task::DelegatedTaskOutcome& outcome) {
    return outcome ? TaskStatus::COMPLETED : TaskStatus::FAILED;
}

// Several sub-tasks' outcomes in one statement: $4 is a JSON array of [id, status, encoded
// result] (the result as a string, so that the stored text is the one written alone); the rows
// are the sub-tasks it wrote.
constexpr std::string_view kCompleteSubTasksPostgres =
    "UPDATE durable_delegated_tasks SET status = CAST(v.status AS task_status), result = CAST(v.result AS jsonb), "
    "completed_at = $1, updated_at = $1 FROM (SELECT CAST(e ->> 0 AS uuid) AS id, e ->> 1 AS status, e ->> 2 AS "
    "result FROM json_array_elements(CAST($4 AS json)) AS e) AS v WHERE durable_delegated_tasks.task_uuid = v.id AND "
    "durable_delegated_tasks.status IN (CAST($2 AS task_status), CAST($3 AS task_status)) "
    "RETURNING durable_delegated_tasks.task_uuid";
// Uses the same placeholders as the PostgreSQL text, so one parameter list serves both. Ids are
// compared as text here, without a cast, and so must have the form that `to_string()` gives.
constexpr std::string_view kCompleteSubTasksSqlite =
    "UPDATE durable_delegated_tasks SET status = v.status, result = v.result, completed_at = $1, updated_at = $1 "
    "FROM (SELECT json_extract(value, '$[0]') AS id, json_extract(value, '$[1]') AS status, "
    "json_extract(value, '$[2]') AS result FROM json_each($4)) AS v WHERE durable_delegated_tasks.task_uuid = v.id "
    "AND durable_delegated_tasks.status IN ($2, $3) RETURNING durable_delegated_tasks.task_uuid";

}  // namespace

// Runs on the caller's connection, so the write can be part of a transaction the caller has open.
tl::expected<DelegatedCompletion, DbError> write_sub_task_outcome(Connection& connection, Uuid delegated_id,
                                                                  const dt::delegated_task::DelegatedTaskOutcome& outcome) {
    auto encoded = encoded_outcome(outcome);
    if (!encoded) return tl::unexpected(DbError::custom(std::move(encoded.error())));
    return write_encoded_outcome(connection, delegated_id, status_of(outcome), *encoded);
}

// Answers come in the order of `outcomes`, one for each. An error of the whole result means that
// the batch failed, while an error inside one answer concerns that sub-task alone, as when its id
// is unknown.
tl::expected<std::vector<tl::expected<DelegatedCompletion, DbError>>, DbError> write_sub_task_outcomes(
    Connection& connection, const std::vector<SubTaskOutcome>& outcomes) {
    using Answer = tl::expected<DelegatedCompletion, DbError>;
    std::vector<Answer> answers;
    // Without entries there is nothing to write, and no statement is sent.
    if (outcomes.empty()) return answers;
    std::string rows;
    try {
        nlohmann::json triples = nlohmann::json::array();
        for (const auto& [id, outcome] : outcomes) {
            auto encoded = encoded_outcome(*outcome);
            if (!encoded) return tl::unexpected(DbError::custom(std::move(encoded.error())));
            // PostgreSQL cannot take a NUL out of a JSON text: such an outcome is written by itself.
            if (encoded->find("\\u0000") != std::string::npos)
                return tl::unexpected(DbError::custom("An outcome holding a NUL is written by itself"));
            triples.push_back({id.to_string(), md::text(status_of(*outcome)), std::move(*encoded)});
        }
        rows = triples.dump();
    } catch (const std::exception& e) {
        return tl::unexpected(DbError::custom(std::string("Failed to serialize the outcomes: ") + e.what()));
    }
    const auto text = connection.is_postgres() ? kCompleteSubTasksPostgres : kCompleteSubTasksSqlite;
    auto written = connection.query(text, {Value(Timestamp::now()), Value(md::text(TaskStatus::PENDING)),
                                           Value(md::text(TaskStatus::RUNNING)), Value(std::move(rows))});
    if (!written) return tl::unexpected(std::move(written.error()));
    // The returned rows have no promised order, so the ids are collected in a set and looked up
    // per entry.
    std::set<Uuid> stored;
    for (const auto& row : *written) {
        auto id = row.get<Uuid>("task_uuid");
        if (!id) return tl::unexpected(std::move(id.error()));
        stored.insert(*id);
    }
    answers.reserve(outcomes.size());
    // With A written, B finished earlier and C unknown, the set holds A alone, and the answers are
    // `Stored`, `AlreadyFinished` and a not-found error. Entries missing from the set cost one
    // more query apiece.
    for (const auto& entry : outcomes)
        answers.push_back(stored.count(entry.id) ? Answer(DelegatedCompletion::Stored)
                                                 : unwritten_sub_task(connection, entry.id));
    return answers;
}

// `outcome` is a reference and the coroutine starts only when awaited, so the caller must keep it
// alive until then. It is read before the first suspension; from there on the lambda uses
// `encoded` and `status`, which live in the coroutine's frame.
dt::storage::Result<DelegatedCompletion> DbPersistentStorage::complete_delegated_task(
    Uuid delegated_id, const dt::delegated_task::DelegatedTaskOutcome& outcome) {
    auto encoded = encoded_outcome(outcome);
    if (!encoded) co_return tl::unexpected(dt::Error(std::move(encoded.error())));
    const TaskStatus status = status_of(outcome);
    auto work = [&](Connection& c) { return write_encoded_outcome(c, delegated_id, status, *encoded); };
    co_return to_storage(db_.backend(), co_await db_.run(work));
}

}  // namespace quelm_controller::db::repository::durable_task
