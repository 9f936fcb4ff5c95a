#pragma once
// Internal pieces of the rule language shared by the parser, the kind checker,
// the evaluator and the built-in functions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classifier/expr/expr.hpp"

namespace re2 {
class RE2;
}

namespace quorvane::classifier::expr {

// Thrown inside the component only; compileSignature/evalProgram turn it into an Error.
struct Fault {
  std::string msg;
  uint32_t pos = 0;  // byte offset in the rule text
};

[[noreturn]] void fault(uint32_t pos, std::string msg);

// What the checker knows about a value before evaluation.
enum class Kind : uint8_t { Any, Nil, Bool, Int, Float, Str, List, Map, Duration, Time };
std::string_view kind_name(Kind k);

enum class N : uint8_t {
  Nil,
  Bool,
  Int,
  Float,
  Str,     // literals (value in lit)
  Var,     // one of the 19 variables (slot)
  Ident,   // any other name, looked up by name (str)
  Local,   // a let name (slot)
  EnvAll,  // $env
  Elem,
  ElemIndex,
  ElemAcc,  // #, #index, #acc of predicate frame slot
  Unary,
  Binary,
  And,
  Or,
  Chain,
  Coalesce,
  Cond,
  Member,  // kids[0] . str  / kids[0][kids[1]]  (optional flag for ?.)
  Slice,   // kids[0][kids[1]:kids[2]] (absent bounds are null nodes)
  Call,    // built-in or added function (slot = function id)
  Method,  // kids[0].str(kids[1..]) on times and durations
  List,
  Map,  // literals: kids; map keys in kids at even places
  Let,  // slot = kids[0]; kids[1]
  Seq,  // kids evaluated in turn, last one's value
};

enum class Bop : uint8_t {
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  In,
  Matches,
  Contains,
  StartsWith,
  EndsWith,
  Range,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
};
enum class Uop : uint8_t { Not, Neg, Plus };

struct Node {
  N k = N::Nil;
  uint8_t op = 0;         // Bop / Uop
  bool paren = false;     // written inside parentheses
  bool negate = false;    // x not in y, x not matches y ...
  bool optional = false;  // ?. access
  bool piped = false;     // a call written with the pipe: x | f()
  Kind kind = Kind::Any;
  uint16_t depth = 1;
  uint32_t pos = 0;
  int32_t slot = -1;
  int32_t frame = -1;  // predicate frame of a closure argument
  std::string str;
  Value lit;
  std::vector<Node*> kids;
  std::vector<uint8_t> ops;      // Chain: the comparison of each link
  const re2::RE2* re = nullptr;  // literal pattern compiled once
  std::string re_err;            // a literal pattern of match/imatch that does not compile
  bool re_checked = false;       // re/re_err hold the literal pattern's outcome
};

// Built-in functions.
struct Builtin {
  std::string_view name;
  int min_args;
  int max_args;  // -1: any number
  int closure;   // index of the predicate argument, -1 for none
  Kind result;
};
// The table, indexed by function id; the three added functions come last.
const std::vector<Builtin>& builtins();
int builtin_id(std::string_view name);
enum : int { kFnIcontains = 1000 };  // marker: ids at or above the size are invalid

class Program {
 public:
  std::string source;
  Node* root = nullptr;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  int locals = 0;
  int frames = 0;

  ~Program();
};

// Evaluation state of one run.
struct Frame {
  Value elem;
  int64_t index = 0;
  Value acc;
};

struct State {
  const Program& prog;
  const Env& env;
  std::vector<Value> locals;
  std::vector<Frame> frames;
  uint64_t used = 0;
  uint64_t steps = 0;

  Limits limits;

