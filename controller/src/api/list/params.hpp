// The checked list parameters of one list request, as the repositories take them.
#pragma once

#include "api/schema/list_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelm_controller::api::list {

// One "after" value: a number at an integer sort field, the text as sent everywhere else.
using CursorValue = std::variant<std::string, std::int64_t>;

struct PaginationParams {
    std::vector<schema::SortField> sort;            // requested entries, then the tie-breakers
    std::optional<std::vector<CursorValue>> cursor;  // one value per sort entry
    std::uint16_t limit = 50;                       // 1 to 200
    bool with_count = false;
    bool operator==(const PaginationParams&) const = default;
};

}  // namespace quelm_controller::api::list
