// The task engine's storage over the durable-task tables.
#pragma once

#include "db/model/durable_task.hpp"
#include "db/pool.hpp"

#include <durable_tasks/storage.hpp>

#include <cstdint>
#include <optional>

namespace quelm_controller::db::repository::durable_task {

// Texts of the storage's own refusals.
inline constexpr std::string_view kTaskNotFound = "Task not found";
inline constexpr std::string_view kDelegatedTaskNotFound = "Delegated task not found";
inline constexpr std::string_view kDelegatedTaskParentMismatch = "Delegated task parent mismatch";
inline constexpr std::string_view kMissingTaskResult = "Missing result for completed/failed task";
inline constexpr std::string_view kMissingDelegatedResult = "Missing result for completed/failed delegated task";

// Every operation is a short exchange on the shared pool; only set_step_result runs in a
// transaction and only complete_task publishes a change event. No state of its own.
class DbPersistentStorage final : public durable_tasks::storage::PersistentStorage {
public:
    explicit DbPersistentStorage(Database db) : db_(std::move(db)) {}

    durable_tasks::storage::Result<std::optional<durable_tasks::storage::TaskInfo>> get_task(Uuid task_id) override;
    durable_tasks::storage::Result<void> complete_task(Uuid task_id, durable_tasks::task::TaskOutcome outcome) override;
    durable_tasks::storage::Result<std::optional<nlohmann::json>> get_step_result(Uuid task_id,
                                                                                  std::uint64_t step) override;
    durable_tasks::storage::Result<void> set_step_result(Uuid task_id, std::uint64_t step, nlohmann::json result,
                                                         std::optional<Uuid> delegated_id) override;
    durable_tasks::storage::Result<std::optional<durable_tasks::storage::DelegatedTaskInfo>> get_delegated_task(
        Uuid delegated_id) override;
    durable_tasks::storage::Result<std::optional<durable_tasks::storage::DelegatedTaskInfo>>
    get_delegated_task_by_step(Uuid task_id, std::uint64_t step) override;
    durable_tasks::storage::Result<void> create_delegated_task(Uuid task_id, std::uint64_t step, Uuid delegated_id,
                                                               nlohmann::json data) override;
    // Writes only a PENDING or RUNNING sub-task; a finished one is reported, not overwritten.
    durable_tasks::storage::Result<durable_tasks::storage::DelegatedCompletion> complete_delegated_task(
        Uuid delegated_id, const durable_tasks::delegated_task::DelegatedTaskOutcome& outcome) override;

private:
    Database db_;
};

// Whether the same call may succeed when tried again later: no connection (lost, or none
// within the time-out), the database busy or locked, a conflict with another transaction, a
// statement cancelled at its deadline, a server short of resources or going down. The task
// engine tries such calls again; any other failure is permanent.
bool is_transient(Backend backend, const DbError& error);

// A database error as the task layer reports it: our own refusals (custom errors) by their
// text alone, database failures with the database's message.
std::string error_text(const DbError& error);

// A sub-task's outcome written on `connection` (inside the caller's transaction, if any):
// Stored, or AlreadyFinished when it finished before and keeps its outcome; the error
// "Delegated task not found" when there is no such sub-task. The statement of
// DbPersistentStorage::complete_delegated_task.
tl::expected<durable_tasks::storage::DelegatedCompletion, DbError> write_sub_task_outcome(
    Connection& connection, Uuid delegated_id, const durable_tasks::delegated_task::DelegatedTaskOutcome& outcome);

// Several sub-tasks' outcomes (each sub-task once) written on `connection` in one statement,
// each answered as write_sub_task_outcome answers it, in the order given. An error: the
// statement failed (which dooms the caller's transaction), was not made (an outcome that cannot
// go in it), or its rows did not read; the caller writes each by itself.
struct SubTaskOutcome {
    Uuid id;
    const durable_tasks::delegated_task::DelegatedTaskOutcome* outcome;
};
tl::expected<std::vector<tl::expected<durable_tasks::storage::DelegatedCompletion, DbError>>, DbError>
write_sub_task_outcomes(Connection& connection, const std::vector<SubTaskOutcome>& outcomes);

// The engine's view of a stored sub-task's status and result.
tl::expected<durable_tasks::storage::DelegatedTaskStatus, durable_tasks::Error> db_to_delegated_task_status(
    model::durable_task::TaskStatus status, std::optional<nlohmann::json> result);

}  // namespace quelm_controller::db::repository::durable_task
