// The node entity (table `nodes`) and its stored connection state.
#pragma once

#include "config/model.hpp"
#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelm_controller::db::model::node {

enum class ConnectionState { DISCONNECTED, CONNECTED, CONNECTING, ERROR };
inline constexpr std::array<std::string_view, 4> kConnectionStateTexts = {"DISCONNECTED", "CONNECTED", "CONNECTING",
                                                                          "ERROR"};

std::string_view text(ConnectionState state);
// Exact texts only; others fail with "unexpected value for ConnectionState enum: <text>".
tl::expected<ConnectionState, DbError> connection_state_from_db(std::string_view stored);
// The bound text, cast to `connection_state` on PostgreSQL (writes and list filters).
condition::Operand db_operand(ConnectionState state);
inline void to_json(nlohmann::json& j, ConnectionState v) { j = text(v); }

struct Model {
    std::int32_t id = 0;
    std::string node_id;
    std::string name;
    std::string url;
    bool enabled = false;
    ConnectionState connection_state = ConnectionState::DISCONNECTED;
    std::int64_t last_seen = 0;
    std::int32_t reconnect_attempts = 0;
    std::optional<nlohmann::json> server;
    Timestamp created_at;
    Timestamp updated_at;

    // Columns by name; `server` absent when NULL or missing, any other bad column fails.
    static tl::expected<Model, DbError> read(const Row& row);

    // A configured node as a new row: DISCONNECTED, never seen, no attempts, no server
    // information, both time stamps from one clock reading. `id` is left to the database.
    static Model from_config(const config::NodeConfig& node);
};

// The select list of `nodes`, the connection state read as text on PostgreSQL.
std::string_view select_columns(Backend backend);

}  // namespace quelm_controller::db::model::node
