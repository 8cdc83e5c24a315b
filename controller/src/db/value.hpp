// Values bound to statement parameters, and the stored forms of time values.
#pragma once

#include <quelm/common/datetime.hpp>
#include <quelm/common/uuid.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelm_controller::db {

// Time stamps and identifiers as the rest of the system holds them.
using Timestamp = quelm_common::datetime::DateTime;
using Uuid = quelm_common::uuid::Uuid;

// Bytes stored as a blob (SQLite) or bytea (PostgreSQL).
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
    auto operator<=>(const Blob&) const = default;
};

// One bound parameter. Text is sent with its length, so a NUL byte never cuts it short.
// Booleans are bound as 0/1 on SQLite; time stamps in the fixed-width UTC text form
// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" on both backends, so text comparisons on SQLite follow
// time order; UUIDs as lower-case hyphenated text.
class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob, Timestamp, Uuid>;

    Value() = default;
    Value(std::nullopt_t) {}
    Value(bool v) : v_(v) {}
    Value(int v) : v_(std::int64_t{v}) {}
    Value(unsigned v) : v_(std::int64_t{v}) {}
    Value(long v) : v_(std::int64_t{v}) {}
    Value(long long v) : v_(std::int64_t{v}) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}
    Value(Timestamp v) : v_(v.to_utc()) {}
    Value(Uuid v) : v_(v) {}
    template <typename T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    const Storage& storage() const { return v_; }
    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

using Params = std::vector<Value>;

// The text a non-text value is bound as (numbers, booleans as "true"/"false", time stamps,
// UUIDs); nullopt for text, bytes and NULL.
std::optional<std::string> bound_text(const Value& value);

}  // namespace quelm_controller::db
