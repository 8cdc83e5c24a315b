/*
 * Turns the stored node rows into managers in the registry and then starts their connection tasks.
 * The two steps are separate calls and have to run in that order, because the start walks only the
 * managers the list already holds. Each row is joined with the same certificate paths, so a
 * manager carries its complete settings from construction on.
 */
#include "app/node/node_service.hpp"

#include "db/repository/node.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::app::node {

namespace {
constexpr std::string_view kTarget = "quelm_controller::app::node";
namespace log = quelm_common::log;
}  // namespace

// The first three parameters are all strings, so swapped arguments still compile; keep the order
// id, name, URL.
config::NodeConfig NodeService::node_config(std::string id, std::string name, std::string url, bool enabled,
                                            const config::TlsConfig& tls) {
    config::NodeConfig node;
    node.id = std::move(id);
    node.name = std::move(name);
    node.url = std::move(url);
    node.enabled = enabled;
    node.ca_cert_path = tls.ca_cert_path;
    node.client_cert_path = tls.client_cert_path;
    node.client_key_path = tls.client_key_path;
    return node;
}

boost::asio::awaitable<tl::expected<void, db::DbError>> NodeService::initialize_node_managers(
    NodesList nodes, db::Database db, config::TlsConfig tls, EngineHandle engine) {
    log::info(kTarget, "Initializing NodeManager instances from database...");
    auto read = db::repository::node::NodeRepository::list(db);
    auto rows = co_await std::move(read);
    // A failed read returns before the first insert, so the registry stays as it was.
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    log::info(kTarget, "Found {} nodes in database", rows->size());
    for (auto& row : *rows) {
        // The row's strings are copied, not moved, because the log line below still reads two of
        // them.
        auto manager = std::make_shared<NodeManager>(node_config(row.node_id, row.name, row.url, row.enabled, tls), db,
                                                     engine);
        log::info(kTarget, "Created NodeManager for node: {} ({})", row.name, row.node_id);
        nodes.insert(std::move(manager));
    }
    log::info(kTarget, "Successfully initialized {} NodeManager instances", nodes.size());
    co_return tl::expected<void, db::DbError>{};
}

void NodeService::start_all_grpc_connections(const NodesList& nodes, const boost::asio::any_io_executor& executor) {
    log::info(kTarget, "Starting gRPC connection managers for all nodes...");
    for (const auto& manager : nodes.managers()) {
        log::info(kTarget, "Starting gRPC connection manager for node: {}", manager->id());
        // Returns without a task for a disabled node; the two log lines around it are written all
        // the same.
        manager->connect_grpc(executor);
        log::info(kTarget, "gRPC connection manager started for node: {}", manager->id());
    }
    log::info(kTarget, "All gRPC connection managers started");
}

}  // namespace quelm_controller::app::node
