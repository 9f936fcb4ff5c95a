// Date and time built-ins.
//
// Times are instants with the zone offset they are shown in. Zones come from
// the zone database compiled into ICU: a zone name is never used as a path.
// Layouts follow the reference-time convention (2006-01-02T15:04:05Z07:00):
// 2006 06 01 1 Jan January 02 2 _2 15 03 3 04 4 05 5 PM pm Mon Monday MST
// Z07:00 Z0700 Z07 -07:00 -0700 -07 and fractions .000 / .999 (any length).

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include "base/time.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// Nanoseconds in a second. TimePoint keeps whole seconds in Sec and the rest in Nsec, so the
// arithmetic below splits and joins totals by this factor.
constexpr int64_t NanosPerSecond = 1000000000;

// Wraps a text in double quotes for use inside fault messages.
std::string Q(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

using base::DaysFromCivil;

// A time broken into wall-clock fields at its own offset. Weekday counts from 0 for Sunday so it
// can index Days, and Yday counts from 1.
struct Civil {
  int64_t Year;
  int Month, Day, Hour, Minute, Second, Weekday, Yday;
};

// Shifts the instant by its offset, then splits local seconds into a day number and seconds of the
// day by floor division, so times before 1970 land on the right day. For local = -1, days = (-1 -
// 86399) / 86400 = -1 and secs = 86399, which is 23:59:59 of the previous day.
Civil ToCivil(TimePoint t) {
  int64_t local = t.Sec + t.Offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  const base::Civil date = base::CivilFromDays(days);
  const int64_t y = date.Year;
  const unsigned m = date.Month, d = date.Day;
  Civil c{};
  c.Year = y;
  c.Month = static_cast<int>(m);
  c.Day = static_cast<int>(d);
  c.Hour = static_cast<int>(secs / 3600);
  c.Minute = static_cast<int>(secs / 60 % 60);
  c.Second = static_cast<int>(secs % 60);
  // C++ % keeps the sign, so the +11 first turns a negative remainder positive: days = -1 gives
  // (-1 + 11) % 7 = 3, a Wednesday.
  c.Weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.Yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  return c;
}

// Indexed by Month - 1 and by Weekday. Both the formatter and the parser's name matching use these
// arrays, and the parser also uses their three-letter prefixes.
const char* Months[] = {"January", "February", "March",     "April",   "May",      "June",
                        "July",    "August",   "September", "October", "November", "December"};
const char* Days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A zone of the ICU database, checked by name.
std::unique_ptr<icu::TimeZone> LoadZone(std::string_view name, uint32_t pos) {
  // Names that are empty, longer than 64 bytes, rooted at '/', or that carry "..", a backslash or
  // a NUL byte are refused before ICU sees them.
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    RaiseFault(pos, "unknown time zone " + std::string(name));
  // "Local" means the process's default zone rather than a database entry.
  if (name == "Local") return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))));
  if (!tz) RaiseFault(pos, "unknown time zone " + std::string(name));
  icu::UnicodeString id;
  tz->getID(id);
  // ICU answers an unknown ID with a zone whose ID is UCAL_UNKNOWN_ZONE_ID rather than with null,
  // so that ID is what marks a name it does not know.
  if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) RaiseFault(pos, "unknown time zone " + std::string(name));
  return tz;
}

// Total offset in seconds (raw plus daylight saving) that tz has at unix_sec. With local set,
// unix_sec is read as wall-clock seconds in that zone, which is how ToPoint resolves a parsed time
// without an offset. Any ICU failure yields 0, that is UTC.
int32_t ZoneOffsetAt(const icu::TimeZone& tz, int64_t unix_sec, bool local) {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  tz.getOffset(static_cast<UDate>(unix_sec) * 1000.0, local ? 1 : 0, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 1000;
}

// Current instant from the system clock, shown at the default zone's offset for that instant, or
// at 0 if no default zone is created.
TimePoint NowPoint() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  TimePoint t{ns / NanosPerSecond, static_cast<int32_t>(ns % NanosPerSecond), 0};
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createDefault());
  if (tz) t.Offset = ZoneOffsetAt(*tz, t.Sec, false);
  return t;
}

// Appends v in decimal with at least width digits, padding with fill. A minus sign goes before the
// padding, so Pad(out, -5, 2) gives "-05" and Pad(out, 7, 2, ' ') gives " 7".
void Pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string d = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(d.size()); i < width; ++i) out += fill;
  out += d;
}

