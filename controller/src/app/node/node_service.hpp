// Start-up of the node managers: one per stored node, and their connection tasks.
#pragma once

#include "app/node/node_manager.hpp"
#include "app/node/nodes_list.hpp"
#include "config/model.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quelm_controller::app::node {

struct NodeService {
    // One manager per node row, in the order read, with the `tls` section's certificate paths
    // and the row's `enabled`; a manager stored under the same id before is replaced.
    static boost::asio::awaitable<tl::expected<void, db::DbError>> initialize_node_managers(
        NodesList nodes, db::Database db, config::TlsConfig tls, EngineHandle engine);

    // Starts the connection task of every enabled manager on `executor`.
    static void start_all_grpc_connections(const NodesList& nodes, const boost::asio::any_io_executor& executor);

    // The node settings of a stored or registered node: id, name, URL and flag, with the
    // certificate paths of the `tls` section.
    static config::NodeConfig node_config(std::string id, std::string name, std::string url, bool enabled,
                                          const config::TlsConfig& tls);
};

}  // namespace quelm_controller::app::node
