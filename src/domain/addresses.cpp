#include "domain/addresses.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "domain/reader_text.hpp"

namespace quorvane::domain {

namespace {

constexpr size_t npos = std::string_view::npos;

// Bounds of what crosses a blank, far beyond any real address; together
// they stay within AddressReach.
constexpr size_t MaxGap = 128;        // blanks and tags beside an at sign, on each side
constexpr size_t MaxLocalJoin = 256;  // how far before its end a local part crosses blanks
constexpr size_t MaxEnclosed = 128;   // a quoted string or a comment
constexpr size_t MaxDomain = 255;     // where a domain's last label may begin
constexpr size_t MaxDotBlanks = 4;    // blanks around a spelled-out dot in a domain
constexpr size_t MaxLiteral = 64;     // an address literal in brackets
static_assert(MaxLocalJoin + MaxGap + MaxGap + MaxDomain + MaxDotBlanks + 5 + MaxDotBlanks < AddressReach);
constexpr size_t MinBase64 = 8;  // the shortest address ("a@b.se") takes 8 characters

struct Rune {
  char32_t R = 0;
  size_t Begin = 0;
  size_t End = 0;
};

Rune RuneAt(std::string_view t, size_t i) {
  const base::DecodedRune d = base::DecodeRune(t.substr(i));
  return {d.Rune, i, i + d.Width};
}

// The code point that ends at t[i]; i > 0.
Rune RuneBefore(std::string_view t, size_t i) {
  size_t b = i - 1;
  for (int k = 0; k < 3 && b > 0 && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80; ++k) --b;
  const base::DecodedRune d = base::DecodeRune(t.substr(b, i - b));
  if (b + d.Width != i) return {base::RuneError, i - 1, i};
  return {d.Rune, b, i};
}

uint32_t Category(char32_t r) {
  return U_GET_GC_MASK(static_cast<UChar32>(r));
}
bool IsBlank(char32_t r) {
  return base::IsSpace(r);
}
bool IsWord(char32_t r) {
  return (Category(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}
bool IsLetter(char32_t r) {
  return (Category(r) & U_GC_L_MASK) != 0;
}
bool IsLabelChar(char32_t r) {
  return IsWord(r) || r == '-';
}
// A full stop as a domain is written with it (IDNA reads the ideographic
// ones as dots too).
bool IsDotRune(char32_t r) {
  return r == '.' || r == 0x3002 || r == 0xFF0E || r == 0xFF61 || r == 0xFE52;
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiAlnum(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9');
}
bool IsAsciiBlank(char c) {
  return c == ' ' || c == '\t';
}

// Characters no local part holds outside quotes, where mail readers
// separate addresses and names; inside a link also the delimiters of its
// parts, while ":" there separates a user name from its password.
bool IsStop(char32_t r, bool in_link) {
  if (r == '<' || r == '>' || r == ',' || r == ';') return true;
  if (in_link) return r == '/' || r == '?' || r == '#' || r == '&';
  return r == ':';
}

bool MatchFold(std::string_view t, size_t i, std::string_view word) {
  return i <= t.size() && t.size() - i >= word.size() && base::EqualFoldAscii(t.substr(i, word.size()), word);
}

// A dot spelled out in brackets at t[i]: "[dot]", "(dot)", "{dot}", "<dot>".
bool BracketDotAt(std::string_view t, size_t i) {
  constexpr std::array<std::string_view, 4> Words{"[dot]", "(dot)", "{dot}", "<dot>"};
  return std::any_of(Words.begin(), Words.end(), [&](std::string_view w) { return MatchFold(t, i, w); });
}
// A word that stands for a dot between blanks.
bool IsDotWord(std::string_view w) {
  return w == "." || base::EqualFoldAscii(w, "dot") || (w.size() == 5 && BracketDotAt(w, 0));
}

bool HasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (IsLetter(base::NextRune(s, i))) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A local part sent percent-encoded, decoded as often as it was encoded
// ("%2540" is "%40" encoded again); escapes of control characters stay.
std::string PercentDecoded(std::string_view s) {
  std::string cur(s);
  for (int round = 0; round < 4 && cur.find('%') != std::string::npos; ++round) {
    std::string out;
    out.reserve(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) {
      if (cur[i] == '%' && i + 2 < cur.size()) {
        int hi = HexValue(cur[i + 1]), lo = HexValue(cur[i + 2]);
        int v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        if (v >= 0x20 && v != 0x7f) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
      out.push_back(cur[i]);
    }
    if (out == cur) break;
    cur = std::move(out);
  }
  return base::ValidUtf8(cur);
}

// "%" followed by "25" any number of times and then hex digits h: the end
// of the escape, or npos.
size_t PercentEscapeEnd(std::string_view t, size_t i, char hi, char lo_upper) {
  if (i >= t.size() || t[i] != '%') return npos;
  size_t j = i + 1;
  while (t.substr(j, 2) == "25") j += 2;
  if (j + 1 < t.size() && t[j] == hi && base::LowerAscii(t[j + 1]) == base::LowerAscii(lo_upper)) return j + 2;
  return npos;
}

// A link: its scheme from Begin, what follows "scheme://" or "mailto:" from
// PartBegin; [Begin, KeepEnd) is shown, [KeepEnd, End) (the query and the
// fragment) never is.
struct Link {
  size_t Begin = 0, PartBegin = 0, KeepEnd = 0, End = 0;
};

bool IsSchemeChar(char c) {
  return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
}
bool EndsLink(char32_t r) {
  return IsBlank(r) || r == '"' || r == '<' || r == '>' || r < 0x20 || r == 0x7f;
}

std::vector<Link> FindLinks(std::string_view t) {
  std::vector<Link> out;
  for (size_t i = t.find(':'); i != npos;) {
    size_t s = i;
    while (s > 0 && IsSchemeChar(t[s - 1])) --s;
    while (s < i && !IsAsciiLetter(t[s])) ++s;
    const bool slashes = t.substr(i + 1, 2) == "//";
    const bool mailto = base::EqualFoldAscii(t.substr(s, i - s), "mailto");
    if (s < i && (slashes || mailto) && (out.empty() || s >= out.back().End)) {
      Link l;
      l.Begin = s;
      l.PartBegin = i + (slashes ? 3 : 1);
      size_t e = l.PartBegin;
      while (e < t.size()) {
        const Rune r = RuneAt(t, e);
        if (EndsLink(r.R)) break;
        e = r.End;
      }
      // Punctuation after a link belongs to the sentence.
      while (e > l.PartBegin && std::string_view(".,;:!?)]'").find(t[e - 1]) != npos) --e;
      if (e > l.PartBegin) {
        l.End = l.KeepEnd = e;
        for (size_t q = l.PartBegin; q < e; ++q) {
          if (t[q] == '?' || t[q] == '#') {
            l.KeepEnd = q;
            break;
          }
        }
        out.push_back(l);
        i = t.find(':', e);
        continue;
      }
    }
    i = t.find(':', i + 1);
  }
  return out;
}

// What follows a label: a dot in any spelling and the start of the next
// label, or npos. contiguous is cleared when the dot was spelled out with
// blanks or words, spelled when it was a word.
size_t DotAfter(std::string_view t, size_t q, bool& contiguous, bool& spelled) {
  contiguous = true;
  spelled = false;
  if (q >= t.size()) return npos;
  const Rune r = RuneAt(t, q);
  if (IsDotRune(r.R)) return r.End;
  if (size_t e = PercentEscapeEnd(t, q, '2', 'E'); e != npos) return e;
  size_t j = q;
  while (j < t.size() && j - q < MaxDotBlanks && IsAsciiBlank(t[j])) ++j;
  size_t k = npos;
  if (BracketDotAt(t, j)) {
    k = j + 5;
  } else if (j > q && (MatchFold(t, j, "dot") || t[j] == '.')) {
    k = j + (t[j] == '.' ? 1 : 3);
    if (k >= t.size() || !IsAsciiBlank(t[k])) return npos;
  } else {
    return npos;
  }
  const size_t word_end = k;
  while (k < t.size() && k - word_end < MaxDotBlanks && IsAsciiBlank(t[k])) ++k;
  contiguous = false;
  spelled = true;
  return k;
}

struct DomainScan {
  size_t Begin = 0, End = 0;
  std::string Dotted;  // the labels joined by "."
  int Labels = 0;
  bool Contiguous = true;   // written without blanks or spelled-out dots
  bool SpelledDot = false;  // a dot was a word
  bool LastLetter = false;  // the last label begins with a letter
  bool Literal = false;     // an address literal in brackets

  bool Empty() const { return End == Begin; }
  bool HasDot() const { return Literal || Labels >= 2; }
  bool Named() const { return Literal || (Labels >= 2 && LastLetter); }
};

DomainScan ScanDomain(std::string_view t, size_t p) {
  DomainScan d;
  d.Begin = d.End = p;
  if (p < t.size() && t[p] == '[') {
    size_t j = p + 1;
    while (j < t.size() && j - p <= MaxLiteral && (IsAsciiAlnum(t[j]) || t[j] == '.' || t[j] == ':' || t[j] == '-')) {
      ++j;
    }
    if (j < t.size() && t[j] == ']' && j > p + 1) {
      d.End = j + 1;
      d.Dotted.assign(t.substr(p, d.End - p));
      d.Literal = true;
    }
    return d;
  }
  size_t q = p;
  for (;;) {
    const size_t ls = q;
    while (q < t.size()) {
      const Rune r = RuneAt(t, q);
      if (!IsLabelChar(r.R)) break;
      q = r.End;
    }
    size_t le = q;
    while (le > ls && t[le - 1] == '-') --le;  // a label does not end in a hyphen
    if (le == ls) break;
    if (d.Labels > 0) d.Dotted.push_back('.');
    d.Dotted.append(t.substr(ls, le - ls));
    d.Labels++;
    d.End = le;
    d.LastLetter = IsLetter(RuneAt(t, ls).R);
    if (le != q || q - p > MaxDomain) break;
    bool contiguous = true, spelled = false;
    const size_t next = DotAfter(t, q, contiguous, spelled);
    if (next == npos || next >= t.size() || !IsLabelChar(RuneAt(t, next).R) || t[next] == '-') break;
    d.Contiguous = d.Contiguous && contiguous;
    d.SpelledDot = d.SpelledDot || spelled;
    q = next;
  }
  return d;
}

// A local part's own spelling: comments and blanks out, spelled-out dots as
// ".", quoted strings as written; percent-encoding decoded when asked.
std::string PlainLocal(std::string_view local, bool percent) {
  std::string out;
  size_t i = 0;
  while (i < local.size()) {
    const char c = local[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < local.size() && local[j] != '"') j += local[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, local.size());
      out.append(local.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '(') {
      size_t depth = 0, j = i;
      for (; j < local.size(); ++j) {
        if (local[j] == '(') ++depth;
        if (local[j] == ')' && --depth == 0) break;
      }
      if (j < local.size()) {
        i = j + 1;
        continue;
      }
    }
    if (BracketDotAt(local, i)) {
      out.push_back('.');
      i += 5;
      continue;
    }
    const Rune r = RuneAt(local, i);
    if (IsBlank(r.R)) {
      // A dot spelled out between blanks.
      size_t w = r.End;
      while (w < local.size() && IsAsciiBlank(local[w])) ++w;
      size_t we = w;
      while (we < local.size() && !IsAsciiBlank(local[we])) ++we;
      if (we < local.size() && IsDotWord(local.substr(w, we - w))) {
        out.push_back('.');
        i = we;
      } else {
        i = r.End;
      }
      continue;
    }
    out.append(local.substr(i, r.End - i));
    i = r.End;
  }
  return percent ? ReaderText(PercentDecoded(out)) : out;
}

// The end of a local part that its key is made of: no real local part is
// longer, and an endless one costs no more than this.
std::string_view KeyPart(std::string_view local) {
  constexpr size_t MaxKeyLocal = 256;
  if (local.size() <= MaxKeyLocal) return local;
  size_t from = local.size() - MaxKeyLocal;
  while (from < local.size() && (static_cast<unsigned char>(local[from]) & 0xC0) == 0x80) ++from;
  return local.substr(from);
}

// Whether an address found in decoded bytes has a domain with a name,
// which text that only happens to decode (random bytes) rarely has.
bool IsNamed(const FoundAddress& a) {
  const size_t at = a.Plain.rfind('@');
  if (at == std::string::npos || !HasLetter(std::string_view(a.Plain).substr(0, at))) return false;
  std::string_view domain = std::string_view(a.Plain).substr(at + 1);
  if (domain.starts_with('[')) return true;
  const size_t dot = domain.rfind('.');
  return dot != npos && dot + 1 < domain.size() && IsLetter(RuneAt(domain, dot + 1).R);
}

bool IsBase64Char(char c, bool in_link) {
  return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '_' || (c == '/' && !in_link);
}

// Where an at sign may be spelled in decoded bytes, in order.
std::vector<size_t> AtSpellings(std::string_view bytes) {
  constexpr std::array<std::string_view, 6> Spellings{"@", "%40", "\xEF\xBC\xA0", "\xEF\xB9\xAB", "&#", "&commat"};
  std::vector<size_t> out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '@' && c != '%' && c != '\xEF' && c != '&') continue;
    if (std::any_of(Spellings.begin(), Spellings.end(),
                    [&](std::string_view w) { return bytes.substr(i).starts_with(w); })) {
      out.push_back(i);
    }
  }
  return out;
}

// Whether the bytes around p read as text: mostly valid UTF-8 without
// control characters. An address encoded in Base64 was text, perhaps with a
// few bytes of other data decoded beside it; bytes that only happen to
// decode (a random identifier) are rarely text.
bool TextAround(std::string_view bytes, size_t p) {
  constexpr size_t Around = 24;
  const size_t from = p > Around ? p - Around : 0, to = std::min(bytes.size(), p + Around);
  size_t runes = 0, bad = 0;
  for (size_t i = from; i < to;) {
    const base::DecodedRune r = base::DecodeRune(bytes.substr(i, to - i));
    i += r.Width;
    ++runes;
    if (r.Rune == base::RuneError || (r.Rune < 0x20 && r.Rune != '\t' && r.Rune != '\r' && r.Rune != '\n') ||
        r.Rune == 0x7f) {
      ++bad;
    }
  }
  return bad * 3 <= runes;
}

class Scanner {
 public:
  Scanner(std::string_view t, bool base64) : t_(t), base64_(base64), links_(FindLinks(t)) {}

  std::vector<TextPiece> Run() {
    size_t li = 0;
    for (size_t i = 0; i < t_.size();) {
      while (li < links_.size() && links_[li].End <= i) ++li;
      if (li < links_.size() && i >= links_[li].KeepEnd) {
        i = links_[li].End;  // a query or fragment: never shown, never looked into
        floor_ = std::max(floor_, i);
        continue;
      }
      const std::optional<Candidate> c = CandidateAt(i);
      if (!c) {
        ++i;
        continue;
      }
      i = Take(*c) ? found_.back().End() : c->End;
    }
    std::vector<TextPiece> out;
    out.reserve(found_.size());
    for (const Found& f : found_) out.push_back(Piece(f));
    for (const Link& l : links_) {
      if (l.KeepEnd < l.End) out.push_back({l.KeepEnd, l.End, {}});
    }
    std::sort(out.begin(), out.end(), [](const TextPiece& a, const TextPiece& b) { return a.Begin < b.Begin; });
    if (base64_) AddBase64(out);
    return out;
  }

 private:
  enum class Kind { Plain, Percent, Bracket, Word };
  struct Candidate {
    size_t Begin = 0, End = 0;
    Kind What = Kind::Plain;
  };

  // An at sign in one of its spellings at t_[i].
  std::optional<Candidate> CandidateAt(size_t i) const {
    const char c = t_[i];
    if (c == '@') return Candidate{i, i + 1, Kind::Plain};
    if (c == '%') {
      if (size_t e = PercentEscapeEnd(t_, i, '4', '0'); e != npos) return Candidate{i, e, Kind::Percent};
      return std::nullopt;
    }
    if (c == '[' || c == '(' || c == '{' || c == '<') {
      const char close = c == '[' ? ']' : c == '(' ? ')' : c == '{' ? '}' : '>';
      size_t j = i + 1;
      while (j < t_.size() && j - i <= 2 && t_[j] == ' ') ++j;
      if (MatchFold(t_, j, "at")) {
        j += 2;
      } else if (j < t_.size() && t_[j] == '@') {
        j += 1;
      } else {
        return std::nullopt;
      }
      const size_t word_end = j;
      while (j < t_.size() && j - word_end < 2 && t_[j] == ' ') ++j;
      if (j < t_.size() && t_[j] == close) return Candidate{i, j + 1, Kind::Bracket};
      return std::nullopt;
    }
    if ((c == 'a' || c == 'A') && i > 0 && i + 2 < t_.size() && (t_[i + 1] == 't' || t_[i + 1] == 'T') &&
        IsBlank(RuneBefore(t_, i).R) && IsBlank(RuneAt(t_, i + 2).R)) {
      return Candidate{i, i + 2, Kind::Word};
    }
    return std::nullopt;
  }

  // The link whose shown part holds t_[pos], if any.
  const Link* ShownLinkAt(size_t pos) const {
    auto it = std::upper_bound(links_.begin(), links_.end(), pos, [](size_t p, const Link& l) { return p < l.Begin; });
    if (it == links_.begin()) return nullptr;
    --it;
    return pos < it->KeepEnd ? &*it : nullptr;
  }

  // An HTML tag ending just before t_[gt + 1] (t_[gt] is ">"): where it
  // begins, or npos.
  size_t TagBefore(size_t gt, size_t floor) const {
    for (size_t j = gt; j > floor && gt - j < 64;) {
      --j;
      if (t_[j] == '>') return npos;
      if (t_[j] == '<') {
        const bool tag = j + 1 < gt && (IsAsciiLetter(t_[j + 1]) || t_[j + 1] == '/' || t_[j + 1] == '!');
        return tag ? j : npos;
      }
    }
    return npos;
  }
  size_t TagAfter(size_t lt) const {
    if (lt + 1 >= t_.size() || !(IsAsciiLetter(t_[lt + 1]) || t_[lt + 1] == '/' || t_[lt + 1] == '!')) return npos;
    for (size_t j = lt + 1; j < t_.size() && j - lt < 64; ++j) {
      if (t_[j] == '<') return npos;
      if (t_[j] == '>') return j + 1;
    }
    return npos;
  }

  // Blanks and tags before t_[p] (a line break, "&nbsp;", "<br>" between
  // a local part and its at sign): where they begin.
  size_t GapBefore(size_t p, size_t floor) const {
    size_t q = p;
    while (q > floor && p - q <= MaxGap) {
      const Rune r = RuneBefore(t_, q);
      if (IsBlank(r.R)) {
        q = r.Begin;
      } else if (size_t open = r.R == '>' ? TagBefore(r.Begin, floor) : npos; open != npos) {
        q = open;
      } else {
        break;
      }
    }
    return p - q > MaxGap ? p : q;
  }
  size_t GapAfter(size_t p) const {
    size_t q = p;
    while (q < t_.size() && q - p <= MaxGap) {
      const Rune r = RuneAt(t_, q);
      if (IsBlank(r.R)) {
        q = r.End;
      } else if (size_t end = r.R == '<' ? TagAfter(q) : npos; end != npos) {
        q = end;
      } else {
        break;
      }
    }
    return q - p > MaxGap ? p : q;
  }

  // The opening quote of a quoted string closed at t_[close], or npos.
  size_t OpeningQuote(size_t close, size_t floor) const {
    for (size_t j = close; j > floor && close - j < MaxEnclosed;) {
      --j;
      if (t_[j] == '\n' || t_[j] == '\r') return npos;
      if (t_[j] != '"') continue;
      size_t slashes = 0;
      while (j - slashes > floor && t_[j - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return j;
    }
    return npos;
  }
  // The opening parenthesis of a comment closed at t_[close], or npos.
  size_t OpeningParen(size_t close, size_t floor) const {
    size_t depth = 1;
    for (size_t j = close; j > floor && close - j < MaxEnclosed;) {
      --j;
      if (t_[j] == '\n' || t_[j] == '\r') return npos;
      if (t_[j] == ')') ++depth;
      if (t_[j] == '(' && --depth == 0) return j;
    }
    return npos;
  }

  // At a blank before t_[q], inside a local part [q, local_end): where the
  // local part goes on when a spelled-out dot joins the word before the
  // blank to it ("anna dot svensson", "anna [dot] svensson",
  // "anna .svensson"), or npos.
  size_t DotJoin(size_t q, size_t floor, size_t local_end) const {
    auto blanks_before = [&](size_t p) {
      while (p > floor) {
        const Rune r = RuneBefore(t_, p);
        if (!IsBlank(r.R)) break;
        p = r.Begin;
      }
      return p;
    };
    const size_t b = blanks_before(q);
    if (b <= floor) return npos;
    size_t w = b;
    while (w > floor && b - w < 8) {
      const Rune r = RuneBefore(t_, w);
      if (IsBlank(r.R)) break;
      w = r.Begin;
    }
    const std::string_view word = t_.substr(w, b - w);
    const bool whole = w > floor && IsBlank(RuneBefore(t_, w).R);
    if (whole && IsDotWord(word)) {
      const size_t b2 = blanks_before(w);
      return b2 > floor ? b2 : npos;
    }
    const std::string_view after = t_.substr(q, local_end - q);
    if (after.starts_with('.') || BracketDotAt(after, 0)) return b;
    if (word.size() >= 5 && BracketDotAt(word, word.size() - 5)) return b;
    return npos;
  }

  // A local part read backwards: where it begins, where what is replaced
  // of it begins (its first letter, mark, digit or quote mark: what leads
  // it and holds none, brackets or quote marks, stays in the text), and
  // what it holds.
  struct LocalScan {
    size_t Begin = 0;
    size_t Lead = npos;
    bool HasWord = false, HasLetter = false, SpelledDot = false;

    // The runes of t[from, to), read before those seen so far.
    void Saw(std::string_view t, size_t from, size_t to) {
      size_t lead = npos;
      for (size_t i = from; i < to;) {
        const size_t at = i;
        const char32_t r = base::NextRune(t, i);
        const bool word = IsWord(r);
        if ((word || r == '"') && lead == npos) lead = at;
        HasWord = HasWord || word;
        HasLetter = HasLetter || IsLetter(r);
      }
      if (lead != npos) Lead = lead;
    }
    void Saw(const LocalScan& before) {
      if (before.Lead != npos) Lead = before.Lead;
      HasWord = HasWord || before.HasWord;
      HasLetter = HasLetter || before.HasLetter;
      SpelledDot = SpelledDot || before.SpelledDot;
    }
  };

  // The local part that ends at local_end, read backwards. Each byte is read
  // once for all the at signs of a run: a local part stops at the end of the
  // address before it, and one that reaches an at sign that made no address
  // takes that one's local part as it was read.
  LocalScan ScanLocal(size_t local_end, size_t floor, bool in_link) const {
    LocalScan out;
    const size_t join_floor = std::max(floor, local_end > MaxLocalJoin ? local_end - MaxLocalJoin : 0);
    size_t q = local_end;
    while (q > floor) {
      const Rune r = RuneBefore(t_, q);
      size_t next = r.Begin;
      if (IsBlank(r.R)) {
        next = DotJoin(q, join_floor, local_end);
        if (next == npos) break;
        out.SpelledDot = true;
      } else if (q == failed_.Begin && failed_.Local.Begin < failed_.Begin && failed_.Local.Begin >= floor) {
        out.Saw(failed_.Local);
        q = failed_.Local.Begin;
        continue;
      } else if (r.R == '"') {
        // Closing a quoted word when it ends the local part or stands
        // before a dot; otherwise it opens a quotation of the text.
        if (q != local_end && t_[q] != '.') break;
        if (const size_t open = OpeningQuote(r.Begin, join_floor); open != npos) next = open;
      } else if (r.R == ')') {
        if (const size_t open = OpeningParen(r.Begin, join_floor); open != npos) next = open;
      } else if (r.R == '>' && !in_link && q >= floor + 5 && BracketDotAt(t_, q - 5)) {
        next = q - 5;
      } else if (IsStop(r.R, in_link)) {
        break;
      }
      out.Saw(t_, next, q);
      q = next;
    }
    out.Begin = q;
    return out;
  }

  bool Take(const Candidate& c) {
    const size_t gap_begin = GapBefore(c.Begin, floor_);
    const bool gap_before = gap_begin != c.Begin;
    const size_t local_end = gap_begin;
    size_t floor = floor_;
    bool in_link = false;
    if (local_end > floor) {
      if (const Link* l = ShownLinkAt(local_end - 1)) {
        in_link = true;
        floor = std::max(floor, l->PartBegin);
      }
    }
    LocalScan ls = ScanLocal(local_end, floor, in_link);
    // Should no address come of it, the next at sign in the run reads its
    // local part on from here.
    failed_ = gap_before ? Failed{} : Failed{c.Begin, ls};
    size_t local_begin = ls.Lead == npos ? local_end : ls.Lead;
    // An address whose domain runs into this at sign ("a@b.example@c.example")
    // is one with it.
    const bool merge = local_begin == local_end && !gap_before && !found_.empty() && found_.back().End() == c.Begin;
    if (merge) {
      local_begin = found_.back().LocalBegin;
      ls.HasWord = ls.HasLetter = true;
    }
    if (!ls.HasWord) return false;

    DomainScan d = ScanDomain(t_, c.End);
    bool gap_after = false, valid = false;
    switch (c.What) {
      case Kind::Plain:
      case Kind::Percent:
        if (!d.Empty()) {
          valid = (!gap_before || d.Named()) && (c.What == Kind::Plain || ls.HasLetter || d.HasDot());
        } else if (const size_t g = GapAfter(c.End); g != c.End) {
          d = ScanDomain(t_, g);
          gap_after = true;
          valid = d.Named();
        }
        if (!valid && c.What == Kind::Plain && !gap_before && ls.HasLetter) {
          // A local part glued to an at sign is one whatever follows.
          d = DomainScan{};
          d.Begin = d.End = c.End;
          gap_after = false;
          valid = true;
        }
        break;
      case Kind::Bracket:
        gap_after = GapAfter(c.End) != c.End;
        d = ScanDomain(t_, GapAfter(c.End));
        valid = d.HasDot();
        break;
      case Kind::Word:
        gap_after = true;
        d = ScanDomain(t_, GapAfter(c.End));
        valid = d.Named() && (d.SpelledDot || ls.SpelledDot);
        break;
    }
    if (!valid) return false;
    if (merge) found_.pop_back();
    failed_ = Failed{};
    const bool at_as_written = c.What == Kind::Percent && !gap_before && !gap_after;
    found_.push_back({local_begin, local_end, c, at_as_written, std::move(d)});
    floor_ = found_.back().End();
    return true;
  }

  // One address found: its local part, the at sign when the form shows it
  // as written, and its domain (empty for the bare token). Its text is made
  // only once it is final, so that addresses glued into one cost no more.
  struct Found {
    size_t LocalBegin = 0, LocalEnd = 0;
    Candidate At;
    bool AtAsWritten = false;  // a percent-encoded at sign stays so in a link
    DomainScan Domain;

    size_t End() const { return Domain.Empty() ? At.End : Domain.End; }
  };

  TextPiece Piece(const Found& f) const {
    FoundAddress a;
    a.Plain = PlainLocal(KeyPart(t_.substr(f.LocalBegin, f.LocalEnd - f.LocalBegin)), f.At.What == Kind::Percent);
    a.Plain.push_back('@');
    if (!f.Domain.Empty()) {
      a.Plain += f.Domain.Dotted;
      a.At = f.AtAsWritten ? std::string(t_.substr(f.At.Begin, f.At.End - f.At.Begin)) : "@";
      a.Domain =
          f.Domain.Contiguous ? std::string(t_.substr(f.Domain.Begin, f.Domain.End - f.Domain.Begin)) : f.Domain.Dotted;
    }
    return {f.LocalBegin, f.End(), {std::move(a)}};
  }

  // Runs of Base64 outside the pieces that decode to text holding an
  // address, read at each of the four alignments (a run may begin with
  // other text).
  void AddBase64(std::vector<TextPiece>& pieces) const {
    std::vector<TextPiece> found;
    size_t from = 0;
    for (size_t k = 0; k <= pieces.size(); ++k) {
      const size_t to = k < pieces.size() ? pieces[k].Begin : t_.size();
      for (size_t i = from; i < to;) {
        const bool in_link = ShownLinkAt(i) != nullptr;
        if (!IsBase64Char(t_[i], in_link)) {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < to && IsBase64Char(t_[j], in_link)) ++j;
        size_t e = j;
        while (e < to && t_[e] == '=') ++e;
        if (j - i >= MinBase64) {
          std::vector<FoundAddress> addrs = Decoded(t_.substr(i, j - i));
          if (!addrs.empty()) found.push_back({i, e, std::move(addrs)});
        }
        i = e;
      }
      if (k < pieces.size()) from = pieces[k].End;
    }
    if (found.empty()) return;
    pieces.insert(pieces.end(), found.begin(), found.end());
    std::sort(pieces.begin(), pieces.end(), [](const TextPiece& a, const TextPiece& b) { return a.Begin < b.Begin; });
  }

  // The addresses in the text a Base64 run decodes to, at each alignment.
  // Only the stretches around an at sign that read as text are read as a
  // reader would, so random bytes cost little.
  static std::vector<FoundAddress> Decoded(std::string_view run) {
    constexpr size_t Window = 320;  // beyond a local part and a domain
    std::vector<FoundAddress> out;
    for (size_t k = 0; k < 4 && k + MinBase64 <= run.size(); ++k) {
      const std::string bytes = base::Base64DecodeLenient(run.substr(k));
      size_t done = 0;
      for (size_t p : AtSpellings(bytes)) {
        if (p < done || !TextAround(bytes, p)) continue;
        size_t from = p > Window ? p - Window : 0;
        from = std::max(from, done);
        const size_t to = std::min(bytes.size(), p + Window);
        const std::string text = ReaderText(base::ValidUtf8(std::string_view(bytes).substr(from, to - from)));
        for (TextPiece& piece : Scanner(text, false).Run()) {
          for (FoundAddress& a : piece.Addresses) {
            const bool seen =
                std::any_of(out.begin(), out.end(), [&](const FoundAddress& o) { return o.Plain == a.Plain; });
            if (!seen && IsNamed(a)) out.push_back(std::move(a));
          }
        }
        done = to;
      }
    }
    return out;
  }

  std::string_view t_;
  bool base64_;
  std::vector<Link> links_;
  std::vector<Found> found_;
  size_t floor_ = 0;  // where the next local part must begin, at the earliest
  // The last at sign without a gap before it that made no address: where it
  // begins, and where its local part began.
  struct Failed {
    size_t Begin = 0;
    LocalScan Local;
  } failed_;
};

}  // namespace

std::vector<TextPiece> FindPieces(std::string_view text) {
  return Scanner(text, true).Run();
}

size_t CutOutsidePieces(std::string_view text, size_t at, bool more_follows) {
  constexpr size_t Reach = 1024;  // how far past at the cut may move to a blank
  const size_t n = text.size();
  at = std::min(at, n);
  auto blank_at = [&](size_t p) { return p < n && IsBlank(RuneAt(text, p).R); };
  size_t run_end = at;
  while (run_end < n && !blank_at(run_end)) run_end = RuneAt(text, run_end).End;
  const std::string_view part = base::CutUtf8(text, std::max(at + Reach, run_end) + AddressReach);
  const bool part_more = more_follows || part.size() < n;
  const std::vector<TextPiece> pieces = FindPieces(part);
  const size_t limit = part_more ? (part.size() > AddressReach ? part.size() - AddressReach : 0) : part.size();
  auto inside = [&](size_t p) {
    auto it =
        std::upper_bound(pieces.begin(), pieces.end(), p, [](size_t x, const TextPiece& t) { return x < t.Begin; });
    if (it == pieces.begin()) return false;
    --it;
    return it->Begin < p && p < it->End;
  };

  // The first blank from at on, within reach.
  for (size_t p = at; p <= std::min(limit, at + Reach);) {
    if ((blank_at(p) || (p == n && !more_follows)) && !inside(p)) return p;
    if (p >= n) break;
    p = RuneAt(text, p).End;
  }
  // At itself, when the run it is in was read whole.
  if (at <= limit && run_end <= limit && !inside(at)) return at;
  // The last such place before.
  size_t p = std::min(at, limit);
  while (p > 0 && p < n && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  size_t p_run_end = p;
  while (p_run_end < n && !blank_at(p_run_end)) p_run_end = RuneAt(text, p_run_end).End;
  for (;;) {
    if (blank_at(p)) p_run_end = p;
    if (p == 0 || (!inside(p) && (blank_at(p) || p_run_end <= limit))) return p;
    p = RuneBefore(text, p).Begin;
  }
}

}  // namespace quorvane::domain
