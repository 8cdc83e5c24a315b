/*
 * Serves VE templates: a paged list over all nodes, one template on a node, and its deletion. The
 * reads check their parameters first, then run their statements on one database handle and convert
 * the stored models into response records. Deletion builds a durable task and hands it to
 * start_task, so the work does not happen in the handler. The lower part describes the same three
 * routes for OpenAPI, and operations joins each description to its handler.
 */
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "app/state.hpp"
#include "api/handler/resource_tasks.hpp"
#include "api/filter/documentation.hpp"
#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "api/list/docs.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/task.hpp"
#include "api/schema/ve.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/ve_template.hpp"
#include "task/ve.hpp"

#include <quelm/common/log.hpp>
#include <quelm/server/extract.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::ve_template {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::ve_template";
using db::model::durable_task::OperationType;
using db::model::durable_task::ResourceType;
using db::repository::ve_template::VeTemplateRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
namespace extract = quelm_server::extract;

// Shared by the count and both page reads of the list, so each failing statement is logged and
// answered in the same way.
Response fetch_failed(const db::DbError& error) {
    const auto text = error.display();
    quelm_common::log::error(kTarget, "Failed to fetch all templates: {}", text);
    return reply::database_error(text);
}

// Reads one page of templates, with a count and running tasks on request. The three query
// extractions and the pagination parser each end the request on failure, all before a database
// handle is taken.
boost::asio::awaitable<Response> list_ve_templates(SharedState state, Request request) {
    auto query = extract::query(request, list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto filter = extract::query(request, schema::VirtualEnvironmentQuery::read);
    if (!filter) co_return std::move(filter.error());
    auto with_tasks = extract::query(request, schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());
    auto page = list::parse_pagination_query(*query, list::pagination_config(list::PaginationList::ve_template));
    if (!page) co_return reply::invalid_pagination(page.error());
    auto condition = db::filter::fold<db::repository::ve_template::VeTemplateMapper>(*filter);

    const db::Database db = state->request_db();
    std::optional<std::uint64_t> count;
    // The count is a call of its own over the filter alone, so with 120 matches and a limit of 50
    // it gives 120, not 50. It runs before the page read, and its failure ends the request.
    if (page->with_count) {
        auto counted = co_await VeTemplateRepository::get_count(db, condition);
        if (!counted) co_return fetch_failed(counted.error());
        count = *counted;
    }

    schema::VeTemplatesResponse body;
    std::optional<std::vector<std::string>> cursor;
    if (with_tasks->with_tasks) {
        auto rows = co_await VeTemplateRepository::get_all_paginated_with_tasks(db, condition, *page);
        if (!rows) co_return fetch_failed(rows.error());
        // The cursor has to be taken here: the loop below moves the models out of the rows, and
        // the last row would then be empty or unspecified. An empty page leaves the cursor absent.
        if (!rows->empty()) cursor = list::generate_cursor(rows->back().ve_template, page->sort);
        // Each row is split into its model and its tasks, both moved. The task list is set even if
        // it is empty, which tells a template without running tasks from a request that did not
        // ask for them.
        for (auto& row : *rows)
            body.templates.push_back({schema::VirtualEnvironment::from(std::move(row.ve_template)),
                                      schema::TaskResponse::from_all(std::move(row.tasks))});
    } else {
        // Without tasks the rows are the models themselves, so the cursor reads the row directly.
        // The order is the same as above: first the cursor, then the moves.
        auto rows = co_await VeTemplateRepository::get_all_paginated(db, condition, *page);
        if (!rows) co_return fetch_failed(rows.error());
        if (!rows->empty()) cursor = list::generate_cursor(rows->back(), page->sort);
        for (auto& row : *rows)
            body.templates.push_back({schema::VirtualEnvironment::from(std::move(row)), std::nullopt});
    }
    // If the request named no list key, list_meta returns nothing, and the count and cursor
    // gathered above do not reach the client.
    body.meta = reply::list_meta(*query, *page, count, std::move(cursor));
    co_return reply::json(200, body);
}

// Reads one template by its id and node, then adds its running tasks on request. The node is part
// of the lookup, so an id that exists on another node only is answered with 404.
boost::asio::awaitable<Response> get_node_ve_template(SharedState state, Request request) {
    auto node_key = extract::path_key(request, "node_id");
    if (!node_key) co_return std::move(node_key.error());
    auto template_key = extract::path_key(request, "template_id");
    if (!template_key) co_return std::move(template_key.error());
    auto with_tasks = extract::query(request, schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());
    // Both names refer into the extracted keys, which stay in the coroutine frame. They remain
    // valid over the two awaits below, and the calls there do not move from them.
    const std::string& node_id = node_key->text;
    const std::string& template_id = template_key->text;
    // Two exits share this answer, so a key that names nothing and a row that does not exist look
    // the same to the client. It captures by reference and is called only while this frame is
    // alive.
    auto not_found = [&] {
        return reply::json_value(
            404, {{"error", "VE template not found"}, {"node_id", node_id}, {"template_id", template_id}});
    };
    // Such a key cannot match a row, so the answer is given without taking a handle.
    if (node_key->names_nothing || template_key->names_nothing) co_return not_found();

    const db::Database db = state->request_db();
    auto found = co_await VeTemplateRepository::get_by_uuid_and_node_id(db, template_id, node_id);
    // This outer test covers a failed statement; the test of *found further down covers a row that
    // is absent. Swapping them would read a value that a failed result does not have.
    if (!found) {
        const auto text = found.error().display();
        quelm_common::log::error(kTarget, "Failed to fetch VE template {}: {}", template_id, text);
        co_return reply::database_error(text);
    }
    if (!*found) co_return not_found();

    // The tasks start as absent and are filled by the next statement, which leaves them absent
    // when with_tasks is false.
    schema::VeWithTasks body{schema::VirtualEnvironment::from(std::move(**found)), std::nullopt};
    // The RUNNING tasks of exactly this template: its uuid on its node.
    body.tasks = co_await resource_tasks::get_resource_tasks(db, template_id, ResourceType::ve_template, node_id,
                                                   with_tasks->with_tasks);
    // A failed task lookup does not change the status: the template was found, so it is returned
    // with 200 and without tasks.
    co_return reply::json(200, body);
}

// Queues the deletion of one template and answers with the response of start_task. The template's
// row is not looked up here.
boost::asio::awaitable<Response> delete_node_ve_template(SharedState state, Request request) {
    auto node_id = extract::path_text(request, "node_id");
    if (!node_id) co_return std::move(node_id.error());
    auto template_id = extract::path_text(request, "template_id");
    if (!template_id) co_return std::move(template_id.error());
    // The log line has to stay above the start_task call, which moves both texts away.
    quelm_common::log::info(kTarget, "Deleting VE template {} on node {}", *template_id, *node_id);

    // The task gets its own copies of the two ids, because the originals are moved into start_task
    // below as the resource id and node id. Building the task first is what makes those moves
    // possible.
    std::unique_ptr<durable_tasks::task::DurableTask> task =
        std::make_unique<quelm_controller::task::ve::DeleteVeTemplateTask>(*node_id, dto::compute::DeleteVe{*template_id});
    // The template id becomes the task's resource id, under the type ve_template. That is the pair
    // get_node_ve_template searches by, so a running deletion shows up among the template's tasks.
    // Nothing runs until the co_await below.
    auto started = resource_tasks::start_task(*state, state->request_db(), std::move(*template_id), std::move(*node_id),
                                              std::move(task), "VE template delete", ResourceType::ve_template,
                                              OperationType::delete_);
    co_return co_await std::move(started);
}

// ---- OpenAPI

json list_operation() {
    // Pagination parameters come first and the filter's are appended, both from the sources that
    // describe the queries the handler reads.
    json parameters = list::pagination_params_doc(list::PaginationList::ve_template);
    for (auto& p : filter::documentation::filter_params<schema::VirtualEnvironmentQuery>()) parameters.push_back(p);
    return {{"operationId", "list_ve_templates"},
            {"summary", "List VE templates with pagination, filtering and sorting support"},
            {"parameters", std::move(parameters)},
            {"responses",
             {{"200", doc::described("List of templates retrieved successfully", "VeTemplatesResponse")},
              {"400", doc::described("Invalid query parameters")},
              {"500", doc::described("Internal server error")}}}};
}

json get_operation() {
    return {{"operationId", "get_node_ve_template"},
            {"summary", "Get specific VE template details"},
            {"description",
             "Returns detailed information for a specific VE template by its UUID on the given node.\n"
             "Optionally includes running tasks associated with this template."},
            {"parameters", json::array({doc::path_param("node_id", "Unique node identifier"),
                                        doc::path_param("template_id", "Unique VE template identifier (UUID)"),
                                        components::with_tasks_param()})},
            {"responses",
             {{"200", doc::described("VE template details retrieved successfully", "VeWithTasks")},
              {"404", doc::described("VE template not found")},
              {"500", doc::described("Internal server error")}}}};
}

json delete_operation() {
    // The 202 answer names VmOperationResponse, so operations must supply a schema under exactly
    // that name.
    return {{"operationId", "delete_node_ve_template"},
            {"summary", "Delete a VE template by UUID and node ID"},
            {"parameters", json::array({doc::path_param("node_id", "Node ID where VE template is located"),
                                        doc::path_param("template_id", "VE template ID to delete")})},
            {"responses",
             {{"202", doc::described("VE template delete task created successfully", "VmOperationResponse")},
              {"404", doc::described("VE template not found")},
              {"500", doc::described("Internal server error")}}}};
}

}  // namespace

