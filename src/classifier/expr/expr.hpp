#pragma once
// The signature rule language: a small boolean expression language over the
// features of one message. A rule is compiled once into an immutable Program
// that any number of threads evaluate at once; each evaluation keeps its own
// state and is bounded in time and memory.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/domain.hpp"

namespace quorvane::classifier::expr {

using base::Result;

enum class Type : uint8_t { Null, Bool, Int, Float, Str, List, Map, Duration, Time };

// Name of a type as the type() built-in prints it.
std::string_view TypeName(expr::Type t);

struct ListObj;
struct MapObj;

// A point in time with nanoseconds and the zone offset it is shown in.
struct TimePoint {
  int64_t Sec;     // seconds since 1970-01-01T00:00:00Z
  int32_t Nsec;    // 0..999'999'999
  int32_t Offset;  // seconds east of UTC
};

// A value of the language. Texts, lists and maps are views: `own_` keeps the
// storage alive when the value owns it; a value without an owner points into
// storage that outlives the evaluation (the environment or the program), so
// reading a 50 KB body costs no copy and no reference-count traffic.
class Value {
 public:
  Value() : type_(expr::Type::Null) { u_.I = 0; }

  static Value Boolean(bool b) {
    Value v(expr::Type::Bool);
    v.u_.B = b;
    return v;
  }
  static Value Integer(int64_t i) {
    Value v(expr::Type::Int);
    v.u_.I = i;
    return v;
  }
  static Value Real(double f) {
    Value v(expr::Type::Float);
    v.u_.F = f;
    return v;
  }
  static Value Duration(int64_t ns) {
    Value v(expr::Type::Duration);
    v.u_.I = ns;
    return v;
  }
  static Value Time(TimePoint t) {
    Value v(expr::Type::Time);
    v.u_.T = t;
    return v;
  }
  // A text that points into storage the caller keeps alive.
  static Value TextView(std::string_view s, bool folded = false, std::shared_ptr<const void> owner = nullptr) {
    Value v(expr::Type::Str);
    v.u_.S.P = s.data();
    v.u_.S.N = s.size();
    v.folded_ = folded;
    v.own_ = std::move(owner);
    return v;
  }
  // A text that owns its bytes.
  static Value Text(std::string s, bool folded = false);
  static Value List(std::shared_ptr<const ListObj> l);
  static Value Map(std::shared_ptr<const MapObj> m);
  static Value ListView(const ListObj* l) {
    Value v(expr::Type::List);
    v.u_.L = l;
    return v;
  }
  static Value MapView(const MapObj* m) {
    Value v(expr::Type::Map);
    v.u_.M = m;
    return v;
  }

  expr::Type Type() const { return type_; }
  bool IsNull() const { return type_ == expr::Type::Null; }
  bool IsNumber() const { return type_ == expr::Type::Int || type_ == expr::Type::Float; }
  bool AsBool() const { return u_.B; }
  int64_t AsInt() const { return u_.I; }
  double AsFloat() const { return u_.F; }
  double AsNumber() const { return type_ == expr::Type::Int ? static_cast<double>(u_.I) : u_.F; }
  int64_t AsDuration() const { return u_.I; }
  TimePoint AsTime() const { return u_.T; }
  std::string_view AsStr() const { return {u_.S.P, u_.S.N}; }
  // True when the text is known to be lower-cased already.
  bool Folded() const { return folded_; }
  const ListObj& AsList() const { return *u_.L; }
  const MapObj& AsMap() const { return *u_.M; }
  const std::shared_ptr<const void>& Owner() const { return own_; }

  // The same value without its owner, for values whose storage outlives the use.
  Value Borrowed() const {
    Value v;
    v.type_ = type_;
    v.folded_ = folded_;
    v.u_ = u_;
    return v;
  }

 private:
  explicit Value(expr::Type t) : type_(t) { u_.I = 0; }

