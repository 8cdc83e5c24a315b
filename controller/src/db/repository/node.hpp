// Reads and writes of node rows; every successful write publishes its change event.
#pragma once

#include "config/model.hpp"
#include "db/condition.hpp"
#include "db/model/node.hpp"
#include "db/pool.hpp"
#include "dto/compute/server_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {
enum class NodeStatusQueryField;
}

namespace quelm_controller::db::repository {
class Outbox;
}  // namespace quelm_controller::db::repository

namespace quelm_controller::db::repository::node {

using model::node::ConnectionState;
using model::node::Model;

template <typename T>
using Result = boost::asio::awaitable<tl::expected<T, DbError>>;

// The node list filter: name and connection_state of `nodes`.
struct NodeMapper {
    static condition::Operand map_field(api::schema::NodeStatusQueryField field);
};

struct NodeRepository {
    // A new node is inserted (Created). An existing one keeps its row id and `created_at`; its
    // name, URL and flag are taken from the configuration, its state, `last_seen` and attempts
    // reset, `updated_at` set (Updated).
    static Result<std::optional<Model>> create_or_update(const Database& db, config::NodeConfig node);
    // Inserts a new node (Created); an id already stored fails with the unique violation and
    // changes nothing.
    static Result<Model> create(const Database& db, config::NodeConfig node);

    // Sets only `connection_state`; publishes Updated when a row changed and is still there.
    static Result<std::uint64_t> update_connection_state(const Database& db, std::string node_id,
                                                         ConnectionState state);
    static Result<std::optional<Model>> get_by_id(const Database& db, std::string node_id);
    static Result<std::vector<Model>> list(const Database& db);
    // Rows where the folded list filter holds.
    static Result<std::vector<Model>> list_filtered(const Database& db, condition::Condition filter);
    // Nothing to delete is success without an event.
    static Result<void> delete_by_id(const Database& db, std::string node_id);
    // Stores the JSON form of the server information and `updated_at`; also on a connection the
    // caller holds, its change event going to the caller's outbox.
    static Result<std::uint64_t> update_server(const Database& db, std::string node_id,
                                               dto::compute::ServerInfo server);
    static tl::expected<std::uint64_t, DbError> update_server(Connection& c, Outbox& outbox, const std::string& node_id,
                                                              const dto::compute::ServerInfo& server);
};

}  // namespace quelm_controller::db::repository::node
