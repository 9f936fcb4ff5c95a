// Date and time built-ins, and JSON conversion.
//
// Times are instants with the zone offset they are shown in. Zones come from
// the zone database compiled into ICU: a zone name is never used as a path.
// Layouts follow the reference-time convention (2006-01-02T15:04:05Z07:00):
// 2006 06 01 1 Jan January 02 2 _2 15 03 3 04 4 05 5 PM pm Mon Monday MST
// Z07:00 Z0700 Z07 -07:00 -0700 -07 and fractions .000 / .999 (any length).

#include <nlohmann/json.hpp>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include "base/json.hpp"
#include "base/time.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

constexpr int64_t kSecond = 1000000000;

std::string q(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

using base::days_from_civil;

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday, yday;
};

Civil civil(TimePoint t) {
  int64_t local = t.sec + t.offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  const base::Civil date = base::civil_from_days(days);
  const int64_t y = date.year;
  const unsigned m = date.month, d = date.day;
  Civil c{};
  c.year = y;
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - days_from_civil(y, 1, 1)) + 1;
  return c;
}

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A zone of the ICU database, checked by name.
std::unique_ptr<icu::TimeZone> load_zone(std::string_view name, uint32_t pos) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    fault(pos, "unknown time zone " + std::string(name));
  if (name == "Local") return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))));
  if (!tz) fault(pos, "unknown time zone " + std::string(name));
  icu::UnicodeString id;
  tz->getID(id);
  if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) fault(pos, "unknown time zone " + std::string(name));
  return tz;
}

int32_t zone_offset_at(const icu::TimeZone& tz, int64_t unix_sec, bool local) {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  tz.getOffset(static_cast<UDate>(unix_sec) * 1000.0, local ? 1 : 0, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 1000;
}

TimePoint now_point() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  TimePoint t{ns / kSecond, static_cast<int32_t>(ns % kSecond), 0};
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createDefault());
  if (tz) t.offset = zone_offset_at(*tz, t.sec, false);
  return t;
}

void pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string d = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(d.size()); i < width; ++i) out += fill;
  out += d;
}

