#include "migrations.hpp"

#include <array>

namespace quelm_controller::migration::m20261216_000013_add_list_sort_indexes {

namespace {

// The VE lists page by (uuid, node_id) and the VN lists by (name, node_id) unless asked
// otherwise; the unique keys on (node_id, uuid) and (node_id, name) cannot serve those orders.
struct SortIndex {
    std::string_view name;
    std::string_view table;
    std::vector<std::string> columns;
};

const std::array<SortIndex, 2>& indexes() {
    static const std::array<SortIndex, 2> kIndexes = {
        SortIndex{"idx_ves_uuid_node_id", "ves", {"uuid", "node_id"}},
        SortIndex{"idx_vns_name_node_id", "vns", {"name", "node_id"}},
    };
    return kIndexes;
}

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20261216_000013_add_list_sort_indexes"; }
    StepResult up(Connection& c) const override {
        for (const auto& index : indexes())
            if (auto r = run(c, create_index_sql(index.name, index.table, index.columns, false)); !r) return r;
        return {};
    }
    StepResult down(Connection& c) const override {
        for (const auto& index : indexes())
            if (auto r = run(c, drop_index_sql(index.name, true)); !r) return r;
        return {};
    }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20261216_000013_add_list_sort_indexes
