// VN templates: the stored template as the repository hands it out, and the create and update
// records built from API requests.
#pragma once

#include <quelm/common/datetime.hpp>
#include <quelm/common/uuid.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quelm_controller::api::schema {
struct CreateVnTemplateRequest;
struct UpdateVnTemplateRequest;
}  // namespace quelm_controller::api::schema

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

    // The request's values, the description without white space at either end.
    static VnTemplateCreate from(const api::schema::CreateVnTemplateRequest& request);
};

// A member holds a value exactly when the request carried it.
struct VnTemplateUpdate {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<nlohmann::json::object_t> config;

    // The members the request carried, a description without white space at either end.
    static VnTemplateUpdate from(const api::schema::UpdateVnTemplateRequest& request);
};

}  // namespace quelm_controller::dto::compute
