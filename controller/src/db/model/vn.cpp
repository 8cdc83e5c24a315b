#include "db/model/vn.hpp"

namespace quelm_controller::db::model::vn {

const std::vector<condition::Column>& columns() {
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
#define QUELM_READ(field, type)                                      \
    if (auto v = row.get<type>(#field); v) m.field = std::move(*v);  \
    else return tl::unexpected(std::move(v.error()));
    QUELM_READ(id, std::int32_t)
    QUELM_READ(name, std::string)
    QUELM_READ(description, std::string)
    QUELM_READ(node_id, std::string)
    QUELM_READ(bound_mac, std::string)
    QUELM_READ(iface, std::string)
    QUELM_READ(ipv4, std::string)
    QUELM_READ(ipv6, std::string)
    QUELM_READ(ipv4_dhcp, std::string)
    QUELM_READ(ipv6_dhcp, std::string)
    QUELM_READ(ipv4_mask, std::string)
    QUELM_READ(ipv6_mask, std::string)
    QUELM_READ(vlan_tag, std::int32_t)
    QUELM_READ(enabled, bool)
    QUELM_READ(ipv4_dhcp_enabled, bool)
    QUELM_READ(ipv6_dhcp_enabled, bool)
    QUELM_READ(nat_enabled, bool)
    QUELM_READ(created_at, Timestamp)
    QUELM_READ(updated_at, Timestamp)
#undef QUELM_READ
    return m;
}

}  // namespace quelm_controller::db::model::vn
