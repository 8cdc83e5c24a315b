// The API's record of one unified template (container OS templates and VE templates merged,
// each with the places where it exists), its list envelope, and their OpenAPI components.
#pragma once

#include "api/schema/list_meta.hpp"
#include "api/schema/ve_request.hpp"
#include "db/repository/template.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace quelm_controller::api::schema {

// name, description, os_distro, kind ("CT_OS_TEMPLATE", "CT_VE_TEMPLATE", "VM_VE_TEMPLATE",
// "VE_TEMPLATE") and objects ([{"id", "node_id"}, ...], written as held).
using Template = db::repository::template_::Template;

struct TemplatesResponse {
    std::vector<Template> templates;
    std::optional<ListMeta> meta;  // left out when absent
};

void serde_write(serde::JsonWriter& w, const TemplatesResponse& value);

nlohmann::json template_schema();
nlohmann::json templates_response_schema();
// Template, ListMeta, then what ListMeta refers to.
void templates_response_schemas(Components& out);

}  // namespace quelm_controller::api::schema

namespace quelm_controller::db::repository::template_ {
void serde_write(quelm_common::serde::JsonWriter& w, const Template& value);
}
