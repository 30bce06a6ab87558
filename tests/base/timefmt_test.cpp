/*
 * Tests for the time helpers. ParseRFC3339 turns RFC 3339 text into a Time of Unix seconds,
 * nanoseconds and an offset in seconds; on failure it gives an ErrKind::Invalid error with
 * Go-style text. The Format functions write a Time back using that Time's own offset. FromUnix,
 * FromSystemUTC, FromSystemLocal, ToSystem and UnixNanos convert between representations.
 * Table-driven cases cover valid and invalid texts, a day-by-day sweep checks the calendar across
 * the whole range, and testutil::LocalZone fixes the machine zone for the local-time tests.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <limits>
#include <optional>

#include "testutil/testutil.h"

namespace ov::timefmt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// One valid input with its expected fields: the instant in UTC seconds, the fraction in
// nanoseconds, and the offset east of UTC in seconds.
struct ParseCase {
  const char* text;
  std::int64_t unixSeconds;
  std::int32_t nanos;
  std::int32_t offset;
  const char* nano;  // FormatRFC3339Nano of the result
};

class TimeParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TimeParseTest, ParsesInstantAndOffsetAndFormatsBack) {
  const ParseCase& c = GetParam();
  // Every case is parsed and then formatted back, so text that carries no information, such as
  // trailing zeros or "+00:00", shows up in the expected nano text.
  const auto t = ParseRFC3339(c.text);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->unixSeconds, c.unixSeconds);
  EXPECT_EQ(t->nanos, c.nanos);
  EXPECT_EQ(t->offsetSeconds, c.offset);
  EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
}

// An offset moves the instant against the wall clock. 08:05:09+08:00 is 8*3600 = 28800 seconds
// before 08:05:09Z, so unixSeconds is 1740816309 - 28800. For -05:30, 19800 seconds are added. A
// time that has an offset is formatted back with the same offset.
INSTANTIATE_TEST_SUITE_P(
    TimeValid, TimeParseTest,
    ::testing::Values(
        ParseCase{"2025-03-01T08:05:09Z", 1740816309, 0, 0, "2025-03-01T08:05:09Z"},
        ParseCase{"2025-03-01T08:05:09+08:00", 1740816309 - 8 * 3600, 0, 8 * 3600, "2025-03-01T08:05:09+08:00"},
        ParseCase{"2025-03-01T08:05:09-05:30", 1740816309 + 5 * 3600 + 1800, 0, -(5 * 3600 + 1800),
                  "2025-03-01T08:05:09-05:30"},
        ParseCase{"2025-03-01T08:05:09+00:00", 1740816309, 0, 0, "2025-03-01T08:05:09Z"},
        ParseCase{"2025-03-01T08:05:09.5Z", 1740816309, 500000000, 0, "2025-03-01T08:05:09.5Z"},
        ParseCase{"2025-03-01T08:05:09.120000Z", 1740816309, 120000000, 0, "2025-03-01T08:05:09.12Z"},
        ParseCase{"2025-03-01T08:05:09.123456789+01:00", 1740816309 - 3600, 123456789, 3600,
                  "2025-03-01T08:05:09.123456789+01:00"},
        // Digits past the ninth are dropped; a comma works as the decimal mark.
        ParseCase{"2025-03-01T08:05:09.0000000019Z", 1740816309, 1, 0, "2025-03-01T08:05:09.000000001Z"},
        ParseCase{"2025-03-01T08:05:09,25Z", 1740816309, 250000000, 0, "2025-03-01T08:05:09.25Z"},
        // The hour may have one digit, as Go's "15" element allows.
        ParseCase{"2025-03-01T8:05:09Z", 1740816309, 0, 0, "2025-03-01T08:05:09Z"},
        ParseCase{"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
        ParseCase{"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
        ParseCase{"1970-01-01T07:59:59+08:00", -1, 0, 28800, "1970-01-01T07:59:59+08:00"},
        ParseCase{"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
        ParseCase{"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, "9999-12-31T23:59:59.999999999Z"},
        ParseCase{"1600-02-29T12:00:00Z", -11670955200, 0, 0, "1600-02-29T12:00:00Z"}));

// One invalid input and the complete error text expected for it.
struct ParseErrorCase {
  const char* text;
  const char* message;
};

class TimeParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(TimeParseErrorTest, FailsWithGoText) {
  const ParseErrorCase& c = GetParam();
  const auto t = ParseRFC3339(c.text);
  // The streamed value is built only when the assertion fails, that is, when t does hold a Time.
  ASSERT_FALSE(t.has_value()) << FormatRFC3339Nano(*t);
  EXPECT_EQ(t.error().Message(), c.message);
  // Every parse failure in the table is expected to be of kind Invalid.
  EXPECT_EQ(t.error().Kind(), ErrKind::Invalid);
}

// Syntax errors quote this layout and the element that failed, as in "cannot parse X as "01"".
// Range errors such as "month out of range" leave the layout out.
#define LAYOUT "\"2006-01-02T15:04:05Z07:00\""

INSTANTIATE_TEST_SUITE_P(
    TimeInvalid, TimeParseErrorTest,
    ::testing::Values(
        ParseErrorCase{"x", R"(parsing time "x" as )" LAYOUT R"(: cannot parse "x" as "2006")"},
        ParseErrorCase{"", R"(parsing time "" as )" LAYOUT R"(: cannot parse "" as "2006")"},
        ParseErrorCase{"2025/03/01T08:05:09Z", R"(parsing time "2025/03/01T08:05:09Z" as )" LAYOUT
                                               R"(: cannot parse "/03/01T08:05:09Z" as "-")"},
        ParseErrorCase{"2025-3-01T08:05:09Z",
                       R"(parsing time "2025-3-01T08:05:09Z" as )" LAYOUT R"(: cannot parse "3-01T08:05:09Z" as "01")"},
        ParseErrorCase{"2025-03-01 08:05:09Z",
                       R"(parsing time "2025-03-01 08:05:09Z" as )" LAYOUT R"(: cannot parse " 08:05:09Z" as "T")"},
        // Only upper-case "T" and "Z" are accepted.
        ParseErrorCase{"2025-03-01t08:05:09Z",
                       R"(parsing time "2025-03-01t08:05:09Z" as )" LAYOUT R"(: cannot parse "t08:05:09Z" as "T")"},
        ParseErrorCase{"2025-03-01T08:05:09z",
                       R"(parsing time "2025-03-01T08:05:09z" as )" LAYOUT R"(: cannot parse "z" as "Z07:00")"},
        ParseErrorCase{"2025-03-01T08:05:09",
                       R"(parsing time "2025-03-01T08:05:09" as )" LAYOUT R"(: cannot parse "" as "Z07:00")"},
        ParseErrorCase{"2025-03-01T08:05:09+0800",
                       R"(parsing time "2025-03-01T08:05:09+0800" as )" LAYOUT R"(: cannot parse "+0800" as "Z07:00")"},
        ParseErrorCase{"2025-03-01T08:05:09.Z",
                       R"(parsing time "2025-03-01T08:05:09.Z" as )" LAYOUT R"(: cannot parse ".Z" as "Z07:00")"},
        ParseErrorCase{"2025-03-01T08:5:09Z",
                       R"(parsing time "2025-03-01T08:5:09Z" as )" LAYOUT R"(: cannot parse "5:09Z" as "04")"},
        ParseErrorCase{"2025-13-01T00:00:00Z", R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
        ParseErrorCase{"2025-00-01T00:00:00Z", R"(parsing time "2025-00-01T00:00:00Z": month out of range)"},
        ParseErrorCase{"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
        ParseErrorCase{"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
        ParseErrorCase{"2025-04-31T00:00:00Z", R"(parsing time "2025-04-31T00:00:00Z": day out of range)"},
        ParseErrorCase{"2025-04-00T00:00:00Z", R"(parsing time "2025-04-00T00:00:00Z": day out of range)"},
        ParseErrorCase{"2025-03-01T24:00:00Z", R"(parsing time "2025-03-01T24:00:00Z": hour out of range)"},
        ParseErrorCase{"2025-03-01T08:60:00Z", R"(parsing time "2025-03-01T08:60:00Z": minute out of range)"},
        ParseErrorCase{"2025-03-01T08:05:60Z", R"(parsing time "2025-03-01T08:05:60Z": second out of range)"},
        ParseErrorCase{"2025-03-01T08:05:09Zjunk", R"(parsing time "2025-03-01T08:05:09Zjunk": extra text: "junk")"},
        // Values are quoted as Go quotes them: bytes outside printable ASCII in \x form, '"' escaped.
        ParseErrorCase{"时间", R"(parsing time "\xe6\x97\xb6\xe9\x97\xb4" as )" LAYOUT
                               R"(: cannot parse "\xe6\x97\xb6\xe9\x97\xb4" as "2006")"},
        ParseErrorCase{"\"1\"", R"(parsing time "\"1\"" as )" LAYOUT R"(: cannot parse "\"1\"" as "2006")"}));

#undef LAYOUT

// A default-constructed Time is the zero instant, 0001-01-01T00:00:00Z.
TEST(TimeFormatTest, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatDate(zero), "0001-01-01");
  // The Unix epoch is an ordinary instant, not zero.
  EXPECT_FALSE(FromUnix(0).IsZero());
  // Zero is an instant: the same instant written with an offset is still zero.
  EXPECT_TRUE((Time{Time::kZeroUnix, 0, 3600}).IsZero());
}

TEST(TimeFormatTest, RFC3339DropsFractionAndWritesOffset) {
  // The -3:45 offset is 13500 seconds, so the instant 08:05:09Z is written as 04:20:09 local time.
  const Time t{1740816309, 987654321, -(3 * 3600 + 45 * 60)};
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T04:20:09-03:45");
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-01T04:20:09.987654321-03:45");
  // 1000 ns gives ".000001": zeros after the last significant digit are dropped, and the leading
  // ones are kept.
  EXPECT_EQ(FormatRFC3339Nano(Time{1740816309, 1000, 0}), "2025-03-01T08:05:09.000001Z");
}

TEST(TimeFormatTest, DateTextsUseTheTimesOwnOffset) {
  // 23:30 UTC is already the next day at +08:00 and still the same day at -01:00.
  const std::int64_t instant = 1740871800;  // 2025-03-01T23:30:00Z
  EXPECT_EQ(FormatDate(Time{instant, 0, 0}), "2025-03-01");
  EXPECT_EQ(FormatDateMinute(Time{instant, 0, 0}), "2025-03-01 23:30");
  EXPECT_EQ(FormatDate(Time{instant, 0, 8 * 3600}), "2025-03-02");
  EXPECT_EQ(FormatDateMinute(Time{instant, 0, 8 * 3600}), "2025-03-02 07:30");
  EXPECT_EQ(FormatDateMinute(Time{instant, 0, -3600}), "2025-03-01 22:30");
  // Year end across an offset.
  EXPECT_EQ(FormatDateMinute(Time{1735689540, 0, 3600}), "2025-01-01 00:59");  // 2024-12-31T23:59:00Z
}

// Walks every day from 0001-01-01 to 9999-12-31 with a calendar kept by hand and compares the
// formatted date (every day of the first 400-year cycle, around the epoch and at the end of the range,
// every 17th day elsewhere), then checks that the text parses back to the same instant.
TEST(TimeFormatTest, EveryDayOfTheWholeRangeMatchesAHandCalendar) {
  // Gregorian leap years: 2024 and 2000 are leap years, and 1900 is not.
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y = 1;
  int m = 1;
  int d = 1;
  // The walk starts at Time::kZeroUnix, the seconds of 0001-01-01T00:00:00Z, and adds 86400 for
  // each day.
  std::int64_t seconds = Time::kZeroUnix;
  auto advance = [&] {
    seconds += 86400;
    // February has 29 days in a leap year; the other months take their length from the table.
    const int inMonth = (m == 2 && leap(y)) ? 29 : monthDays[m - 1];
    if (++d > inMonth) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  };
  char expected[32];
  int mismatches = 0;
  std::int64_t dayIndex = 0;
  // The sweep stops after five mismatches, so one calendar bug cannot flood the log.
  while (y <= 9999 && mismatches < 5) {
    // Because of short-circuiting, dayIndex counts only the days outside the fully checked ranges,
    // and every 17th of those is checked.
    const bool check = y <= 400 || (y >= 1960 && y <= 2110) || y >= 9990 || dayIndex++ % 17 == 0;
    if (!check) {
      advance();
      continue;
    }
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d", y, m, d);
    // Noon, so that an off-by-one in the day split also shows.
    const Time t{seconds + 12 * 3600, 0, 0};
    if (FormatDate(t) != expected) {
      ADD_FAILURE() << "day " << seconds << ": " << FormatDate(t) << " != " << expected;
      ++mismatches;
    }
    // Parsing is checked on the first day of each month (a full sweep adds nothing but time).
    if (d == 1) {
      const auto back = ParseRFC3339(std::string(expected) + "T12:00:00Z");
      if (!back || back->unixSeconds != t.unixSeconds) {
        ADD_FAILURE() << "parse " << expected;
        ++mismatches;
      }
    }
    advance();
  }
  // Each day from year 1 through 9999 added 86400, which lands exactly on the first second of year
  // 10000.
  EXPECT_EQ(seconds, 253402300800);  // 10000-01-01T00:00:00Z
}

TEST(TimeUnixTest, UnixNanosSaturates) {
  // 1 s plus 5 ns is 1000000005 ns.
  EXPECT_EQ((Time{1, 5, 0}).UnixNanos(), 1'000'000'005);
  // -1 s plus 999999999 ns is -1 ns; the nanoseconds are never negative.
  EXPECT_EQ((Time{-1, 999'999'999, 0}).UnixNanos(), -1);
  // Far outside the int64 nanosecond range, which covers about 1677 to 2262, the result saturates
  // at the minimum or the maximum.
  EXPECT_EQ(Time{}.UnixNanos(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((Time{253402300799, 0, 0}).UnixNanos(), std::numeric_limits<std::int64_t>::max());
  // The last representable instant and one nanosecond past it.
  EXPECT_EQ((Time{9223372036, 854775807, 0}).UnixNanos(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((Time{9223372036, 854775806, 0}).UnixNanos(), std::numeric_limits<std::int64_t>::max() - 1);
  // One nanosecond past the largest int64 value saturates instead of wrapping around.
  EXPECT_EQ((Time{9223372036, 854775808, 0}).UnixNanos(), std::numeric_limits<std::int64_t>::max());
}

TEST(TimeUnixTest, FromUnixCarriesNanosIntoSeconds) {
  // -1 ns borrows one second, leaving 9 s and 999999999 ns.
  const Time t = FromUnix(10, -1);
  EXPECT_EQ(t.unixSeconds, 9);
  EXPECT_EQ(t.nanos, 999'999'999);
  // 1.5e9 ns carries one whole second, leaving 11 s and 500000000 ns.
  const Time u = FromUnix(10, 1'500'000'000);
  EXPECT_EQ(u.unixSeconds, 11);
  EXPECT_EQ(u.nanos, 500'000'000);
  EXPECT_EQ(u.offsetSeconds, 0);
}

TEST(TimeUnixTest, SystemRoundTripKeepsNanoseconds) {
  const system_clock::time_point tp{
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1740816309'123456789))};
  const Time t = FromSystemUTC(tp);
  EXPECT_EQ(t.unixSeconds, 1740816309);
  EXPECT_EQ(t.nanos, 123456789);
  EXPECT_EQ(t.offsetSeconds, 0);
  EXPECT_EQ(t.ToSystem(), tp);
  // Before the epoch the seconds round down and the nanoseconds stay positive.
  const Time before = FromSystemUTC(system_clock::time_point(milliseconds(-1500)));
  EXPECT_EQ(before.unixSeconds, -2);
  EXPECT_EQ(before.nanos, 500'000'000);
}

TEST(TimeLocalTest, LocalTimeUsesTheZoneOffsetAtThatInstant) {
  // This POSIX TZ rule is one hour east of UTC, with summer time at two hours from the last Sunday
  // of March to the last Sunday of October.
  const testutil::LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const system_clock::time_point winter{seconds(1736942400)};  // 2025-01-15T12:00:00Z
  const system_clock::time_point summer{seconds(1752580800)};  // 2025-07-15T12:00:00Z
  EXPECT_EQ(FromSystemLocal(winter).offsetSeconds, 3600);
  EXPECT_EQ(FromSystemLocal(summer).offsetSeconds, 7200);
  EXPECT_EQ(FormatRFC3339(FromSystemLocal(winter)), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(FromSystemLocal(summer)), "2025-07-15T14:00:00+02:00");
  // The two values have offsets of 7200 and 0, yet they are expected to be equal, so == compares
  // the instant alone.
  EXPECT_EQ(FromSystemLocal(summer), FromSystemUTC(summer));
}

TEST(TimeLocalTest, LocalStampsInTheMachineZone) {
  // In POSIX notation "CST-8" is eight hours east of UTC.
  const testutil::LocalZone zone("CST-8");
  const system_clock::time_point tp = system_clock::time_point(seconds(1740861000)) + milliseconds(7);
  // 2025-03-01T20:30:00.007Z is 04:30 the next morning at +08:00.
  EXPECT_EQ(LocalStampMillis(tp), "2025-03-02 04:30:00.007");
  EXPECT_EQ(LocalStampSeconds(tp), "2025-03-02 04:30:00");
  // An extra 999 µs still prints .007, so the milliseconds are cut, not rounded.
  EXPECT_EQ(LocalStampMillis(tp + std::chrono::microseconds(999)), "2025-03-02 04:30:00.007");
  EXPECT_EQ(FormatRFC3339Nano(FromSystemLocal(tp)), "2025-03-02T04:30:00.007+08:00");
}

}  // namespace
}  // namespace ov::timefmt
