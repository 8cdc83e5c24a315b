/*
 * Supplies the column names and the row reader for VE templates, leaving the reading itself to
 * ve::read_machine_columns.
 */
#include "db/model/ve_template.hpp"

#include "db/model/ve.hpp"

namespace quelm_controller::db::model::ve_template {

const std::vector<condition::Column>& columns() {
    static const std::vector<condition::Column> all = {
        "id",     "node_id", "uuid",     "name",        "kind",      "state", "vcpus",      "memory",    "disks",
        "cdroms", "ifaces",  "hostname", "description", "os_distro", "extra", "created_at", "updated_at"};
    return all;
}

std::string column_list() { return condition::column_list(columns()); }

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    // The shared reader fills m in place; on failure its error is moved out, so a half-filled
    // template is not returned.
    if (auto shared = ve::read_machine_columns(row, m); !shared) return tl::unexpected(std::move(shared.error()));
    return m;
}

}  // namespace quelm_controller::db::model::ve_template
