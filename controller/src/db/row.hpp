// Result rows, read by column name through typed codecs.
#pragma once

#include "db/error.hpp"
#include "db/value.hpp"

#include <boost/container/small_vector.hpp>
#include <nlohmann/json_fwd.hpp>
#include <quelm/common/serde/writer.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm_controller::db {

enum class Backend { Postgres, Sqlite };

// One cell as the backend returned it. PostgreSQL results arrive in text form; SQLite keeps
// its storage class.
struct Cell {
    enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    union {  // by type: Integer or Real
        std::int64_t integer = 0;
        double real;
    };
    std::string text;  // Text and Blob bytes (PostgreSQL bytea in its hex text form)
};

class Rows;

class Row {
public:
    Row(const Rows& rows, std::size_t index) : rows_(&rows), index_(index) {}

    // The cell of a column, or a Decode error when the result has no such column.
    tl::expected<const Cell*, DbError> cell(std::string_view column) const;

    // Reads a column as T: bool, std::int16_t, std::int32_t, std::int64_t, double, std::string,
    // Blob, Timestamp, Uuid, nlohmann::json, RawJson (JSON kept as text), or std::optional of one of them (NULL reads as nullopt).
    template <typename T>
    tl::expected<T, DbError> get(std::string_view column) const;

private:
    const Cell* find(std::string_view column) const;
    // Error values, built out of line.
    static DbError no_column(std::string_view column);
    static DbError null_column(std::string_view column);
    static DbError bad_column(std::string_view column, const DbError& error);

    const Rows* rows_;
    std::size_t index_;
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
    Rows(Backend backend, Columns columns) : backend_(backend), columns_(columns) {}

    Backend backend() const { return backend_; }
    const std::vector<std::string>& columns() const { return columns_ ? *columns_ : no_columns(); }
    std::size_t size() const { return count_; }
    bool empty() const { return size() == 0; }
    Row operator[](std::size_t i) const { return Row(*this, i); }
    std::optional<std::size_t> column_index(std::string_view name) const {
        const auto& names = columns();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return std::nullopt;
    }
    const Cell& at(std::size_t row, std::size_t column) const { return cells_[row * columns_->size() + column]; }

    // Filled by the backends, row after row: appends a row of NULL cells, one per column.
    std::span<Cell> add_row() {
        std::size_t width = columns().size();
        cells_.resize(cells_.size() + width);
        ++count_;
        return {cells_.data() + cells_.size() - width, width};
    }
    void reserve(std::size_t rows) { cells_.reserve(rows * columns().size()); }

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
    static const std::vector<std::string>& no_columns();

    Backend backend_ = Backend::Sqlite;
    Columns columns_ = nullptr;  // null for a result without columns
    // Results of a few cells (a count, a key and a version) need no allocation.
    boost::container::small_vector<Cell, 4> cells_;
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
