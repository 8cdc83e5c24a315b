/*
 * Keeps durable tasks and their delegated sub-tasks in the database, for PostgreSQL and SQLite: it
 * creates tasks, finds them by status, resource or node, updates their messages and deletes them.
 * Creation takes turns per resource within the process, so that the check for an unfinished task
 * and the insert act as one step. Functions given a Database run their work through it and publish
 * events only after it succeeded; those given a Connection leave transaction and events to the
 * caller. The last functions attach running tasks to the rows of a page of resources.
 */
#include "db/repository/durable_task.hpp"

#include "api/schema/task_query.hpp"

#include "db/event.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/log.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace quelm_controller::db::repository::durable_task {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::durable_task";

namespace md = model::durable_task;
using event::Event;
using event::Operation;

// Asynchronous locks per (node id, resource id): a waiter suspends, it never blocks a thread.
class KeyedLocks {
public:
    using Key = std::pair<std::optional<std::string>, std::string>;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Holding a Guard is holding the lock; its destructor gives the lock back. It keeps a plain
    // pointer to its KeyedLocks, which must outlive it.
    class Guard {
    public:
        Guard(KeyedLocks* owner, Key key, std::shared_ptr<Channel> channel)
            : owner_(owner), key_(std::move(key)), channel_(std::move(channel)) {}
        // The source loses its owner, so that its destructor does nothing and the token goes back
        // once, not twice.
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)),
                                    channel_(std::move(o.channel_)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        // Assigning over a Guard would first have to release the lock it holds, so assignment is
        // ruled out; a holder such as `create_task` emplaces into an optional instead.
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_) owner_->release(key_, channel_);
        }

    private:
        KeyedLocks* owner_;
        Key key_;
        std::shared_ptr<Channel> channel_;
    };

    // The lock, or none when `until` passed first.
    boost::asio::awaitable<std::optional<Guard>> lock(Key key, std::optional<std::chrono::steady_clock::time_point> until) {
        std::shared_ptr<Channel> channel;
        auto executor = co_await boost::asio::this_coro::executor;
        {
            // The mutex covers only the map lookup and is released at the end of this block,
            // before any co_await: a suspended coroutine may resume on another thread, which must
            // not unlock it.
            std::lock_guard l(mutex_);
            auto& entry = entries_[key];
            if (!entry.channel) {
                // The one token in the channel means "free".
                entry.channel = std::make_shared<Channel>(executor, 1);
                entry.channel->try_send(boost::system::error_code{});
            }
            // Counted before waiting, so that the entry stays in the map while anyone waits. Were
            // it erased, the next caller would make a second channel with its own token, and two
            // callers would hold the same key.
            ++entry.users;
            channel = entry.channel;
        }
        if (!until) {
            boost::system::error_code ec;
            co_await channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_return Guard(this, std::move(key), std::move(channel));
        }
        // The receive is cancelled when the time runs out first; one that completed all the
        // same holds the lock.
        boost::asio::steady_timer timer(executor, *until);
        // Both operations start together and the first to finish cancels the other. Both can still
        // complete, for example when the token arrives just as the timer fires, so the outcome is
        // judged by the receive's own error code and not by which came first.
        auto group = boost::asio::experimental::make_parallel_group(channel->async_receive(boost::asio::deferred),
                                                                    timer.async_wait(boost::asio::deferred));
        auto waited = group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        auto [order, received, expired] = co_await std::move(waited);
        (void)order;
        (void)expired;
        // No error means that the token was taken out of the channel. It must then go into a Guard
        // even if the time has also run out, or nobody would put it back and the key would stay
        // locked.
        if (!received) co_return Guard(this, std::move(key), std::move(channel));
        // No token was taken, so none is returned; only the user count from above is undone.
        leave(key);
        co_return std::nullopt;
    }

