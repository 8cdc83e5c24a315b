// The OpenAPI document of the "/v1" API, built in the same pass that registers the routes.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "quelm/server/router.hpp"

namespace quelm_controller::app::state {
struct AppState;
}

namespace quelm_controller::api {

// A named component schema.
struct Component {
    std::string name;
    nlohmann::json schema;
};

// One API operation, supplied by its endpoint module next to its handler.
struct OperationDescription {
    std::string method;          // "GET", "POST", ...
    std::string path;            // below "/v1", "{name}" for parameters
    std::string tag;             // the single tag of the operation
    nlohmann::json operation;    // operationId, summary, description, parameters, requestBody, responses
    std::vector<Component> schemas;  // the components the operation refers to, in registration order
    quelm_server::Handler handler;
};

// The routes together with the document that describes exactly them.
struct RouterWithDocument {
    quelm_server::Router router;
    nlohmann::json document;

    // Adds the operation's route, its document entry and its components.
    void add(OperationDescription operation);
    // Takes over every route and document part of `inner` below `prefix`; this document's
    // head stays in force.
    void nest(std::string_view prefix, RouterWithDocument inner);
};

// The document head: openapi "3.1.0", the info, the eight tags, the always-present
// components and an empty "paths".
nlohmann::json api_doc();

// Gives every operation the common "400" and "422" answers where it has none of its own.
void add_common_errors(nlohmann::json& document);

// The component schemas of the shared records that the head lists (defined beside the
// records, in api/schema).
namespace components {
nlohmann::json error_message();
nlohmann::json list_meta();
nlohmann::json sort_field();
nlohmann::json field();
nlohmann::json sort_direction();
nlohmann::json vn_template();
// The task record and the records around it; a reusable response for the task cleanup.
nlohmann::json task_response();
nlohmann::json tasks_response();
nlohmann::json task_not_found_response();
// {"allOf": [TaskResponse]}: the schema of the answers that are a started task's record.
nlohmann::json task_operation_schema();
nlohmann::json tasks_delete_response();
// The query parameter "with_tasks".
nlohmann::json with_tasks_param();
// "TaskResponse" with the enumeration schemas it refers to.
std::vector<Component> task_response_components();
// A reference to a component: {"$ref": "#/components/schemas/<name>"}.
nlohmann::json ref(std::string_view name);
}  // namespace components

// The operations of the API in route-table order, their handlers holding `state`.
std::vector<OperationDescription> api_operations(const std::shared_ptr<const app::state::AppState>& state);

// Every API route under "/v1" with its document (common errors applied). The document does
// not depend on `state`, which only the handlers use.
RouterWithDocument create_openapi_router(const std::shared_ptr<const app::state::AppState>& state);

// The documentation page under "/api-docs" and the document at "/api-docs/openapi.json".
quelm_server::Router create_swagger_ui_router(const nlohmann::json& document);

}  // namespace quelm_controller::api
