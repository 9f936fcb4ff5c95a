#pragma once
// Internal pieces of the rule language shared by the parser, the kind checker,
// the evaluator and the built-in functions.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/release.hpp"
#include "classifier/expr/expr.hpp"

#include <re2/re2.h>

namespace quorvane::classifier::expr {

// Thrown inside the component only; CompileSignature and the evaluators turn it into an Error.
struct Fault {
  std::string Msg;
  uint32_t Pos = 0;  // byte offset in the rule text
};

[[noreturn]] void RaiseFault(uint32_t pos, std::string msg);

// What the checker knows about a value before evaluation.
enum class Kind : uint8_t { Any, Nil, Bool, Int, Float, Str, List, Map, Duration, Time };
std::string_view KindName(expr::Kind k);
bool IsNumberKind(expr::Kind k);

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

// The kind of a binary operation's result, or a fault at pos when the operand
// kinds cannot meet.
expr::Kind BinaryKind(uint32_t pos, Bop op, expr::Kind a, expr::Kind b);

enum class Uop : uint8_t { Not, Neg, Plus };

// What running a regular expression may cost: the size of its compiled
// program and the most bytes one of its matches spans (Unbounded when its
// matches have no bound, as with * or +).
inline constexpr uint64_t Unbounded = std::numeric_limits<uint64_t>::max();
struct PatternShape {
  int Size = 1;
  uint64_t Span = Unbounded;
};

struct Node {
  N K = N::Nil;
  uint8_t Op = 0;         // Bop / Uop
  bool Paren = false;     // written inside parentheses
  bool Negate = false;    // x not in y, x not matches y ...
  bool Optional = false;  // ?. access
  bool Piped = false;     // a call written with the pipe: x | f()
  expr::Kind Kind = expr::Kind::Any;
  uint16_t Depth = 1;
  uint32_t Pos = 0;
  int32_t Slot = -1;
  int32_t Frame = -1;  // predicate frame of a closure argument
  std::string Str;
  Value Lit;
  std::vector<expr::Node*> Kids;
  std::vector<uint8_t> Ops;      // Chain: the comparison of each link
  const re2::RE2* Re = nullptr;  // literal pattern compiled once
  std::string ReErr;             // a literal pattern of match/imatch that does not compile
  bool ReChecked = false;        // Re/ReErr hold the literal pattern's outcome
  PatternShape ReShape;          // of Re, worked out once when it is compiled
};

// Built-in functions.
struct Builtin {
  std::string_view Name;
  int MinArgs;
  int MaxArgs;  // -1: any number
  int Closure;  // index of the predicate argument, -1 for none
  expr::Kind Result;
};
// The table, indexed by function id; the three added functions come last.
const std::vector<Builtin>& Builtins();
int BuiltinId(std::string_view name);
enum : int { FnIcontains = 1000 };  // marker: ids at or above the size are invalid

class Program {
 public:
  std::string Source;
  expr::Node* Root = nullptr;
  std::vector<std::unique_ptr<expr::Node>> Nodes;
  std::vector<std::unique_ptr<re2::RE2>> Patterns;
  int Locals = 0;
  int Frames = 0;
  // Written by a model: patterns under the model's limits (see Author).
  bool Model = false;

  ~Program();
};

// Evaluation state of one run.
struct Frame {
  Value Elem;
  int64_t Index = 0;
  Value Acc;
};

// A pattern compiled while evaluating: the expression, or why it does not compile.
struct ComputedPattern {
  std::shared_ptr<const re2::RE2> Re;
  PatternShape Shape;
  std::string Error;
};

struct State {
  const Program& Prog;
  const expr::Env& Env;
  std::vector<Value> Locals;
  std::vector<Frame> Frames;
  uint64_t Used = 0;
  uint64_t Steps = 0;

  expr::Limits Limits;
  PatternMemo* Memo = nullptr;  // answers for literal patterns, when the caller has one
  // Patterns compiled while evaluating, by their text, so that one met many
  // times (in a predicate over a list) is compiled once; at most
  // MaxComputedPatterns are kept, others are compiled at each use.
  std::unordered_map<std::string, ComputedPattern> Computed;
  static constexpr size_t MaxComputedPatterns = 64;

  State(const Program& p, const expr::Env& e, expr::Limits l);
  // Counts allocated elements against the budget.
  void Charge(uint64_t n, uint32_t pos) {
    Used += n;
    if (Used > Limits.Elements || n > Limits.Elements)
      RaiseFault(
          pos, "memory budget exceeded: more than " + std::to_string(Limits.Elements) + " elements in one evaluation");
  }
  // Refuses, before it is built, a result of n elements that would take the
  // budget over; the result itself is charged once it is made.
  void Check(uint64_t n, uint32_t pos) {
    if (n > Limits.Elements || Used + n > Limits.Elements) Charge(n, pos);
  }
  // Counts work that allocates nothing (predicate steps, list scans and
  // comparisons, sorting, patterns compiled while evaluating), so that every
  // evaluation ends in bounded time.
  void Work(uint64_t n, uint32_t pos) {
    Steps += n;
    if (Steps > Limits.Steps || n > Limits.Steps)
      RaiseFault(pos, "evaluation too long: more than " + std::to_string(Limits.Steps) + " steps");
    if (Limits.Ctx && Steps >= NextCheck) {
      NextCheck = Steps + StepsPerCheck;
      if (auto e = Limits.Ctx->Err()) Stop(pos, *e);
    }
  }
  // How often (in steps) the caller's context is looked at: about a
  // megabyte of text scanned, or a few thousand predicate steps.
  static constexpr uint64_t StepsPerCheck = 4096;
  uint64_t NextCheck = 0;

