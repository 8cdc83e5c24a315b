// Small builders of OpenAPI schema parts, so that each record's schema reads like its table.
// An empty description leaves the "description" member out.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

namespace quelm_controller::api::schema::property {

// {"type": type}; with `nullable` the type list [type, "null"].
nlohmann::json of_type(std::string_view type, bool nullable = false, std::string_view description = {});
// An unsigned integer: minimum 0 and the format ("int32", "int64"; empty for none).
nlohmann::json unsigned_integer(std::string_view format, bool nullable = false, std::string_view description = {});
// A list of texts.
nlohmann::json string_list(bool nullable = false, std::string_view description = {});
// A list whose items refer to a component.
nlohmann::json list_of(std::string_view component, bool nullable = false, std::string_view description = {});
// A reference with the member's description beside it.
nlohmann::json ref(std::string_view component, std::string_view description = {});
// An optional reference: a oneOf of {"type": "null"} and the described reference.
nlohmann::json nullable_ref(std::string_view component, std::string_view description = {});
// An object schema; `required` in member order.
nlohmann::json object(nlohmann::json properties, std::initializer_list<std::string_view> required = {},
                      std::string_view description = {});

}  // namespace quelm_controller::api::schema::property
