#include "db/model/vn_template.hpp"

namespace quelm_controller::db::model::vn_template {

const std::vector<condition::Column>& columns() {
    static const std::vector<condition::Column> all = {"id",     "name",       "description",
                                                       "config", "created_at", "updated_at"};
    return all;
}

std::string column_list() { return condition::column_list(columns()); }

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
#define QUELM_READ(field, type)                                      \
    if (auto v = row.get<type>(#field); v) m.field = std::move(*v);  \
    else return tl::unexpected(std::move(v.error()));
    QUELM_READ(id, Uuid)
    QUELM_READ(name, std::string)
    QUELM_READ(description, std::string)
    QUELM_READ(config, nlohmann::json)
    QUELM_READ(created_at, Timestamp)
    QUELM_READ(updated_at, Timestamp)
#undef QUELM_READ
    return m;
}

dto::compute::VnTemplate Model::into_dto() && {
    dto::compute::VnTemplate out{id, std::move(name), std::move(description), {}, created_at, updated_at};
    if (auto* members = config.get_ptr<nlohmann::json::object_t*>()) out.config = std::move(*members);
    return out;
}

}  // namespace quelm_controller::db::model::vn_template
