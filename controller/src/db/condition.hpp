// A small SQL condition and select builder. SQL text comes only from names fixed in code
// (the constructors of Name are consteval); every value is a bound parameter, numbered $1,
// $2, ... in order of appearance, so one text serves both backends.
#pragma once

#include "db/row.hpp"
#include "db/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::db::condition {

// A table, column or type name written in code.
class Name {
public:
    consteval Name(const char* name) : name_(name) {}
    constexpr std::string_view str() const { return name_; }

private:
    const char* name_;
};
using Column = Name;
using Table = Name;
using SqlType = Name;

// "a, b, c", each name after `prefix` (e.g. "ves.").
inline std::string column_list(const std::vector<Column>& columns, std::string_view prefix = {}) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        out += prefix;
        out += c.str();
    }
    return out;
}

enum class Order { Asc, Desc };

// The placeholder of the n-th bound parameter: "$n".
inline std::string placeholder(std::size_t n) {
    std::string text(1, '$');
    text += std::to_string(n);
    return text;
}

// A column, a bound value, or either of them cast to a type: CAST(x AS type).
class Operand {
public:
    Operand(Column column) : column_(column) {}
    Operand(Value value) : value_(std::move(value)) {}
    Operand cast(SqlType type) const {
        Operand o = *this;
        o.cast_ = type;
        return o;
    }
    // A value of a PostgreSQL enumeration type, bound as text: CAST($n AS type) on PostgreSQL,
    // the bare text on SQLite (whose CAST to an unknown type name would turn it into a number).
    static Operand enumeration(Value text, SqlType type) {
        Operand o(std::move(text));
        o.cast_ = type;
        o.postgres_only_ = true;
        return o;
    }
    void render(std::string& sql, Params& params, Backend backend) const;

private:
    std::optional<Column> column_;
    Value value_;
    std::optional<SqlType> cast_;
    bool postgres_only_ = false;
};

class Select;

class Condition {
public:
    // An AND group (true while empty) and an OR group (false while empty).
    static Condition all();
    static Condition any();
    Condition& add(Condition c);
    bool empty() const { return children_.empty(); }

    static Condition compare(Operand left, std::string_view op, Operand right);
    static Condition in(Operand left, std::vector<Operand> right);
    static Condition in(Operand left, const Select& select);
    static Condition like(Operand left, Operand pattern);
    static Condition is_null(Operand operand);

    void render(std::string& sql, Params& params, Backend backend) const;

private:
    enum class Kind { All, Any, Compare, In, InSelect, Like, IsNull };
    explicit Condition(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::vector<Condition> children_;
    std::vector<Operand> operands_;  // left first
    std::string_view op_;
    std::shared_ptr<const Select> select_;
};

Condition eq(Operand left, Operand right);
Condition ne(Operand left, Operand right);
Condition lt(Operand left, Operand right);
Condition le(Operand left, Operand right);
Condition gt(Operand left, Operand right);
Condition ge(Operand left, Operand right);
Condition in(Operand left, const std::vector<Value>& values);
Condition like(Operand left, Operand pattern);
Condition and_(std::vector<Condition> parts);
Condition or_(std::vector<Condition> parts);

struct Statement {
    std::string sql;
    Params params;
};

class Select {
public:
    Select(Table table, std::vector<Column> columns) : table_(table), columns_(std::move(columns)) {}
    Select& where(Condition c);  // ANDed with earlier conditions
    Select& order_by(Column column, Order order);
    Select& limit(std::uint64_t n);

    Statement build(Backend backend) const;
    void render(std::string& sql, Params& params, Backend backend) const;

private:
    Table table_;
    std::vector<Column> columns_;
    Condition where_ = Condition::all();
    std::vector<std::pair<Column, Order>> order_;
    std::optional<std::uint64_t> limit_;
};

}  // namespace quelm_controller::db::condition
