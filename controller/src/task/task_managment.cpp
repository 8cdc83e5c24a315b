/*
 * Stores the cleanup task as JSON text and rebuilds it from there, then runs it as one database
 * step. Writing and reading form a pair: the cut-off goes out as an RFC 3339 string and comes back
 * through a plain text record before it is parsed as a date-time. The run takes the database from
 * the engine's extensions, deletes inside a recorded step and turns each failure into a TaskError.
 */
#include "task/task_managment.hpp"

#include "db/condition.hpp"
#include "db/pool.hpp"
#include "db/repository/durable_task.hpp"
#include "task/task_result.hpp"

#include <durable_tasks/context.hpp>

#include <quelm/common/serde/record.hpp>

#include <cstdint>

namespace quelm_controller::task::task_managment {

namespace {

namespace datetime = quelm_common::datetime;
namespace serde = quelm_common::serde;
using durable_tasks::task::TaskError;

// The stored members as text, before the cut-off is read as a date-time.
struct StoredMembers {
    std::string before;
    std::string request_id;
};

// The keys here must stay equal to those write_value puts out, or tasks already stored can't be
// read back.
const serde::Record<StoredMembers>& serde_record(serde::tag<StoredMembers>) {
    static const serde::Record<StoredMembers> record(
        "DeleteTasksTask",
        {serde::field<&StoredMembers::before>("before"), serde::field<&StoredMembers::request_id>("request_id")});
    return record;
}

}  // namespace

tl::expected<void, durable_tasks::Error> DeleteTasksTask::write_value(nlohmann::json& out) const {
    out = nlohmann::json{{"before", datetime::format_rfc3339(before)}, {"request_id", request_id}};
    return {};
}

// Fails in two stages, each with its own text: first when the members don't fit the record, then
// when the cut-off is no valid RFC 3339 date-time.
tl::expected<std::unique_ptr<durable_tasks::task::DurableTask>, std::string> DeleteTasksTask::read(
    const nlohmann::json& value) {
    auto members = serde::from_json_value<StoredMembers>(value);
    if (!members) return tl::unexpected(std::move(members.error().message));
    auto before = datetime::parse_rfc3339(members->before);
    if (!before) return tl::unexpected(std::string(before.error().message()));
    return std::unique_ptr<durable_tasks::task::DurableTask>(
        std::make_unique<DeleteTasksTask>(*before, std::move(members->request_id)));
}

boost::asio::awaitable<durable_tasks::task::TaskResult> DeleteTasksTask::run(
    durable_tasks::context::TaskContext& context) {
    const auto* found = context.extension<db::Database>();
    if (!found) co_return tl::unexpected(TaskError::failed("Database connection not found in engine extensions"));
    const db::Database db = *found;
    // A time operand, so that both backends compare instants.
    auto filter = db::condition::le(db::condition::Column("created_at"), db::Value(before));

    // The captures are references into this coroutine's frame, which stays alive because the step
    // is awaited below. The filter and the request id are moved out, so the action can be called
    // only once.
    auto action = [&db, &filter, this]() -> boost::asio::awaitable<tl::expected<std::uint64_t, TaskError>> {
        auto remove = db::repository::durable_task::DurableTaskRepository::delete_finished(db, std::move(filter),
                                                                                           std::move(request_id));
        auto deleted = co_await std::move(remove);
        if (!deleted) co_return tl::unexpected(TaskError::failed("Failed to delete tasks: " + deleted.error().display()));
        co_return *deleted;
    };
    auto step = context.run<std::uint64_t>(std::move(action));
    auto done = co_await std::move(step);
    if (!done) co_return tl::unexpected(TaskError::from(done.error()));

    // The deleted count stays in the step's record; the task's result carries only the fixed text.
    auto value = task_result::to_json_value(task_result::ControllerTaskResult{"Tasks deleted"});
    if (!value) co_return tl::unexpected(TaskError::failed("Failed to serialize task response: " + value.error()));
    co_return std::move(*value);
}

}  // namespace quelm_controller::task::task_managment