// Appends an offset in seconds as sign, hours and, unless hours_only, minutes, with a colon
// between them if asked; with z a zero offset is written as "Z". For -19800: "-05:30" with colon,
// "-0530" without, "-05" hours only.
void AppendOffset(std::string& out, int32_t off, bool colon, bool z, bool hours_only) {
  if (z && off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Pad(out, off / 3600, 2);
  if (hours_only) return;
  if (colon) out += ':';
  Pad(out, off / 60 % 60, 2);
}

// Layout tokens, longest first where they share a prefix.
const std::string_view LayoutTokens[] = {"January", "Jan",   "Monday", "Mon", "MST", "2006", "Z07:00", "Z0700", "Z07",
                                         "-07:00",  "-0700", "-07",    "01",  "02",  "_2",   "06",     "15",    "03",
                                         "04",      "05",    "PM",     "pm",  "1",   "2",    "3",      "4",     "5"};

// Returns the layout token at layout[i], or an empty view for a byte taken literally. A fraction
// token is '.' or ',' plus a run of one repeated 0 or 9 not followed by another digit: ".000" is a
// token, ".0001" is not. Otherwise the first LayoutTokens entry prefixing the rest wins, hence
// "2006" before "2" and "01" before "1".
std::string_view TokenAt(std::string_view layout, size_t i) {
  std::string_view rest = layout.substr(i);
  if ((rest.starts_with(".0") || rest.starts_with(".9") || rest.starts_with(",0") || rest.starts_with(",9"))) {
    size_t k = 1;
    while (k < rest.size() && rest[k] == rest[1]) ++k;
    if (k == rest.size() || !(rest[k] >= '0' && rest[k] <= '9')) return rest.substr(0, k);
  }
  for (auto t : LayoutTokens)
    if (rest.starts_with(t)) return t;
  return {};
}

// Walks the layout once, copying literal bytes and replacing each token with the matching field of
// t's wall-clock time at its own offset. At 09:07, "15:04" gives "09:07" and "3:04 PM" gives "9:07
// AM".
std::string FormatLayout(TimePoint t, std::string_view layout) {
  Civil c = ToCivil(t);
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    std::string_view tok = TokenAt(layout, i);
    if (tok.empty()) {
      out += layout[i++];
      continue;
    }
    i += tok.size();
    if (tok == "January")
      out += Months[c.Month - 1];
    else if (tok == "Jan")
      out += std::string_view(Months[c.Month - 1]).substr(0, 3);
    else if (tok == "Monday")
      out += Days[c.Weekday];
    else if (tok == "Mon")
      out += std::string_view(Days[c.Weekday]).substr(0, 3);
    else if (tok == "MST" || tok == "-0700")  // no zone names are kept: MST prints the offset
      AppendOffset(out, t.Offset, false, false, false);
    else if (tok == "2006")
      Pad(out, c.Year, 4);
    else if (tok == "06")
      Pad(out, ((c.Year % 100) + 100) % 100, 2);
    else if (tok == "01")
      Pad(out, c.Month, 2);
    else if (tok == "1")
      Pad(out, c.Month, 1);
    else if (tok == "02")
      Pad(out, c.Day, 2);
    else if (tok == "_2")
      Pad(out, c.Day, 2, ' ');
    else if (tok == "2")
      Pad(out, c.Day, 1);
    else if (tok == "15")
      Pad(out, c.Hour, 2);
    else if (tok == "03")
      Pad(out, c.Hour % 12 == 0 ? 12 : c.Hour % 12, 2);
    else if (tok == "3")
      Pad(out, c.Hour % 12 == 0 ? 12 : c.Hour % 12, 1);
    else if (tok == "04")
      Pad(out, c.Minute, 2);
    else if (tok == "4")
      Pad(out, c.Minute, 1);
    else if (tok == "05")
      Pad(out, c.Second, 2);
    else if (tok == "5")
      Pad(out, c.Second, 1);
    else if (tok == "PM")
      out += c.Hour >= 12 ? "PM" : "AM";
    else if (tok == "pm")
      out += c.Hour >= 12 ? "pm" : "am";
    else if (tok == "Z07:00")
      AppendOffset(out, t.Offset, true, true, false);
    else if (tok == "Z0700")
      AppendOffset(out, t.Offset, false, true, false);
    else if (tok == "Z07")
      AppendOffset(out, t.Offset, false, true, true);
    else if (tok == "-07:00")
      AppendOffset(out, t.Offset, true, false, false);
    else if (tok == "-07")
      AppendOffset(out, t.Offset, false, false, true);
    else {
      // fraction
      std::string digits;
      // Nsec as nine digits, so ".000" keeps the first three (milliseconds) and a longer fraction
      // is capped at nine.
      Pad(digits, t.Nsec, 9);
      size_t n = std::min<size_t>(tok.size() - 1, 9);
      std::string frac = digits.substr(0, n);
      // The 9 form trims trailing zeros and drops the separator when nothing is left. Nsec =
      // 120000000 gives ".12" with ".999" and ".120" with ".000"; Nsec = 0 with ".999" writes
      // nothing.
      if (tok[1] == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (frac.empty()) continue;
      }
      out += tok[0];
      out += frac;
    }
  }
  return out;
}

