#include "db/repository/page.hpp"

namespace quelm_controller::db::repository {

namespace {

const SortColumn* find(std::span<const SortColumn> known, std::string_view field) {
    for (const auto& k : known)
        if (k.field == field) return &k;
    return nullptr;
}

std::optional<Value> usable(const nlohmann::json& value, SortColumn::Kind kind) {
    switch (kind) {
        case SortColumn::Kind::Text: return cursor_value(value, CursorKind::Text);
        case SortColumn::Kind::Uuid: return cursor_value(value, CursorKind::Uuid);
        case SortColumn::Kind::DateTime: return cursor_value(value, CursorKind::DateTime);
        case SortColumn::Kind::Integer:
            if (value.is_number_integer()) return Value(value.get<std::int64_t>());
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

tl::expected<void, DbError> apply_page(condition::Select& select, const PageParams& page,
                                       std::span<const SortColumn> known) {
    if (page.cursor) {
        if (page.cursor->size() != page.sort.size())
            return tl::unexpected(DbError::custom("Cursor length must match sort fields length"));
        auto continuation = condition::Condition::any();
        auto prefix = condition::Condition::all();
        for (std::size_t i = 0; i < page.sort.size(); ++i) {
            const auto* column = find(known, page.sort[i].field);
            if (!column) continue;
            auto value = usable((*page.cursor)[i], column->kind);
            if (!value) continue;
            apply_cursor_condition(continuation, prefix, page.sort[i].order, column->column, *value);
        }
        select.where(std::move(continuation));
    }
    for (const auto& s : page.sort)
        if (const auto* column = find(known, s.field)) select.order_by(column->column, s.order);
    select.limit(page.limit);
    return {};
}

}  // namespace quelm_controller::db::repository
