/*
 * Links the endpoint handlers to stored tasks: one coroutine reads a resource's running tasks as
 * response records, the other passes a new task to the application state and turns the outcome
 * into a response. Both hold a reference to an object of the caller (db or state) across a
 * suspension, so that object has to live until the await ends; the other arguments sit in the
 * coroutine frame.
 */
#include "api/handler/resource_tasks.hpp"

#include "api/handler/reply.hpp"

#include "app/node/status_text.hpp"
#include "app/state.hpp"
#include "db/repository/durable_task.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::api::handler::resource_tasks {

namespace log = quelm_common::log;
using db::repository::durable_task::DurableTaskRepository;

namespace {
constexpr std::string_view kTarget = "quelm_controller::api::handler::util";
}

boost::asio::awaitable<std::optional<std::vector<schema::TaskResponse>>> get_resource_tasks(
    const db::Database& db, std::string resource_id, db::model::durable_task::ResourceType resource_type,
    std::optional<std::string> node_id, bool with_tasks) {
    if (!with_tasks) co_return std::nullopt;
    const auto running = db::model::durable_task::TaskStatus::RUNNING;
    // node_id is moved because nothing needs it afterwards; resource_id is kept for the log line
    // below.
    auto lookup = DurableTaskRepository::get_by_resource_id_and_status(db, resource_id, resource_type, running,
                                                                       std::move(node_id));
    auto rows = co_await std::move(lookup);
    if (!rows) {
        log::error(kTarget, "Failed to fetch tasks for resource {}: {}", resource_id, rows.error().display());
        // A failed lookup looks the same to the caller as with_tasks being false, so the endpoint
        // can still answer with its main record. A lookup that succeeds gives a list even when no
        // task is running.
        co_return std::nullopt;
    }
    co_return schema::TaskResponse::from_all(std::move(*rows));
}

boost::asio::awaitable<quelm_server::Response> start_task(const app::state::AppState& state, db::Database db,
                                                          std::optional<std::string> resource_id,
                                                          std::optional<std::string> node_id,
                                                          std::unique_ptr<durable_tasks::task::DurableTask> task,
                                                          std::string display_name,
                                                          db::model::durable_task::ResourceType resource_type,
                                                          db::model::durable_task::OperationType operation_type) {
    auto call = state.create_and_execute_task(std::move(db), std::move(resource_id), std::move(node_id), std::move(task),
                                              std::move(display_name), resource_type, operation_type);
    auto started = co_await std::move(call);
    // The refusal brings its own status and JSON body, so both are passed on without rewording.
    if (!started) co_return reply::json_value(static_cast<int>(started.error().status), started.error().body);
    co_return reply::json(202, schema::TaskResponse::from(std::move(*started)));
}

}  // namespace quelm_controller::api::handler::resource_tasks
