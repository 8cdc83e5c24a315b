/*
 * Maps container template rows to Model by column name and turns architecture numbers into their
 * stored text. The select list is built from columns(), which names the same nine columns that
 * Model::read asks for, so a new column has to be added in both places.
 */
#include "db/model/ct_template.hpp"

namespace quelm_controller::db::model::ct_template {

std::string_view arch_text(int arch) {
    switch (arch) {
        case 1: return "ARCH_32";
        case 2: return "ARCH_64";
        default: return "UNKNOWN";
    }
}

const std::vector<condition::Column>& columns() {
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    static const std::vector<condition::Column> all = {"name", "node_id",   "description", "os_type",   "os_distro",
                                                       "arch", "is_cached", "created_at",  "updated_at"};
    return all;
}

std::string column_list() { return condition::column_list(columns()); }

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    QUELM_DB_READ(row, m, name);
    QUELM_DB_READ(row, m, node_id);
    QUELM_DB_READ(row, m, description);
    QUELM_DB_READ(row, m, os_type);
    QUELM_DB_READ(row, m, os_distro);
    QUELM_DB_READ(row, m, arch);
    QUELM_DB_READ(row, m, is_cached);
    QUELM_DB_READ(row, m, created_at);
    QUELM_DB_READ(row, m, updated_at);
    return m;
}

}  // namespace quelm_controller::db::model::ct_template
