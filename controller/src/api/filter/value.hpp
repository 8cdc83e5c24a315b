// The query filter language: "[op:]value" texts read into typed string, enumeration and
// comparable filter values, with the exact refusal texts.
#pragma once

#include "db/model/durable_task.hpp"
#include "db/model/node.hpp"

#include <quelm/common/datetime.hpp>
#include <quelm/common/serde/error.hpp>
#include <quelm/common/serde/query.hpp>

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::api::filter {

enum class FilterOperator { eq, contains, in, lt, le, gt, ge };

std::string_view text(FilterOperator op);
// The operator whose text equals `text` exactly; none for any other text.
std::optional<FilterOperator> operator_from_text(std::string_view text);

// An "in:" list holds at most this many pieces.
inline constexpr std::size_t kMaxInValues = 1000;

struct ParsedFilter {
    FilterOperator op;
    std::string_view operand;  // a view into the value that was parsed
};

// Splits at the first ":": no ":" is eq on the whole value; otherwise the text before it
// must be an operator ("Invalid operator: " + that text).
tl::expected<ParsedFilter, std::string> parse_filter_value(std::string_view value);

// A filter on a text member: eq, contains (one text) or in (one or more texts).
struct StringFilterValue {
    FilterOperator op = FilterOperator::eq;
    std::vector<std::string> values;
    bool operator==(const StringFilterValue&) const = default;

    static tl::expected<StringFilterValue, std::string> try_from_parts(FilterOperator op, std::string_view operand);
};

// How the values of an enumeration filter read from text. The text instance keeps every
// text; the closed sets accept their stored texts exactly.
template <typename T>
struct EnumText;

template <>
struct EnumText<std::string> {
    static tl::expected<std::string, std::string> read(std::string_view text) { return std::string(text); }
};

namespace detail {
tl::expected<std::size_t, std::string> find_text(std::span<const std::string_view> texts, std::string_view text);
}  // namespace detail

#define QUELM_CLOSED_ENUM_TEXT(E, TEXTS)                                            \
    template <>                                                                     \
    struct EnumText<E> {                                                            \
        static constexpr std::span<const std::string_view> texts() { return TEXTS; } \
        static tl::expected<E, std::string> read(std::string_view text) {           \
            auto i = detail::find_text(texts(), text);                              \
            if (!i) return tl::unexpected(std::move(i.error()));                    \
            return static_cast<E>(*i);                                              \
        }                                                                           \
    };
QUELM_CLOSED_ENUM_TEXT(db::model::node::ConnectionState, db::model::node::kConnectionStateTexts)
QUELM_CLOSED_ENUM_TEXT(db::model::durable_task::TaskStatus,
                       db::model::durable_task::EnumInfo<db::model::durable_task::TaskStatus>::texts)
QUELM_CLOSED_ENUM_TEXT(db::model::durable_task::ResourceType,
                       db::model::durable_task::EnumInfo<db::model::durable_task::ResourceType>::texts)
QUELM_CLOSED_ENUM_TEXT(db::model::durable_task::OperationType,
                       db::model::durable_task::EnumInfo<db::model::durable_task::OperationType>::texts)
#undef QUELM_CLOSED_ENUM_TEXT

// The pieces of an "in:" operand: split at every ",", untrimmed, empty pieces kept; more
// than kMaxInValues is refused.
tl::expected<std::vector<std::string_view>, std::string> split_in(std::string_view operand);

std::string cannot_use(FilterOperator op, std::string_view kind);

// A filter on a member of a closed set (or of free text read as one): eq or in.
template <typename T>
struct EnumFilterValue {
    FilterOperator op = FilterOperator::eq;
    std::vector<T> values;
    bool operator==(const EnumFilterValue&) const = default;

    static tl::expected<EnumFilterValue, std::string> try_from_parts(FilterOperator op, std::string_view operand) {
        EnumFilterValue out;
        out.op = op;
        if (op == FilterOperator::eq) {
            auto v = EnumText<T>::read(operand);
            if (!v) return tl::unexpected(std::move(v.error()));
            out.values.push_back(std::move(*v));
            return out;
        }
        if (op != FilterOperator::in) return tl::unexpected(cannot_use(op, "enums"));
        auto pieces = split_in(operand);
        if (!pieces) return tl::unexpected(std::move(pieces.error()));
        out.values.reserve(pieces->size());
        for (auto piece : *pieces) {
            auto v = EnumText<T>::read(piece);
            if (!v) return tl::unexpected(std::move(v.error()));
            out.values.push_back(std::move(*v));
        }
        return out;
    }
};

// A filter on an ordered member: eq, lt, le, gt or ge with one value. The date-time keeps
// the offset it was written with.
template <typename T>
struct ComparableFilterValue;

template <>
struct ComparableFilterValue<quelm_common::datetime::DateTime> {
    FilterOperator op = FilterOperator::eq;
    quelm_common::datetime::DateTime value;
    bool operator==(const ComparableFilterValue&) const = default;

    static tl::expected<ComparableFilterValue, std::string> try_from_parts(FilterOperator op,
                                                                          std::string_view operand);
};

using DateTimeFilterValue = ComparableFilterValue<quelm_common::datetime::DateTime>;

// Reads the filter member `key` of a query string: absent when the key is missing or its
// value empty; "unsupported value" when the key was given twice; a NUL byte refused;
// otherwise parse_filter_value, then the kind's try_from_parts.
template <typename V>
tl::expected<std::optional<V>, std::string> read_filter_text(std::string_view value) {
    auto parsed = parse_filter_value(value);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    auto v = V::try_from_parts(parsed->op, parsed->operand);
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<V>(std::move(*v));
}

// The text of a value with a NUL byte, refused for every key a list query reads.
inline constexpr std::string_view kNulByte = quelm_common::serde::msg::nul_byte;

}  // namespace quelm_controller::api::filter
