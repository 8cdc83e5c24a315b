// Date-time values: a UTC instant with nanosecond precision plus the UTC offset that
// the text it came from carried.
//
// Reading follows RFC 3339 ("2025-01-31T14:00:00.5+02:00"): a lower-case "t" or a blank
// may stand for "T", "z" for "Z", any number of fraction digits is accepted (digits
// after the ninth are dropped), a numeric offset lies within -23:59 to +23:59, and a
// leap second (":60") is read as the first instant of the following second.
//
// The output forms:
//   format_rfc3339                2026-01-23T10:11:12.345678Z  fraction only when not zero,
//                                 with 3, 6 or 9 digits (the fewest that hold it exactly);
//                                 the kept offset, "Z" when it is zero
//   format_rfc3339_numeric_offset 2024-05-01T10:20:30+00:00    the same, zero offset "+00:00"
//   format_millis_utc             2025-07-30T09:05:07.040Z     UTC, always three digits, cut
//   format_storage                2025-07-30T09:05:07.040900+00:00  UTC, six digits, cut; fixed
//                                 width, so text order is time order (years 0000 to 9999)
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelm_common::datetime {

// Why a text is not a date-time. Each kind has one fixed message (see message()).
enum class ParseErrorKind {
    OutOfRange,  // "input is out of range"
    Impossible,  // "no possible date and time matching input"
    NotEnough,   // "input is not enough for unique date and time"
    Invalid,     // "input contains invalid characters"
    TooShort,    // "premature end of input"
    TooLong,     // "trailing input"
};

struct ParseError {
    ParseErrorKind kind;
    std::string_view message() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Calendar fields of a date-time in its own offset's local time.
struct Civil {
    int64_t year;
    unsigned month;   // 1..12
    unsigned day;     // 1..31
    unsigned hour;    // 0..23
    unsigned minute;  // 0..59
    unsigned second;  // 0..59
    uint32_t nanosecond;
};

class DateTime {
public:
    // 1970-01-01T00:00:00Z.
    constexpr DateTime() = default;

    // The instant `seconds` + `nanoseconds` after the Unix epoch, shown with the offset
    // `offset_seconds` east of UTC. Nanoseconds of 1e9 or more carry into the seconds;
    // the offset is taken in whole minutes within a day.
    static DateTime from_unix(int64_t seconds, uint32_t nanoseconds = 0, int32_t offset_seconds = 0);
    static DateTime from_unix_micros(int64_t micros);
    // The system clock's current time, offset zero.
    static DateTime now();
    // The earliest and latest representable instants (-262143-01-01T00:00:00Z and
    // +262142-12-31T23:59:59.999999999Z).
    static DateTime min();
    static DateTime max();

    int64_t unix_seconds() const { return seconds_; }
    uint32_t nanosecond() const { return nanos_; }
    // Microseconds since the epoch, the sub-microsecond part cut (towards the past).
    int64_t unix_micros() const;
    int32_t offset_seconds() const { return offset_; }

    // The same instant with offset zero.
    DateTime to_utc() const { return from_unix(seconds_, nanos_, 0); }
    // Calendar fields in the kept offset's local time.
    Civil local() const;

    // Equality and order compare the instant only; the offset plays no part, so
    // 12:00:00Z equals 14:00:00+02:00.
    friend bool operator==(const DateTime& a, const DateTime& b) {
        return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
    }
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
        if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
        return a.nanos_ <=> b.nanos_;
    }

private:
    int64_t seconds_ = 0;  // since the epoch, UTC
    uint32_t nanos_ = 0;   // 0..999'999'999
    int32_t offset_ = 0;   // seconds east of UTC
};

// RFC 3339 date-time with an offset (see the top of this file), the offset kept.
tl::expected<DateTime, ParseError> parse_rfc3339(std::string_view text);

// A time read back from a database column: the storage form, PostgreSQL's text form
// ("2025-07-30 09:05:07.0409+00") or SQLite's own ("2025-07-30 09:05:07"). As
// parse_rfc3339, but the offset may be missing (UTC), "+HH", "+HHMM" or "+HH:MM[:SS]".
// The value comes back in UTC (offset zero).
tl::expected<DateTime, ParseError> parse_stored(std::string_view text);

std::string format_rfc3339(const DateTime& value);
std::string format_rfc3339_numeric_offset(const DateTime& value);
std::string format_millis_utc(const DateTime& value);
// The format_millis_utc text without a std::string, for writers that copy it at once.
struct MillisText {
    char bytes[48];
    std::size_t size = 0;
    std::string_view view() const { return {bytes, size}; }
};
MillisText millis_utc_text(const DateTime& value);
std::string format_storage(const DateTime& value);

}  // namespace quelm_common::datetime
