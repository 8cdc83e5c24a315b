/*
 * Converts node rows and configured nodes to Model, and connection states to and from their stored
 * text. Both directions use kConnectionStateTexts, where a state's number is its position.
 * Model::read takes the state as text, which select_columns ensures on PostgreSQL by a cast, and
 * then parses it.
 */
#include "db/model/node.hpp"

#include <array>

namespace quelm_controller::db::model::node {

namespace {
constexpr const auto& kTexts = kConnectionStateTexts;
}

std::string_view text(ConnectionState state) { return kTexts[static_cast<std::size_t>(state)]; }

tl::expected<ConnectionState, DbError> connection_state_from_db(std::string_view stored) {
    // The position found becomes the state: "CONNECTING" matches at 2 and gives CONNECTING.
    // Reordering the enumeration without the texts would change what stored rows mean.
    for (std::size_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i] == stored) return static_cast<ConnectionState>(i);
    return tl::unexpected(
        DbError{ErrorKind::Decode, "unexpected value for ConnectionState enum: " + std::string(stored), {}});
}

condition::Operand db_operand(ConnectionState state) {
    return condition::Operand::enumeration(Value(text(state)), "connection_state");
}

std::string_view select_columns(Backend backend) {
    if (backend == Backend::Postgres)
        return "id, node_id, name, url, enabled, CAST(connection_state AS TEXT) AS connection_state, last_seen, "
               "reconnect_attempts, server, created_at, updated_at";
    return "id, node_id, name, url, enabled, connection_state, last_seen, reconnect_attempts, server, created_at, "
           "updated_at";
}

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    QUELM_DB_READ(row, m, id);
    QUELM_DB_READ(row, m, node_id);
    QUELM_DB_READ(row, m, name);
    QUELM_DB_READ(row, m, url);
    QUELM_DB_READ(row, m, enabled);
    // Two steps can fail here, reading the text and recognising it, and each passes its own error
    // on.
    auto state = row.get<std::string>("connection_state");
    if (!state) return tl::unexpected(std::move(state.error()));
    auto parsed = connection_state_from_db(*state);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    m.connection_state = *parsed;
    QUELM_DB_READ(row, m, last_seen);
    QUELM_DB_READ(row, m, reconnect_attempts);
    // The cell is looked up first so that a result selected without this column leaves server
    // empty instead of failing the row.
    if (auto cell = row.cell("server"); cell) {
        auto server = row.get<std::optional<nlohmann::json>>("server");
        if (!server) return tl::unexpected(std::move(server.error()));
        m.server = std::move(*server);
    }
    QUELM_DB_READ(row, m, created_at);
    QUELM_DB_READ(row, m, updated_at);
    return m;
}

Model Model::from_config(const config::NodeConfig& node) {
    // Members not assigned below keep the defaults declared in Model, so changing a default there
    // also changes newly configured nodes.
    Model m;
    m.node_id = node.id;
    m.name = node.name;
    m.url = node.url;
    m.enabled = node.enabled;
    m.created_at = m.updated_at = Timestamp::now();
    return m;
}

}  // namespace quelm_controller::db::model::node
