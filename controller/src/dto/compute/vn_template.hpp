// VN templates: the stored template as the repository hands it out, and the create and update
// records that the repository stores (built from API requests in api/schema/vn_template.hpp).
#pragma once

#include <quelm/common/datetime.hpp>
#include <quelm/common/uuid.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quelm_controller::dto::compute {

struct VnTemplate {
    quelm_common::uuid::Uuid id;
    std::string name;
    std::string description;
    nlohmann::json::object_t config;
    quelm_common::datetime::DateTime created_at;
    quelm_common::datetime::DateTime updated_at;
    bool operator==(const VnTemplate&) const = default;
};

struct VnTemplateCreate {
    std::string name;
    std::string description;
    nlohmann::json::object_t config;
};

// A member holds a value exactly when the request carried it.
struct VnTemplateUpdate {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<nlohmann::json::object_t> config;
};

}  // namespace quelm_controller::dto::compute
