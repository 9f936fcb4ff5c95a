// Pratt parser of the rule language. One pass builds the tree and checks the
// kinds it can know before evaluation.

#include <re2/re2.h>

#include <unordered_map>

#include "base/scope.hpp"
#include "base/text.hpp"
#include "classifier/expr/internal.hpp"
#include "classifier/expr/lexer.hpp"

namespace quorvane::classifier::expr {

// The position is a byte offset into the source. CompileWith catches the Fault and turns that
// offset into a line and column.
void RaiseFault(uint32_t pos, std::string msg) {
  throw Fault{std::move(msg), pos};
}

Program::~Program() = default;

namespace {

// Prec is the binding strength, where a higher value binds tighter. Right marks a
// right-associative operator.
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
// The keyword operators that may follow not to form a negated operator, as in a not in b.
bool IsNegatable(std::string_view w) {
  return w == "in" || w == "matches" || w == "contains" || w == "startsWith" || w == "endsWith";
}

// One parser per compile. It keeps the token list and cursor, a recursion counter, the stack of
// let scopes and the stack of open predicates, and it adds nodes, patterns, locals and frames to
// the Program it fills.
class Parser {
 public:
  // refuse_large: a fixed pattern over the model's size fails the compile.
  Parser(Program& prog, bool refuse_large) : p_(prog), refuse_large_(refuse_large) {}

  expr::Node* ParseAll() {
    toks_ = Lex(p_.Source);
    expr::Node* root = ParseSequence(nullptr);
    // Leftover tokens after a full sequence are a fault, so the whole text must parse.
    if (Cur().T != Tok::End) Unexpected();
    return root;
  }

 private:
  // ---- tokens
  const Token& Cur() const { return toks_[k_]; }
  // Lookahead past the end clamps to the last token, which is the End token.
  const Token& Peek(size_t n = 1) const { return toks_[std::min(k_ + n, toks_.size() - 1)]; }
  bool IsOp(std::string_view s) const { return Cur().T == Tok::Op && Cur().Text == s; }
  bool IsKw(std::string_view s) const { return Cur().T == Tok::Keyword && Cur().Text == s; }
  // The cursor never moves past End, so Cur always refers to a valid token.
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
    if (p_.Nodes.size() >= MaxNodes) RaiseFault(pos, "expression too large: more than 10000 nodes");
    auto n = std::make_unique<expr::Node>();
    n->K = k;
    n->Pos = pos;
    n->Kids.assign(kids.begin(), kids.end());
    expr::Node* raw = n.get();
    p_.Nodes.push_back(std::move(n));
    return raw;
  }
  // A node's depth is one more than its deepest child. Null children, such as absent slice bounds,
  // are skipped.
  void Finish(expr::Node* n) {
    uint16_t d = 0;
    for (expr::Node* c : n->Kids)
      if (c && c->Depth > d) d = c->Depth;
    n->Depth = static_cast<uint16_t>(d + 1);
    if (n->Depth > MaxDepth) RaiseFault(n->Pos, "expression nested too deeply");
  }

  // Depth after appending one more child to a flat node.
  void Grow(expr::Node* n, const expr::Node* added) {
    if (added->Depth + 1 > n->Depth) n->Depth = static_cast<uint16_t>(added->Depth + 1);
    if (n->Depth > MaxDepth) RaiseFault(n->Pos, "expression nested too deeply");
  }

