// The task endpoints: the task list, one task, and the cleanup of finished tasks. Tasks are
// read from their stored rows only; the engine is asked nothing.
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "api/handler/resource_tasks.hpp"

#include "api/filter/documentation.hpp"
#include "api/openapi.hpp"
#include "api/schema/task.hpp"
#include "api/schema/task_query.hpp"
#include "app/state.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/durable_task.hpp"
#include "middleware/request_id.hpp"
#include "task/task_managment.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/uuid.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/extract_body.hpp>

#include <string_view>

namespace quelm_controller::api::handler::task {

namespace {

// Two log targets are in use: this one for failed task reads, the next one for a request id that
// delete_tasks refuses.
constexpr std::string_view kTarget = "quelm_controller::api::handler::task";
constexpr std::string_view kUtilTarget = "quelm_controller::api::handler::util";

namespace log = quelm_common::log;
namespace extract = quelm_server::extract;
using db::repository::durable_task::DurableTaskMapper;
using db::repository::durable_task::DurableTaskRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
using schema::TaskNotFoundResponse;
using schema::TaskResponse;

// The request id as the request-id layer attached it (the header value otherwise).
std::string request_id_text(const Request& request) {
    // The attached value wins even when the header holds something else, so the task gets the id
    // that the layer settled on.
    if (const auto* attached = request.extensions.get<middleware::request_id::RequestId>()) return attached->value;
    const std::string* header = request.headers.find(middleware::request_id::kRequestIdHeader);
    // With neither source the id is an empty text, which is_header_text accepts because its loop
    // has nothing to look at. The cleanup task is then created with an empty id.
    return header ? *header : std::string();
}

// A header value usable as text: tab and the visible ASCII range with the blank.
bool is_header_text(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Read as unsigned, the byte 0xC3 is 195 and lies above 126, so non-ASCII bytes fail
        // whether or not char is signed. Tab (9) is the one control character let through; newline
        // (10) and DEL (127) are refused.
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

}  // namespace

// Answers with the stored tasks that pass the query's filter. The captured state lives in the
// lambda object and not in the coroutine frame, so the handler must outlive each coroutine it
// starts; the same holds for the other two handlers here.
quelm_server::Handler list_tasks(SharedState state) {
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto query = extract::query(request, schema::TaskResponseQuery::read);
        // A failed extraction already holds the finished response, so it is returned as it stands
        // and no database handle is taken.
        if (!query) co_return std::move(query.error());
        auto filter = db::filter::fold<DurableTaskMapper>(*query);
        // The handle is a local of the coroutine, so it stays alive while the query below is
        // suspended.
        const db::Database db = state->request_db();
        auto rows = co_await DurableTaskRepository::list_filtered(db, std::move(filter));
        if (!rows) {
            // The text is taken once and used for both the log and the answer, so the two agree.
            const std::string details = rows.error().display();
            log::error(kTarget, "Failed to fetch tasks: {}", details);
            co_return reply::json_value(500, json{{"error", "Database error"}, {"details", details}});
        }
        schema::TasksResponse body;
        body.tasks = TaskResponse::from_all(std::move(*rows));
        co_return reply::json(200, body);
    };
}

// Answers with one stored task. A malformed id, an absent id and an unknown id give the same 404
// body, so a client cannot tell them apart by the answer.
quelm_server::Handler get_task(SharedState state) {
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto path = extract::path_key(request, "task_id");
        if (!path) co_return std::move(path.error());
        // This refers into path, which stays in the coroutine frame, so the text is still valid
        // after the await and can be echoed in each answer.
        const std::string& task_id = path->text;
        // A text that is no UUID names no task.
        auto id = quelm_common::uuid::parse(task_id);
        // This check comes before the handle is taken, so no statement runs for an id that cannot
        // match. It also guards the *id below, which needs a parsed value.
        if (path->names_nothing || !id) co_return reply::json(404, TaskNotFoundResponse{"Task not found", task_id});
        const db::Database db = state->request_db();
        auto row = co_await DurableTaskRepository::get_by_task_id(db, *id);
        // The result has two layers: the outer one says whether the statement worked, the inner
        // one whether a row was found. The outer test has to come first, since *row is valid only
        // on success.
        if (!row) {
            log::error(kTarget, "Failed to fetch task: {}", row.error().display());
            // The failure reuses the not-found record with another message, and the database's
            // text goes to the log alone, unlike in list_tasks.
            co_return reply::json(500, TaskNotFoundResponse{"Database error", task_id});
        }
        if (!*row) co_return reply::json(404, TaskNotFoundResponse{"Task not found", task_id});
        co_return reply::json(200, TaskResponse::from(std::move(**row)));
    };
}

