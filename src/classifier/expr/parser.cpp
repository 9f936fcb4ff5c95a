// Lexer, Pratt parser and kind checker of the rule language. One pass builds
// the tree and checks the kinds it can know before evaluation.

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/scope.hpp"
#include "base/text.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

void RaiseFault(uint32_t pos, std::string msg) {
  throw Fault{std::move(msg), pos};
}

std::string_view KindName(expr::Kind k) {
  switch (k) {
    case expr::Kind::Any: return "interface {}";
    case expr::Kind::Nil: return "nil";
    case expr::Kind::Bool: return "bool";
    case expr::Kind::Int: return "int";
    case expr::Kind::Float: return "float";
    case expr::Kind::Str: return "string";
    case expr::Kind::List: return "array";
    case expr::Kind::Map: return "map";
    case expr::Kind::Duration: return "duration";
    case expr::Kind::Time: return "time";
  }
  return "?";
}

Program::~Program() = default;

namespace {

enum class Tok : uint8_t { End, Ident, Keyword, Int, Float, Str, Op, Pointer };

struct Token {
  Tok T = Tok::End;
  std::string Text;  // identifier, keyword, operator, decoded literal
  int64_t I = 0;
  double F = 0;
  uint32_t Pos = 0;
};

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
      if (out.size() >= 6 * kMaxNodes) RaiseFault(tok.Pos, "expression too large: more than 10000 nodes");
      out.push_back(std::move(tok));
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  char32_t RuneAt(size_t i) const {
    size_t j = i;
    return base::NextRune(s_, j);
  }
  void AdvanceRune() { base::NextRune(s_, i_); }
  bool IdentStartAt(size_t i) const {
    char32_t r = RuneAt(i);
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
      if (errno == ERANGE && std::isinf(v))
        RaiseFault(tok.Pos, "number literal out of range: " + std::string(s_.substr(st, i_ - st)));
      if (std::isinf(v)) RaiseFault(tok.Pos, "number literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.T = Tok::Float;
      tok.F = v;
    } else {
      errno = 0;
      unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        RaiseFault(tok.Pos, "integer literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.T = Tok::Int;
      tok.I = static_cast<int64_t>(v);
    }
    CheckAfterNumber(tok);
  }
  void CheckAfterNumber(const Token& tok) {
    if (i_ < s_.size() && IdentStartAt(i_)) RaiseFault(tok.Pos, "invalid number literal");
  }

  int Hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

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
    if (rest.starts_with("?.") && !(rest.size() > 2 && IsDigit(rest[2]))) {
      tok.Text = "?.";
      i_ += 2;
      return;
    }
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
    size_t j = i_;
    char32_t r = base::NextRune(s_, j);
    std::string shown;
    base::AppendUtf8(shown, r);
    RaiseFault(tok.Pos, "unexpected character '" + shown + "'");
  }

  std::string_view s_;
  size_t i_ = 0;
};

struct OpInfo {
  int Prec;
  bool Right;
};

bool BinaryInfo(const Token& t, OpInfo& info) {
  if (t.T != Tok::Op && t.T != Tok::Keyword) return false;
  static const std::unordered_map<std::string_view, OpInfo> table = {
      {"|", {0, false}},        {"or", {10, false}},       {"||", {10, false}},         {"and", {15, false}},
      {"&&", {15, false}},      {"==", {20, false}},       {"!=", {20, false}},         {"<", {20, false}},
      {">", {20, false}},       {">=", {20, false}},       {"<=", {20, false}},         {"in", {20, false}},
      {"matches", {20, false}}, {"contains", {20, false}}, {"startsWith", {20, false}}, {"endsWith", {20, false}},
      {"..", {25, false}},      {"+", {30, false}},        {"-", {30, false}},          {"*", {60, false}},
      {"/", {60, false}},       {"%", {60, false}},        {"**", {100, true}},         {"^", {100, true}},
      {"??", {500, false}},
  };
  auto it = table.find(t.Text);
  if (it == table.end()) return false;
  info = it->second;
  return true;
}

Bop BopOf(std::string_view s) {
  if (s == "==") return Bop::Eq;
  if (s == "!=") return Bop::Ne;
  if (s == "<") return Bop::Lt;
  if (s == ">") return Bop::Gt;
  if (s == "<=") return Bop::Le;
  if (s == ">=") return Bop::Ge;
  if (s == "in") return Bop::In;
  if (s == "matches") return Bop::Matches;
  if (s == "contains") return Bop::Contains;
  if (s == "startsWith") return Bop::StartsWith;
  if (s == "endsWith") return Bop::EndsWith;
  if (s == "..") return Bop::Range;
  if (s == "+") return Bop::Add;
  if (s == "-") return Bop::Sub;
  if (s == "*") return Bop::Mul;
  if (s == "/") return Bop::Div;
  if (s == "%") return Bop::Mod;
  return Bop::Pow;  // ** and ^
}