void append_offset(std::string& out, int32_t off, bool colon, bool z, bool hours_only) {
  if (z && off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  pad(out, off / 3600, 2);
  if (hours_only) return;
  if (colon) out += ':';
  pad(out, off / 60 % 60, 2);
}

// Layout tokens, longest first where they share a prefix.
const std::string_view kTokens[] = {"January", "Jan",   "Monday", "Mon", "MST", "2006", "Z07:00", "Z0700", "Z07",
                                    "-07:00",  "-0700", "-07",    "01",  "02",  "_2",   "06",     "15",    "03",
                                    "04",      "05",    "PM",     "pm",  "1",   "2",    "3",      "4",     "5"};

std::string_view token_at(std::string_view layout, size_t i) {
  std::string_view rest = layout.substr(i);
  if ((rest.starts_with(".0") || rest.starts_with(".9") || rest.starts_with(",0") || rest.starts_with(",9"))) {
    size_t k = 1;
    while (k < rest.size() && rest[k] == rest[1]) ++k;
    if (k == rest.size() || !(rest[k] >= '0' && rest[k] <= '9')) return rest.substr(0, k);
  }
  for (auto t : kTokens)
    if (rest.starts_with(t)) return t;
  return {};
}

std::string format_layout(TimePoint t, std::string_view layout) {
  Civil c = civil(t);
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    std::string_view tok = token_at(layout, i);
    if (tok.empty()) {
      out += layout[i++];
      continue;
    }
    i += tok.size();
    if (tok == "January")
      out += kMonths[c.month - 1];
    else if (tok == "Jan")
      out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
    else if (tok == "Monday")
      out += kDays[c.weekday];
    else if (tok == "Mon")
      out += std::string_view(kDays[c.weekday]).substr(0, 3);
    else if (tok == "MST")
      append_offset(out, t.offset, false, false, false);
    else if (tok == "2006")
      pad(out, c.year, 4);
    else if (tok == "06")
      pad(out, ((c.year % 100) + 100) % 100, 2);
    else if (tok == "01")
      pad(out, c.month, 2);
    else if (tok == "1")
      pad(out, c.month, 1);
    else if (tok == "02")
      pad(out, c.day, 2);
    else if (tok == "_2")
      pad(out, c.day, 2, ' ');
    else if (tok == "2")
      pad(out, c.day, 1);
    else if (tok == "15")
      pad(out, c.hour, 2);
    else if (tok == "03")
      pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
    else if (tok == "3")
      pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 1);
    else if (tok == "04")
      pad(out, c.minute, 2);
    else if (tok == "4")
      pad(out, c.minute, 1);
    else if (tok == "05")
      pad(out, c.second, 2);
    else if (tok == "5")
      pad(out, c.second, 1);
    else if (tok == "PM")
      out += c.hour >= 12 ? "PM" : "AM";
    else if (tok == "pm")
      out += c.hour >= 12 ? "pm" : "am";
    else if (tok == "Z07:00")
      append_offset(out, t.offset, true, true, false);
    else if (tok == "Z0700")
      append_offset(out, t.offset, false, true, false);
    else if (tok == "Z07")
      append_offset(out, t.offset, false, true, true);
    else if (tok == "-07:00")
      append_offset(out, t.offset, true, false, false);
    else if (tok == "-0700")
      append_offset(out, t.offset, false, false, false);
    else if (tok == "-07")
      append_offset(out, t.offset, false, false, true);
    else {
      // fraction
      std::string digits;
      pad(digits, t.nsec, 9);
      size_t n = std::min<size_t>(tok.size() - 1, 9);
      std::string frac = digits.substr(0, n);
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

struct Parsed {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pm = false, has_pm = false, has_offset = false;
  int32_t offset = 0;
};

bool parse_layout(std::string_view text, std::string_view layout, Parsed& p) {
  size_t j = 0;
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
  auto offset = [&](bool z, bool colon, bool hours_only) {
    if (z && j < text.size() && text[j] == 'Z') {
      ++j;
      p.has_offset = true;
      p.offset = 0;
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
    p.has_offset = true;
    p.offset = static_cast<int32_t>(sign * (h * 3600 + m * 60));
    return true;
  };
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
    std::string_view tok = token_at(layout, i);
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
      ok = word(kMonths, 12, tok == "Jan", idx);
      p.month = idx + 1;
    } else if (tok == "Monday" || tok == "Mon") {
      ok = word(kDays, 7, tok == "Mon", idx);
    } else if (tok == "MST") {
      size_t k = 0;
      while (j + k < text.size() && ((text[j + k] >= 'A' && text[j + k] <= 'Z'))) ++k;
      ok = k >= 3;
      if (ok && text.substr(j, k) == "UTC") {
        p.has_offset = true;
        p.offset = 0;
      }
      j += k;
    } else if (tok == "2006") {
      ok = num(4, 4, v);
      p.year = v;
    } else if (tok == "06") {
      ok = num(2, 2, v);
      p.year = v + (v >= 69 ? 1900 : 2000);
    } else if (tok == "01" || tok == "1") {
      ok = num(tok.size(), 2, v) && v >= 1 && v <= 12;
      p.month = static_cast<int>(v);
    } else if (tok == "02" || tok == "2" || tok == "_2") {
      if (tok == "_2" && j < text.size() && text[j] == ' ') ++j;
      ok = num(tok == "02" ? 2 : 1, 2, v) && v >= 1 && v <= 31;
      p.day = static_cast<int>(v);
    } else if (tok == "15") {
      ok = num(1, 2, v) && v <= 23;
      p.hour = static_cast<int>(v);
    } else if (tok == "03" || tok == "3") {
      ok = num(tok.size(), 2, v) && v >= 1 && v <= 12;
      p.hour = static_cast<int>(v % 12);
    } else if (tok == "04" || tok == "4") {
      ok = num(tok.size(), 2, v) && v <= 59;
      p.minute = static_cast<int>(v);
    } else if (tok == "05" || tok == "5") {
      ok = num(tok.size(), 2, v) && v <= 59;
      p.second = static_cast<int>(v);
      // A fraction may follow seconds even when the layout has none.
      if (ok && j + 1 < text.size() && (text[j] == '.' || text[j] == ',') && text[j + 1] >= '0' && text[j + 1] <= '9' &&
          !(i < layout.size() && (layout[i] == '.' || layout[i] == ','))) {
        ++j;
        int64_t f = 0;
        size_t st = j;
        num(1, 9, f);
        for (size_t k = j - st; k < 9; ++k) f *= 10;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        p.nsec = static_cast<int32_t>(f);
      }
    } else if (tok == "PM" || tok == "pm") {
      std::string_view w = text.substr(j, 2);
      ok = w == "PM" || w == "AM" || w == "pm" || w == "am";
      p.has_pm = true;
      p.pm = ok && (w[0] == 'P' || w[0] == 'p');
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
      if (j >= text.size() || (text[j] != '.' && text[j] != ',')) {
        ok = tok[1] == '9';
      } else {
        ++j;
        int64_t f = 0;
        size_t st = j;
        ok = num(1, 9, f);
        for (size_t k = j - st; k < 9; ++k) f *= 10;
        p.nsec = static_cast<int32_t>(f);
      }
    }
    if (!ok) return false;
  }
  if (p.has_pm && p.pm) p.hour += 12;
  return j == text.size();
}

TimePoint to_point(const Parsed& p, const icu::TimeZone* tz) {
  int64_t days = days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  int64_t local = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  int32_t off = p.offset;
  if (!p.has_offset) off = tz ? zone_offset_at(*tz, local, true) : 0;
  return TimePoint{local - off, p.nsec, off};
}

const std::string_view kDefaultLayouts[] = {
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

Value fn_now(State&, uint32_t) {
  return Value::time(now_point());
}

Value fn_duration(State&, const Value& v, uint32_t pos) {
  if (v.type() != Type::Str) fault(pos, "duration: argument must be a text");
  std::string_view s = v.as_str();
  std::string orig(s);
  if (s == "0") return Value::duration(0);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) fault(pos, "invalid duration " + q(orig));
  long double total = 0;
  while (!s.empty()) {
    size_t k = 0;
    while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == '.')) ++k;
    if (k == 0) fault(pos, "invalid duration " + q(orig));
    std::string numtext(s.substr(0, k));
    if (numtext == ".") fault(pos, "invalid duration " + q(orig));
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
      fault(pos, unit.empty() ? "missing unit in duration " + q(orig)
                              : "unknown unit " + q(unit) + " in duration " + q(orig));
    total += n * mult;
    if (total > 9.223372036854775807e18L) fault(pos, "invalid duration " + q(orig));
  }
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return Value::duration(neg ? -ns : ns);
}

