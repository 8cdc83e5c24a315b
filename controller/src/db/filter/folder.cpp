/*
 * Turns list filter values into SQL conditions. Text filters become an equality, LIKE or IN test
 * added to the condition passed in, while date-time filters yield a condition of their own. For
 * those, whole_micros rounds the operand both ways and the operator picks the bound.
 */
#include "db/filter/folder.hpp"

namespace quelm_controller::db::filter {

namespace c = condition;
using af::FilterOperator;

// The eq and contains cases take the first value, so the list must not be empty there.
c::Condition string_filter_impl(c::Condition condition, const af::StringFilterValue& value, c::Operand expression) {
    switch (value.op) {
        case FilterOperator::eq: condition.add(c::eq(std::move(expression), Value(value.values.front()))); break;
        case FilterOperator::contains:
            condition.add(c::like(std::move(expression), Value("%" + value.values.front() + "%")));
            break;
        default: {
            std::vector<Value> texts(value.values.begin(), value.values.end());
            condition.add(c::in(std::move(expression), texts));
            break;
        }
    }
    return condition;
}

namespace {

// The stored range: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z.
constexpr std::int64_t kFirstStored = -62135596800;
constexpr std::int64_t kLastStored = 253402300799;

Timestamp whole_micros(const Timestamp& t, bool up) {
    if (t.unix_seconds() < kFirstStored) return Timestamp::from_unix(kFirstStored);
    if (t.unix_seconds() > kLastStored) return Timestamp::from_unix(kLastStored, 999'999'000);
    const auto micros = t.unix_micros();
    const bool exact = t.nanosecond() % 1000 == 0;
    // An exact operand gives the same result both ways.
    return Timestamp::from_unix_micros(up && !exact ? micros + 1 : micros);
}

}  // namespace

c::Condition datetime_filter(const af::DateTimeFilterValue& value, const c::Operand& expression) {
    const auto down = Value(whole_micros(value.value, false));
    const auto up = Value(whole_micros(value.value, true));
    switch (value.op) {
        // For an operand at 10.0000015 s, down is 10.000001 and up is 10.000002. Stored times
        // before the operand are those below up, so lt needs up and le needs down.
        case FilterOperator::lt: return c::lt(expression, up);
        case FilterOperator::le: return c::le(expression, down);
        case FilterOperator::gt: return c::gt(expression, down);
        case FilterOperator::ge: return c::ge(expression, up);
        default:  // eq: no stored time equals an instant between two microseconds
            // On a whole microsecond both bounds coincide and match that instant; otherwise up
            // exceeds down and no row matches.
            return c::and_({c::ge(expression, up), c::le(expression, down)});
    }
}

}  // namespace quelm_controller::db::filter