private:
    // `users` counts the holder and the waiters together. With one holder and one waiter it is 2;
    // the holder's release makes it 1 and the entry stays, the waiter's later release makes it 0
    // and the entry goes.
    struct Entry {
        std::shared_ptr<Channel> channel;
        std::size_t users = 0;
    };

    // The holder took the only token, so the channel has room for it again. Returning it and
    // dropping the user happen under one mutex, so a newcomer finds either the old entry with its
    // token on the way or no entry at all.
    void release(const Key& key, const std::shared_ptr<Channel>& channel) {
        std::lock_guard l(mutex_);
        channel->try_send(boost::system::error_code{});
        forget(key);
    }

    // A waiter that gave up.
    void leave(const Key& key) {
        std::lock_guard l(mutex_);
        forget(key);
    }

    // The caller must hold `mutex_`. Each call undoes exactly one increment made in `lock`;
    // dropping unused entries keeps the map from growing with every resource ever seen.
    void forget(const Key& key) {
        auto it = entries_.find(key);
        if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
    }

    std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

// One set of locks for the whole process, living until it exits. Another process working on the
// same database is not held back by them.
KeyedLocks& busy_locks() {
    static KeyedLocks locks;
    return locks;
}

// The column list depends on the backend because some columns are read through a CAST, which
// `Model::read` then finds under their usual names.
std::string select_from_tasks(Backend b) {
    return "SELECT " + std::string(md::select_columns(b)) + " FROM durable_tasks";
}

// `suffix` is appended to the text as it is, after the WHERE clause, so it needs its own leading
// space and must not carry outside input; " LIMIT 1" is the one used here.
condition::Statement tasks_where(Backend b, const condition::Condition& where, std::string_view suffix = {}) {
    condition::Statement out{select_from_tasks(b), {}};
    sql::append_where(out.sql, out.params, where, b);
    out.sql += suffix;
    return out;
}

tl::expected<std::vector<Model>, DbError> select_tasks(Connection& c, const condition::Condition& where,
                                                       std::string_view suffix = {}) {
    const auto statement = tasks_where(c.backend(), where, suffix);
    auto rows = c.query(statement.sql, statement.params);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    return sql::read_all<Model>(*rows);
}

condition::Condition status_in(std::initializer_list<TaskStatus> statuses) {
    std::vector<condition::Operand> values;
    for (auto s : statuses) values.push_back(md::db_operand(s));
    return condition::Condition::in(condition::Column("status"), std::move(values));
}

// The tasks still to be finished. `delete_finished` lists the complementary statuses, so a new
// status has to be placed in one of the two, and in the hand-written statements below that pass
// PENDING and RUNNING.
condition::Condition unfinished() { return status_in({TaskStatus::RUNNING, TaskStatus::PENDING}); }

}  // namespace

