/*
 * Creates a parent table, `durable_tasks`, and two child tables that point to it through a foreign
 * key. The enumeration types come from migrations 000004 and 000009, so those have to run first.
 * Creation goes from parent to children and removal from children to parent, as the foreign keys
 * demand.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20260123_000010_create_durable_tasks_tables {

namespace {

using T = ColumnType;

// Both child tables share this link and its actions and differ only in the constraint name. The
// target column is the primary key of `durable_tasks`, which gives it the uniqueness a foreign key
// needs.
ForeignKeyDef parent(std::string name) {
    return {std::move(name), {"parent_instance_uuid"}, "durable_tasks", {"instance_uuid"}, "CASCADE", "RESTRICT"};
}

// `node_id` and `resource_id` may be null here, while `tasks` does not mark them so.
// `operation_type` has no default, so an insert must name one; it is also one of the two columns
// that common.cpp converts whenever the type is rebuilt.
TableDef durable_tasks() {
    TableDef t("durable_tasks", false);
    t.columns = {
        column("instance_uuid", T::Uuid).primary(),
        column("task_name", T::String),
        column("task_data", T::JsonBinary),
        enum_column("status", "task_status").default_text("PENDING"),
        column("result", T::JsonBinary).null(),
        column("node_id", T::String).null(),
        column("resource_id", T::String).null(),
        enum_column("operation_type", "operation_type"),
        enum_column("resource_type", "resource_type"),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
        column("completed_at", T::TimestampWithTimeZone).null(),
        column("message", T::String).null(),
    };
    return t;
}

// The key is the row's own UUID and nothing makes (parent, step_index) unique, so one step can
// have several delegated rows. No foreign key links `step_index` to `durable_task_steps`.
TableDef durable_delegated_tasks() {
    TableDef t("durable_delegated_tasks");
    t.columns = {
        column("task_uuid", T::Uuid).primary(),
        column("parent_instance_uuid", T::Uuid),
        column("step_index", T::BigInteger),
        column("task_data", T::JsonBinary),
        enum_column("status", "task_status").default_text("PENDING"),
        column("result", T::JsonBinary).null(),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
        column("completed_at", T::TimestampWithTimeZone).null(),
    };
    t.foreign_keys = {parent("fk_durable_delegated_tasks_parent")};
    return t;
}

TableDef durable_task_steps() {
    TableDef t("durable_task_steps");
    t.columns = {
        column("parent_instance_uuid", T::Uuid),
        column("step_index", T::BigInteger),
        column("result", T::JsonBinary).null(),
    };
    // A parent has at most one row per step: (A, 0) and (A, 1) can coexist, but a second (A, 0) is
    // rejected. The row may exist with a null result.
    t.primary_key = KeyDef{"", {"parent_instance_uuid", "step_index"}};
    t.foreign_keys = {parent("fk_durable_task_steps_parent")};
    return t;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20260123_000010_create_durable_tasks_tables"; }
    StepResult up(Connection& c) const override {
        auto b = c.backend();
        // Each table precedes its own indexes, and `durable_tasks` precedes both children. On the
        // delegated table, one index serves lookups by parent and then step, the other lookups by
        // status first.
        return run_each(c, {
                               durable_tasks().create_sql(b),
                               create_index_sql("idx_durable_tasks_status_node_resource", "durable_tasks",
                                                {"status", "node_id", "resource_id"}, false),
                               durable_delegated_tasks().create_sql(b),
                               create_index_sql("idx_durable_delegated_tasks_parent_step", "durable_delegated_tasks",
                                                {"parent_instance_uuid", "step_index"}, false),
                               create_index_sql("idx_durable_delegated_tasks_status_parent", "durable_delegated_tasks",
                                                {"status", "parent_instance_uuid"}, false),
                               durable_task_steps().create_sql(b),
                           });
    }

    StepResult down(Connection& c) const override {
        // The children go before the table they refer to. The enumeration types stay, because
        // `tasks` still uses them.
        return run_each(c, {drop_table_sql("durable_task_steps"), drop_table_sql("durable_delegated_tasks"),
                            drop_table_sql("durable_tasks")});
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20260123_000010_create_durable_tasks_tables
