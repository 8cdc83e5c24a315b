// Folding a list's query record into one SQL condition: one AND entry per present member,
// in declaration order, over the expression the list's field mapper gives for the member.
// Every filter value becomes a bound parameter; expressions come from the mappers' fixed
// tables.
#pragma once

#include "api/filter/value.hpp"
#include "db/condition.hpp"
#include "db/model/durable_task.hpp"
#include "db/model/node.hpp"

#include <optional>
#include <string>
#include <utility>

namespace quelm_controller::db::filter {

namespace af = api::filter;

// The SQL value of an enumeration member's value: its stored text, cast to the enumeration
// type on PostgreSQL.
template <typename E>
condition::Operand convert(E value) {
    return model::durable_task::db_operand(value);
}
template <>
inline condition::Operand convert(model::node::ConnectionState value) {
    return model::node::db_operand(value);
}

// eq: expr = text; contains: expr LIKE "%" + text + "%"; in: expr IN (texts, in order).
condition::Condition string_filter_impl(condition::Condition condition, const af::StringFilterValue& value,
                                        condition::Operand expression);

// The comparison of a date-time member. Stored times hold whole microseconds and years
// 0001 to 9999: the operand is clamped to that range and rounded toward the side that keeps
// the comparison exact.
condition::Condition datetime_filter(const af::DateTimeFilterValue& value, const condition::Operand& expression);

// `Mapper::map_field(field)` gives the member's expression.
template <typename Mapper>
class OrmFilterFolder {
public:
    template <typename Field>
    void fold_field(Field field, const std::optional<af::StringFilterValue>& value) {
        if (value) condition_ = string_filter_impl(std::move(condition_), *value, Mapper::map_field(field));
    }

    template <typename Field, typename T>
    void fold_field(Field field, const std::optional<af::EnumFilterValue<T>>& value) {
        if (!value) return;
        auto expression = Mapper::map_field(field);
        std::vector<condition::Operand> values;
        values.reserve(value->values.size());
        for (const auto& v : value->values) {
            if constexpr (std::is_same_v<T, std::string>) values.emplace_back(Value(v));
            else values.push_back(convert(v));
        }
        if (value->op == af::FilterOperator::eq)
            condition_.add(condition::eq(std::move(expression), std::move(values.front())));
        else
            condition_.add(condition::Condition::in(std::move(expression), std::move(values)));
    }

    template <typename Field>
    void fold_field(Field field, const std::optional<af::DateTimeFilterValue>& value) {
        if (value) condition_.add(datetime_filter(*value, Mapper::map_field(field)));
    }

    condition::Condition take() && { return std::move(condition_); }

private:
    condition::Condition condition_ = condition::Condition::all();
};

// The condition of a query record under `Mapper`; empty (no WHERE term) without members.
template <typename Mapper, typename Record>
condition::Condition fold(const Record& record) {
    return record.struct_fold(OrmFilterFolder<Mapper>{}).take();
}

}  // namespace quelm_controller::db::filter
