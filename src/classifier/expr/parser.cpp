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

void fault(uint32_t pos, std::string msg) {
  throw Fault{std::move(msg), pos};
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Any: return "interface {}";
    case Kind::Nil: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "string";
    case Kind::List: return "array";
    case Kind::Map: return "map";
    case Kind::Duration: return "duration";
    case Kind::Time: return "time";
  }
  return "?";
}

Program::~Program() = default;

namespace {

enum class T : uint8_t { End, Ident, Keyword, Int, Float, Str, Op, Pointer };

struct Token {
  T t = T::End;
  std::string text;  // identifier, keyword, operator, decoded literal
  int64_t i = 0;
  double f = 0;
  uint32_t pos = 0;
};

bool is_reserved(std::string_view w) {
  static const std::string_view words[] = {"true",    "false",    "nil",        "not",      "and", "or", "in",
                                           "matches", "contains", "startsWith", "endsWith", "let", "if", "else"};
  for (auto x : words)
    if (x == w) return true;
  return false;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_space();
      Token tok;
      tok.pos = static_cast<uint32_t>(i_);
      if (i_ >= s_.size()) {
        out.push_back(tok);
        return out;
      }
      char c = s_[i_];
      if (is_digit(c)) {
        number(tok);
      } else if (c == '"' || c == '\'' || c == '`') {
        tok.t = T::Str;
        tok.text = quoted();
      } else if ((c == 'b' || c == 'B') && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\'')) {
        // Byte strings hold the same bytes as texts here.
        ++i_;
        tok.t = T::Str;
        tok.text = quoted();
      } else if (c == '#') {
        ++i_;
        size_t st = i_;
        while (i_ < s_.size() && ident_char_at(i_)) advance_rune();
        tok.t = T::Pointer;
        tok.text = std::string(s_.substr(st, i_ - st));
        if (!tok.text.empty() && tok.text != "index" && tok.text != "acc")
          fault(tok.pos, "unknown pointer #" + tok.text);
      } else if (ident_start_at(i_)) {
        size_t st = i_;
        while (i_ < s_.size() && ident_char_at(i_)) advance_rune();
        tok.text = std::string(s_.substr(st, i_ - st));
        tok.t = is_reserved(tok.text) ? T::Keyword : T::Ident;
      } else {
        op(tok);
      }
      // No rule within the node limit needs this many tokens; stop before a
      // huge text costs memory.
      if (out.size() >= 6 * kMaxNodes) fault(tok.pos, "expression too large: more than 10000 nodes");
      out.push_back(std::move(tok));
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  char32_t rune_at(size_t i) const {
    size_t j = i;
    return base::NextRune(s_, j);
  }
  void advance_rune() { base::NextRune(s_, i_); }
  bool ident_start_at(size_t i) const {
    char32_t r = rune_at(i);
    return r == '_' || r == '$' || (r < 0x80 ? ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') : is_letter_rune(r));
  }
  bool ident_char_at(size_t i) const {
    char32_t r = rune_at(i);
    if (r < 0x80)
      return r == '_' || r == '$' || is_digit(static_cast<char>(r)) || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
    return is_letter_rune(r) || is_digit_rune(r);
  }

  void skip_space() {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) fault(static_cast<uint32_t>(i_), "unclosed comment");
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

  void number(Token& tok) {
    size_t st = i_;
    auto digits = [&](auto ok) {
      std::string d;
      bool last_us = true;  // no leading underscore
      while (i_ < s_.size() && (ok(s_[i_]) || s_[i_] == '_')) {
        if (s_[i_] == '_') {
          if (last_us) fault(static_cast<uint32_t>(i_), "invalid number literal");
          last_us = true;
        } else {
          d.push_back(s_[i_]);
          last_us = false;
        }
        ++i_;
      }
      if (!d.empty() && last_us) fault(static_cast<uint32_t>(i_ - 1), "invalid number literal");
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
      if (d.empty()) fault(tok.pos, "invalid number literal");
      errno = 0;
      char* end = nullptr;
      unsigned long long v = std::strtoull(d.c_str(), &end, base);
      if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        fault(tok.pos, "integer literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.t = T::Int;
      tok.i = static_cast<int64_t>(v);
      check_after_number(tok);
      return;
    }
    std::string text = digits(is_digit);
    bool real = false;
    // A decimal point needs no digits after it (1. and 1.e3 are reals); two
    // dots are the range operator.
    if (i_ < s_.size() && s_[i_] == '.' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '.')) {
      ++i_;
      text.push_back('.');
      text += digits(is_digit);
      real = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_;
      std::string e = "e";
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) e.push_back(s_[i_++]);
      std::string ed = digits(is_digit);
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
        fault(tok.pos, "number literal out of range: " + std::string(s_.substr(st, i_ - st)));
      if (std::isinf(v)) fault(tok.pos, "number literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.t = T::Float;
      tok.f = v;
    } else {
      errno = 0;
      unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        fault(tok.pos, "integer literal out of range: " + std::string(s_.substr(st, i_ - st)));
      tok.t = T::Int;
      tok.i = static_cast<int64_t>(v);
    }
    check_after_number(tok);
  }
  void check_after_number(const Token& tok) {
    if (i_ < s_.size() && ident_start_at(i_)) fault(tok.pos, "invalid number literal");
  }

  int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  std::string quoted() {
    char q = s_[i_];
    uint32_t start = static_cast<uint32_t>(i_);
    ++i_;
    std::string out;
    if (q == '`') {
      size_t end = s_.find('`', i_);
      if (end == std::string_view::npos) fault(start, "literal not terminated");
      out = std::string(s_.substr(i_, end - i_));
      i_ = end + 1;
      return out;
    }
    for (;;) {
      if (i_ >= s_.size() || s_[i_] == '\n') fault(start, "literal not terminated");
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
      if (i_ >= s_.size()) fault(start, "literal not terminated");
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
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '7') fault(epos, "invalid escape sequence");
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
            int h = i_ < s_.size() ? hexval(s_[i_]) : -1;
            if (h < 0) fault(epos, "invalid escape sequence");
            v = v * 16 + static_cast<uint32_t>(h);
            ++i_;
          }
          if (n == 2) {
            out.push_back(static_cast<char>(v));
          } else {
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) fault(epos, "invalid escape sequence");
            base::append_utf8(out, v);
          }
          break;
        }
        default: fault(epos, "invalid escape sequence");
      }
    }
  }

  void op(Token& tok) {
    static const std::string_view two[] = {"**", "??", "..", "==", "!=", "<=", ">=", "&&", "||"};
    tok.t = T::Op;
    std::string_view rest = s_.substr(i_);
    if (rest.starts_with("?.") && !(rest.size() > 2 && is_digit(rest[2]))) {
      tok.text = "?.";
      i_ += 2;
      return;
    }
    for (auto t : two) {
      if (rest.starts_with(t)) {
        tok.text = std::string(t);
        i_ += 2;
        return;
      }
    }
    char c = s_[i_];
    if (std::string_view("+-*/%^<>!?:.,()[]{}|;=").find(c) != std::string_view::npos) {
      tok.text = std::string(1, c);
      ++i_;
      return;
    }
    size_t j = i_;
    char32_t r = base::NextRune(s_, j);
    std::string shown;
    base::append_utf8(shown, r);
    fault(tok.pos, "unexpected character '" + shown + "'");
  }

  std::string_view s_;
  size_t i_ = 0;
};

