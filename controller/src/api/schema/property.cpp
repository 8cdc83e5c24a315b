/*
 * Builds schema fragments as JSON objects in layers: of_type sets the type and description, and
 * the integer and list builders start from its result and add their own members. References come
 * from components::ref, and object gathers finished fragments under "properties".
 */
#include "api/schema/property.hpp"

#include "api/openapi.hpp"

namespace quelm_controller::api::schema::property {

using nlohmann::json;

namespace {

// Changes `schema` in place and returns the same object; the builders return by value, so the
// result is copied out before their local ends.
json& describe(json& schema, std::string_view description) {
    if (!description.empty()) schema["description"] = description;
    return schema;
}

json type_of(std::string_view type, bool nullable) {
    return nullable ? json::array({type, "null"}) : json(type);
}

}  // namespace

json of_type(std::string_view type, bool nullable, std::string_view description) {
    json schema{{"type", type_of(type, nullable)}};
    return describe(schema, description);
}

json unsigned_integer(std::string_view format, bool nullable, std::string_view description) {
    json schema = of_type("integer", nullable, description);
    if (!format.empty()) schema["format"] = format;
    schema["minimum"] = 0;
    return schema;
}

json string_list(bool nullable, std::string_view description) {
    json schema = of_type("array", nullable, description);
    schema["items"] = json{{"type", "string"}};
    return schema;
}

json list_of(std::string_view component, bool nullable, std::string_view description) {
    json schema = of_type("array", nullable, description);
    schema["items"] = components::ref(component);
    return schema;
}

json ref(std::string_view component, std::string_view description) {
    // The qualified name matters: a plain ref(component) would find this function itself and
    // recurse without end.
    json schema = components::ref(component);
    return describe(schema, description);
}

// The description sits inside the reference branch, not beside "oneOf".
json nullable_ref(std::string_view component, std::string_view description) {
    return json{{"oneOf", json::array({json{{"type", "null"}}, ref(component, description)})}};
}

json object(json properties, std::initializer_list<std::string_view> required, std::string_view description) {
    json schema{{"type", "object"}};
    if (required.size() > 0) {
        json list = json::array();
        for (auto name : required) list.push_back(name);
        schema["required"] = std::move(list);
    }
    // A null `properties`, as {} gives, counts as empty too and is left out.
    if (!properties.empty()) schema["properties"] = std::move(properties);
    return describe(schema, description);
}

}  // namespace quelm_controller::api::schema::property
