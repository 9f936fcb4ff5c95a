/*
 * Wall-clock time as Unix seconds, nanoseconds and a UTC offset in seconds. Arithmetic goes
 * through 128-bit nanosecond totals: FromWideNanos splits them into seconds and nanoseconds in [0,
 * 1e9) and clamps them to the int64 second range, while UnixNanos and Sub clamp to int64
 * nanoseconds. DaysFromCivil and CivilFromDays convert between proleptic Gregorian dates and days
 * since 1970-01-01. The RFC 3339, HTTP and mail formats are built on CivilTimeOf, and ParseRfc3339
 * runs the reverse way. Durations are written and read as unit-suffixed text.
 */
#include "base/time.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace quorvane::base {

namespace {

constexpr int64_t NanosPerSecond = 1'000'000'000;

// Gives seconds east of UTC in the local zone at that instant, or 0 when localtime_r fails.
int32_t LocalOffsetAt(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tmv {};
  if (localtime_r(&t, &tmv) == nullptr) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

// Division truncates toward zero, so a negative remainder borrows a second: -1 ns becomes second
// -1 at 999999999 ns. Seconds outside int64 saturate rather than wrap.
Time FromWideNanos(__int128 total, int32_t offset) {
  __int128 sec = total / NanosPerSecond;
  __int128 ns = total % NanosPerSecond;
  if (ns < 0) {
    ns += NanosPerSecond;
    --sec;
  }
  constexpr __int128 Max = std::numeric_limits<int64_t>::max();
  constexpr __int128 Min = std::numeric_limits<int64_t>::min();
  if (sec > Max) return Time{std::numeric_limits<int64_t>::max(), static_cast<int32_t>(NanosPerSecond - 1), offset};
  if (sec < Min) return Time{std::numeric_limits<int64_t>::min(), 0, offset};
  return Time{static_cast<int64_t>(sec), static_cast<int32_t>(ns), offset};
}

// The sign comes before the zero padding, so -5 at width 4 gives -0005.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string FormatImpl(const Time& t, bool nano) {
  const CivilTime ct = CivilTimeOf(t);
  std::string out;
  out.reserve(36);
  AppendPadded(out, ct.Date.Year, 4);
  out.push_back('-');
  AppendPadded(out, ct.Date.Month, 2);
  out.push_back('-');
  AppendPadded(out, ct.Date.Day, 2);
  out.push_back('T');
  AppendPadded(out, ct.Hour, 2);
  out.push_back(':');
  AppendPadded(out, ct.Minute, 2);
  out.push_back(':');
  AppendPadded(out, ct.Second, 2);
  // The fraction is laid out to nine digits and its trailing zeros are dropped, so 500000000 ns is
  // written .5. A zero fraction is left out.
  if (nano && t.Nsec != 0) {
    char frac[10];
    int32_t ns = t.Nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  // Only offset 0 gives Z. Others print as ±hh:mm with seconds truncated, so -19800 gives -05:30.
  if (t.Offset == 0) {
    out.push_back('Z');
  } else {
    int32_t off = t.Offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    off /= 60;  // minutes; seconds of an offset are not written
    AppendPadded(out, off / 60, 2);
    out.push_back(':');
    AppendPadded(out, off % 60, 2);
  }
  return out;
}

// Quoting of texts in time parse errors: bytes outside printable ASCII as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char HexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(HexDigits[c >> 4]);
      out.push_back(HexDigits[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly n digits at text[pos].
bool ReadDigits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(text[pos + i])) return false;
    v = v * 10 + (text[pos + i] - '0');
  }
  out = v;
  return true;
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; ParseRfc3339 checks the month before it asks for the day count.
  return m == 2 && IsLeap(y) ? 29 : Days[m - 1];
}

constexpr const char* WeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon, 02 Jan 2006 15:04:05 " of the time at its own offset.
std::string WeekdayDateTime(const Time& t) {
  const CivilTime c = CivilTimeOf(t);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} ", WeekdayNames[c.Weekday], c.Date.Day,
                     MonthNames[c.Date.Month - 1], c.Date.Year, c.Hour, c.Minute, c.Second);
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are shifted to start on March 1 so a leap day falls last. era counts 400-year cycles of
  // 146097 days, flooring for negative years. For 1970-01-01: y 1969, era 4, doe 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime CivilTimeOf(const Time& t) {
  // The offset is added first, so the date is the one at t's own offset; FloorDiv sends local -1
  // to day -1 at 86399 s, 23:59:59.
  const int64_t local = t.UnixSec + t.Offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  // days % 7 can be negative, hence the + 7: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return CivilTime{CivilFromDays(days), secs / 3600, secs / 60 % 60, secs % 60, weekday};
}

std::string FormatHttpDate(const Time& t) {
  return WeekdayDateTime(t.Utc()) + "GMT";
}

