/*
 * Adds the label "suspend" to `operation_type` on PostgreSQL, and removes it along with the rows
 * that hold it.
 */
#include "common.hpp"
#include "migrations.hpp"

namespace quelm_controller::migration::m20260305_000011_add_operation_type_suspend {

namespace {

// Must repeat the labels of migration 000009 in the same order, because the type is rebuilt from
// this list alone. A label left out would make the cast fail for rows that hold it.
std::vector<std::string> operation_type_enum_values_prev() {
    return {"add_disk", "add_iface", "change", "create", "delete", "migrate", "pause",
            "reboot", "remove_disk", "remove_iface", "reset", "resume", "start", "stop"};
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20260305_000011_add_operation_type_suspend"; }
    StepResult up(Connection& c) const override {
        if (!c.is_postgres()) return {};
        // `durable_tasks` must already exist, as the rebuild alters it too.
        return common::add_operation_type_value(c, "suspend", operation_type_enum_values_prev());
    }
    StepResult down(Connection& c) const override {
        if (!c.is_postgres()) return {};
        return common::remove_operation_type_value(c, "suspend", operation_type_enum_values_prev());
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20260305_000011_add_operation_type_suspend
