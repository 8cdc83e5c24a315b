// The API's record of one container OS template on one node, its list envelope, and their
// OpenAPI components.
#pragma once

#include "api/schema/list_meta.hpp"
#include "api/schema/ve_request.hpp"
#include "db/model/ct_template.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::api::schema {

struct CtTemplate {
    std::string name;
    std::string node_id;
    std::string description;
    std::string os_type;
    std::string os_distro;
    std::string arch;  // passed on as stored
    bool is_cached = false;
    std::string created_at;  // "2025-07-30T08:05:09.123Z"
    std::string updated_at;

    static CtTemplate from(db::model::ct_template::Model row);
};

struct CtTemplatesResponse {
    std::vector<CtTemplate> templates;
    std::optional<ListMeta> meta;  // left out when absent
};

void serde_write(serde::JsonWriter& w, const CtTemplate& value);
void serde_write(serde::JsonWriter& w, const CtTemplatesResponse& value);

nlohmann::json ct_template_schema();
nlohmann::json ct_templates_response_schema();
// CtTemplate, ListMeta, then what ListMeta refers to.
void ct_templates_response_schemas(Components& out);

}  // namespace quelm_controller::api::schema
