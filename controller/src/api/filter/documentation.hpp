// The OpenAPI query parameters of a query record's filter members: one parameter per member,
// named by its key, described by the kind of its filter value.
#pragma once

#include "api/filter/value.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quelm_controller::api::filter::documentation {

inline constexpr std::string_view kStringDescription =
    "Filter field in format '[op:]value1[,value2]'. Possible ops: eq, contains, in. Default op is eq";
inline constexpr std::string_view kEnumDescription =
    "Filter field in format '[op:]value1[,value2]'. Possible ops: eq, in. Default op is eq. Possible values: ";
inline constexpr std::string_view kComparableDescription =
    "Filter field in format '[op:]value'. Possible ops: eq, lt, le, gt, ge. Default op is eq";
inline constexpr std::string_view kAnyString = "[any string]";

// {"type": "string", "examples": ["eq:" + example]}.
nlohmann::json get_schema_impl(std::string_view example);
// {"name", "in": "query", "description", "required": false, "schema"}.
nlohmann::json filter_param(std::string_view name, std::string description, std::string_view example);

// The value list of a closed set and its first value; "[any string]" for free text.
template <typename T>
struct ValueDocumentation {
    static std::string to_doc() {
        std::string out;
        for (auto t : EnumText<T>::texts()) {
            if (!out.empty()) out += ", ";
            out += t;
        }
        return out;
    }
    static std::string_view example() { return EnumText<T>::texts().front(); }
};
template <>
struct ValueDocumentation<std::string> {
    static std::string to_doc() { return std::string(kAnyString); }
    static std::string_view example() { return kAnyString; }
};

template <typename V>
struct FilterDoc;

template <>
struct FilterDoc<StringFilterValue> {
    static nlohmann::json get_param(std::string_view name) {
        return filter_param(name, std::string(kStringDescription), kAnyString);
    }
};

template <typename T>
struct FilterDoc<EnumFilterValue<T>> {
    static nlohmann::json get_param(std::string_view name) {
        return filter_param(name, std::string(kEnumDescription) + ValueDocumentation<T>::to_doc(),
                            ValueDocumentation<T>::example());
    }
};

template <>
struct FilterDoc<DateTimeFilterValue> {
    static nlohmann::json get_param(std::string_view name);
};

// The folder that appends one parameter per member, in member order.
class ApiDocFolder {
public:
    template <typename Field, typename V>
    void fold_field(Field field, const std::optional<V>&) {
        params_.push_back(FilterDoc<V>::get_param(key(field)));
    }
    nlohmann::json take() && { return std::move(params_); }

private:
    nlohmann::json params_ = nlohmann::json::array();
};

// The filter parameters of `Record`.
template <typename Record>
nlohmann::json filter_params() {
    return Record{}.struct_fold(ApiDocFolder{}).take();
}

}  // namespace quelm_controller::api::filter::documentation
