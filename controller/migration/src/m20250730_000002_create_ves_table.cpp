/*
 * Creates and drops the `ves` table, which needs no enumeration type and so takes a single
 * statement in each direction on either backend.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000002_create_ves_table {

namespace {

using T = ColumnType;

// `kind` and `state` are plain strings here, so the database does not restrict their values.
// `memory` has a wider integer type than `vcpus`.
TableDef ves() {
    TableDef t("ves");
    t.columns = {
        column("id", T::BigIntegerAutoIncrement).primary(),
        column("uuid", T::String),
        column("name", T::String),
        column("kind", T::String),
        column("vcpus", T::Integer),
        column("memory", T::BigInteger),
        column("state", T::String),
        column("node_id", T::String),
        column("disks", T::Json),
        column("cdroms", T::Json),
        column("ifaces", T::Json),
        column("hostname", T::String),
        column("description", T::String),
        column("extra", T::Json),
        column("os_distro", T::String).default_text(""),
        column("is_template", T::Boolean).default_bool(false),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
    };
    // A uuid is unique only within its node: (n1, u1) and (n2, u1) can coexist, but a second (n1,
    // u1) is rejected. Code that looks up a row by uuid alone may therefore find several.
    t.unique_keys = {{"idx_ve_node_uuid", {"node_id", "uuid"}}};
    return t;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20250730_000002_create_ves_table"; }
    StepResult up(Connection& c) const override { return run(c, ves().create_sql(c.backend())); }
    StepResult down(Connection& c) const override { return run(c, drop_table_sql("ves")); }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000002_create_ves_table
