// A node's live status as the node managers keep it and the API shows it.
#pragma once

#include "db/model/node.hpp"
#include "dto/compute/server_info.hpp"

#include <quelm/common/serde/writer.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quelm_controller::app::node {

// CONNECTED, DISCONNECTED, CONNECTING, or ERROR with the text of the failure.
class NodeConnectionState {
public:
    enum class Kind { CONNECTED, DISCONNECTED, CONNECTING, ERROR };

    NodeConnectionState() = default;
    static NodeConnectionState connected() { return NodeConnectionState(Kind::CONNECTED); }
    static NodeConnectionState disconnected() { return NodeConnectionState(Kind::DISCONNECTED); }
    static NodeConnectionState connecting() { return NodeConnectionState(Kind::CONNECTING); }
    static NodeConnectionState error(std::string text) {
        NodeConnectionState state(Kind::ERROR);
        state.error_ = std::move(text);
        return state;
    }

    Kind kind() const { return kind_; }
    // The failure text of ERROR; empty for the others.
    const std::string& error_text() const { return error_; }
    // The stored form: the same name, without a text.
    db::model::node::ConnectionState stored() const;
    static NodeConnectionState from_stored(db::model::node::ConnectionState stored);

    bool operator==(const NodeConnectionState&) const = default;

private:
    explicit NodeConnectionState(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::DISCONNECTED;
    std::string error_;
};

struct NodeStatus {
    std::string id;
    std::string name;
    std::string url;
    NodeConnectionState connection_state;
    std::int64_t last_seen = 0;  // Unix seconds
    std::uint32_t reconnect_attempts = 0;
    bool enabled = true;
    std::optional<dto::compute::ServerInfo> server;

    // The status a stored row shows: its own values; a stored ERROR has an empty text; the
    // server information is absent when the row has none or it does not read.
    static NodeStatus from(const db::model::node::Model& row);

    bool operator==(const NodeStatus&) const = default;
};

// Response bodies: the members in declaration order.
void serde_write(quelm_common::serde::JsonWriter& w, const NodeConnectionState& state);
void serde_write(quelm_common::serde::JsonWriter& w, const NodeStatus& status);
// JSON values: objects with their members sorted by name.
void to_json(nlohmann::json& j, const NodeConnectionState& state);
void to_json(nlohmann::json& j, const NodeStatus& status);

// The API document's component schema "NodeStatus" or "NodeConnectionState" (null for others).
nlohmann::json node_status_schema(std::string_view component);
// The components that registering "NodeStatus" brings into the document, itself included.
std::map<std::string, nlohmann::json> node_status_components();

}  // namespace quelm_controller::app::node
