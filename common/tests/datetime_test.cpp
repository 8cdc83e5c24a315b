/*
 * Checks reading, writing, comparing and storing date-times, mostly through tables of texts with
 * their expected results. A text is parsed and the value formatted again, so many cases exercise
 * reader and writer together. Two readers are covered: a strict one for RFC 3339 and a more
 * lenient one for database texts, which gives its results in UTC. The printing hook sits in the
 * date-time's own namespace because GoogleTest finds it by argument-dependent lookup.
 */
#include "quelm/common/datetime.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quelm_common::datetime {
// Shows a date-time in failure messages.
void PrintTo(const DateTime& t, std::ostream* os) { *os << format_rfc3339(t); }
}  // namespace quelm_common::datetime

namespace {

using namespace quelm_common::datetime;

// A text that must read; `expect` is the value in the kept-offset form.
struct ReadCase {
    const char* text;
    const char* expect;
    // Seconds east of UTC, negative to the west: -05:30 is -(5 * 3600 + 30 * 60) = -19800.
    int32_t offset;
};

// The array is taken by reference so that its length is deduced, and the parser is a parameter so
// that both readers can share the checks.
template <typename Parser, size_t N>
void expect_reads(Parser parser, const ReadCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto t = parser(c.text);
        // A fatal assertion leaves only this helper, not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE. The streamed error is evaluated only on failure,
        // when there is one to read.
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(format_rfc3339(*t), c.expect) << c.text;
        // Checked apart from the text, because the offset is a separate part of the value and
        // equality of instants does not cover it.
        EXPECT_EQ(t->offset_seconds(), c.offset) << c.text;
    }
}

TEST(DateTimeRead, AcceptedTextsGiveTheInstantAndKeepTheOffset) {
    // The rows fix several normalisations: lower-case or blank separators come out as T and Z,
    // -00:00 counts as plain UTC, and digits past the ninth are cut. A fraction is written with
    // three, six or nine digits, so .5 becomes .500. Second 60 is accepted and rolls over, here
    // from the end of 2016 into 2017.
    const ReadCase cases[] = {
        {"2025-01-31T12:00:00Z", "2025-01-31T12:00:00Z", 0},
        {"2025-01-31t12:00:00z", "2025-01-31T12:00:00Z", 0},
        {"2025-01-31 12:00:00Z", "2025-01-31T12:00:00Z", 0},
        {"2025-01-31T14:00:00+02:00", "2025-01-31T14:00:00+02:00", 7200},
        {"2025-01-31T00:30:00-05:30", "2025-01-31T00:30:00-05:30", -19800},
        {"2025-01-31T12:00:00-00:00", "2025-01-31T12:00:00Z", 0},
        {"2025-01-31T12:00:00+23:59", "2025-01-31T12:00:00+23:59", 86340},
        {"2025-01-31T12:00:00.5Z", "2025-01-31T12:00:00.500Z", 0},
        {"2025-01-31T12:00:00.1234567891234Z", "2025-01-31T12:00:00.123456789Z", 0},
        {"2025-01-31T12:00:00.000000001Z", "2025-01-31T12:00:00.000000001Z", 0},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", 0},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
    };
    ASSERT_NO_FATAL_FAILURE(expect_reads(parse_rfc3339, cases));
}

TEST(DateTimeRead, OffsetIsAppliedToTheInstant) {
    auto local = parse_rfc3339("2025-01-31T14:00:00+02:00");
    auto utc = parse_rfc3339("2025-01-31T12:00:00Z");
    ASSERT_TRUE(local && utc);
    // The two values keep different offsets, 7200 and 0, and still compare equal: only the instant
    // counts, and 14:00 less two hours is 12:00.
    EXPECT_EQ(*local, *utc);
    EXPECT_EQ(format_rfc3339(local->to_utc()), "2025-01-31T12:00:00Z");
    // An offset may carry the value across midnight and the year boundary.
    auto early = parse_rfc3339("2025-01-01T01:00:00+02:00");
    // 01:00 on New Year's Day less two hours is 23:00 on the last day of the year before, so day,
    // month and year all have to borrow.
    ASSERT_TRUE(early);
    EXPECT_EQ(format_rfc3339(early->to_utc()), "2024-12-31T23:00:00Z");
}