bool IsOrdering(Bop b) {
  return b == Bop::Lt || b == Bop::Gt || b == Bop::Le || b == Bop::Ge;
}
bool IsNegatable(std::string_view w) {
  return w == "in" || w == "matches" || w == "contains" || w == "startsWith" || w == "endsWith";
}

std::string_view OpText(Bop b) {
  static const std::string_view names[] = {"==",         "!=",       "<",  ">", "<=", ">=", "in", "matches", "contains",
                                           "startsWith", "endsWith", "..", "+", "-",  "*",  "/",  "%",       "**"};
  return names[static_cast<int>(b)];
}

bool IsNumberKind(expr::Kind k) {
  return k == expr::Kind::Int || k == expr::Kind::Float;
}

class Parser {
 public:
  Parser(Program& prog) : p_(prog) {}

  expr::Node* ParseAll() {
    toks_ = Lexer(p_.Source).Run();
    expr::Node* root = ParseSequence(nullptr);
    if (Cur().T != Tok::End) Unexpected();
    return root;
  }

 private:
  // ---- tokens
  const Token& Cur() const { return toks_[k_]; }
  const Token& Peek(size_t n = 1) const { return toks_[std::min(k_ + n, toks_.size() - 1)]; }
  bool IsOp(std::string_view s) const { return Cur().T == Tok::Op && Cur().Text == s; }
  bool IsKw(std::string_view s) const { return Cur().T == Tok::Keyword && Cur().Text == s; }
  void Next() {
    if (k_ + 1 < toks_.size()) ++k_;
  }
  [[noreturn]] void Unexpected() const {
    const Token& t = Cur();
    switch (t.T) {
      case Tok::End: RaiseFault(t.Pos, "unexpected end of expression");
      case Tok::Str: RaiseFault(t.Pos, "unexpected string literal");
      case Tok::Int:
      case Tok::Float: RaiseFault(t.Pos, "unexpected number");
      case Tok::Pointer: RaiseFault(t.Pos, "unexpected pointer #" + t.Text);
      default: RaiseFault(t.Pos, "unexpected token '" + t.Text + "'");
    }
  }
  void Expect(std::string_view s) {
    if (!IsOp(s)) Unexpected();
    Next();
  }

  // ---- nodes
  expr::Node* Node(N k, uint32_t pos, std::initializer_list<expr::Node*> kids = {}) {
    if (p_.Nodes.size() >= kMaxNodes) RaiseFault(pos, "expression too large: more than 10000 nodes");
    auto n = std::make_unique<expr::Node>();
    n->K = k;
    n->Pos = pos;
    n->Kids.assign(kids.begin(), kids.end());
    expr::Node* raw = n.get();
    p_.Nodes.push_back(std::move(n));
    return raw;
  }
  void Finish(expr::Node* n) {
    uint16_t d = 0;
    for (expr::Node* c : n->Kids)
      if (c && c->Depth > d) d = c->Depth;
    n->Depth = static_cast<uint16_t>(d + 1);
    if (n->Depth > kMaxDepth) RaiseFault(n->Pos, "expression nested too deeply");
  }

  // Depth after appending one more child to a flat node.
  void Grow(expr::Node* n, const expr::Node* added) {
    if (added->Depth + 1 > n->Depth) n->Depth = static_cast<uint16_t>(added->Depth + 1);
    if (n->Depth > kMaxDepth) RaiseFault(n->Pos, "expression nested too deeply");
  }

  // One more level of grammar nesting, counted until the returned guard goes.
  auto Nest(uint32_t pos) {
    if (++nest_ > static_cast<int>(kMaxDepth)) RaiseFault(pos, "expression nested too deeply");
    return base::ScopeExit([this] { --nest_; });
  }

  // ---- grammar
  // sequence := ( 'let' name '=' expr ';' sequence ) | expr ( ';' expr )*
  expr::Node* ParseSequence(const char* closer) {
    auto nesting = Nest(Cur().Pos);
    uint32_t pos = Cur().Pos;
    std::vector<expr::Node*> items;
    for (;;) {
      if (IsKw("let")) {
        items.push_back(ParseLet(closer));
        break;
      }
      items.push_back(ParseExpr());
      if (!IsOp(";")) break;
      Next();
      if (closer && IsOp(closer)) break;  // a trailing ';'
      if (Cur().T == Tok::End) break;
    }
    if (items.size() == 1) return items[0];
    expr::Node* n = Node(N::Seq, pos);
    n->Kids = std::move(items);
    n->Kind = n->Kids.back()->Kind;
    Finish(n);
    return n;
  }

  expr::Node* ParseLet(const char* closer) {
    uint32_t pos = Cur().Pos;
    Next();
    if (Cur().T != Tok::Ident) Unexpected();
    std::string name = Cur().Text;
    if (name == "$env") RaiseFault(Cur().Pos, "cannot redeclare $env");
    Next();
    Expect("=");
    expr::Node* value = ParseExpr();
    Expect(";");
    int slot = p_.Locals++;
    scopes_.push_back({name, slot, value->Kind});
    expr::Node* body = ParseSequence(closer);
    scopes_.pop_back();
    expr::Node* n = Node(N::Let, pos, {value, body});
    n->Slot = slot;
    n->Kind = body->Kind;
    Finish(n);
    return n;
  }

