// The VN template entity (table `vn_templates`, keyed by a UUID the repository chooses).
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"
#include "dto/compute/vn_template.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace quelm_controller::db::model::vn_template {

struct Model {
    Uuid id;
    std::string name;  // unique across the cluster
    std::string description;
    nlohmann::json config = nlohmann::json::object();
    Timestamp created_at;
    Timestamp updated_at;

    static tl::expected<Model, DbError> read(const Row& row);

    // The template as handed out: a stored config that is not an object becomes an empty one.
    dto::compute::VnTemplate into_dto() &&;
};

// The six columns in order.
const std::vector<condition::Column>& columns();
std::string column_list();

}  // namespace quelm_controller::db::model::vn_template