  expr::Type type_;
  bool folded_ = false;
  union U {
    bool B;
    int64_t I;
    double F;
    struct {
      const char* P;
      size_t N;
    } S;
    const ListObj* L;
    const MapObj* M;
    TimePoint T;
  } u_;
  std::shared_ptr<const void> own_;
};

struct ListObj {
  std::vector<Value> Items;
  uint32_t Depth = 1;  // nesting depth of lists and maps inside
};

// A map from text keys, sorted by key. A map with TextDefault answers the
// empty text for a missing key (headers), any other map answers null.
struct MapObj {
  std::vector<std::pair<std::string, Value>> Entries;
  bool TextDefault = false;
  uint32_t Depth = 1;

  const Value* Find(std::string_view key) const;
  // Sorts by key; the last of equal keys wins.
  void Normalize();
};

// Names of the environment variables in slot order.
inline constexpr std::array<std::string_view, 19> Variables = {
    "from", "sender",    "sender_domain", "domain", "recipient", "helo",    "client_ip",   "subject",
    "body", "body_text", "body_html",     "urls",   "url_count", "headers", "attachments", "attachment_count",
    "spf",  "dkim",      "dmarc"};

// Slot of a variable name, or -1.
int VariableSlot(std::string_view name);

// The variable environment of one message: built once, then read by every
// rule and every thread without a lock.
class Env {
 public:
  Env();
  // Sets (or replaces) a variable; the environment keeps the value alive.
  void Set(std::string_view name, Value v);
  // The value of a variable, or null when unknown.
  const Value* Lookup(std::string_view name) const;
  const Value& Slot(int i) const { return *slots_[static_cast<size_t>(i)]; }
  // The whole environment as a map ($env).
  Value Whole() const { return Value::MapView(all_.get()); }
  // Keeps storage alive that values set without an owner point into.
  void KeepAlive(std::shared_ptr<const void> storage) { storage_.push_back(std::move(storage)); }

 private:
  void Relink();