struct OpInfo {
  int prec;
  bool right;
};

bool binary_info(const Token& t, OpInfo& info) {
  if (t.t != T::Op && t.t != T::Keyword) return false;
  static const std::unordered_map<std::string_view, OpInfo> table = {
      {"|", {0, false}},        {"or", {10, false}},       {"||", {10, false}},         {"and", {15, false}},
      {"&&", {15, false}},      {"==", {20, false}},       {"!=", {20, false}},         {"<", {20, false}},
      {">", {20, false}},       {">=", {20, false}},       {"<=", {20, false}},         {"in", {20, false}},
      {"matches", {20, false}}, {"contains", {20, false}}, {"startsWith", {20, false}}, {"endsWith", {20, false}},
      {"..", {25, false}},      {"+", {30, false}},        {"-", {30, false}},          {"*", {60, false}},
      {"/", {60, false}},       {"%", {60, false}},        {"**", {100, true}},         {"^", {100, true}},
      {"??", {500, false}},
  };
  auto it = table.find(t.text);
  if (it == table.end()) return false;
  info = it->second;
  return true;
}

Bop bop_of(std::string_view s) {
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

bool is_ordering(Bop b) {
  return b == Bop::Lt || b == Bop::Gt || b == Bop::Le || b == Bop::Ge;
}
bool is_negatable(std::string_view w) {
  return w == "in" || w == "matches" || w == "contains" || w == "startsWith" || w == "endsWith";
}

std::string_view op_text(Bop b) {
  static const std::string_view names[] = {"==",         "!=",       "<",  ">", "<=", ">=", "in", "matches", "contains",
                                           "startsWith", "endsWith", "..", "+", "-",  "*",  "/",  "%",       "**"};
  return names[static_cast<int>(b)];
}

bool is_number_kind(Kind k) {
  return k == Kind::Int || k == Kind::Float;
}

class Parser {
 public:
  Parser(Program& prog) : p_(prog) {}

  Node* parse_all() {
    toks_ = Lexer(p_.source).run();
    Node* root = parse_sequence(nullptr);
    if (cur().t != T::End) unexpected();
    return root;
  }

 private:
  // ---- tokens
  const Token& cur() const { return toks_[k_]; }
  const Token& peek(size_t n = 1) const { return toks_[std::min(k_ + n, toks_.size() - 1)]; }
  bool is_op(std::string_view s) const { return cur().t == T::Op && cur().text == s; }
  bool is_kw(std::string_view s) const { return cur().t == T::Keyword && cur().text == s; }
  void next() {
    if (k_ + 1 < toks_.size()) ++k_;
  }
  [[noreturn]] void unexpected() const {
    const Token& t = cur();
    switch (t.t) {
      case T::End: fault(t.pos, "unexpected end of expression");
      case T::Str: fault(t.pos, "unexpected string literal");
      case T::Int:
      case T::Float: fault(t.pos, "unexpected number");
      case T::Pointer: fault(t.pos, "unexpected pointer #" + t.text);
      default: fault(t.pos, "unexpected token '" + t.text + "'");
    }
  }
  void expect(std::string_view s) {
    if (!is_op(s)) unexpected();
    next();
  }

  // ---- nodes
  Node* node(N k, uint32_t pos, std::initializer_list<Node*> kids = {}) {
    if (p_.nodes.size() >= kMaxNodes) fault(pos, "expression too large: more than 10000 nodes");
    auto n = std::make_unique<Node>();
    n->k = k;
    n->pos = pos;
    n->kids.assign(kids.begin(), kids.end());
    Node* raw = n.get();
    p_.nodes.push_back(std::move(n));
    return raw;
  }
  void finish(Node* n) {
    uint16_t d = 0;
    for (Node* c : n->kids)
      if (c && c->depth > d) d = c->depth;
    n->depth = static_cast<uint16_t>(d + 1);
    if (n->depth > kMaxDepth) fault(n->pos, "expression nested too deeply");
  }

  // Depth after appending one more child to a flat node.
  void grow(Node* n, const Node* added) {
    if (added->depth + 1 > n->depth) n->depth = static_cast<uint16_t>(added->depth + 1);
    if (n->depth > kMaxDepth) fault(n->pos, "expression nested too deeply");
  }

  // One more level of grammar nesting, counted until the returned guard goes.
  auto Nest(uint32_t pos) {
    if (++nest_ > static_cast<int>(kMaxDepth)) fault(pos, "expression nested too deeply");
    return base::ScopeExit([this] { --nest_; });
  }

  // ---- grammar
  // sequence := ( 'let' name '=' expr ';' sequence ) | expr ( ';' expr )*
  Node* parse_sequence(const char* closer) {
    auto nesting = Nest(cur().pos);
    uint32_t pos = cur().pos;
    std::vector<Node*> items;
    for (;;) {
      if (is_kw("let")) {
        items.push_back(parse_let(closer));
        break;
      }
      items.push_back(parse_expr());
      if (!is_op(";")) break;
      next();
      if (closer && is_op(closer)) break;  // a trailing ';'
      if (cur().t == T::End) break;
    }
    if (items.size() == 1) return items[0];
    Node* n = node(N::Seq, pos);
    n->kids = std::move(items);
    n->kind = n->kids.back()->kind;
    finish(n);
    return n;
  }

  Node* parse_let(const char* closer) {
    uint32_t pos = cur().pos;
    next();
    if (cur().t != T::Ident) unexpected();
    std::string name = cur().text;
    if (name == "$env") fault(cur().pos, "cannot redeclare $env");
    next();
    expect("=");
    Node* value = parse_expr();
    expect(";");
    int slot = p_.locals++;
    scopes_.push_back({name, slot, value->kind});
    Node* body = parse_sequence(closer);
    scopes_.pop_back();
    Node* n = node(N::Let, pos, {value, body});
    n->slot = slot;
    n->kind = body->kind;
    finish(n);
    return n;
  }

  // expr := binary ( '?' expr ':' expr )?
  Node* parse_expr() {
    auto nesting = Nest(cur().pos);
    Node* c = parse_binary(0);
    if (is_op("?")) {
      uint32_t pos = cur().pos;
      next();
      Node* a = parse_expr();
      expect(":");
      Node* b = parse_expr();
      return make_cond(pos, c, a, b);
    }
    return c;
  }

  Node* make_cond(uint32_t pos, Node* c, Node* a, Node* b) {
    if (c->kind != Kind::Any && c->kind != Kind::Bool)
      fault(c->pos, "non-bool expression (type " + std::string(kind_name(c->kind)) + ") used as condition");
    Node* n = node(N::Cond, pos, {c, a, b});
    n->kind = a->kind == b->kind ? a->kind : Kind::Any;
    finish(n);
    return n;
  }

  Node* parse_binary(int minp) {
    auto nesting = Nest(cur().pos);
    Node* left = parse_unary();
    for (;;) {
      OpInfo info{};
      bool negate = false;
      const Token* optok = &cur();
      if (is_kw("not") && peek().t == T::Keyword && is_negatable(peek().text)) {
        negate = true;
        optok = &peek();
        info = {20, false};
      } else if (!binary_info(cur(), info)) {
        break;
      }
      if (info.prec < minp) break;
      uint32_t pos = cur().pos;
      std::string text = optok->text;
      next();
      if (negate) next();
      if (text == "|") {
        if (cur().t != T::Ident || !is_op_at(1, "(")) fault(cur().pos, "the right side of | must be a function call");
        if (left->k == N::Coalesce && !left->paren)
          fault(pos, "?? cannot be combined with another binary operator without parentheses");
        std::string name = cur().text;
        uint32_t npos = cur().pos;
        next();
        left = parse_call(name, npos, left);
        left->piped = true;
        continue;
      }
      Node* right = parse_binary(info.right ? info.prec : info.prec + 1);
      if (text == "or" || text == "||" || text == "and" || text == "&&") {
        left = make_logic(pos, text == "or" || text == "||" ? N::Or : N::And, left, right);
      } else if (text == "??") {
        left = make_coalesce(pos, left, right);
      } else {
        left = make_binary(pos, bop_of(text), negate, left, right);
      }
    }
    return left;
  }

  bool is_op_at(size_t n, std::string_view s) const { return peek(n).t == T::Op && peek(n).text == s; }

  static bool is_unparen_binary(const Node* n) {
    return !n->paren && (n->k == N::Binary || n->k == N::And || n->k == N::Or || n->k == N::Chain || n->piped);
  }

  Node* make_coalesce(uint32_t pos, Node* l, Node* r) {
    if (is_unparen_binary(l) || is_unparen_binary(r))
      fault(pos, "?? cannot be combined with another binary operator without parentheses");
    Node* n = node(N::Coalesce, pos, {l, r});
    if (l->kind == Kind::Nil)
      n->kind = r->kind;
    else if (l->kind != Kind::Any)
      n->kind = l->kind;
    else
      n->kind = Kind::Any;
    finish(n);
    return n;
  }

  void no_coalesce(uint32_t pos, const Node* l, const Node* r) {
    if ((l->k == N::Coalesce && !l->paren) || (r->k == N::Coalesce && !r->paren))
      fault(pos, "?? cannot be combined with another binary operator without parentheses");
  }

  Node* make_logic(uint32_t pos, N k, Node* l, Node* r) {
    no_coalesce(pos, l, r);
    for (Node* x : {l, r})
      if (x->kind != Kind::Any && x->kind != Kind::Bool)
        fault(pos, std::string("invalid operation: ") + (k == N::And ? "and" : "or") + " (mismatched types " +
                       std::string(kind_name(l->kind)) + " and " + std::string(kind_name(r->kind)) + ")");
    if (l->k == k && !l->paren) {
      // Chains of one logical operator stay flat, so long alternations do not nest.
      l->kids.push_back(r);
      grow(l, r);
      return l;
    }
    Node* n = node(k, pos, {l, r});
    n->kind = Kind::Bool;
    finish(n);
    return n;
  }

  [[noreturn]] void mismatch(uint32_t pos, Bop op, Kind a, Kind b) {
    fault(pos, "invalid operation: " + std::string(op_text(op)) + " (mismatched types " + std::string(kind_name(a)) +
                   " and " + std::string(kind_name(b)) + ")");
  }

  Kind binary_kind(uint32_t pos, Bop op, Kind a, Kind b) {
    auto any = [](Kind k) { return k == Kind::Any; };
    auto in_set = [](Kind k, std::initializer_list<Kind> set) {
      for (Kind s : set)
        if (s == k) return true;
      return false;
    };
    switch (op) {
      case Bop::Eq:
      case Bop::Ne: return Kind::Bool;
      case Bop::Lt:
      case Bop::Gt:
      case Bop::Le:
      case Bop::Ge: {
        std::initializer_list<Kind> ok = {Kind::Int, Kind::Float, Kind::Str, Kind::Time, Kind::Duration};
        if (!any(a) && !in_set(a, ok)) mismatch(pos, op, a, b);
        if (!any(b) && !in_set(b, ok)) mismatch(pos, op, a, b);
        if (!any(a) && !any(b) && !(is_number_kind(a) && is_number_kind(b)) && a != b) mismatch(pos, op, a, b);
        return Kind::Bool;
      }
      case Bop::In:
        if (!any(b) && b != Kind::List && b != Kind::Map && b != Kind::Nil) mismatch(pos, op, a, b);
        return Kind::Bool;
      case Bop::Matches:
      case Bop::Contains:
      case Bop::StartsWith:
      case Bop::EndsWith:
        for (Kind k : {a, b})
          if (!any(k) && k != Kind::Str && k != Kind::Nil) mismatch(pos, op, a, b);
        return Kind::Bool;
      case Bop::Range:
        for (Kind k : {a, b})
          if (!any(k) && k != Kind::Int) mismatch(pos, op, a, b);
        return Kind::List;
      default: break;
    }
    // Arithmetic.
    auto bit = [](Kind k) { return 1u << static_cast<unsigned>(k); };
    unsigned allowed;
    switch (op) {
      case Bop::Add:
        allowed = bit(Kind::Int) | bit(Kind::Float) | bit(Kind::Str) | bit(Kind::List) | bit(Kind::Duration) |
                  bit(Kind::Time);
        break;
      case Bop::Sub: allowed = bit(Kind::Int) | bit(Kind::Float) | bit(Kind::Duration) | bit(Kind::Time); break;
      case Bop::Mul: allowed = bit(Kind::Int) | bit(Kind::Float) | bit(Kind::Duration); break;
      case Bop::Div: allowed = bit(Kind::Int) | bit(Kind::Float); break;
      case Bop::Mod: allowed = bit(Kind::Int); break;
      default: allowed = bit(Kind::Int) | bit(Kind::Float); break;
    }
    if (!any(a) && !(allowed & bit(a))) mismatch(pos, op, a, b);
    if (!any(b) && !(allowed & bit(b))) mismatch(pos, op, a, b);
    if (any(a) || any(b)) {
      if (op == Bop::Div || op == Bop::Pow) return Kind::Float;
      return Kind::Any;
    }
    bool nums = is_number_kind(a) && is_number_kind(b);
    switch (op) {
      case Bop::Add:
        if (nums) return a == Kind::Int && b == Kind::Int ? Kind::Int : Kind::Float;
        if (a == b && (a == Kind::Str || a == Kind::List || a == Kind::Duration)) return a;
        if ((a == Kind::Time && b == Kind::Duration) || (a == Kind::Duration && b == Kind::Time)) return Kind::Time;
        break;
      case Bop::Sub:
        if (nums) return a == Kind::Int && b == Kind::Int ? Kind::Int : Kind::Float;
        if (a == Kind::Time && b == Kind::Time) return Kind::Duration;
        if (a == Kind::Time && b == Kind::Duration) return Kind::Time;
        if (a == Kind::Duration && b == Kind::Duration) return Kind::Duration;
        break;
      case Bop::Mul:
        if (nums) return a == Kind::Int && b == Kind::Int ? Kind::Int : Kind::Float;
        if ((a == Kind::Duration && is_number_kind(b)) || (b == Kind::Duration && is_number_kind(a)))
          return Kind::Duration;
        break;
      case Bop::Div:
        if (nums) return Kind::Float;
        break;
      case Bop::Mod: return Kind::Int;
      default:
        if (nums) return Kind::Float;
        break;
    }
    mismatch(pos, op, a, b);
  }

  const re2::RE2* compile_literal_pattern(const std::string& pattern, std::string* err) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, opts);
    if (!re->ok()) {
      *err = re->error();
      return nullptr;
    }
    p_.patterns.push_back(std::move(re));
    return p_.patterns.back().get();
  }

  Node* make_binary(uint32_t pos, Bop op, bool negate, Node* l, Node* r) {
    no_coalesce(pos, l, r);
    if (is_ordering(op) && !l->paren &&
        (l->k == N::Chain || (l->k == N::Binary && is_ordering(static_cast<Bop>(l->op))))) {
      // a < b < c means a < b and b < c, with b evaluated once.
      Node* prev = l->kids.back();
      binary_kind(pos, op, prev->kind, r->kind);
      if (l->k == N::Binary) {
        l->k = N::Chain;
        l->ops.push_back(l->op);
      }
      l->ops.push_back(static_cast<uint8_t>(op));
      l->kids.push_back(r);
      grow(l, r);
      return l;
    }
    Kind k = binary_kind(pos, op, l->kind, r->kind);
    Node* n = node(N::Binary, pos, {l, r});
    n->op = static_cast<uint8_t>(op);
    n->negate = negate;
    n->kind = k;
    if (op == Bop::Matches && r->k == N::Str) {
      std::string err;
      n->re = compile_literal_pattern(r->str, &err);
      if (!n->re) fault(r->pos, "invalid regular expression: " + err);
    }
    finish(n);
    return n;
  }

  Node* parse_unary() {
    auto nesting = Nest(cur().pos);
    uint32_t pos = cur().pos;
    if (is_kw("not") || is_op("!")) {
      next();
      Node* x = parse_binary(50);
      if (x->kind != Kind::Any && x->kind != Kind::Bool)
        fault(pos, "invalid operation: not (mismatched type " + std::string(kind_name(x->kind)) + ")");
      Node* n = node(N::Unary, pos, {x});
      n->op = static_cast<uint8_t>(Uop::Not);
      n->kind = Kind::Bool;
      finish(n);
      return n;
    }
    if (is_op("-") || is_op("+")) {
      bool neg = is_op("-");
      next();
      Node* x = parse_binary(90);
      if (x->kind != Kind::Any && x->kind != Kind::Int && x->kind != Kind::Float && x->kind != Kind::Duration)
        fault(pos, std::string("invalid operation: ") + (neg ? "-" : "+") + " (mismatched type " +
                       std::string(kind_name(x->kind)) + ")");
      Node* n = node(N::Unary, pos, {x});
      n->op = static_cast<uint8_t>(neg ? Uop::Neg : Uop::Plus);
      n->kind = x->kind;
      finish(n);
      return n;
    }
    return parse_postfix(parse_primary());
  }

  Node* literal(N k, uint32_t pos, Kind kind) {
    Node* n = node(k, pos);
    n->kind = kind;
    return n;
  }

  Node* parse_primary() {
    const Token& t = cur();
    uint32_t pos = t.pos;
    switch (t.t) {
      case T::Int: {
        Node* n = literal(N::Int, pos, Kind::Int);
        n->lit = Value::integer(t.i);
        next();
        return n;
      }
      case T::Float: {
        Node* n = literal(N::Float, pos, Kind::Float);
        n->lit = Value::real(t.f);
        next();
        return n;
      }
      case T::Str: {
        Node* n = literal(N::Str, pos, Kind::Str);
        n->str = t.text;
        n->lit = Value::text_view(n->str);
        next();
        return n;
      }
      case T::Keyword:
        if (t.text == "true" || t.text == "false") {
          Node* n = literal(N::Bool, pos, Kind::Bool);
          n->lit = Value::boolean(t.text == "true");
          next();
          return n;
        }
        if (t.text == "nil") {
          next();
          return literal(N::Nil, pos, Kind::Nil);
        }
        if (t.text == "if") return parse_if();
        unexpected();
      case T::Pointer: {
        if (closures_.empty()) fault(pos, "cannot use pointer accessor outside predicate");
        Node* n;
        if (t.text.empty()) {
          n = literal(N::Elem, pos, Kind::Any);
        } else if (t.text == "index") {
          n = literal(N::ElemIndex, pos, Kind::Int);
        } else {
          if (!closures_.back().acc) fault(pos, "#acc is only available inside reduce");
          n = literal(N::ElemAcc, pos, Kind::Any);
        }
        n->slot = static_cast<int32_t>(closures_.size()) - 1;
        next();
        return n;
      }
      case T::Ident: {
        std::string name = t.text;
        next();
        if (is_op("(")) return parse_call(name, pos, nullptr);
        if (name == "$env") {
          Node* n = literal(N::EnvAll, pos, Kind::Map);
          return n;
        }
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
          if (it->name == name) {
            Node* n = literal(N::Local, pos, it->kind);
            n->slot = it->slot;
            return n;
          }
        }
        int slot = variable_slot(name);
        Node* n = literal(slot >= 0 ? N::Var : N::Ident, pos, Kind::Any);
        n->slot = slot;
        n->str = name;
        return n;
      }
      case T::Op:
        if (t.text == "(") {
          next();
          Node* inner = parse_sequence(")");
          expect(")");
          inner->paren = true;
          return inner;
        }
        if (t.text == "[") return parse_list();
        if (t.text == "{") return parse_map();
        if (t.text == "." && !closures_.empty() && peek().t == T::Ident) {
          // .name inside a predicate is #.name
          Node* e = literal(N::Elem, pos, Kind::Any);
          e->slot = static_cast<int32_t>(closures_.size()) - 1;
          next();
          Node* n = node(N::Member, pos, {e});
          n->str = cur().text;
          Node* key = literal(N::Str, cur().pos, Kind::Str);
          key->str = cur().text;
          key->lit = Value::text_view(key->str);
          n->kids.push_back(key);
          finish(n);
          next();
          return n;
        }
        unexpected();
      default: unexpected();
    }
  }

  Node* parse_if() {
    uint32_t pos = cur().pos;
    next();
    Node* c = parse_expr();
    expect("{");
    Node* a = parse_sequence("}");
    expect("}");
    if (!is_kw("else")) unexpected();
    next();
    Node* b;
    if (is_kw("if")) {
      b = parse_if();
    } else {
      expect("{");
      b = parse_sequence("}");
      expect("}");
    }
    return make_cond(pos, c, a, b);
  }

  Node* parse_list() {
    uint32_t pos = cur().pos;
    next();
    Node* n = node(N::List, pos);
    while (!is_op("]")) {
      n->kids.push_back(parse_expr());
      if (is_op(",")) {
        next();
        continue;
      }
      if (!is_op("]")) unexpected();
    }
    next();
    n->kind = Kind::List;
    finish(n);
    return n;
  }

  Node* parse_map() {
    uint32_t pos = cur().pos;
    next();
    Node* n = node(N::Map, pos);
    while (!is_op("}")) {
      const Token& kt = cur();
      Node* key;
      if (kt.t == T::Ident || kt.t == T::Keyword || kt.t == T::Str) {
        key = literal(N::Str, kt.pos, Kind::Str);
        key->str = kt.text;
        key->lit = Value::text_view(key->str);
        next();
      } else if (kt.t == T::Int) {
        key = literal(N::Str, kt.pos, Kind::Str);
        key->str = std::to_string(kt.i);
        key->lit = Value::text_view(key->str);
        next();
      } else if (kt.t == T::Op && kt.text == "(") {
        next();
        key = parse_expr();
        expect(")");
        key->paren = true;
      } else {
        unexpected();
      }
      expect(":");
      n->kids.push_back(key);
      n->kids.push_back(parse_expr());
      if (is_op(",")) {
        next();
        continue;
      }
      if (!is_op("}")) unexpected();
    }
    next();
    n->kind = Kind::Map;
    finish(n);
    return n;
  }

  Node* member(uint32_t pos, Node* obj, Node* key, bool optional) {
    if (obj->kind != Kind::Any && obj->kind != Kind::Map && obj->kind != Kind::List && obj->kind != Kind::Str &&
        !(optional && obj->kind == Kind::Nil))
      fault(pos, "type " + std::string(kind_name(obj->kind)) + " has no fields or elements");
    if (obj->kind == Kind::List && key->kind != Kind::Any && key->kind != Kind::Int)
      fault(key->pos,
            "array elements can only be selected using an integer (got " + std::string(kind_name(key->kind)) + ")");
    if (obj->kind == Kind::Map && key->kind != Kind::Any && key->kind != Kind::Str)
      fault(key->pos, "map keys are texts (got " + std::string(kind_name(key->kind)) + ")");
    Node* n = node(N::Member, pos, {obj, key});
    n->optional = optional;
    n->kind = obj->kind == Kind::Str ? Kind::Str : Kind::Any;
    finish(n);
    return n;
  }

  Node* parse_postfix(Node* x) {
    bool opt_chain = false;
    for (;;) {
      uint32_t pos = cur().pos;
      if (is_op(".") || is_op("?.")) {
        bool optional = is_op("?.") || opt_chain;
        if (is_op("?.")) opt_chain = true;
        next();
        if (is_op("[")) {
          if (!opt_chain) unexpected();
          next();
          Node* key = parse_expr();
          expect("]");
          x = member(pos, x, key, true);
          continue;
        }
        if (cur().t != T::Ident && cur().t != T::Keyword) unexpected();
        std::string name = cur().text;
        uint32_t npos = cur().pos;
        next();
        if (is_op("(")) {
          x = parse_method(pos, x, name);
          x->optional = optional;
          continue;
        }
        if (x->kind == Kind::List) fault(pos, "type array has no field " + name);
        Node* key = literal(N::Str, npos, Kind::Str);
        key->str = name;
        key->lit = Value::text_view(key->str);
        if (x->kind == Kind::Str) fault(pos, "type string has no field " + name);
        x = member(pos, x, key, optional);
        continue;
      }
      if (is_op("[")) {
        next();
        Node* from = nullptr;
        if (!is_op(":")) from = parse_expr();
        if (is_op(":")) {
          next();
          Node* to = nullptr;
          if (!is_op("]")) to = parse_expr();
          expect("]");
          x = make_slice(pos, x, from, to, opt_chain);
          continue;
        }
        expect("]");
        x = member(pos, x, from, opt_chain);
        continue;
      }
      if (is_op("(")) fault(pos, "only functions can be called");
      return x;
    }
  }

  Node* make_slice(uint32_t pos, Node* x, Node* from, Node* to, bool optional) {
    if (x->kind != Kind::Any && x->kind != Kind::Str && x->kind != Kind::List && !(optional && x->kind == Kind::Nil))
      fault(pos, "cannot slice " + std::string(kind_name(x->kind)));
    for (Node* b : {from, to})
      if (b && b->kind != Kind::Any && b->kind != Kind::Int)
        fault(b->pos, "non-integer slice index " + std::string(kind_name(b->kind)));
    Node* n = node(N::Slice, pos, {x, from, to});
    n->optional = optional;
    n->kind = x->kind == Kind::Str || x->kind == Kind::List ? x->kind : Kind::Any;
    finish(n);
    return n;
  }

  // "(" expression, … ")" for calls whose result kind is not known at compile time.
  Node* finish_plain_call(Node* n) {
    expect("(");
    while (!is_op(")")) {
      n->kids.push_back(parse_expr());
      if (is_op(",")) {
        next();
        continue;
      }
      if (!is_op(")")) unexpected();
    }
    next();
    n->kind = Kind::Any;
    finish(n);
    return n;
  }

  Node* parse_method(uint32_t pos, Node* recv, const std::string& name) {
    if (recv->kind != Kind::Any && recv->kind != Kind::Time && recv->kind != Kind::Duration)
      fault(pos, "type " + std::string(kind_name(recv->kind)) + " has no method " + name);
    if (!is_time_method(name)) fault(pos, "unknown method " + name);
    Node* n = node(N::Method, pos, {recv});
    n->str = name;
    return finish_plain_call(n);
  }

  Node* parse_unknown_call(const std::string& name, uint32_t pos, Node* piped) {
    Node* n = node(N::Call, pos);
    n->slot = -1;
    n->str = name;
    if (piped) n->kids.push_back(piped);
    return finish_plain_call(n);
  }

  Node* parse_call(const std::string& name, uint32_t pos, Node* piped) {
    int id = builtin_id(name);
    // No names are declared, so an unknown name reads as null: calling it is
    // an evaluation error, not a compile error.
    if (id < 0) return parse_unknown_call(name, pos, piped);
    const Builtin& b = builtins()[static_cast<size_t>(id)];
    Node* n = node(N::Call, pos);
    n->slot = id;
    n->str = name;
    if (piped) n->kids.push_back(piped);
    expect("(");
    while (!is_op(")")) {
      if (static_cast<int>(n->kids.size()) == b.closure) {
        closures_.push_back({name == "reduce"});
        n->frame = static_cast<int32_t>(closures_.size()) - 1;
        if (static_cast<int>(closures_.size()) > p_.frames) p_.frames = static_cast<int>(closures_.size());
        Node* body;
        if (is_op("{")) {
          next();
          body = parse_sequence("}");
          expect("}");
        } else {
          body = parse_expr();
        }
        closures_.pop_back();
        n->kids.push_back(body);
      } else {
        n->kids.push_back(parse_expr());
      }
      if (is_op(",")) {
        next();
        continue;
      }
      if (!is_op(")")) unexpected();
    }
    next();
    int argc = static_cast<int>(n->kids.size());
    bool added = name == "icontains" || name == "match" || name == "imatch";
    if (!added && (argc < b.min_args || (b.max_args >= 0 && argc > b.max_args))) {
      if (b.min_args == b.max_args)
        fault(pos, "invalid number of arguments for " + name + " (expected " + std::to_string(b.min_args) + ", got " +
                       std::to_string(argc) + ")");
      fault(pos, "invalid number of arguments for " + name + " (got " + std::to_string(argc) + ")");
    }
    if (b.closure >= 0 && argc > b.closure && n->frame < 0) fault(pos, "predicate of " + name + " missing");
    static const std::string_view kBoolPredicates[] = {"all",  "none",      "any",      "one",           "filter",
                                                       "find", "findIndex", "findLast", "findLastIndex", "count"};
    bool wants_bool = false;
    for (auto w : kBoolPredicates) wants_bool = wants_bool || w == name;
    if (wants_bool && argc > b.closure) {
      const Node* body = n->kids[static_cast<size_t>(b.closure)];
      if (body->kind != Kind::Any && body->kind != Kind::Bool)
        fault(body->pos, "predicate should return boolean (got " + std::string(kind_name(body->kind)) + ")");
    }
    if ((name == "match" || name == "imatch") && argc == 2 && n->kids[1]->k == N::Str) {
      // The pattern is fixed: compile it once; a bad one still fails each evaluation.
      std::string pattern = (name == "imatch" ? "(?i)" : "") + n->kids[1]->str;
      n->re = compile_literal_pattern(pattern, &n->re_err);
      n->re_checked = true;
    }
    n->kind = b.result;
    finish(n);
    return n;
  }

  struct Scope {
    std::string name;
    int slot;
    Kind kind;
  };
  struct ClosureCtx {
    bool acc;
  };

  Program& p_;
  std::vector<Token> toks_;
  size_t k_ = 0;
  int nest_ = 0;
  std::vector<Scope> scopes_;
  std::vector<ClosureCtx> closures_;
};

