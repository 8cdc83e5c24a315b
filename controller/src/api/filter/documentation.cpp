/*
 * Assembles OpenAPI query parameters as JSON, with the filter's example placed inside a string
 * schema. The date-time variant supplies its own example and passes it through the same
 * filter_param as the other kinds.
 */
#include "api/filter/documentation.hpp"

#include <quelm/common/datetime.hpp>

namespace quelm_controller::api::filter::documentation {

// The operator prefix is added here, so callers pass a bare value: abc becomes eq:abc.
nlohmann::json get_schema_impl(std::string_view example) {
    return nlohmann::json{{"type", "string"}, {"examples", nlohmann::json::array({"eq:" + std::string(example)})}};
}

nlohmann::json filter_param(std::string_view name, std::string description, std::string_view example) {
    return nlohmann::json{{"name", name},
                          {"in", "query"},
                          {"description", std::move(description)},
                          {"required", false},
                          {"schema", get_schema_impl(example)}};
}

// The example is formatted on the first call and reused afterwards.
nlohmann::json FilterDoc<DateTimeFilterValue>::get_param(std::string_view name) {
    // The largest date-time, written with its numeric zero offset.
    static const std::string example =
        quelm_common::datetime::format_rfc3339_numeric_offset(quelm_common::datetime::DateTime::max());
    return filter_param(name, std::string(kComparableDescription), example);
}

}  // namespace quelm_controller::api::filter::documentation