// Fields filled by ParseLayout. Fields the layout does not name keep these defaults, so "15:04"
// alone parses to that time on January 1 of year 1. HasOffset tells ToPoint whether Offset came
// from the text.
struct Parsed {
  int64_t Year = 1;
  int Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  int32_t Nsec = 0;
  bool Pm = false, HasPm = false, HasOffset = false;
  int32_t Offset = 0;
};

// Matches text against layout left to right, with j as the read position in text. Literal layout
// bytes must equal the next text byte, tokens consume digits, names or offsets, and the parse
// succeeds only if every token matches and the whole text is used.
bool ParseLayout(std::string_view text, std::string_view layout, Parsed& p) {
  size_t j = 0;
  // Reads between min and max ASCII digits into v; with too few it leaves j in place and fails. So
  // token "01" rejects "1", while token "1" accepts "1" or "12".
  auto num = [&](size_t min, size_t max, int64_t& v) {
    size_t k = 0;
    v = 0;
    while (k < max && j + k < text.size() && text[j + k] >= '0' && text[j + k] <= '9') {
      v = v * 10 + (text[j + k] - '0');
      ++k;
    }
    if (k < min) return false;
    j += k;
    return true;
  };
  // Reads "Z" (only where z is set) or a signed two-digit hour with optional two-digit minutes.
  // Hours above 23 or minutes above 59 fail, and "-05:30" yields Offset = -19800.
  auto offset = [&](bool z, bool colon, bool hours_only) {
    if (z && j < text.size() && text[j] == 'Z') {
      ++j;
      p.HasOffset = true;
      p.Offset = 0;
      return true;
    }
    if (j >= text.size() || (text[j] != '+' && text[j] != '-')) return false;
    int sign = text[j++] == '-' ? -1 : 1;
    int64_t h = 0, m = 0;
    if (!num(2, 2, h)) return false;
    if (!hours_only) {
      if (colon) {
        if (j >= text.size() || text[j] != ':') return false;
        ++j;
      }
      if (!num(2, 2, m)) return false;
    }
    if (h > 23 || m > 59) return false;
    p.HasOffset = true;
    p.Offset = static_cast<int32_t>(sign * (h * 3600 + m * 60));
    return true;
  };
  // The first name (or its three-letter prefix) that starts the remaining text wins, and idx
  // receives its index.
  auto word = [&](const char* const* names, size_t count, bool abbrev, int& idx) {
    for (size_t k = 0; k < count; ++k) {
      std::string_view w = names[k];
      if (abbrev) w = w.substr(0, 3);
      if (text.substr(j).starts_with(w)) {
        j += w.size();
        idx = static_cast<int>(k);
        return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < layout.size();) {
    std::string_view tok = TokenAt(layout, i);
    if (tok.empty()) {
      if (j >= text.size() || text[j] != layout[i]) return false;
      ++i;
      ++j;
      continue;
    }
    i += tok.size();
    int64_t v = 0;
    int idx = 0;
    bool ok = true;
    if (tok == "January" || tok == "Jan") {
      ok = word(Months, 12, tok == "Jan", idx);
      p.Month = idx + 1;
    } else if (tok == "Monday" || tok == "Mon") {
      // The weekday is checked as a name but not stored; the date alone fixes the instant.
      ok = word(Days, 7, tok == "Mon", idx);
    } else if (tok == "MST") {
      // Takes a run of at least three capital letters. Only "UTC" sets an offset; any other
      // abbreviation is consumed and leaves the offset to the zone argument or UTC.
      size_t k = 0;
      while (j + k < text.size() && ((text[j + k] >= 'A' && text[j + k] <= 'Z'))) ++k;
      ok = k >= 3;
      if (ok && text.substr(j, k) == "UTC") {
        p.HasOffset = true;
        p.Offset = 0;
      }
      j += k;
    } else if (tok == "2006") {
      ok = num(4, 4, v);
      p.Year = v;
    } else if (tok == "06") {
      ok = num(2, 2, v);
      // Two-digit years 69 to 99 map to the 1900s and 00 to 68 to the 2000s: "68" gives 2068 and
      // "69" gives 1969.
      p.Year = v + (v >= 69 ? 1900 : 2000);
    } else if (tok == "01" || tok == "1") {
      ok = num(tok.size(), 2, v) && v >= 1 && v <= 12;
      p.Month = static_cast<int>(v);
    } else if (tok == "02" || tok == "2" || tok == "_2") {
      // "_2" allows one space before the day, matching the formatter's space padding.
      if (tok == "_2" && j < text.size() && text[j] == ' ') ++j;
      ok = num(tok == "02" ? 2 : 1, 2, v) && v >= 1 && v <= 31;
      p.Day = static_cast<int>(v);
    } else if (tok == "15") {
      ok = num(1, 2, v) && v <= 23;
      p.Hour = static_cast<int>(v);
    } else if (tok == "03" || tok == "3") {
      ok = num(tok.size(), 2, v) && v >= 1 && v <= 12;
      // Stored modulo 12 so 12 AM becomes hour 0. The PM flag adds 12 after the loop, so 12 PM
      // becomes 12 and 3 PM becomes 15.
      p.Hour = static_cast<int>(v % 12);
    } else if (tok == "04" || tok == "4") {
      ok = num(tok.size(), 2, v) && v <= 59;
      p.Minute = static_cast<int>(v);
    } else if (tok == "05" || tok == "5") {
      ok = num(tok.size(), 2, v) && v <= 59;
      p.Second = static_cast<int>(v);
      // A fraction may follow seconds even when the layout has none.
      if (ok && j + 1 < text.size() && (text[j] == '.' || text[j] == ',') && text[j + 1] >= '0' && text[j + 1] <= '9' &&
          !(i < layout.size() && (layout[i] == '.' || layout[i] == ','))) {
        // Digits after the separator are scaled to nanoseconds by padding with zeros to nine
        // places, so ".5" gives 500000000; digits beyond the ninth are skipped.
        ++j;
        int64_t f = 0;
        size_t st = j;
        num(1, 9, f);
        for (size_t k = j - st; k < 9; ++k) f *= 10;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        p.Nsec = static_cast<int32_t>(f);
      }
    } else if (tok == "PM" || tok == "pm") {
      std::string_view w = text.substr(j, 2);
      ok = w == "PM" || w == "AM" || w == "pm" || w == "am";
      p.HasPm = true;
      p.Pm = ok && (w[0] == 'P' || w[0] == 'p');
      j += 2;
    } else if (tok == "Z07:00")
      ok = offset(true, true, false);
    else if (tok == "Z0700")
      ok = offset(true, false, false);
    else if (tok == "Z07")
      ok = offset(true, false, true);
    else if (tok == "-07:00")
      ok = offset(false, true, false);
    else if (tok == "-0700")
      ok = offset(false, false, false);
    else if (tok == "-07")
      ok = offset(false, false, true);
    else {
      // A fraction absent from the text is accepted only for the 9 form, mirroring how
      // FormatLayout may omit it.
      if (j >= text.size() || (text[j] != '.' && text[j] != ',')) {
        ok = tok[1] == '9';
      } else {
        ++j;
        int64_t f = 0;
        size_t st = j;
        ok = num(1, 9, f);
        for (size_t k = j - st; k < 9; ++k) f *= 10;
        p.Nsec = static_cast<int32_t>(f);
      }
    }
    if (!ok) return false;
  }
  // Applied after the loop, so the layout may place PM before or after the hour.
  if (p.HasPm && p.Pm) p.Hour += 12;
  return j == text.size();
}

// An offset read from the text wins, else the zone's offset at that wall-clock time, else UTC. For
// 2006-01-02 15:04:05 -0700, off = -25200, so Sec is the local seconds plus 25200 (22:04:05 UTC),
// and the offset is kept for display.
TimePoint ToPoint(const Parsed& p, const icu::TimeZone* tz) {
  int64_t days = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day));
  int64_t local = days * 86400 + int64_t{p.Hour} * 3600 + int64_t{p.Minute} * 60 + p.Second;
  int32_t off = p.Offset;
  if (!p.HasOffset) off = tz ? ZoneOffsetAt(*tz, local, true) : 0;
  return TimePoint{local - off, p.Nsec, off};
}

