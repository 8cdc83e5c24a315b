// Pieces of the endpoints' OpenAPI descriptions: parameters, responses and the operation
// head, so that each operation reads like its row of texts.
#pragma once

#include "api/openapi.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::api::handler::doc {

// A required parameter of the path whose value `schema` describes (a text unless told).
inline nlohmann::json path_param(std::string_view name, std::string_view description,
                                 nlohmann::json schema = {{"type", "string"}}) {
    return nlohmann::json{{"name", name},
                          {"in", "path"},
                          {"description", description},
                          {"required", true},
                          {"schema", std::move(schema)}};
}

// A response whose JSON body is the named component.
inline nlohmann::json json_content(std::string_view description, std::string_view component) {
    return nlohmann::json{
        {"description", description},
        {"content",
         {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + std::string(component)}}}}}}}};
}

// "application/json" content whose schema refers to `component`.
nlohmann::json json_content(std::string_view component);
// A response with a description only, or with a JSON body of `component`.
nlohmann::json described(std::string_view description);
nlohmann::json described(std::string_view description, std::string_view component);

// The schema of a path parameter holding a device index: {"type": "integer", "format": "int32",
// "minimum": 0}.
nlohmann::json index_schema();

inline constexpr std::string_view kNodeIdDescription = "Unique node identifier";
inline constexpr std::string_view kVeIdDescription = "Unique VE identifier (UUID)";

// One response: its description and, with a component name, the "application/json"
// content referring to it.
struct Answer {
    std::string_view status;
    std::string_view description;
    std::optional<std::string_view> schema = std::nullopt;
};

// {"operationId", "summary", "description", "parameters", "responses"}; the caller adds the
// request body.
nlohmann::json operation(std::string_view id, std::string_view summary, std::string_view description,
                         nlohmann::json parameters, const std::vector<Answer>& answers);

// The "ves" operation of `method` at `path` (below "/v1").
OperationDescription ves_operation(std::string_view method, std::string_view path, nlohmann::json operation,
                                   std::vector<Component> schemas, quelm_server::Handler handler);

}  // namespace quelm_controller::api::handler::doc