Result<CreateOutcome> DurableTaskRepository::create_task(const Database& db,
                                                         tl::expected<PreparedTask, std::string> prepared,
                                                         std::optional<std::string> node_id,
                                                         std::optional<std::string> resource_id,
                                                         OperationType operation_type, ResourceType resource_type) {
    // The caller's deadline for its database work also bounds the wait for the resource's turn.
    std::optional<KeyedLocks::Guard> guard;
    // Without a resource id there is nothing to be busy, so both the lock and the check below are
    // skipped.
    if (resource_id) {
        KeyedLocks::Key key{node_id, *resource_id};
        // With no deadline set, the wait for the lock is unbounded.
        const auto until = db.work_deadline();
        auto lock = busy_locks().lock(std::move(key), until);
        auto held = co_await std::move(lock);
        if (held) guard.emplace(std::move(*held));
        if (!guard)
            co_return tl::unexpected(
                DbError{ErrorKind::Timeout, "timed out while waiting for another request's busy check of the resource", {}});
    }
    // `guard` lives in the coroutine frame until the function returns, thus across the check, the
    // insert and the event. Two requests for the same node and resource therefore cannot both find
    // it idle: the second runs its check after the first has finished and gets Busy.
    auto work = [&](Connection& c) -> tl::expected<CreateOutcome, DbError> {
        if (resource_id) {
            auto where = condition::and_({condition::eq(condition::Column("resource_id"), Value(*resource_id)),
                                          unfinished()});
            // Without a node id, an unfinished task for the resource on any node makes it busy.
            if (node_id) where.add(condition::eq(condition::Column("node_id"), Value(*node_id)));
            auto found = select_tasks(c, where, " LIMIT 1");
            if (!found) return tl::unexpected(std::move(found.error()));
            // A busy resource is a successful outcome carrying the task in the way, not an error,
            // so the caller can tell it from a database failure.
            if (!found->empty()) return CreateOutcome(Busy{std::move(found->front())});
        }
        // Checked only after the busy test, so a busy resource is reported as Busy even when the
        // preparation failed.
        if (!prepared) return tl::unexpected(DbError::custom("Failed to prepare durable task: " + prepared.error()));
        const auto b = c.backend();
        const auto now = Timestamp::now();
        // The numbers given to `enum_param` are positions in the parameter list below: 4 is the
        // status, 7 the operation type, 8 the resource type. Inserting a column means renumbering
        // both the plain and the enum placeholders.
        const std::string text =
            "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, "
            "operation_type, resource_type, created_at, updated_at) VALUES ($1, $2, $3, " +
            sql::enum_param(b, 4, "task_status") + ", $5, $6, " + sql::enum_param(b, 7, "operation_type") + ", " +
            sql::enum_param(b, 8, "resource_type") + ", $9, $10) RETURNING " + std::string(md::select_columns(b));
        // The row starts as RUNNING, so it counts as unfinished for the next busy check from the
        // moment it is visible. Both timestamps take the same `now`.
        auto rows = c.query(text, {Value(prepared->instance_uuid), Value(prepared->task_name),
                                   Value(prepared->task_data.dump()), Value(md::text(TaskStatus::RUNNING)),
                                   Value(node_id), Value(resource_id), Value(md::text(operation_type)),
                                   Value(md::text(resource_type)), Value(now), Value(now)});
        if (!rows) return tl::unexpected(std::move(rows.error()));
        if (rows->empty()) return tl::unexpected(DbError::custom("None of the records are inserted"));
        auto m = Model::read((*rows)[0]);
        if (!m) {
            quelm_common::log::error(kTarget, "Failed to convert active model to model: {}", m.error().display());
            return tl::unexpected(std::move(m.error()));
        }
        return CreateOutcome(std::move(*m));
    };
    auto outcome = co_await db.run(work);
    if (outcome) {
        // Busy holds a task that already existed, so only a freshly inserted row is announced.
        if (const auto* row = std::get_if<Model>(&*outcome)) {
            const std::string resource = resource_id.value_or("");
            const event::TaskUpdate update{row->status, operation_type, resource_type, resource};
            publish_db_event(Event::make(Operation::Created, ResourceType::task, row->instance_uuid.to_string(),
                                         node_id, std::nullopt)
                                 .extend(update));
        }
    }
    co_return outcome;
}

Result<std::vector<Model>> DurableTaskRepository::get_non_completed_tasks(const Database& db) {
    auto work = [](Connection& c) { return select_tasks(c, unfinished()); };
    co_return co_await db.run(work);
}

Result<std::optional<Model>> DurableTaskRepository::get_by_task_id(const Database& db, Uuid instance_uuid) {
    // The statement is built from the database's backend before any connection is taken, as a
    // single query needs no work function.
    const auto statement = tasks_where(db.backend(), condition::eq(condition::Column("instance_uuid"), Value(instance_uuid)), " LIMIT 1");
    auto rows = co_await db.query(statement.sql, statement.params);
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    auto found = sql::read_all<Model>(*rows);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    if (found->empty()) co_return std::optional<Model>{};
    co_return std::optional<Model>(std::move(found->front()));
}

