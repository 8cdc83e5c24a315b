/*
 * Serves GET /vns: list_vns reads three separate views of one query string (paging, filter, task
 * flag), and list_page turns them into a database condition, an optional count, one page of rows
 * and the JSON text. Each stage either yields a value or ends the coroutine with a finished error
 * response, so the database is reached only after the parameters have parsed. list_page has
 * external linkage because vn_list.hpp declares it for other handlers, while the rest of the
 * request path stays local. operations publishes the route together with its documentation.
 */
#include "api/handler/operations.hpp"
#include "api/handler/doc.hpp"
#include "api/handler/reply.hpp"
#include "app/state.hpp"
#include "api/handler/vn_list.hpp"
#include "api/list/configs.hpp"
#include "api/list/cursor.hpp"
#include "api/list/docs.hpp"
#include "api/filter/documentation.hpp"
#include "api/schema/task.hpp"
#include "api/schema/vn.hpp"
#include "db/filter/folder.hpp"
#include "db/repository/vn.hpp"

#include <quelm/common/log.hpp>
#include <quelm/server/extract_body.hpp>

namespace quelm_controller::api::handler::vn {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::handler::vn";
using db::repository::vn::VnRepository;
using quelm_server::Request;
using quelm_server::Response;
using nlohmann::json;

// One rendering of the error serves both the log line and the reply. The count and both page reads
// share it, so the log prefix does not tell which of them failed.
Response fetch_failed(const db::DbError& error) {
    const auto text = error.display();
    quelm_common::log::error(kTarget, "Failed to fetch VNs: {}", text);
    return reply::database_error(text);
}

}  // namespace

boost::asio::awaitable<Response> list_page(const app::AppState& state, const list::PaginationQuery& query,
                                           const schema::VirtualNetworkQuery& filter, bool with_tasks) {
    auto page = list::parse_pagination_query(query, list::pagination_config(list::PaginationList::vn));
    if (!page) co_return reply::invalid_pagination(page.error());
    auto condition = db::filter::fold<db::repository::vn::VnMapper>(filter);

    const db::Database db = state.request_db();
    // Unset means that no count was asked for, which differs from a count of 0. The count takes
    // the filter condition but not the page: with 120 matches and a limit of 50 it is 120.
    std::optional<std::uint64_t> count;
    if (page->with_count) {
        auto counted = co_await VnRepository::get_count(db, condition);
        if (!counted) co_return fetch_failed(counted.error());
        count = *counted;
    }

    std::string text;
    if (with_tasks) {
        auto fetching = VnRepository::get_all_paginated_with_tasks(db, condition, *page);
        auto rows = co_await std::move(fetching);
        if (!rows) co_return fetch_failed(rows.error());
        // The cursor has to be taken from the last row before the next statement moves the rows
        // away. back() on an empty vector is undefined, hence the test for an empty page, which
        // gets no cursor.
        auto meta = reply::list_meta(query, *page, count,
                                     rows->empty() ? std::nullopt : list::generate_cursor(rows->back().vn, page->sort));
        text = schema::vns_page_text(std::move(*rows), meta);
    } else {
        auto fetching = VnRepository::get_all_paginated(db, condition, *page);
        auto rows = co_await std::move(fetching);
        if (!rows) co_return fetch_failed(rows.error());
        auto meta = reply::list_meta(query, *page, count,
                                     rows->empty() ? std::nullopt : list::generate_cursor(rows->back(), page->sort));
        text = schema::vns_page_text(std::move(*rows), meta);
    }
    co_return Response::json(200, std::move(text));
}

namespace {

// State and request are taken by value so that the coroutine frame owns them across suspensions.
// list_page gets references into this frame, which stay valid because it is awaited to its end
// here.
boost::asio::awaitable<Response> list_vns(SharedState state, Request request) {
    auto query = quelm_server::extract::query(request, list::PaginationQuery::read);
    if (!query) co_return std::move(query.error());
    auto filter = quelm_server::extract::query(request, schema::VirtualNetworkQuery::read);
    if (!filter) co_return std::move(filter.error());
    auto with_tasks = quelm_server::extract::query(request, schema::WithTasksParam::read);
    if (!with_tasks) co_return std::move(with_tasks.error());
    co_return co_await list_page(*state, *query, *filter, with_tasks->with_tasks);
}

json list_vns_operation() {
    json parameters = list::pagination_params_doc(list::PaginationList::vn);
    for (auto& p : filter::documentation::filter_params<schema::VirtualNetworkQuery>()) parameters.push_back(p);
    return {{"operationId", "list_vns"},
            {"summary", "List all virtual networks across all nodes with optional pagination"},
            {"description",
             "Returns all virtual networks in the system with support for cursor-based pagination and sorting"},
            {"parameters", std::move(parameters)},
            {"responses",
             {{"200",
               {{"description", "List of all VNs retrieved successfully"},
                {"content", {{"application/json", {{"schema", components::ref("VnsResponse")}}}}}}},
              {"400", {{"description", "Invalid query parameters"}}}}}};
}

}  // namespace

std::vector<OperationDescription> operations(const SharedState& state) {
    std::vector<Component> schemas{{"VnsResponse", schema::vns_response_schema()}};
    schema::vns_response_schemas(schemas);
    // The lambda copies the shared state, so the handler does not depend on the lifetime of the
    // reference passed in.
    return {{"GET", "/vns", "vns", list_vns_operation(), std::move(schemas),
             [state](Request request) { return list_vns(state, std::move(request)); }}};
}

}  // namespace quelm_controller::api::handler::vn
