/*
 * Names the columns of a VN row and reads such a row into a Model, one field at a time. The column
 * list and the reads are written out separately, so a new column has to be added to both, and to
 * Model as well.
 */
#include "db/model/vn.hpp"

namespace quelm_controller::db::model::vn {

const std::vector<condition::Column>& columns() {
    // Built once, on the first call; the returned reference stays valid for later callers.
    static const std::vector<condition::Column> all = {
        "id",        "name",      "description", "node_id",   "bound_mac",         "iface",
        "ipv4",      "ipv6",      "ipv4_dhcp",   "ipv6_dhcp", "ipv4_mask",         "ipv6_mask",
        "vlan_tag",  "enabled",   "ipv4_dhcp_enabled",        "ipv6_dhcp_enabled", "nat_enabled",
        "created_at", "updated_at"};
    return all;
}

std::string column_list() { return condition::column_list(columns()); }

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    // The reads follow the order of columns(), which makes the two lists easy to compare.
    QUELM_DB_READ(row, m, id);
    QUELM_DB_READ(row, m, name);
    QUELM_DB_READ(row, m, description);
    QUELM_DB_READ(row, m, node_id);
    QUELM_DB_READ(row, m, bound_mac);
    QUELM_DB_READ(row, m, iface);
    QUELM_DB_READ(row, m, ipv4);
    QUELM_DB_READ(row, m, ipv6);
    QUELM_DB_READ(row, m, ipv4_dhcp);
    QUELM_DB_READ(row, m, ipv6_dhcp);
    QUELM_DB_READ(row, m, ipv4_mask);
    QUELM_DB_READ(row, m, ipv6_mask);
    QUELM_DB_READ(row, m, vlan_tag);
    QUELM_DB_READ(row, m, enabled);
    QUELM_DB_READ(row, m, ipv4_dhcp_enabled);
    QUELM_DB_READ(row, m, ipv6_dhcp_enabled);
    QUELM_DB_READ(row, m, nat_enabled);
    QUELM_DB_READ(row, m, created_at);
    QUELM_DB_READ(row, m, updated_at);
    return m;
}

}  // namespace quelm_controller::db::model::vn
