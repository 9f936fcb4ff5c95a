// UTF-8 text helpers of the rule language: case mapping and runes, also over
// texts as long as a body, a piece at a time.

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// Whether the 8 bytes at p are ASCII; x receives them.
inline bool Ascii8(const char* p, uint64_t& x) {
  std::memcpy(&x, p, 8);
  return (x & 0x8080808080808080ULL) == 0;
}

// Whether the 32 bytes at p are ASCII.
inline bool Ascii32(const char* p) {
  uint64_t x[4];
  std::memcpy(x, p, sizeof x);
  return ((x[0] | x[1] | x[2] | x[3]) & 0x8080808080808080ULL) == 0;
}

// Maps 8 ASCII bytes at once: the letters of one case get 0x20 set (lower) or cleared (upper).
inline uint64_t SwarCase(uint64_t x, bool lower) {
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  char first = lower ? 'A' : 'a', last = lower ? 'Z' : 'z';
  uint64_t ge = x + ones * static_cast<uint64_t>(0x80 - first);
  uint64_t gt = x + ones * static_cast<uint64_t>(0x7F - last);
  uint64_t hit = (ge & ~gt & high) >> 2;
  return lower ? (x | hit) : (x & ~hit);
}

// ICU's simple case mappings of the Basic Multilingual Plane, asked once per
// process: they stay inside the plane, so 16 bits hold each (0 marks one
// that would not, asked of ICU at each use).
class CaseTable {
 public:
  explicit CaseTable(bool lower) : lower_(lower) {
    for (size_t r = 0; r < map_.size(); ++r) {
      const char32_t m = Ask(static_cast<char32_t>(r));
      map_[r] = m < map_.size() ? static_cast<char16_t>(m) : 0;
    }
  }
  char32_t Map(char32_t r) const {
    if (r < map_.size() && map_[r] != 0) return map_[r];
    return Ask(r);
  }

 private:
  char32_t Ask(char32_t r) const {
    const auto c = static_cast<UChar32>(r);
    return static_cast<char32_t>(lower_ ? u_tolower(c) : u_toupper(c));
  }

  bool lower_;
  std::array<char16_t, 0x10000> map_{};
};

const CaseTable& TableFor(bool lower) {
  if (lower) {
    static const CaseTable t(true);
    return t;
  }
  static const CaseTable t(false);
  return t;
}

size_t Utf8Width(char32_t r) {
  return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
}

char* PutUtf8(char* w, char32_t r) {
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xC0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return w;
}

// Whether a byte starts no UTF-8 sequence, so that it reads as U+FFFD
// whatever follows. Both case mappings keep U+FFFD.
inline bool StartsNone(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0xC2 || u > 0xF4;
}
constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point at s[i], a byte that may start a sequence (StartsNone is
// false), as base::NextRune reads it, moving i past it: whole sequences of
// two or three bytes inline, the rest through NextRune.
inline char32_t NextRuneFast(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const auto more = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0xE0 && more(i + 1)) {
    const char32_t r = static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F));
    i += 2;
    return r;
  }
  if (c > 0xE0 && c < 0xF0 && c != 0xED && more(i + 1) && more(i + 2)) {
    const char32_t r = static_cast<char32_t>((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
    i += 3;
    return r;
  }
  return base::NextRune(s, i);
}

// One direction of case mapping: rune by rune, a byte that is no UTF-8 as
// U+FFFD. A text is sized before it is written, so that the string it goes
// into is allocated once at its final size (a byte that is no UTF-8 takes
// three).
class Mapper {
 public:
  explicit Mapper(bool lower) : lower_(lower), table_(TableFor(lower)) {}

  size_t Size(std::string_view s) const {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
      uint64_t x;
      if (i + 32 <= s.size() && Ascii32(s.data() + i)) {
        n += 32;
        i += 32;
      } else if (i + 8 <= s.size() && Ascii8(s.data() + i, x)) {
        n += 8;
        i += 8;
      } else if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++n;
        ++i;
      } else if (StartsNone(s[i])) {
        n += Replacement.size();
        ++i;
      } else {
        n += Utf8Width(Rune(NextRuneFast(s, i)));
      }
    }
    return n;
  }

  // Writes s mapped at w, which has room for Size(s); returns the end.
  char* Write(char* w, std::string_view s) const {
    const char lo = lower_ ? 'A' : 'a', hi = lower_ ? 'Z' : 'z';
    for (size_t i = 0; i < s.size();) {
      uint64_t x;
      if (i + 8 <= s.size() && Ascii8(s.data() + i, x)) {
        x = SwarCase(x, lower_);
        std::memcpy(w, &x, 8);
        w += 8;
        i += 8;
      } else if (const char c = s[i]; static_cast<unsigned char>(c) < 0x80) {
        *w++ = (c >= lo && c <= hi) ? static_cast<char>(c ^ 0x20) : c;
        ++i;
      } else if (StartsNone(c)) {
        std::memcpy(w, Replacement.data(), Replacement.size());
        w += Replacement.size();
        ++i;
      } else {
        w = PutUtf8(w, Rune(NextRuneFast(s, i)));
      }
    }
    return w;
  }

  // Appends s mapped to out, at once.
  void Append(std::string& out, std::string_view s) const { Append(out, s, Size(s)); }
  void Append(std::string& out, std::string_view s, size_t size) const {
    // The size the operation is given may be the capacity rather than the
    // size asked for: the size is returned as known.
    const size_t at = out.size();
    out.resize_and_overwrite(at + size, [&](char* p, size_t) {
      Write(p + at, s);
      return at + size;
    });
  }

 private:
  // The mapped rune as UTF-8 can hold it.
  char32_t Rune(char32_t r) const {
    r = table_.Map(r);
    return r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? base::RuneError : r;
  }

  bool lower_;
  const CaseTable& table_;
};

