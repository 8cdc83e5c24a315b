/*
 * Converts a node's status and connection state between the database row, JSON and the API schema.
 * JSON is produced in two ways, by a streaming writer and as a json object, and the schema
 * describes the same shape, so a changed field has to be changed in all three places. An ERROR
 * carries a text in JSON, while the stored form keeps only the kind.
 */
#include "app/node/node_status.hpp"

#include "dto/compute/json.hpp"

namespace quelm_controller::app::node {

namespace {

using nlohmann::json;
using Kind = NodeConnectionState::Kind;
using Stored = db::model::node::ConnectionState;

// Gives the JSON string of a state without a text. Both JSON writers handle ERROR before they come
// here, as it needs an object.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::CONNECTED: return "CONNECTED";
        case Kind::DISCONNECTED: return "DISCONNECTED";
        case Kind::CONNECTING: return "CONNECTING";
        case Kind::ERROR: return "ERROR";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "DISCONNECTED";
}

// A string schema that admits exactly one value, so that each state can be its own oneOf branch
// with its own description. json::array keeps the single name a list instead of leaving the braces
// to be read as a plain value.
json unit_variant(const char* name, const char* description) {
    return {{"type", "string"}, {"enum", json::array({name})}, {"description", description}};
}

}  // namespace

// Drops the error text: a state made with error("refused") is stored as plain ERROR, and
// from_stored() cannot bring "refused" back.
Stored NodeConnectionState::stored() const {
    switch (kind_) {
        case Kind::CONNECTED: return Stored::CONNECTED;
        case Kind::DISCONNECTED: return Stored::DISCONNECTED;
        case Kind::CONNECTING: return Stored::CONNECTING;
        case Kind::ERROR: return Stored::ERROR;
    }
    return Stored::DISCONNECTED;
}

NodeConnectionState NodeConnectionState::from_stored(Stored stored) {
    switch (stored) {
        case Stored::CONNECTED: return connected();
        case Stored::DISCONNECTED: return disconnected();
        case Stored::CONNECTING: return connecting();
        case Stored::ERROR: return error("");
    }
    return disconnected();
}

NodeStatus NodeStatus::from(const db::model::node::Model& row) {
    NodeStatus status;
    status.id = row.node_id;
    status.name = row.name;
    status.url = row.url;
    status.connection_state = NodeConnectionState::from_stored(row.connection_state);
    status.last_seen = row.last_seen;
    // The cast does not check the range: 3 stays 3, but a negative count would wrap around modulo
    // 2^32, so the row must hold zero or more.
    status.reconnect_attempts = static_cast<std::uint32_t>(row.reconnect_attempts);
    status.enabled = row.enabled;
    // A row without server data leaves the field unset, which to_json() below writes as null.
    if (row.server) status.server = dto::compute::ServerInfo::from_json(*row.server);
    return status;
}

// Writes one value in either of two shapes: "CONNECTED" as a bare string, but {"ERROR":"refused"}
// for an error with that text. The early return matters, since a second value would follow the
// first without it.
void serde_write(quelm_common::serde::JsonWriter& w, const NodeConnectionState& state) {
    if (state.kind() != Kind::ERROR) {
        w.value(kind_name(state.kind()));
        return;
    }
    w.begin_object();
    w.member("ERROR", state.error_text());
    w.end_object();
}

// Members come out in the order of these calls. The json object built by to_json() sorts its keys
// by name instead, so the two texts hold the same fields in a different order.
void serde_write(quelm_common::serde::JsonWriter& w, const NodeStatus& status) {
    w.begin_object();
    w.member("id", status.id);
    w.member("name", status.name);
    w.member("url", status.url);
    w.member("connection_state", status.connection_state);
    w.member("last_seen", status.last_seen);
    w.member("reconnect_attempts", status.reconnect_attempts);
    w.member("enabled", status.enabled);
    w.member("server", status.server);
    w.end_object();
}

void to_json(json& j, const NodeConnectionState& state) {
    // The doubled braces make an object with one key; a single pair of braces would give a
    // two-element array.
    if (state.kind() == Kind::ERROR)
        j = json{{"ERROR", state.error_text()}};
    else
        j = kind_name(state.kind());
}

void to_json(json& j, const NodeStatus& status) {
    // The connection state goes through the overload above, so it becomes a string or an object
    // here too. The server key is present even without data.
    j = json{{"id", status.id},
             {"name", status.name},
             {"url", status.url},
             {"connection_state", status.connection_state},
             {"last_seen", status.last_seen},
             {"reconnect_attempts", status.reconnect_attempts},
             {"enabled", status.enabled},
             {"server", status.server ? status.server->to_json() : json(nullptr)}};
}

// Builds the schema of one component by name; an unknown name gives a null json, not an exception.
json node_status_schema(std::string_view component) {
    if (component == "NodeConnectionState") {
        const char* error_description = "Connection failed with error details";
        json error = {{"type", "object"},
                      {"required", json::array({"ERROR"})},
                      {"properties", {{"ERROR", {{"type", "string"}, {"description", error_description}}}}},
                      {"description", error_description}};
        // Exactly one branch may match under oneOf. That holds because the three strings differ
        // and the error is the only object.
        return {{"oneOf", json::array({unit_variant("CONNECTED", "Node is successfully connected"),
                                       unit_variant("DISCONNECTED", "Node is not connected"),
                                       unit_variant("CONNECTING", "Currently attempting to connect to the node"),
                                       error})}};
    }
    if (component == "NodeStatus") {
        // Takes the schema by value, so the shared string schema below can be described three
        // times without one description replacing another.
        auto described = [](json schema, const char* description) {
            schema["description"] = description;
            return schema;
        };
        const json string = {{"type", "string"}};
        json properties = {
            {"id", described(string, "Unique node identifier")},
            {"name", described(string, "Human-readable node name")},
            {"url", described(string, "Node agent URL")},
            {"connection_state", described({{"$ref", "#/components/schemas/NodeConnectionState"}},
                                           "Current connection status")},
            {"last_seen", described({{"type", "integer"}, {"format", "int64"}},
                                    "Unix timestamp of last activity from this node")},
            {"reconnect_attempts", {{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}},
            {"enabled", described({{"type", "boolean"}}, "Whether this node is enabled for connections")},
            {"server", described({{"oneOf", json::array({{{"type", "null"}},
                                                         {{"$ref", "#/components/schemas/ServerInfo"}}})}},
                                 "Server information")}};
        // The server is left out of the required list, so a reader of the schema has to accept it
        // as missing as well as null.
        return {{"type", "object"},
                {"required", json::array({"id", "name", "url", "connection_state", "last_seen", "reconnect_attempts",
                                          "enabled"})},
                {"properties", std::move(properties)}};
    }
    return nullptr;
}

std::map<std::string, json> node_status_components() {
    auto out = dto::compute::server_info_components();
    // The keys must equal the last part of the "$ref" paths, or the references do not resolve.
    // emplace keeps an entry that already exists under the same key.
    out.emplace("NodeStatus", node_status_schema("NodeStatus"));
    out.emplace("NodeConnectionState", node_status_schema("NodeConnectionState"));
    return out;
}

}  // namespace quelm_controller::app::node