// Tried in order by FnDate when no layout is given; the first layout that matches the whole text
// wins.
const std::string_view DefaultLayouts[] = {
    "2006-01-02T15:04:05Z07:00",
    "2006-01-02T15:04:05",
    "2006-01-02 15:04:05Z07:00",
    "2006-01-02 15:04:05 -0700",
    "2006-01-02 15:04:05",
    "2006-01-02",
    "Mon, 02 Jan 2006 15:04:05 -0700",
    "Mon, 02 Jan 2006 15:04:05 MST",
    "02 Jan 06 15:04 -0700",
    "02 Jan 06 15:04 MST",
    "15:04:05",
    "15:04",
};

}  // namespace

Value FnNow(State&, uint32_t) {
  return Value::Time(NowPoint());
}

// Parses an optional sign followed by number-unit pairs such as "1h30m" or "-1.5s" into
// nanoseconds, while "0" alone needs no unit. Numbers may have a decimal point. The units are ns,
// us (plus two further byte spellings), ms, s, m and h.
Value FnDuration(State&, const Value& v, uint32_t pos) {
  if (v.Type() != expr::Type::Str) RaiseFault(pos, "duration: argument must be a text");
  std::string_view s = v.AsStr();
  std::string orig(s);
  if (s == "0") return Value::Duration(0);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign leaves no pairs to read.
  if (s.empty()) RaiseFault(pos, "invalid duration " + Q(orig));
  long double total = 0;
  while (!s.empty()) {
    size_t k = 0;
    while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == '.')) ++k;
    if (k == 0) RaiseFault(pos, "invalid duration " + Q(orig));
    std::string numtext(s.substr(0, k));
    // A lone '.' is no number, although strtold would read it as zero.
    if (numtext == ".") RaiseFault(pos, "invalid duration " + Q(orig));
    long double n = std::strtold(numtext.c_str(), nullptr);
    s.remove_prefix(k);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      RaiseFault(pos, unit.empty() ? "missing unit in duration " + Q(orig)
                                   : "unknown unit " + Q(unit) + " in duration " + Q(orig));
    // "1h30m" sums 3600e9 + 30 * 60e9 = 5.4e12 ns. The running total is checked against the int64
    // maximum after each pair, so a duration that is too long faults.
    total += n * mult;
    if (total > 9.223372036854775807e18L) RaiseFault(pos, "invalid duration " + Q(orig));
  }
  // Rounded to whole nanoseconds only at the end, with the sign applied afterwards, so "-1h30m"
  // negates both parts.
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return Value::Duration(neg ? -ns : ns);
}

