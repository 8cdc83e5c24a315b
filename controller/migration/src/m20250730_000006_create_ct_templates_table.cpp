/*
 * Creates the `ct_templates` table, keyed by name and node together, plus two secondary indexes,
 * and drops it again.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000006_create_ct_templates_table {

namespace {

using T = ColumnType;

// An insert may leave out everything that has a default: `arch` then reads UNKNOWN and `is_cached`
// is false.
TableDef ct_templates() {
    TableDef t("ct_templates");
    t.columns = {
        column("name", T::String),
        column("node_id", T::String),
        column("description", T::String).default_text(""),
        column("os_type", T::String).default_text(""),
        column("os_distro", T::String).default_text(""),
        column("arch", T::String).default_text("UNKNOWN"),
        column("is_cached", T::Boolean).default_bool(false),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
    };
    // There is no numeric id, so a row is addressed by both values: (base, n1) and (base, n2) are
    // two rows, and a second (base, n1) is rejected.
    t.primary_key = KeyDef{"pk_ct_templates", {"name", "node_id"}};
    return t;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20250730_000006_create_ct_templates_table"; }
    StepResult up(Connection& c) const override {
        // The primary key leads with `name`, so it cannot serve a search by node efficiently; the
        // first index does. The second index is built on `name`, whatever its own name suggests.
        return run_each(c, {
                               ct_templates().create_sql(c.backend()),
                               create_index_sql("idx_ct_templates_node_id", "ct_templates", {"node_id"}, false),
                               create_index_sql("idx_ct_templates_os_name", "ct_templates", {"name"}, false),
                           });
    }
    StepResult down(Connection& c) const override { return run(c, drop_table_sql("ct_templates")); }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000006_create_ct_templates_table
