/*
 * Turns the two type columns of `tasks` from strings into PostgreSQL enumerations and back, and
 * does nothing on other backends.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20260105_000009_convert_task_types_to_enums {

namespace {



class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20260105_000009_convert_task_types_to_enums"; }
    StepResult up(Connection& c) const override {
        // Returning success lets the migrator record this migration on SQLite too, where the
        // columns stay strings.
        if (!c.is_postgres()) return {};
        // Both types must exist before the columns change. In `operation_type::operation_type` the
        // first word is the column and the second the type. PostgreSQL needs the explicit USING
        // cast, and it fails on text that is not a label: a row with "start" converts, one with
        // "suspend" stops the migration.
        return run_each(c, {
                               create_enum_sql("operation_type", {"add_disk", "add_iface", "change", "create", "delete", "migrate", "pause",
                                                                  "reboot", "remove_disk", "remove_iface", "reset", "resume", "start", "stop"}),
                               create_enum_sql("resource_type", {"node", "ve", "ve_template", "ct_template", "vn", "vn_template", "task"}),
                               "ALTER TABLE tasks ALTER COLUMN operation_type TYPE operation_type USING operation_type::operation_type;",
                               "ALTER TABLE tasks ALTER COLUMN resource_type TYPE resource_type USING resource_type::resource_type;",
                           });
    }

    StepResult down(Connection& c) const override {
        if (!c.is_postgres()) return {};
        // The columns go back to varchar before the types are dropped. `durable_tasks` uses both
        // types as well, so migration 000010 must be undone first.
        return run_each(c, {
                               "ALTER TABLE tasks ALTER COLUMN operation_type TYPE varchar USING operation_type::varchar;",
                               "ALTER TABLE tasks ALTER COLUMN resource_type TYPE varchar USING resource_type::varchar;",
                               drop_enum_sql("operation_type"),
                               drop_enum_sql("resource_type"),
                           });
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20260105_000009_convert_task_types_to_enums
