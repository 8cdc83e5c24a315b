// JSON answers of the endpoints (records written member by member, generic
// values with their members sorted by name) and pieces of their OpenAPI descriptions.
#pragma once

#include <quelm/common/serde/writer.hpp>
#include <quelm/server/message.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace quelm_controller::api::handler::reply {

template <typename T>
quelm_server::Response json(int status, const T& value) {
    std::string out;
    quelm_common::serde::JsonWriter writer(out);
    writer.value(value);
    return quelm_server::Response::json(status, std::move(out));
}

inline quelm_server::Response json_value(int status, const nlohmann::json& value) {
    return quelm_server::Response::json(status, quelm_common::serde::to_json_text(value));
}

}  // namespace quelm_controller::api::handler::reply

// Pieces of the operations' OpenAPI descriptions.
namespace quelm_controller::api::handler::doc {

// A required parameter of the path whose value `schema` describes (a text unless told).
inline nlohmann::json path_param(std::string_view name, std::string_view description,
                                 nlohmann::json schema = {{"type", "string"}}) {
    return nlohmann::json{{"name", name}, {"in", "path"}, {"description", description}, {"required", true},
                          {"schema", std::move(schema)}};
}

// A response whose JSON body is the named component.
inline nlohmann::json json_content(std::string_view description, std::string_view component) {
    return nlohmann::json{
        {"description", description},
        {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + std::string(component)}}}}}}}};
}

}  // namespace quelm_controller::api::handler::doc
