// The node records: golden bodies, both forms of the error body, the registration body's
// reading table, and their OpenAPI components.
#include <gtest/gtest.h>

#include "api/openapi.hpp"
#include "api/schema/node.hpp"
#include "api/schema/ve.hpp"
#include "quelm/server/extract_body.hpp"

namespace quelm_controller::api::schema {
namespace {

using app::node::NodeConnectionState;
using nlohmann::json;

// Only the id and the connection state vary between nodes; the other members are fixed so that
// expected bodies can differ in nothing else.
NodeStatus node(std::string id, NodeConnectionState state) {
    NodeStatus s;
    s.id = std::move(id);
    s.name = "Node";
    s.url = "http://127.0.0.1:5123";
    s.connection_state = std::move(state);
    s.last_seen = 1769163072;
    s.reconnect_attempts = 3;
    return s;
}

// Each body is compared as text, so member order, spacing and number form all count. The two
// writers differ here: to_json_text keeps the order in which the members are declared, while
// to_json_value builds a generic JSON object whose keys dump in sorted order.
TEST(NodeRecords, GoldenBodies) {
    // An empty list is still written as an array, never as null, with both counts at zero.
    EXPECT_EQ(to_json_text(NodesResponse::of({})), R"({"nodes":[],"total_count":0,"connected_count":0})");
    // One node in each of four states. Only connected() adds to connected_count, so the counts
    // come out as 4 and 1; an error state with an empty message is still an error, not a
    // connection.
    auto nodes = NodesResponse::of({node("n1", NodeConnectionState::connected()),
                                    node("n2", NodeConnectionState::error("")),
                                    node("n3", NodeConnectionState::connecting()),
                                    node("n4", NodeConnectionState::disconnected())});
    EXPECT_EQ(nodes.total_count, 4u);
    EXPECT_EQ(nodes.connected_count, 1u);
    const std::string text = to_json_text(nodes);
    // The opening {"nodes":[ is exactly 10 characters, which shows that the list comes before the
    // counts.
    EXPECT_EQ(text.substr(0, 10), R"({"nodes":[)");
    // A node inside the list must be written exactly as it is alone, so its own text is searched
    // for in the whole body.
    EXPECT_NE(text.find(to_json_text(nodes.nodes[1])), std::string::npos);
    // The error state is an object keyed by ERROR that holds the message, and an empty message is
    // kept as "" rather than dropped.
    EXPECT_NE(text.find(R"("connection_state":{"ERROR":""})"), std::string::npos);
    // Begins with the last node's closing brace, so nothing can stand between the array and the
    // two counts. The text must be at least this long: the sizes are unsigned, and a wrapped
    // difference would make substr throw.
    const std::string tail = R"(}],"total_count":4,"connected_count":1})";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // 18446744073709551615 is the largest unsigned 64-bit value. Passing through a signed integer
    // would turn it into -1, and passing through a double would round it, so the digits prove that
    // neither happens.
    EXPECT_EQ(to_json_text(ManagementStatusResponse{"QUELM Node Management Service", 18446744073709551615u, 2, 0}),
              R"({"service_name":"QUELM Node Management Service","nodes_managed":18446744073709551615,)"
              R"("nodes_connected":2,"uptime_secs":0})");
    // The spaces around and inside the id come back untouched; the record does no trimming.
    EXPECT_EQ(to_json_value(NodeNotFoundResponse{"Node not found", " n 1 "}).dump(),
              R"({"error":"Node not found","node_id":" n 1 "})");

    // Registration writes the error as text (error first), deletion as a value (details first).
    EXPECT_EQ(to_json_text(NodeOperationError{"Node ID cannot be empty", std::nullopt}),
              R"({"error":"Node ID cannot be empty","details":null})");
    // With details present the order stays error, then details; without them the member is written
    // as null and not left out, so clients see the same two members either way.
    EXPECT_EQ(to_json_text(NodeOperationError{"Invalid URL format", "URL must be a valid HTTP/HTTPS URL"}),
              R"({"error":"Invalid URL format","details":"URL must be a valid HTTP/HTTPS URL"})");
    // The same record as a value: "details" sorts before "error", so the order is the reverse of
    // the text form above.
    EXPECT_EQ(to_json_value(NodeOperationError{"Failed to delete node from database", "db gone"}).dump(),
              R"({"details":"db gone","error":"Failed to delete node from database"})");
    EXPECT_EQ(to_json_value(NodeOperationError{"x", std::nullopt}).dump(), R"({"details":null,"error":"x"})");

    // The expected body below embeds this node's own text, so that check covers the wrapping and
    // the padded id in the message, not the members of the node.
    auto created = node(" n1 ", NodeConnectionState::disconnected());
    EXPECT_EQ(to_json_text(CreateNodeResponse{"Node ' n1 ' created successfully", created}),
              R"({"message":"Node ' n1 ' created successfully","node":)" + to_json_text(created) + "}");
    // Every counter must start at zero in a default-made record, since nothing is assigned here.
    EXPECT_EQ(to_json_text(DeletedRecordsStats{}),
              R"({"ves_deleted":0,"vns_deleted":0,"tasks_deleted":0,"ve_templates_deleted":0,)"
              R"("ct_templates_deleted":0})");
    // A different number in each position makes swapped counters show up: 1, 2, the 64-bit
    // maximum, 4 and 5 must land in declaration order.
    EXPECT_EQ(to_json_text(DeleteNodeResponse{"Node 'n1' deleted successfully", "n1",
                                              {1, 2, 18446744073709551615u, 4, 5}}),
              R"({"message":"Node 'n1' deleted successfully","node_id":"n1","deleted_records":{"ves_deleted":1,)"
              R"("vns_deleted":2,"tasks_deleted":18446744073709551615,"ve_templates_deleted":4,)"
              R"("ct_templates_deleted":5}})");
}

// Runs the body reader directly on hand-made requests, with no server or store behind it. Each row
// gives a body and either the value read for enabled or the exact refusal.
TEST(NodeRecords, RegistrationBodyReadOrRefused) {
    // Two kinds of refusal: well-formed JSON of the wrong shape starts with this text and gets
    // 422, while text that is not valid JSON starts with the next one and gets 400.
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string syntax = "Failed to parse the request body as JSON: ";
    // A status of 0 means the body is accepted; text is then not looked at. For a refused row
    // enabled is not looked at, so it is left as {}.
    struct Row {
        std::string body;
        int status;
        std::string text;
        // Three outcomes are kept apart: an absent member reads as true, an explicit null as
        // nullopt, and a boolean as itself.
        std::optional<bool> enabled;
    };
    // Columns count from 1 and mark where reading stopped. A missing field is known only at the
    // closing brace, column 11 for {"id":"n1"}, and the first one in declared order is named. A
    // duplicate is refused once its second key is read, at column 15. An array fills the members
    // by position and may leave out only the last, enabled. A blank id or a malformed url passes,
    // because the reader checks shape and not content.
    const std::vector<Row> rows = {
        {R"({"id":"n1","name":"Node","url":"http://h:1"})", 0, "", true},
        {R"({"id":"n1","name":"Node","url":"http://h:1","enabled":null})", 0, "", std::nullopt},
        {R"({"id":"n1","name":"Node","url":"http://h:1","enabled":false,"x":{"y":[1]}})", 0, "", false},
        {R"({"id":" ","name":"","url":"not a url"})", 0, "", true},
        {"{}", 422, data + "missing field `id` at line 1 column 2", {}},
        {R"({"id":"n1"})", 422, data + "missing field `name` at line 1 column 11", {}},
        {R"({"id":"n1","name":"Node"})", 422, data + "missing field `url` at line 1 column 25", {}},
        {R"({"id":"n1","id":"n2","name":"Node","url":"u"})", 422, data + "duplicate field `id` at line 1 column 15", {}},
        {R"({"enabled":null,"enabled":true,"id":"n","name":"N","url":"u"})", 422,
         data + "duplicate field `enabled` at line 1 column 25", {}},
        {R"({"id":5,"name":"Node","url":"u"})", 422, data + "id: invalid type: integer `5`, expected a string at line 1 column 7", {}},
        {R"({"id":null,"name":"Node","url":"u"})", 422, data + "id: invalid type: null, expected a string at line 1 column 10", {}},
        {R"({"id":"n","name":"N","url":"u","enabled":"true"})", 422,
         data + "enabled: invalid type: string \"true\", expected a boolean at line 1 column 47", {}},
        {R"(["n1","Node","http://h:1"])", 0, "", true},
        {R"(["n1","Node","http://h:1",null])", 0, "", std::nullopt},
        {R"(["n1","Node","http://h:1",false])", 0, "", false},
        {R"(["n1","Node"])", 422, data + "invalid length 2, expected struct CreateNodeRequest with 4 elements at line 1 column 13", {}},
        {"[]", 422, data + "invalid length 0, expected struct CreateNodeRequest with 4 elements at line 1 column 2", {}},
        {R"(["n1","Node","u",true,1])", 400, syntax + "trailing characters at line 1 column 23", {}},
        {R"(["n1","Node","u",true,])", 400, syntax + "trailing comma at line 1 column 23", {}},
        {"\"n1\"", 422, data + "invalid type: string \"n1\", expected struct CreateNodeRequest at line 1 column 4", {}},
        {"null", 422, data + "invalid type: null, expected struct CreateNodeRequest at line 1 column 4", {}},
    };
    for (const auto& row : rows) {
        // Names the failing row by its body, since every row shares the assertions below.
        SCOPED_TRACE(row.body);
        quelm_server::Request req;
        req.method = "POST";
        req.target = "/v1/nodes";
        req.headers.add("Content-Type", "application/json");
        req.body = row.body;
        auto r = quelm_server::extract::json_body<CreateNodeRequest>(req);
        // Stops the whole test at the first row with the wrong outcome. The refusal's text is
        // streamed only when there is no value, because error() may not be read on a success.
        ASSERT_EQ(r.has_value(), row.status == 0) << (r ? std::string() : std::string(r.error().body.view()));
        if (r) {
            // Compares optionals, so nullopt and false do not count as equal.
            EXPECT_EQ(r->enabled, row.enabled);
        } else {
            EXPECT_EQ(r.error().status, row.status);
            EXPECT_EQ(r.error().body, row.text);
        }
    }
}

// Schemas are compared as parsed JSON: member order and line breaks are free, but the order inside
// "required" is not. The J delimiter is needed because some descriptions end in )", which would
// close a plain raw string early.
TEST(NodeRecords, Components) {
    EXPECT_EQ(nodes_response_schema(), json::parse(R"J({"type":"object",
        "required":["nodes","total_count","connected_count"],"properties":{
        "nodes":{"type":"array","items":{"$ref":"#/components/schemas/NodeStatus"},
                 "description":"List of all managed nodes with their status"},
        "total_count":{"type":"integer","minimum":0,"description":"Total number of configured nodes"},
        "connected_count":{"type":"integer","minimum":0,"description":"Number of currently connected nodes"}}})J"));
    // Only uptime_secs carries the int64 format; the two node counts are plain integers with a
    // minimum of 0.
    EXPECT_EQ(management_status_response_schema(), json::parse(R"J({"type":"object",
        "required":["service_name","nodes_managed","nodes_connected","uptime_secs"],"properties":{
        "service_name":{"type":"string","description":"Name of the management service"},
        "nodes_managed":{"type":"integer","minimum":0,"description":"Total number of nodes being managed"},
        "nodes_connected":{"type":"integer","minimum":0,"description":"Number of currently connected nodes"},
        "uptime_secs":{"type":"integer","format":"int64","minimum":0,"description":"Service uptime in seconds"}}})J"));
    EXPECT_EQ(node_not_found_response_schema(), json::parse(R"J({"type":"object","required":["error","node_id"],
        "properties":{"error":{"type":"string","description":"Error message"},
        "node_id":{"type":"string","description":"The node ID that was not found"}}})J"));
    // details is nullable and not in "required", although the writer puts it in as null when there
    // is nothing to tell.
    EXPECT_EQ(node_operation_error_schema(), json::parse(R"J({"type":"object","required":["error"],
        "description":"Error response for node operations","properties":{
        "error":{"type":"string","description":"Error message"},
        "details":{"type":["string","null"],"description":"Additional error details (if available)"}}})J"));
    // enabled is optional and nullable, which matches the reading table: both leaving it out and
    // sending null are accepted.
    EXPECT_EQ(create_node_request_schema(), json::parse(R"J({"type":"object","required":["id","name","url"],
        "description":"Request to create a new node","properties":{
        "id":{"type":"string","description":"Unique identifier for the node"},
        "name":{"type":"string","description":"Human-readable name for the node"},
        "url":{"type":"string","description":"URL to connect to the node agent (e.g., http://127.0.0.1:5123)"},
        "enabled":{"type":["boolean","null"],
                   "description":"Whether this node is enabled for connections (defaults to true)"}}})J"));
    EXPECT_EQ(create_node_response_schema(), json::parse(R"J({"type":"object","required":["message","node"],
        "description":"Response after creating a node","properties":{
        "message":{"type":"string","description":"Success message"},
        "node":{"$ref":"#/components/schemas/NodeStatus","description":"The created node details"}}})J"));
    EXPECT_EQ(delete_node_response_schema(), json::parse(R"J({"type":"object",
        "required":["message","node_id","deleted_records"],"description":"Response after deleting a node",
        "properties":{"message":{"type":"string","description":"Success message"},
        "node_id":{"type":"string","description":"The node ID that was deleted"},
        "deleted_records":{"$ref":"#/components/schemas/DeletedRecordsStats",
                           "description":"Statistics about what was deleted"}}})J"));
    EXPECT_EQ(deleted_records_stats_schema(), json::parse(R"J({"type":"object",
        "required":["ves_deleted","vns_deleted","tasks_deleted","ve_templates_deleted","ct_templates_deleted"],
        "description":"Statistics about records deleted during node removal","properties":{
        "ves_deleted":{"type":"integer","format":"int64","minimum":0,"description":"Number of Virtual Environments deleted"},
        "vns_deleted":{"type":"integer","format":"int64","minimum":0,"description":"Number of Virtual Networks deleted"},
        "tasks_deleted":{"type":"integer","format":"int64","minimum":0,"description":"Number of Tasks deleted"},
        "ve_templates_deleted":{"type":"integer","format":"int64","minimum":0,
                                "description":"Number of VE Templates deleted"},
        "ct_templates_deleted":{"type":"integer","format":"int64","minimum":0,
                                "description":"Number of CT Templates deleted"}}})J"));

    // The *_schemas functions append the components that a response refers to, so that its $ref
    // entries can be resolved in the document.
    Components listed;
    nodes_response_schemas(listed);
    // Must hold before front() is called, which is undefined on an empty list.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().name, "NodeStatus");
    // The listed component has to equal what the node module itself builds under that name, so the
    // two cannot drift apart.
    EXPECT_EQ(listed.front().schema, app::node::node_status_schema("NodeStatus"));
    Components created;
    create_node_response_schemas(created);
    // Both responses refer to NodeStatus and must bring in the same components in the same order.
    // Equal sizes are asserted first because the loop indexes both lists.
    ASSERT_EQ(created.size(), listed.size());
    for (std::size_t i = 0; i < created.size(); ++i) EXPECT_EQ(created[i].name, listed[i].name);
    Components deleted;
    delete_node_response_schemas(deleted);
    // A deletion answers with the id and the counters but no node, so NodeStatus must not be
    // listed here.
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].name, "DeletedRecordsStats");
}

}  // namespace
}  // namespace quelm_controller::api::schema
