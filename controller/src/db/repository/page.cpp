/*
 * Turns a page request into the WHERE, ORDER BY and LIMIT of a select. Sort fields and cursor
 * entries are read in step: entry i of the cursor is converted to the type of the column that sort
 * field i names in the caller's table. A request without a cursor gets only the order and the
 * limit.
 */
#include "db/repository/page.hpp"

#include <optional>

namespace quelm_controller::db::repository {

const SortColumn* find_sort_column(std::span<const SortColumn> known, api::field::Field field) {
    for (const auto& k : known)
        if (k.field == field) return &k;
    return nullptr;
}

std::optional<Value> cursor_value(const CursorValue& value, SortColumn::Kind kind) {
    // An integer entry fits only an Integer column, and a text entry never does, even one made of
    // digits such as "42".
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (kind == SortColumn::Kind::Integer) return Value(*number);
        return std::nullopt;
    }
    const auto& text = std::get<std::string>(value);
    switch (kind) {
        case SortColumn::Kind::Text: return cursor_text_value(text, CursorKind::Text);
        case SortColumn::Kind::Uuid: return cursor_text_value(text, CursorKind::Uuid);
        case SortColumn::Kind::DateTime: return cursor_text_value(text, CursorKind::DateTime);
        case SortColumn::Kind::Integer: return std::nullopt;
    }
    return std::nullopt;
}

tl::expected<void, DbError> apply_page(condition::Select& select, const PaginationParams& page,
                                       std::span<const SortColumn> known) {
    if (page.cursor) {
        if (page.cursor->size() != page.sort.size())
            return tl::unexpected(DbError::custom("Cursor length must match sort fields length"));
        auto continuation = condition::Condition::any();
        auto prefix = condition::Condition::all();
        std::optional<condition::Condition> leading;
        for (std::size_t i = 0; i < page.sort.size(); ++i) {
            const auto* column = find_sort_column(known, page.sort[i].field);
            if (!column) continue;
            auto value = cursor_value((*page.cursor)[i], column->kind);
            if (!value) continue;
            const auto order = order_of(page.sort[i].direction);
            // Only the first usable field sets this bound, and it includes equality: sorted
            // ascending by name and uuid with the cursor ("b", u), a row named "b" with a greater
            // uuid still belongs to the page, so the bound is name >= "b", not name > "b".
            if (!leading)
                leading = order == condition::Order::Asc ? condition::ge(column->column, *value)
                                                         : condition::le(column->column, *value);
            apply_cursor_condition(continuation, prefix, order, column->column, *value);
        }
        // The bound on the first field alone, implied by the continuation, lets an index on the
        // sort fields start the scan at the cursor instead of filtering from the first row.
        if (leading) select.where(std::move(*leading));
        select.where(std::move(continuation));
    }
    for (const auto& s : page.sort)
        if (const auto* column = find_sort_column(known, s.field)) select.order_by(column->column, order_of(s.direction));
    select.limit(page.limit);
    return {};
}

}  // namespace quelm_controller::db::repository