// Validates the name by loading its zone, which faults on an unknown name, then returns the name
// itself as text.
Value FnTimezone(State& st, const Value& name, uint32_t pos) {
  if (name.Type() != expr::Type::Str) RaiseFault(pos, "timezone: argument must be a text");
  LoadZone(name.AsStr(), pos);
  return MakeText(st, std::string(name.AsStr()), pos);
}

// A time argument is returned unchanged. With a layout, only that layout is tried; the optional
// zone is consulted only when the parsed text carries no offset. Without a layout, each default
// layout is tried.
Value FnDate(State&, const Value* a, size_t n, uint32_t pos) {
  if (a[0].Type() == expr::Type::Time) return a[0];
  if (a[0].Type() != expr::Type::Str) RaiseFault(pos, "date: argument must be a text");
  std::unique_ptr<icu::TimeZone> tz;
  std::string_view layout;
  if (n >= 2) {
    if (a[1].Type() != expr::Type::Str) RaiseFault(pos, "date: layout must be a text");
    layout = a[1].AsStr();
  }
  if (n >= 3) {
    if (a[2].Type() != expr::Type::Str) RaiseFault(pos, "date: time zone must be a text");
    tz = LoadZone(a[2].AsStr(), pos);
  }
  Parsed p;
  if (n >= 2) {
    if (!ParseLayout(a[0].AsStr(), layout, p))
      RaiseFault(pos, "date: cannot parse " + Q(a[0].AsStr()) + " as " + Q(layout));
    return Value::Time(ToPoint(p, tz.get()));
  }
  for (auto l : DefaultLayouts) {
    // Reset before each attempt because a failed parse may already have filled fields.
    p = Parsed{};
    if (ParseLayout(a[0].AsStr(), l, p)) return Value::Time(ToPoint(p, tz.get()));
  }
  RaiseFault(pos, "date: cannot parse " + Q(a[0].AsStr()));
}