Result<std::vector<Model>> DurableTaskRepository::list_filtered(const Database& db, condition::Condition filter) {
    auto work = [&](Connection& c) { return select_tasks(c, filter); };
    co_return co_await db.run(work);
}

Result<std::vector<Model>> DurableTaskRepository::get_by_resource_id_and_status(const Database& db,
                                                                               std::string resource_id,
                                                                               ResourceType resource_type,
                                                                               TaskStatus status,
                                                                               std::optional<std::string> node_id) {
    std::vector<condition::Condition> terms{
        condition::eq(condition::Column("resource_id"), Value(resource_id)),
        condition::eq(condition::Column("resource_type"), md::db_operand(resource_type)),
        condition::eq(condition::Column("status"), md::db_operand(status))};
    // Left out when no node is given, so that the resource's tasks on all nodes match.
    if (node_id) terms.push_back(condition::eq(condition::Column("node_id"), Value(*node_id)));
    auto where = condition::and_(std::move(terms));
    auto work = [&](Connection& c) { return select_tasks(c, where); };
    co_return co_await db.run(work);
}

Result<std::uint64_t> DurableTaskRepository::delete_by_node_id(const Database& db, std::string node_id) {
    std::vector<Model> gone;
    auto work = [&](Connection& c) {
        // Reading and deleting share one transaction; the rows are read first because their ids
        // are needed for the events and cannot be had after the DELETE.
        return transaction(c, [&](Connection& t) -> tl::expected<std::uint64_t, DbError> {
            auto where = condition::eq(condition::Column("node_id"), Value(node_id));
            auto rows = select_tasks(t, where);
            if (!rows) return tl::unexpected(std::move(rows.error()));
            auto deleted = t.execute("DELETE FROM durable_tasks WHERE node_id = $1", {Value(node_id)});
            if (!deleted) return deleted;
            // Kept only once the DELETE has succeeded. The events wait further, until the whole
            // work has returned without error, so a failed commit announces no deletion.
            gone = std::move(*rows);
            return deleted;
        });
    };
    auto deleted = co_await db.run(work);
    if (!deleted) co_return deleted;
    for (const auto& row : gone)
        publish_db_event(
            Event::make(Operation::Deleted, ResourceType::task, row.instance_uuid.to_string(), row.node_id, std::nullopt));
    quelm_common::log::info(kTarget, "Deleted {} durable tasks for node {}", *deleted, node_id);
    co_return deleted;
}

Result<std::uint64_t> DurableTaskRepository::delete_finished(const Database& db, condition::Condition filter,
                                                             std::optional<std::string> request_id) {
    // The caller's filter is narrowed to finished statuses, so that even an empty or very wide
    // filter cannot remove a pending or running task.
    auto where = condition::and_(
        {std::move(filter), status_in({TaskStatus::COMPLETED, TaskStatus::FAILED, TaskStatus::CANCELLED})});
    auto work = [&](Connection& c) -> tl::expected<std::uint64_t, DbError> {
        std::string text = "DELETE FROM durable_tasks";
        Params params;
        sql::append_where(text, params, where, c.backend());
        return c.execute(text, params);
    };
    auto deleted = co_await db.run(work);
    if (deleted && *deleted > 0)
        publish_db_event(Event::make(Operation::Deleted, ResourceType::task, "bulk", std::nullopt, request_id));
    co_return deleted;
}

namespace {

// The UUID column `column` of every row that `text` selects.
tl::expected<std::vector<Uuid>, DbError> uuid_column(Connection& c, const std::string& text, const Params& params,
                                                     std::string_view column) {
    // `column` must be the name the result column carries, not merely the one in the table. A
    // single unreadable id fails the whole call instead of giving a shorter list.
    auto rows = c.query(text, params);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    std::vector<Uuid> out;
    for (auto row : *rows) {
        auto id = row.get<Uuid>(column);
        if (!id) return tl::unexpected(std::move(id.error()));
        out.push_back(*id);
    }
    return out;
}

// One UUID column of the unfinished rows of a table.
tl::expected<std::vector<Uuid>, DbError> unfinished_ids(Connection& c, std::string_view table, std::string_view column,
                                                        condition::Condition where = unfinished()) {
    // Table and column go into the text as they are, so they must be constants of the code. The
    // default condition covers the statuses only; a caller that passes its own `where` must
    // include `unfinished()` in it, as the lookup by node does.
    std::string text = "SELECT " + std::string(column) + " FROM " + std::string(table);
    Params params;
    sql::append_where(text, params, where, c.backend());
    return uuid_column(c, text, params, column);
}

}  // namespace