  // Work done inside one built-in whose steps were charged before it began
  // (in the same units: an element, or 256 bytes). A built-in over a whole
  // body looks at the caller's context as it goes, so it stops within a few
  // milliseconds of the deadline rather than running to its end.
  void Pace(uint64_t units, uint32_t pos) {
    Paced += units;
    if (Paced >= UnitsPerLook) [[unlikely]] {
      Paced = 0;
      LookAtContext(pos);
    }
  }
  void LookAtContext(uint32_t pos) const {
    if (!Limits.Ctx) return;
    if (auto e = Limits.Ctx->Err()) Stop(pos, *e);
  }
  // Ends an evaluation whose context has ended. What it lets go of as it
  // unwinds may wait for the stage's answer (base/release.hpp).
  [[noreturn]] static void Stop(uint32_t pos, const base::Error& e) {
    base::MarkStopped();
    RaiseFault(pos, e.Text());
  }
  // About 128 KB of text, or a few hundred comparisons, between two looks.
  static constexpr uint64_t UnitsPerLook = 512;
  uint64_t Paced = 0;
};

Value Eval(State& st, const expr::Node* n);

// Whether the literal pattern of node n matches text a, where a is the value
// of n's first operand: from the caller's memo when it can answer, otherwise
// by running the node's own pattern.
bool MatchLiteral(State& st, const expr::Node* n, const Value& a);

// Work of scanning a text once: one step per 256 bytes, so that the step
// budget allows some hundreds of passes over the largest body.
inline void ScanWork(State& st, size_t bytes, uint32_t pos) {
  st.Work(bytes / 256 + 1, pos);
}
// Work of running a regular expression over a text: one step per 64 bytes,
// since a pattern costs more per byte than a plain search. A model's pattern
// is charged as if its automaton fell back to simulating the program, which
// costs the text's length times the program's size.
void RegexWork(State& st, const re2::RE2& re, size_t bytes, uint32_t pos);
// The worst case of running a pattern, in nanoseconds per byte of text and
// instruction of its program: what RE2 takes when it simulates the program
// (measured at up to 6.6 on this project's machines, for programs of a few
// hundred instructions and for pattern sets alike).
inline constexpr double PatternNsPerUnit = 8;
double WorstCaseNs(size_t bytes, int program_size);
// The most bytes a match of the pattern can span, Unbounded when unknown.
uint64_t MaxMatchBytes(std::string_view pattern);
PatternShape ShapeOf(const re2::RE2& re);
// Whether re matches anywhere in text, searched a piece of step bytes at a
// time (pieces overlapping by span, each with the whole text as its context)
// with between() called between two pieces.
bool SearchInPieces(const re2::RE2& re, std::string_view text, size_t step, uint64_t span,
                    const std::function<void()>& between);
// Whether re matches anywhere in text, within the time the evaluation has
// left: a match whose worst case cannot end before the caller's deadline is
// searched in pieces with the deadline looked at between them, or, when its
// matches have no bounded length, refused before it starts.
bool SearchPattern(State& st, const re2::RE2& re, const PatternShape& shape, std::string_view text, uint32_t pos);
// The pattern of that text compiled while evaluating, from the evaluation's
// own memo when it was met before. A compilation is charged by its work: the
// text's length before, and CompileStepsPerInstruction for each instruction
// of the program it gives, before the program runs. Such a pattern gets
// ModelPatternMaxMem whoever wrote the rule, which bounds what one
// compilation (which cannot be stopped) may take to some tens of
// milliseconds.
ComputedPattern CompileComputed(State& st, const std::string& pattern, uint32_t pos);
inline constexpr uint64_t CompileStepsPerInstruction = 32;
// The options of a pattern compiled while evaluating, and the refusal of one
// over the model's size when the rule is a model's.
re2::RE2::Options PatternOptions(bool model);
void CheckPatternSize(bool model, const re2::RE2& re, uint32_t pos);

// Text form of a value (string()) built within the evaluation's budget: the
// bytes written are charged as they grow, since a value that holds one list
// many times can stand for far more text than its own size.
std::string ToString(State& st, const Value& v, uint32_t pos);

// Built-in call (closure arguments already handled by the evaluator for predicates).
Value CallBuiltin(State& st, const expr::Node* n);

// Helpers shared by eval and builtins.
bool TruthyBool(const Value& v, uint32_t pos, std::string_view what);
// With a state, every container element and every 256 bytes of text compared
// count as work as they are visited, so that equality of values that share
// their parts (a list holding one big list many times) stays bounded.
bool EqualValues(const Value& a, const Value& b, State* st = nullptr, uint32_t pos = 0);
int CompareValues(const Value& a, const Value& b, uint32_t pos, std::string_view op);  // -1, 0, 1
Value MakeList(State& st, std::vector<Value> items, uint32_t pos);
// Appends v to items; when they must move to a larger buffer they move a
// few thousand at a time, with the caller's context looked at between, since
// moving a list of a million values at once takes longer than a stage's
// reserve.
void AppendItem(State& st, std::vector<Value>& items, Value v, uint32_t pos);
// Storage for a list or map of n entries, or an owned text, made by an
// evaluation: a large one let go of while the evaluation is stopped waits
// for the stage's answer rather than being freed before its decision row.
// Scratch is such storage for a built-in's own work (the parts of a split,
// the order of a sort).
template <class T>
std::shared_ptr<T> Scratch(T value = T()) {
  return std::shared_ptr<T>(new T(std::move(value)), base::ReleaseWhenStopped<T>());
}
std::shared_ptr<ListObj> NewList(size_t n);
std::shared_ptr<MapObj> NewMap(size_t n);
Value OwnedText(std::string s, bool folded);
Value MakeMap(State& st, std::vector<std::pair<std::string, Value>> entries, uint32_t pos);
Value MakeText(State& st, std::string s, uint32_t pos, bool folded = false);
std::string Describe(const Value& v);  // the kind name for messages

// Text helpers.
bool FindText(std::string_view hay, std::string_view needle);
std::string LowerText(std::string_view s);
std::string UpperText(std::string_view s);
void AppendUpper(std::string& out, std::string_view s);
size_t CountRunes(std::string_view s);

// How much of a long text is handled between two looks at the caller's context.
inline constexpr size_t TextPiece = size_t{64} << 10;

// The case mapping of a text of any length, as AppendLower and AppendUpper
// give it, done a piece of about TextPiece bytes at a time: look(bytes of the
// piece) is called after each piece and may throw to stop the work. The text
// is sized first, so that the string it goes into grows once.
class CaseMapping {
 public:
  using Look = std::function<void(size_t)>;
  // Sizes s, which must outlive the mapping.
  CaseMapping(std::string_view s, bool lower, const Look& look);
  // Bytes of the mapped text.
  size_t Size() const { return size_; }
  // Appends the mapped text to out, room reserved first.
  void AppendTo(std::string& out, const Look& look) const;

