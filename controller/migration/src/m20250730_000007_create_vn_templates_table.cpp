/*
 * Creates the `vn_templates` table with an index on its name column, and drops both.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000007_create_vn_templates_table {

namespace {

using T = ColumnType;

// The key is a UUID with no default, so each insert must supply it. There is no node column, and
// `name` is unique over the whole table, unlike in `vns`, where it is unique per node. `config`
// falls back to an empty JSON object.
TableDef vn_templates() {
    TableDef t("vn_templates", false);
    t.columns = {
        column("id", T::Uuid).primary(),
        column("name", T::String).unique_key(),
        column("description", T::String).default_text(""),
        column("config", T::Json).default_text("{}"),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
    };
    return t;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20250730_000007_create_vn_templates_table"; }
    StepResult up(Connection& c) const override {
        return run_each(c, {
                               vn_templates().create_sql(c.backend()),
                               create_index_sql("idx_vn_templates_name", "vn_templates", {"name"}, false),
                           });
    }
    StepResult down(Connection& c) const override {
        (void)run(c, drop_index_sql("idx_vn_templates_name", false));  // a missing index is passed over
        // Only this result reaches the caller; the table drop would remove the index in any case.
        return run(c, drop_table_sql("vn_templates"));
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000007_create_vn_templates_table
