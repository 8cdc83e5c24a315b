// The list query of the paged lists: the query record ("sort", "after", "limit",
// "with_count"), the per-list configuration of sortable fields, and the parser that turns
// the query into checked list parameters.
#pragma once

#include "api/field.hpp"
#include "api/list/params.hpp"
#include "api/schema/list_meta.hpp"

#include <quelm/common/serde/query.hpp>

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelm_controller::api::list {

// The list query as read from the query string.
struct PaginationQuery {
    std::vector<std::string> sort;   // one per "sort" key, in order, empty values kept
    std::vector<std::string> after;  // one per "after" key, in order, empty values kept
    std::optional<std::uint16_t> limit;
    std::optional<bool> with_count;

    // Whether the request named "sort", "after" or "limit" (the lists' rule for sending
    // their metadata): taken as read, so a "sort" with an empty value counts.
    bool names_paging() const { return !sort.empty() || !after.empty() || limit.has_value(); }

    // Unknown keys are skipped; a bad "limit" or "with_count", either given twice, or a value
    // with a NUL byte fails at its key.
    static tl::expected<PaginationQuery, quelm_common::serde::QueryError> read(
        const quelm_common::serde::QueryPairs& pairs);
};

// How the cursor value at a sort field reads.
enum class FieldType { String, Integer, DateTime };

class PaginationConfig {
public:
    // A field given twice keeps its first place and its last kind. Cannot fail.
    PaginationConfig(std::initializer_list<std::pair<field::Field, FieldType>> fields,
                     std::initializer_list<field::Field> default_sort,
                     schema::SortDirection default_direction = schema::SortDirection::asc);

    const std::vector<field::Field>& allowed() const { return allowed_; }
    const std::vector<field::Field>& default_sort() const { return default_sort_; }
    schema::SortDirection default_direction() const { return default_direction_; }
    // The kind of an allowed field; none for a field the list does not allow.
    std::optional<FieldType> type_of(field::Field f) const;
    bool allows(field::Field f) const { return type_of(f).has_value(); }

    // The allowed keys in order, joined with ", ".
    std::string valid_fields_string() const;

private:
    std::vector<field::Field> allowed_;
    std::array<std::optional<FieldType>, field::kKeys.size()> types_{};
    std::vector<field::Field> default_sort_;
    schema::SortDirection default_direction_;
};

// `s` without the Unicode White_Space at either end (the text is UTF-8).
std::string_view trim_white_space(std::string_view s);

// The sort list of a request: its entries (trimmed, blank ones skipped), then each default
// field it does not name; or the message of the first bad entry.
tl::expected<std::vector<schema::SortField>, std::string> parse_sort_fields(const std::vector<std::string>& entries,
                                                                            const PaginationConfig& config);

// Sort list, page size (absent 50, 0 → 1, 200 and more → 200) and the "after" values typed
// by their fields; or the message of the first failure.
tl::expected<PaginationParams, std::string> parse_pagination_query(const PaginationQuery& query,
                                                                   const PaginationConfig& config);

}  // namespace quelm_controller::api::list
