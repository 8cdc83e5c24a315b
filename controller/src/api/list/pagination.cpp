/*
 * Turns a list request's query string into checked list parameters in two steps.
 * PaginationQuery::read settles what needs no knowledge of the list: the known keys, NUL bytes,
 * the number and the boolean. parse_pagination_query then applies one list's PaginationConfig: it
 * clamps the page size, builds the full sort list and only then types the cursor, because the
 * number and kinds of the cursor values follow from that sort list. The first failure ends either
 * step and is returned as an error value.
 */
#include "api/list/pagination.hpp"

#include "api/filter/value.hpp"

#include <quelm/common/datetime.hpp>

#include <fmt/format.h>

#include <limits>

namespace quelm_controller::api::list {

namespace {

using quelm_common::serde::QueryError;
using quelm_common::serde::QueryGroup;
using schema::SortDirection;
using schema::SortField;

tl::expected<void, QueryError> no_nul(const QueryGroup& group) {
    for (const auto& v : group.values)
        if (v.find('\0') != std::string::npos) return tl::unexpected(QueryError{group.key, std::string(filter::kNulByte)});
    return {};
}

// The one value of a scalar key: none when empty; refused when the key was given twice.
tl::expected<std::optional<std::string_view>, QueryError> scalar(const QueryGroup& group) {
    // The count is checked first, so a repeated key fails as such whatever its values hold, and
    // front() below has a value to read.
    if (group.values.size() != 1)
        return tl::unexpected(QueryError{group.key, std::string(quelm_common::serde::unsupported_value)});
    if (auto clean = no_nul(group); !clean) return tl::unexpected(std::move(clean.error()));
    if (group.values.front().empty()) return std::optional<std::string_view>{};
    // The view points into the group's own string and must be used while the group lives.
    return std::optional<std::string_view>(group.values.front());
}

// An unsigned decimal of at most 16 bits, "+" allowed, as the number readers of the query
// string take it.
tl::expected<std::uint16_t, std::string> read_u16(std::string_view text) {
    std::string_view digits = text;
    // One sign is dropped; a lone "+" then leaves nothing and fails like any other text without
    // digits.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
    std::uint32_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The scan goes on after an overflow, so a later bad character decides the message:
        // "70000" is too large, but "70000x" is an invalid digit. Holding the value at 65536 keeps
        // the next step at 655369 or less, well within 32 bits.
        if (value > std::numeric_limits<std::uint16_t>::max()) {
            too_large = true;
            value = std::numeric_limits<std::uint16_t>::max() + 1u;
        }
    }
    if (too_large) return tl::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::uint16_t>(value);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An optional sign and one or more ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> read_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The negative range reaches one further than the positive one, so the magnitude is collected
    // unsigned against its own limit.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. With the positive limit
        // 9223372036854775807 and 922337203685477580 read so far, a digit 7 passes, while 8 lowers
        // the bound to 922337203685477579 and is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is returned
    // directly.
    if (negative) return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

// Decodes the code point that starts at `i` (the text is UTF-8); sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The lead byte's high bits give the length, and the low six bits of each following byte are
    // appended. E2 80 83 gives 0x2000, 0 and 3, that is U+2003 with length 3. A sequence cut off
    // by the end of the text counts as a single byte, so no read passes the end. The caller must
    // pass an index inside the text.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || i + 1 >= s.size()) return len = 1, b;
    if ((b >> 5) == 0x6) return len = 2, (char32_t(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    if ((b >> 4) == 0xE && i + 2 < s.size())
        return len = 3, (char32_t(b & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if ((b >> 3) == 0x1E && i + 3 < s.size())
        return len = 4, (char32_t(b & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
                            (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return len = 1, b;
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the argument, so the text behind it must outlive it. Text of white
// space alone gives an empty view.
std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len = 1;
        if (!white_space(decode_at(s, start, len))) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // UTF-8 cannot be decoded backwards, so step over continuation bytes (10xxxxxx) to the
        // lead byte of the last code point, but not before the trimmed start.
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        std::size_t len = 1;
        // The code point must end exactly at the current end; otherwise the tail is no whole
        // character and trimming stops there.
        if (!white_space(decode_at(s, lead, len)) || lead + len != end) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

tl::expected<PaginationQuery, QueryError> PaginationQuery::read(const quelm_common::serde::QueryPairs& pairs) {
    PaginationQuery q;
    // Each failure returns at once, so the error belongs to the first bad group in the order of
    // groups().
    for (const auto& group : pairs.groups()) {
        if (group.key == "sort" || group.key == "after") {
            if (auto clean = no_nul(group); !clean) return tl::unexpected(std::move(clean.error()));
            (group.key == "sort" ? q.sort : q.after) = group.values;
        } else if (group.key == "limit") {
            auto value = scalar(group);
            if (!value) return tl::unexpected(std::move(value.error()));
            // An empty "limit" stays unset: it later becomes the default and does not count as
            // naming paging.
            if (!*value) continue;
            auto limit = read_u16(**value);
            if (!limit) return tl::unexpected(QueryError{group.key, std::move(limit.error())});
            // Stored as sent, 0 and values above 200 included; the range is applied in
            // parse_pagination_query.
            q.limit = *limit;
        } else if (group.key == "with_count") {
            auto value = scalar(group);
            if (!value) return tl::unexpected(std::move(value.error()));
            if (!*value) continue;
            if (**value != "true" && **value != "false")
                return tl::unexpected(QueryError{group.key, "provided string was not `true` or `false`"});
            q.with_count = **value == "true";
        }
    }
    return q;
}

PaginationConfig::PaginationConfig(std::initializer_list<std::pair<field::Field, FieldType>> fields,
                                   std::initializer_list<field::Field> default_sort,
                                   SortDirection default_direction)
    : default_sort_(default_sort), default_direction_(default_direction) {
    allowed_.reserve(fields.size());
    for (const auto& [f, type] : fields) {
        // An empty slot means the field has not been seen yet, which keeps allowed_ free of
        // duplicates while a later entry can still replace the type. The field's enum value is the
        // index, so it must stay below field::kKeys.size().
        auto& slot = types_[static_cast<std::size_t>(f)];
        if (!slot) allowed_.push_back(f);
        slot = type;
    }
}

std::optional<FieldType> PaginationConfig::type_of(field::Field f) const {
    return types_[static_cast<std::size_t>(f)];
}

std::string PaginationConfig::valid_fields_string() const {
    std::string out;
    for (auto f : allowed_) {
        if (!out.empty()) out += ", ";
        out += field::key(f);
    }
    return out;
}

tl::expected<std::vector<SortField>, std::string> parse_sort_fields(const std::vector<std::string>& entries,
                                                                    const PaginationConfig& config) {
    std::vector<SortField> sort;
    for (const auto& raw : entries) {
        const auto entry = trim_white_space(raw);
        if (entry.empty()) continue;
        const auto colon = entry.find(':');
        // Exactly one colon is accepted: "a" and "a:b:c" both fail. The second search runs only
        // when a first colon was found.
        if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
            return tl::unexpected(fmt::format("Invalid sort field format: '{}'. Expected 'field:direction'", entry));
        const auto key = trim_white_space(entry.substr(0, colon));
        const auto direction = trim_white_space(entry.substr(colon + 1));
        auto f = field::parse(key);
        if (!f) return tl::unexpected(fmt::format("Invalid sort field: '{}'.", key));
        // A key can be a known field and still not be sortable in this list; only then does the
        // message name the valid ones.
        if (!config.allows(*f))
            return tl::unexpected(
                fmt::format("Invalid sort field: '{}'. Valid fields: {}", key, config.valid_fields_string()));
        // The direction matches in any ASCII case, so "DESC" works, while the error message quotes
        // it as sent.
        const auto lowered = ascii_lower(direction);
        if (lowered != "asc" && lowered != "desc")
            return tl::unexpected(fmt::format("Invalid sort direction: '{}'. Use 'asc' or 'desc'", direction));
        sort.push_back({*f, lowered == "asc" ? SortDirection::asc : SortDirection::desc});
    }
    // The count is fixed before defaults are appended, so each default is compared with the
    // requested entries only. With defaults A and B, a request for B descending gives B
    // descending, then A in the default direction. A field requested twice stays twice and needs
    // two cursor values.
    const auto requested = sort.size();
    for (auto f : config.default_sort()) {
        bool named = false;
        for (std::size_t i = 0; i < requested && !named; ++i) named = sort[i].field == f;
        if (!named) sort.push_back({f, config.default_direction()});
    }
    return sort;
}

tl::expected<PaginationParams, std::string> parse_pagination_query(const PaginationQuery& query,
                                                                   const PaginationConfig& config) {
    PaginationParams params;
    // Out-of-range sizes are clamped, not refused: 0 gives 1 and 500 gives 200.
    params.limit = query.limit.value_or(50);
    if (params.limit == 0) params.limit = 1;
    if (params.limit > 200) params.limit = 200;
    params.with_count = query.with_count.value_or(false);
    auto sort = parse_sort_fields(query.sort, config);
    if (!sort) return tl::unexpected(std::move(sort.error()));
    params.sort = std::move(*sort);
    if (query.after.empty()) return params;
    // The count includes the appended default fields, which the client may not have named: one
    // requested field plus one unnamed default needs two "after" values. An "after" with an empty
    // value counts too.
    if (query.after.size() != params.sort.size())
        return tl::unexpected(fmt::format("Cursor length ({}) must match sort fields length ({})", query.after.size(),
                                          params.sort.size()));
    std::vector<CursorValue> cursor;
    cursor.reserve(query.after.size());
    for (std::size_t i = 0; i < query.after.size(); ++i) {
        const auto& value = query.after[i];
        const auto f = params.sort[i].field;
        // Values pair with sort entries by position. Requested fields have a type, as
        // parse_sort_fields checked them; the fallback to text can only apply to a default field
        // that is not among the allowed ones.
        switch (config.type_of(f).value_or(FieldType::String)) {
            case FieldType::String: cursor.emplace_back(value); break;
            case FieldType::Integer: {
                auto n = read_i64(value);
                if (!n)
                    return tl::unexpected(fmt::format("Invalid integer value '{}' for field '{}' at position {}", value,
                                                      field::key(f), i));
                cursor.emplace_back(*n);
                break;
            }
            case FieldType::DateTime:
                // Parsing is only a check here. The text itself goes into the cursor, so its
                // offset and fraction digits stay as sent.
                if (!quelm_common::datetime::parse_rfc3339(value))
                    return tl::unexpected(fmt::format(
                        "Invalid datetime value '{}' for field '{}' at position {}. Expected RFC 3339 format", value,
                        field::key(f), i));
                cursor.emplace_back(value);
                break;
        }
    }
    // Set only after all values have passed. Without "after" values the cursor stays absent, which
    // is distinct from an empty vector.
    params.cursor = std::move(cursor);
    return params;
}

}  // namespace quelm_controller::api::list
