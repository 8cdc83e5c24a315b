// Template part of row.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <type_traits>

namespace quelm_controller::db {

namespace codec {

// Declared again because the inline codecs below call it; the definition is in row.cpp.
DbError decode_error(std::string_view what);

// Integers and texts are read by nearly every row, so their codecs are inline.
inline tl::expected<std::int64_t, DbError> decode_int(Backend, const Cell& c) {
    if (c.type == Cell::Type::Integer) return c.integer;
    if (c.type == Cell::Type::Text) {
        std::int64_t v = 0;
        const char* last = c.text.data() + c.text.size();
        // from_chars takes no leading space or plus sign and reports overflow through `ec`.
        // Comparing `end` with `last` also refuses trailing characters, so "12a" is an error and
        // not 12.
        auto [end, ec] = std::from_chars(c.text.data(), last, v);
        if (ec == std::errc() && end == last) return v;
    }
    return tl::unexpected(decode_error("not an integer"));
}

inline tl::expected<std::string, DbError> decode_text(Backend, const Cell& c) {
    switch (c.type) {
        case Cell::Type::Text: return std::string(c.text);
        // An integer is given as its decimal text; reals and blobs are refused.
        case Cell::Type::Integer: return std::to_string(c.integer);
        default: return tl::unexpected(decode_error("not a text"));
    }
}

// Reads the full 64 bits first and then checks the range, so a 40000 read as std::int16_t is an
// error instead of wrapping to -25536.
template <typename T>
tl::expected<T, DbError> decode_narrow(Backend b, const Cell& c) {
    auto v = decode_int(b, c);
    if (!v) return tl::unexpected(v.error());
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
        return tl::unexpected(decode_error("integer out of range"));
    return static_cast<T>(*v);
}

// The primary `Decoder` has no definition, so `Row::get` with a type missing from this list fails
// to compile. A new column type needs a specialization here.
template <> struct Decoder<bool> { static auto decode(Backend b, const Cell& c) { return decode_bool(b, c); } };
template <> struct Decoder<std::int64_t> { static auto decode(Backend b, const Cell& c) { return decode_int(b, c); } };
template <> struct Decoder<std::int32_t> { static auto decode(Backend b, const Cell& c) { return decode_narrow<std::int32_t>(b, c); } };
template <> struct Decoder<std::int16_t> { static auto decode(Backend b, const Cell& c) { return decode_narrow<std::int16_t>(b, c); } };
template <> struct Decoder<double> { static auto decode(Backend b, const Cell& c) { return decode_real(b, c); } };
template <> struct Decoder<std::string> { static auto decode(Backend b, const Cell& c) { return decode_text(b, c); } };
template <> struct Decoder<Blob> { static auto decode(Backend b, const Cell& c) { return decode_blob(b, c); } };
template <> struct Decoder<Timestamp> { static auto decode(Backend b, const Cell& c) { return decode_timestamp(b, c); } };
template <> struct Decoder<Uuid> { static auto decode(Backend b, const Cell& c) { return decode_uuid(b, c); } };
template <> struct Decoder<nlohmann::json> { static auto decode(Backend b, const Cell& c) { return decode_json(b, c); } };
template <> struct Decoder<quelm_common::serde::RawJson> { static auto decode(Backend b, const Cell& c) { return decode_raw_json(b, c); } };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace codec

inline std::optional<Cell> Row::find(std::string_view column) const {
    // The search starts behind the column found last and wraps around, so reading columns in
    // statement order matches at the first comparison. If two columns share a name, reading it
    // twice in a row gives the first and then the second.
    auto i = rows_->column_index(column, next_);
    if (!i) return std::nullopt;
    // Changed even by const reads; a name that isn't found leaves it where it was.
    next_ = *i + 1;
    return rows_->at(index_, *i);
}

inline tl::expected<Cell, DbError> Row::cell(std::string_view column) const {
    // A NULL cell is returned as it is; only a missing column is an error.
    if (auto c = find(column)) return *c;
    return tl::unexpected(no_column(column));
}

template <typename T>
tl::expected<T, DbError> Row::get(std::string_view column) const {
    const std::optional<Cell> c = find(column);
    if (!c) [[unlikely]]
        return tl::unexpected(no_column(column));
    // `Read` is the type without its optional: both std::string and std::optional<std::string>
    // give std::string, so one decoder serves the two.
    constexpr bool kOptional = codec::IsOptional<T>::value;
    using Read = typename std::conditional_t<kOptional, T, std::optional<T>>::value_type;
    // NULL is settled before decoding, which is why the decoders may assume a non-NULL cell.
    if (c->type == Cell::Type::Null) {
        if constexpr (kOptional) return T{};
        else return tl::unexpected(null_column(column));
    }
    // Most cells are texts read as strings or integers read as integers: those are built in
    // the result itself.
    if constexpr (std::is_same_v<Read, std::string>) {
        // `in_place` builds the string, or the optional around it, straight from the view without
        // a temporary. A cell of another type goes on to the decoder.
        if (c->type == Cell::Type::Text) return tl::expected<T, DbError>(tl::in_place, c->text);
    } else if constexpr (std::is_same_v<Read, std::int64_t>) {
        if (c->type == Cell::Type::Integer) return tl::expected<T, DbError>(tl::in_place, c->integer);
    }
    auto v = codec::Decoder<Read>::decode(rows_->backend(), *c);
    // The decoder doesn't know which column it reads, so the name is added here.
    if (!v) [[unlikely]]
        return tl::unexpected(bad_column(column, v.error()));
    return tl::expected<T, DbError>(tl::in_place, std::move(*v));
}

}  // namespace quelm_controller::db