Result<std::vector<Uuid>> DurableTaskRepository::get_non_completed_task_ids(const Database& db) {
    auto work = [](Connection& c) { return unfinished_ids(c, "durable_tasks", "instance_uuid"); };
    co_return co_await db.run(work);
}

Result<std::vector<Uuid>> DurableTaskRepository::get_non_completed_delegated_tasks(const Database& db) {
    // Works on the other table because it has a `status` column with the same values.
    auto work = [](Connection& c) { return unfinished_ids(c, "durable_delegated_tasks", "task_uuid"); };
    co_return co_await db.run(work);
}

Result<std::vector<Uuid>> DurableTaskRepository::get_non_completed_task_ids_by_node(const Database& db,
                                                                                  std::string node_id) {
    auto where = condition::and_({condition::eq(condition::Column("node_id"), Value(node_id)), unfinished()});
    auto work = [&](Connection& c) { return unfinished_ids(c, "durable_tasks", "instance_uuid", where); };
    co_return co_await db.run(work);
}

Result<std::vector<Uuid>> DurableTaskRepository::get_non_completed_delegated_tasks_by_node(const Database& db,
                                                                                         std::string node_id) {
    auto work = [&](Connection& c) {
        const auto b = c.backend();
        // The node is known only to the parent task, hence the join. Both parent and sub-task must
        // be unfinished: an open sub-task of a completed parent is not returned. The two status
        // lists use separate placeholders, $2 and $3 for the parent and $4 and $5 for the
        // sub-task, which is why the values are passed twice.
        const std::string text =
            "SELECT d.task_uuid AS task_uuid FROM durable_delegated_tasks d JOIN durable_tasks t ON "
            "t.instance_uuid = d.parent_instance_uuid WHERE t.node_id = $1 AND t.status IN (" +
            sql::enum_param(b, 2, "task_status") + ", " + sql::enum_param(b, 3, "task_status") +
            ") AND d.status IN (" + sql::enum_param(b, 4, "task_status") + ", " + sql::enum_param(b, 5, "task_status") +
            ")";
        const Value pending(md::text(TaskStatus::PENDING));
        const Value running(md::text(TaskStatus::RUNNING));
        return uuid_column(c, text, {Value(node_id), pending, running, pending, running}, "task_uuid");
    };
    co_return co_await db.run(work);
}

Result<void> DurableTaskRepository::update_parent_task_message_if_not_completed(const Database& db, Uuid task_uuid,
                                                                               std::string message) {
    auto work = [&](Connection& c) { return update_parent_task_message_if_not_completed(c, task_uuid, message); };
    co_return co_await db.run(work);
}

tl::expected<void, DbError> DurableTaskRepository::update_parent_task_message_if_not_completed(
    Connection& c, Uuid task_uuid, const std::string& message) {
    const auto b = c.backend();
    // One statement: no window between reading the statuses and writing.
    const std::string open = "(" + sql::enum_param(b, 4, "task_status") + ", " + sql::enum_param(b, 5, "task_status") + ")";
    // An unknown or finished sub-task makes the inner SELECT yield NULL, which equals no id, so
    // nothing is updated. `open` is used twice with the same $4 and $5, so five parameters are
    // enough.
    const std::string text =
        "UPDATE durable_tasks SET message = $1, updated_at = $2 WHERE instance_uuid = (SELECT "
        "parent_instance_uuid FROM durable_delegated_tasks WHERE task_uuid = $3 AND status IN " + open +
        ") AND status IN " + open;
    auto changed = c.execute(text, {Value(message), Value(Timestamp::now()), Value(task_uuid),
                                    Value(md::text(TaskStatus::PENDING)), Value(md::text(TaskStatus::RUNNING))});
    // Changing no row is a success: it means that the task or its sub-task had already finished.
    if (!changed) return tl::unexpected(std::move(changed.error()));
    return {};
}

