/*
 * Classifies database failures for the repositories and builds the condition that resumes a sorted
 * list after a cursor. A unique-key violation becomes a conflict, and other failures keep the
 * whole database error. Cursor values pass through a conversion by kind, then go field by field,
 * in sort order, into two conditions that the caller carries from call to call.
 */
#include "db/repository/error.hpp"

#include <nlohmann/json.hpp>

namespace quelm_controller::db::repository {

RepositoryError RepositoryError::map_sql_error(DbError error) {
    if (error.kind == ErrorKind::UniqueViolation) return RepositoryError(Conflict{std::move(error.message)});
    return RepositoryError(Database{std::move(error)});
}

std::string RepositoryError::display() const {
    struct Visitor {
        std::string operator()(const Database& d) const { return "Database error: " + d.error.display(); }
        std::string operator()(const NotFound&) const { return "Not found"; }
        std::string operator()(const Conflict& c) const { return "Conflict: " + c.message; }
        std::string operator()(const InvalidInput&) const { return "Invalid input"; }
    };
    return std::visit(Visitor{}, v_);
}

std::optional<Value> cursor_value(const nlohmann::json& value, CursorKind kind) {
    // Numbers, null and other JSON types stop here, since get_ref to a string throws on them.
    if (!value.is_string()) return std::nullopt;
    return cursor_text_value(value.get_ref<const std::string&>(), kind);
}

std::optional<Value> cursor_text_value(const std::string& text, CursorKind kind) {
    switch (kind) {
        case CursorKind::Text: return Value(text);
        case CursorKind::Uuid: {
            auto id = quelm_common::uuid::parse(text);
            if (!id) return std::nullopt;
            return Value(*id);
        }
        case CursorKind::DateTime: {
            auto at = quelm_common::datetime::parse_rfc3339(text);
            if (!at) return std::nullopt;
            return Value(*at);
        }
    }
    return std::nullopt;
}

void apply_cursor_condition(condition::Condition& continuation, condition::Condition& prefix, condition::Order order,
                            condition::Column column, const Value& value) {
    using namespace condition;
    // The copy is taken before this column's equality joins the prefix; otherwise the alternative
    // would ask for column = value and column > value at once. For name, id ascending after ("b",
    // 7), two calls give: name > "b" OR (name = "b" AND id > 7).
    auto alternative = prefix;
    alternative.add(order == Order::Asc ? gt(column, value) : lt(column, value));
    continuation.add(std::move(alternative));
    prefix.add(eq(column, value));
}

}  // namespace quelm_controller::db::repository
