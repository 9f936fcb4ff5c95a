/*
 * UTF-8 and ASCII text helpers built on one decoder. DecodeRune maps every malformed or truncated
 * sequence to U+FFFD with width 1, and NextRune, IsValidUtf8, ValidUtf8, ToLowerUtf8, IsBlank,
 * TrimSpace and Quote all walk text through it, so they agree on where a bad byte starts and ends.
 * AppendUtf8 writes code points back. Character classes come from ICU property lookups, and the
 * rest works byte by byte on ASCII.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace quorvane::base {

namespace {

// The bytes allowed in an HTTP header field name token; CanonicalHeader gives up on a name as soon
// as one byte falls outside this set.
bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  // Space is the only separator counted as printable, so Quote keeps it but escapes a tab or
  // U+00A0.
  if (r == U' ') return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

constexpr char HexDigits[] = "0123456789abcdef";

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Every failure reports width 1, even when the first bytes began a valid sequence, so the caller
  // resumes at the next byte: E2 82 41 reads as U+FFFD, U+FFFD, then A.
  constexpr DecodedRune BadRune{RuneError, 1};
  if (s.empty()) return {RuneError, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are not accepted as leads because they could only encode values below 0x80; C3 A9
  // gives (0x03 << 6) | 0x29 = U+00E9, width 2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return BadRune;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The narrowed second-byte range rejects overlong forms after E0 and, after ED, the surrogates
    // D800 to DFFF.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return BadRune;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 the second byte must be 90 or more, which rejects overlong forms, and after F4 it
    // must be at most 8F, so nothing exceeds U+10FFFF; leads F5 and up reach the final BadRune.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return BadRune;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
  return BadRune;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Out-of-range values are swapped for U+FFFD first, so every branch below encodes a valid code
  // point; U+20AC becomes E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view CutUtf8(std::string_view s, size_t max) {
  // s[max] is the first byte dropped, and while it is a continuation byte the cut would split a
  // sequence, so max steps back to its lead: for 61 C3 A9 with max 2, only 61 is kept.
  if (s.size() <= max) return s;
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
  return s.substr(0, max);
}

std::string Excerpt(std::string_view s, size_t max) {
  // Cut text is repaired and then gets "...", so the result can exceed max by those three bytes,
  // and by two more for each invalid byte turned into U+FFFD.
  if (s.size() <= max) return ValidUtf8(s);
  return ValidUtf8(CutUtf8(s, max)) + "...";
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Whether the code point shows nothing of its own. By Unicode's properties:
// separators, controls and format characters, code points with no character
// (unassigned, noncharacters), private use (no agreed glyph), marks (drawn
// only on a character before them), the code points a renderer may leave
// out, and the placeholder for an embedded object (line-break class CB).
// The Braille cell without dots is drawn without ink, and no property tells.
bool ShowsNothing(char32_t r) {
  constexpr char32_t BrailleBlank = 0x2800;
  const auto c = static_cast<UChar32>(r);
  constexpr uint32_t Invisible = U_GC_Z_MASK | U_GC_C_MASK | U_GC_M_MASK;
  return (U_GET_GC_MASK(c) & Invisible) != 0 || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         u_getIntPropertyValue(c, UCHAR_LINE_BREAK) == U_LB_CONTINGENT_BREAK || r == BrailleBlank;
}

}  // namespace

bool IsBlank(std::string_view s) {
  // An invalid byte reads as U+FFFD, which shows.
  for (size_t i = 0; i < s.size();) {
    const char32_t r = NextRune(s, i);
    if (!IsSpace(r) && !ShowsNothing(r)) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  // first starts at s.size() as the mark for no visible code point yet, and end is the byte after
  // the latest one: for two spaces, ab and U+00A0, first is 2 and end is 4.
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!IsSpace(NextRune(s, i))) {
      if (first == s.size()) first = at;
      end = i;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view Blanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(Blanks) - first + 1);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string CanonicalHeader(std::string_view name) {
  // Any non-token byte returns the name untouched. Otherwise letters are upper-cased at the start
  // and after a hyphen and lower-cased elsewhere, so x-API-key becomes X-Api-Key.
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    } else if (!upper && ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
    upper = ch == '-';
  }
  return out;
}

std::string DomainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "";
  return ToLowerUtf8(address.substr(at + 1));
}

// Simple (one-to-one, context-free) case mapping per code point, so that a
// domain lower-cases the same way wherever it is compared.
std::string ToLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // An ASCII byte is never part of a longer sequence, so it is lowered as it
  // is; only the other bytes are decoded.
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(LowerAscii(s[i++]));
      continue;
    }
    // An invalid byte decodes as U+FFFD with width 1, which u_tolower leaves unchanged.
    const DecodedRune d = DecodeRune(s.substr(i));
    AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.Rune))));
    i += d.Width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a == b || ToLowerUtf8(a) == ToLowerUtf8(b);
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Only single rejected bytes are replaced. Whole sequences, including a literal EF BF BD, are
    // copied byte for byte.
    if (d.Width == 1 && d.Rune == RuneError) {
      AppendUtf8(out, RuneError);
    } else {
      out.append(s.substr(0, d.Width));
    }
    s.remove_prefix(d.Width);
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // Past the ASCII fast path, width 1 can only be a rejected byte, since valid multi-byte
    // sequences are 2 to 4 bytes long.
    if (d.Width == 1) return false;
    s.remove_prefix(d.Width);
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.Width);
    s.remove_prefix(d.Width);
    const char32_t r = d.Rune;
    // A byte that failed to decode is shown by its own value rather than as U+FFFD.
    if (d.Width == 1 && r == RuneError) {
      const auto c = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out.push_back(HexDigits[c >> 4]);
      out.push_back(HexDigits[c & 0xF]);
      continue;
    }
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.append(raw);
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (r < U' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(HexDigits[(r >> 4) & 0xF]);
      out.push_back(HexDigits[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(HexDigits[(r >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(HexDigits[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes of UTF-8 sequences never equal the five escaped ASCII characters, so they pass through
  // unchanged.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  // Upper-case digits, shadowing the file's lower-case table: a space becomes %20 unless it is
  // listed in keep.
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HexDigits[c >> 4];
      out += HexDigits[c & 15];
    }
  }
  return out;
}

}  // namespace quorvane::base
