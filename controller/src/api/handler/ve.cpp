/*
 * Serves the VE list over all nodes and offers the same page logic to other callers through
 * list_ves_page. The handler extracts three sets of query parameters and passes them on; the page
 * function parses the list keys, counts on request, reads the rows and writes the JSON text
 * itself. Rows come either with their tasks or straight from the query result, and both ways make
 * their metadata through one lambda. The count must be known before that lambda runs.
 */
#include "api/handler/ve.hpp"

#include "api/filter/documentation.hpp"
#include "api/handler/operations.hpp"
#include "api/handler/reply.hpp"
#include "api/handler/doc.hpp"
#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "api/list/docs.hpp"
#include "api/schema/ve.hpp"
#include "app/state.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/ve.hpp"

#include <quelm/common/log.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::ve {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::ve";
namespace log = quelm_common::log;
namespace extract = quelm_server::extract;
using db::repository::ve::VeRepository;
using nlohmann::json;
using quelm_server::Request;
using quelm_server::Response;

// Logs the failure and builds the 500 from the same text. The count, both page reads and the
// row-by-row writing all end here when they fail.
Response database_error(const db::DbError& error) {
    const std::string details = error.display();
    log::error(kTarget, "Failed to fetch all VEs: {}", details);
    return reply::database_error(details);
}

boost::asio::awaitable<Response> list_ves(SharedState state, Request request) {
    auto query = extract::query(request, &list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto filter = extract::query(request, &schema::VirtualEnvironmentQuery::read);
    if (!filter) co_return std::move(filter.error());
    auto with_tasks = extract::query(request, &schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());
    // list_ves_page takes the state by reference, and the SharedState held in this frame keeps it
    // alive until the await below is over. The query and filter are moved in, so they must not be
    // used here again.
    auto page = list_ves_page(*state, std::move(*query), std::move(*filter), with_tasks->with_tasks);
    co_return co_await std::move(page);
}

}  // namespace

boost::asio::awaitable<Response> list_ves_page(const app::state::AppState& state, list::PaginationQuery query,
                                               schema::VirtualEnvironmentQuery filter, bool with_tasks) {
    // This runs first, so list keys that are refused cost no database work.
    auto params = list::parse_pagination_query(query, list::pagination_config(list::PaginationList::ve));
    if (!params) co_return reply::invalid_pagination(params.error());
    const auto where = db::filter::fold<db::repository::ve::VeMapper>(filter);
    const db::Database db = state.request_db();

    std::optional<std::uint64_t> count;
    // The count stays absent unless asked for. It is taken from the filter alone, without the
    // page's limit or cursor, so it can be larger than the number of rows returned.
    if (params->with_count) {
        auto counting = VeRepository::get_count(db, where);
        auto counted = co_await std::move(counting);
        // A failed count ends the request, so a client that asked for it never gets a list
        // silently lacking it.
        if (!counted) co_return database_error(counted.error());
        count = *counted;
    }

    // Only a query that names a list key gets the meta; its cursor points after the last row.
    auto meta = [&](std::optional<std::vector<std::string>> cursor) {
        // Everything is captured by reference, so the lambda sees count as it stands when called,
        // which is after the block above.
        return reply::list_meta(query, *params, count, std::move(cursor));
    };
    std::string text;
    if (with_tasks) {
        auto fetching = VeRepository::get_all_paginated_with_tasks(db, where, *params);
        auto rows = co_await std::move(fetching);
        if (!rows) co_return database_error(rows.error());
        // The metadata is made before the rows are moved on the next line, as the cursor reads the
        // last row. An empty page gives no cursor.
        auto page_meta = meta(rows->empty() ? std::nullopt : list::generate_cursor(rows->back().ve, params->sort));
        text = schema::ves_page_text(std::move(*rows), page_meta);
    } else {
        // The page is written from the result as its rows are read, without a record of each.
        auto fetching = VeRepository::get_page_rows(db, where, *params);
        auto rows = co_await std::move(fetching);
        if (!rows) co_return database_error(rows.error());
        // The last row is known only once the rows have been walked, so the writer calls back for
        // the metadata. It passes a null pointer when there is no last row, and the cursor is then
        // left out.
        auto page = schema::ves_page_text(*rows, [&](const db::model::ve::Model* last) {
            return meta(last ? list::generate_cursor(*last, params->sort) : std::nullopt);
        });
        // An error can still turn up while the rows are being read. The text is built in full
        // before a response exists, so such an error becomes a plain 500 and not a broken body.
        if (!page) co_return database_error(page.error());
        text = std::move(*page);
    }
    // The text is already JSON, so it goes straight into the response; reply::json would write it
    // again as a quoted string.
    co_return Response::json(200, std::move(text));
}

json ve_filter_params() { return filter::documentation::filter_params<schema::VirtualEnvironmentQuery>(); }

std::vector<OperationDescription> operations(const SharedState& state) {
    json parameters = list::pagination_params_doc(list::PaginationList::ve);
    // The filter parameters come from the function that is also exported, so lists sharing this
    // filter document it alike.
    for (auto& p : ve_filter_params()) parameters.push_back(std::move(p));
    json operation = doc::operation(
        "list_ves", "List all virtual environments across all nodes with optional pagination",
        "Returns all virtual environments in the system with support for cursor-based pagination and sorting",
        std::move(parameters),
        {{"200", "List of all VEs retrieved successfully", "VesResponse"}, {"400", "Invalid query parameters"}});
    // The name matches the component of the 200 answer above; ve_list_schemas adds to the same
    // vector.
    std::vector<Component> schemas{{"VesResponse", schema::ves_response_schema()}};
    schema::ve_list_schemas(schemas);

    std::vector<OperationDescription> out;
    out.push_back(doc::ves_operation("GET", "/ves", std::move(operation), std::move(schemas),
                                     [state](Request request) { return list_ves(state, std::move(request)); }));
    return out;
}

}  // namespace quelm_controller::api::handler::ve
