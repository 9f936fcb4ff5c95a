#pragma once
// The signature rule language: a small boolean expression language over the
// features of one message. A rule is compiled once into an immutable Program
// that any number of threads evaluate at once; each evaluation keeps its own
// state and is bounded in time and memory.

#include <array>
#include <cstdint>
#include <memory>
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
std::string_view type_name(Type t);

struct ListObj;
struct MapObj;

// A point in time with nanoseconds and the zone offset it is shown in.
struct TimePoint {
  int64_t sec;     // seconds since 1970-01-01T00:00:00Z
  int32_t nsec;    // 0..999'999'999
  int32_t offset;  // seconds east of UTC
};

// A value of the language. Texts, lists and maps are views: `own` keeps the
// storage alive when the value owns it; a value without an owner points into
// storage that outlives the evaluation (the environment or the program), so
// reading a 50 KB body costs no copy and no reference-count traffic.
class Value {
 public:
  Value() : type_(Type::Null) { u_.i = 0; }

  static Value boolean(bool b) {
    Value v(Type::Bool);
    v.u_.b = b;
    return v;
  }
  static Value integer(int64_t i) {
    Value v(Type::Int);
    v.u_.i = i;
    return v;
  }
  static Value real(double f) {
    Value v(Type::Float);
    v.u_.f = f;
    return v;
  }
  static Value duration(int64_t ns) {
    Value v(Type::Duration);
    v.u_.i = ns;
    return v;
  }
  static Value time(TimePoint t) {
    Value v(Type::Time);
    v.u_.t = t;
    return v;
  }
  // A text that points into storage the caller keeps alive.
  static Value text_view(std::string_view s, bool folded = false, std::shared_ptr<const void> owner = nullptr) {
    Value v(Type::Str);
    v.u_.s.p = s.data();
    v.u_.s.n = s.size();
    v.folded_ = folded;
    v.own_ = std::move(owner);
    return v;
  }
  // A text that owns its bytes.
  static Value text(std::string s, bool folded = false);
  static Value list(std::shared_ptr<const ListObj> l);
  static Value map(std::shared_ptr<const MapObj> m);
  static Value list_view(const ListObj* l) {
    Value v(Type::List);
    v.u_.l = l;
    return v;
  }
  static Value map_view(const MapObj* m) {
    Value v(Type::Map);
    v.u_.m = m;
    return v;
  }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_number() const { return type_ == Type::Int || type_ == Type::Float; }
  bool as_bool() const { return u_.b; }
  int64_t as_int() const { return u_.i; }
  double as_float() const { return u_.f; }
  double as_number() const { return type_ == Type::Int ? static_cast<double>(u_.i) : u_.f; }
  int64_t as_duration() const { return u_.i; }
  TimePoint as_time() const { return u_.t; }
  std::string_view as_str() const { return {u_.s.p, u_.s.n}; }
  // True when the text is known to be lower-cased already.
  bool folded() const { return folded_; }
  const ListObj& as_list() const { return *u_.l; }
  const MapObj& as_map() const { return *u_.m; }
  const std::shared_ptr<const void>& owner() const { return own_; }

  // The same value without its owner, for values whose storage outlives the use.
  Value borrowed() const {
    Value v;
    v.type_ = type_;
    v.folded_ = folded_;
    v.u_ = u_;
    return v;
  }

 private:
  explicit Value(Type t) : type_(t) { u_.i = 0; }

  Type type_;
  bool folded_ = false;
  union U {
    bool b;
    int64_t i;
    double f;
    struct {
      const char* p;
      size_t n;
    } s;
    const ListObj* l;
    const MapObj* m;
    TimePoint t;
  } u_;
  std::shared_ptr<const void> own_;
};

struct ListObj {
  std::vector<Value> items;
  uint32_t depth = 1;  // nesting depth of lists and maps inside
};

// A map from text keys, sorted by key. A map with text_default answers the
// empty text for a missing key (headers), any other map answers null.
struct MapObj {
  std::vector<std::pair<std::string, Value>> entries;
  bool text_default = false;
  uint32_t depth = 1;

  const Value* find(std::string_view key) const;
  // Sorts by key; the last of equal keys wins.
  void normalize();
};

// Names of the environment variables in slot order.
inline constexpr std::array<std::string_view, 19> kVariables = {
    "from", "sender",    "sender_domain", "domain", "recipient", "helo",    "client_ip",   "subject",
    "body", "body_text", "body_html",     "urls",   "url_count", "headers", "attachments", "attachment_count",
    "spf",  "dkim",      "dmarc"};

// Slot of a variable name, or -1.
int variable_slot(std::string_view name);

// The variable environment of one message: built once, then read by every
// rule and every thread without a lock.
class Env {
 public:
  Env();
  // Sets (or replaces) a variable; the environment keeps the value alive.
  void set(std::string_view name, Value v);
  // The value of a variable, or null when unknown.
  const Value* lookup(std::string_view name) const;
  const Value& slot(int i) const { return *slots_[static_cast<size_t>(i)]; }
  // The whole environment as a map ($env).
  Value whole() const { return Value::map_view(all_.get()); }
  // Keeps storage alive that values set without an owner point into.
  void keep_alive(std::shared_ptr<const void> storage) { storage_.push_back(std::move(storage)); }

 private:
  void relink();

  std::shared_ptr<MapObj> all_;
  std::vector<std::shared_ptr<const void>> storage_;
  std::array<const Value*, kVariables.size()> slots_{};  // into all_, or a shared null
};

// The environment of a message: every text lower-cased except client_ip.
Env buildEnv(const domain::Message& msg);

class Program;

// Compiles a rule whose result must be boolean; errors read
// "compile rule: <message> (line:column)".
Result<std::shared_ptr<const Program>> compileSignature(std::string_view source);

// Evaluates a compiled rule; a result other than a boolean counts as false.
// Errors read "eval rule: <message> (line:column)".
Result<bool> evalProgram(const Program& program, const Env& env);
// The same, stopped with ctx's error once ctx ends.
Result<bool> evalProgram(const Program& program, const Env& env, const base::Context& ctx);

// Bounds of one evaluation.
struct Limits {
  uint64_t elements;  // elements allocated (list and map entries, 16-byte units of built texts)
  uint64_t steps;     // work that allocates nothing (predicate steps, scans, sorting)
  // The caller's context, looked at every so many steps: the evaluation
  // stops with its error once it has ended.
  const base::Context* ctx = nullptr;
};

// The raw result value of a rule, for tests and tools. The value may point
// into the program and the environment, which must outlive it.
Result<Value> evalValue(const Program& program, const Env& env);
Result<Value> evalValue(const Program& program, const Env& env, Limits limits);

// Short names of the same operations.
inline Result<std::shared_ptr<const Program>> Compile(std::string_view source) {
  return compileSignature(source);
}
inline Result<bool> Run(const Program& program, const Env& env) {
  return evalProgram(program, env);
}
inline Env BuildEnv(const domain::Message& msg) {
  return buildEnv(msg);
}

// Text form of a value as string() gives it.
std::string to_string(const Value& v);

// Limits.
inline constexpr size_t kMaxNodes = 10000;
inline constexpr size_t kMaxDepth = 500;           // nesting of the expression tree
inline constexpr uint64_t kMaxElements = 1000000;  // allocated in one evaluation
inline constexpr uint32_t kMaxValueDepth = 500;    // nesting of lists and maps built
inline constexpr uint64_t kMaxSteps = 50000000;    // work in one evaluation

}  // namespace quorvane::classifier::expr