  std::shared_ptr<MapObj> all_;
  std::vector<std::shared_ptr<const void>> storage_;
  std::array<const Value*, Variables.size()> slots_{};  // into all_, or a shared null
};

// The environment of a message: every text lower-cased except client_ip.
Env BuildEnv(const domain::Message& msg);
// The same, stopped with ctx's error once ctx ends: the lowering of a long
// text looks at ctx as it goes.
Result<Env> BuildEnv(const domain::Message& msg, const base::Context& ctx);
// The lower-cased subject, a blank and the lower-cased text body (the HTML
// body in its place when there is no text): the body variable, kept by env.
std::string_view LoweredBody(const Env& env);
// The same text built on its own, stopped with ctx's error once ctx ends.
Result<std::string> LoweredBodyText(const domain::Message& msg, const base::Context& ctx);
// Appends s lower-cased as the environment's texts are (one code point at a
// time, ICU's simple mapping, a byte that is no UTF-8 as U+FFFD).
void AppendLower(std::string& out, std::string_view s);
// Replaces the recipient variable, lower-cased as BuildEnv does, so one
// environment serves each recipient of a message in turn.
void SetRecipient(Env& env, std::string_view recipient);

class Program;

// Compiles a rule whose result must be boolean; errors read
// "compile rule: <message> (line:column)".
Result<std::shared_ptr<const Program>> CompileSignature(std::string_view source);

// Who wrote a rule. A model's rule runs under tighter limits whatever it
// asks for: its regular expressions get a small memory cap and are charged
// by the work of their automaton (text length times program size), and
// pattern sets leave them out.
enum class Author : uint8_t { Operator, Model };
Result<std::shared_ptr<const Program>> CompileSignature(std::string_view source, Author author);
// A rule a model proposes: compiled as a model's, and refused when one of its
// fixed patterns compiles to a program larger than MaxModelPatternSize.
Result<std::shared_ptr<const Program>> CompileModelProposal(std::string_view source);
inline constexpr int MaxModelPatternSize = 200;         // RE2 program instructions
inline constexpr int64_t ModelPatternMaxMem = 1 << 20;  // RE2's budget for one pattern

// Whether a rule may read a variable: by its name, or through $env.
bool ReadsVariable(const Program& program, std::string_view name);
// Whether a rule calls a function by that name, built in or not.
bool CallsFunction(const Program& program, std::string_view name);

// How many patterns known only while evaluating (match(subject, #)) this
// thread has compiled: each evaluation compiles one text once.
uint64_t ComputedPatternsCompiled();

// The header fields a rule reads: the names it looks up as literals
// (headers['x-mailer'], headers.subject, 'x-mailer' in headers), as written,
// and whether it reads the map in any other way: a name computed when it
// runs, or the map itself (its keys, length or text form, handed to a
// function or a local name, $env).
struct HeaderReads {
  std::vector<std::string> Names;
  bool Other = false;
};
HeaderReads HeadersRead(const Program& program);

// Whether a rule's pattern (matches, match, imatch) is built when it runs
// rather than written as a literal or as literals joined with +.
bool HasComputedPattern(const Program& program);

// What a rule looks for in a message: a text anywhere in one of its texts
// (contains, startsWith, icontains, a piece of a split, a literal a pattern
// needs), or a whole value (== or in against a variable, a header field, an
// element of urls or attachments).
enum class Sought : uint8_t { Text, Value };
// Whether the rule can be true only for a message that holds one of the
// literals it looks for that particular accepts: every way to true, as the
// rule is written, passes through such a test (one side of an and, each side
// of an or, each branch of a conditional, the predicate of any or one over
// the message's texts). A negation, a length, a count or a comparison between
// the message's own texts never counts; a literal pattern counts by the
// literals every match of it contains.
bool NeedsParticularText(const Program& program, const std::function<bool(Sought, std::string_view)>& particular);

// Evaluates a compiled rule; a result other than a boolean counts as false.
// Errors read "eval rule: <message> (line:column)".
Result<bool> EvalProgram(const Program& program, const Env& env);
// The same, stopped with ctx's error once ctx ends.
Result<bool> EvalProgram(const Program& program, const Env& env, const base::Context& ctx);

// The literal patterns of many compiled rules that test the same variable
// (`body matches '...'`, `imatch(subject, '...')`), gathered into RE2 sets so
// that one pass over a message's text answers all of them. Built once per set
// of rules and only read afterwards, by any number of threads.
class PatternSet;
struct Node;
// Gathers the patterns of programs, which must outlive the result. max_mem
// bounds each set's compiled program and matching memory; 0 takes the budget
// the rules' own patterns have.
std::shared_ptr<const PatternSet> BuildPatternSet(const std::vector<const Program*>& programs, int64_t max_mem = 0);

// What one message's texts matched, filled in by the first rule that asks and
// read by the rest. It belongs to one environment and one thread; a text that
// changes in the environment (the recipient) is scanned again.
class PatternMemo {
 public:
  explicit PatternMemo(std::shared_ptr<const PatternSet> set);
  ~PatternMemo();
  PatternMemo(PatternMemo&&) noexcept;
  PatternMemo& operator=(PatternMemo&&) noexcept;

  // Whether the pattern of node n matches the text env holds in the variable
  // n tests; no answer when the set does not hold n, could not match the text,
  // or could take longer over it than ctx has left (each pattern then runs
  // alone, within that time).
  std::optional<bool> Lookup(const Node* n, const Env& env, const base::Context* ctx = nullptr);

  // Passes made over texts, answers given, passes given up for lack of
  // memory, passes not made for lack of time.
  uint64_t Passes() const { return passes_; }
  uint64_t Answers() const { return answers_; }
  uint64_t Failures() const { return failures_; }
  uint64_t Skipped() const { return skipped_; }

