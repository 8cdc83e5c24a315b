/*
 * Holds the parts of row reading that are kept out of line: the shared column name lists, the
 * error values and the larger decoders. `Row::get` finds a cell, settles NULL itself, hands the
 * cell to a decoder and adds the column name to any error that comes back. The decoders accept
 * several storage classes for one type, because a PostgreSQL value arrives as text while SQLite
 * keeps its own class. Failures here are DbError values of kind Decode.
 */
#include "db/row.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace quelm_controller::db {

// Stands in for the null list of a result without columns, so `columns()` can return a reference
// in either case.
const std::vector<std::string>& Rows::no_columns() {
    static const std::vector<std::string> none;
    return none;
}

Rows::Columns Rows::intern(std::vector<std::string> names) {
    static std::mutex mutex;
    static std::set<std::vector<std::string>> lists;
    std::lock_guard lock(mutex);
    // Inserting into a std::set doesn't move its elements and nothing is erased, so the address
    // stays valid after the lock is released. An equal list yields the address already stored; the
    // same names in another order are a separate list.
    return &*lists.insert(std::move(names)).first;
}

DbError Row::no_column(std::string_view column) {
    return DbError{ErrorKind::Decode, "no column \"" + std::string(column) + "\" in the result", {}};
}

DbError Row::null_column(std::string_view column) {
    return DbError{ErrorKind::Decode, "column \"" + std::string(column) + "\": unexpected NULL", {}};
}

// Only the message of the inner error is kept, for example `column "total": not an integer`.
DbError Row::bad_column(std::string_view column, const DbError& error) {
    return DbError{ErrorKind::Decode, "column \"" + std::string(column) + "\": " + error.message, {}};
}

namespace codec {

DbError decode_error(std::string_view what) { return DbError{ErrorKind::Decode, std::string(what), {}}; }

tl::expected<bool, DbError> decode_bool(Backend b, const Cell& c) {
    if (c.type == Cell::Type::Text) {
        if (c.text == "t" || c.text == "true") return true;
        if (c.text == "f" || c.text == "false") return false;
    }
    // SQLite text that isn't one of the words above gets a second chance as a number, so "1" reads
    // as true there, while PostgreSQL text "1" is refused. A number other than 0 or 1 is an error,
    // not true.
    if (c.type == Cell::Type::Integer || (b == Backend::Sqlite && c.type == Cell::Type::Text)) {
        auto v = decode_int(b, c);
        if (v && (*v == 0 || *v == 1)) return *v == 1;
    }
    return tl::unexpected(decode_error("not a boolean"));
}

tl::expected<double, DbError> decode_real(Backend, const Cell& c) {
    if (c.type == Cell::Type::Real) return c.real;
    if (c.type == Cell::Type::Integer) return static_cast<double>(c.integer);
    if (c.type == Cell::Type::Text) {
        // strtod reads a NUL-terminated text; a number's text is short enough for the stack.
        char small[64];
        std::string large;
        const char* text = small;
        // The cell's text is a view without a terminator, hence the copy. Up to 63 characters fit
        // beside the NUL; 64 or more go to the heap string.
        if (c.text.size() < sizeof small) {
            std::memcpy(small, c.text.data(), c.text.size());
            small[c.text.size()] = '\0';
        } else {
            large.assign(c.text);
            text = large.c_str();
        }
        char* end = nullptr;
        // strtod sets errno on a range error but doesn't clear it, so an old ERANGE would reject a
        // good number.
        errno = 0;
        double v = std::strtod(text, &end);
        // The whole text must be consumed: an empty text, "1.5x" and the overflowing "1e999" all
        // fail.
        if (end != text && errno != ERANGE && end == text + c.text.size()) return v;
    }
    return tl::unexpected(decode_error("not a number"));
}

namespace {
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}
}  // namespace

tl::expected<Blob, DbError> decode_blob(Backend b, const Cell& c) {
    if (c.type == Cell::Type::Blob) return Blob{std::string(c.text)};
    // The even length guarantees that `i + 1` below stays inside the text. For `\x4a6f`, 6
    // characters reserve 6 / 2 - 1 = 2 bytes, and the first is 4 * 16 + 10 = 74. A bare `\x` gives
    // an empty blob.
    if (b == Backend::Postgres && c.type == Cell::Type::Text && c.text.size() % 2 == 0 && c.text.starts_with("\\x")) {
        Blob out;
        out.bytes.reserve(c.text.size() / 2 - 1);
        for (std::size_t i = 2; i < c.text.size(); i += 2) {
            int hi = hex_digit(c.text[i]), lo = hex_digit(c.text[i + 1]);
            if (hi < 0 || lo < 0) return tl::unexpected(decode_error("not a bytea value"));
            out.bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
        return out;
    }
    if (b == Backend::Sqlite && c.type == Cell::Type::Text) return Blob{std::string(c.text)};
    return tl::unexpected(decode_error("not a blob"));
}

tl::expected<Timestamp, DbError> decode_timestamp(Backend, const Cell& c) {
    if (c.type != Cell::Type::Text) return tl::unexpected(decode_error("not a time stamp"));
    auto t = quelm_common::datetime::parse_stored(c.text);
    if (!t) return tl::unexpected(decode_error(t.error().message()));
    return *t;
}

tl::expected<Uuid, DbError> decode_uuid(Backend, const Cell& c) {
    // A blob of 16 bytes is the raw UUID; a blob of another length falls through to the error
    // below, and text is parsed.
    if (c.type == Cell::Type::Blob && c.text.size() == 16) {
        Uuid::Bytes bytes;
        std::copy(c.text.begin(), c.text.end(), bytes.begin());
        return Uuid(bytes);
    }
    if (c.type != Cell::Type::Text) return tl::unexpected(decode_error("not a UUID"));
    auto u = quelm_common::uuid::parse(c.text);
    if (!u) return tl::unexpected(decode_error(u.error().message));
    return *u;
}

tl::expected<nlohmann::json, DbError> decode_json(Backend, const Cell& c) {
    if (c.type != Cell::Type::Text && c.type != Cell::Type::Blob) return tl::unexpected(decode_error("not a JSON text"));
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value and
    // becomes a DbError.
    auto v = nlohmann::json::parse(c.text.data(), c.text.data() + c.text.size(), nullptr, false);
    if (v.is_discarded()) return tl::unexpected(decode_error("not a JSON text"));
    return v;
}

tl::expected<quelm_common::serde::RawJson, DbError> decode_raw_json(Backend, const Cell& c) {
    if (c.type != Cell::Type::Text && c.type != Cell::Type::Blob) return tl::unexpected(decode_error("not a JSON text"));
    auto v = quelm_common::serde::RawJson::from_text(c.text);
    if (!v) return tl::unexpected(decode_error("not a JSON text"));
    return std::move(*v);
}

}  // namespace codec

}  // namespace quelm_controller::db
