#pragma once
// Points in time that keep their zone offset, the zero time, RFC 3339 and
// duration texts.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::base {

using Duration = std::chrono::nanoseconds;

// A point in time with nanosecond precision and the zone offset it was read
// or made in. The default value is the zero time (0001-01-01T00:00:00Z),
// which means "not set".
struct Time {
  static constexpr int64_t ZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t UnixSec = ZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t Nsec = 0;            // 0..999'999'999
  int32_t Offset = 0;          // zone offset in seconds east of UTC

  bool IsZero() const { return UnixSec == ZeroUnix && Nsec == 0; }

  static Time Now();  // the current time in the machine's local zone
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  static Time FromUnixNanos(int64_t ns, int32_t offset = 0);
  int64_t UnixNanos() const;  // saturates outside the int64 range

  Time Utc() const { return Time{UnixSec, Nsec, 0}; }
  Time Local() const;  // the same instant in the machine's local zone
  Time InOffset(int32_t off) const { return Time{UnixSec, Nsec, off}; }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // this - other, saturating

  // Instants compare regardless of zone.
  friend bool operator==(const Time& a, const Time& b) { return a.UnixSec == b.UnixSec && a.Nsec == b.Nsec; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.UnixSec <=> b.UnixSec; c != 0) return c;
    return a.Nsec <=> b.Nsec;
  }
};

// Proleptic Gregorian calendar arithmetic, valid for any year: days since
// 1970-01-01 of a date, and the date of such a day count.
struct Civil {
  int64_t Year;
  unsigned Month, Day;
};
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
Civil CivilFromDays(int64_t days);
// a / b rounded towards negative infinity (b != 0).
int64_t FloorDiv(int64_t a, int64_t b);

// The calendar date, time of day and weekday of a time at its own offset.
struct CivilTime {
  Civil Date;
  int64_t Hour, Minute, Second;
  int64_t Weekday;  // 0 = Sunday
};
CivilTime CivilTimeOf(const Time& t);

// RFC 3339 with the zone ("Z" for a zero offset) and up to nine fractional
// digits, trailing zeros removed (none when the fraction is zero).
std::string FormatRfc3339Nano(const Time& t);
// RFC 3339 with whole seconds.
std::string FormatRfc3339(const Time& t);
// The date of HTTP headers and cookies, always in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(const Time& t);
// The date of mail headers, in the time's own offset: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatMailDate(const Time& t);
// Reads RFC 3339 (fraction optional, "Z" or a numeric offset).
Result<Time> ParseRfc3339(std::string_view text);

// Duration text: "59s", "1m0s", "15m0s", "1h30m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);
// Reads "30s", "8h", "1h30m", "1.5h", "300ms", "-5s"; a bare number other than "0" is refused.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace quorvane::base
