/*
 * Carries a container template from its database row to the API answer and describes that answer
 * for the OpenAPI document. CtTemplate::from makes the record, the serde_write overloads write it
 * and the list around it, and the schema functions state the same shape. Nothing ties writer and
 * schema together, so a member added, renamed or made optional must be changed in both.
 */
#include "api/schema/ct_template.hpp"

#include "api/openapi.hpp"
#include "api/schema/property.hpp"
#include "api/schema/vn.hpp"

#include <quelm/common/datetime.hpp>
#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::schema {

using nlohmann::json;

// The row is taken by value and its members are moved out, so a caller that is done with a row can
// move it in and spare the copies.
CtTemplate CtTemplate::from(db::model::ct_template::Model row) {
    CtTemplate t;
    t.name = std::move(row.name);
    t.node_id = std::move(row.node_id);
    t.description = std::move(row.description);
    t.os_type = std::move(row.os_type);
    t.os_distro = std::move(row.os_distro);
    t.arch = std::move(row.arch);
    t.is_cached = row.is_cached;
    // Times become text here, so the writer below needs no knowledge of the database's timestamp
    // type.
    t.created_at = quelm_common::datetime::format_millis_utc(row.created_at);
    t.updated_at = quelm_common::datetime::format_millis_utc(row.updated_at);
    return t;
}

void serde_write(serde::JsonWriter& w, const CtTemplate& value) {
    w.begin_object();
    w.member("name", value.name);
    w.member("node_id", value.node_id);
    w.member("description", value.description);
    w.member("os_type", value.os_type);
    w.member("os_distro", value.os_distro);
    w.member("arch", value.arch);
    w.member("is_cached", value.is_cached);
    w.member("created_at", value.created_at);
    w.member("updated_at", value.updated_at);
    w.end_object();
}

void serde_write(serde::JsonWriter& w, const CtTemplatesResponse& value) {
    w.begin_object();
    w.member("templates", value.templates);
    // An absent "meta" is left out of the object, not written as null, while "templates" is
    // written even for an empty list. This is why the response schema requires only "templates".
    if (value.meta) w.member("meta", *value.meta);
    w.end_object();
}

namespace p = property;

json ct_template_schema() {
    return p::object({{"name", p::of_type("string", false, "Template name")},
                      {"node_id", p::of_type("string", false, "Node ID where template is located")},
                      {"description", p::of_type("string", false, "Template description")},
                      {"os_type", p::of_type("string", false, "Operating system type")},
                      {"os_distro", p::of_type("string", false, "Operating system distribution")},
                      {"arch", p::of_type("string", false, "Architecture (UNKNOWN, ARCH_32, ARCH_64)")},
                      {"is_cached", p::of_type("boolean", false, "Whether template is cached locally")},
                      {"created_at", p::of_type("string", false, "Template creation timestamp")},
                      {"updated_at", p::of_type("string", false, "Template last update timestamp")}},
                     {"name", "node_id", "description", "os_type", "os_distro", "arch", "is_cached", "created_at",
                      "updated_at"},
                     "Container template information");
}

json ct_templates_response_schema() {
    return p::object({{"templates", p::list_of("CtTemplate", false, "List of container templates")},
                      {"meta", p::nullable_ref("ListMeta", "Pagination metadata (optional)")}},
                     {"templates"}, "Container templates response");
}

// Appends to `out` without clearing it, so several modules can fill one list. It supplies the
// schemas the response refers to, and the name "CtTemplate" must match the one given to list_of
// above, or the reference points nowhere.
void ct_templates_response_schemas(Components& out) {
    out.push_back({"CtTemplate", ct_template_schema()});
    list_meta_schemas(out);
}

}  // namespace quelm_controller::api::schema
