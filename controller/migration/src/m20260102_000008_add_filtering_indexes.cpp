/*
 * Adds indexes to the existing `nodes`, `ves` and `tasks` tables, deriving each index name from
 * its table and columns so that `up` and `down` agree without a stored list of names.
 */
#include "migrations.hpp"

namespace quelm_controller::migration::m20260102_000008_add_filtering_indexes {

// Joins the parts with underscores: `tasks` with status and node_id gives
// idx_tasks_status_node_id. The order of the columns is part of the name.
std::string index_name(const std::string& table, const std::vector<std::string>& columns) {
    std::string name = "idx_" + table;
    for (const auto& c : columns) name += "_" + c;
    return name;
}

namespace {

struct Entry {
    std::string table;
    std::vector<std::string> columns;
};

// In the three-column entry the order matters: it serves filters on status, or on status and node,
// but not efficiently on node alone.
std::vector<Entry> entries() {
    return {
        {"nodes", {"connection_state"}},
        {"ves", {"kind"}},
        {"ves", {"state"}},
        {"tasks", {"status", "node_id", "resource_id"}},
        {"tasks", {"resource_type"}},
        {"tasks", {"operation_type"}},
    };
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20260102_000008_add_filtering_indexes"; }
    StepResult up(Connection& c) const override {
        for (const auto& e : entries())
            if (auto r = run(c, create_index_sql(index_name(e.table, e.columns), e.table, e.columns, false)); !r) return r;
        return {};
    }

    StepResult down(Connection& c) const override {
        // Results are discarded, so one failed drop does not keep the loop from trying the rest.
        for (const auto& e : entries()) (void)run(c, drop_index_sql(index_name(e.table, e.columns), true));
        return {};
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20260102_000008_add_filtering_indexes
