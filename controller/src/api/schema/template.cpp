/*
 * Writes unified templates and their list envelope as JSON and builds the OpenAPI schemas for the
 * same bodies. The writers and the schemas name their members separately, so a member added or
 * renamed in one must be changed by hand in the other.
 */
#include "api/schema/template.hpp"

#include "api/openapi.hpp"
#include "api/schema/property.hpp"
#include "api/schema/vn.hpp"

#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::db::repository::template_ {

// Stands in Template's own namespace because argument-dependent lookup searches there; the alias
// in api::schema does not add that namespace to the search.
void serde_write(quelm_common::serde::JsonWriter& w, const Template& value) {
    w.begin_object();
    w.member("name", value.name);
    w.member("description", value.description);
    w.member("os_distro", value.os_distro);
    w.member("kind", value.kind);
    w.member("objects", value.objects);
    w.end_object();
}

}  // namespace quelm_controller::db::repository::template_

namespace quelm_controller::api::schema {

using nlohmann::json;

void serde_write(serde::JsonWriter& w, const TemplatesResponse& value) {
    w.begin_object();
    w.member("templates", value.templates);
    // Without a meta the key itself is missing, which is why the schema below requires only
    // "templates".
    if (value.meta) w.member("meta", *value.meta);
    w.end_object();
}

namespace p = property;

json template_schema() {
    return p::object({{"name", p::of_type("string", false, "Template name")},
                      {"description", p::of_type("string", false, "Template description")},
                      {"os_distro", p::of_type("string", false, "Operating system distribution")},
                      {"kind", p::of_type("string", false, "Template type (\"CT\" or \"VE\")")},
                      {"objects", json{{"description", "List of node IDs where this template can be found"}}}},
                     {"name", "description", "os_distro", "kind", "objects"},
                     "Unified template information (combines CT and VE templates)");
}

json templates_response_schema() {
    return p::object({{"templates", p::list_of("Template", false, "List of unified templates")},
                      {"meta", p::nullable_ref("ListMeta", "Pagination metadata (optional)")}},
                     {"templates"}, "Unified templates response");
}

// Adds what the envelope refers to, not the envelope itself, which comes from
// templates_response_schema.
void templates_response_schemas(Components& out) {
    out.push_back({"Template", template_schema()});
    list_meta_schemas(out);
}

}  // namespace quelm_controller::api::schema