// Many values travel as one JSON array parameter, so that a statement has one text whatever their
// number (the connection keeps each text it has seen prepared).
constexpr std::string_view kSelectSubTasksPostgres =
    "SELECT task_uuid, parent_instance_uuid, task_data, CAST(status AS TEXT) AS status FROM durable_delegated_tasks "
    "WHERE task_uuid IN (SELECT CAST(value AS uuid) FROM json_array_elements_text(CAST($1 AS json)))";
// Takes the same single parameter as the PostgreSQL text, so the caller only picks the text. Here
// the ids and the status need no casts.
constexpr std::string_view kSelectSubTasksSqlite =
    "SELECT task_uuid, parent_instance_uuid, task_data, status FROM durable_delegated_tasks WHERE task_uuid IN "
    "(SELECT value FROM json_each($1))";

// Ids without a row are simply absent from the map, so the caller has to compare it with what it
// asked for.
tl::expected<std::map<Uuid, SubTask>, DbError> DurableTaskRepository::get_delegated_tasks(
    Connection& c, const std::vector<Uuid>& task_uuids) {
    std::map<Uuid, SubTask> out;
    if (task_uuids.empty()) return out;
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : task_uuids) ids.push_back(id.to_string());
    const auto text = c.is_postgres() ? kSelectSubTasksPostgres : kSelectSubTasksSqlite;
    auto rows = c.query(text, {Value(ids.dump())});
    if (!rows) return tl::unexpected(std::move(rows.error()));
    for (auto row : *rows) {
        auto id = row.get<Uuid>("task_uuid");
        auto parent = row.get<Uuid>("parent_instance_uuid");
        auto data = row.get<nlohmann::json>("task_data");
        auto status = row.get<std::string>("status");
        if (!id) return tl::unexpected(std::move(id.error()));
        if (!parent) return tl::unexpected(std::move(parent.error()));
        if (!data) return tl::unexpected(std::move(data.error()));
        if (!status) return tl::unexpected(std::move(status.error()));
        // Defined by exclusion: a status other than PENDING and RUNNING counts as finished, which
        // includes one added later.
        const bool finished = *status != md::text(TaskStatus::PENDING) && *status != md::text(TaskStatus::RUNNING);
        out.emplace(*id, SubTask{*parent, std::move(*data), finished});
    }
    return out;
}

// Each element is [parent, sub-task, message]; the sub-task must still be open too.
constexpr std::string_view kUpdateParentMessagesPostgres =
    "UPDATE durable_tasks SET message = v.message, updated_at = $1 FROM (SELECT CAST(e ->> 0 AS uuid) AS parent, "
    "CAST(e ->> 1 AS uuid) AS sub_task, e ->> 2 AS message FROM json_array_elements(CAST($4 AS json)) AS e) AS v "
    "WHERE durable_tasks.instance_uuid = v.parent AND durable_tasks.status IN (CAST($2 AS task_status), "
    "CAST($3 AS task_status)) AND EXISTS (SELECT 1 FROM durable_delegated_tasks d WHERE d.task_uuid = v.sub_task AND "
    "d.parent_instance_uuid = v.parent AND d.status IN (CAST($2 AS task_status), CAST($3 AS task_status)))";
