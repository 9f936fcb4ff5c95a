/*
 * Produces JSON text: AppendJsonString escapes strings, FormatRealJson writes doubles, and
 * JsonWriter appends values into one buffer as they are added. The writer keeps one Level per open
 * container, whose Count decides whether a comma comes before the next item, and an after_key_
 * flag set by Key, which tells the next value that its separator and indentation are already
 * written. The caller must open and close containers in nesting order.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace quorvane::base {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonStringForm form) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Bytes that need no change are not copied one by one: start marks the pending run, which is
  // flushed only when an escape or a replacement must follow it, and once more at the end.
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsSafeAscii(b)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (form.ShortControlEscapes) {
            out += b == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out.push_back(HexDigits[b >> 4]);
          out.push_back(HexDigits[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A byte that does not begin a valid sequence is replaced on its own, and decoding resumes at
    // the next byte.
    if (d.Width == 1 && d.Rune == RuneError) {
      out.append(s.substr(start, i - start));
      out += form.LiteralReplacement ? "\xEF\xBF\xBD" : "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.Rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.Width;
      start = i;
      continue;
    }
    i += d.Width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

// The shortest digits that read back as v (an integer from 1e16 on), written
// out with zeros instead of an exponent. A plain fixed conversion would write
// the double's exact value (123456789012345683968 for 1.2345678901234568e20).
std::string LargeIntegerText(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  // from_chars takes no leading '+', so it is skipped: "1.2345678901234568e+20" gives exp 20.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string out;
  for (char c : s.substr(0, e))
    if (c != '.') out.push_back(c);
  const size_t sign = out[0] == '-' ? 1 : 0;
  const size_t digits = out.size() - sign;
  // Zeros fill the places the exponent implies: 17 digits with exp 20 need 21 places, so 4 zeros
  // are added; a minus sign is left out of the digit count.
  if (static_cast<size_t>(exp) + 1 > digits) out.append(static_cast<size_t>(exp) + 1 - digits, '0');
  return out;
}

std::string FormatRealJson(double v) {
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Magnitudes from 1e16 up to below 1e21 take the zero-filled form; below that, fixed notation
  // already gives the shortest digits.
  if (!exp && a >= 1e16) return LargeIntegerText(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // 1e-07 -> 1e-7, as the exponent of small numbers is written without padding.
    const size_t n = out.size();
    // to_chars pads the exponent to two digits, so "1e-07" becomes "1e-7"; a three-digit exponent
    // and the "+" form such as "1e+21" are left as they are.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return out;
}

void JsonWriter::NewlineIndent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level no separator is written. Inside a container, a comma precedes every item but the
  // first and, when indenting, a new line is indented two blanks per open level.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.Count > 0) out_.push_back(',');
  if (indent_) NewlineIndent(stack_.size());
  ++top.Count;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.Count > 0) out_.push_back(',');
    if (indent_) NewlineIndent(stack_.size());
    ++top.Count;
  }
  AppendJsonString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::Close(char c) {
  if (stack_.empty()) return *this;
  const bool had_items = stack_.back().Count > 0;
  stack_.pop_back();
  // The closer gets its own line, at the opener's indentation, only if the container had items:
  // indented, BeginObject, Field("a", 1), EndObject gives "{", a line "  \"a\": 1" and "}", while
  // an empty object stays {}.
  if (indent_ && had_items) NewlineIndent(stack_.size());
  out_.push_back(c);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  return Close('}');
}
JsonWriter& JsonWriter::EndArray() {
  return Close(']');
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Integer(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uinteger(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Real(double v) {
  BeforeValue();
  out_ += FormatRealJson(v);
  return *this;
}

JsonWriter& JsonWriter::Boolean(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace quorvane::base
