// The node managers' life: one per stored node at start-up with their connection tasks, and
// the registration and deletion of a node while the service runs.
#pragma once

#include "app/node/node_manager.hpp"
#include "app/node/nodes_list.hpp"
#include "config/model.hpp"
#include "db/error.hpp"
#include "db/model/node.hpp"
#include "db/pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace quelm_controller::app::state {
struct AppState;
}  // namespace quelm_controller::app::state

namespace quelm_controller::app::node {

// Why a registration was refused; `details` is the database error's text.
struct RegistrationError {
    enum class Kind { AlreadyExists, CheckFailed, CreateFailed };
    Kind kind;
    std::string details;
};

// What a deletion removed, table by table.
struct DeletedRecords {
    std::uint64_t ves = 0;
    std::uint64_t vns = 0;
    std::uint64_t tasks = 0;
    std::uint64_t ve_templates = 0;
    std::uint64_t ct_templates = 0;
};

// Where a deletion stopped; `details` is the database error's text (empty for NotFound).
// The steps before the failing one stay done.
struct DeletionError {
    enum class Kind { NotFound, CheckFailed, Tasks, Ves, Vns, VeTemplates, CtTemplates, NodeRow };
    Kind kind;
    std::string details;
};

struct NodeService {
    // The same for the application's state: its registry, database, `tls` section and engine.
    static boost::asio::awaitable<tl::expected<void, db::DbError>> initialize_node_managers(
        const state::AppState& state);
    static void start_all_grpc_connections(const state::AppState& state, const boost::asio::any_io_executor& executor);

    // One manager per node row, in the order read, with the `tls` section's certificate paths
    // and the row's `enabled`; a manager stored under the same id before is replaced.
    static boost::asio::awaitable<tl::expected<void, db::DbError>> initialize_node_managers(
        NodesList nodes, db::Database db, config::TlsConfig tls, EngineHandle engine);

    // Starts the connection task of every enabled manager on `executor`.
    static void start_all_grpc_connections(const NodesList& nodes, const boost::asio::any_io_executor& executor);

    // Stops every connection task and waits for their ends.
    static boost::asio::awaitable<void> stop_all_grpc_connections(const NodesList& nodes);

    // The node settings of a stored or registered node: id, name, URL and flag, with the
    // certificate paths of the `tls` section.
    static config::NodeConfig node_config(std::string id, std::string name, std::string url, bool enabled,
                                          const config::TlsConfig& tls);

    // Stores a new node row (insert only: of two registrations of one id, the loser meets the
    // unique key), then replaces any manager the registry still holds under that id by a new
    // one whose connection task is started on the caller's executor. The stored row.
    static boost::asio::awaitable<tl::expected<db::model::node::Model, RegistrationError>> register_node(
        const state::AppState& state, config::NodeConfig config);

    // Takes the node out of the registry (its connection task ended), ends the runs of its
    // unfinished tasks, then deletes its tasks, VEs, VNs, VE templates, CT templates and last
    // its row, each step committed on its own and stopping at the first failure.
    static boost::asio::awaitable<tl::expected<DeletedRecords, DeletionError>> delete_node(const state::AppState& state,
                                                                                           const std::string& node_id);
};

}  // namespace quelm_controller::app::node
