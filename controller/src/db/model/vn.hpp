// The VN entity (table `vns`).
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quelm_controller::db::model::vn {

struct Model {
    std::int32_t id = 0;
    std::string name;
    std::string description;
    std::string node_id;
    std::string bound_mac;
    std::string iface;
    // Addresses and masks are kept as text, and empty text is the starting value; nothing here
    // parses them.
    std::string ipv4;
    std::string ipv6;
    std::string ipv4_dhcp;
    std::string ipv6_dhcp;
    std::string ipv4_mask;
    std::string ipv6_mask;
    std::int32_t vlan_tag = 0;
    // A Model built in code starts enabled, with both DHCP switches and NAT off. The ipv4_dhcp and
    // ipv6_dhcp texts are separate from these switches.
    bool enabled = true;
    bool ipv4_dhcp_enabled = false;
    bool ipv6_dhcp_enabled = false;
    bool nat_enabled = false;
    Timestamp created_at;
    Timestamp updated_at;

    static tl::expected<Model, DbError> read(const Row& row);
};

// The 19 columns in order.
const std::vector<condition::Column>& columns();
std::string column_list();

}  // namespace quelm_controller::db::model::vn
