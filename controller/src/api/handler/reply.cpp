/*
 * Turns generic JSON values into HTTP responses and decides whether a list answer carries
 * metadata. Both error builders go through json_value, so they share one serializer and differ in
 * status and error text alone.
 */
#include "api/handler/reply.hpp"

#include <nlohmann/json.hpp>

namespace quelm_controller::api::handler::reply {

using quelm_server::Response;

Response json_value(int status, const nlohmann::json& value) {
    return Response::json(status, quelm_common::serde::to_json_text(value));
}

Response invalid_pagination(std::string_view details) {
    return json_value(400, {{"details", details}, {"error", "Invalid pagination parameters"}});
}

Response database_error(std::string_view details) {
    return json_value(500, {{"details", details}, {"error", "Database error"}});
}

std::optional<schema::ListMeta> list_meta(const list::PaginationQuery& query, const list::PaginationParams& page,
                                          std::optional<std::uint64_t> count,
                                          std::optional<std::vector<std::string>> cursor) {
    // The test looks at what the request named, not at the values in page, so a count or cursor
    // computed for a request without list keys is dropped here.
    if (!query.names_paging()) return std::nullopt;
    return schema::ListMeta{page.limit, count, std::move(cursor), page.sort};
}

}  // namespace quelm_controller::api::handler::reply
