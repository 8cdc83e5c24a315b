/*
 * Creates and drops the `vns` table in one statement each way, with the same schema on both
 * backends apart from how the column types are rendered.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000003_create_vns_table {

namespace {

using T = ColumnType;

// An insert that leaves out the flags and the tag gets an enabled row with `vlan_tag` 0 and with
// DHCP and NAT off. The address and mask columns are plain strings with no default, so the
// database does not check their format.
TableDef vns() {
    TableDef t("vns");
    t.columns = {
        column("id", T::IntegerAutoIncrement).primary(),
        column("name", T::String),
        column("description", T::String),
        column("node_id", T::String),
        column("bound_mac", T::String),
        column("iface", T::String),
        column("ipv4", T::String),
        column("ipv6", T::String),
        column("ipv4_dhcp", T::String),
        column("ipv6_dhcp", T::String),
        column("ipv4_mask", T::String),
        column("ipv6_mask", T::String),
        column("vlan_tag", T::Integer).default_int(0),
        column("enabled", T::Boolean).default_bool(true),
        column("ipv4_dhcp_enabled", T::Boolean).default_bool(false),
        column("ipv6_dhcp_enabled", T::Boolean).default_bool(false),
        column("nat_enabled", T::Boolean).default_bool(false),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
    };
    // Names are unique per node: (n1, lan) and (n2, lan) can coexist, while a second (n1, lan) is
    // rejected.
    t.unique_keys = {{"idx_vn_node_name", {"node_id", "name"}}};
    return t;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20250730_000003_create_vns_table"; }
    StepResult up(Connection& c) const override { return run(c, vns().create_sql(c.backend())); }
    StepResult down(Connection& c) const override { return run(c, drop_table_sql("vns")); }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000003_create_vns_table
