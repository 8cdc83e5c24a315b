/*
 * Reduces a query key's group to one usable value, no value or an error, before any operator is
 * parsed.
 */
#include "api/filter/struct_fold.hpp"

namespace quelm_controller::api::filter {

tl::expected<std::optional<std::string_view>, quelm_common::serde::QueryError> member_value(
    const quelm_common::serde::QueryGroup& group) {
    // Counted before the empty check, so a key repeated with empty values is still refused.
    if (group.values.size() != 1)
        return tl::unexpected(
            quelm_common::serde::QueryError{group.key, std::string(quelm_common::serde::unsupported_value)});
    std::string_view value = group.values.front();
    // Only a wholly empty value means no filter; eq: goes on with an empty operand.
    if (value.empty()) return std::optional<std::string_view>{};
    if (value.find('\0') != std::string_view::npos)
        return tl::unexpected(quelm_common::serde::QueryError{group.key, std::string(kNulByte)});
    return std::optional<std::string_view>(value);
}

}  // namespace quelm_controller::api::filter
