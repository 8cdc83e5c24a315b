#include "db/model/ve.hpp"

namespace quelm_controller::db::model::ve {

const std::vector<condition::Column>& columns() {
    static const std::vector<condition::Column> all = {
        "id",     "node_id",     "uuid",        "name",     "kind",       "state",
        "vcpus",  "memory",      "disks",       "cdroms",   "ifaces",     "is_template",
        "hostname", "description", "os_distro", "extra",    "created_at", "updated_at"};
    return all;
}

std::string column_list(std::string_view prefix) { return condition::column_list(columns(), prefix); }

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    if (auto shared = read_machine_columns(row, m); !shared) return tl::unexpected(std::move(shared.error()));
    QUELM_DB_READ(row, m, is_template);
    return m;
}

}  // namespace quelm_controller::db::model::ve
