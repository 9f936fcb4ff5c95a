// Plain text from HTML: a single linear pass, so hostile markup cannot make it
// slow; unknown constructs are dropped rather than guessed at.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "mime/adapter.hpp"

namespace quorvane::mime {

namespace {

bool IstartsWith(std::string_view s, size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (base::LowerAscii(s[pos + i]) != prefix[i]) return false;
  return true;
}

// NUL is replaced too: a decoded entity must not cut the text short.
void PutUtf8(std::string& out, uint32_t cp) {
  base::AppendUtf8(out, cp == 0 ? base::RuneError : cp);
}

struct Entity {
  std::string_view Name;
  uint32_t Cp;
};
constexpr std::array<Entity, 24> Entities{{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},      {"apos", '\''},   {"nbsp", 0xA0},
    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"euro", 0x20AC},   {"pound", 0xA3},  {"yen", 0xA5},
    {"cent", 0xA2},    {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026}, {"laquo", 0xAB},  {"raquo", 0xBB},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"bull", 0x2022}, {"middot", 0xB7},
}};

// Decodes the character reference at s[i] == '&'; returns the bytes consumed (0: not a reference).
size_t DecodeEntity(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    uint32_t cp = 0;
    size_t digits = 0;
    while (j < s.size() && digits < 8) {
      char c = s[j];
      int v = -1;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (hex && base::LowerAscii(c) >= 'a' && base::LowerAscii(c) <= 'f')
        v = base::LowerAscii(c) - 'a' + 10;
      if (v < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      ++j;
      ++digits;
    }
    if (digits == 0) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    PutUtf8(out, cp);
    return j - i;
  }
  size_t k = j;
  while (k < s.size() && k - j < 10 && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) ++k;
  std::string_view name = s.substr(j, k - j);
  for (const auto& e : Entities) {
    if (e.Name == name) {
      if (k < s.size() && s[k] == ';') ++k;
      PutUtf8(out, e.Cp);
      return k - i;
    }
  }
  return 0;
}

bool IsBlock(std::string_view tag) {
  static constexpr std::array<std::string_view, 22> blocks{
      "br", "p",  "div", "tr",         "li", "ul",  "ol",      "table",   "h1",     "h2",     "h3",
      "h4", "h5", "h6",  "blockquote", "hr", "pre", "section", "article", "header", "footer", "title"};
  for (auto b : blocks)
    if (b == tag) return true;
  return false;
}

}  // namespace

std::string HtmlToText(std::string_view s) {
  std::string raw;  // text with markup removed, white space not yet folded
  raw.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '<') {
      if (s.compare(i, 4, "<!--") == 0) {
        size_t e = s.find("-->", i + 4);
        i = e == std::string_view::npos ? s.size() : e + 3;
        continue;
      }
      size_t j = i + 1;
      bool closing = j < s.size() && s[j] == '/';
      if (closing) ++j;
      size_t n0 = j;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])))) ++j;
      if (j == n0 && !(j < s.size() && (s[j] == '!' || s[j] == '?'))) {
        raw.push_back('<');  // a lone "<" is text
        ++i;
        continue;
      }
      std::string tag;
      for (size_t k = n0; k < j; ++k) tag.push_back(base::LowerAscii(s[k]));
      // Skip to the end of the tag, honouring quoted attribute values.
      char quote = 0;
      while (j < s.size()) {
        char d = s[j];
        if (quote) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '>') {
          break;
        }
        ++j;
      }
      i = j < s.size() ? j + 1 : s.size();
      if (!closing && (tag == "script" || tag == "style" || tag == "head")) {
        // Their content is not text; drop it up to the matching end tag.
        std::string end = "</" + tag;
        size_t k = i;
        while (k < s.size() && !IstartsWith(s, k, end)) ++k;
        if (k >= s.size()) {
          i = s.size();
        } else {
          size_t gt = s.find('>', k);
          i = gt == std::string_view::npos ? s.size() : gt + 1;
        }
        raw.push_back('\n');
        continue;
      }
      if (IsBlock(tag))
        raw.push_back('\n');
      else if (tag == "td" || tag == "th")
        raw.push_back(' ');
      continue;
    }
    if (c == '&') {
      if (size_t n = DecodeEntity(s, i, raw)) {
        i += n;
        continue;
      }
    }
    raw.push_back(c);
    ++i;
  }

  // Fold white space: blanks within a line to one, at most one empty line in a row.
  std::string out;
  out.reserve(raw.size());
  std::string line;
  int empty_run = 0;
  auto flush = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) {
      ++empty_run;
      if (empty_run == 1 && !out.empty()) out.push_back('\n');
    } else {
      if (!out.empty()) out.push_back('\n');
      out += line;
      empty_run = 0;
    }
    line.clear();
  };
  for (size_t k = 0; k < raw.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(raw[k]);
    if (c == '\n') {
      flush();
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else if (c == 0xC2 && k + 1 < raw.size() && static_cast<unsigned char>(raw[k + 1]) == 0xA0) {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');  // no-break space
      ++k;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  flush();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quorvane::mime
