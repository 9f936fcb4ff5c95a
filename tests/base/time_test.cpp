#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;

namespace {

struct DurationText {
  Duration d;
  const char* text;
};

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
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.text;
}

TEST(Duration, ParsesCombinationsAndFractions) {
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
    auto r = parse_duration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->count(), c.d.count()) << c.text;
  }
}

TEST(Duration, RefusesWithGoTexts) {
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
    auto r = parse_duration(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), msg);
    EXPECT_TRUE(r.error().is(ErrorKind::Validation));
  }
}

TEST(Duration, RoundTrips) {
  for (Duration d : std::initializer_list<Duration>{1ns, 1234567ns, 59s, 61s, 25h + 3min + 7ms, -90min}) {
    auto r = parse_duration(format_duration(d));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, d);
  }
}

struct Rfc3339Case {
  const char* text;
  int64_t unix_sec;
  int32_t nsec;
  int32_t offset;
  const char* nano;  // format_rfc3339_nano of the parsed value
  const char* secs;  // format_rfc3339 of the parsed value
};

TEST(Rfc3339, ReadsAndWrites) {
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
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->unix_sec, c.unix_sec) << c.text;
    EXPECT_EQ(r->nsec, c.nsec) << c.text;
    EXPECT_EQ(r->offset, c.offset) << c.text;
    EXPECT_EQ(format_rfc3339_nano(*r), c.nano);
    EXPECT_EQ(format_rfc3339(*r), c.secs);
  }
}

TEST(Rfc3339, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339_nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.unix_nanos(), INT64_MIN);  // saturates
  auto r = parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_zero());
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
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_NE(r.error().text().find("parsing time"), std::string::npos) << r.error().text();
    }
  }
}

TEST(TimeArith, AddSubAndNanos) {
  Time t = Time::from_unix(100, 900000000, 3600);
  Time u = t.add(200ms);
  EXPECT_EQ(u.unix_sec, 101);
  EXPECT_EQ(u.nsec, 100000000);
  EXPECT_EQ(u.offset, 3600);
  EXPECT_EQ(u.sub(t), 200ms);
  EXPECT_EQ(t.sub(u), -200ms);
  Time back = t.add(-1s);
  EXPECT_EQ(back.unix_sec, 99);
  EXPECT_EQ(back.nsec, 900000000);
  EXPECT_EQ(t.unix_nanos(), 100900000000);
  EXPECT_EQ(Time::from_unix_nanos(-1).unix_sec, -1);
  EXPECT_EQ(Time::from_unix_nanos(-1).nsec, 999999999);
  // Far-apart instants saturate instead of wrapping.
  EXPECT_EQ(t.sub(Time{}), Duration(INT64_MAX));
  EXPECT_EQ(Time{}.sub(t), Duration(INT64_MIN));
  // Comparison ignores the zone.
  EXPECT_EQ(t, t.in_offset(-7200));
  EXPECT_LT(t, u);
}

TEST(Calendar, DaysAndDatesAgree) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},      {2000, 2, 29, 11016},      {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},  {1, 1, 1, -719162},      {0, 12, 31, -719163},      {-1, 3, 1, -719834},
      {2026, 12, 16, 20803}, {9999, 12, 31, 2932896}, {-4713, 11, 24, -2440588},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const Civil back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year) << c.days;
    EXPECT_EQ(back.month, c.month) << c.days;
    EXPECT_EQ(back.day, c.day) << c.days;
  }
  for (int64_t d = -800000; d <= 800000; d += 997) {
    const Civil c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(FloorDiv(7, 2), 3);
  EXPECT_EQ(FloorDiv(-7, 2), -4);
  EXPECT_EQ(FloorDiv(-8, 2), -4);
  EXPECT_EQ(FloorDiv(7, -2), -4);
  EXPECT_EQ(FloorDiv(-1, 86400), -1);
}

TEST(TimeLocal, UsesTheMachineZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Time summer = Time::from_unix(1783170076).local();  // July
  Time winter = Time::from_unix(1767225600).local();  // 2026-01-01
  EXPECT_EQ(summer.offset, 7200);
  EXPECT_EQ(winter.offset, 3600);
  EXPECT_EQ(format_rfc3339(summer), "2026-07-04T15:01:16+02:00");
  Time now = Time::now();
  EXPECT_TRUE(now.offset == 3600 || now.offset == 7200);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
