/*
 * Builds SQL text and its bound values from a tree of conditions. The factory functions only store
 * operands, child conditions and subselects; nothing is written until `render` walks the tree,
 * appending to one `sql` string and one `params` list handed down through each level. Because text
 * and values grow together from left to right, a placeholder's number matches its value's position
 * even inside nested groups and subselects. `Select::build` starts that walk with both empty.
 */
#include "db/condition.hpp"

namespace quelm_controller::db::condition {

void Operand::render(std::string& sql, Params& params, Backend backend) const {
    // A cast made by `enumeration` is written for PostgreSQL alone, while one made by `cast` is
    // written for both backends.
    bool cast = cast_ && (!postgres_only_ || backend == Backend::Postgres);
    if (cast) sql += "CAST(";
    if (column_) {
        sql += column_->str();
    } else {
        // The value goes in first so that the new size is its 1-based number: with two values
        // already bound, this one becomes the third and is written as $3.
        params.push_back(value_);
        sql += placeholder(params.size());
    }
    if (cast) {
        sql += " AS ";
        sql += cast_->str();
        sql += ")";
    }
}

Condition Condition::all() { return Condition(Kind::All); }
Condition Condition::any() { return Condition(Kind::Any); }

Condition& Condition::add(Condition c) {
    children_.push_back(std::move(c));
    return *this;
}

Condition Condition::compare(Operand left, std::string_view op, Operand right) {
    Condition c(Kind::Compare);
    c.operands_ = {std::move(left), std::move(right)};
    // `op_` is a view, so the operator's text must outlive the condition and its copies; the
    // helpers below pass string literals. It is written into the SQL as it stands, so it must not
    // come from input.
    c.op_ = op;
    return c;
}

Condition Condition::in(Operand left, std::vector<Operand> right) {
    Condition c(Kind::In);
    // The left operand takes index 0 and the list follows from index 1, so a size of 1 later means
    // that the list was empty.
    c.operands_.push_back(std::move(left));
    for (auto& o : right) c.operands_.push_back(std::move(o));
    return c;
}

Condition Condition::in(Operand left, const Select& select) {
    Condition c(Kind::InSelect);
    c.operands_.push_back(std::move(left));
    // The select is copied, so later changes to the caller's builder do not reach this condition.
    // Copies of the condition share that one immutable select.
    c.select_ = std::make_shared<const Select>(select);
    return c;
}

Condition Condition::like(Operand left, Operand pattern) {
    Condition c(Kind::Like);
    c.operands_ = {std::move(left), std::move(pattern)};
    return c;
}

Condition Condition::is_null(Operand operand) {
    Condition c(Kind::IsNull);
    c.operands_.push_back(std::move(operand));
    return c;
}

void Condition::render(std::string& sql, Params& params, Backend backend) const {
    switch (kind_) {
        case Kind::All:
        case Kind::Any: {
            if (children_.empty()) {
                // These are the neutral results of AND and OR over nothing, written as comparisons
                // so that the text stays valid wherever a condition is expected.
                sql += kind_ == Kind::All ? "1 = 1" : "1 = 0";
                return;
            }
            // A lone child needs no joining word and no parentheses, since larger groups inside it
            // bring their own.
            if (children_.size() == 1) {
                children_.front().render(sql, params, backend);
                return;
            }
            // AND binds tighter than OR in SQL, so without the parentheses an OR group inside an
            // AND group would be split: a AND (b OR c) would read as (a AND b) OR c.
            sql += "(";
            for (std::size_t i = 0; i < children_.size(); ++i) {
                if (i) sql += kind_ == Kind::All ? " AND " : " OR ";
                children_[i].render(sql, params, backend);
            }
            sql += ")";
            return;
        }
        case Kind::Compare:
            operands_[0].render(sql, params, backend);
            sql += " ";
            sql += op_;
            sql += " ";
            operands_[1].render(sql, params, backend);
            return;
        case Kind::In:
            // This returns before the left operand is rendered, so no value is bound without a
            // placeholder in the text.
            if (operands_.size() == 1) {
                sql += "1 = 0";  // nothing is IN an empty list
                return;
            }
            operands_[0].render(sql, params, backend);
            sql += " IN (";
            for (std::size_t i = 1; i < operands_.size(); ++i) {
                if (i > 1) sql += ", ";
                operands_[i].render(sql, params, backend);
            }
            sql += ")";
            return;
        case Kind::InSelect:
            operands_[0].render(sql, params, backend);
            sql += " IN (";
            // The subselect appends to the same `params`, so its numbering continues: after one
            // value on the left, its first placeholder is $2.
            select_->render(sql, params, backend);
            sql += ")";
            return;
        case Kind::Like:
            operands_[0].render(sql, params, backend);
            sql += " LIKE ";
            operands_[1].render(sql, params, backend);
            // PostgreSQL reads a backslash in a pattern as an escape unless told otherwise;
            // SQLite has no escape character by default.
            if (backend == Backend::Postgres) sql += " ESCAPE ''";
            return;
        case Kind::IsNull:
            operands_[0].render(sql, params, backend);
            sql += " IS NULL";
            return;
    }
}

Condition eq(Operand l, Operand r) { return Condition::compare(std::move(l), "=", std::move(r)); }
Condition ne(Operand l, Operand r) { return Condition::compare(std::move(l), "<>", std::move(r)); }
Condition lt(Operand l, Operand r) { return Condition::compare(std::move(l), "<", std::move(r)); }
Condition le(Operand l, Operand r) { return Condition::compare(std::move(l), "<=", std::move(r)); }
Condition gt(Operand l, Operand r) { return Condition::compare(std::move(l), ">", std::move(r)); }
Condition ge(Operand l, Operand r) { return Condition::compare(std::move(l), ">=", std::move(r)); }

Condition in(Operand left, const std::vector<Value>& values) {
    std::vector<Operand> right;
    right.reserve(values.size());
    for (const auto& v : values) right.emplace_back(v);
    return Condition::in(std::move(left), std::move(right));
}

Condition like(Operand left, Operand pattern) { return Condition::like(std::move(left), std::move(pattern)); }

Condition and_(std::vector<Condition> parts) {
    auto c = Condition::all();
    for (auto& p : parts) c.add(std::move(p));
    return c;
}

Condition or_(std::vector<Condition> parts) {
    auto c = Condition::any();
    for (auto& p : parts) c.add(std::move(p));
    return c;
}

Select& Select::where(Condition c) {
    where_.add(std::move(c));
    return *this;
}

Select& Select::order_by(Column column, Order order) {
    order_.emplace_back(column, order);
    return *this;
}

Select& Select::limit(std::uint64_t n) {
    limit_ = n;
    return *this;
}

void Select::render(std::string& sql, Params& params, Backend backend) const {
    sql += "SELECT ";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i) sql += ", ";
        sql += columns_[i].str();
    }
    sql += " FROM ";
    sql += table_.str();
    // Without conditions the clause is left out. An empty group added through `where` still counts
    // as a child and gives WHERE 1 = 1, or 1 = 0 for an OR group.
    if (!where_.empty()) {
        sql += " WHERE ";
        where_.render(sql, params, backend);
    }
    for (std::size_t i = 0; i < order_.size(); ++i) {
        sql += i ? ", " : " ORDER BY ";
        sql += order_[i].first.str();
        sql += order_[i].second == Order::Asc ? " ASC" : " DESC";
    }
    // The limit is written as digits, not bound, so it takes no placeholder number; being an
    // unsigned integer, it can add nothing but digits.
    if (limit_) sql += " LIMIT " + std::to_string(*limit_);
}

Statement Select::build(Backend backend) const {
    // Each call starts with an empty statement, so numbering begins at $1 again and one select can
    // be built repeatedly or for either backend.
    Statement s;
    render(s.sql, s.params, backend);
    return s;
}

}  // namespace quelm_controller::db::condition
