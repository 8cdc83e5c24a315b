/*
 * Parses RFC 3339 and database timestamps into a DateTime and writes them back in several fixed
 * forms. A DateTime holds UTC seconds since 1970, nanoseconds that count forward from them, and an
 * offset that matters for display. Parsing reads the local date and time, then fraction and
 * offset, and subtracts the offset; formatting goes the other way through DateTime::local. Both
 * directions rest on the day-number functions and on floor division, which keep times before 1970
 * correct.
 */
#include "quelm/common/datetime.hpp"

#include <chrono>
#include <cstdio>

namespace quelm_common::datetime {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;
// The largest offset either way is 23:59, so "+23:59:30" is refused.
constexpr int32_t kMaxOffset = (23 * 60 + 59) * 60;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so the year of the era stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // From March on, month lengths repeat in groups of five months with 153 days, which the
    // integer division reproduces: January is month 10 and starts at day 1532 / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Date {
    int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, with the same March-based years and 400-year eras.
constexpr Date civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
    // long era would count as a later year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the following calendar year.
    return {era * 400 + yoe + (m <= 2), m, d};
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the array, so it must be 1 to 12; parse checks that before it calls this.
constexpr unsigned days_in_month(int64_t y, unsigned m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Division rounded down instead of towards zero, so the remainder is not negative for a positive
// divisor: floor_div(-1, 1'000'000) is -1, not 0.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

using Result = tl::expected<DateTime, ParseError>;
using Unexpected = tl::unexpected<ParseError>;

Unexpected fail(ParseErrorKind kind) { return Unexpected(ParseError{kind}); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; every scan either consumes what it read or reports why not.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    bool at_end() const { return s_.empty(); }
    std::string_view rest() const { return s_; }
    void skip(size_t n) { s_.remove_prefix(n); }

    // Between `min` and `max` ASCII digits. Fewer than `min` bytes left: too short.
    tl::expected<int64_t, ParseErrorKind> number(size_t min, size_t max) {
        // The length is checked before the characters, so a lone "x" where two digits are due is
        // too short, not invalid.
        if (s_.size() < min) return tl::unexpected(ParseErrorKind::TooShort);
        int64_t n = 0;
        size_t i = 0;
        for (; i < max && i < s_.size(); ++i) {
            if (!is_digit(s_[i])) {
                // A non-digit is a fault before the minimum is reached; after it, it just ends the
                // number and stays unread.
                if (i < min) return tl::unexpected(ParseErrorKind::Invalid);
                break;
            }
            n = n * 10 + (s_[i] - '0');
        }
        s_.remove_prefix(i);
        return n;
    }

    tl::expected<void, ParseErrorKind> expect(char c) {
        if (s_.empty()) return tl::unexpected(ParseErrorKind::TooShort);
        if (s_[0] != c) return tl::unexpected(ParseErrorKind::Invalid);
        s_.remove_prefix(1);
        return {};
    }

private:
    std::string_view s_;
};

// Declares `var` with the scanned value or returns the failure from the enclosing function. It
// expands to several statements, so it cannot be the body of an unbraced if.
#define QUELM_TRY_SCAN(var, expr)                           \
    auto var##_scanned = (expr);                            \
    if (!var##_scanned) return fail(var##_scanned.error()); \
    auto var = *var##_scanned

#define QUELM_TRY_CHAR(scanner, c)                   \
    if (auto ok = (scanner).expect(c); !ok) return fail(ok.error())

// Two offset digits at the front of the scanner (hours or minutes).
tl::expected<int32_t, ParseErrorKind> offset_digits(Scanner& in, bool minutes) {
    const auto r = in.rest();
    if (r.size() < 2) return tl::unexpected(ParseErrorKind::TooShort);
    if (!is_digit(r[0]) || !is_digit(r[1])) return tl::unexpected(ParseErrorKind::Invalid);
    // Checking the tens digit is enough to keep minutes and seconds below 60. Hours up to 99 pass
    // here and are bounded by kMaxOffset in parse.
    if (minutes && r[0] > '5') return tl::unexpected(ParseErrorKind::OutOfRange);
    in.skip(2);
    // `r` is a copy of the view taken before the skip, so it still shows the two digits.
    return (r[0] - '0') * 10 + (r[1] - '0');
}

enum class OffsetRule { Rfc3339, Stored };

// RFC 3339 offsets are "Z" or a sign, two-digit hours, ":" and two-digit minutes. The
// offsets that databases write may also be missing (UTC), "+HH", "+HHMM" or "+HH:MM:SS".
tl::expected<int32_t, ParseErrorKind> read_offset(Scanner& in, OffsetRule rule) {
    const bool stored = rule == OffsetRule::Stored;
    if (in.at_end()) {
        if (stored) return 0;
        return tl::unexpected(ParseErrorKind::TooShort);
    }
    const char sign = in.rest()[0];
    if (sign == 'Z' || sign == 'z') {
        in.skip(1);
        return 0;
    }
    if (sign != '+' && sign != '-') return tl::unexpected(ParseErrorKind::Invalid);
    in.skip(1);
    auto hours = offset_digits(in, false);
    if (!hours) return hours;
    int32_t value = *hours * 3600;
    // A stored offset may end after the hours: "+05" is 18000 seconds.
    if (!stored || !in.at_end()) {
        const bool colon = !in.at_end() && in.rest()[0] == ':';
        // Under the RFC rule the colon is demanded even when absent, so that expect reports the
        // fault; a stored "+0530" goes straight to the minutes.
        if (!stored || colon) {
            if (auto ok = in.expect(':'); !ok) return tl::unexpected(ok.error());
        }
        auto minutes = offset_digits(in, true);
        if (!minutes) return minutes;
        value += *minutes * 60;
        // Seconds are read only after the colon form: "+05:30:15" gives 19815, while "+0530:15"
        // leaves ":15" behind and fails as trailing input.
        if (stored && colon && !in.at_end()) {
            if (auto ok = in.expect(':'); !ok) return tl::unexpected(ok.error());
            auto seconds = offset_digits(in, true);
            if (!seconds) return seconds;
            value += *seconds;
        }
    }
    return sign == '-' ? -value : value;
}

// The order of the members matters: fixed_head fills them by position and parse unpacks them by
// position, and since they share one type a swap would still compile.
struct Head {
    int64_t year, month, day, hour, minute, second;
};

// The date and time of day as nearly every text starts, "2025-07-30T09:05:07" (or with "t" or a
// blank), in range: read at fixed places. Anything else is left to the scan, which says why.
bool fixed_head(std::string_view text, Head& out) {
    // "d" stands for a digit and "_" for the separator between date and time; other characters
    // must match exactly. Each separator moves on to the next field.
    constexpr std::string_view kShape = "dddd-dd-dd_dd:dd:dd";
    if (text.size() < kShape.size()) return false;
    int64_t field[6] = {};
    int f = 0;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = text[i];
        switch (kShape[i]) {
            case 'd':
                if (!is_digit(c)) return false;
                field[f] = field[f] * 10 + (c - '0');
                break;
            case '_':
                if (c != 'T' && c != 't' && c != ' ') return false;
                ++f;
                break;
            default:
                if (c != kShape[i]) return false;
                ++f;
        }
    }
    out = Head{field[0], field[1], field[2], field[3], field[4], field[5]};
    // Out-of-range fields also return false, so that scan_head reports the fault. The day is
    // checked against 31 here and against its month later in parse.
    return out.month >= 1 && out.month <= 12 && out.day >= 1 && out.day <= 31 && out.hour <= 23 && out.minute <= 59 &&
           out.second <= 60;
}

// The date and time of day, scanned field by field: the first fault found is the one reported.
tl::expected<Head, ParseErrorKind> scan_head(Scanner& in) {
    struct Field {
        int64_t Head::*member;
        std::size_t digits;
        int64_t low, high;
        char after;  // the separator that follows, 'T' for the date's (also "t" or a blank)
    };
    static constexpr Field kFields[] = {{&Head::year, 4, 0, 9999, '-'}, {&Head::month, 2, 1, 12, '-'},
                                        {&Head::day, 2, 1, 31, 'T'},     {&Head::hour, 2, 0, 23, ':'},
                                        {&Head::minute, 2, 0, 59, ':'},  {&Head::second, 2, 0, 60, '\0'}};
    using Fault = tl::unexpected<ParseErrorKind>;
    Head h{};
    for (const Field& f : kFields) {
        // Minimum and maximum are the same, so a field must have its exact number of digits.
        auto n = in.number(f.digits, f.digits);
        if (!n) return Fault(n.error());
        if (*n < f.low || *n > f.high) return Fault(ParseErrorKind::OutOfRange);
        h.*f.member = *n;
        if (f.after == 'T') {
            if (in.at_end()) return Fault(ParseErrorKind::TooShort);
            if (const char sep = in.rest()[0]; sep != 'T' && sep != 't' && sep != ' ')
                return Fault(ParseErrorKind::Invalid);
            in.skip(1);
        } else if (f.after != '\0') {
            if (auto ok = in.expect(f.after); !ok) return Fault(ok.error());
        }
    }
    return h;
}

Result parse(std::string_view text, OffsetRule rule) {
    Scanner in(text);
    Head head;
    if (fixed_head(text, head)) {
        // The length of the shape fixed_head has just matched; that function leaves the scanner
        // untouched, so the scan below starts at the first character.
        in.skip(19);
    } else {
        auto scanned = scan_head(in);
        if (!scanned) return fail(scanned.error());
        head = *scanned;
    }
    const auto [year, month, day, hour, minute, second] = head;

    int64_t nanos = 0;
    if (!in.at_end() && in.rest()[0] == '.') {
        in.skip(1);
        const size_t before = in.rest().size();
        QUELM_TRY_SCAN(digits, in.number(1, 9));
        static constexpr int64_t kScale[] = {0,         100'000'000, 10'000'000, 1'000'000, 100'000,
                                             10'000,    1'000,       100,        10,        1};
        // The number of digits consumed selects the scale: ".25" is 25 times 10'000'000, or
        // 250'000'000 nanoseconds. At least one digit was read, so the zero entry is not used.
        nanos = digits * kScale[before - in.rest().size()];
        // Digits after the ninth are accepted but dropped, without rounding.
        size_t extra = 0;
        while (extra < in.rest().size() && is_digit(in.rest()[extra])) ++extra;
        in.skip(extra);
    }

    auto offset = read_offset(in, rule);
    if (!offset) return fail(offset.error());
    if (*offset < -kMaxOffset || *offset > kMaxOffset) return fail(ParseErrorKind::OutOfRange);
    if (!in.at_end()) return fail(ParseErrorKind::TooLong);

    const auto m = static_cast<unsigned>(month);
    const auto d = static_cast<unsigned>(day);
    // Checked after the whole text has been read, so a fault in the syntax is reported before a
    // date such as February 30.
    if (d > days_in_month(year, m)) return fail(ParseErrorKind::OutOfRange);

    // A leap second is read as the start of the following second.
    const int64_t local = days_from_civil(year, m, d) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // "09:05:07+02:00" is stored as the instant 07:05:07 UTC together with the offset 7200.
    return DateTime::from_unix(local - *offset, static_cast<uint32_t>(nanos), *offset);
}

// `value` as exactly `width` decimal digits (its low ones), written backwards from `end`.
void put_digits(char* end, uint32_t value, int width) {
    for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

void append_fraction(std::string& out, uint32_t nanos, int digits) {
    char buf[10];
    buf[0] = '.';
    // Cuts off the lower digits without rounding: 123'456'789 with three digits is ".123". A
    // `digits` value other than 3 or 6 must be 9, the most the buffer holds.
    const uint32_t scaled = digits == 3 ? nanos / 1'000'000 : digits == 6 ? nanos / 1'000 : nanos;
    put_digits(buf + 1 + digits, scaled, digits);
    out.append(buf, static_cast<std::size_t>(1 + digits));
}

// Date and time of day in the value's local time, without fraction or offset, written at `buf`
// (room for 40 bytes); returns its length.
std::size_t put_date_and_time(char* buf, const Civil& c) {
    if (c.year >= 0 && c.year <= 9999) {
        put_digits(buf + 4, static_cast<uint32_t>(c.year), 4);
        buf[4] = '-';
        put_digits(buf + 7, c.month, 2);
        buf[7] = '-';
        put_digits(buf + 10, c.day, 2);
        buf[10] = 'T';
        put_digits(buf + 13, c.hour, 2);
        buf[13] = ':';
        put_digits(buf + 16, c.minute, 2);
        buf[16] = ':';
        put_digits(buf + 19, c.second, 2);
        return 19;
    }
    // Years outside 0 to 9999 get a sign and at least four digits, as in "-0001" or "+12025", so
    // the text is longer than 19 characters.
    const int n = std::snprintf(buf, 40, "%+05lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month,
                                c.day, c.hour, c.minute, c.second);
    return static_cast<std::size_t>(n);
}

std::string date_and_time(const Civil& c) {
    char buf[40];
    return std::string(buf, put_date_and_time(buf, c));
}

// The fewest of 3, 6 and 9 fraction digits that hold the value exactly; none for zero.
void append_auto_fraction(std::string& out, uint32_t nanos) {
    if (nanos == 0) return;
    // 500'000'000 is written as ".500" and 1'500'000 as ".001500".
    append_fraction(out, nanos, nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9);
}

void append_numeric_offset(std::string& out, int32_t offset) {
    char buf[16];
    const int32_t magnitude = offset < 0 ? -offset : offset;
    // The sign is taken from the offset itself, because the hours alone would lose it: -1800 gives
    // "-00:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    out += buf;
}

std::string rfc3339(const DateTime& value, bool zulu) {
    const Civil c = value.local();
    std::string out = date_and_time(c);
    append_auto_fraction(out, c.nanosecond);
    if (zulu && value.offset_seconds() == 0) {
        out += 'Z';
    } else {
        append_numeric_offset(out, value.offset_seconds());
    }
    return out;
}

}  // namespace

std::string_view ParseError::message() const {
    switch (kind) {
        case ParseErrorKind::OutOfRange: return "input is out of range";
        case ParseErrorKind::Impossible: return "no possible date and time matching input";
        case ParseErrorKind::NotEnough: return "input is not enough for unique date and time";
        case ParseErrorKind::Invalid: return "input contains invalid characters";
        case ParseErrorKind::TooShort: return "premature end of input";
        case ParseErrorKind::TooLong: return "trailing input";
    }
    return "input contains invalid characters";
}

// Takes UTC seconds; the offset changes how the instant is shown, not the instant. Excess
// nanoseconds carry over, so 1'500'000'000 adds one second and leaves 500'000'000.
DateTime DateTime::from_unix(int64_t seconds, uint32_t nanoseconds, int32_t offset_seconds) {
    DateTime t;
    t.seconds_ = seconds + nanoseconds / kNanosPerSecond;
    t.nanos_ = nanoseconds % kNanosPerSecond;
    // Keeps the offset below a day and cuts it to whole minutes, the finest step
    // append_numeric_offset can write: 19815 becomes 19800.
    t.offset_ = static_cast<int32_t>(offset_seconds % kSecondsPerDay / 60 * 60);
    return t;
}

DateTime DateTime::from_unix_micros(int64_t micros) {
    // Rounding down keeps the remainder non-negative for the unsigned cast: -1 microsecond becomes
    // second -1 plus 999'999'000 nanoseconds.
    const int64_t seconds = floor_div(micros, 1'000'000);
    return from_unix(seconds, static_cast<uint32_t>((micros - seconds * 1'000'000) * 1'000));
}

DateTime DateTime::now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const int64_t seconds = floor_div(nanos, kNanosPerSecond);
    return from_unix(seconds, static_cast<uint32_t>(nanos - seconds * kNanosPerSecond));
}

DateTime DateTime::min() { return from_unix(days_from_civil(-262143, 1, 1) * kSecondsPerDay); }

DateTime DateTime::max() {
    return from_unix(days_from_civil(262142, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1, kNanosPerSecond - 1);
}

// Drops what is below a microsecond. Between min() and max() the result fits into 64 bits.
int64_t DateTime::unix_micros() const { return seconds_ * 1'000'000 + nanos_ / 1'000; }

Civil DateTime::local() const {
    const int64_t local = seconds_ + offset_;
    // Rounding down keeps the time of day within 0 to 86399 before 1970 as well: second -1 at
    // offset 0 is day -1 and 23:59:59.
    const int64_t days = floor_div(local, kSecondsPerDay);
    const auto of_day = static_cast<unsigned>(local - days * kSecondsPerDay);
    const Date date = civil_from_days(days);
    return Civil{date.year, date.month, date.day, of_day / 3600, of_day / 60 % 60, of_day % 60, nanos_};
}

tl::expected<DateTime, ParseError> parse_rfc3339(std::string_view text) { return parse(text, OffsetRule::Rfc3339); }

tl::expected<DateTime, ParseError> parse_stored(std::string_view text) {
    // The offset has served its purpose once the instant is known, so stored values come back in
    // UTC; a parse error passes through map unchanged.
    return parse(text, OffsetRule::Stored).map([](const DateTime& t) { return t.to_utc(); });
}

std::string format_rfc3339(const DateTime& value) { return rfc3339(value, true); }

std::string format_rfc3339_numeric_offset(const DateTime& value) { return rfc3339(value, false); }

MillisText millis_utc_text(const DateTime& value) {
    const Civil c = value.to_utc().local();
    MillisText out;
    std::size_t n = put_date_and_time(out.bytes, c);
    out.bytes[n] = '.';
    // Writes the three bytes after the dot, cut and not rounded, so a time is not pushed into the
    // next second.
    put_digits(out.bytes + n + 4, c.nanosecond / 1'000'000, 3);
    out.bytes[n + 4] = 'Z';
    out.size = n + 5;
    return out;
}

std::string format_millis_utc(const DateTime& value) { return std::string(millis_utc_text(value).view()); }

// Writes UTC with six fraction digits even when they are zero. For years 0 to 9999 the texts have
// one length and sort as text in order of time; parse_stored reads them back, without what lies
// below a microsecond.
std::string format_storage(const DateTime& value) {
    const Civil c = value.to_utc().local();
    std::string out = date_and_time(c);
    append_fraction(out, c.nanosecond, 6);
    out += "+00:00";
    return out;
}

}  // namespace quelm_common::datetime