// Numbers its parameters like the PostgreSQL text: $1 the time, $2 and $3 the open statuses, $4
// the JSON array. The two must stay in step, as one parameter list serves both.
constexpr std::string_view kUpdateParentMessagesSqlite =
    "UPDATE durable_tasks SET message = v.message, updated_at = $1 FROM (SELECT json_extract(value, '$[0]') AS "
    "parent, json_extract(value, '$[1]') AS sub_task, json_extract(value, '$[2]') AS message FROM json_each($4)) AS v "
    "WHERE durable_tasks.instance_uuid = v.parent AND durable_tasks.status IN ($2, $3) AND EXISTS (SELECT 1 FROM "
    "durable_delegated_tasks d WHERE d.task_uuid = v.sub_task AND d.parent_instance_uuid = v.parent AND d.status IN "
    "($2, $3))";

tl::expected<void, DbError> DurableTaskRepository::update_parent_task_messages(Connection& c,
                                                                              const std::vector<ParentMessage>& messages) {
    // One row per parent: the last message given for it.
    std::map<Uuid, const ParentMessage*> last;
    // An UPDATE joined to several rows for one target applies just one of them, and which one is
    // not defined. So the choice is made here: given "10%" and then "20%" for one parent, the map
    // keeps "20%" with its own sub-task, and only that sub-task is tested for being open. The
    // pointers refer to `messages`, which outlives the map.
    for (const auto& message : messages) {
        // PostgreSQL text cannot hold a NUL, and one such message would make the shared statement
        // fail for all parents. The call is refused before anything is written, even if a later
        // message for that parent would have replaced this one.
        if (message.message.find('\0') != std::string::npos)
            return tl::unexpected(DbError::custom("A message holding a NUL is written by itself"));
        last[message.parent] = &message;
    }
    if (last.empty()) return {};
    std::string rows;
    // `dump` throws on text that is not valid UTF-8; the exception is turned into an ordinary
    // error, so callers have one way of failure to handle.
    try {
        nlohmann::json triples = nlohmann::json::array();
        for (const auto& [parent, message] : last)
            triples.push_back({parent.to_string(), message->sub_task.to_string(), message->message});
        rows = triples.dump();
    } catch (const std::exception& e) {
        return tl::unexpected(DbError::custom(std::string("Failed to serialize the messages: ") + e.what()));
    }
    const auto text = c.is_postgres() ? kUpdateParentMessagesPostgres : kUpdateParentMessagesSqlite;
    auto changed = c.execute(text, {Value(Timestamp::now()), Value(md::text(TaskStatus::PENDING)),
                                    Value(md::text(TaskStatus::RUNNING)), Value(std::move(rows))});
    // As with the single update, parents that were skipped because they or their sub-task had
    // finished are not reported.
    if (!changed) return tl::unexpected(std::move(changed.error()));
    return {};
}

tl::expected<std::optional<nlohmann::json>, DbError> DurableTaskRepository::get_delegated_task_data(Connection& c,
                                                                                                   Uuid task_uuid) {
    auto rows = c.query("SELECT task_data FROM durable_delegated_tasks WHERE task_uuid = $1", {Value(task_uuid)});
    if (!rows) return tl::unexpected(std::move(rows.error()));
    // No such sub-task gives none, while data that cannot be read as JSON gives an error.
    if (rows->empty()) return std::optional<nlohmann::json>{};
    auto data = (*rows)[0].get<nlohmann::json>("task_data");
    if (!data) return tl::unexpected(std::move(data.error()));
    return std::optional<nlohmann::json>(std::move(*data));
}

