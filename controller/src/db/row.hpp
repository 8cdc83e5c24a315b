// Result rows, read by column name through typed codecs.
#pragma once

#include "db/error.hpp"
#include "db/value.hpp"

#include <boost/container/small_vector.hpp>
#include <nlohmann/json_fwd.hpp>
#include <quelm/common/serde/writer.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm_controller::db {

enum class Backend { Postgres, Sqlite };

// One cell as the backend returned it: its storage class, its number, and its bytes (Text and
// Blob). PostgreSQL results arrive in text form, bytea in its hex text form; SQLite keeps its
// storage class. The bytes belong to the result the cell was read from.
struct Cell {
    enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    union {  // by type: Integer or Real
        std::int64_t integer = 0;
        double real;
    };
    std::string_view text;
};

class Rows;

class Row {
public:
    Row(const Rows& rows, std::size_t index) : rows_(&rows), index_(index) {}

    // The cell of a column, or a Decode error when the result has no such column.
    tl::expected<Cell, DbError> cell(std::string_view column) const;

    // Reads a column as T: bool, std::int16_t, std::int32_t, std::int64_t, double, std::string,
    // Blob, Timestamp, Uuid, nlohmann::json, RawJson (JSON kept as text), or std::optional of one of them (NULL reads as nullopt).
    template <typename T>
    tl::expected<T, DbError> get(std::string_view column) const;

private:
    std::optional<Cell> find(std::string_view column) const;
    // Error values, built out of line.
    static DbError no_column(std::string_view column);
    static DbError null_column(std::string_view column);
    static DbError bad_column(std::string_view column, const DbError& error);

    const Rows* rows_;
    std::size_t index_;
    // Where the next lookup starts: readers mostly take the columns in the statement's order.
    mutable std::size_t next_ = 0;
};

class Rows {
public:
    // The column names of a result. Each distinct list is kept once for the life of the
    // process (statements come from the code, so there are few), and results point at it
    // without counting references.
    using Columns = const std::vector<std::string>*;
    static Columns intern(std::vector<std::string> names);

    Rows() = default;
    Rows(Backend backend, std::vector<std::string> columns) : Rows(backend, intern(std::move(columns))) {}
    Rows(Backend backend, Columns columns) : backend_(backend), columns_(columns), width_(columns ? columns->size() : 0) {}
    // A result whose texts stay where the backend put them, in what `holder` keeps alive as
    // long as the result (and its copies): its cells are set with `set_held` alone.
    Rows(Backend backend, Columns columns, std::shared_ptr<const void> holder)
        : Rows(backend, columns) {
        holder_ = std::move(holder);
    }

    Backend backend() const { return backend_; }
    const std::vector<std::string>& columns() const { return columns_ ? *columns_ : no_columns(); }
    std::size_t size() const { return count_; }
    bool empty() const { return size() == 0; }
    Row operator[](std::size_t i) const { return Row(*this, i); }
    std::optional<std::size_t> column_index(std::string_view name) const { return column_index(name, 0); }
    // The same, looking first at the columns from `from` on.
    std::optional<std::size_t> column_index(std::string_view name, std::size_t from) const {
        const auto& names = columns();
        const std::size_t n = names.size();
        for (std::size_t i = from; i < n; ++i)
            if (same_name(names[i], name)) return i;
        for (std::size_t i = 0; i < from && i < n; ++i)
            if (same_name(names[i], name)) return i;
        return std::nullopt;
    }
    Cell at(std::size_t row, std::size_t column) const {
        const Slot& s = slots_[row * width_ + column];
        Cell c;
        c.type = s.type;
        switch (s.type) {
            case Cell::Type::Integer: c.integer = s.integer; break;
            case Cell::Type::Real: c.real = s.real; break;
            case Cell::Type::Text:
            case Cell::Type::Blob: c.text = std::string_view(holder_ ? s.held : arena_.data() + s.offset, s.size); break;
            case Cell::Type::Null: break;
        }
        return c;
    }

