// The API's records of VN templates: the validated name, the create and partial-update
// bodies, the template as the API returns it, the list envelope, and their OpenAPI
// components.
#pragma once

#include "api/schema/list_meta.hpp"
#include "api/schema/ve_request.hpp"
#include "dto/compute/vn_template.hpp"

#include <quelm/common/serde/record.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {

// A name without Unicode White_Space at either end, never empty.
struct VnName {
    std::string text;
    bool operator==(const VnName&) const = default;
};

inline constexpr std::string_view kEmptyVnName = "VN template name cannot be empty";

struct CreateVnTemplateRequest {
    VnName name;
    std::string description;          // "" when absent; null refused
    nlohmann::json::object_t config;  // {} when absent; null refused
};

// Absent and null members alike leave the stored value unchanged.
struct UpdateVnTemplateRequest {
    std::optional<VnName> name;
    std::optional<std::string> description;
    std::optional<nlohmann::json::object_t> config;
};

// The request's values, the description without white space at either end.
dto::compute::VnTemplateCreate to_vn_template_create(const CreateVnTemplateRequest& request);
// The members the request carried, a description without white space at either end.
dto::compute::VnTemplateUpdate to_vn_template_update(const UpdateVnTemplateRequest& request);

// The stored template as the API returns it: written with `config` sorted by key at every
// level and the times in RFC 3339 UTC.
struct VnTemplate : dto::compute::VnTemplate {
    static VnTemplate from(const dto::compute::VnTemplate& value) { return VnTemplate{value}; }
};

struct VnTemplatesResponse {
    std::vector<VnTemplate> vn_templates;
    std::optional<ListMeta> meta;  // left out when absent
};

const serde::Record<CreateVnTemplateRequest>& serde_record(serde::tag<CreateVnTemplateRequest>);
const serde::Record<UpdateVnTemplateRequest>& serde_record(serde::tag<UpdateVnTemplateRequest>);

void serde_write(serde::JsonWriter& w, const VnTemplate& value);
void serde_write(serde::JsonWriter& w, const VnTemplatesResponse& value);

// ---- OpenAPI components ("VnTemplate" itself is one of the document's fixed components)

nlohmann::json vn_name_schema();
nlohmann::json vn_templates_response_schema();
nlohmann::json create_vn_template_request_schema();
nlohmann::json update_vn_template_request_schema();
// "VnName", which both request schemas refer to.
void vn_template_request_schemas(Components& out);

}  // namespace quelm_controller::api::schema

namespace quelm_common::serde {
// Reads a JSON string, trims it and refuses what is then empty.
template <>
struct ValueReader<quelm_controller::api::schema::VnName> {
    static bool read(Source& src, quelm_controller::api::schema::VnName& out);
};
}  // namespace quelm_common::serde