  State(const Program& p, const Env& e, Limits l);
  // Counts allocated elements against the budget.
  void charge(uint64_t n, uint32_t pos) {
    used += n;
    if (used > limits.elements || n > limits.elements)
      fault(pos,
            "memory budget exceeded: more than " + std::to_string(limits.elements) + " elements in one evaluation");
  }
  // Refuses, before it is built, a result of n elements that would take the
  // budget over; the result itself is charged once it is made.
  void check(uint64_t n, uint32_t pos) {
    if (n > limits.elements || used + n > limits.elements) charge(n, pos);
  }
  // Counts work that allocates nothing (predicate steps, list scans and
  // comparisons, sorting, patterns compiled while evaluating), so that every
  // evaluation ends in bounded time.
  void work(uint64_t n, uint32_t pos) {
    steps += n;
    if (steps > limits.steps || n > limits.steps)
      fault(pos, "evaluation too long: more than " + std::to_string(limits.steps) + " steps");
    if (limits.ctx && steps >= next_check) {
      next_check = steps + kStepsPerCheck;
      if (auto e = limits.ctx->err()) fault(pos, e->text());
    }
  }
  // How often (in steps) the caller's context is looked at: about a
  // megabyte of text scanned, or a few thousand predicate steps.
  static constexpr uint64_t kStepsPerCheck = 4096;
  uint64_t next_check = 0;
};

Value eval(State& st, const Node* n);

// Work of scanning a text once: one step per 256 bytes, so that the step
// budget allows some hundreds of passes over the largest body.
inline void scan_work(State& st, size_t bytes, uint32_t pos) {
  st.work(bytes / 256 + 1, pos);
}
// Work of running a regular expression over a text: one step per 64 bytes,
// since a pattern costs more per byte than a plain search.
inline void regex_work(State& st, size_t bytes, uint32_t pos) {
  st.work(bytes / 64 + 1, pos);
}

// Text form of a value (string()) built within the evaluation's budget: the
// bytes written are charged as they grow, since a value that holds one list
// many times can stand for far more text than its own size.
std::string to_string(State& st, const Value& v, uint32_t pos);

// Built-in call (closure arguments already handled by the evaluator for predicates).
Value call_builtin(State& st, const Node* n);

// Helpers shared by eval and builtins.
bool truthy_bool(const Value& v, uint32_t pos, std::string_view what);
// With a state, every container element and every 256 bytes of text compared
// count as work as they are visited, so that equality of values that share
// their parts (a list holding one big list many times) stays bounded.
bool equal_values(const Value& a, const Value& b, State* st = nullptr, uint32_t pos = 0);
int compare_values(const Value& a, const Value& b, uint32_t pos, std::string_view op);  // -1, 0, 1
Value make_list(State& st, std::vector<Value> items, uint32_t pos);
Value make_map(State& st, std::vector<std::pair<std::string, Value>> entries, uint32_t pos);
Value make_text(State& st, std::string s, uint32_t pos, bool folded = false);
std::string describe(const Value& v);  // the kind name for messages

// Text helpers.
bool find_text(std::string_view hay, std::string_view needle);
std::string lower_text(std::string_view s);
std::string upper_text(std::string_view s);
size_t count_runes(std::string_view s);
// Byte offset of rune k of s (the size of s when k is the number of runes).
size_t rune_offset(std::string_view s, size_t k);
bool is_letter_rune(char32_t c);
bool is_digit_rune(char32_t c);

// Time built-ins.
Value fn_now(State& st, uint32_t pos);
Value fn_duration(State& st, const Value& s, uint32_t pos);
Value fn_date(State& st, const Value* args, size_t n, uint32_t pos);
Value fn_timezone(State& st, const Value& name, uint32_t pos);
std::string format_time_text(TimePoint t);
// Member functions on times and durations (t.Year(), d.Hours(), ...).
Value time_method(State& st, const Value& recv, std::string_view name, const Value* args, size_t n, uint32_t pos);
bool is_time_method(std::string_view name);

// Shortest text of a real: %v style (exponent form below 1e-4 and from 1e6 on)
// or JSON style (exponent form below 1e-6 and from 1e21 on, short exponent).
std::string format_real(double f, bool json);

// JSON conversion.
// The result is charged against the budget as it grows, like to_string.
std::string to_json(State& st, const Value& v, uint32_t pos);
Value from_json(State& st, std::string_view text, uint32_t pos);

}  // namespace quorvane::classifier::expr
