// The endpoints' answers: JSON bodies from records (written member by member) and from
// generic values (members sorted by name), both through the one JSON writer, the list
// refusals and failures, and the list metadata rule.
#pragma once

#include "api/list/pagination.hpp"
#include "api/schema/list_meta.hpp"

#include <quelm/common/serde/writer.hpp>
#include <quelm/server/message.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_controller::api::handler::reply {

template <typename T>
quelm_server::Response json(int status, const T& value) {
    std::string out;
    quelm_common::serde::JsonWriter writer(out);
    writer.value(value);
    return quelm_server::Response::json(status, std::move(out));
}

quelm_server::Response json_value(int status, const nlohmann::json& value);

// 400 {"details": message, "error": "Invalid pagination parameters"}.
quelm_server::Response invalid_pagination(std::string_view details);
// 500 {"details": the database's text, "error": "Database error"}.
quelm_server::Response database_error(std::string_view details);

// The list metadata: present only when the request named "sort", "after" or "limit".
std::optional<schema::ListMeta> list_meta(const list::PaginationQuery& query, const list::PaginationParams& page,
                                          std::optional<std::uint64_t> count,
                                          std::optional<std::vector<std::string>> cursor);

}  // namespace quelm_controller::api::handler::reply