std::string position(std::string_view src, uint32_t pos) {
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

std::string fault_text(std::string_view src, const Fault& f) {
  if (f.msg.size() <= kMaxMessage) return f.msg + " " + position(src, f.pos);
  size_t cut = kMaxMessage;
  while (cut > 0 && (static_cast<unsigned char>(f.msg[cut]) & 0xC0) == 0x80) --cut;
  return f.msg.substr(0, cut) + "... " + position(src, f.pos);
}

Result<std::shared_ptr<const Program>> compileSignature(std::string_view source) {
  auto prog = std::make_shared<Program>();
  prog->source = std::string(source);
  try {
    Parser parser(*prog);
    prog->root = parser.parse_all();
    Kind k = prog->root->kind;
    if (k != Kind::Any && k != Kind::Bool)
      fault(prog->root->pos, "expected bool, but got " + std::string(kind_name(k)));
  } catch (const Fault& f) {
    return base::fail_wrap(base::Error(fault_text(prog->source, f), base::ErrorKind::Validation), "compile rule");
  } catch (const std::bad_alloc&) {
    return base::fail_wrap(base::Error("out of memory"), "compile rule");
  } catch (const std::exception& e) {
    return base::fail_wrap(base::Error(e.what()), "compile rule");
  }
  return std::shared_ptr<const Program>(std::move(prog));
}

}  // namespace quorvane::classifier::expr