std::string FormatMailDate(const Time& t) {
  int off = t.Offset;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Seconds of the offset are dropped: -18000 gives -0500 and 0 gives +0000.
  return WeekdayDateTime(t) + fmt::format("{}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // The truncated quotient is lowered when there is a remainder and the signs differ, so -1 /
  // 86400 gives -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Civil CivilFromDays(int64_t z) {
  // The inverse of DaysFromCivil: day 0 gives doe 135080, yoe 369, doy 306, mp 10, month 1, day 1,
  // and 1969 + 1 = 1970 because January belongs to the next March-based year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), LocalOffsetAt(ts.tv_sec)};
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  // nsec may lie outside [0, 1e9): FromUnix(1, 1500000000) is second 2 at 500000000 ns.
  return FromWideNanos(static_cast<__int128>(sec) * NanosPerSecond + nsec, offset);
}

Time Time::FromUnixNanos(int64_t ns, int32_t offset) {
  return FromWideNanos(ns, offset);
}

int64_t Time::UnixNanos() const {
  const __int128 v = static_cast<__int128>(UnixSec) * NanosPerSecond + Nsec;
  // int64 nanoseconds span about 292 years either side of 1970, and times outside that span
  // saturate.
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Time Time::Local() const {
  return Time{UnixSec, Nsec, LocalOffsetAt(UnixSec)};
}

Time Time::Add(Duration d) const {
  return FromWideNanos(static_cast<__int128>(UnixSec) * NanosPerSecond + Nsec + d.count(), Offset);
}

Duration Time::Sub(const Time& other) const {
  const __int128 a = static_cast<__int128>(UnixSec) * NanosPerSecond + Nsec;
  const __int128 b = static_cast<__int128>(other.UnixSec) * NanosPerSecond + other.Nsec;
  const __int128 d = a - b;
  if (d > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (d < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(d));
}

std::string FormatRfc3339Nano(const Time& t) {
  return FormatImpl(t, true);
}
std::string FormatRfc3339(const Time& t) {
  return FormatImpl(t, false);
}

Result<Time> ParseRfc3339(std::string_view text) {
  const std::string quoted = QuoteForError(text);
  auto bad_layout = [&](std::string_view rest) {
    return Fail("parsing time " + quoted + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " + QuoteForError(rest) +
                    " as RFC 3339",
                ErrorKind::Validation);
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail("parsing time " + quoted + ": " + std::string(what) + " out of range", ErrorKind::Validation);
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fields sit at fixed positions. A failure quotes the text from the failing separator on, so
  // 2024/01/02 reports /01/02.
  if (!ReadDigits(text, 0, 4, year)) return bad_layout(text);
  if (text.size() < 5 || text[4] != '-' || !ReadDigits(text, 5, 2, month)) return bad_layout(text.substr(4));
  if (text.size() < 8 || text[7] != '-' || !ReadDigits(text, 8, 2, day)) return bad_layout(text.substr(7));
  if (text.size() < 11 || text[10] != 'T' || !ReadDigits(text, 11, 2, hour)) return bad_layout(text.substr(10));
  if (text.size() < 14 || text[13] != ':' || !ReadDigits(text, 14, 2, minute)) return bad_layout(text.substr(13));
  if (text.size() < 17 || text[16] != ':' || !ReadDigits(text, 17, 2, second)) return bad_layout(text.substr(16));
  size_t pos = 19;
  int32_t nsec = 0;
  // Digits past the ninth are consumed but ignored, which truncates, and shorter fractions are
  // scaled up: .5 gives 500000000 ns.
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    int digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      if (digits < 9) {
        nsec = nsec * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad_layout(text.substr(start - 1));
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om)) {
      return bad_layout(text.substr(pos));
    }
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad_layout(text.substr(pos));
  }
  // Layout and extra-text errors come before range checks, so 2024-13-45T00:00:00Zx reports the
  // extra x, not the month.
  if (pos != text.size()) {
    return Fail("parsing time " + quoted + ": extra text: " + QuoteForError(text.substr(pos)), ErrorKind::Validation);
  }
  if (month < 1 || month > 12) return out_of_range("month");
  // Leap years count here, so 2023-02-29 is out of range and 2024-02-29 is not.
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
    return out_of_range("day");
  }
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  if (second > 59) return out_of_range("second");

  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // The instant is the local clock time minus the offset, so 00:00:00+01:00 is 3600 seconds before
  // midnight UTC.
  return Time{local - offset, nsec, offset};
}

// Duration text: hours, minutes and seconds with the largest unit first and
// no zero fraction (1h2m3.5s, 90s as 1m30s); below one second in ms, µs or ns;
// zero as 0s.
std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  // The magnitude is taken in unsigned arithmetic, so the smallest int64 still gives 2^63.
  uint64_t u = static_cast<uint64_t>(d.count());
  const bool neg = d.count() < 0;
  if (neg) u = 0 - u;

  // Writes prec fraction digits from the right, skips trailing zeros, adds the dot only after a
  // digit and returns the integer part: 1500 with prec 3 writes .5 and returns 1.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // The buffer fills backward from its end, so the unit goes in first and the micro sign is
  // written B5 then C2. Below one second the size picks the unit: 1500 gives 1.5µs and 2500000
  // gives 2.5ms.
  if (u < static_cast<uint64_t>(NanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    // Seconds mod 60 come first, then minutes and hours only while something remains: 90 s gives
    // 1m30s and 3600 s gives 1h0m0s, with no days.
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForError(orig), ErrorKind::Validation); };
  // 2^63 is allowed while parsing so that -9223372036854775808ns fits; a positive total is held to
  // 2^63 - 1 at the end.
  constexpr uint64_t OverflowLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, signed or not, is the only text accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // leading integer
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > OverflowLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > OverflowLimit) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits that would overflow f are consumed but skipped, and scale grows only for kept
        // digits, so f / scale stays the fraction that was read.
        if (overflow) continue;
        if (f > (OverflowLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > OverflowLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs up to the next digit or dot, so 1h30m splits into 1h and 30m.
    for (; k < s.size(); ++k) {
      if (s[k] == '.' || IsDigit(s[k])) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + QuoteForError(orig), ErrorKind::Validation);
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail("time: unknown unit " + QuoteForError(unit_text) + " in duration " + QuoteForError(orig),
                  ErrorKind::Validation);
    }
    if (v > OverflowLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point and truncated: 1.5h adds 5 * 3600000000000 / 10 =
      // 1800000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > OverflowLimit) return invalid();
    }
    d += v;
    if (d > OverflowLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > OverflowLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace quorvane::base