// Deletes nothing itself: it builds a cleanup task, has it stored and started, and answers with
// that task's record or the refusal. The client follows the outcome through the task endpoints.
quelm_server::Handler delete_tasks(SharedState state) {
    return [state](Request request) -> boost::asio::awaitable<Response> {
        auto query = extract::query(request, schema::TasksDeleteRequest::read);
        if (!query) co_return std::move(query.error());
        std::string request_id = request_id_text(request);
        // The id is checked before the task is built, so a bad one ends in a 400 and leaves no
        // stored task behind.
        if (!is_header_text(request_id)) {
            log::error(kUtilTarget, "Invalid request id header value: failed to convert header to a str");
            co_return reply::json_value(400, json{{"error", "Invalid request id header value"}});
        }
        // The pointer is declared with the base type that start_task takes. The request id is
        // moved into the task, so request_id must not be read after this point.
        std::unique_ptr<durable_tasks::task::DurableTask> cleanup =
            std::make_unique<quelm_controller::task::task_managment::DeleteTasksTask>(query->before,
                                                                                     std::move(request_id));
        // Each cleanup is filed under the fixed resource id "tasks" and no node, as it belongs to
        // no single machine. The call only creates the coroutine; nothing is stored or started
        // before the co_await below.
        auto started = resource_tasks::start_task(
            *state, state->request_db(), "tasks", std::nullopt, std::move(cleanup), "task deletion",
            db::model::durable_task::ResourceType::task, db::model::durable_task::OperationType::delete_);
        co_return co_await std::move(started);
    };
}

std::vector<OperationDescription> operations(const SharedState& state) {
    namespace docs = filter::documentation;
    // TaskResponse is put in first by hand, and the loop then skips an entry of that name, so the
    // schema is not listed twice.
    std::vector<Component> task_components{{"TaskResponse", components::task_response()}};
    for (auto& c : components::task_response_components())
        if (c.name != "TaskResponse") task_components.push_back(std::move(c));

    std::vector<Component> list_components{{"TasksResponse", components::tasks_response()}};
    // The entries are copied, not moved, because task_components is needed whole again for
    // read_components below.
    list_components.insert(list_components.end(), task_components.begin(), task_components.end());
    list_components.push_back({"ListMeta", components::list_meta()});
    list_components.push_back({"SortField", components::sort_field()});
    list_components.push_back({"Field", components::field()});
    list_components.push_back({"SortDirection", components::sort_direction()});

    std::vector<Component> read_components = task_components;
    read_components.push_back({"TaskNotFoundResponse", components::task_not_found_response()});

    std::vector<OperationDescription> out;
    out.push_back(OperationDescription{
        "GET", "/tasks", "tasks",
        json{{"operationId", "list_tasks"},
             {"summary", "List all tasks"},
             {"description", "Returns a list of all tasks with optional filtering by status."},
             {"parameters", docs::filter_params<schema::TaskResponseQuery>()},
             {"responses", {{"200", doc::json_content("Tasks retrieved successfully", "TasksResponse")}}}},
        std::move(list_components), list_tasks(state)});
    // The braces after the JSON leave the schema list empty, since the 202 answer refers to a
    // component under "responses", which is supplied in the last member. The parameters use
    // json::array because a bare brace list with one element can be taken as that element instead
    // of an array.
    out.push_back(OperationDescription{
        "DELETE", "/tasks", "tasks",
        json{{"operationId", "delete_tasks"},
             {"summary", "Delete tasks by filters (Completed/Failed/Cancelled only)"},
             {"parameters", json::array({json{{"name", "before"},
                                              {"in", "query"},
                                              {"required", true},
                                              {"schema", {{"type", "string"}, {"format", "date-time"}}}}})},
             {"responses", {{"202", {{"$ref", "#/components/responses/TasksDeleteResponse"}}}}}},
        {}, delete_tasks(state), {{"TasksDeleteResponse", components::tasks_delete_response()}}});
    // The component names in the answers must match the names in read_components, or the
    // references in the document would point at nothing.
    out.push_back(OperationDescription{
        "GET", "/tasks/{task_id}", "tasks",
        json{{"operationId", "get_task"},
             {"summary", "Get task status by task ID"},
             {"description", "Returns the current status and details of a specific task."},
             {"parameters", json::array({doc::path_param("task_id", "Unique task identifier")})},
             {"responses",
              {{"200", doc::json_content("Task details retrieved successfully", "TaskResponse")},
               {"404", doc::json_content("Task not found", "TaskNotFoundResponse")}}}},
        std::move(read_components), get_task(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::task
