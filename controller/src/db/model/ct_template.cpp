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
    static const std::vector<condition::Column> all = {"name", "node_id",   "description", "os_type",   "os_distro",
                                                       "arch", "is_cached", "created_at",  "updated_at"};
    return all;
}

std::string column_list() { return condition::column_list(columns()); }

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
#define QUELM_READ(field, type)                                      \
    if (auto v = row.get<type>(#field); v) m.field = std::move(*v);  \
    else return tl::unexpected(std::move(v.error()));
    QUELM_READ(name, std::string)
    QUELM_READ(node_id, std::string)
    QUELM_READ(description, std::string)
    QUELM_READ(os_type, std::string)
    QUELM_READ(os_distro, std::string)
    QUELM_READ(arch, std::string)
    QUELM_READ(is_cached, bool)
    QUELM_READ(created_at, Timestamp)
    QUELM_READ(updated_at, Timestamp)
#undef QUELM_READ
    return m;
}

}  // namespace quelm_controller::db::model::ct_template
