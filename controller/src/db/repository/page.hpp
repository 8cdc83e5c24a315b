// Keyset pages shared by the list queries: sort fields, cursor values and the limit turned
// into the keyset condition, ORDER BY and LIMIT of a select.
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/repository/error.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::db::repository {

// One sort entry of a list request: a field key ("name", "uuid", ...) and its direction.
struct SortField {
    std::string field;
    condition::Order order = condition::Order::Asc;
};

// The parsed list parameters: sort fields in order, the cursor values if any, the limit.
struct PageParams {
    std::vector<SortField> sort;
    std::optional<std::vector<nlohmann::json>> cursor;
    std::uint16_t limit = 50;
};

// A field that a list sorts by, its column and how its cursor value reads.
struct SortColumn {
    enum class Kind { Text, Uuid, DateTime, Integer };
    std::string_view field;
    condition::Column column;
    Kind kind = Kind::Text;
};

// Checks the cursor length, ANDs the keyset condition over the known sort fields into the
// select, orders by them and sets the limit. Fields not in `known` are skipped.
tl::expected<void, DbError> apply_page(condition::Select& select, const PageParams& page,
                                       std::span<const SortColumn> known);

}  // namespace quelm_controller::db::repository
