// The repositories' error and the keyset condition of sorted lists.
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>

namespace quelm_controller::db::repository {

class RepositoryError {
public:
    struct Database {
        DbError error;
    };
    struct NotFound {};
    struct Conflict {
        std::string message;  // the database's own message for the violated unique key
    };
    struct InvalidInput {};
    using Variant = std::variant<Database, NotFound, Conflict, InvalidInput>;

    RepositoryError(Variant v) : v_(std::move(v)) {}

    // A unique-key violation becomes Conflict with the database's message; anything else,
    // foreign-key violations included, stays the database error.
    static RepositoryError map_sql_error(DbError error);

    const Variant& variant() const { return v_; }
    std::string display() const;

private:
    Variant v_;
};

// What a cursor value becomes, chosen by the column it continues.
enum class CursorKind {
    Text,      // used unchanged
    Uuid,      // any standard UUID text form
    DateTime,  // RFC 3339 with any offset, compared in UTC
};

// The SQL value of one cursor value: only a JSON string whose text reads as the kind is
// usable; anything else gives nullopt and its sort field is left out of the condition.
std::optional<Value> cursor_value(const nlohmann::json& value, CursorKind kind);
// The same for a cursor text.
std::optional<Value> cursor_text_value(const std::string& text, CursorKind kind);

// Adds one sort field's share of the keyset condition: the alternative "equal prefix AND
// column op value" to `continuation` (op is > ascending, < descending), then "column = value"
// to `prefix`. `continuation` starts as Condition::any(), `prefix` as Condition::all().
void apply_cursor_condition(condition::Condition& continuation, condition::Condition& prefix, condition::Order order,
                            condition::Column column, const Value& value);

}  // namespace quelm_controller::db::repository