// Full date and time with offset, nanoseconds trimmed of trailing zeros, and "Z" for offset zero.
std::string FormatTimeText(TimePoint t) {
  return FormatLayout(t, "2006-01-02T15:04:05.999999999Z07:00");
}

// Names accepted on either a time or a duration receiver; TimeMethod decides which apply to which.
bool IsTimeMethod(std::string_view name) {
  static const std::string_view names[] = {
      "Year",    "Month",        "Day",          "Hour",        "Minute",   "Second", "Nanosecond", "Weekday",
      "YearDay", "Unix",         "UnixMilli",    "UnixNano",    "UTC",      "In",     "Format",     "Add",
      "Sub",     "Before",       "After",        "Equal",       "IsZero",   "String", "Hours",      "Minutes",
      "Seconds", "Milliseconds", "Microseconds", "Nanoseconds", "Truncate", "Round"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

Value TimeMethod(State& st, const Value& recv, std::string_view name, const Value* a, size_t n, uint32_t pos) {
  auto want = [&](size_t k) {
    if (n != k) RaiseFault(pos, "invalid number of arguments for " + std::string(name));
  };
  // Durations take no argument except for Truncate and Round, which take one. The count is checked
  // before the name, so an unknown name with arguments faults on the count.
  if (recv.Type() == expr::Type::Duration) {
    int64_t d = recv.AsDuration();
    want(name == "Truncate" || name == "Round" ? 1 : 0);
    if (name == "Hours") return Value::Real(static_cast<double>(d) / 3600e9);
    if (name == "Minutes") return Value::Real(static_cast<double>(d) / 60e9);
    if (name == "Seconds") return Value::Real(static_cast<double>(d) / 1e9);
    // Integer division truncates toward zero, so -1500000 ns gives -1 millisecond.
    if (name == "Milliseconds") return Value::Integer(d / 1000000);
    if (name == "Microseconds") return Value::Integer(d / 1000);
    if (name == "Nanoseconds") return Value::Integer(d);
    if (name == "String") return MakeText(st, base::FormatDuration(base::Duration(d)), pos);
    if (name == "Truncate" || name == "Round") {
      if (a[0].Type() != expr::Type::Duration)
        RaiseFault(pos, name == "Round" ? "Round needs a duration" : "Truncate needs a duration");
      int64_t m = a[0].AsDuration();
      // A non-positive unit leaves the duration unchanged.
      if (m <= 0) return recv;
      int64_t r = d % m;
      if (name == "Truncate") return Value::Duration(d - r);
      int64_t ar = r < 0 ? -r : r;
      // Rounds halves away from zero. With m = 60s, d = 90s has r = 30s, not below half, giving
      // 120s; d = -90s gives -120s; d = 80s rounds down to 60s.
      if (ar + ar < m) return Value::Duration(d - r);
      return Value::Duration(d < 0 ? d - r - m : d - r + m);
    }
    RaiseFault(pos, "type duration has no method " + std::string(name));
  }
  if (recv.Type() != expr::Type::Time)
    RaiseFault(pos, "type " + Describe(recv) + " has no method " + std::string(name));
  TimePoint t = recv.AsTime();
  Civil c = ToCivil(t);
  auto need_time = [&](const Value& v) {
    if (v.Type() != expr::Type::Time) RaiseFault(pos, std::string(name) + " needs a time");
    return v.AsTime();
  };
  auto before = [](TimePoint x, TimePoint y) { return x.Sec < y.Sec || (x.Sec == y.Sec && x.Nsec < y.Nsec); };
  // Argument counts are checked before dispatch, so an unknown method name reaches the final fault
  // only when called with no arguments.
  if (name == "In" || name == "Format" || name == "Add" || name == "Sub" || name == "Before" || name == "After" ||
      name == "Equal" || name == "Truncate" || name == "Round")
    want(1);
  else
    want(0);
  if (name == "Year") return Value::Integer(c.Year);
  if (name == "Month") return Value::Integer(c.Month);
  if (name == "Day") return Value::Integer(c.Day);
  if (name == "Hour") return Value::Integer(c.Hour);
  if (name == "Minute") return Value::Integer(c.Minute);
  if (name == "Second") return Value::Integer(c.Second);
  if (name == "Nanosecond") return Value::Integer(t.Nsec);
  if (name == "Weekday") return Value::Integer(c.Weekday);
  if (name == "YearDay") return Value::Integer(c.Yday);
  if (name == "Unix") return Value::Integer(t.Sec);
  // Adds whole milliseconds of Nsec to the seconds scaled by 1000; only the sub-millisecond part
  // is dropped.
  if (name == "UnixMilli") return Value::Integer(t.Sec * 1000 + t.Nsec / 1000000);
  // Computed in unsigned arithmetic, so a product beyond the int64 range wraps modulo 2^64 instead
  // of overflowing a signed value.
  if (name == "UnixNano")
    return Value::Integer(
        static_cast<int64_t>(static_cast<uint64_t>(t.Sec) * 1000000000ULL + static_cast<uint64_t>(t.Nsec)));
  // Same instant, shown at offset zero.
  if (name == "UTC") return Value::Time(TimePoint{t.Sec, t.Nsec, 0});
  // Compares the instant only, so the offset does not matter.
  if (name == "IsZero") return Value::Boolean(t.Sec == -62135596800 && t.Nsec == 0);
  if (name == "String") return MakeText(st, FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700"), pos);
  if (name == "In") {
    if (a[0].Type() != expr::Type::Str) RaiseFault(pos, "In needs a time zone name");
    // Same instant, shown at the offset the named zone has at that instant.
    auto tz = LoadZone(a[0].AsStr(), pos);
    return Value::Time(TimePoint{t.Sec, t.Nsec, ZoneOffsetAt(*tz, t.Sec, false)});
  }
  if (name == "Format") {
    if (a[0].Type() != expr::Type::Str) RaiseFault(pos, "Format needs a layout text");
    return MakeText(st, FormatLayout(t, a[0].AsStr()), pos);
  }
  if (name == "Add") {
    if (a[0].Type() != expr::Type::Duration) RaiseFault(pos, "Add needs a duration");
    // Adds in 128-bit total nanoseconds, then splits with floor division so Nsec stays within 0 to
    // 999999999. Sec = 0, Nsec = 0 plus -1 ns gives s = 0, r = -1, adjusted to Sec = -1 and Nsec =
    // 999999999; the offset is kept.
    __int128 total = static_cast<__int128>(t.Sec) * NanosPerSecond + t.Nsec + a[0].AsDuration();
    __int128 s = total / NanosPerSecond, r = total % NanosPerSecond;
    if (r < 0) {
      r += NanosPerSecond;
      s -= 1;
    }
    return Value::Time(TimePoint{static_cast<int64_t>(s), static_cast<int32_t>(r), t.Offset});
  }
  if (name == "Sub") {
    TimePoint u = need_time(a[0]);
    // Difference computed in 128 bits, then clamped to the int64 range of a duration.
    __int128 d = (static_cast<__int128>(t.Sec) - u.Sec) * NanosPerSecond + (t.Nsec - u.Nsec);
    if (d > INT64_MAX) d = INT64_MAX;
    if (d < INT64_MIN) d = INT64_MIN;
    return Value::Duration(static_cast<int64_t>(d));
  }
  // Before, After and Equal compare instants only, so times shown at different offsets are equal
  // when they name the same instant.
  if (name == "Before") return Value::Boolean(before(t, need_time(a[0])));
  if (name == "After") return Value::Boolean(before(need_time(a[0]), t));
  if (name == "Equal") {
    TimePoint u = need_time(a[0]);
    return Value::Boolean(u.Sec == t.Sec && u.Nsec == t.Nsec);
  }
  RaiseFault(pos, "type time has no method " + std::string(name));
}

}  // namespace quorvane::classifier::expr
