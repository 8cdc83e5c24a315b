#include "app/state.hpp"

#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::app::state {

namespace {

constexpr std::string_view kHandlerTarget = "quelm_controller::api::handler::util";
constexpr std::string_view kTarget = "quelm_controller::app::state";

namespace log = quelm_common::log;
namespace repo = db::repository::durable_task;

tl::expected<repo::PreparedTask, std::string> prepare(std::unique_ptr<durable_tasks::task::DurableTask> task) {
    auto created = durable_tasks::task::create_new_task(std::move(task));
    if (!created) return tl::unexpected(created.error().message());
    return repo::PreparedTask{created->id, std::move(created->name), std::move(created->data)};
}

}  // namespace

db::Database AppState::request_db() const {
    return db.with_deadline(db::bounded_secs(config.database.request_timeout_secs));
}

std::uint64_t AppState::uptime_secs() const {
    const auto elapsed = std::chrono::steady_clock::now() - started_at;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

boost::asio::awaitable<tl::expected<db::model::durable_task::Model, ErrorReply>> AppState::create_and_execute_task(
    db::Database work, std::optional<std::string> resource_id, std::optional<std::string> node_id,
    std::unique_ptr<durable_tasks::task::DurableTask> task, std::string display_name,
    db::model::durable_task::ResourceType resource_type, db::model::durable_task::OperationType operation_type) const {
    // Busy check, preparation and insert (one step per resource), then the Created event.
    auto prepared = prepare(std::move(task));
    auto created = co_await repo::DurableTaskRepository::create_task(work, std::move(prepared), node_id, resource_id,
                                                                     operation_type, resource_type);
    if (!created) {
        log::error(kHandlerTarget, "Failed to create {} task: {}", display_name, repo::error_text(created.error()));
        co_return tl::unexpected(ErrorReply{500, nlohmann::json{{"error", "Failed to create task"}}});
    }
    if (const auto* busy = std::get_if<repo::Busy>(&*created)) {
        const std::string running = busy->existing.instance_uuid.to_string();
        log::debug(kHandlerTarget, "Failed to create {} task: resource busy by {}", display_name, running);
        co_return tl::unexpected(
            ErrorReply{409, nlohmann::json{{"error", "Task is already running for resource"}, {"task_id", running}}});
    }
    db::model::durable_task::Model row = std::move(std::get<db::model::durable_task::Model>(*created));

    // Started from the row just stored: nothing more is read, so no passing failure of the
    // database can leave the row behind the 500 below. What fails here is no database's doing.
    const auto id = row.instance_uuid;
    durable_tasks::storage::TaskInfo stored{id, row.task_name, row.task_data, durable_tasks::task::TaskStatus::running()};
    auto execute = engine.execute_stored(std::move(stored));
    auto executed = co_await std::move(execute);
    if (!executed) {
        const std::string reason = executed.error().message();
        log::error(kTarget, "Failed to execute durable task: {}", reason);
        // No run will end this task: it is stored FAILED so that the resource is free again
        // (the engine tries again, in the background, for as long as storage refuses it).
        durable_tasks::task::TaskOutcome failed =
            tl::unexpected(durable_tasks::task::PersistentTaskError::internal_error(reason));
        auto finish = engine.finish(id, std::move(failed));
        co_await std::move(finish);
        co_return tl::unexpected(
            ErrorReply{500, nlohmann::json{{"error", "Failed to initiate " + display_name + ": " + reason}}});
    }
    co_return row;
}

}  // namespace quelm_controller::app::state
