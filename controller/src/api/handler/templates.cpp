/*
 * Serves the template list and describes it for the OpenAPI document. A request passes through
 * query extraction, the pagination parser and the filter fold before one repository call reads the
 * page on a pooled connection. The page's last item then gives the cursor, and the items are moved
 * into the response body. The cursor must be made before that move.
 */
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "app/state.hpp"
#include "api/filter/documentation.hpp"
#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "api/list/docs.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/template.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/template.hpp"

#include <quelm/common/log.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::templates {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::template";
using db::repository::template_::TemplateRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;
namespace extract = quelm_server::extract;

// State and request are taken by value, so the coroutine frame owns both for as long as the
// request runs.
boost::asio::awaitable<Response> list_templates(SharedState state, Request request) {
    auto query = extract::query(request, list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto filter = extract::query(request, schema::TemplateQuery::read);
    if (!filter) co_return std::move(filter.error());
    // The parser gets the template list's own configuration. Its refusal becomes a 400 before a
    // database handle is taken.
    auto page = list::parse_pagination_query(*query, list::pagination_config(list::PaginationList::template_));
    if (!page) co_return reply::invalid_pagination(page.error());

    auto condition = db::filter::fold<db::repository::template_::TemplateMapper>(*filter);
    const auto& params = *page;
    // The lambda captures condition and params by reference. That holds because the lambda and
    // both objects are locals of this coroutine, which waits for db.run to finish.
    auto work = [&](db::Connection& conn) { return TemplateRepository::get_page(conn, condition, params); };
    const db::Database db = state->request_db();
    auto read = co_await db.run(work);
    if (!read) {
        const auto text = read.error().display();
        quelm_common::log::error(kTarget, "Failed to fetch unified templates: {}", text);
        co_return reply::database_error(text);
    }
    schema::TemplatesResponse body;
    std::optional<std::vector<std::string>> cursor;
    // An empty page has no last item to point after, so the cursor stays absent; calling back() on
    // it would be undefined.
    if (!read->items.empty()) cursor = list::generate_cursor(read->items.back(), page->sort);
    body.templates = std::move(read->items);
    std::optional<std::uint64_t> count;
    // The count comes with the page's own result, with no separate get_count call as in the VE
    // lists, and is passed on only when asked for.
    if (page->with_count) count = read->rows_read;
    body.meta = reply::list_meta(*query, *page, count, std::move(cursor));
    co_return reply::json(200, body);
}

json list_operation() {
    json parameters = list::pagination_params_doc(list::PaginationList::template_);
    // The filter parameters are appended after the pagination ones, so the documented list covers
    // both queries the handler reads.
    for (auto& p : filter::documentation::filter_params<schema::TemplateQuery>()) parameters.push_back(p);
    return {{"operationId", "list_templates"},
            {"summary", "List unified templates (CT + VE) with pagination, filtering and sorting support"},
            {"description",
             "Returns a unified view of all templates from both CT templates and VE templates,\n"
             "grouped by name and OS distribution, with node lists showing where each template\n"
             "can be found."},
            {"parameters", std::move(parameters)},
            {"responses",
             {{"200", doc::described("List of unified templates retrieved successfully", "TemplatesResponse")},
              {"400", doc::described("Invalid query parameters")},
              {"500", doc::described("Internal server error")}}}};
}

}  // namespace

std::vector<OperationDescription> operations(const SharedState& state) {
    // The name given here must equal the one list_operation refers to in its 200 answer. The next
    // call adds further schemas to the same vector, which is moved into the operation afterwards.
    std::vector<Component> schemas{{"TemplatesResponse", schema::templates_response_schema()}};
    schema::templates_response_schemas(schemas);
    std::vector<OperationDescription> out;
    out.push_back(
        {"GET", "/templates", "templates", list_operation(), std::move(schemas), bind<list_templates>(state)});
    return out;
}

}  // namespace quelm_controller::api::handler::templates
