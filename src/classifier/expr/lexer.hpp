#pragma once
// Tokens of the rule language.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::classifier::expr {

enum class Tok : uint8_t { End, Ident, Keyword, Int, Float, Str, Op, Pointer };

struct Token {
  Tok T = Tok::End;
  std::string Text;  // identifier, keyword, operator, decoded literal
  int64_t I = 0;
  double F = 0;
  uint32_t Pos = 0;
};

// The tokens of a rule text, ending with Tok::End; a fault for text that is
// no token.
std::vector<Token> Lex(std::string_view src);

}  // namespace quorvane::classifier::expr
