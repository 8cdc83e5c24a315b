/*
 * Reads the create and update bodies of VN templates, converts them to the values used by the
 * compute layer, and writes templates back as JSON. A name is trimmed and checked while it is
 * being parsed, whereas a description is trimmed only in the conversion functions. A config passes
 * through as an object with arbitrary content. The schema functions describe the same bodies for
 * the OpenAPI document.
 */
#include "api/schema/vn_template.hpp"

#include "api/list/pagination.hpp"
#include "api/openapi.hpp"
#include "api/schema/property.hpp"

#include <map>

namespace quelm_common::serde {

// Assigns `out` only once the text has passed, so a refused name leaves it unchanged. "  lab " is
// read as "lab".
bool ValueReader<quelm_controller::api::schema::VnName>::read(Source& src, quelm_controller::api::schema::VnName& out) {
    std::string text;
    if (!src.read_string(text, msg::a_string)) return false;
    const auto trimmed = quelm_controller::api::list::trim_white_space(text);
    // Tested after trimming, so a name made only of blanks is refused just like "".
    if (trimmed.empty()) {
        src.fail_data(std::string(quelm_controller::api::schema::kEmptyVnName));
        return false;
    }
    out.text = std::string(trimmed);
    return true;
}

}  // namespace quelm_common::serde

namespace quelm_controller::api::schema {

using nlohmann::json;

namespace {

// A JSON object of any values; a key given twice keeps its last value.
bool read_config(serde::Source& src, json::object_t& out) {
    // Members are gathered in a local map first, so a failed read returns before `out` is touched.
    std::map<std::string, json> members;
    if (!serde::read_value(src, members)) return false;
    out.clear();
    // The map's keys are already unique and `out` was cleared, so emplace never skips a member.
    for (auto& [key, value] : members) out.emplace(key, std::move(value));
    return true;
}

// Tells null from an object before reading: null clears `out` and consumes the value, while a
// source error stops the read.
bool read_optional_config(serde::Source& src, std::optional<json::object_t>& out) {
    switch (src.take_null()) {
        case serde::Source::Peek::null: out.reset(); return true;
        case serde::Source::Peek::error: return false;
        case serde::Source::Peek::value: break;
    }
    // Creates an empty object to read into, so a body with {} ends up as a present, empty config,
    // unlike null. If the read then fails, that empty object remains, so callers must go by the
    // returned flag.
    out.emplace();
    return read_config(src, *out);
}

}  // namespace

// The defaulted members let a body holding nothing but a name through. `config` names read_config
// as its own reader.
const serde::Record<CreateVnTemplateRequest>& serde_record(serde::tag<CreateVnTemplateRequest>) {
    using T = CreateVnTemplateRequest;
    static const serde::Record<T> record(
        "CreateVnTemplateRequest",
        {serde::field<&T::name>("name"), serde::field<&T::description>("description", serde::Presence::defaulted),
         serde::field<&T::config, read_config>("config", serde::Presence::defaulted)});
    return record;
}

// The members are optionals, so to_vn_template_update can tell a member that was not sent from one
// sent empty.
const serde::Record<UpdateVnTemplateRequest>& serde_record(serde::tag<UpdateVnTemplateRequest>) {
    using T = UpdateVnTemplateRequest;
    static const serde::Record<T> record("UpdateVnTemplateRequest",
                                         {serde::field<&T::name>("name"), serde::field<&T::description>("description"),
                                          serde::field<&T::config, read_optional_config>("config")});
    return record;
}

void serde_write(serde::JsonWriter& w, const VnTemplate& value) {
    w.begin_object();
    w.member("id", value.id.to_string());
    w.member("name", value.name);
    w.member("description", value.description);
    // A generic value: members sorted by key at every level.
    w.member("config", json(value.config));
    w.member("created_at", quelm_common::datetime::format_rfc3339(value.created_at.to_utc()));
    w.member("updated_at", quelm_common::datetime::format_rfc3339(value.updated_at.to_utc()));
    w.end_object();
}

void serde_write(serde::JsonWriter& w, const VnTemplatesResponse& value) {
    w.begin_object();
    w.member("vn_templates", value.vn_templates);
    // Unlike VnsResponse, which writes null, this envelope drops the key when there is no meta.
    if (value.meta) w.member("meta", *value.meta);
    w.end_object();
}

namespace p = property;

namespace {

// The empty additionalProperties schema accepts values of any type. With `nullable`, the type
// becomes the array ["object", "null"] instead of a single string.
json free_object(std::string_view description, bool nullable = false) {
    json schema = {{"type", nullable ? json::array({"object", "null"}) : json("object")},
                   {"propertyNames", {{"type", "string"}}},
                   {"additionalProperties", json::object()}};
    schema["description"] = description;
    return schema;
}

}  // namespace

json vn_name_schema() { return json{{"type", "string"}, {"description", "VN name with validation (non-empty, trimmed)"}}; }

json vn_templates_response_schema() {
    return p::object({{"vn_templates", p::list_of("VnTemplate", false, "List of VN templates")},
                      {"meta", p::nullable_ref("ListMeta", "List metadata (pagination info)")}},
                     {"vn_templates"}, "VN Templates list response with cursor-based pagination");
}

// Only the name is required, in line with the defaulted members of the request's record.
json create_vn_template_request_schema() {
    return p::object({{"name", p::ref("VnName", "VN template name (globally unique, required)")},
                      {"description", p::of_type("string", false, "Template description (optional)")},
                      {"config", free_object("Flexible JSON configuration (arbitrary key-value pairs)")}},
                     {"name"}, "Request to create a new VN template");
}

// Nothing is required: {} is a valid body that changes nothing.
json update_vn_template_request_schema() {
    return p::object({{"name", p::nullable_ref("VnName", "Updated name (optional)")},
                      {"description", p::of_type("string", true, "Updated description (optional)")},
                      {"config", free_object("Updated JSON configuration (optional)", true)}},
                     {}, "Request to update an existing VN template");
}

void vn_template_request_schemas(Components& out) { out.push_back({"VnName", vn_name_schema()}); }

namespace {

std::string trimmed(std::string_view text) { return std::string(list::trim_white_space(text)); }

}  // namespace

// The name is copied as it is because its reader has already trimmed it; the description is
// trimmed here.
dto::compute::VnTemplateCreate to_vn_template_create(const CreateVnTemplateRequest& request) {
    return dto::compute::VnTemplateCreate{request.name.text, trimmed(request.description), request.config};
}

dto::compute::VnTemplateUpdate to_vn_template_update(const UpdateVnTemplateRequest& request) {
    dto::compute::VnTemplateUpdate update;
    if (request.name) update.name = request.name->text;
    // A description of blanks becomes "", which is still a present value and so differs from
    // leaving the member out.
    if (request.description) update.description = trimmed(*request.description);
    update.config = request.config;
    return update;
}

}  // namespace quelm_controller::api::schema
