/*
 * Fills, writes and describes the node bodies of the API. A creation body is read through a static
 * field table; answers are written either as text, by writers generated from a macro, or as
 * generic JSON values. The schema functions build the matching object descriptions with the
 * property helpers, and companion functions add the components these refer to. Keys are spelled
 * separately in the table, the writers and the schemas, so a renamed member must be followed
 * through each of them.
 */
#include "api/schema/node.hpp"

#include "api/openapi.hpp"
#include "api/schema/property.hpp"

namespace quelm_controller::api::schema {

using nlohmann::json;

NodesResponse NodesResponse::of(std::vector<NodeStatus> nodes) {
    NodesResponse out;
    out.total_count = nodes.size();
    for (const auto& n : nodes)
        if (n.connection_state.kind() == app::node::NodeConnectionState::Kind::CONNECTED) ++out.connected_count;
    // The move comes last because both counts read `nodes`; with three nodes of which two are
    // CONNECTED, the result holds total_count 3 and connected_count 2.
    out.nodes = std::move(nodes);
    return out;
}

const serde::Record<CreateNodeRequest>& serde_record(serde::tag<CreateNodeRequest>) {
    using T = CreateNodeRequest;
    // Built once, on the first call, and shared by later ones; the initialisation of a
    // function-local static is thread-safe. The defaulted mark on `enabled` goes with its absence
    // from "required" in create_node_request_schema.
    static const serde::Record<T> record("CreateNodeRequest",
                                         {serde::field<&T::id>("id"), serde::field<&T::name>("name"),
                                          serde::field<&T::url>("url"),
                                          serde::field<&T::enabled>("enabled", serde::Presence::defaulted)});
    return record;
}

// Every member in declaration order.
#define QUELM_WRITER(T, MEMBERS)                           \
    void serde_write(serde::JsonWriter& w, const T& v) {   \
        w.begin_object();                                  \
        MEMBERS                                            \
        w.end_object();                                    \
    }
// #m turns the member's name into its JSON key, so renaming a struct member changes the JSON:
// M(total_count) becomes w.member("total_count", v.total_count);. The order of the M entries is
// the order of the keys in the text.
#define M(m) w.member(#m, v.m);
QUELM_WRITER(NodesResponse, M(nodes) M(total_count) M(connected_count))
QUELM_WRITER(ManagementStatusResponse, M(service_name) M(nodes_managed) M(nodes_connected) M(uptime_secs))
QUELM_WRITER(NodeOperationError, M(error) M(details))
QUELM_WRITER(CreateNodeResponse, M(message) M(node))
QUELM_WRITER(DeletedRecordsStats,
             M(ves_deleted) M(vns_deleted) M(tasks_deleted) M(ve_templates_deleted) M(ct_templates_deleted))
QUELM_WRITER(DeleteNodeResponse, M(message) M(node_id) M(deleted_records))
#undef M
#undef QUELM_WRITER

json to_json_value(const NodeNotFoundResponse& v) { return json{{"error", v.error}, {"node_id", v.node_id}}; }

// Both branches of the conditional are wrapped in json so that they share one type; a missing
// `details` is kept as a null member.
json to_json_value(const NodeOperationError& v) {
    return json{{"error", v.error}, {"details", v.details ? json(*v.details) : json(nullptr)}};
}

namespace p = property;

// An empty format makes unsigned_integer leave "format" out, so the two counts are described
// without a width, unlike uptime_secs, which is int64.
json nodes_response_schema() {
    return p::object({{"nodes", p::list_of("NodeStatus", false, "List of all managed nodes with their status")},
                      {"total_count", p::unsigned_integer({}, false, "Total number of configured nodes")},
                      {"connected_count", p::unsigned_integer({}, false, "Number of currently connected nodes")}},
                     {"nodes", "total_count", "connected_count"});
}

namespace {
// Puts NodeStatus first and the other components after it, in the order of their container.
void node_status_references(Components& out) {
    auto all = app::node::node_status_components();
    if (auto it = all.find("NodeStatus"); it != all.end()) {
        out.push_back({"NodeStatus", std::move(it->second)});
        // The entry's schema has been moved from, so it must go before the loop below, which would
        // otherwise add NodeStatus a second time with an emptied schema.
        all.erase(it);
    }
    for (auto& [name, schema] : all) out.push_back({name, std::move(schema)});
}
}  // namespace

void nodes_response_schemas(Components& out) { node_status_references(out); }

json management_status_response_schema() {
    return p::object({{"service_name", p::of_type("string", false, "Name of the management service")},
                      {"nodes_managed", p::unsigned_integer({}, false, "Total number of nodes being managed")},
                      {"nodes_connected", p::unsigned_integer({}, false, "Number of currently connected nodes")},
                      {"uptime_secs", p::unsigned_integer("int64", false, "Service uptime in seconds")}},
                     {"service_name", "nodes_managed", "nodes_connected", "uptime_secs"});
}

json node_not_found_response_schema() {
    return p::object({{"error", p::of_type("string", false, "Error message")},
                      {"node_id", p::of_type("string", false, "The node ID that was not found")}},
                     {"error", "node_id"});
}

// `details` is not in "required", although both writers put it out, as null when there is no text.
json node_operation_error_schema() {
    return p::object({{"error", p::of_type("string", false, "Error message")},
                      {"details", p::of_type("string", true, "Additional error details (if available)")}},
                     {"error"}, "Error response for node operations");
}

// `enabled` is nullable and left out of "required", matching its defaulted presence in the record
// above; the other three must be sent.
json create_node_request_schema() {
    return p::object(
        {{"id", p::of_type("string", false, "Unique identifier for the node")},
         {"name", p::of_type("string", false, "Human-readable name for the node")},
         {"url", p::of_type("string", false, "URL to connect to the node agent (e.g., http://127.0.0.1:5123)")},
         {"enabled",
          p::of_type("boolean", true, "Whether this node is enabled for connections (defaults to true)")}},
        {"id", "name", "url"}, "Request to create a new node");
}

json create_node_response_schema() {
    return p::object({{"message", p::of_type("string", false, "Success message")},
                      {"node", p::ref("NodeStatus", "The created node details")}},
                     {"message", "node"}, "Response after creating a node");
}

void create_node_response_schemas(Components& out) { node_status_references(out); }

json delete_node_response_schema() {
    return p::object({{"message", p::of_type("string", false, "Success message")},
                      {"node_id", p::of_type("string", false, "The node ID that was deleted")},
                      {"deleted_records", p::ref("DeletedRecordsStats", "Statistics about what was deleted")}},
                     {"message", "node_id", "deleted_records"}, "Response after deleting a node");
}

// The deletion answer refers to DeletedRecordsStats alone, so the NodeStatus components are not
// added here as they are for creation.
void delete_node_response_schemas(Components& out) {
    out.push_back({"DeletedRecordsStats", deleted_records_stats_schema()});
}

json deleted_records_stats_schema() {
    return p::object({{"ves_deleted", p::unsigned_integer("int64", false, "Number of Virtual Environments deleted")},
                      {"vns_deleted", p::unsigned_integer("int64", false, "Number of Virtual Networks deleted")},
                      {"tasks_deleted", p::unsigned_integer("int64", false, "Number of Tasks deleted")},
                      {"ve_templates_deleted", p::unsigned_integer("int64", false, "Number of VE Templates deleted")},
                      {"ct_templates_deleted", p::unsigned_integer("int64", false, "Number of CT Templates deleted")}},
                     {"ves_deleted", "vns_deleted", "tasks_deleted", "ve_templates_deleted", "ct_templates_deleted"},
                     "Statistics about records deleted during node removal");
}

}  // namespace quelm_controller::api::schema
