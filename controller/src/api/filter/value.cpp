/*
 * Turns filter text into typed values in two stages: parse_filter_value separates the operator
 * from the operand, then a try_from_parts checks whether that operator suits the kind and converts
 * the operand. Lists are cut by split_in, and closed sets are looked up through find_text.
 * Failures come back as message strings.
 */
#include "api/filter/value.hpp"

#include <quelm/common/serde/error.hpp>

namespace quelm_controller::api::filter {

namespace {
// Indexed by FilterOperator in both directions, so the order must match the enumerators.
constexpr std::array<std::string_view, 7> kOperators = {"eq", "contains", "in", "lt", "le", "gt", "ge"};
}

std::string_view text(FilterOperator op) { return kOperators[static_cast<std::size_t>(op)]; }

std::optional<FilterOperator> operator_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kOperators.size(); ++i)
        if (kOperators[i] == text) return static_cast<FilterOperator>(i);
    return std::nullopt;
}

tl::expected<ParsedFilter, std::string> parse_filter_value(std::string_view value) {
    // Only the first colon splits: eq:a:b has the operand a:b. A value that itself contains a
    // colon needs an explicit operator, since 12:30 is refused with 12 as its operator.
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return ParsedFilter{FilterOperator::eq, value};
    const auto head = value.substr(0, colon);
    auto op = operator_from_text(head);
    if (!op) return tl::unexpected("Invalid operator: " + std::string(head));
    return ParsedFilter{*op, value.substr(colon + 1)};
}

tl::expected<std::vector<std::string_view>, std::string> split_in(std::string_view operand) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        // Checked before each piece is added, so exactly kMaxInValues pieces pass and one more is
        // refused without scanning the rest.
        if (pieces.size() == kMaxInValues)
            return tl::unexpected("Too many values for 'in' (at most " + std::to_string(kMaxInValues) + ")");
        const auto comma = operand.find(',', start);
        if (comma == std::string_view::npos) {
            // The rest after the last comma is always a piece, so an empty operand gives one empty
            // piece and "a," gives "a" and "".
            pieces.push_back(operand.substr(start));
            return pieces;
        }
        pieces.push_back(operand.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string cannot_use(FilterOperator op, std::string_view kind) {
    return "Cannot use '" + std::string(text(op)) + "' with " + std::string(kind);
}

namespace detail {
// Returns a position that callers cast to the enumeration, so the texts must be in enumerator
// order.
tl::expected<std::size_t, std::string> find_text(std::span<const std::string_view> texts, std::string_view text) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return i;
    return tl::unexpected(quelm_common::serde::msg::unknown_variant(text, texts));
}
}  // namespace detail

tl::expected<StringFilterValue, std::string> StringFilterValue::try_from_parts(FilterOperator op,
                                                                              std::string_view operand) {
    StringFilterValue out;
    out.op = op;
    switch (op) {
        case FilterOperator::eq:
        // The operand is kept whole: eq:a,b compares with the single text a,b, as commas separate
        // values only for in.
        case FilterOperator::contains: out.values.emplace_back(operand); return out;
        case FilterOperator::in: {
            auto pieces = split_in(operand);
            if (!pieces) return tl::unexpected(std::move(pieces.error()));
            // Copies the pieces into owned strings, so the filter does not depend on the query
            // text staying alive.
            out.values.assign(pieces->begin(), pieces->end());
            return out;
        }
        default: return tl::unexpected(cannot_use(op, "strings"));
    }
}

tl::expected<DateTimeFilterValue, std::string> DateTimeFilterValue::try_from_parts(FilterOperator op,
                                                                                  std::string_view operand) {
    // The operand is parsed before the operator is checked, so in: with a malformed date-time
    // reports the parse error, not the unsuitable operator.
    auto value = quelm_common::datetime::parse_rfc3339(operand);
    if (!value) return tl::unexpected(std::string(value.error().message()));
    if (op == FilterOperator::contains || op == FilterOperator::in)
        return tl::unexpected(cannot_use(op, "comparable types"));
    return DateTimeFilterValue{op, *value};
}

}  // namespace quelm_controller::api::filter