// Selects the running tasks for a page of rows of `table`, each task carrying the id of its row.
// `table` and `resource_column` enter the text unescaped and must be constants. `ids` must not be
// empty, since PostgreSQL does not accept `IN ()`.
condition::Statement running_tasks_statement(Backend b, std::string_view table, std::string_view resource_column,
                                             ResourceType resource_type, const std::vector<std::int64_t>& ids) {
    const std::string t(table);
    std::string text = "SELECT " + t + ".id AS page_row_id";
    // The task columns, qualified (the cast forms name their column inside the cast).
    const std::string columns(md::select_columns(b));
    // Splits the list at each ", " and qualifies every part, since both tables may have columns of
    // the same name. A list "id, CAST(status AS TEXT) AS status" becomes "durable_tasks.id,
    // CAST(durable_tasks.status AS TEXT) AS status"; the 5 is the length of "CAST(". This relies
    // on no column expression containing ", " itself.
    for (std::size_t start = 0;;) {
        const auto comma = columns.find(", ", start);
        auto part = columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (part.rfind("CAST(", 0) == 0) part.insert(5, "durable_tasks.");
        else part = "durable_tasks." + part;
        text += ", " + part;
        if (comma == std::string::npos) break;
        start = comma + 2;
    }
    // A task belongs to a row only if both node and resource id agree, as the same resource id may
    // occur on several nodes. The resource type is tested too, so that another kind of resource
    // with the same id does not match.
    const std::string match = "durable_tasks.node_id = " + t + ".node_id AND durable_tasks.resource_id = " + t + "." +
                              std::string(resource_column) + " AND durable_tasks.status = " +
                              sql::enum_param(b, 1, "task_status") + " AND durable_tasks.resource_type = " +
                              sql::enum_param(b, 2, "resource_type");
    // On PostgreSQL each row's tasks are looked up in the index on (status, node_id,
    // resource_id). With a plain join the planner reads and hashes every running task for
    // each page while the task table is small, so a page costs as much as the running tasks;
    // OFFSET 0 keeps it from turning the subquery into that join. SQLite, given 50 ids or
    // more, would walk every running task in that index and probe the page's table for each;
    // its CROSS JOIN keeps the page's rows outside, so each looks up its own tasks by
    // (status, node_id, resource_id).
    if (b == Backend::Postgres)
        text += " FROM " + t + " CROSS JOIN LATERAL (SELECT * FROM durable_tasks WHERE " + match +
                " OFFSET 0) AS durable_tasks";
    else
        text += " FROM " + t + " CROSS JOIN durable_tasks ON " + match;
    text += " WHERE " + t + ".id IN (";
    // These two come first because `match` has already fixed them as $1 and $2. The ids follow, so
    // ids {7, 9} give "IN ($3, $4)": each is pushed before its placeholder is numbered from the
    // new size.
    Params params{Value(md::text(TaskStatus::RUNNING)), Value(md::text(resource_type))};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        params.push_back(Value(ids[i]));
        if (i) text += ", ";
        text += condition::placeholder(params.size());
    }
    text += ")";
    return {std::move(text), std::move(params)};
}

// Groups the result of `running_tasks_statement` by the page row. The join drops rows without a
// running task, so these have no entry here; a row with several keeps them all, in result order.
tl::expected<TasksByRow, DbError> read_running_tasks(const Rows& rows) {
    TasksByRow out;
    for (auto row : rows) {
        auto id = row.get<std::int64_t>("page_row_id");
        if (!id) return tl::unexpected(std::move(id.error()));
        auto task = Model::read(row);
        if (!task) return tl::unexpected(std::move(task.error()));
        out[*id].push_back(std::move(*task));
    }
    return out;
}

condition::Operand DurableTaskMapper::map_field(api::schema::TaskResponseQueryField field) {
    using F = api::schema::TaskResponseQueryField;
    switch (field) {
        case F::operation_type: return condition::Column("durable_tasks.operation_type");
        case F::resource_type: return condition::Column("durable_tasks.resource_type");
        case F::resource_id: return condition::Column("durable_tasks.resource_id");
        case F::node_id: return condition::Column("durable_tasks.node_id");
        case F::status: return condition::Column("durable_tasks.status");
        case F::created_at: return condition::Column("durable_tasks.created_at");
    }
    // Reached only by a value without a case above; it is then treated as the operation type.
    return condition::Column("durable_tasks.operation_type");
}

}  // namespace quelm_controller::db::repository::durable_task
