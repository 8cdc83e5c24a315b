#include "migrations.hpp"

namespace quelm_controller::migration::m20261216_000013_add_ves_uuid_node_id_index {

namespace {

// The VE lists page by (uuid, node_id) unless asked otherwise; the unique key on
// (node_id, uuid) cannot serve that order.
constexpr std::string_view kIndex = "idx_ves_uuid_node_id";

class Migration final : public MigrationTrait {
public:
    std::string_view name() const override { return "m20261216_000013_add_ves_uuid_node_id_index"; }
    StepResult up(Connection& c) const override {
        return run(c, create_index_sql(kIndex, "ves", {"uuid", "node_id"}, false));
    }
    StepResult down(Connection& c) const override { return run(c, drop_index_sql(kIndex, true)); }
};

}  // namespace

std::unique_ptr<MigrationTrait> make() { return std::make_unique<Migration>(); }

}  // namespace quelm_controller::migration::m20261216_000013_add_ves_uuid_node_id_index
