// Running a regular expression within the time an evaluation has.
//
// RE2 runs a pattern with its DFA, about a nanosecond a byte whatever the
// pattern, but falls back to simulating the program when the DFA's states do
// not fit its cache; that costs the text's length times the program's size,
// several nanoseconds each, and cannot be stopped once it has begun. So a
// match whose worst case cannot end before the caller's deadline is not run
// in one go: when the longest match the pattern can make is bounded, the text
// is searched a piece at a time, the pieces overlapping by that length and
// each searched with the whole text around it (so ^, $ and \b see what they
// would see), with the deadline looked at between pieces; when it is not
// bounded, the match is refused before it starts.

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

uint64_t AddSpan(uint64_t a, uint64_t b) {
  return a > Unbounded - b ? Unbounded : a + b;
}

uint64_t MulSpan(uint64_t a, uint64_t times) {
  if (a == 0 || times == 0) return 0;
  return a > Unbounded / times ? Unbounded : a * times;
}

// The most bytes a match can span, read from the pattern's text. Every
// character a pattern consumes counts as four bytes (the longest UTF-8
// sequence; a case-folded letter can be longer than the one written). The
// reading is conservative: what it does not know makes the pattern unbounded,
// which only costs the pattern its pieces.
class SpanReader {
 public:
  explicit SpanReader(std::string_view s) : s_(s) {}

  uint64_t Read() {
    const uint64_t span = Alternation(0);
    return ok_ && i_ == s_.size() ? span : Unbounded;
  }

 private:
  static constexpr uint64_t Char = 4;
  static constexpr int MaxNesting = 1000;

  bool More() const { return ok_ && i_ < s_.size(); }
  char Peek() const { return s_[i_]; }

  uint64_t Alternation(int depth) {
    if (depth > MaxNesting) ok_ = false;
    uint64_t best = Concatenation(depth);
    while (More() && Peek() == '|') {
      ++i_;
      best = std::max(best, Concatenation(depth));
    }
    return best;
  }

  uint64_t Concatenation(int depth) {
    uint64_t sum = 0;
    while (More() && Peek() != '|' && Peek() != ')') {
      uint64_t atom = Atom(depth);
      while (More()) {
        const char c = Peek();
        if (c == '*' || c == '+') {
          ++i_;
          atom = atom == 0 ? 0 : Unbounded;
        } else if (c == '?') {
          ++i_;
        } else if (c == '{') {
          auto most = Repeat();
          if (!most) break;  // a literal brace: read as an atom next
          atom = *most == Unbounded ? (atom == 0 ? 0 : Unbounded) : MulSpan(atom, *most);
        } else {
          break;
        }
        if (More() && Peek() == '?') ++i_;  // non-greedy
      }
      sum = AddSpan(sum, atom);
    }
    return sum;
  }

  // {n}, {n,} or {n,m} as RE2 reads them: the most repetitions, Unbounded
  // for {n,}; nothing (and nothing consumed) when the brace is a literal.
  std::optional<uint64_t> Repeat() {
    size_t j = i_ + 1;
    auto number = [&]() -> std::optional<uint64_t> {
      const size_t from = j;
      uint64_t v = 0;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9' && j - from < 9) v = v * 10 + uint64_t(s_[j++] - '0');
      if (j == from) return std::nullopt;
      return v;
    };
    const auto least = number();
    if (!least) return std::nullopt;
    uint64_t most = *least;
    if (j < s_.size() && s_[j] == ',') {
      ++j;
      if (j < s_.size() && s_[j] == '}') {
        most = Unbounded;
      } else {
        const auto m = number();
        if (!m) return std::nullopt;
        most = *m;
      }
    }
    if (j >= s_.size() || s_[j] != '}') return std::nullopt;
    i_ = j + 1;
    return most;
  }

  void SkipChar() {
    // One UTF-8 sequence (a stray continuation byte alone).
    ++i_;
    while (i_ < s_.size() && (static_cast<unsigned char>(s_[i_]) & 0xC0) == 0x80) ++i_;
  }

  // Skips to just past the first `close` from here; false when there is none.
  bool SkipPast(char close) {
    const size_t k = s_.find(close, i_);
    if (k == std::string_view::npos) return false;
    i_ = k + 1;
    return true;
  }

