// The VE template entity (table `ve_templates`).
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quelm_controller::db::model::ve_template {

// Filled by ve::read_machine_columns in ve.hpp, so a field renamed or retyped here has to be
// checked against that reader too.
struct Model {
    std::int64_t id = 0;
    std::string node_id;
    std::string uuid;
    std::string name;
    std::string kind;
    std::string state;
    std::int32_t vcpus = 0;
    std::int64_t memory = 0;
    // The three device lists start as empty arrays and extra as an empty object, so a Model built
    // without a row still holds JSON of the expected shape.
    quelm_common::serde::RawJson disks = quelm_common::serde::RawJson::array();
    quelm_common::serde::RawJson cdroms = quelm_common::serde::RawJson::array();
    quelm_common::serde::RawJson ifaces = quelm_common::serde::RawJson::array();
    std::string hostname;
    std::string description;
    std::string os_distro;
    quelm_common::serde::RawJson extra = quelm_common::serde::RawJson::object();
    Timestamp created_at;
    Timestamp updated_at;

    static tl::expected<Model, DbError> read(const Row& row);
};

// The 17 columns in order.
const std::vector<condition::Column>& columns();
// Built from columns(), so the text and the vector name the same columns.
std::string column_list();

}  // namespace quelm_controller::db::model::ve_template