  // One more level of grammar nesting, counted until the returned guard goes.
  auto Nest(uint32_t pos) {
    if (++nest_ > static_cast<int>(MaxDepth)) RaiseFault(pos, "expression nested too deeply");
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
        // A let's body is the rest of the sequence, so nothing can follow it here.
        items.push_back(ParseLet(closer));
        break;
      }
      items.push_back(ParseExpr());
      if (!IsOp(";")) break;
      Next();
      // closer lets a trailing ';' sit before the closing ')' or '}'.
      if (closer && IsOp(closer)) break;  // a trailing ';'
      if (Cur().T == Tok::End) break;
    }
    // A single item is returned bare, without a Seq node around it.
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
    // Slots come from a counter that only grows, so every let in the program gets its own slot,
    // including one that shadows an earlier name.
    int slot = p_.Locals++;
    // The name is in scope only while its body is parsed, so the value cannot refer to itself.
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
      // Both branches call ParseExpr, so a ? b : c ? d : e nests to the right.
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
    // When the two branches' kinds differ, the result kind is unknown.
    n->Kind = a->Kind == b->Kind ? a->Kind : expr::Kind::Any;
    Finish(n);
    return n;
  }

  // Precedence climbing: the loop takes operators of at least minp. The right side is parsed at
  // prec + 1 for left-associative operators, so a - b - c becomes (a - b) - c, and at prec for
  // right-associative ones.
  expr::Node* ParseBinary(int minp) {
    auto nesting = Nest(Cur().Pos);
    expr::Node* left = ParseUnary();
    for (;;) {
      OpInfo info{};
      bool negate = false;
      const Token* optok = &Cur();
      // not followed by a negatable keyword forms one operator at strength 20. optok points at the
      // second token, so that token's text names the operator.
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
      // The second token of a not-operator pair is skipped as well.
      if (negate) Next();
      // x | f(a) becomes f(x, a): the left side is passed to ParseCall as the first argument.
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
    // A nil left side yields the right side's kind. A known left kind yields that kind, and an
    // unknown one stays Any.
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
    // a or b or c becomes one Or node with three children instead of a nested chain. Grow keeps
    // the depth right without rebuilding.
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

  const re2::RE2* CompileLiteralPattern(const std::string& pattern, uint32_t pos, std::string* err) {
    // A model's patterns get a memory cap. A compiled pattern is kept in Patterns, which owns it
    // for the Program's life. On an error, err receives RE2's message and null is returned.
    auto re = std::make_unique<re2::RE2>(pattern, PatternOptions(p_.Model));
    if (!re->ok()) {
      *err = re->error();
      return nullptr;
    }
    if (refuse_large_) CheckPatternSize(p_.Model, *re, pos);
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
        // When a plain comparison becomes a chain, its own operator moves into Ops first, so
        // Ops[i] always sits between Kids[i] and Kids[i+1]. For example, a < b < c has children a,
        // b, c and operators Lt, Lt.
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
    // A literal pattern after matches is compiled here once. A bad one fails the compile, unlike
    // the match built-in below.
    if (op == Bop::Matches && r->K == N::Str) {
      std::string err;
      n->Re = CompileLiteralPattern(r->Str, r->Pos, &err);
      if (!n->Re) RaiseFault(r->Pos, "invalid regular expression: " + err);
      n->ReShape = ShapeOf(*n->Re);
    }
    Finish(n);
    return n;
  }

  expr::Node* ParseUnary() {
    auto nesting = Nest(Cur().Pos);
    uint32_t pos = Cur().Pos;
    if (IsKw("not") || IsOp("!")) {
      Next();
      // The operand is parsed at strength 50, so not binds tighter than comparisons, logic and +.
      // Thus not a == b parses as (not a) == b, while not x * y negates the product.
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
        // #, #index and #acc refer to the innermost open predicate, whose index becomes the node's
        // Slot. #acc is further limited to reduce.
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
        // A name followed by '(' is always a call, looked up before any let binding.
        if (IsOp("(")) return ParseCall(name, pos, nullptr);
        if (name == "$env") {
          expr::Node* n = Literal(N::EnvAll, pos, expr::Kind::Map);
          return n;
        }
        // The search runs from the innermost scope outward, so the latest let of a name wins.
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
          if (it->Name == name) {
            expr::Node* n = Literal(N::Local, pos, it->Kind);
            n->Slot = it->Slot;
            return n;
          }
        }
        int slot = VariableSlot(name);
        // A message variable becomes Var. Any other name becomes Ident with the slot VariableSlot
        // returned, and the name is kept.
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
        // Inside a predicate, .name is shorthand for the current element's member name.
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
    // else is required. else if recurses, so a chain of them nests in the last branch.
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

  // Expressions separated by commas, a trailing one allowed, up to close,
  // which is consumed; they become n's children.
  void ParseItems(expr::Node* n, std::string_view close) {
    while (!IsOp(close)) {
      n->Kids.push_back(ParseExpr());
      if (IsOp(",")) {
        Next();
        continue;
      }
      if (!IsOp(close)) Unexpected();
    }
    Next();
  }

  expr::Node* ParseList() {
    uint32_t pos = Cur().Pos;
    Next();
    expr::Node* n = Node(N::List, pos);
    ParseItems(n, "]");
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
      // A bare name, keyword or string is a literal text key. An integer key becomes its decimal
      // text, so {1: x} has key "1". Only a parenthesised key is computed.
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
    // Nil may be indexed only through an optional access.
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
        // After the first ?., every later access in the chain is optional too.
        bool optional = IsOp("?.") || opt_chain;
        if (IsOp("?.")) opt_chain = true;
        Next();
        if (IsOp("[")) {
          // .[ is accepted only within an optional chain, as ?.[ .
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
        // Fields are refused on a known list or text. Indexing with [ ] stays allowed.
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
        // from or to may be absent, as in x[:2] or x[1:]. An absent bound is stored as a null
        // child.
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
      // A call is accepted only as name(...) or a method. Calling the result of any other
      // expression is a fault.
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
    ParseItems(n, ")");
    n->Kind = expr::Kind::Any;
    Finish(n);
    return n;
  }

  expr::Node* ParseMethod(uint32_t pos, expr::Node* recv, const std::string& name) {
    if (recv->Kind != expr::Kind::Any && recv->Kind != expr::Kind::Time && recv->Kind != expr::Kind::Duration)
      RaiseFault(pos, "type " + std::string(KindName(recv->Kind)) + " has no method " + name);
    // Only time and duration methods exist. Receivers of other known kinds fail before the name is
    // checked.
    if (!IsTimeMethod(name)) RaiseFault(pos, "unknown method " + name);
    expr::Node* n = Node(N::Method, pos, {recv});
    n->Str = name;
    return FinishPlainCall(n);
  }

  expr::Node* ParseUnknownCall(const std::string& name, uint32_t pos, expr::Node* piped) {
    expr::Node* n = Node(N::Call, pos);
    // Slot -1 marks a name that is not a built-in, and its arguments are parsed without any
    // checks.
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
      // A piped value already counts as an argument, so b.Closure indexes the final argument list.
      // The predicate opens a frame whose index is its nesting depth, and Frames keeps the deepest
      // nesting for sizing frame slots.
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
    // These three built-ins skip the arity check against the table.
    bool added = name == "icontains" || name == "match" || name == "imatch";
    if (!added && (argc < b.MinArgs || (b.MaxArgs >= 0 && argc > b.MaxArgs))) {
      if (b.MinArgs == b.MaxArgs)
        RaiseFault(pos, "invalid number of arguments for " + name + " (expected " + std::to_string(b.MinArgs) +
                            ", got " + std::to_string(argc) + ")");
      RaiseFault(pos, "invalid number of arguments for " + name + " (got " + std::to_string(argc) + ")");
    }
    // The predicate's position was filled by something other than a predicate, as when a piped
    // value already occupies it.
    if (b.Closure >= 0 && argc > b.Closure && n->Frame < 0) RaiseFault(pos, "predicate of " + name + " missing");
    static const std::string_view BoolPredicates[] = {"all",  "none",      "any",      "one",           "filter",
                                                      "find", "findIndex", "findLast", "findLastIndex", "count"};
    bool wants_bool = false;
    for (auto w : BoolPredicates) wants_bool = wants_bool || w == name;
    if (wants_bool && argc > b.Closure) {
      const expr::Node* body = n->Kids[static_cast<size_t>(b.Closure)];
      if (body->Kind != expr::Kind::Any && body->Kind != expr::Kind::Bool)
        RaiseFault(body->Pos, "predicate should return boolean (got " + std::string(KindName(body->Kind)) + ")");
    }
    if ((name == "match" || name == "imatch") && argc == 2 && n->Kids[1]->K == N::Str) {
      // The pattern is fixed: compile it once; a bad one still fails each evaluation.
      std::string pattern = (name == "imatch" ? "(?i)" : "") + n->Kids[1]->Str;
      n->Re = CompileLiteralPattern(pattern, n->Kids[1]->Pos, &n->ReErr);
      n->ReChecked = true;
      if (n->Re) n->ReShape = ShapeOf(*n->Re);
    }
    // The call's kind is the one the built-in table lists for it.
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
    // True only for reduce, whose body alone may use #acc.
    bool Acc;
  };

  Program& p_;
  bool refuse_large_;
  std::vector<Token> toks_;
  size_t k_ = 0;
  // The recursion depth counted by Nest.
  int nest_ = 0;
  std::vector<Scope> scopes_;
  std::vector<ClosureCtx> closures_;
};

std::string Position(std::string_view src, uint32_t pos) {
  // Both are 1-based. UTF-8 continuation bytes do not advance the column, so columns count
  // characters. For example, in "ab\néx" the byte offset 5 of x gives (2:2).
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
constexpr size_t MaxMessage = 512;

std::string FaultText(std::string_view src, const expr::Fault& f) {
  if (f.Msg.size() <= MaxMessage) return f.Msg + " " + Position(src, f.Pos);
  // A long message is cut at 512 bytes on a UTF-8 boundary and marked with an ellipsis before the
  // position.
  return std::string(base::CutUtf8(f.Msg, MaxMessage)) + "... " + Position(src, f.Pos);
}

namespace {

Result<std::shared_ptr<const Program>> CompileWith(std::string_view source, Author author, bool refuse_large) {
  auto prog = std::make_shared<Program>();
  prog->Source = std::string(source);
  // The Model flag caps pattern memory and enables the pattern-size limit.
  prog->Model = author == Author::Model;
  try {
    Parser parser(*prog, refuse_large);
    prog->Root = parser.ParseAll();
    expr::Kind k = prog->Root->Kind;
    // A rule must yield bool, or a kind unknown until evaluation.
    if (k != expr::Kind::Any && k != expr::Kind::Bool)
      RaiseFault(prog->Root->Pos, "expected bool, but got " + std::string(KindName(k)));
  } catch (const expr::Fault& f) {
    // Parse faults become validation errors that carry a line and column. Other exceptions keep
    // their own text.
    return base::FailWrap(base::Error(FaultText(prog->Source, f), base::ErrorKind::Validation), "compile rule");
  } catch (const std::bad_alloc&) {
    return base::FailWrap(base::Error("out of memory"), "compile rule");
  } catch (const std::exception& e) {
    return base::FailWrap(base::Error(e.what()), "compile rule");
  }
  return std::shared_ptr<const Program>(std::move(prog));
}

}  // namespace

re2::RE2::Options PatternOptions(bool model) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Only a model's patterns get a memory cap. Errors are returned rather than logged.
  if (model) opts.set_max_mem(ModelPatternMaxMem);
  return opts;
}

void CheckPatternSize(bool model, const re2::RE2& re, uint32_t pos) {
  // Applies only to a model's rule, and refuses a pattern whose compiled program exceeds the
  // instruction limit.
  if (model && re.ProgramSize() > MaxModelPatternSize)
    RaiseFault(pos, "pattern too large for a model's rule: " + std::to_string(re.ProgramSize()) +
                        " instructions, at most " + std::to_string(MaxModelPatternSize));
}

Result<std::shared_ptr<const Program>> CompileSignature(std::string_view source) {
  // An operator's rule: large literal patterns do not fail the compile.
  return CompileWith(source, Author::Operator, false);
}

Result<std::shared_ptr<const Program>> CompileSignature(std::string_view source, Author author) {
  // The author still sets the Model flag, but large patterns do not fail the compile.
  return CompileWith(source, author, false);
}

Result<std::shared_ptr<const Program>> CompileModelProposal(std::string_view source) {
  // A model's proposal: a literal pattern over the size limit fails the compile.
  return CompileWith(source, Author::Model, true);
}

}  // namespace quorvane::classifier::expr
