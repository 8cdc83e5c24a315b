// The node records of the API: the node list, the management status, the not-found and
// error bodies, and the registration and deletion exchanges; with their OpenAPI components.
#pragma once

#include "api/schema/ve_request.hpp"
#include "app/node/node_status.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {

using app::node::NodeStatus;

struct NodesResponse {
    std::vector<NodeStatus> nodes;
    std::uint64_t total_count = 0;
    std::uint64_t connected_count = 0;  // entries whose state is CONNECTED

    // The list with both counts taken from it.
    static NodesResponse of(std::vector<NodeStatus> nodes);
};

struct ManagementStatusResponse {
    std::string service_name;
    std::uint64_t nodes_managed = 0;
    std::uint64_t nodes_connected = 0;
    std::uint64_t uptime_secs = 0;
};

struct NodeNotFoundResponse {
    std::string error;
    std::string node_id;
};

struct NodeOperationError {
    std::string error;
    std::optional<std::string> details;  // written as null when absent
};

// Registration body: `enabled` true when absent, none when null.
struct CreateNodeRequest {
    std::string id;
    std::string name;
    std::string url;
    std::optional<bool> enabled = true;
};
const serde::Record<CreateNodeRequest>& serde_record(serde::tag<CreateNodeRequest>);

struct CreateNodeResponse {
    std::string message;
    NodeStatus node;
};

struct DeletedRecordsStats {
    std::uint64_t ves_deleted = 0;
    std::uint64_t vns_deleted = 0;
    std::uint64_t tasks_deleted = 0;
    std::uint64_t ve_templates_deleted = 0;
    std::uint64_t ct_templates_deleted = 0;
};

struct DeleteNodeResponse {
    std::string message;
    std::string node_id;
    DeletedRecordsStats deleted_records;
};

// Written as text: every member in declaration order.
void serde_write(serde::JsonWriter& w, const NodesResponse& value);
void serde_write(serde::JsonWriter& w, const ManagementStatusResponse& value);
void serde_write(serde::JsonWriter& w, const NodeOperationError& value);
void serde_write(serde::JsonWriter& w, const CreateNodeResponse& value);
void serde_write(serde::JsonWriter& w, const DeletedRecordsStats& value);
void serde_write(serde::JsonWriter& w, const DeleteNodeResponse& value);
// As generic values, whose members come out in name order.
nlohmann::json to_json_value(const NodeNotFoundResponse& value);
nlohmann::json to_json_value(const NodeOperationError& value);

nlohmann::json nodes_response_schema();
// "NodeStatus", then the components it refers to.
void nodes_response_schemas(Components& out);
nlohmann::json management_status_response_schema();
nlohmann::json node_not_found_response_schema();
nlohmann::json node_operation_error_schema();
nlohmann::json create_node_request_schema();
nlohmann::json create_node_response_schema();
void create_node_response_schemas(Components& out);
nlohmann::json delete_node_response_schema();
void delete_node_response_schemas(Components& out);
nlohmann::json deleted_records_stats_schema();

}  // namespace quelm_controller::api::schema
