/*
 * Builds the JSON fragments that endpoint descriptions are assembled from, with bodies given as
 * references to named components, and wraps a finished VE operation with its schemas and handler.
 */
#include "api/handler/doc.hpp"

namespace quelm_controller::api::handler::doc {

using nlohmann::json;

json json_content(std::string_view component) {
    return {{"application/json", {{"schema", components::ref(component)}}}};
}

json described(std::string_view description) { return {{"description", description}}; }

json described(std::string_view description, std::string_view component) {
    return {{"description", description}, {"content", json_content(component)}};
}

json index_schema() { return json{{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}; }

json operation(std::string_view id, std::string_view summary, std::string_view description, json parameters,
               const std::vector<Answer>& answers) {
    // Starting from an object makes an empty answer list come out as {} and not as null.
    json responses = json::object();
    for (const auto& a : answers) {
        json response{{"description", a.description}};
        // An answer without a schema gets no "content" member at all.
        if (a.schema) response["content"] = {{"application/json", {{"schema", components::ref(*a.schema)}}}};
        // Responses are keyed by status, so of two answers with the same status the later one
        // replaces the earlier.
        responses[std::string(a.status)] = std::move(response);
    }
    return json{{"operationId", id},
                {"summary", summary},
                {"description", description},
                {"parameters", std::move(parameters)},
                {"responses", std::move(responses)}};
}

OperationDescription ves_operation(std::string_view method, std::string_view path, json operation,
                                   std::vector<Component> schemas, quelm_server::Handler handler) {
    // The method and path are copied into owned strings, so the caller's views need not outlive
    // the call.
    return OperationDescription{std::string(method),  std::string(path),  "ves",
                                std::move(operation), std::move(schemas), std::move(handler)};
}

}  // namespace quelm_controller::api::handler::doc
