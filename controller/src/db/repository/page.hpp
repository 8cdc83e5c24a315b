// Keyset pages shared by the list queries: sort fields, cursor values and the limit turned
// into the keyset condition, ORDER BY and LIMIT of a select.
#pragma once

#include "api/field.hpp"
#include "api/list/params.hpp"
#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/repository/error.hpp"

#include <tl/expected.hpp>

#include <span>

namespace quelm_controller::db::repository {

using api::list::CursorValue;
using api::list::PaginationParams;
using api::schema::SortField;

// The database order of a sort direction.
constexpr condition::Order order_of(api::schema::SortDirection d) {
    return d == api::schema::SortDirection::asc ? condition::Order::Asc : condition::Order::Desc;
}

// A field that a list sorts by, its column and how its cursor value reads.
struct SortColumn {
    enum class Kind { Text, Uuid, DateTime, Integer };
    api::field::Field field;
    condition::Column column;
    Kind kind = Kind::Text;
};

// The column of `field` among `known`, or null.
const SortColumn* find_sort_column(std::span<const SortColumn> known, api::field::Field field);

// The SQL value of a cursor value at a column of `kind`; nullopt when it does not read as one
// (its sort field is then left out of the keyset condition).
std::optional<Value> cursor_value(const CursorValue& value, SortColumn::Kind kind);

// Checks the cursor length, ANDs the keyset condition over the known sort fields into the
// select, orders by them and sets the limit. Fields not in `known` are skipped.
tl::expected<void, DbError> apply_page(condition::Select& select, const PaginationParams& page,
                                       std::span<const SortColumn> known);

}  // namespace quelm_controller::db::repository