struct RefusalCase {
    const char* text;
    const char* message;
};

TEST(DateTimeRead, RefusedTextsGiveTheReaderMessage) {
    // The rows are grouped by message, and their order of precedence matters. Text that stops too
    // soon is premature even if what is there is valid, and leftover characters are reported only
    // once a full date-time has been read. Second 61 is out of range although 60 is accepted, and
    // the offset needs its colon here.
    const RefusalCase cases[] = {
        {"", "premature end of input"},
        {"2025", "premature end of input"},
        {"2025-01-31", "premature end of input"},
        {"2025-01-31T12:00", "premature end of input"},
        {"2025-01-31T12:00:00", "premature end of input"},
        {"2025-01-31T12:00:00.", "premature end of input"},
        {"2025-01-31T12:00:00+02", "premature end of input"},
        {"2025-01-31T12:00:00+02:0", "premature end of input"},
        {"yesterday", "input contains invalid characters"},
        {"2025-1-31T12:00:00Z", "input contains invalid characters"},
        {"2025/01/31T12:00:00Z", "input contains invalid characters"},
        {"2025-01-31X12:00:00Z", "input contains invalid characters"},
        {"2025-01-31T12:00:00.Z", "input contains invalid characters"},
        {"2025-01-31T12:00:00+0200", "input contains invalid characters"},
        {"2025-01-31T12:00:00 02:00", "input contains invalid characters"},
        {"2025-01-31T12:00:00UTC", "input contains invalid characters"},
        {"2025-01-31T12:00:00Z ", "trailing input"},
        {"2025-01-31T12:00:00Zx", "trailing input"},
        {"2025-01-31T12:00:00+02:00:00", "trailing input"},
        {"2025-13-01T00:00:00Z", "input is out of range"},
        {"2025-00-01T00:00:00Z", "input is out of range"},
        {"2025-02-29T00:00:00Z", "input is out of range"},
        {"2025-04-31T00:00:00Z", "input is out of range"},
        {"2025-01-31T24:00:00Z", "input is out of range"},
        {"2025-01-31T12:60:00Z", "input is out of range"},
        {"2025-01-31T12:00:61Z", "input is out of range"},
        {"2025-01-31T12:00:00+24:00", "input is out of range"},
        {"2025-01-31T12:00:00+02:60", "input is out of range"},
        // A range fault is found where the field is read, before later garbage.
        {"2025-13-01Tgarbage", "input is out of range"},
        // A well-formed but impossible date is found only after the whole text.
        {"2025-02-30T00:00:00Zx", "trailing input"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        // The streamed value is touched only when the assertion fails, that is, when the text was
        // read after all, so dereferencing it there is valid.
        ASSERT_FALSE(t) << '"' << c.text << "\" read as " << format_rfc3339(*t);
        EXPECT_EQ(t.error().message(), c.message) << '"' << c.text << '"';
    }
}

// One instant written in every output form.
struct FormCase {
    const char* text;
    // This form writes a zero offset as Z, whereas the numeric one spells it +00:00; otherwise the
    // two expect the same text.
    const char* rfc3339;
    const char* numeric;
    // Three fraction digits in UTC, written even for a whole second.
    const char* millis;
    // Six fraction digits in UTC with a numeric offset. Finer digits are lost: one nanosecond past
    // the second is stored as .000000.
    const char* storage;
};

TEST(DateTimeWrite, EveryFormWritesTheSameInstant) {
    const FormCase cases[] = {
        // A whole second: no fraction where the fraction is optional.
        {"2026-01-23T10:11:12Z", "2026-01-23T10:11:12Z", "2026-01-23T10:11:12+00:00", "2026-01-23T10:11:12.000Z",
         "2026-01-23T10:11:12.000000+00:00"},
        // 1.5 s past the minute.
        {"2026-01-23T10:11:01.5Z", "2026-01-23T10:11:01.500Z", "2026-01-23T10:11:01.500+00:00",
         "2026-01-23T10:11:01.500Z", "2026-01-23T10:11:01.500000+00:00"},
        {"2026-01-23T10:11:12.123456Z", "2026-01-23T10:11:12.123456Z", "2026-01-23T10:11:12.123456+00:00",
         "2026-01-23T10:11:12.123Z", "2026-01-23T10:11:12.123456+00:00"},
        // The three-digit forms cut, never round.
        {"2025-07-30T09:05:07.000040Z", "2025-07-30T09:05:07.000040Z", "2025-07-30T09:05:07.000040+00:00",
         "2025-07-30T09:05:07.000Z", "2025-07-30T09:05:07.000040+00:00"},
        {"2025-07-30T09:05:07.9999Z", "2025-07-30T09:05:07.999900Z", "2025-07-30T09:05:07.999900+00:00",
         "2025-07-30T09:05:07.999Z", "2025-07-30T09:05:07.999900+00:00"},
        {"2025-07-30T09:05:07.000000001Z", "2025-07-30T09:05:07.000000001Z", "2025-07-30T09:05:07.000000001+00:00",
         "2025-07-30T09:05:07.000Z", "2025-07-30T09:05:07.000000+00:00"},
        // A kept offset shows in the RFC 3339 forms; the UTC forms convert.
        {"2025-01-01T01:00:00.25+02:00", "2025-01-01T01:00:00.250+02:00", "2025-01-01T01:00:00.250+02:00",
         "2024-12-31T23:00:00.250Z", "2024-12-31T23:00:00.250000+00:00"},
    };
    for (const auto& c : cases) {
        // All four outputs come from one parsed value, so a mismatch in a single column points at
        // that writer rather than at the reader.
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(format_rfc3339(*t), c.rfc3339) << c.text;
        EXPECT_EQ(format_rfc3339_numeric_offset(*t), c.numeric) << c.text;
        EXPECT_EQ(format_millis_utc(*t), c.millis) << c.text;
        EXPECT_EQ(format_storage(*t), c.storage) << c.text;
    }
}

TEST(DateTimeWrite, ExtremeInstantsAndYearsBeyondFourDigits) {
    // Years outside 0000 to 9999 carry a sign and may need six digits, which makes these the
    // longest texts the writers have to hold.
    EXPECT_EQ(format_rfc3339_numeric_offset(DateTime::max()), "+262142-12-31T23:59:59.999999999+00:00");
    EXPECT_EQ(format_rfc3339(DateTime::min()), "-262143-01-01T00:00:00Z");
    // The longest millisecond texts, written without a string of their own.
    EXPECT_EQ(format_millis_utc(DateTime::max()), "+262142-12-31T23:59:59.999Z");
    EXPECT_EQ(millis_utc_text(DateTime::min()).view(), "-262143-01-01T00:00:00.000Z");
    // The local year is 0000, but 00:30 less one hour falls on the previous day, so converting to
    // UTC yields a negative year that is still padded to four digits.
    auto before_year_zero = parse_rfc3339("0000-01-01T00:30:00+01:00");
    ASSERT_TRUE(before_year_zero);
    EXPECT_EQ(format_rfc3339(before_year_zero->to_utc()), "-0001-12-31T23:30:00Z");
    // Nanoseconds count forward from the second, even before 1970: -1 s plus 500,000,000 ns is
    // half a second before the epoch.
    EXPECT_EQ(format_rfc3339(DateTime::from_unix(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
}

TEST(DateTimeStorage, StorageTextOrderIsTimeOrderAndReadsBack) {
    // Listed in order of time, not of text as written: the fourth entry reads 02:00:00.5 locally
    // but is 00:00:00.5 in UTC, between its neighbours.
    const char* ordered[] = {"1999-12-31T23:59:59.999999Z", "2000-01-01T00:00:00Z", "2000-01-01T00:00:00.000001Z",
                             "2000-01-01T02:00:00.5+02:00", "2000-01-01T00:00:01Z", "2100-06-01T00:00:00Z"};
    // An empty string sorts before any other text and the minimum before these times, so the first
    // round needs no special case.
    std::string previous;
    DateTime previous_time = DateTime::min();
    for (const char* text : ordered) {
        auto t = parse_rfc3339(text);
        ASSERT_TRUE(t) << text;
        const std::string stored = format_storage(*t);
        // 19 characters of date and time, 7 of fraction and 6 of offset. Equal width and a common
        // offset are what let plain string comparison follow time.
        EXPECT_EQ(stored.size(), 32u) << stored;
        EXPECT_LT(previous, stored) << text;
        EXPECT_LT(previous_time, *t) << text;
        auto back = parse_stored(stored);
        ASSERT_TRUE(back) << stored;
        // An exact match is possible only because the inputs have no more than six fraction
        // digits; finer ones would be cut on storing.
        EXPECT_EQ(*back, *t) << stored;
        previous = stored;
        previous_time = *t;
    }
}

TEST(DateTimeStorage, ReadsTheTextsThatDatabasesWrite) {
    // The expected offset is 0 in each row because this reader converts to UTC instead of keeping
    // the offset. It also takes what the strict reader refuses: no offset at all, read as UTC, and
    // offsets of hours alone, without a colon or with seconds. In the last of these, 09:35:37 less
    // 30 min 30 s is 09:05:07.
    const ReadCase cases[] = {
        {"2025-07-30T09:05:07.040900+00:00", "2025-07-30T09:05:07.040900Z", 0},
        {"2025-07-30 09:05:07", "2025-07-30T09:05:07Z", 0},
        {"2025-07-30 09:05:07.0409+00", "2025-07-30T09:05:07.040900Z", 0},
        {"2025-07-30 11:05:07+0200", "2025-07-30T09:05:07Z", 0},
        {"2025-07-30 09:35:37+00:30:30", "2025-07-30T09:05:07Z", 0},
        {"2025-07-30 04:05:07-05", "2025-07-30T09:05:07Z", 0},
    };
    ASSERT_NO_FATAL_FAILURE(expect_reads(parse_stored, cases));
    // The offset's optional seconds are consumed first, so the x counts as leftover text and not
    // as a bad character within the offset.
    auto t = parse_stored("2025-07-30 09:05:07+00:00:00x");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "trailing input");
}

TEST(DateTimeValue, MicrosAndNowAgreeWithTheClock) {
    // One microsecond before the epoch must round down to second -1, leaving 1,000,000,000 - 1,000
    // = 999,999,000 ns. Rounding towards zero would give second 0 and a negative remainder.
    const DateTime t = DateTime::from_unix_micros(-1);
    EXPECT_EQ(t.unix_seconds(), -1);
    EXPECT_EQ(t.nanosecond(), 999'999'000u);
    EXPECT_EQ(t.unix_micros(), -1);
    const DateTime a = DateTime::now();
    const DateTime b = DateTime::now();
    // Two readings in a row may be equal when the clock has not ticked between them, so a strict
    // comparison could fail at random.
    EXPECT_LE(a, b);
    EXPECT_EQ(a.offset_seconds(), 0);
    // Guards against a wrong epoch or unit in the clock reading; it needs the machine's own clock
    // to be set later than the start of 2025.
    EXPECT_GT(a, *parse_rfc3339("2025-01-01T00:00:00Z"));
    // One nanosecond is enough to order two instants.
    EXPECT_LT(DateTime::from_unix(5, 0), DateTime::from_unix(5, 1));
}

}  // namespace