  // An escape after its backslash; the bytes it may consume.
  uint64_t Escape() {
    if (i_ >= s_.size()) {
      ok_ = false;
      return 0;
    }
    const char c = Peek();
    switch (c) {
      case 'b':
      case 'B':
      case 'A':
      case 'z': ++i_; return 0;
      case 'Q': {
        ++i_;
        const size_t end = s_.find("\\E", i_);
        const size_t stop = end == std::string_view::npos ? s_.size() : end;
        const uint64_t span = MulSpan(Char, stop - i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
        return span;
      }
      case 'p':
      case 'P':
      case 'x':
        ++i_;
        if (More() && Peek() == '{') {
          if (!SkipPast('}')) ok_ = false;
        } else if (c == 'x') {
          i_ = std::min(s_.size(), i_ + 2);
        } else if (More()) {
          SkipChar();
        }
        return Char;
      default:
        if (c >= '0' && c <= '7') {
          size_t n = 0;
          while (i_ < s_.size() && n < 3 && s_[i_] >= '0' && s_[i_] <= '7') ++i_, ++n;
          return Char;
        }
        if (c == 'E') ok_ = false;  // \E without \Q: not read here
        SkipChar();
        return Char;
    }
  }

  // A bracketed class after its [: one character.
  uint64_t Class() {
    if (More() && Peek() == '^') ++i_;
    if (More() && Peek() == ']') ++i_;
    while (More() && Peek() != ']') {
      if (s_.substr(i_).starts_with("[:")) {
        const size_t end = s_.find(":]", i_ + 2);
        if (end == std::string_view::npos) {
          ok_ = false;
          break;
        }
        i_ = end + 2;
      } else if (Peek() == '\\') {
        ++i_;
        Escape();
      } else {
        SkipChar();
      }
    }
    if (!More()) {
      ok_ = false;
      return 0;
    }
    ++i_;  // ]
    return Char;
  }

  // A group after its (: the flags of (?flags) set nothing that matters here.
  uint64_t Group(int depth) {
    if (More() && Peek() == '?') {
      ++i_;
      if (More() && Peek() == 'P') {
        ++i_;
        if (!More() || Peek() != '<' || !SkipPast('>')) {
          ok_ = false;
          return 0;
        }
      } else {
        while (More() && std::string_view("imsU-").find(Peek()) != std::string_view::npos) ++i_;
        if (!More()) {
          ok_ = false;
          return 0;
        }
        if (Peek() == ')') {
          ++i_;
          return 0;
        }
        if (Peek() != ':') {
          ok_ = false;
          return 0;
        }
        ++i_;
      }
    }
    const uint64_t span = Alternation(depth + 1);
    if (!More() || Peek() != ')') {
      ok_ = false;
      return 0;
    }
    ++i_;
    return span;
  }

  uint64_t Atom(int depth) {
    const char c = Peek();
    switch (c) {
      case '(': ++i_; return Group(depth);
      case '[': ++i_; return Class();
      case '\\': ++i_; return Escape();
      case '^':
      case '$': ++i_; return 0;
      case '*':
      case '+':
      case '?': ok_ = false; return 0;
      default: SkipChar(); return Char;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool ok_ = true;
};

// Pieces of a piecewise search hold about this much worst-case work each, so
// the deadline is looked at every few milliseconds.
constexpr double PieceWorkNs = 4e6;

// Below this much worst-case work a match runs whole without asking the
// clock: the evaluation's own paced looks at the deadline cover it.
constexpr double QuickWorkNs = 1e6;

std::string Millis(double ns) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f ms", ns / 1e6);
  return buf;
}

}  // namespace

uint64_t MaxMatchBytes(std::string_view pattern) {
  return SpanReader(pattern).Read();
}

PatternShape ShapeOf(const re2::RE2& re) {
  return {std::max(re.ProgramSize(), 1), MaxMatchBytes(re.pattern())};
}

double WorstCaseNs(size_t bytes, int program_size) {
  return double(bytes) * double(std::max(program_size, 1)) * PatternNsPerUnit;
}

bool SearchInPieces(const re2::RE2& re, std::string_view text, size_t step, uint64_t span,
                    const std::function<void()>& between) {
  step = std::max<size_t>(step, 1);
  const size_t overlap = static_cast<size_t>(std::min<uint64_t>(span, text.size()));
  for (size_t at = 0;; at += step) {
    if (at > 0) between();
    const size_t end = text.size() - at <= step + overlap ? text.size() : at + step + overlap;
    if (re.Match(re2::StringPiece(text.data(), text.size()), at, end, re2::RE2::UNANCHORED, nullptr, 0)) return true;
    if (end == text.size()) return false;
  }
}

namespace {
thread_local uint64_t compiled_here = 0;
}  // namespace

uint64_t ComputedPatternsCompiled() {
  return compiled_here;
}

ComputedPattern CompileComputed(State& st, const std::string& pattern, uint32_t pos) {
  if (auto it = st.Computed.find(pattern); it != st.Computed.end()) return it->second;
  ++compiled_here;
  st.Work(pattern.size() + 1, pos);
  re2::RE2::Options opts = PatternOptions(st.Prog.Model);
  opts.set_max_mem(std::min<int64_t>(opts.max_mem(), ModelPatternMaxMem));
  ComputedPattern c;
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (re->ok()) {
    st.Work(static_cast<uint64_t>(re->ProgramSize()) * CompileStepsPerInstruction, pos);
    c.Shape = ShapeOf(*re);
    c.Re = std::move(re);
  } else {
    c.Error = re->error();
  }
  if (st.Computed.size() < State::MaxComputedPatterns) st.Computed.emplace(pattern, c);
  return c;
}

bool SearchPattern(State& st, const re2::RE2& re, const PatternShape& shape, std::string_view text, uint32_t pos) {
  const double worst = WorstCaseNs(text.size(), shape.Size);
  if (worst > QuickWorkNs && st.Limits.Ctx) {
    if (const auto left = st.Limits.Ctx->Remaining(); left && worst > double(left->count())) {
      if (shape.Span == Unbounded)
        RaiseFault(pos, "pattern of " + std::to_string(shape.Size) + " instructions over " +
                            std::to_string(text.size()) + " bytes could take up to " + Millis(worst) +
                            ", more than the " + Millis(double(std::max<int64_t>(left->count(), 0))) +
                            " left, and its matches have no bounded length to search it in pieces");
      // Each piece's worst case about PieceWorkNs, and never less than the
      // overlap, which would make the pieces mostly overlap.
      const double per_byte = WorstCaseNs(1, shape.Size);
      const auto step = static_cast<size_t>(std::max(PieceWorkNs / per_byte, double(shape.Span)));
      return SearchInPieces(re, text, step, shape.Span, [&] { st.LookAtContext(pos); });
    }
  }
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

}  // namespace quorvane::classifier::expr