 private:
  std::string_view s_;
  bool lower_;
  size_t size_ = 0;
  std::vector<size_t> pieces_;  // the size of each piece, when there are several
};

// The same over texts as long as a body, a piece at a time with the caller's
// context looked at between pieces. A search looks at about a megabyte of
// comparisons per piece whatever the needle: a needle that nearly matches
// everywhere costs its own length at every position.
bool ContainsText(State& st, std::string_view hay, std::string_view needle, uint32_t pos);
// Where needle first occurs in hay at or after from, or npos.
size_t FindTextFrom(State& st, std::string_view hay, std::string_view needle, size_t from, uint32_t pos);
// Where needle last occurs in hay, or npos.
size_t FindTextLast(State& st, std::string_view hay, std::string_view needle, uint32_t pos);
std::string LowerText(State& st, std::string_view s, uint32_t pos);
std::string UpperText(State& st, std::string_view s, uint32_t pos);
size_t CountRunes(State& st, std::string_view s, uint32_t pos);
// Sorts a map's entries by key as MapObj::Normalize does, pacing the comparisons.
void NormalizeMap(State& st, MapObj& m, uint32_t pos);
// Byte offset of rune k of s (the size of s when k is the number of runes).
size_t RuneOffset(std::string_view s, size_t k);
bool IsLetterRune(char32_t c);
bool IsDigitRune(char32_t c);

// Time built-ins.
Value FnNow(State& st, uint32_t pos);
Value FnDuration(State& st, const Value& s, uint32_t pos);
Value FnDate(State& st, const Value* args, size_t n, uint32_t pos);
Value FnTimezone(State& st, const Value& name, uint32_t pos);
std::string FormatTimeText(TimePoint t);
// Member functions on times and durations (t.Year(), d.Hours(), ...).
Value TimeMethod(State& st, const Value& recv, std::string_view name, const Value* args, size_t n, uint32_t pos);
bool IsTimeMethod(std::string_view name);

// Shortest text of a real: %v style (exponent form below 1e-4 and from 1e6 on)
// or JSON style (exponent form below 1e-6 and from 1e21 on, short exponent).
std::string FormatReal(double f, bool json);

// JSON conversion.
// The result is charged against the budget as it grows, like to_string.
std::string ToJson(State& st, const Value& v, uint32_t pos);
Value FromJson(State& st, std::string_view text, uint32_t pos);

}  // namespace quorvane::classifier::expr
