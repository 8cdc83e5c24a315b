// Answers shared by the VN and template endpoints: JSON bodies from records, the list
// refusals and failures, and the list metadata rule.
#pragma once

#include "api/handler/operations.hpp"
#include "api/handler/task_reply.hpp"
#include "api/list/pagination.hpp"
#include "api/schema/list_meta.hpp"
#include "api/schema/ve.hpp"
#include "app/state.hpp"

#include <quelm/server/message.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::api::handler::reply {

// 400 {"details": message, "error": "Invalid pagination parameters"}.
quelm_server::Response invalid_pagination(std::string_view details);
// 500 {"details": the database's text, "error": "Database error"}.
quelm_server::Response database_error(std::string_view details);

// The list metadata: present only when the request named "sort", "after" or "limit".
std::optional<schema::ListMeta> list_meta(const list::PaginationQuery& query, const list::PaginationParams& page,
                                          std::optional<std::uint64_t> count,
                                          std::optional<std::vector<std::string>> cursor);

}  // namespace quelm_controller::api::handler::reply

namespace quelm_controller::api::handler {

// The route handler that calls `Fn(state, request)`; the handler keeps its own copy of the state.
template <auto Fn>
quelm_server::Handler bind(const SharedState& state) {
    return [state](quelm_server::Request request) { return Fn(state, std::move(request)); };
}

}  // namespace quelm_controller::api::handler

// Pieces of the OpenAPI operations of these endpoints.
namespace quelm_controller::api::handler::doc {

// "application/json" content whose schema refers to `component`.
nlohmann::json json_content(std::string_view component);
// A response with a description only, or with a JSON body of `component`.
nlohmann::json described(std::string_view description);
nlohmann::json described(std::string_view description, std::string_view component);

}  // namespace quelm_controller::api::handler::doc
