/*
 * Serves the paged and filtered list of stored CT templates and describes that endpoint for the
 * OpenAPI document. The query string is read once for paging and once for the filter; the filter
 * is folded into a database condition, and one repository call returns the page of rows with its
 * total. The rows then become the response body, while the last one gives the cursor for the next
 * page. The description and the handler draw on the same pagination list and filter type, and
 * leave here together as one operation entry.
 */
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "app/state.hpp"
#include "api/filter/documentation.hpp"
#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "api/list/docs.hpp"
#include "api/schema/ct_template.hpp"
#include "api/schema/list_queries.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/ct_template.hpp"

#include <quelm/common/log.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::ct_template {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::ct_template";
using db::repository::ct_template::CtTemplateRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
namespace extract = quelm_server::extract;

boost::asio::awaitable<Response> list_ct_templates(SharedState state, Request request) {
    auto query = extract::query(request, list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    // A failed extraction already holds a finished Response, so it is handed back unchanged.
    auto filter = extract::query(request, schema::CtTemplateQuery::read);
    if (!filter) co_return std::move(filter.error());
    // The raw values are checked against the settings of this list, so a bad one ends the request
    // before the database is asked.
    auto page = list::parse_pagination_query(*query, list::pagination_config(list::PaginationList::ct_template));
    if (!page) co_return reply::invalid_pagination(page.error());

    auto condition = db::filter::fold<db::repository::ct_template::CtTemplateMapper>(*filter);
    const db::Database db = state->request_db();
    auto read = co_await CtTemplateRepository::get_all_paginated(db, condition, *page, page->with_count);
    if (!read) {
        const auto text = read.error().display();
        quelm_common::log::error(kTarget, "Failed to fetch all CT templates: {}", text);
        co_return reply::database_error(text);
    }
    schema::CtTemplatesResponse body;
    std::optional<std::vector<std::string>> cursor;
    // This has to run before the loop below moves the rows away. An empty page leaves the cursor
    // unset.
    if (!read->rows.empty()) cursor = list::generate_cursor(read->rows.back(), page->sort);
    for (auto& row : read->rows) body.templates.push_back(schema::CtTemplate::from(std::move(row)));
    body.meta = reply::list_meta(*query, *page, read->total, std::move(cursor));
    co_return reply::json(200, body);
}

json list_operation() {
    json parameters = list::pagination_params_doc(list::PaginationList::ct_template);
    // Taken from the type the handler reads its filter with, so a change to that type reaches the
    // documentation too.
    for (auto& p : filter::documentation::filter_params<schema::CtTemplateQuery>()) parameters.push_back(p);
    return {{"operationId", "list_ct_templates"},
            {"summary", "List CT templates with pagination, filtering and sorting support"},
            {"parameters", std::move(parameters)},
            {"responses",
             {{"200", doc::described("List of CT templates retrieved successfully", "CtTemplatesResponse")},
              {"400", doc::described("Invalid query parameters")},
              {"500", doc::described("Internal server error")}}}};
}

}  // namespace

std::vector<OperationDescription> operations(const SharedState& state) {
    // The list must be complete here, as it is moved into the entry below.
    std::vector<Component> schemas{{"CtTemplatesResponse", schema::ct_templates_response_schema()}};
    schema::ct_templates_response_schemas(schemas);
    std::vector<OperationDescription> out;
    out.push_back({"GET", "/ct-templates", "ct_templates", list_operation(), std::move(schemas),
                   bind<list_ct_templates>(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::ct_template
