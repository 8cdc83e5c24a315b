/*
 * Turns the metadata block of a list answer into JSON and describes the same shape as schema
 * components. The writers nest by overload: the block's sort list leads to the sort entry overload
 * and, through it, to the direction overload. The components mirror this with references, from
 * ListMeta to SortField and on to Field and SortDirection, so a document that uses the first needs
 * the others too.
 */
#include "api/schema/list_meta.hpp"

#include "api/openapi.hpp"

#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::schema {

void serde_write(quelm_common::serde::JsonWriter& w, SortDirection value) { w.value(text(value)); }

void serde_write(quelm_common::serde::JsonWriter& w, const SortField& value) {
    w.begin_object();
    w.member("field", field::key(value.field));
    w.member("direction", value.direction);
    w.end_object();
}

void serde_write(quelm_common::serde::JsonWriter& w, const ListMeta& value) {
    w.begin_object();
    w.member("limit", value.limit);
    w.member("count", value.count);
    w.member("cursor", value.cursor);
    w.member("sort", value.sort);
    w.end_object();
}

}  // namespace quelm_controller::api::schema

namespace quelm_controller::api::components {

using nlohmann::json;

// `count` and `cursor` may be null and are not in "required", though the writer above puts both
// keys out in every block.
json list_meta() {
    return json{
        {"type", "object"},
        {"description", "List metadata for cursor-based pagination"},
        {"required", json::array({"limit", "sort"})},
        {"properties",
         {{"limit",
           {{"type", "integer"}, {"format", "int32"}, {"minimum", 0}, {"description", "Number of items requested"}}},
          {"count",
           {{"type", json::array({"integer", "null"})},
            {"format", "int64"},
            {"minimum", 0},
            {"description", "Number of items in the current page"}}},
          {"cursor",
           {{"type", json::array({"array", "null"})},
            {"items", {{"type", "string"}}},
            {"description", "Marker for the next page (sort field values as separate parameters)"}}},
          {"sort",
           {{"type", "array"},
            {"items", ref("SortField")},
            {"description", "Sort configuratio   n used for this query"}}}}}};
}

json sort_field() {
    json field_ref = ref("Field");
    field_ref["description"] = "Field name to sort by";
    json direction_ref = ref("SortDirection");
    direction_ref["description"] = "Sort direction";
    return json{{"type", "object"},
                {"description", "Sort field configuration"},
                {"required", json::array({"field", "direction"})},
                {"properties", {{"field", field_ref}, {"direction", direction_ref}}}};
}

// The enum is filled from field::kKeys when the function is called, so a key added there appears
// in the schema without a change here.
json field() {
    json keys = json::array();
    for (auto k : field::kKeys) keys.push_back(k);
    return json{{"type", "string"},
                {"enum", keys},
                {"description", "Shared field keys across services for pagination and sorting"}};
}

// The two names are repeated by hand and must stay equal to what text(SortDirection) returns.
json sort_direction() {
    return json{{"type", "string"}, {"enum", json::array({"asc", "desc"})}, {"description", "Sort direction"}};
}

}  // namespace quelm_controller::api::components
