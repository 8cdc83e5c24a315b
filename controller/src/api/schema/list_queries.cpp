/*
 * Widens the node-scoped filters to the cluster-wide records, filling them by position and leaving
 * the node filter, which the narrower records lack, as nullopt.
 */
#include "api/schema/list_queries.hpp"

namespace quelm_controller::api::schema {

VirtualEnvironmentQuery to_cluster_query(const NodeVirtualEnviromentQuery& q) {
    return VirtualEnvironmentQuery{q.name, q.kind, q.state, std::nullopt, q.os_distro};
}

VirtualNetworkQuery to_cluster_query(const NodeVirtualNetworkQuery& q) {
    return VirtualNetworkQuery{q.name, std::nullopt};
}

}  // namespace quelm_controller::api::schema
