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
#define QUELM_READ(field, type)                                      \
    if (auto v = row.get<type>(#field); v) m.field = std::move(*v);  \
    else return tl::unexpected(std::move(v.error()));
    QUELM_READ(id, std::int64_t)
    QUELM_READ(node_id, std::string)
    QUELM_READ(uuid, std::string)
    QUELM_READ(name, std::string)
    QUELM_READ(kind, std::string)
    QUELM_READ(state, std::string)
    QUELM_READ(vcpus, std::int32_t)
    QUELM_READ(memory, std::int64_t)
    QUELM_READ(disks, nlohmann::json)
    QUELM_READ(cdroms, nlohmann::json)
    QUELM_READ(ifaces, nlohmann::json)
    QUELM_READ(is_template, bool)
    QUELM_READ(hostname, std::string)
    QUELM_READ(description, std::string)
    QUELM_READ(os_distro, std::string)
    QUELM_READ(extra, nlohmann::json)
    QUELM_READ(created_at, Timestamp)
    QUELM_READ(updated_at, Timestamp)
#undef QUELM_READ
    return m;
}

}  // namespace quelm_controller::db::model::ve
