/*
 * Builds the shared list answers and small pieces of OpenAPI JSON for the endpoints that include
 * its header. The error builders rely on json_value from the task reply header for the
 * serializing.
 */
#include "api/handler/templates_reply.hpp"

#include "api/openapi.hpp"
#include "api/schema/task.hpp"

#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::handler::reply {

using quelm_server::Response;

Response invalid_pagination(std::string_view details) {
    return json_value(400, {{"details", details}, {"error", "Invalid pagination parameters"}});
}

Response database_error(std::string_view details) {
    return json_value(500, {{"details", details}, {"error", "Database error"}});
}

std::optional<schema::ListMeta> list_meta(const list::PaginationQuery& query, const list::PaginationParams& page,
                                          std::optional<std::uint64_t> count,
                                          std::optional<std::vector<std::string>> cursor) {
    // Without a list key in the request the whole record is left out, and with it the limit and
    // sort that the parser settled on.
    if (!query.names_paging()) return std::nullopt;
    return schema::ListMeta{page.limit, count, std::move(cursor), page.sort};
}

}  // namespace quelm_controller::api::handler::reply

namespace quelm_controller::api::handler::doc {

using nlohmann::json;

json json_content(std::string_view component) {
    // Each brace pair is one key with its value, so "VesResponse" gives an object whose
    // "application/json" member holds a "schema" member with the reference to that component.
    return {{"application/json", {{"schema", components::ref(component)}}}};
}

json described(std::string_view description) { return {{"description", description}}; }

json described(std::string_view description, std::string_view component) {
    return {{"description", description}, {"content", json_content(component)}};
}

}  // namespace quelm_controller::api::handler::doc
