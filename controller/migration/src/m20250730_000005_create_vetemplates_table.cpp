/*
 * Creates the `ve_templates` table with two indexes, and drops the table, which takes its indexes
 * with it.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000005_create_vetemplates_table {

namespace {

using T = ColumnType;

// The columns largely match those of `ves`, but there is no `is_template` flag and no unique key
// in the table definition; the index over uuid and node is a separate statement in `up`.
TableDef ve_templates() {
    TableDef t("ve_templates");
    t.columns = {
        column("id", T::BigIntegerAutoIncrement).primary(),
        column("node_id", T::String),
        column("uuid", T::String),
        column("name", T::String),
        column("kind", T::String),
        column("state", T::String),
        column("vcpus", T::Integer),
        column("memory", T::BigInteger),
        column("disks", T::Json),
        column("cdroms", T::Json),
        column("ifaces", T::Json),
        column("hostname", T::String),
        column("description", T::String),
        column("extra", T::Json),
        column("os_distro", T::String).default_text(""),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
    };
    return t;
}

class Migration final : public MigrationTrait {
public:
    // This string is what the history table stores, so it must keep its spelling even though the
    // table is called `ve_templates`. A changed name would make databases that recorded the old
    // one fail the migrator's check for unknown migrations.
    std::string_view name() const override { return "m20250730_000005_create_vetemplates_table"; }
    StepResult up(Connection& c) const override {
        // The table comes first because the indexes refer to it. The second index is needed for
        // lookups by node alone, as the first one leads with `uuid`.
        return run_each(c, {
                               ve_templates().create_sql(c.backend()),
                               create_index_sql("idx_ve_templates_uuid_node_id", "ve_templates", {"uuid", "node_id"}, true),
                               create_index_sql("idx_ve_templates_node_id", "ve_templates", {"node_id"}, false),
                           });
    }
    StepResult down(Connection& c) const override { return run(c, drop_table_sql("ve_templates")); }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000005_create_vetemplates_table
