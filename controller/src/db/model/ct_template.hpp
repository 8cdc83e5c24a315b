// The container OS template entity (table `ct_templates`, keyed by name and node id).
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::db::model::ct_template {

struct Model {
    std::string name;
    std::string node_id;
    std::string description;
    std::string os_type;
    std::string os_distro;
    std::string arch = "UNKNOWN";  // "UNKNOWN", "ARCH_32" or "ARCH_64"
    bool is_cached = false;
    Timestamp created_at;
    Timestamp updated_at;

    static tl::expected<Model, DbError> read(const Row& row);
};

// The stored text of a reported architecture number: 1 "ARCH_32", 2 "ARCH_64", else "UNKNOWN".
std::string_view arch_text(int arch);

const std::vector<condition::Column>& columns();
std::string column_list();

}  // namespace quelm_controller::db::model::ct_template