// The pieces of a long text that its case mapping or a count of its runes
// goes over between two looks at the caller's context. A piece ends where no
// UTF-8 sequence goes on (a byte that continues none ends at once), so the
// pieces give what the whole text gives.
template <class F>
void ForEachPiece(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t j = std::min(s.size(), i + TextPiece);
    for (int k = 0; k < 3 && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; ++k) ++j;
    f(s.substr(i, j - i));
    i = j;
  }
}

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  Mapper(true).Append(out, s);
  return out;
}

void AppendLower(std::string& out, std::string_view s) {
  Mapper(true).Append(out, s);
}

void AppendUpper(std::string& out, std::string_view s) {
  Mapper(false).Append(out, s);
}

std::string UpperText(std::string_view s) {
  std::string out;
  AppendUpper(out, s);
  return out;
}

CaseMapping::CaseMapping(std::string_view s, bool lower, const Look& look) : s_(s), lower_(lower) {
  const Mapper m(lower);
  if (s.size() <= TextPiece) {
    size_ = m.Size(s);
    look(s.size());
    return;
  }
  ForEachPiece(s, [&](std::string_view piece) {
    pieces_.push_back(m.Size(piece));
    size_ += pieces_.back();
    look(piece.size());
  });
}

void CaseMapping::AppendTo(std::string& out, const Look& look) const {
  const Mapper m(lower_);
  out.reserve(out.size() + size_);
  if (pieces_.empty()) {
    m.Append(out, s_, size_);
    look(s_.size());
    return;
  }
  size_t k = 0;
  ForEachPiece(s_, [&](std::string_view piece) {
    m.Append(out, piece, pieces_[k++]);
    look(piece.size());
  });
}

size_t CountRunes(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    uint64_t x;
    if (i + 8 <= s.size() && Ascii8(s.data() + i, x)) {
      // Eight ASCII bytes are eight runes.
      n += 8;
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80 || StartsNone(s[i])) {
      ++i;
    } else {
      NextRuneFast(s, i);
    }
    ++n;
  }
  return n;
}

size_t RuneOffset(std::string_view s, size_t k) {
  size_t i = 0;
  while (k > 0 && i < s.size()) {
    uint64_t x;
    if (k >= 8 && i + 8 <= s.size() && Ascii8(s.data() + i, x)) {
      i += 8;
      k -= 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80 || StartsNone(s[i])) {
      ++i;
    } else {
      NextRuneFast(s, i);
    }
    --k;
  }
  return i;
}

bool IsLetterRune(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}
bool IsDigitRune(char32_t c) {
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}

namespace {

std::string MapText(State& st, std::string_view s, bool lower, uint32_t pos) {
  const CaseMapping::Look look = [&](size_t bytes) { st.Pace(bytes / 256 + 1, pos); };
  const CaseMapping m(s, lower, look);
  std::string out;
  m.AppendTo(out, look);
  return out;
}

}  // namespace

std::string LowerText(State& st, std::string_view s, uint32_t pos) {
  return MapText(st, s, true, pos);
}

std::string UpperText(State& st, std::string_view s, uint32_t pos) {
  return MapText(st, s, false, pos);
}

size_t CountRunes(State& st, std::string_view s, uint32_t pos) {
  size_t n = 0;
  ForEachPiece(s, [&](std::string_view piece) {
    n += CountRunes(piece);
    st.Pace(piece.size() / 256 + 1, pos);
  });
  return n;
}

}  // namespace quorvane::classifier::expr
