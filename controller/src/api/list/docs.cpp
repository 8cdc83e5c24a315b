/*
 * Builds the three query parameters of one list as JSON from its PaginationConfig, so the document
 * lists the sort fields and cursor kinds the list is configured with. The allowed fields give the
 * sort choices and the "after" alternatives, the default sort gives the example, and a small
 * lambda wraps each schema in the common parameter form.
 */
#include "api/list/docs.hpp"

namespace quelm_controller::api::list {

using nlohmann::json;

json pagination_params_doc(const PaginationConfig& config) {
    json sort_values = json::array();
    // Two enum entries per allowed field, in configuration order: fields A and B give A:asc,
    // A:desc, B:asc, B:desc.
    for (auto f : config.allowed()) {
        sort_values.push_back(std::string(field::key(f)) + ":asc");
        sort_values.push_back(std::string(field::key(f)) + ":desc");
    }
    json sort_example = json::array();
    for (auto f : config.default_sort()) sort_example.push_back(std::string(field::key(f)) + ":asc");

    // One alternative per kind present, in the order string, integer, date-time.
    bool present[3] = {false, false, false};
    // The kind's enum value is the index, so the array needs one slot per FieldType. Dereferencing
    // is sound because a field is in allowed() only once its type has been set.
    for (auto f : config.allowed()) present[static_cast<int>(*config.type_of(f))] = true;
    json alternatives = json::array();
    if (present[static_cast<int>(FieldType::String)]) alternatives.push_back({{"type", "string"}});
    if (present[static_cast<int>(FieldType::Integer)]) alternatives.push_back({{"type", "integer"}});
    if (present[static_cast<int>(FieldType::DateTime)])
        alternatives.push_back({{"type", "string"}, {"format", "date-time"}});

    auto param = [](const char* name, const char* description, json schema) {
        return json{{"name", name}, {"in", "query"}, {"description", description}, {"required", false},
                    {"schema", std::move(schema)}};
    };
    // The limits 50, 1 and 200 repeat the ones parse_pagination_query applies and must change with
    // them. Examples are nested because "sort" and "after" are themselves arrays.
    return json::array({
        param("sort", "Sort fields in format 'field:direction'. Can be specified multiple times for multi-field sorting.",
              {{"type", "array"},
               {"items", {{"type", "string"}, {"enum", sort_values}}},
               {"examples", json::array({sort_example})}}),
        param("after",
              "Pagination cursor values matching sort field order. Can be specified multiple times to match the "
              "number of sort fields.",
              {{"type", "array"},
               {"items", {{"oneOf", alternatives}}},
               {"minItems", 1},
               {"maxItems", config.allowed().size()},
               {"examples", json::array({json::array({"value1", "value2"})})}}),
        param("limit", "Maximum number of items to return (default: 50, max: 200)",
              {{"type", "integer"}, {"default", 50}, {"minimum", 1.0}, {"maximum", 200.0},
               {"examples", json::array({10})}}),
    });
}

}  // namespace quelm_controller::api::list