    // Filled by the backends, row after row: `add_row` appends a row of NULL cells, and the
    // setters fill a cell of the last row. Texts and bytes are copied into one buffer per
    // result, so a result of many cells costs a few allocations, not one per cell.
    void add_row() {
        slots_.resize(slots_.size() + width_);
        ++count_;
    }
    void set_integer(std::size_t column, std::int64_t v) {
        Slot& s = last(column);
        s.type = Cell::Type::Integer;
        s.integer = v;
    }
    void set_real(std::size_t column, double v) {
        Slot& s = last(column);
        s.type = Cell::Type::Real;
        s.real = v;
    }
    // `type` is Text or Blob; backends hold values below 4 GiB (both cap a value at 1 GiB).
    void set_bytes(std::size_t column, Cell::Type type, const char* data, std::size_t size) {
        Slot& s = last(column);
        s.type = type;
        s.size = static_cast<std::uint32_t>(size);
        s.offset = arena_.size();
        arena_.append(data, size);
        bytes_ += size;
    }
    // The same for a result with a holder: the bytes stay at `data`, in what it holds.
    void set_held(std::size_t column, Cell::Type type, const char* data, std::size_t size) {
        Slot& s = last(column);
        s.type = type;
        s.size = static_cast<std::uint32_t>(size);
        s.held = data;
        bytes_ += size;
    }
    // Room for `rows` rows whose texts and bytes take `bytes` in all.
    void reserve(std::size_t rows, std::size_t bytes = 0) {
        slots_.reserve(rows * width_);
        arena_.reserve(bytes);
    }
    // The bytes its texts and blobs take.
    std::size_t bytes() const { return bytes_; }

    struct Iterator {
        const Rows* rows;
        std::size_t i;
        Row operator*() const { return Row(*rows, i); }
        Iterator& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return i != o.i; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

private:
    // A cell as stored: texts and bytes as a place in `arena_`, which moves and copies with
    // the result, or where they are in what `holder_` keeps.
    struct Slot {
        Cell::Type type = Cell::Type::Null;
        std::uint32_t size = 0;
        union {
            std::int64_t integer = 0;
            double real;
            std::size_t offset;
            const char* held;  // in a result with a holder
        };
    };
    Slot& last(std::size_t column) { return slots_[slots_.size() - width_ + column]; }
    // Column names are short: compared in place, without a call.
    static bool same_name(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    static const std::vector<std::string>& no_columns();

    Backend backend_ = Backend::Sqlite;
    Columns columns_ = nullptr;  // null for a result without columns
    std::size_t width_ = 0;
    // Results of a few cells (a count, a key and a version) with short texts need no allocation.
    boost::container::small_vector<Slot, 4> slots_;
    std::string arena_;
    std::shared_ptr<const void> holder_;
    std::size_t bytes_ = 0;
    std::size_t count_ = 0;
};

namespace codec {

// Each decoder reads a non-NULL cell of the given backend.
tl::expected<bool, DbError> decode_bool(Backend, const Cell&);
inline tl::expected<std::int64_t, DbError> decode_int(Backend, const Cell&);
tl::expected<double, DbError> decode_real(Backend, const Cell&);
inline tl::expected<std::string, DbError> decode_text(Backend, const Cell&);
tl::expected<Blob, DbError> decode_blob(Backend, const Cell&);
tl::expected<Timestamp, DbError> decode_timestamp(Backend, const Cell&);
tl::expected<Uuid, DbError> decode_uuid(Backend, const Cell&);
tl::expected<nlohmann::json, DbError> decode_json(Backend, const Cell&);
tl::expected<quelm_common::serde::RawJson, DbError> decode_raw_json(Backend, const Cell&);

template <typename T>
struct Decoder;

}  // namespace codec

}  // namespace quelm_controller::db

// Inside a function returning tl::expected<..., DbError>: reads the column named like
// `record.member` as the member's type into it, or returns the column's decode error.
#define QUELM_DB_READ(row, record, member)                                                          \
    if (auto quelm_read_ = (row).get<std::remove_cvref_t<decltype((record).member)>>(#member)) \
        (record).member = std::move(*quelm_read_);                                                 \
    else                                                                                           \
        return tl::unexpected(std::move(quelm_read_.error()))

#include "db/row_impl.hpp"
