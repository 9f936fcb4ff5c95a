#pragma once
// Text helpers shared by every component.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

// Canonical header name: first letter and every letter after a hyphen upper
// case, the rest lower case; a name with a blank or a character not allowed
// in a header field name is returned exactly as given.
std::string CanonicalHeader(std::string_view name);

// The text after the last "@", lower-cased (all Unicode letters); empty when
// there is no "@" or nothing follows it.
std::string DomainOf(std::string_view address);

// Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string ToLowerUtf8(std::string_view s);
// Whether a and b are the same text once both are lower-cased by ToLowerUtf8.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII letter case only, for protocol words (header names, keywords, JSON
// keys): every other byte, UTF-8 sequences included, is left as it is.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string LowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Replaces invalid UTF-8 sequences by U+FFFD; valid text is returned unchanged.
std::string ValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// One code point read from UTF-8 text. An invalid or truncated sequence
// reads as U+FFFD with width 1, so every bad byte is replaced on its own.
inline constexpr char32_t RuneError = 0xFFFD;
struct DecodedRune {
  char32_t Rune;
  size_t Width;  // 0 only for empty input
};
DecodedRune DecodeRune(std::string_view s);
// The code point at s[i], moving i past it (by one byte when it is invalid).
inline char32_t NextRune(std::string_view s, size_t& i) {
  const DecodedRune d = DecodeRune(s.substr(i));
  i += d.Width;
  return d.Rune;
}
// Appends r as UTF-8 (surrogates and values above U+10FFFF as U+FFFD).
void AppendUtf8(std::string& out, char32_t r);
// s cut to at most max bytes, never inside a UTF-8 sequence: the cut moves
// back over the continuation bytes it would split.
std::string_view CutUtf8(std::string_view s, size_t max);

// Outside text (a server's answer, a model's word, a request body) quoted in
// an error or a log line: at most max bytes of it, cut on a character
// boundary and followed by "..." when cut, invalid UTF-8 replaced by U+FFFD.
inline constexpr size_t ExcerptBytes = 200;
std::string Excerpt(std::string_view s, size_t max = ExcerptBytes);

// Unicode white space: the ASCII blanks \t \n \v \f \r and space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
// s without white space at either end; an invalid byte is never white space.
std::string_view TrimSpace(std::string_view s);
// Whether s shows nothing: only white space, controls, invisible format
// characters (U+200B zero-width space, U+00AD soft hyphen, U+FEFF and the
// like), the other default-ignorable code points (fillers such as U+3164,
// variation selectors), marks with no character before them (U+0301,
// U+20DD), placeholders (U+FFFC, the empty Braille cell U+2800), unassigned
// code points, noncharacters and private-use characters. A letter, digit,
// punctuation mark or symbol of any script shows, and so does an invalid
// byte. Empty text is blank.
bool IsBlank(std::string_view s);
// s without the ASCII blanks \t \n \v \f \r and space at either end.
std::string_view TrimAsciiSpace(std::string_view s);

// The parts in order with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The %q form of texts in messages: double quotes, a backslash before " and \,
// C escapes (\n, \t, …), \xNN, \uNNNN or \UNNNNNNNN for what does not print,
// printable characters as they are, an invalid byte as \xNN.
std::string Quote(std::string_view s);

// The text with & < > " and ' written as HTML character references, safe as
// element text and inside a quoted attribute value.
std::string HtmlEscape(std::string_view s);

// Percent-encoding (upper-case hex) of every byte except ASCII letters and
// digits and the characters listed in keep.
std::string PercentEncode(std::string_view s, std::string_view keep);

}  // namespace quorvane::base
