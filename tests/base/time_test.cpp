/*
 * Tests for the time library: durations written and read in Go's text form, RFC 3339 parsing and
 * formatting, arithmetic and comparison on Time, conversion between day counts and calendar dates,
 * and machine-zone offsets. The duration tests share one case shape, so the same values can be
 * read as formatting or parsing expectations, and RoundTrips checks that FormatDuration's output
 * always parses back to the same value. TimeLocal is the only test that changes process state: it
 * sets TZ and restores it afterwards, calling tzset after each change.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;

namespace {

// One duration and its text, read as "formats to" in one test and "parses from" in the next.
struct DurationText {
  Duration D;
  const char* Text;
};

// The extremes show the hour split traced: INT64_MAX ns is 9223372036 s plus 854775807 ns, and
// 9223372036 s is 2562047 h with 2836 s left, which is 47m16s.
TEST(Duration, FormatsLikeGo) {
  const DurationText cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {15min, "15m0s"},
      {90min, "1h30m0s"},
      {8h, "8h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-5s, "-5s"},
      {-300ms, "-300ms"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Text) << c.Text;
}

TEST(Duration, ParsesCombinationsAndFractions) {
  // Signs, a fraction with no digits on one side, mixed units and both micro signs (U+00B5 and
  // U+03BC) are accepted. INT64_MIN parses only because the minus sign lets the magnitude exceed
  // INT64_MAX by one.
  const DurationText cases[] = {
      {0ns, "0"},
      {0ns, "-0"},
      {0ns, "0s"},
      {30s, "30s"},
      {8h, "8h"},
      {90min, "1h30m"},
      {90min, "1.5h"},
      {300ms, "300ms"},
      {2us, "2us"},
      {5us, "5\xC2\xB5s"},
      {5us, "5\xCE\xBCs"},
      {7ns, "7ns"},
      {-5s, "-5s"},
      {5s, "+5s"},
      {500ms, ".5s"},
      {1s, "1.s"},
      {90min + 1s, "1h30m1s"},
      {1h + 300ms, "1h300ms"},
      {Duration(INT64_MAX), "9223372036854775807ns"},
      {Duration(INT64_MIN), "-9223372036854775808ns"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.Text);
    ASSERT_TRUE(r.has_value()) << c.Text << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.D.count()) << c.Text;
  }
}

TEST(Duration, RefusesWithGoTexts) {
  // The unit is everything between the number and the next digit or dot, so "5 s" names the unit "
  // s" with its space. "3000000h" overflows: 3000000 × 3600 × 10^9 ns is about 1.08e19, past
  // INT64_MAX. The bad byte appears as \xff in the message.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"x", "time: invalid duration \"x\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& [text, msg] : cases) {
    auto r = ParseDuration(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), msg);
    EXPECT_TRUE(r.error().Is(ErrorKind::Validation));
  }
}

TEST(Duration, RoundTrips) {
  // For example, 25h+3min+7ms formats as "25h3m0.007s", and that text must parse back to the same
  // count.
  for (Duration d : std::initializer_list<Duration>{1ns, 1234567ns, 59s, 61s, 25h + 3min + 7ms, -90min}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, d);
  }
}

// Offset is seconds east of UTC; Nano and Secs are the outputs expected when the parsed value is
// formatted again.
struct Rfc3339Case {
  const char* Text;
  int64_t UnixSec;
  int32_t Nsec;
  int32_t Offset;
  const char* Nano;  // format_rfc3339_nano of the parsed value
  const char* Secs;  // format_rfc3339 of the parsed value
};

TEST(Rfc3339, ReadsAndWrites) {
  // A positive offset means the same clock reading is earlier in UTC: 1783170076 − 7200 =
  // 1783162876, and −05:30 adds 19800. Digits past nine are truncated, a zero fraction is dropped,
  // and +00:00 is written back as Z.
  const Rfc3339Case cases[] = {
      {"2026-07-04T13:01:16Z", 1783170076, 0, 0, "2026-07-04T13:01:16Z", "2026-07-04T13:01:16Z"},
      {"2026-07-04T13:01:16.5+02:00", 1783162876, 500000000, 7200, "2026-07-04T13:01:16.5+02:00",
       "2026-07-04T13:01:16+02:00"},
      {"2026-07-04T13:01:16.123456789-05:30", 1783189876, 123456789, -19800, "2026-07-04T13:01:16.123456789-05:30",
       "2026-07-04T13:01:16-05:30"},
      {"2026-07-04T13:01:16.000Z", 1783170076, 0, 0, "2026-07-04T13:01:16Z", "2026-07-04T13:01:16Z"},
      {"2026-07-04T13:01:16.1234567891Z", 1783170076, 123456789, 0, "2026-07-04T13:01:16.123456789Z",
       "2026-07-04T13:01:16Z"},
      {"2026-07-04T13:01:16+00:00", 1783170076, 0, 0, "2026-07-04T13:01:16Z", "2026-07-04T13:01:16Z"},
      {"0001-01-01T00:00:00Z", Time::ZeroUnix, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto r = ParseRfc3339(c.Text);
    ASSERT_TRUE(r.has_value()) << c.Text << ": " << r.error().Text();
    EXPECT_EQ(r->UnixSec, c.UnixSec) << c.Text;
    EXPECT_EQ(r->Nsec, c.Nsec) << c.Text;
    EXPECT_EQ(r->Offset, c.Offset) << c.Text;
    EXPECT_EQ(FormatRfc3339Nano(*r), c.Nano);
    EXPECT_EQ(FormatRfc3339(*r), c.Secs);
  }
}

TEST(Rfc3339, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339Nano(zero), "0001-01-01T00:00:00Z");
  // Year one lies far outside the range of int64 nanoseconds since 1970, so the value clamps to
  // INT64_MIN instead of wrapping.
  EXPECT_EQ(zero.UnixNanos(), INT64_MIN);  // saturates
  auto r = ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsZero());
}

TEST(Rfc3339, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "2026-07-04",
      "2026-07-04 13:01:16Z",
      "2026-07-04t13:01:16Z",
      "2026-07-04T13:01:16",
      "2026-07-04T13:01:16z",
      "2026-07-04T13:01:16.Z",
      "2026-07-04T13:01:16+0200",
      "2026-07-04T13:01:16+02",
      "2026-07-04T13:01:16Zjunk",
      "2026-13-04T13:01:16Z",
      "2026-02-29T13:01:16Z",
      "2026-07-00T13:01:16Z",
      "2026-07-04T24:01:16Z",
      "2026-07-04T13:60:16Z",
      "2026-07-04T13:01:60Z",
      "2026-07-04T13:01:16+24:00",
      "26-07-04T13:01:16Z",
  };
  for (const char* text : cases) {
    auto r = ParseRfc3339(text);
    EXPECT_FALSE(r.has_value()) << text;
    // Reading the error only when parsing failed keeps a wrongly accepted case from reaching
    // error() on a value.
    if (!r) {
      EXPECT_NE(r.error().Text().find("parsing time"), std::string::npos) << r.error().Text();
    }
  }
}

TEST(TimeArith, AddSubAndNanos) {
  // 100.9 s plus 200 ms carries into the seconds: 101 s and 100000000 ns. FromUnixNanos(-1) rounds
  // down: −1 s plus 999999999 ns.
  Time t = Time::FromUnix(100, 900000000, 3600);
  Time u = t.Add(200ms);
  EXPECT_EQ(u.UnixSec, 101);
  EXPECT_EQ(u.Nsec, 100000000);
  EXPECT_EQ(u.Offset, 3600);
  EXPECT_EQ(u.Sub(t), 200ms);
  EXPECT_EQ(t.Sub(u), -200ms);
  Time back = t.Add(-1s);
  EXPECT_EQ(back.UnixSec, 99);
  EXPECT_EQ(back.Nsec, 900000000);
  EXPECT_EQ(t.UnixNanos(), 100900000000);
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixSec, -1);
  EXPECT_EQ(Time::FromUnixNanos(-1).Nsec, 999999999);
  // Far-apart instants saturate instead of wrapping.
  EXPECT_EQ(t.Sub(Time{}), Duration(INT64_MAX));
  EXPECT_EQ(Time{}.Sub(t), Duration(INT64_MIN));
  // Comparison ignores the zone.
  EXPECT_EQ(t, t.InOffset(-7200));
  EXPECT_LT(t, u);
}

// Day 0 is 1970-01-01. Years follow astronomical numbering, so year 0 exists: 0-12-31 is the day
// before 1-1-1.
TEST(Calendar, DaysAndDatesAgree) {
  struct Case {
    int64_t Year;
    unsigned Month, Day;
    int64_t Days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},      {2000, 2, 29, 11016},      {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},  {1, 1, 1, -719162},      {0, 12, 31, -719163},      {-1, 3, 1, -719834},
      {2026, 12, 16, 20803}, {9999, 12, 31, 2932896}, {-4713, 11, 24, -2440588},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), c.Days) << c.Year << "-" << c.Month << "-" << c.Day;
    const Civil back = CivilFromDays(c.Days);
    EXPECT_EQ(back.Year, c.Year) << c.Days;
    EXPECT_EQ(back.Month, c.Month) << c.Days;
    EXPECT_EQ(back.Day, c.Day) << c.Days;
  }
  // A step of 997 days over ±800000 days reaches many positions within months and leap cycles.
  for (int64_t d = -800000; d <= 800000; d += 997) {
    const Civil c = CivilFromDays(d);
    EXPECT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), d);
  }
  // FloorDiv rounds toward negative infinity: −7/2 gives −4, where C++ division gives −3.
  EXPECT_EQ(FloorDiv(7, 2), 3);
  EXPECT_EQ(FloorDiv(-7, 2), -4);
  EXPECT_EQ(FloorDiv(-8, 2), -4);
  EXPECT_EQ(FloorDiv(7, -2), -4);
  EXPECT_EQ(FloorDiv(-1, 86400), -1);
}

TEST(TimeLocal, UsesTheMachineZone) {
  // The old value is copied into saved before setenv, because the pointer getenv returns may not
  // stay valid once the environment changes.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // In this zone, July is on summer time (+2h) and January on standard time (+1h). Now must match
  // one of the two.
  Time summer = Time::FromUnix(1783170076).Local();  // July
  Time winter = Time::FromUnix(1767225600).Local();  // 2026-01-01
  EXPECT_EQ(summer.Offset, 7200);
  EXPECT_EQ(winter.Offset, 3600);
  EXPECT_EQ(FormatRfc3339(summer), "2026-07-04T15:01:16+02:00");
  Time now = Time::Now();
  EXPECT_TRUE(now.Offset == 3600 || now.Offset == 7200);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // tzset again so that later tests use the restored zone, not Berlin.
  tzset();
}

}  // namespace
