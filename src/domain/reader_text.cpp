#include "domain/reader_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace quorvane::domain {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct EncodedWord {
  size_t End = 0;  // just past the closing "?="
  std::string_view Charset;
  std::string Bytes;
};

bool IsCharsetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-^_`{|}~.").find(c) != std::string_view::npos;
}

// The encoded word "=?charset?B|Q?text?=" at s[i], if one begins there. The
// text holds no blank and no "?", so the scan stops at the first of them.
std::optional<EncodedWord> ParseEncodedWord(std::string_view s, size_t i) {
  constexpr size_t MaxCharset = 64;
  size_t j = i + 2;
  const size_t cs = j;
  while (j < s.size() && j - cs < MaxCharset && IsCharsetChar(s[j])) ++j;
  if (j == cs || j + 2 >= s.size() || s[j] != '?' || s[j + 2] != '?') return std::nullopt;
  const char enc = static_cast<char>(base::LowerAscii(s[j + 1]));
  if (enc != 'b' && enc != 'q') return std::nullopt;
  EncodedWord w;
  w.Charset = s.substr(cs, j - cs);
  if (size_t star = w.Charset.find('*'); star != std::string_view::npos) w.Charset = w.Charset.substr(0, star);
  const size_t ts = j + 3;
  size_t te = ts;
  while (te < s.size() && s[te] != '?' && static_cast<unsigned char>(s[te]) > ' ' && s[te] != 0x7f) ++te;
  if (te + 1 >= s.size() || s[te] != '?' || s[te + 1] != '=') return std::nullopt;
  const std::string_view text = s.substr(ts, te - ts);
  if (enc == 'b') {
    w.Bytes = base::Base64DecodeLenient(text);
  } else {
    for (size_t k = 0; k < text.size(); ++k) {
      const char c = text[k];
      if (c == '_') {
        w.Bytes.push_back(' ');
      } else if (c == '=' && k + 2 < text.size() && HexValue(text[k + 1]) >= 0 && HexValue(text[k + 2]) >= 0) {
        w.Bytes.push_back(static_cast<char>(HexValue(text[k + 1]) * 16 + HexValue(text[k + 2])));
        k += 2;
      } else {
        w.Bytes.push_back(c);
      }
    }
  }
  w.End = te + 2;
  return w;
}

// Bytes in a named character set as UTF-8; an unknown set reads as UTF-8
// when the bytes are valid UTF-8 and as Latin-1 otherwise.
std::string ToUtf8(std::string_view charset, std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::string name = base::LowerAscii(charset);
  if (name != "utf-8" && name != "utf8" && name != "us-ascii" && name != "ascii") {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name.c_str(), &status);
    if (U_SUCCESS(status) && conv) {
      icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
      ucnv_close(conv);
      if (U_SUCCESS(status)) {
        std::string out;
        u.toUTF8String(out);
        return out;
      }
    } else if (conv) {
      ucnv_close(conv);
    }
  }
  if (base::IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (char c : bytes) base::AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

bool IsLinearSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

struct NamedReference {
  std::string_view Name;
  char32_t Rune;
};
// The references that spell the characters of addresses, and the common
// ones of running text; any other character comes as a numeric reference.
constexpr std::array<NamedReference, 45> NamedReferences{{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},      {"apos", '\''},     {"nbsp", 0xA0},
    {"commat", '@'},   {"period", '.'},   {"lowbar", '_'},   {"hyphen", 0x2010}, {"dash", 0x2010},   {"plus", '+'},
    {"equals", '='},   {"excl", '!'},     {"num", '#'},      {"dollar", '$'},    {"percnt", '%'},    {"ast", '*'},
    {"sol", '/'},      {"verbar", '|'},   {"vert", '|'},     {"lcub", '{'},      {"rcub", '}'},      {"lbrace", '{'},
    {"rbrace", '}'},   {"grave", '`'},    {"tilde", '~'},    {"Hat", '^'},       {"quest", '?'},     {"shy", 0xAD},
    {"zwnj", 0x200C},  {"zwj", 0x200D},   {"lrm", 0x200E},   {"rlm", 0x200F},    {"rsquo", 0x2019},  {"lsquo", 0x2018},
    {"ensp", 0x2002},  {"emsp", 0x2003},  {"numsp", 0x2007}, {"puncsp", 0x2008}, {"thinsp", 0x2009}, {"hairsp", 0x200A},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"middot", 0xB7},
}};

