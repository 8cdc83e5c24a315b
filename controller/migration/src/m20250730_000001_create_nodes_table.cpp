/*
 * Creates and drops the `nodes` table, together with the PostgreSQL enumeration that its
 * `connection_state` column depends on.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000001_create_nodes_table {

namespace {

using T = ColumnType;

// `id` is the numeric key, while `node_id` is a separate text identifier that must be unique
// across the table. `last_seen` and `server` may be null, so a row can exist before either is
// known.
TableDef nodes() {
    TableDef t("nodes");
    t.columns = {
        column("id", T::IntegerAutoIncrement).primary(),
        column("node_id", T::String).unique_key(),
        column("name", T::String),
        column("url", T::String),
        column("enabled", T::Boolean),
        enum_column("connection_state", "connection_state").default_text("DISCONNECTED"),
        column("last_seen", T::BigInteger).null(),
        column("reconnect_attempts", T::Integer).default_int(0),
        column("server", T::Json).null(),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
    };
    return t;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20250730_000001_create_nodes_table"; }
    StepResult up(Connection& c) const override {
        if (c.is_postgres()) {
            // The type must exist before the table that names it, and its labels must include the
            // column default DISCONNECTED.
            if (auto r = run(c, create_enum_sql("connection_state", {"DISCONNECTED", "CONNECTED", "CONNECTING", "ERROR"})); !r)
                return r;
        }
        return run(c, nodes().create_sql(c.backend()));
    }

    StepResult down(Connection& c) const override {
        // The reverse of `up`: PostgreSQL will not drop the type while the table's column uses it.
        if (auto r = run(c, drop_table_sql("nodes")); !r) return r;
        if (c.is_postgres()) return run(c, drop_enum_sql("connection_state"));
        return {};
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000001_create_nodes_table
