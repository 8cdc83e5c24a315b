// Values bound to statement parameters, and the stored forms of time values.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelm_controller::db {

// A UTC instant with the precision the databases keep.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// Bytes stored as a blob (SQLite) or bytea (PostgreSQL).
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
    auto operator<=>(const Blob&) const = default;
};

// One bound parameter. Text is sent with its length, so a NUL byte never cuts it short.
// Booleans are bound as 0/1 on SQLite; time stamps in the fixed-width UTC text form on both
// backends, so text comparisons on SQLite follow time order.
class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob, Timestamp>;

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
    Value(Timestamp v) : v_(v) {}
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

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00": the stored text form of a time stamp on SQLite.
std::string format_timestamp(Timestamp t);

// Reads a time stamp as either backend returns it: the fixed form above, or PostgreSQL's
// "YYYY-MM-DD HH:MM:SS[.f...]+HH[:MM[:SS]]" in any session time zone. The result is UTC.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace quelm_controller::db