  // expr := binary ( '?' expr ':' expr )?
  expr::Node* ParseExpr() {
    auto nesting = Nest(Cur().Pos);
    expr::Node* c = ParseBinary(0);
    if (IsOp("?")) {
      uint32_t pos = Cur().Pos;
      Next();
      expr::Node* a = ParseExpr();
      Expect(":");
      expr::Node* b = ParseExpr();
      return MakeCond(pos, c, a, b);
    }
    return c;
  }

  expr::Node* MakeCond(uint32_t pos, expr::Node* c, expr::Node* a, expr::Node* b) {
    if (c->Kind != expr::Kind::Any && c->Kind != expr::Kind::Bool)
      RaiseFault(c->Pos, "non-bool expression (type " + std::string(KindName(c->Kind)) + ") used as condition");
    expr::Node* n = Node(N::Cond, pos, {c, a, b});
    n->Kind = a->Kind == b->Kind ? a->Kind : expr::Kind::Any;
    Finish(n);
    return n;
  }

  expr::Node* ParseBinary(int minp) {
    auto nesting = Nest(Cur().Pos);
    expr::Node* left = ParseUnary();
    for (;;) {
      OpInfo info{};
      bool negate = false;
      const Token* optok = &Cur();
      if (IsKw("not") && Peek().T == Tok::Keyword && IsNegatable(Peek().Text)) {
        negate = true;
        optok = &Peek();
        info = {20, false};
      } else if (!BinaryInfo(Cur(), info)) {
        break;
      }
      if (info.Prec < minp) break;
      uint32_t pos = Cur().Pos;
      std::string text = optok->Text;
      Next();
      if (negate) Next();
      if (text == "|") {
        if (Cur().T != Tok::Ident || !IsOpAt(1, "("))
          RaiseFault(Cur().Pos, "the right side of | must be a function call");
        if (left->K == N::Coalesce && !left->Paren)
          RaiseFault(pos, "?? cannot be combined with another binary operator without parentheses");
        std::string name = Cur().Text;
        uint32_t npos = Cur().Pos;
        Next();
        left = ParseCall(name, npos, left);
        left->Piped = true;
        continue;
      }
      expr::Node* right = ParseBinary(info.Right ? info.Prec : info.Prec + 1);
      if (text == "or" || text == "||" || text == "and" || text == "&&") {
        left = MakeLogic(pos, text == "or" || text == "||" ? N::Or : N::And, left, right);
      } else if (text == "??") {
        left = MakeCoalesce(pos, left, right);
      } else {
        left = MakeBinary(pos, BopOf(text), negate, left, right);
      }
    }
    return left;
  }

  bool IsOpAt(size_t n, std::string_view s) const { return Peek(n).T == Tok::Op && Peek(n).Text == s; }

  static bool IsUnparenBinary(const expr::Node* n) {
    return !n->Paren && (n->K == N::Binary || n->K == N::And || n->K == N::Or || n->K == N::Chain || n->Piped);
  }

  expr::Node* MakeCoalesce(uint32_t pos, expr::Node* l, expr::Node* r) {
    if (IsUnparenBinary(l) || IsUnparenBinary(r))
      RaiseFault(pos, "?? cannot be combined with another binary operator without parentheses");
    expr::Node* n = Node(N::Coalesce, pos, {l, r});
    if (l->Kind == expr::Kind::Nil)
      n->Kind = r->Kind;
    else if (l->Kind != expr::Kind::Any)
      n->Kind = l->Kind;
    else
      n->Kind = expr::Kind::Any;
    Finish(n);
    return n;
  }

  void NoCoalesce(uint32_t pos, const expr::Node* l, const expr::Node* r) {
    if ((l->K == N::Coalesce && !l->Paren) || (r->K == N::Coalesce && !r->Paren))
      RaiseFault(pos, "?? cannot be combined with another binary operator without parentheses");
  }

  expr::Node* MakeLogic(uint32_t pos, N k, expr::Node* l, expr::Node* r) {
    NoCoalesce(pos, l, r);
    for (expr::Node* x : {l, r})
      if (x->Kind != expr::Kind::Any && x->Kind != expr::Kind::Bool)
        RaiseFault(pos, std::string("invalid operation: ") + (k == N::And ? "and" : "or") + " (mismatched types " +
                            std::string(KindName(l->Kind)) + " and " + std::string(KindName(r->Kind)) + ")");
    if (l->K == k && !l->Paren) {
      // Chains of one logical operator stay flat, so long alternations do not nest.
      l->Kids.push_back(r);
      Grow(l, r);
      return l;
    }
    expr::Node* n = Node(k, pos, {l, r});
    n->Kind = expr::Kind::Bool;
    Finish(n);
    return n;
  }