Value fn_timezone(State& st, const Value& name, uint32_t pos) {
  if (name.type() != Type::Str) fault(pos, "timezone: argument must be a text");
  load_zone(name.as_str(), pos);
  return make_text(st, std::string(name.as_str()), pos);
}

Value fn_date(State&, const Value* a, size_t n, uint32_t pos) {
  if (a[0].type() == Type::Time) return a[0];
  if (a[0].type() != Type::Str) fault(pos, "date: argument must be a text");
  std::unique_ptr<icu::TimeZone> tz;
  std::string_view layout;
  if (n >= 2) {
    if (a[1].type() != Type::Str) fault(pos, "date: layout must be a text");
    layout = a[1].as_str();
  }
  if (n >= 3) {
    if (a[2].type() != Type::Str) fault(pos, "date: time zone must be a text");
    tz = load_zone(a[2].as_str(), pos);
  }
  Parsed p;
  if (n >= 2) {
    if (!parse_layout(a[0].as_str(), layout, p))
      fault(pos, "date: cannot parse " + q(a[0].as_str()) + " as " + q(layout));
    return Value::time(to_point(p, tz.get()));
  }
  for (auto l : kDefaultLayouts) {
    p = Parsed{};
    if (parse_layout(a[0].as_str(), l, p)) return Value::time(to_point(p, tz.get()));
  }
  fault(pos, "date: cannot parse " + q(a[0].as_str()));
}

std::string format_time_text(TimePoint t) {
  return format_layout(t, "2006-01-02T15:04:05.999999999Z07:00");
}

