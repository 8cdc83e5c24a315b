// Queries of the durable task tables that the controller runs outside the task engine.
#pragma once

#include "db/condition.hpp"
#include "db/model/durable_task.hpp"
#include "db/pool.hpp"
#include "db/repository/sql.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelm_controller::api::schema {
enum class TaskResponseQueryField;
}

namespace quelm_controller::db::repository::durable_task {

using model::durable_task::Model;
using model::durable_task::OperationType;
using model::durable_task::ResourceType;
using model::durable_task::TaskStatus;

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

// A task in its stored form, as the engine prepares it: a new instance id, the registered
// name of its type and its JSON record.
// The task list filter: the same-named columns of `durable_tasks`.
struct DurableTaskMapper {
    static condition::Operand map_field(api::schema::TaskResponseQueryField field);
};

// A stored sub-task: the task that waits for it, its description, and whether its outcome is
// stored (it is no longer PENDING or RUNNING).
struct SubTask {
    Uuid parent;
    nlohmann::json task_data;
    bool finished = false;
};

// A progress message of a sub-task, for the task that waits for it.
struct ParentMessage {
    Uuid parent;
    Uuid sub_task;
    std::string message;
};

struct PreparedTask {
    Uuid instance_uuid;
    std::string task_name;
    nlohmann::json task_data;
};

// The resource already has an unfinished task: that task's row.
struct Busy {
    Model existing;
};

using CreateOutcome = std::variant<Model, Busy>;

struct DurableTaskRepository {
    // Stores a RUNNING task unless the resource (on the node, when one is given) already has
    // a PENDING or RUNNING task. Check and insert are one step for concurrent callers of this
    // process. `prepared` holds the engine's error text when the task could not be serialized.
    static Result<CreateOutcome> create_task(const Database& db, tl::expected<PreparedTask, std::string> prepared,
                                             std::optional<std::string> node_id,
                                             std::optional<std::string> resource_id, OperationType operation_type,
                                             ResourceType resource_type);

    static Result<std::vector<Model>> get_non_completed_tasks(const Database& db);
    // The instance ids of the PENDING and RUNNING tasks, in no particular order.
    static Result<std::vector<Uuid>> get_non_completed_task_ids(const Database& db);
    static Result<std::optional<Model>> get_by_task_id(const Database& db, Uuid instance_uuid);
    static Result<std::vector<Model>> list_filtered(const Database& db, condition::Condition filter);
    // The tasks of the resource in `status`; only those on `node_id` when one is given.
    static Result<std::vector<Model>> get_by_resource_id_and_status(const Database& db, std::string resource_id,
                                                                    ResourceType resource_type, TaskStatus status,
                                                                    std::optional<std::string> node_id = std::nullopt);
    // In one transaction; one Deleted event per row after the commit.
    static Result<std::uint64_t> delete_by_node_id(const Database& db, std::string node_id);
    // Deletes the finished rows where `filter` holds; one "bulk" Deleted event when any went.
    static Result<std::uint64_t> delete_finished(const Database& db, condition::Condition filter,
                                                 std::optional<std::string> request_id);
    static Result<std::vector<Uuid>> get_non_completed_delegated_tasks(const Database& db);
    // The PENDING and RUNNING tasks of one node, and the unfinished sub-tasks of those tasks.
    static Result<std::vector<Uuid>> get_non_completed_task_ids_by_node(const Database& db, std::string node_id);
    static Result<std::vector<Uuid>> get_non_completed_delegated_tasks_by_node(const Database& db,
                                                                               std::string node_id);
    // Writes the parent's message only while the sub-task and its parent are PENDING or
    // RUNNING: once a sub-task's outcome is stored, its reports leave the parent alone. Also on
    // a connection the caller holds.
    static Result<void> update_parent_task_message_if_not_completed(const Database& db, Uuid task_uuid,
                                                                    std::string message);
    static tl::expected<void, DbError> update_parent_task_message_if_not_completed(Connection& c, Uuid task_uuid,
                                                                                   const std::string& message);
    // The stored description (`task_data`) of a sub-task, or none when there is no such sub-task.
    static tl::expected<std::optional<nlohmann::json>, DbError> get_delegated_task_data(Connection& c, Uuid task_uuid);

    // The stored sub-tasks among `task_uuids`, read in one statement.
    static tl::expected<std::map<Uuid, SubTask>, DbError> get_delegated_tasks(Connection& c,
                                                                            const std::vector<Uuid>& task_uuids);
    // Writes each parent's message in one statement, as update_parent_task_message_if_not_completed
    // does one by one; a later message for the same parent wins. A text holding a NUL fails before
    // any statement: it cannot travel in the statement's JSON parameter (SQLite would cut it
    // there), so it is for the one-by-one write.
    static tl::expected<void, DbError> update_parent_task_messages(Connection& c,
                                                                   const std::vector<ParentMessage>& messages);
};

// The RUNNING tasks of rows of `table` (ves, vns, ve_templates), joined on the node id,
// `resource_column` (their resource id) and the resource type, keyed by the row's `id`, in
// two steps: the statement (for at least one id), and the reading of its rows.
using TasksByRow = std::map<std::int64_t, std::vector<Model>>;
condition::Statement running_tasks_statement(Backend backend, std::string_view table, std::string_view resource_column,
                                             ResourceType resource_type, const std::vector<std::int64_t>& ids);
tl::expected<TasksByRow, DbError> read_running_tasks(const Rows& rows);

template <typename Row>
std::vector<std::int64_t> row_ids(const std::vector<Row>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// Pairs each row with its running tasks, in the page's order: `Out` is an aggregate of (row, tasks).
template <typename Out, typename Row>
std::vector<Out> with_their_tasks(std::vector<Row> rows, TasksByRow tasks) {
    std::vector<Out> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        auto it = tasks.find(r.id);
        out.push_back(Out{std::move(r), it == tasks.end() ? std::vector<Model>{} : std::move(it->second)});
    }
    return out;
}

// Runs a page's select and pairs each row with the running tasks on its resource, both
// statements awaited (`Database::query`).
template <typename Out, typename Row>
boost::asio::awaitable<tl::expected<std::vector<Out>, DbError>> await_with_running_tasks(const Database& db,
                                                                                         const condition::Select& select,
                                                                                         std::string_view table,
                                                                                         std::string_view resource_column,
                                                                                         ResourceType resource_type) {
    tl::expected<std::vector<Row>, DbError> rows = co_await sql::await_select<Row>(db, select);
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return std::vector<Out>{};
    const auto ids = row_ids(*rows);
    const auto statement = running_tasks_statement(db.backend(), table, resource_column, resource_type, ids);
    auto found = co_await db.query(statement.sql, statement.params);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    auto tasks = read_running_tasks(*found);
    if (!tasks) co_return tl::unexpected(std::move(tasks.error()));
    co_return with_their_tasks<Out>(std::move(*rows), std::move(*tasks));
}

}  // namespace quelm_controller::db::repository::durable_task
