/*
 * Creates the `tasks` table with its status enumeration and four single-column indexes, and
 * removes them in the reverse order.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20250730_000004_create_tasks_table {

namespace {

using T = ColumnType;

// `operation_type` and `resource_type` start as strings; migration 000009 turns them into
// enumerations on PostgreSQL. `completed_at` is nullable because a new row starts as PENDING with
// progress 0.
TableDef tasks() {
    TableDef t("tasks");
    t.columns = {
        column("id", T::IntegerAutoIncrement).primary(),
        column("task_id", T::String).unique_key(),
        column("operation_type", T::String),
        column("resource_type", T::String),
        column("resource_id", T::String),
        column("node_id", T::String),
        enum_column("status", "task_status").default_text("PENDING"),
        column("progress", T::SmallInteger).default_int(0),
        column("message", T::Text).null(),
        column("parameters", T::Json),
        column("created_at", T::TimestampWithTimeZone),
        column("updated_at", T::TimestampWithTimeZone),
        column("completed_at", T::TimestampWithTimeZone).null(),
    };
    return t;
}

struct Index {
    const char* name;
    const char* column;
};
// `up` and `down` both read this table, so the names created and the names dropped stay the same.
constexpr Index kIndexes[] = {
    {"idx_task_node_id", "node_id"},
    {"idx_task_resource_id", "resource_id"},
    {"idx_task_status", "status"},
    {"idx_task_created_at", "created_at"},
};

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20250730_000004_create_tasks_table"; }
    StepResult up(Connection& c) const override {
        if (c.is_postgres()) {
            // The type has to come before the table. Migration 000010 uses it again for its own
            // status columns, so its labels serve more than `tasks`.
            if (auto r = run(c, create_enum_sql("task_status", {"PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"})); !r)
                return r;
        }
        // The table statement must stay first, since the index statements appended after it refer
        // to the table.
        std::vector<std::string> statements{tasks().create_sql(c.backend())};
        for (const auto& index : kIndexes) statements.push_back(create_index_sql(index.name, "tasks", {index.column}, false));
        return run_each(c, statements);
    }

    StepResult down(Connection& c) const override {
        // A missing index is passed over.
        for (auto it = std::rbegin(kIndexes); it != std::rend(kIndexes); ++it) (void)run(c, drop_index_sql(it->name, false));
        if (auto r = run(c, drop_table_sql("tasks")); !r) return r;
        // This works only once no column uses the type, so the tables of migration 000010 must
        // already be gone as well.
        if (c.is_postgres()) return run(c, drop_enum_sql("task_status"));
        return {};
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20250730_000004_create_tasks_table
