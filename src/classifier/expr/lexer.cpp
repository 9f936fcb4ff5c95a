/*
 * Lex turns rule text into tokens, with one Lexer walking the text by the byte index i_. Each turn
 * of Run skips spaces and comments, then picks a reader by the first character: a number, a quoted
 * or byte string, a # pointer, a name or keyword, or else an operator. Every token records the
 * byte offset where it starts. Run ends the list with a token that has no text, placed at the
 * text's length. Every malformed input raises a Fault at the offset of the offending character or
 * token, and lexing stops there.
 */
#include "classifier/expr/lexer.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// A word on this list becomes a Keyword token, never an Ident, so it cannot be used as a name.
bool IsReserved(std::string_view w) {
  static const std::string_view words[] = {"true",    "false",    "nil",        "not",      "and", "or", "in",
                                           "matches", "contains", "startsWith", "endsWith", "let", "if", "else"};
  for (auto x : words)
    if (x == w) return true;
  return false;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    for (;;) {
      SkipSpace();
      Token tok;
      tok.Pos = static_cast<uint32_t>(i_);
      // At the end of the text the closing token keeps its default type and empty text.
      if (i_ >= s_.size()) {
        out.push_back(tok);
        return out;
      }
      char c = s_[i_];
      if (IsDigit(c)) {
        Number(tok);
      } else if (c == '"' || c == '\'' || c == '`') {
        tok.T = Tok::Str;
        tok.Text = Quoted();
      } else if ((c == 'b' || c == 'B') && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\'')) {
        // Byte strings hold the same bytes as texts here.
        ++i_;
        tok.T = Tok::Str;
        tok.Text = Quoted();
      } else if (c == '#') {
        ++i_;
        size_t st = i_;
        while (i_ < s_.size() && IdentCharAt(i_)) AdvanceRune();
        tok.T = Tok::Pointer;
        tok.Text = std::string(s_.substr(st, i_ - st));
        if (!tok.Text.empty() && tok.Text != "index" && tok.Text != "acc")
          RaiseFault(tok.Pos, "unknown pointer #" + tok.Text);
      } else if (IdentStartAt(i_)) {
        size_t st = i_;
        while (i_ < s_.size() && IdentCharAt(i_)) AdvanceRune();
        tok.Text = std::string(s_.substr(st, i_ - st));
        tok.T = IsReserved(tok.Text) ? Tok::Keyword : Tok::Ident;
      } else {
        Op(tok);
      }
      // No rule within the node limit needs this many tokens; stop before a
      // huge text costs memory.
      if (out.size() >= 6 * MaxNodes) RaiseFault(tok.Pos, "expression too large: more than 10000 nodes");
      out.push_back(std::move(tok));
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Decodes the rune at i without moving i_.
  char32_t RuneAt(size_t i) const {
    size_t j = i;
    return base::NextRune(s_, j);
  }
  void AdvanceRune() { base::NextRune(s_, i_); }
  bool IdentStartAt(size_t i) const {
    char32_t r = RuneAt(i);
    // Setting bit 0x20 folds ASCII case, for example 'A' (0x41) to 'a' (0x61), so one range test
    // covers both cases. A digit cannot start a name, and non-ASCII runes are left to
    // IsLetterRune.
    return r == '_' || r == '$' || (r < 0x80 ? ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') : IsLetterRune(r));
  }
  bool IdentCharAt(size_t i) const {
    char32_t r = RuneAt(i);
    if (r < 0x80)
      return r == '_' || r == '$' || IsDigit(static_cast<char>(r)) || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
    return IsLetterRune(r) || IsDigitRune(r);
  }

  void SkipSpace() {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) RaiseFault(static_cast<uint32_t>(i_), "unclosed comment");
        i_ = end + 2;
      } else if (c >= 0x80) {
        size_t j = i_;
        char32_t r = base::NextRune(s_, j);
        if (!base::IsSpace(r)) return;
        i_ = j;
      } else {
        return;
      }
    }
  }

  // Underscores may only stand between digits and are dropped from the digits kept. Example: 1_000
  // reads as 1000, while 1__0 faults at the second underscore and 1_ faults at the trailing one. A
  // leading underscore faults because last_us starts true.
  void Number(Token& tok) {
    size_t st = i_;
    auto digits = [&](auto ok) {
      std::string d;
      bool last_us = true;  // no leading underscore
      while (i_ < s_.size() && (ok(s_[i_]) || s_[i_] == '_')) {
        if (s_[i_] == '_') {
          if (last_us) RaiseFault(static_cast<uint32_t>(i_), "invalid number literal");
          last_us = true;
        } else {
          d.push_back(s_[i_]);
          last_us = false;
        }
        ++i_;
      }
      if (!d.empty() && last_us) RaiseFault(static_cast<uint32_t>(i_ - 1), "invalid number literal");
      return d;
    };
    // Handles 0x, 0o and 0b in either case. One underscore right after the prefix is skipped, so
    // 0x_FF is allowed. The value must fit int64, so 0x8000000000000000 faults.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::string_view("xXoObB").find(s_[i_ + 1]) != std::string_view::npos) {
      char base_c = static_cast<char>(s_[i_ + 1] | 0x20);
      i_ += 2;
      if (i_ < s_.size() && s_[i_] == '_') ++i_;
      int base = base_c == 'x' ? 16 : base_c == 'o' ? 8 : 2;
      std::string d = digits([&](char c) {
        if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (base == 8) return c >= '0' && c <= '7';
        return c == '0' || c == '1';
      });
      if (d.empty()) RaiseFault(tok.Pos, "invalid number literal");
      errno = 0;
      char* end = nullptr;
      unsigned long long v = std::strtoull(d.c_str(), &end, base);
      if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        RaiseFault(tok.Pos, "integer literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.T = Tok::Int;
      tok.I = static_cast<int64_t>(v);
      CheckAfterNumber(tok);
      return;
    }
    // A leading zero does not make a literal octal: 0755 reads as the decimal 755.
    std::string text = digits(IsDigit);
    bool real = false;
    // A decimal point needs no digits after it (1. and 1.e3 are reals); two
    // dots are the range operator.
    if (i_ < s_.size() && s_[i_] == '.' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '.')) {
      ++i_;
      text.push_back('.');
      text += digits(IsDigit);
      real = true;
    }
    // When no digits follow e, i_ goes back to the e. CheckAfterNumber then faults on it, since e
    // starts a name, so 1e and 1e+ are refused.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_;
      std::string e = "e";
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) e.push_back(s_[i_++]);
      std::string ed = digits(IsDigit);
      if (ed.empty()) {
        i_ = save;
      } else {
        text += e + ed;
        real = true;
      }
    }
    if (real) {
      errno = 0;
      double v = std::strtod(text.c_str(), nullptr);
      // Underflow to zero or a subnormal is not refused; only a literal too large for a double,
      // which gives infinity, faults.
      if (errno == ERANGE && std::isinf(v))
        RaiseFault(tok.Pos, "number literal out of range: " + std::string(s_.substr(st, i_ - st)));
      if (std::isinf(v)) RaiseFault(tok.Pos, "number literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.T = Tok::Float;
      tok.F = v;
    } else {
      errno = 0;
      unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      // The minus sign is a separate operator token, so 9223372036854775808 faults here even when
      // written with a minus in front.
      if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        RaiseFault(tok.Pos, "integer literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.T = Tok::Int;
      tok.I = static_cast<int64_t>(v);
    }
    CheckAfterNumber(tok);
  }
  // A letter right after a number, as in 12abc or 0x1g, faults rather than starting a new token.
  void CheckAfterNumber(const Token& tok) {
    if (i_ < s_.size() && IdentStartAt(i_)) RaiseFault(tok.Pos, "invalid number literal");
  }

  int Hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // A backtick string is raw: it has no escapes and may span lines. A quoted string ends at its
  // own quote character and faults at a newline or at the end of the text. All these faults point
  // at the opening quote.
  std::string Quoted() {
    char q = s_[i_];
    uint32_t start = static_cast<uint32_t>(i_);
    ++i_;
    std::string out;
    if (q == '`') {
      size_t end = s_.find('`', i_);
      if (end == std::string_view::npos) RaiseFault(start, "literal not terminated");
      out = std::string(s_.substr(i_, end - i_));
      i_ = end + 1;
      return out;
    }
    for (;;) {
      if (i_ >= s_.size() || s_[i_] == '\n') RaiseFault(start, "literal not terminated");
      char c = s_[i_];
      if (c == q) {
        ++i_;
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      uint32_t epos = static_cast<uint32_t>(i_);
      ++i_;
      if (i_ >= s_.size()) RaiseFault(start, "literal not terminated");
      char e = s_[i_++];
      switch (e) {
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case '`': out.push_back('`'); break;
        case '?': out.push_back('?'); break;
        // An octal escape takes exactly three digits with the first from 0 to 3, so \377 (255) is
        // the largest byte.
        case '0':
        case '1':
        case '2':
        case '3': {
          int v = e - '0';
          for (int k = 0; k < 2; ++k) {
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '7') RaiseFault(epos, "invalid escape sequence");
            v = v * 8 + (s_[i_++] - '0');
          }
          out.push_back(static_cast<char>(v));
          break;
        }
        case 'x':
        case 'X':
        case 'u':
        case 'U': {
          int n = (e == 'x' || e == 'X') ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int k = 0; k < n; ++k) {
            int h = i_ < s_.size() ? Hexval(s_[i_]) : -1;
            if (h < 0) RaiseFault(epos, "invalid escape sequence");
            v = v * 16 + static_cast<uint32_t>(h);
            ++i_;
          }
          if (n == 2) {
            out.push_back(static_cast<char>(v));
          } else {
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) RaiseFault(epos, "invalid escape sequence");
            base::AppendUtf8(out, v);
          }
          break;
        }
        default: RaiseFault(epos, "invalid escape sequence");
      }
    }
  }

  void Op(Token& tok) {
    static const std::string_view two[] = {"**", "??", "..", "==", "!=", "<=", ">=", "&&", "||"};
    tok.T = Tok::Op;
    std::string_view rest = s_.substr(i_);
    // When a digit follows, ?. is not taken as one token, so ? and . are read as separate
    // operators.
    if (rest.starts_with("?.") && !(rest.size() > 2 && IsDigit(rest[2]))) {
      tok.Text = "?.";
      i_ += 2;
      return;
    }
    // Two-character operators are tried before single ones, so ** is never read as two *.
    for (auto t : two) {
      if (rest.starts_with(t)) {
        tok.Text = std::string(t);
        i_ += 2;
        return;
      }
    }
    char c = s_[i_];
    if (std::string_view("+-*/%^<>!?:.,()[]{}|;=").find(c) != std::string_view::npos) {
      tok.Text = std::string(1, c);
      ++i_;
      return;
    }
    // An unknown character is shown whole in the fault, decoded as a rune rather than as one byte.
    size_t j = i_;
    char32_t r = base::NextRune(s_, j);
    std::string shown;
    base::AppendUtf8(shown, r);
    RaiseFault(tok.Pos, "unexpected character '" + shown + "'");
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::vector<Token> Lex(std::string_view src) {
  return Lexer(src).Run();
}

}  // namespace quorvane::classifier::expr