 private:
  struct Pass;
  std::shared_ptr<const PatternSet> set_;
  std::vector<Pass> passes_by_set_;
  uint64_t passes_ = 0, answers_ = 0, failures_ = 0, skipped_ = 0;
};

// Evaluates a compiled rule, its literal patterns answered from memo when the
// memo's set holds them (memo may be null).
Result<bool> EvalProgram(const Program& program, const Env& env, const base::Context& ctx, PatternMemo* memo);

// Bounds of one evaluation.
struct Limits {
  uint64_t Elements;  // elements allocated (list and map entries, 16-byte units of built texts)
  uint64_t Steps;     // work that allocates nothing (predicate steps, scans, sorting)
  // The caller's context, looked at every so many steps: the evaluation
  // stops with its error once it has ended.
  const base::Context* Ctx = nullptr;
};

// What a rule evaluated under a budget gave: OverSteps when it needed more
// steps, or (under a MachineBudget) more elements, than it was given.
enum class Outcome : uint8_t { NoMatch, Match, OverSteps };

// What a rule a model wrote may take on one message: steps and elements that
// grow with the weight N of the message's largest variable (a text's bytes,
// a list's or a map's entries and the bytes in them), each rule on its own,
// so that no rule's cost takes another's away. The checks that store a
// model's rule admit only one whose cost can be shown, from its program,
// never to pass this bound (AdmitModelRule), so a stored rule runs to its end
// on every message the classifier accepts; a rule that still goes over (one
// stored before those checks) stops there and counts as not matching.
struct MachineBudget {
  uint64_t Steps;
  uint64_t Elements;
};
inline constexpr uint64_t MachineRulesBaseSteps = 16000;
inline constexpr uint64_t MachineRuleStepsPerByte = 8;
inline constexpr uint64_t MachineRulesBaseElements = 4096;
inline constexpr uint64_t MachineRuleBytesPerElement = 32;
// The weight N of a message's environment.
uint64_t MessageWeight(const Env& env);
// The bound of each of a model's rules on a message of that environment.
MachineBudget MachineRulesBudget(const Env& env);
// Evaluates one of those rules within left; the steps and elements it took
// come off left (all of them when it ran out), and it answers OverSteps once
// either runs out.
Result<Outcome> EvalWithin(const Program& program, const Env& env, const base::Context& ctx, PatternMemo* memo,
                           MachineBudget& left);

// The bound a rule's program can be shown never to pass: steps and elements
// as Steps + StepsPerByte·N and Elements + ElementsPerByte·N; or, in one line,
// why no such bound can be shown (work as long as the message for each
// element of a list as long as the message, a pattern built from the
// message, a built-in whose cost does not follow the message's size).
struct ModelRuleCost {
  double Steps, StepsPerByte, Elements, ElementsPerByte;
};
Result<ModelRuleCost> CostOfModelRule(const Program& program);
// Whether that bound is within a model's rule's (MachineRulesBudget); the
// error says why not, in one line.
base::Status AdmitModelRule(const Program& program);

// The raw result value of a rule, for tests and tools. The value may point
// into the program and the environment, which must outlive it.
Result<Value> EvalValue(const Program& program, const Env& env);
Result<Value> EvalValue(const Program& program, const Env& env, Limits limits);

// Short names of the same operations.
inline Result<std::shared_ptr<const Program>> Compile(std::string_view source) {
  return CompileSignature(source);
}
inline Result<bool> Run(const Program& program, const Env& env) {
  return EvalProgram(program, env);
}

// Text form of a value as string() gives it.
std::string ToString(const Value& v);

// Limits.
inline constexpr size_t MaxNodes = 10000;
inline constexpr size_t MaxDepth = 500;           // nesting of the expression tree
inline constexpr uint64_t MaxElements = 1000000;  // allocated in one evaluation
inline constexpr uint32_t MaxValueDepth = 500;    // nesting of lists and maps built
inline constexpr uint64_t MaxSteps = 50000000;    // work in one evaluation

}  // namespace quorvane::classifier::expr
