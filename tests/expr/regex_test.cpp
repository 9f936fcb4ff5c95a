// A pattern searched a piece at a time answers as the whole search does, and
// the length its matches may span is never under-read.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {
namespace {

TEST(ExprRegex, SpanOfAPattern) {
  struct Case {
    const char* Pattern;
    uint64_t Span;  // bytes; Unbounded for none
  };
  for (const auto& c : std::vector<Case>{
           {"abc", 12},
           {"", 0},
           {"^a$", 4},
           {R"(\ba\B\A\z)", 4},
           {"a|bcd|ef", 12},
           {"(ab)?c??", 12},
           {"a{3}", 12},
           {"a{2,5}?", 20},
           {"(?:(?:ab){2}){3}", 48},
           {"a{2,}", Unbounded},
           {"a*", Unbounded},
           {"(?:)*x", 4},
           {"a+b", Unbounded},
           {"a{,3}", 20},     // not a repetition: the literal a{,3}
           {"a{x}", 16},      // likewise
           {"[]a-c]{2}", 8},  // a ] first in a class is literal
           {"[^]]", 4},
           {"[[:alpha:]\\]x]", 4},
           {"(?i)k", 4},
           {"(?s).{1000}", 4000},
           {"(?P<n>a|b)c", 8},
           {"(?i:ab)(?-s)c", 12},
           {R"(\Qa.b\E)", 12},
           {R"(\Qa.b)", 12},
           {R"(\x{e9}\x41\pL\p{Greek}\PN\d\S\C\012)", 36},
           {"é", 4},
           {R"(\E)", Unbounded},  // not read here: left unbounded
           {"(a", Unbounded},
       }) {
    SCOPED_TRACE(c.Pattern);
    EXPECT_EQ(MaxMatchBytes(c.Pattern), c.Span);
  }
}

// Pieces of one to nine bytes, overlapping by the span, over random texts
// whose letters the patterns look for: every answer is the whole search's,
// at the ends of the text, of lines and of words too.
TEST(ExprRegex, PiecesAnswerAsTheWholeSearch) {
  const std::vector<std::string> patterns = {
      "ab",           "^ab",         "ab$",    "(?m)^ab",    "(?m)ab$", R"(\bab\b)",  R"(\Bb)",     "a.{3}b",
      "(?s)a.{0,4}b", "[a-c]{2,4}x", "(?i)K",  R"(\Qa.b\E)", "é.",      "(a|bc){2}",  R"(\x{e9}a)", "[^a]{3}",
      R"(\pL{2}\n)",  R"(^\s?$)",    "(?m)^$", R"(\Aa)",     R"(b\z)",  "x(?:a|b)?x", "(?U)a{1,3}", R"((?s)\C{3}x)",
  };
  const std::string alphabet[] = {"a", "b", "c", "x", " ", "\n", "é", "K", "."};
  std::mt19937 rng(7);
  for (const auto& pattern : patterns) {
    re2::RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    const uint64_t span = MaxMatchBytes(pattern);
    ASSERT_NE(span, Unbounded) << pattern;
    for (int t = 0; t < 300; ++t) {
      std::string text;
      const size_t len = rng() % 40;
      while (text.size() < len) text += alphabet[rng() % std::size(alphabet)];
      const bool whole = re2::RE2::PartialMatch(text, re);
      for (size_t step = 1; step < 10; ++step) {
        const bool pieces = SearchInPieces(re, text, step, span, [] {});
        ASSERT_EQ(pieces, whole) << pattern << " over \"" << text << "\" in pieces of " << step;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::classifier::expr
