/*
 * Reads VN template rows and turns a Model into the DTO that is handed out, moving its contents
 * instead of copying them.
 */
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
    QUELM_DB_READ(row, m, id);
    QUELM_DB_READ(row, m, name);
    QUELM_DB_READ(row, m, description);
    QUELM_DB_READ(row, m, config);
    QUELM_DB_READ(row, m, created_at);
    QUELM_DB_READ(row, m, updated_at);
    return m;
}

dto::compute::VnTemplate Model::into_dto() && {
    dto::compute::VnTemplate out{id, std::move(name), std::move(description), {}, created_at, updated_at};
    // get_ptr gives null unless the JSON holds an object, so a stored array or null leaves
    // out.config empty. Moving the members leaves this Model's config emptied, which the &&
    // qualifier allows for.
    if (auto* members = config.get_ptr<nlohmann::json::object_t*>()) out.config = std::move(*members);
    return out;
}

}  // namespace quelm_controller::db::model::vn_template
