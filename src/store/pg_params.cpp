/*
 * Converts values to query parameters as strings and reads timestamps back. Each builder pairs a
 * string with a flag that only Bytes sets. Text is stripped of NUL bytes and made valid UTF-8
 * first. FormatTime writes a UTC timestamp with nine fraction digits and a " BC" suffix for years
 * at or before zero. ParseTime reads that form, and other offsets, back into Unix seconds plus the
 * offset it saw. Now reads the system clock to the microsecond.
 */
#include "store/pg.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::store::pg {

using base::Fail;

// ---- Text and times -----------------------------------------------------------

std::string DbText(std::string_view s) {
  // Input without NUL bytes needs only the UTF-8 check; otherwise each NUL is dropped first and
  // the UTF-8 check runs on the result.
  if (s.find('\0') == std::string_view::npos) {
    if (base::IsValidUtf8(s)) return std::string(s);
    return base::ValidUtf8(s);
  }
  std::string no_nul;
  no_nul.reserve(s.size());
  for (char c : s)
    if (c != '\0') no_nul.push_back(c);
  if (base::IsValidUtf8(no_nul)) return no_nul;
  return base::ValidUtf8(no_nul);
}

Param Null() {
  return Param{};
}
Param Text(std::string_view s) {
  return Param{DbText(s), false};
}
Param I64(int64_t v) {
  return Param{std::to_string(v), false};
}
Param F64(double v) {
  // v != v holds only for NaN. The three special values are spelled as words instead of fmt's
  // "nan" and "inf".
  if (v != v) return Param{std::string("NaN"), false};
  if (v == std::numeric_limits<double>::infinity()) return Param{std::string("Infinity"), false};
  if (v == -std::numeric_limits<double>::infinity()) return Param{std::string("-Infinity"), false};
  // fmt's "{}" writes the shortest form that reads back as the same double.
  return Param{fmt::format("{}", v), false};
}
Param Boolean(bool v) {
  return Param{std::string(v ? "true" : "false"), false};
}
Param Time(const base::Time& t) {
  return Param{FormatTime(t), false};
}
Param OptTime(const std::optional<base::Time>& t) {
  return t ? Time(*t) : Null();
}
Param Bytes(std::string_view b) {
  return Param{std::string(b), true};
}
Param Raw(std::string s) {
  return Param{std::move(s), false};
}

std::string FormatTime(const base::Time& t) {
  // FloorDiv rounds toward negative infinity, so secs stays in 0..86399 for times before 1970;
  // UnixSec -1 gives days -1 and secs 86399, which prints as 23:59:59.
  int64_t days = base::FloorDiv(t.UnixSec, 86400);
  int64_t secs = t.UnixSec - days * 86400;
  const base::Civil date = base::CivilFromDays(days);
  // Astronomical year 0 is 1 BC, so yy is 1 - Year; Year -43 prints as 0044 with " BC".
  bool bc = date.Year <= 0;
  int64_t yy = bc ? 1 - date.Year : date.Year;
  // The offset is always written as +00 because UnixSec is UTC; the Offset field is not used here.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}+00{}", yy, date.Month, date.Day, secs / 3600,
                     secs / 60 % 60, secs % 60, t.Nsec, bc ? " BC" : "");
}

Result<base::Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("cannot read timestamp {:?}", std::string(s.substr(0, 64)))); };
  std::string_view in = s;
  bool bc = false;
  // A trailing " BC" is removed before parsing, and the year read becomes 1 - y afterwards.
  if (in.size() > 3 && in.substr(in.size() - 3) == " BC") {
    bc = true;
    in.remove_suffix(3);
  }
  size_t pos = 0;
  auto num = [&](size_t min_digits, size_t max_digits, int64_t& out) {
    size_t start = pos;
    out = 0;
    while (pos < in.size() && pos - start < max_digits && in[pos] >= '0' && in[pos] <= '9')
      out = out * 10 + (in[pos++] - '0');
    return pos - start >= min_digits;
  };
  auto expect = [&](char c) {
    if (pos < in.size() && in[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(4, 9, y) || !expect('-') || !num(2, 2, mo) || !expect('-') || !num(2, 2, d)) return bad();
  // Date and time may be separated by a space or an ISO 'T'.
  if (!(expect(' ') || expect('T'))) return bad();
  if (!num(2, 2, h) || !expect(':') || !num(2, 2, mi) || !expect(':') || !num(2, 2, se)) return bad();
  int64_t nsec = 0;
  // Only the first nine fraction digits count, and fewer are scaled up, so ".5" gives 500000000
  // ns; further digits are skipped, not rounded.
  if (expect('.')) {
    size_t start = pos;
    int digits = 0;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (in[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int64_t off = 0;
  // Accepted offsets are +HH, +HH:MM and +HH:MM:SS. For example "-05:30" gives off -19800, and
  // subtracting it from the local time yields UTC.
  if (pos < in.size()) {
    int sign = 0;
    if (expect('+'))
      sign = 1;
    else if (expect('-'))
      sign = -1;
    else
      return bad();
    int64_t oh = 0, om = 0, os = 0;
    if (!num(2, 2, oh)) return bad();
    if (expect(':')) {
      if (!num(2, 2, om)) return bad();
      if (expect(':') && !num(2, 2, os)) return bad();
    }
    off = sign * (oh * 3600 + om * 60 + os);
  }
  // The range checks are loose: hour 24 and second 60 pass, and day 1..31 is not checked against
  // the month.
  if (pos != in.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || se > 60) return bad();
  if (bc) y = 1 - y;
  int64_t days = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  base::Time t;
  t.UnixSec = days * 86400 + h * 3600 + mi * 60 + se - off;
  t.Nsec = static_cast<int32_t>(nsec);
  // UnixSec is already UTC; Offset only records the offset that was read.
  t.Offset = static_cast<int32_t>(off);
  return t;
}

base::Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  base::Time t;
  // FloorDiv keeps Nsec non-negative before 1970; since the clock is read in microseconds, Nsec is
  // always a multiple of 1000.
  t.UnixSec = base::FloorDiv(ns, 1000000);
  t.Nsec = static_cast<int32_t>((ns - t.UnixSec * 1000000) * 1000);
  t.Offset = 0;
  return t;
}

}  // namespace quorvane::store::pg