  [[noreturn]] void Mismatch(uint32_t pos, Bop op, expr::Kind a, expr::Kind b) {
    RaiseFault(pos, "invalid operation: " + std::string(OpText(op)) + " (mismatched types " + std::string(KindName(a)) +
                        " and " + std::string(KindName(b)) + ")");
  }

  expr::Kind BinaryKind(uint32_t pos, Bop op, expr::Kind a, expr::Kind b) {
    auto any = [](expr::Kind k) { return k == expr::Kind::Any; };
    auto in_set = [](expr::Kind k, std::initializer_list<expr::Kind> set) {
      for (expr::Kind s : set)
        if (s == k) return true;
      return false;
    };
    switch (op) {
      case Bop::Eq:
      case Bop::Ne: return expr::Kind::Bool;
      case Bop::Lt:
      case Bop::Gt:
      case Bop::Le:
      case Bop::Ge: {
        std::initializer_list<expr::Kind> ok = {expr::Kind::Int, expr::Kind::Float, expr::Kind::Str, expr::Kind::Time,
                                                expr::Kind::Duration};
        if (!any(a) && !in_set(a, ok)) Mismatch(pos, op, a, b);
        if (!any(b) && !in_set(b, ok)) Mismatch(pos, op, a, b);
        if (!any(a) && !any(b) && !(IsNumberKind(a) && IsNumberKind(b)) && a != b) Mismatch(pos, op, a, b);
        return expr::Kind::Bool;
      }
      case Bop::In:
        if (!any(b) && b != expr::Kind::List && b != expr::Kind::Map && b != expr::Kind::Nil) Mismatch(pos, op, a, b);
        return expr::Kind::Bool;
      case Bop::Matches:
      case Bop::Contains:
      case Bop::StartsWith:
      case Bop::EndsWith:
        for (expr::Kind k : {a, b})
          if (!any(k) && k != expr::Kind::Str && k != expr::Kind::Nil) Mismatch(pos, op, a, b);
        return expr::Kind::Bool;
      case Bop::Range:
        for (expr::Kind k : {a, b})
          if (!any(k) && k != expr::Kind::Int) Mismatch(pos, op, a, b);
        return expr::Kind::List;
      default: break;
    }
    // Arithmetic.
    auto bit = [](expr::Kind k) { return 1u << static_cast<unsigned>(k); };
    unsigned allowed;
    switch (op) {
      case Bop::Add:
        allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float) | bit(expr::Kind::Str) | bit(expr::Kind::List) |
                  bit(expr::Kind::Duration) | bit(expr::Kind::Time);
        break;
      case Bop::Sub:
        allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float) | bit(expr::Kind::Duration) | bit(expr::Kind::Time);
        break;
      case Bop::Mul: allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float) | bit(expr::Kind::Duration); break;
      case Bop::Div: allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float); break;
      case Bop::Mod: allowed = bit(expr::Kind::Int); break;
      default: allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float); break;
    }
    if (!any(a) && !(allowed & bit(a))) Mismatch(pos, op, a, b);
    if (!any(b) && !(allowed & bit(b))) Mismatch(pos, op, a, b);
    if (any(a) || any(b)) {
      if (op == Bop::Div || op == Bop::Pow) return expr::Kind::Float;
      return expr::Kind::Any;
    }
    bool nums = IsNumberKind(a) && IsNumberKind(b);
    switch (op) {
      case Bop::Add:
        if (nums) return a == expr::Kind::Int && b == expr::Kind::Int ? expr::Kind::Int : expr::Kind::Float;
        if (a == b && (a == expr::Kind::Str || a == expr::Kind::List || a == expr::Kind::Duration)) return a;
        if ((a == expr::Kind::Time && b == expr::Kind::Duration) ||
            (a == expr::Kind::Duration && b == expr::Kind::Time))
          return expr::Kind::Time;
        break;
      case Bop::Sub:
        if (nums) return a == expr::Kind::Int && b == expr::Kind::Int ? expr::Kind::Int : expr::Kind::Float;
        if (a == expr::Kind::Time && b == expr::Kind::Time) return expr::Kind::Duration;
        if (a == expr::Kind::Time && b == expr::Kind::Duration) return expr::Kind::Time;
        if (a == expr::Kind::Duration && b == expr::Kind::Duration) return expr::Kind::Duration;
        break;
      case Bop::Mul:
        if (nums) return a == expr::Kind::Int && b == expr::Kind::Int ? expr::Kind::Int : expr::Kind::Float;
        if ((a == expr::Kind::Duration && IsNumberKind(b)) || (b == expr::Kind::Duration && IsNumberKind(a)))
          return expr::Kind::Duration;
        break;
      case Bop::Div:
        if (nums) return expr::Kind::Float;
        break;
      case Bop::Mod: return expr::Kind::Int;
      default:
        if (nums) return expr::Kind::Float;
        break;
    }
    Mismatch(pos, op, a, b);
  }

  const re2::RE2* CompileLiteralPattern(const std::string& pattern, std::string* err) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, opts);
    if (!re->ok()) {
      *err = re->error();
      return nullptr;
    }
    p_.Patterns.push_back(std::move(re));
    return p_.Patterns.back().get();
  }

  expr::Node* MakeBinary(uint32_t pos, Bop op, bool negate, expr::Node* l, expr::Node* r) {
    NoCoalesce(pos, l, r);
    if (IsOrdering(op) && !l->Paren &&
        (l->K == N::Chain || (l->K == N::Binary && IsOrdering(static_cast<Bop>(l->Op))))) {
      // a < b < c means a < b and b < c, with b evaluated once.
      expr::Node* prev = l->Kids.back();
      BinaryKind(pos, op, prev->Kind, r->Kind);
      if (l->K == N::Binary) {
        l->K = N::Chain;
        l->Ops.push_back(l->Op);
      }
      l->Ops.push_back(static_cast<uint8_t>(op));
      l->Kids.push_back(r);
      Grow(l, r);
      return l;
    }
    expr::Kind k = BinaryKind(pos, op, l->Kind, r->Kind);
    expr::Node* n = Node(N::Binary, pos, {l, r});
    n->Op = static_cast<uint8_t>(op);
    n->Negate = negate;
    n->Kind = k;
    if (op == Bop::Matches && r->K == N::Str) {
      std::string err;
      n->Re = CompileLiteralPattern(r->Str, &err);
      if (!n->Re) RaiseFault(r->Pos, "invalid regular expression: " + err);
    }
    Finish(n);
    return n;
  }

  expr::Node* ParseUnary() {
    auto nesting = Nest(Cur().Pos);
    uint32_t pos = Cur().Pos;
    if (IsKw("not") || IsOp("!")) {
      Next();
      expr::Node* x = ParseBinary(50);
      if (x->Kind != expr::Kind::Any && x->Kind != expr::Kind::Bool)
        RaiseFault(pos, "invalid operation: not (mismatched type " + std::string(KindName(x->Kind)) + ")");
      expr::Node* n = Node(N::Unary, pos, {x});
      n->Op = static_cast<uint8_t>(Uop::Not);
      n->Kind = expr::Kind::Bool;
      Finish(n);
      return n;
    }
    if (IsOp("-") || IsOp("+")) {
      bool neg = IsOp("-");
      Next();
      expr::Node* x = ParseBinary(90);
      if (x->Kind != expr::Kind::Any && x->Kind != expr::Kind::Int && x->Kind != expr::Kind::Float &&
          x->Kind != expr::Kind::Duration)
        RaiseFault(pos, std::string("invalid operation: ") + (neg ? "-" : "+") + " (mismatched type " +
                            std::string(KindName(x->Kind)) + ")");
      expr::Node* n = Node(N::Unary, pos, {x});
      n->Op = static_cast<uint8_t>(neg ? Uop::Neg : Uop::Plus);
      n->Kind = x->Kind;
      Finish(n);
      return n;
    }
    return ParsePostfix(ParsePrimary());
  }

  expr::Node* Literal(N k, uint32_t pos, expr::Kind kind) {
    expr::Node* n = Node(k, pos);
    n->Kind = kind;
    return n;
  }

  expr::Node* ParsePrimary() {
    const Token& t = Cur();
    uint32_t pos = t.Pos;
    switch (t.T) {
      case Tok::Int: {
        expr::Node* n = Literal(N::Int, pos, expr::Kind::Int);
        n->Lit = Value::Integer(t.I);
        Next();
        return n;
      }
      case Tok::Float: {
        expr::Node* n = Literal(N::Float, pos, expr::Kind::Float);
        n->Lit = Value::Real(t.F);
        Next();
        return n;
      }
      case Tok::Str: {
        expr::Node* n = Literal(N::Str, pos, expr::Kind::Str);
        n->Str = t.Text;
        n->Lit = Value::TextView(n->Str);
        Next();
        return n;
      }
      case Tok::Keyword:
        if (t.Text == "true" || t.Text == "false") {
          expr::Node* n = Literal(N::Bool, pos, expr::Kind::Bool);
          n->Lit = Value::Boolean(t.Text == "true");
          Next();
          return n;
        }
        if (t.Text == "nil") {
          Next();
          return Literal(N::Nil, pos, expr::Kind::Nil);
        }
        if (t.Text == "if") return ParseIf();
        Unexpected();
      case Tok::Pointer: {
        if (closures_.empty()) RaiseFault(pos, "cannot use pointer accessor outside predicate");
        expr::Node* n;
        if (t.Text.empty()) {
          n = Literal(N::Elem, pos, expr::Kind::Any);
        } else if (t.Text == "index") {
          n = Literal(N::ElemIndex, pos, expr::Kind::Int);
        } else {
          if (!closures_.back().Acc) RaiseFault(pos, "#acc is only available inside reduce");
          n = Literal(N::ElemAcc, pos, expr::Kind::Any);
        }
        n->Slot = static_cast<int32_t>(closures_.size()) - 1;
        Next();
        return n;
      }
      case Tok::Ident: {
        std::string name = t.Text;
        Next();
        if (IsOp("(")) return ParseCall(name, pos, nullptr);
        if (name == "$env") {
          expr::Node* n = Literal(N::EnvAll, pos, expr::Kind::Map);
          return n;
        }
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
          if (it->Name == name) {
            expr::Node* n = Literal(N::Local, pos, it->Kind);
            n->Slot = it->Slot;
            return n;
          }
        }
        int slot = VariableSlot(name);
        expr::Node* n = Literal(slot >= 0 ? N::Var : N::Ident, pos, expr::Kind::Any);
        n->Slot = slot;
        n->Str = name;
        return n;
      }
      case Tok::Op:
        if (t.Text == "(") {
          Next();
          expr::Node* inner = ParseSequence(")");
          Expect(")");
          inner->Paren = true;
          return inner;
        }
        if (t.Text == "[") return ParseList();
        if (t.Text == "{") return ParseMap();
        if (t.Text == "." && !closures_.empty() && Peek().T == Tok::Ident) {
          // .name inside a predicate is #.name
          expr::Node* e = Literal(N::Elem, pos, expr::Kind::Any);
          e->Slot = static_cast<int32_t>(closures_.size()) - 1;
          Next();
          expr::Node* n = Node(N::Member, pos, {e});
          n->Str = Cur().Text;
          expr::Node* key = Literal(N::Str, Cur().Pos, expr::Kind::Str);
          key->Str = Cur().Text;
          key->Lit = Value::TextView(key->Str);
          n->Kids.push_back(key);
          Finish(n);
          Next();
          return n;
        }
        Unexpected();
      default: Unexpected();
    }
  }

  expr::Node* ParseIf() {
    uint32_t pos = Cur().Pos;
    Next();
    expr::Node* c = ParseExpr();
    Expect("{");
    expr::Node* a = ParseSequence("}");
    Expect("}");
    if (!IsKw("else")) Unexpected();
    Next();
    expr::Node* b;
    if (IsKw("if")) {
      b = ParseIf();
    } else {
      Expect("{");
      b = ParseSequence("}");
      Expect("}");
    }
    return MakeCond(pos, c, a, b);
  }

  expr::Node* ParseList() {
    uint32_t pos = Cur().Pos;
    Next();
    expr::Node* n = Node(N::List, pos);
    while (!IsOp("]")) {
      n->Kids.push_back(ParseExpr());
      if (IsOp(",")) {
        Next();
        continue;
      }
      if (!IsOp("]")) Unexpected();
    }
    Next();
    n->Kind = expr::Kind::List;
    Finish(n);
    return n;
  }

  expr::Node* ParseMap() {
    uint32_t pos = Cur().Pos;
    Next();
    expr::Node* n = Node(N::Map, pos);
    while (!IsOp("}")) {
      const Token& kt = Cur();
      expr::Node* key;
      if (kt.T == Tok::Ident || kt.T == Tok::Keyword || kt.T == Tok::Str) {
        key = Literal(N::Str, kt.Pos, expr::Kind::Str);
        key->Str = kt.Text;
        key->Lit = Value::TextView(key->Str);
        Next();
      } else if (kt.T == Tok::Int) {
        key = Literal(N::Str, kt.Pos, expr::Kind::Str);
        key->Str = std::to_string(kt.I);
        key->Lit = Value::TextView(key->Str);
        Next();
      } else if (kt.T == Tok::Op && kt.Text == "(") {
        Next();
        key = ParseExpr();
        Expect(")");
        key->Paren = true;
      } else {
        Unexpected();
      }
      Expect(":");
      n->Kids.push_back(key);
      n->Kids.push_back(ParseExpr());
      if (IsOp(",")) {
        Next();
        continue;
      }
      if (!IsOp("}")) Unexpected();
    }
    Next();
    n->Kind = expr::Kind::Map;
    Finish(n);
    return n;
  }

  expr::Node* Member(uint32_t pos, expr::Node* obj, expr::Node* key, bool optional) {
    if (obj->Kind != expr::Kind::Any && obj->Kind != expr::Kind::Map && obj->Kind != expr::Kind::List &&
        obj->Kind != expr::Kind::Str && !(optional && obj->Kind == expr::Kind::Nil))
      RaiseFault(pos, "type " + std::string(KindName(obj->Kind)) + " has no fields or elements");
    if (obj->Kind == expr::Kind::List && key->Kind != expr::Kind::Any && key->Kind != expr::Kind::Int)
      RaiseFault(key->Pos,
                 "array elements can only be selected using an integer (got " + std::string(KindName(key->Kind)) + ")");
    if (obj->Kind == expr::Kind::Map && key->Kind != expr::Kind::Any && key->Kind != expr::Kind::Str)
      RaiseFault(key->Pos, "map keys are texts (got " + std::string(KindName(key->Kind)) + ")");
    expr::Node* n = Node(N::Member, pos, {obj, key});
    n->Optional = optional;
    n->Kind = obj->Kind == expr::Kind::Str ? expr::Kind::Str : expr::Kind::Any;
    Finish(n);
    return n;
  }

  expr::Node* ParsePostfix(expr::Node* x) {
    bool opt_chain = false;
    for (;;) {
      uint32_t pos = Cur().Pos;
      if (IsOp(".") || IsOp("?.")) {
        bool optional = IsOp("?.") || opt_chain;
        if (IsOp("?.")) opt_chain = true;
        Next();
        if (IsOp("[")) {
          if (!opt_chain) Unexpected();
          Next();
          expr::Node* key = ParseExpr();
          Expect("]");
          x = Member(pos, x, key, true);
          continue;
        }
        if (Cur().T != Tok::Ident && Cur().T != Tok::Keyword) Unexpected();
        std::string name = Cur().Text;
        uint32_t npos = Cur().Pos;
        Next();
        if (IsOp("(")) {
          x = ParseMethod(pos, x, name);
          x->Optional = optional;
          continue;
        }
        if (x->Kind == expr::Kind::List) RaiseFault(pos, "type array has no field " + name);
        expr::Node* key = Literal(N::Str, npos, expr::Kind::Str);
        key->Str = name;
        key->Lit = Value::TextView(key->Str);
        if (x->Kind == expr::Kind::Str) RaiseFault(pos, "type string has no field " + name);
        x = Member(pos, x, key, optional);
        continue;
      }
      if (IsOp("[")) {
        Next();
        expr::Node* from = nullptr;
        if (!IsOp(":")) from = ParseExpr();
        if (IsOp(":")) {
          Next();
          expr::Node* to = nullptr;
          if (!IsOp("]")) to = ParseExpr();
          Expect("]");
          x = MakeSlice(pos, x, from, to, opt_chain);
          continue;
        }
        Expect("]");
        x = Member(pos, x, from, opt_chain);
        continue;
      }
      if (IsOp("(")) RaiseFault(pos, "only functions can be called");
      return x;
    }
  }

  expr::Node* MakeSlice(uint32_t pos, expr::Node* x, expr::Node* from, expr::Node* to, bool optional) {
    if (x->Kind != expr::Kind::Any && x->Kind != expr::Kind::Str && x->Kind != expr::Kind::List &&
        !(optional && x->Kind == expr::Kind::Nil))
      RaiseFault(pos, "cannot slice " + std::string(KindName(x->Kind)));
    for (expr::Node* b : {from, to})
      if (b && b->Kind != expr::Kind::Any && b->Kind != expr::Kind::Int)
        RaiseFault(b->Pos, "non-integer slice index " + std::string(KindName(b->Kind)));
    expr::Node* n = Node(N::Slice, pos, {x, from, to});
    n->Optional = optional;
    n->Kind = x->Kind == expr::Kind::Str || x->Kind == expr::Kind::List ? x->Kind : expr::Kind::Any;
    Finish(n);
    return n;
  }

  // "(" expression, … ")" for calls whose result kind is not known at compile time.
  expr::Node* FinishPlainCall(expr::Node* n) {
    Expect("(");
    while (!IsOp(")")) {
      n->Kids.push_back(ParseExpr());
      if (IsOp(",")) {
        Next();
        continue;
      }
      if (!IsOp(")")) Unexpected();
    }
    Next();
    n->Kind = expr::Kind::Any;
    Finish(n);
    return n;
  }

  expr::Node* ParseMethod(uint32_t pos, expr::Node* recv, const std::string& name) {
    if (recv->Kind != expr::Kind::Any && recv->Kind != expr::Kind::Time && recv->Kind != expr::Kind::Duration)
      RaiseFault(pos, "type " + std::string(KindName(recv->Kind)) + " has no method " + name);
    if (!IsTimeMethod(name)) RaiseFault(pos, "unknown method " + name);
    expr::Node* n = Node(N::Method, pos, {recv});
    n->Str = name;
    return FinishPlainCall(n);
  }

  expr::Node* ParseUnknownCall(const std::string& name, uint32_t pos, expr::Node* piped) {
    expr::Node* n = Node(N::Call, pos);
    n->Slot = -1;
    n->Str = name;
    if (piped) n->Kids.push_back(piped);
    return FinishPlainCall(n);
  }

  expr::Node* ParseCall(const std::string& name, uint32_t pos, expr::Node* piped) {
    int id = BuiltinId(name);
    // No names are declared, so an unknown name reads as null: calling it is
    // an evaluation error, not a compile error.
    if (id < 0) return ParseUnknownCall(name, pos, piped);
    const Builtin& b = Builtins()[static_cast<size_t>(id)];
    expr::Node* n = Node(N::Call, pos);
    n->Slot = id;
    n->Str = name;
    if (piped) n->Kids.push_back(piped);
    Expect("(");
    while (!IsOp(")")) {
      if (static_cast<int>(n->Kids.size()) == b.Closure) {
        closures_.push_back({name == "reduce"});
        n->Frame = static_cast<int32_t>(closures_.size()) - 1;
        if (static_cast<int>(closures_.size()) > p_.Frames) p_.Frames = static_cast<int>(closures_.size());
        expr::Node* body;
        if (IsOp("{")) {
          Next();
          body = ParseSequence("}");
          Expect("}");
        } else {
          body = ParseExpr();
        }
        closures_.pop_back();
        n->Kids.push_back(body);
      } else {
        n->Kids.push_back(ParseExpr());
      }
      if (IsOp(",")) {
        Next();
        continue;
      }
      if (!IsOp(")")) Unexpected();
    }
    Next();
    int argc = static_cast<int>(n->Kids.size());
    bool added = name == "icontains" || name == "match" || name == "imatch";
    if (!added && (argc < b.MinArgs || (b.MaxArgs >= 0 && argc > b.MaxArgs))) {
      if (b.MinArgs == b.MaxArgs)
        RaiseFault(pos, "invalid number of arguments for " + name + " (expected " + std::to_string(b.MinArgs) +
                            ", got " + std::to_string(argc) + ")");
      RaiseFault(pos, "invalid number of arguments for " + name + " (got " + std::to_string(argc) + ")");
    }
    if (b.Closure >= 0 && argc > b.Closure && n->Frame < 0) RaiseFault(pos, "predicate of " + name + " missing");
    static const std::string_view kBoolPredicates[] = {"all",  "none",      "any",      "one",           "filter",
                                                       "find", "findIndex", "findLast", "findLastIndex", "count"};
    bool wants_bool = false;
    for (auto w : kBoolPredicates) wants_bool = wants_bool || w == name;
    if (wants_bool && argc > b.Closure) {
      const expr::Node* body = n->Kids[static_cast<size_t>(b.Closure)];
      if (body->Kind != expr::Kind::Any && body->Kind != expr::Kind::Bool)
        RaiseFault(body->Pos, "predicate should return boolean (got " + std::string(KindName(body->Kind)) + ")");
    }
    if ((name == "match" || name == "imatch") && argc == 2 && n->Kids[1]->K == N::Str) {
      // The pattern is fixed: compile it once; a bad one still fails each evaluation.
      std::string pattern = (name == "imatch" ? "(?i)" : "") + n->Kids[1]->Str;
      n->Re = CompileLiteralPattern(pattern, &n->ReErr);
      n->ReChecked = true;
    }
    n->Kind = b.Result;
    Finish(n);
    return n;
  }

  struct Scope {
    std::string Name;
    int Slot;
    expr::Kind Kind;
  };
  struct ClosureCtx {
    bool Acc;
  };

  Program& p_;
  std::vector<Token> toks_;
  size_t k_ = 0;
  int nest_ = 0;
  std::vector<Scope> scopes_;
  std::vector<ClosureCtx> closures_;
};

