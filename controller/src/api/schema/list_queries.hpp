// The filter records of the node, VE, VN and template lists.
#pragma once

#include "api/filter/struct_fold.hpp"

namespace quelm_controller::api::schema {

namespace list_query {
using filter::EnumFilterValue;
using filter::StringFilterValue;
using Text = EnumFilterValue<std::string>;
using db::model::node::ConnectionState;
}  // namespace list_query

// Each table lists (field, type) pairs, and the X passed in decides what is made of a pair. The
// order of the pairs matters: to_cluster_query fills VirtualEnvironmentQuery and
// VirtualNetworkQuery by position, so a pair moved or inserted there must be matched in that
// function. A type with a comma outside parentheses would be split into two macro arguments, so
// give such a type an alias in list_query first.
#define QUELM_NODE_STATUS_QUERY(X) \
    X(name, list_query::StringFilterValue) X(connection_state, list_query::EnumFilterValue<list_query::ConnectionState>)
// The table has to be still defined where the record macro is used, so the #undef comes after the
// last use; QUELM_NAME_QUERY, for one, serves three records before it goes.
QUELM_QUERY_RECORD(NodeStatusQuery, QUELM_NODE_STATUS_QUERY)
#undef QUELM_NODE_STATUS_QUERY

#define QUELM_VE_QUERY(X)                                                                           \
    X(name, list_query::StringFilterValue) X(kind, list_query::Text) X(state, list_query::Text)      \
        X(node_id, list_query::Text) X(os_distro, list_query::StringFilterValue)
QUELM_QUERY_RECORD(VirtualEnvironmentQuery, QUELM_VE_QUERY)
#undef QUELM_VE_QUERY

// The VE list of one node: the node comes from the path.
#define QUELM_NODE_VE_QUERY(X)                                                                      \
    X(name, list_query::StringFilterValue) X(kind, list_query::Text) X(state, list_query::Text)      \
        X(os_distro, list_query::StringFilterValue)
QUELM_QUERY_RECORD(NodeVirtualEnviromentQuery, QUELM_NODE_VE_QUERY)
#undef QUELM_NODE_VE_QUERY

#define QUELM_VN_QUERY(X) X(name, list_query::StringFilterValue) X(node_id, list_query::Text)
QUELM_QUERY_RECORD(VirtualNetworkQuery, QUELM_VN_QUERY)
#undef QUELM_VN_QUERY

#define QUELM_NAME_QUERY(X) X(name, list_query::StringFilterValue)
QUELM_QUERY_RECORD(NodeVirtualNetworkQuery, QUELM_NAME_QUERY)
QUELM_QUERY_RECORD(CtTemplateQuery, QUELM_NAME_QUERY)
QUELM_QUERY_RECORD(VnTemplateQuery, QUELM_NAME_QUERY)
#undef QUELM_NAME_QUERY

#define QUELM_TEMPLATE_QUERY(X) \
    X(name, list_query::StringFilterValue) X(os_distro, list_query::StringFilterValue) X(kind, list_query::Text)
QUELM_QUERY_RECORD(TemplateQuery, QUELM_TEMPLATE_QUERY)
#undef QUELM_TEMPLATE_QUERY

// The node-scoped records fold as the cluster-wide ones (the node filter is the caller's).
VirtualEnvironmentQuery to_cluster_query(const NodeVirtualEnviromentQuery& query);
// Carries `name` over and returns `node_id` as nullopt.
VirtualNetworkQuery to_cluster_query(const NodeVirtualNetworkQuery& query);

}  // namespace quelm_controller::api::schema
