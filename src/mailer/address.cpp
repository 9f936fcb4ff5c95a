/*
 * Parses one mailbox of an address header: either a bare local@domain, or an optional display name
 * followed by an address in angle brackets. Blanks and parenthesised comments are allowed around
 * the parts. ParseMailbox first rejects CR, LF, NUL and invalid UTF-8, then drives a Reader, a
 * cursor over the text. It tries the bare form first and, when that fails and the text holds a
 * "<", rewinds to read a name and an angle-addr. Only a single mailbox is accepted; groups and
 * trailing text are errors.
 */
#include "mailer/address.hpp"

#include <cstring>

#include "base/text.hpp"

namespace quorvane::mailer {

namespace {

using base::Fail;
using base::Result;
using base::Status;

// The reader's own fault for an address without "@"; a caller with no
// angle brackets to fall back on gives a clearer text instead.
constexpr std::string_view MissingAt = "missing @ in address";

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses (RFC 6532); validity is checked once up front
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The c != 0 test is needed because strchr also finds the string's terminating NUL.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Empty() const { return pos_ >= s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // Blanks and (nested, escaped) comments.
  Status SkipCFWS() {
    // Blanks and comments may alternate, so the loop runs until neither comes next; e.g. " (a (b))
    // (c) x" stops at x.
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
      if (!Peek('(')) return {};
      int depth = 0;
      while (pos_ < s_.size()) {
        char c = s_[pos_++];
        // A backslash escapes the next character, so "\)" does not close a comment; a backslash at
        // the very end leaves the comment unclosed.
        if (c == '\\') {
          if (pos_ >= s_.size()) break;
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return Fail("misformatted parenthetical comment");
    }
  }

  // An atom, or with dots a dot-atom: no leading, trailing or doubled dot.
  Result<std::string> Atom(bool dots) {
    size_t start = pos_;
    while (pos_ < s_.size() && (IsAtext(static_cast<unsigned char>(s_[pos_])) || (dots && s_[pos_] == '.'))) ++pos_;
    std::string_view a = s_.substr(start, pos_ - start);
    if (a.empty()) return Fail("invalid string");
    // E.g. "a.b" passes, while ".a", "a." and "a..b" fail.
    if (dots && (a.front() == '.' || a.back() == '.' || a.find("..") != std::string_view::npos)) {
      return Fail("misplaced dot in " + std::string(a));
    }
    return std::string(a);
  }

  // A quoted string, escapes resolved; the quotes are not part of the result.
  Result<std::string> Quoted() {
    if (!Consume('"')) return Fail("expected quoted string");
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        // An escaped character is taken literally but still goes through the control-character
        // check below.
        c = s_[pos_++];
      }
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return Fail("bad character in quoted string");
      out.push_back(c);
    }
    return Fail("unclosed quoted string");
  }

  // local-part "@" domain, the domain a dot-atom or a bracketed literal.
  Result<std::string> BareAddress() {
    std::string local;
    if (Peek('"')) {
      auto q = Quoted();
      if (!q) return Fail(q.error());
      // The quotes are put back around the resolved text, so the address keeps its quoted form.
      local = "\"" + *q + "\"";
    } else {
      auto a = Atom(true);
      if (!a) return Fail("invalid local part: " + a.error().Text());
      local = *a;
    }
    if (!Consume('@')) return Fail(std::string(MissingAt));
    std::string domain;
    if (Peek('[')) {
      // The literal, brackets included, is kept as the domain; its inside may not hold blanks,
      // controls, "[" or a backslash.
      size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) return Fail("unclosed domain literal");
      std::string_view lit = s_.substr(pos_, close + 1 - pos_);
      for (char c : lit.substr(1, lit.size() - 2)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '[' || c == '\\') return Fail("bad character in domain literal");
      }
      domain = std::string(lit);
      pos_ = close + 1;
    } else {
      auto a = Atom(true);
      if (!a) return Fail("invalid domain: " + a.error().Text());
      domain = *a;
    }
    return local + "@" + domain;
  }

  // One or more words (atoms, quoted strings, dots of the obsolete form).
  Result<std::string> Phrase() {
    std::string out;
    for (;;) {
      if (auto st = SkipCFWS(); !st) return Fail(st.error());
      std::string word;
      if (Peek('"')) {
        auto q = Quoted();
        if (!q) return Fail(q.error());
        word = *q;
      } else if (pos_ < s_.size() && (IsAtext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
        auto a = Atom(false);
        if (!a) {
          size_t dots = pos_;
          while (pos_ < s_.size() && s_[pos_] == '.') ++pos_;
          word = std::string(s_.substr(dots, pos_ - dots));
        } else {
          word = *a;
          while (pos_ < s_.size() && (s_[pos_] == '.' || IsAtext(static_cast<unsigned char>(s_[pos_])))) {
            word.push_back(s_[pos_++]);
          }
        }
      } else {
        break;
      }
      if (!out.empty()) out.push_back(' ');
      out += word;
    }
    if (out.empty()) return Fail("empty phrase");
    return out;
  }

  size_t Pos() const { return pos_; }
  void Reset(size_t p) { pos_ = p; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Mailbox> ParseMailbox(std::string_view text) {
  // The three characters are given with an explicit length because a literal holding NUL would
  // otherwise end at it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail("address contains CR, LF or NUL");
  }
  if (!base::IsValidUtf8(text)) return Fail("address is not valid UTF-8");
  Reader r(text);
  if (auto st = r.SkipCFWS(); !st) return Fail(st.error());
  if (r.Empty()) return Fail("no address");

  Mailbox mb;
  size_t start = r.Pos();
  auto bare = r.BareAddress();
  // The bare form is tried first; a failed attempt may have moved the cursor, hence the Reset
  // below.
  if (bare) {
    mb.Address = *bare;
  } else if (text.find('<') == std::string_view::npos) {
    // No angle-addr to fall back on: the bare address's own fault is the clearer one.
    if (bare.error().Text() == MissingAt) return Fail("missing '@' or angle-addr");
    return Fail(bare.error());
  } else {
    r.Reset(start);
    if (!r.Peek('<')) {
      auto name = r.Phrase();
      if (!name) return Fail("missing '@' or angle-addr");
      mb.Name = *name;
      if (auto st = r.SkipCFWS(); !st) return Fail(st.error());
      // A name followed by a colon starts a group, which this parser does not take.
      if (r.Peek(':')) return Fail("group syntax is not a single address");
    }
    if (!r.Consume('<')) return Fail("missing '@' or angle-addr");
    auto in_angles = r.BareAddress();
    if (!in_angles) return Fail(in_angles.error());
    if (!r.Consume('>')) return Fail("unclosed angle-addr");
    mb.Address = *in_angles;
  }
  if (auto st = r.SkipCFWS(); !st) return Fail(st.error());
  // Only blanks and comments may follow, so "a@b c@d" fails here.
  if (!r.Empty()) return Fail("expected single address");
  return mb;
}

}  // namespace quorvane::mailer