std::string Position(std::string_view src, uint32_t pos) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return "(" + std::to_string(line) + ":" + std::to_string(col) + ")";
}

}  // namespace

// Messages may quote values of the message (a body that is no number, say);
// keep log lines short.
constexpr size_t kMaxMessage = 512;

std::string FaultText(std::string_view src, const expr::Fault& f) {
  if (f.Msg.size() <= kMaxMessage) return f.Msg + " " + Position(src, f.Pos);
  size_t cut = kMaxMessage;
  while (cut > 0 && (static_cast<unsigned char>(f.Msg[cut]) & 0xC0) == 0x80) --cut;
  return f.Msg.substr(0, cut) + "... " + Position(src, f.Pos);
}

Result<std::shared_ptr<const Program>> CompileSignature(std::string_view source) {
  auto prog = std::make_shared<Program>();
  prog->Source = std::string(source);
  try {
    Parser parser(*prog);
    prog->Root = parser.ParseAll();
    expr::Kind k = prog->Root->Kind;
    if (k != expr::Kind::Any && k != expr::Kind::Bool)
      RaiseFault(prog->Root->Pos, "expected bool, but got " + std::string(KindName(k)));
  } catch (const expr::Fault& f) {
    return base::FailWrap(base::Error(FaultText(prog->Source, f), base::ErrorKind::Validation), "compile rule");
  } catch (const std::bad_alloc&) {
    return base::FailWrap(base::Error("out of memory"), "compile rule");
  } catch (const std::exception& e) {
    return base::FailWrap(base::Error(e.what()), "compile rule");
  }
  return std::shared_ptr<const Program>(std::move(prog));
}

}  // namespace quorvane::classifier::expr