// Each route gets its own schema vector: the main schema is named by hand, and a helper then adds
// more to the same vector. Every vector is used once and moved into its route.
std::vector<OperationDescription> operations(const SharedState& state) {
    std::vector<Component> list_schemas{{"VeTemplatesResponse", schema::ve_templates_response_schema()}};
    schema::ve_list_schemas(list_schemas);
    std::vector<Component> get_schemas{{"VeWithTasks", schema::ve_with_tasks_schema()}};
    schema::ve_with_tasks_schemas(get_schemas);
    std::vector<Component> delete_schemas{{"VmOperationResponse", schema::vm_operation_response_schema()}};
    schema::vm_operation_response_schemas(delete_schemas);

    std::vector<OperationDescription> out;
    out.push_back({"GET", "/ve-templates", "ve_templates", list_operation(), std::move(list_schemas),
                   bind<list_ve_templates>(state)});
    // This route and the DELETE below share one path and differ by method, so the names in braces
    // must stay the same as those the two handlers extract, "node_id" and "template_id".
    out.push_back({"GET", "/nodes/{node_id}/ve-templates/{template_id}", "ve_templates", get_operation(),
                   std::move(get_schemas), bind<get_node_ve_template>(state)});
    out.push_back({"DELETE", "/nodes/{node_id}/ve-templates/{template_id}", "ve_templates", delete_operation(),
                   std::move(delete_schemas), bind<delete_node_ve_template>(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::ve_template