bool is_time_method(std::string_view name) {
  static const std::string_view names[] = {
      "Year",    "Month",        "Day",          "Hour",        "Minute",   "Second", "Nanosecond", "Weekday",
      "YearDay", "Unix",         "UnixMilli",    "UnixNano",    "UTC",      "In",     "Format",     "Add",
      "Sub",     "Before",       "After",        "Equal",       "IsZero",   "String", "Hours",      "Minutes",
      "Seconds", "Milliseconds", "Microseconds", "Nanoseconds", "Truncate", "Round"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

Value time_method(State& st, const Value& recv, std::string_view name, const Value* a, size_t n, uint32_t pos) {
  auto want = [&](size_t k) {
    if (n != k) fault(pos, "invalid number of arguments for " + std::string(name));
  };
  if (recv.type() == Type::Duration) {
    int64_t d = recv.as_duration();
    want(name == "Truncate" || name == "Round" ? 1 : 0);
    if (name == "Hours") return Value::real(static_cast<double>(d) / 3600e9);
    if (name == "Minutes") return Value::real(static_cast<double>(d) / 60e9);
    if (name == "Seconds") return Value::real(static_cast<double>(d) / 1e9);
    if (name == "Milliseconds") return Value::integer(d / 1000000);
    if (name == "Microseconds") return Value::integer(d / 1000);
    if (name == "Nanoseconds") return Value::integer(d);
    if (name == "String") return make_text(st, base::format_duration(base::Duration(d)), pos);
    if (name == "Truncate" || name == "Round") {
      if (a[0].type() != Type::Duration)
        fault(pos, name == "Round" ? "Round needs a duration" : "Truncate needs a duration");
      int64_t m = a[0].as_duration();
      if (m <= 0) return recv;
      int64_t r = d % m;
      if (name == "Truncate") return Value::duration(d - r);
      int64_t ar = r < 0 ? -r : r;
      if (ar + ar < m) return Value::duration(d - r);
      return Value::duration(d < 0 ? d - r - m : d - r + m);
    }
    fault(pos, "type duration has no method " + std::string(name));
  }
  if (recv.type() != Type::Time) fault(pos, "type " + describe(recv) + " has no method " + std::string(name));
  TimePoint t = recv.as_time();
  Civil c = civil(t);
  auto need_time = [&](const Value& v) {
    if (v.type() != Type::Time) fault(pos, std::string(name) + " needs a time");
    return v.as_time();
  };
  auto before = [](TimePoint x, TimePoint y) { return x.sec < y.sec || (x.sec == y.sec && x.nsec < y.nsec); };
  if (name == "In" || name == "Format" || name == "Add" || name == "Sub" || name == "Before" || name == "After" ||
      name == "Equal" || name == "Truncate" || name == "Round")
    want(1);
  else
    want(0);
  if (name == "Year") return Value::integer(c.year);
  if (name == "Month") return Value::integer(c.month);
  if (name == "Day") return Value::integer(c.day);
  if (name == "Hour") return Value::integer(c.hour);
  if (name == "Minute") return Value::integer(c.minute);
  if (name == "Second") return Value::integer(c.second);
  if (name == "Nanosecond") return Value::integer(t.nsec);
  if (name == "Weekday") return Value::integer(c.weekday);
  if (name == "YearDay") return Value::integer(c.yday);
  if (name == "Unix") return Value::integer(t.sec);
  if (name == "UnixMilli") return Value::integer(t.sec * 1000 + t.nsec / 1000000);
  if (name == "UnixNano")
    return Value::integer(
        static_cast<int64_t>(static_cast<uint64_t>(t.sec) * 1000000000ULL + static_cast<uint64_t>(t.nsec)));
  if (name == "UTC") return Value::time(TimePoint{t.sec, t.nsec, 0});
  if (name == "IsZero") return Value::boolean(t.sec == -62135596800 && t.nsec == 0);
  if (name == "String") return make_text(st, format_layout(t, "2006-01-02 15:04:05.999999999 -0700"), pos);
  if (name == "In") {
    if (a[0].type() != Type::Str) fault(pos, "In needs a time zone name");
    auto tz = load_zone(a[0].as_str(), pos);
    return Value::time(TimePoint{t.sec, t.nsec, zone_offset_at(*tz, t.sec, false)});
  }
  if (name == "Format") {
    if (a[0].type() != Type::Str) fault(pos, "Format needs a layout text");
    return make_text(st, format_layout(t, a[0].as_str()), pos);
  }
  if (name == "Add") {
    if (a[0].type() != Type::Duration) fault(pos, "Add needs a duration");
    __int128 total = static_cast<__int128>(t.sec) * kSecond + t.nsec + a[0].as_duration();
    __int128 s = total / kSecond, r = total % kSecond;
    if (r < 0) {
      r += kSecond;
      s -= 1;
    }
    return Value::time(TimePoint{static_cast<int64_t>(s), static_cast<int32_t>(r), t.offset});
  }
  if (name == "Sub") {
    TimePoint u = need_time(a[0]);
    __int128 d = (static_cast<__int128>(t.sec) - u.sec) * kSecond + (t.nsec - u.nsec);
    if (d > INT64_MAX) d = INT64_MAX;
    if (d < INT64_MIN) d = INT64_MIN;
    return Value::duration(static_cast<int64_t>(d));
  }
  if (name == "Before") return Value::boolean(before(t, need_time(a[0])));
  if (name == "After") return Value::boolean(before(need_time(a[0]), t));
  if (name == "Equal") {
    TimePoint u = need_time(a[0]);
    return Value::boolean(u.sec == t.sec && u.nsec == t.nsec);
  }
  fault(pos, "type time has no method " + std::string(name));
}

// ---- JSON

namespace {

// toJSON writes an invalid byte as the replacement character itself.
void json_string(std::string& out, std::string_view s) {
  base::append_json_string(out, s, base::JsonStringForm{.LiteralReplacement = true});
}

// Charges the JSON text written so far, in 16-byte units, while it grows.
struct JsonMeter {
  State& st;
  uint32_t pos;
  uint64_t charged = 0;

  void update(const std::string& out) {
    uint64_t units = (out.size() + 15) / 16;
    if (units > charged) {
      st.charge(units - charged, pos);
      charged = units;
    }
  }
};

void json_value(std::string& out, const Value& v, int indent, uint32_t pos, JsonMeter& meter) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: out += std::to_string(v.as_int()); break;
    case Type::Duration: out += std::to_string(v.as_duration()); break;
    case Type::Float: {
      double f = v.as_float();
      if (std::isnan(f) || std::isinf(f)) fault(pos, "json: unsupported value: " + to_string(v));
      out += format_real(f, true);
      break;
    }
    case Type::Str:
      json_string(out, v.as_str());
      meter.update(out);
      break;
    case Type::Time: json_string(out, format_time_text(v.as_time())); break;
    case Type::List: {
      const auto& items = v.as_list().items;
      if (items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        newline(indent + 1);
        json_value(out, items[i], indent + 1, pos, meter);
        meter.update(out);
      }
      newline(indent);
      out += ']';
      break;
    }
    case Type::Map: {
      const auto& entries = v.as_map().entries;
      if (entries.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        newline(indent + 1);
        json_string(out, entries[i].first);
        out += ": ";
        json_value(out, entries[i].second, indent + 1, pos, meter);
        meter.update(out);
      }
      newline(indent);
      out += '}';
      break;
    }
  }
}

Value from_node(State& st, const nlohmann::json& j, uint32_t pos) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Value::real(j.get<double>());
    case nlohmann::json::value_t::string: return make_text(st, j.get<std::string>(), pos);
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      for (const auto& x : j) items.push_back(from_node(st, x, pos));
      return make_list(st, std::move(items), pos);
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, Value>> entries;
      for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), from_node(st, it.value(), pos));
      return make_map(st, std::move(entries), pos);
    }
    default: fault(pos, "fromJSON: unsupported value");
  }
}

}  // namespace

std::string to_json(State& st, const Value& v, uint32_t pos) {
  std::string out;
  JsonMeter meter{st, pos};
  json_value(out, v, 0, pos, meter);
  meter.update(out);
  return out;
}

Value from_json(State& st, std::string_view text, uint32_t pos) {
  // Nesting is checked before parsing so that no deep structure is ever built.
  size_t depth = 0;
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in_str = false;
      continue;
    }
    if (c == '"')
      in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth >= kMaxValueDepth) fault(pos, "fromJSON: value nested too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  st.charge((text.size() + 15) / 16, pos);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    fault(pos, std::string("fromJSON: ") + e.what());
  }
  return from_node(st, j, pos);
}

}  // namespace quorvane::classifier::expr