// The character reference at the start of text appended to out as UTF-8;
// the bytes it took, 0 when text begins none. at(k) is the k-th byte of the
// text, n its length.
template <class At>
size_t DecodeReference(At at, size_t n, std::string& out) {
  size_t j = 1;
  if (j < n && at(j) == '#') {
    ++j;
    const bool hex = j < n && (at(j) == 'x' || at(j) == 'X');
    if (hex) ++j;
    uint32_t cp = 0;
    size_t digits = 0;
    for (; j < n; ++j) {
      const char c = at(j);
      int v = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      ++digits;
    }
    if (digits == 0) return 0;
    if (j < n && at(j) == ';') ++j;
    base::AppendUtf8(out, cp == 0 || cp > 0x10FFFF ? base::RuneError : static_cast<char32_t>(cp));
    return j;
  }
  std::string name;
  size_t k = j;
  for (; k < n && k - j < 8; ++k) {
    const char c = at(k);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    name.push_back(c);
  }
  if (k >= n || at(k) != ';') return 0;
  for (const auto& r : NamedReferences) {
    if (r.Name == name) {
      base::AppendUtf8(out, r.Rune);
      return k + 1;
    }
  }
  return 0;
}

// HTML character references decoded until none is left, however often they
// were encoded ("&amp;amp;#64;" is "&#64;" encoded twice). The text is read
// from its end: at each "&" the rest is decoded already, and what a
// reference decodes to is read again with it ("&" as the start of the next
// reference, any other character by the "&" before it), so the work follows
// the text's length whatever the depth.
std::string DecodeReferences(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string rev;  // the decoded rest, last byte first
  rev.reserve(s.size());
  std::string decoded;
  for (size_t i = s.size(); i-- > 0;) {
    rev.push_back(s[i]);
    while (rev.back() == '&') {
      const size_t n = rev.size();
      decoded.clear();
      const size_t took = DecodeReference([&](size_t k) { return rev[n - 1 - k]; }, n, decoded);
      if (took == 0) break;
      rev.resize(n - took);
      rev.append(decoded.rbegin(), decoded.rend());
    }
  }
  return {rev.rbegin(), rev.rend()};
}

bool IsAtSign(UChar32 c) {
  return c == '@' || c == 0xFF20 || c == 0xFE6B;
}
// The spaces other than the ASCII one: no-break, thin, hair, en,
// ideographic ...
bool IsWideSpace(UChar32 c) {
  return c != ' ' && u_charType(c) == U_SPACE_SEPARATOR;
}
bool IsApostrophe(UChar32 c) {
  return c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x2032;
}

// One round: encoded words, references, format characters, spaces beside an
// at sign, NFKC, apostrophes.
std::string OneRound(std::string_view text) {
  const std::string decoded = DecodeReferences(DecodeEncodedWords(text));
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(decoded.data(), static_cast<int32_t>(decoded.size())));
  // Format characters out first: they would keep a mark from composing.
  icu::UnicodeString visible;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_FORMAT_CHAR) visible.append(c);
  }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < visible.length();) {
    const UChar32 c = visible.char32At(i);
    const int32_t next = i + U16_LENGTH(c);
    const bool at_before = i > 0 && IsAtSign(visible.char32At(i - 1));
    const bool at_after = next < visible.length() && IsAtSign(visible.char32At(next));
    if (!(IsWideSpace(c) && (at_before || at_after))) kept.append(IsApostrophe(c) ? UChar32('\'') : c);
    i = next;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(kept, status) : kept;
  if (U_FAILURE(status)) folded = kept;
  std::string out;
  folded.toUTF8String(out);
  return out;
}

bool MayDecodeFurther(std::string_view s) {
  return s.find('&') != std::string_view::npos || s.find("=?") != std::string_view::npos;
}

}  // namespace

std::string DecodeEncodedWords(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string group_charset, group_bytes;  // adjacent words not yet converted
  bool in_group = false;
  auto flush = [&] {
    if (in_group) out += ToUtf8(group_charset, group_bytes);
    in_group = false;
    group_bytes.clear();
  };
  size_t plain_from = 0;
  for (size_t i = text.find("=?"); i != std::string_view::npos; i = text.find("=?", i)) {
    auto w = ParseEncodedWord(text, i);
    if (!w) {
      i += 2;
      continue;
    }
    const std::string_view between = text.substr(plain_from, i - plain_from);
    if (!in_group || !IsLinearSpace(between)) {
      flush();
      out.append(between);
    } else if (!base::EqualFoldAscii(group_charset, w->Charset)) {
      flush();  // the blanks between two adjacent words go
    }
    if (!in_group) group_charset.assign(w->Charset);
    in_group = true;
    group_bytes += w->Bytes;
    plain_from = i = w->End;
  }
  flush();
  out.append(text.substr(plain_from));
  return base::ValidUtf8(out);
}

std::string ReaderText(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii && !MayDecodeFurther(text)) return std::string(text);
  std::string out = OneRound(text);
  // What one round decodes can spell a further reference or encoded word
  // (a full-width ampersand that NFKC folds, a reference inside an encoded
  // word): a second round reads that too.
  if (MayDecodeFurther(out)) {
    std::string again = OneRound(out);
    out.swap(again);
  }
  return out;
}

}  // namespace quorvane::domain
