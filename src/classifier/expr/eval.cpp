// Tree-walking evaluator. Each evaluation owns its State; the program and the
// environment are only read.

#include <re2/re2.h>

#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>

#include "base/text.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

std::string fault_text(std::string_view src, const Fault& f);

State::State(const Program& p, const Env& e, Limits l)
    : prog(p), env(e), locals(static_cast<size_t>(p.locals)), frames(static_cast<size_t>(p.frames)), limits(l) {}

std::string describe(const Value& v) {
  return std::string(type_name(v.type()));
}

bool truthy_bool(const Value& v, uint32_t pos, std::string_view what) {
  if (v.type() != Type::Bool)
    fault(pos, "invalid operation: " + std::string(what) + " on " + describe(v) + " (a boolean is needed)");
  return v.as_bool();
}

Value make_list(State& st, std::vector<Value> items, uint32_t pos) {
  st.charge(items.size(), pos);
  auto l = std::make_shared<ListObj>();
  uint32_t d = 0;
  for (const Value& v : items) {
    if (v.type() == Type::List && v.as_list().depth > d) d = v.as_list().depth;
    if (v.type() == Type::Map && v.as_map().depth > d) d = v.as_map().depth;
  }
  l->depth = d + 1;
  if (l->depth > kMaxValueDepth) fault(pos, "value nested too deeply");
  l->items = std::move(items);
  return Value::list(std::move(l));
}

Value make_map(State& st, std::vector<std::pair<std::string, Value>> entries, uint32_t pos) {
  st.charge(entries.size(), pos);
  auto m = std::make_shared<MapObj>();
  uint32_t d = 0;
  for (const auto& [k, v] : entries) {
    if (v.type() == Type::List && v.as_list().depth > d) d = v.as_list().depth;
    if (v.type() == Type::Map && v.as_map().depth > d) d = v.as_map().depth;
  }
  m->depth = d + 1;
  if (m->depth > kMaxValueDepth) fault(pos, "value nested too deeply");
  m->entries = std::move(entries);
  m->normalize();
  return Value::map(std::move(m));
}

Value make_text(State& st, std::string s, uint32_t pos, bool folded) {
  st.charge((s.size() + 15) / 16, pos);
  return Value::text(std::move(s), folded);
}

bool equal_values(const Value& a, const Value& b, State* st, uint32_t pos) {
  if (a.is_number() && b.is_number()) {
    if (a.type() == Type::Int && b.type() == Type::Int) return a.as_int() == b.as_int();
    return a.as_number() == b.as_number();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Bool: return a.as_bool() == b.as_bool();
    case Type::Str:
      if (st && a.as_str().size() == b.as_str().size()) scan_work(*st, a.as_str().size(), pos);
      return a.as_str() == b.as_str();
    case Type::Duration: return a.as_duration() == b.as_duration();
    case Type::Time: return a.as_time().sec == b.as_time().sec && a.as_time().nsec == b.as_time().nsec;
    case Type::List: {
      const auto& x = a.as_list().items;
      const auto& y = b.as_list().items;
      if (x.size() != y.size()) return false;
      if (st) st->work(x.size(), pos);
      for (size_t i = 0; i < x.size(); ++i)
        if (!equal_values(x[i], y[i], st, pos)) return false;
      return true;
    }
    case Type::Map: {
      const auto& x = a.as_map().entries;
      const auto& y = b.as_map().entries;
      if (x.size() != y.size()) return false;
      if (st) st->work(x.size(), pos);
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !equal_values(x[i].second, y[i].second, st, pos)) return false;
      return true;
    }
    default: return false;
  }
}

int compare_values(const Value& a, const Value& b, uint32_t pos, std::string_view op) {
  if (a.type() == Type::Int && b.type() == Type::Int)
    return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (a.is_number() && b.is_number()) {
    double x = a.as_number(), y = b.as_number();
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.type() == Type::Str && b.type() == Type::Str) {
    int c = a.as_str().compare(b.as_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.type() == Type::Duration && b.type() == Type::Duration)
    return a.as_duration() < b.as_duration() ? -1 : a.as_duration() > b.as_duration() ? 1 : 0;
  if (a.type() == Type::Time && b.type() == Type::Time) {
    auto x = a.as_time(), y = b.as_time();
    if (x.sec != y.sec) return x.sec < y.sec ? -1 : 1;
    return x.nsec < y.nsec ? -1 : x.nsec > y.nsec ? 1 : 0;
  }
  fault(pos,
        "invalid operation: " + std::string(op) + " (mismatched types " + describe(a) + " and " + describe(b) + ")");
}

// Substring search tuned for long bodies: candidates are the positions where
// both the first and the last byte of the needle match, 16 at a time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) bool find_text_avx2(std::string_view hay, std::string_view needle) {
  const size_t m = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  const char* h = hay.data();
  const size_t end = hay.size() - m + 1;
  size_t i = 0;
  for (; i + 32 <= end; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
  return hay.substr(i).find(needle) != std::string_view::npos;
}

// Static initialisers may run before the CPU model is known: initialise it first.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

bool find_text(std::string_view hay, std::string_view needle) {
  const size_t m = needle.size();
  if (m == 0) return true;
  if (m > hay.size()) return false;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHaveAvx2 && m >= 2 && hay.size() >= m + 32) return find_text_avx2(hay, needle);
#endif
#if defined(__SSE2__)
  if (m >= 2 && hay.size() >= m + 16) {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    const char* h = hay.data();
    const size_t end = hay.size() - m + 1;  // candidate starts are < end
    size_t i = 0;
    for (; i + 16 <= end; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
      unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask) {
        unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return true;
        mask &= mask - 1;
      }
    }
    return hay.substr(i).find(needle) != std::string_view::npos;
  }
#endif
  return hay.find(needle) != std::string_view::npos;
}

namespace {

std::string_view bop_name(Bop b) {
  static const std::string_view names[] = {"==",         "!=",       "<",  ">", "<=", ">=", "in", "matches", "contains",
                                           "startsWith", "endsWith", "..", "+", "-",  "*",  "/",  "%",       "**"};
  return names[static_cast<int>(b)];
}

[[noreturn]] void mismatch(uint32_t pos, Bop op, const Value& a, const Value& b) {
  fault(pos, "invalid operation: " + std::string(bop_name(op)) + " (mismatched types " + describe(a) + " and " +
                 describe(b) + ")");
}

bool ordering(State& st, Bop op, const Value& a, const Value& b, uint32_t pos) {
  if (a.type() == Type::Str && b.type() == Type::Str)
    scan_work(st, std::min(a.as_str().size(), b.as_str().size()), pos);
  int c = compare_values(a, b, pos, bop_name(op));
  if (c == 2) return false;
  switch (op) {
    case Bop::Lt: return c < 0;
    case Bop::Gt: return c > 0;
    case Bop::Le: return c <= 0;
    default: return c >= 0;
  }
}

int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

TimePoint add_ns(TimePoint t, int64_t ns) {
  __int128 total = static_cast<__int128>(t.sec) * 1000000000 + t.nsec + ns;
  __int128 s = total / 1000000000;
  __int128 r = total % 1000000000;
  if (r < 0) {
    r += 1000000000;
    s -= 1;
  }
  return TimePoint{static_cast<int64_t>(s), static_cast<int32_t>(r), t.offset};
}

int64_t time_diff(TimePoint a, TimePoint b) {
  __int128 d = (static_cast<__int128>(a.sec) - b.sec) * 1000000000 + (a.nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Value arith(State& st, Bop op, const Value& a, const Value& b, uint32_t pos) {
  Type ta = a.type(), tb = b.type();
  if (ta == Type::Int && tb == Type::Int) {
    int64_t x = a.as_int(), y = b.as_int();
    switch (op) {
      case Bop::Add: return Value::integer(wrap_add(x, y));
      case Bop::Sub: return Value::integer(wrap_sub(x, y));
      case Bop::Mul: return Value::integer(wrap_mul(x, y));
      case Bop::Div: return Value::real(static_cast<double>(x) / static_cast<double>(y));
      case Bop::Mod:
        if (y == 0) fault(pos, "integer divide by zero");
        if (y == -1) return Value::integer(0);
        return Value::integer(x % y);
      default: return Value::real(std::pow(static_cast<double>(x), static_cast<double>(y)));
    }
  }
  if (a.is_number() && b.is_number()) {
    double x = a.as_number(), y = b.as_number();
    switch (op) {
      case Bop::Add: return Value::real(x + y);
      case Bop::Sub: return Value::real(x - y);
      case Bop::Mul: return Value::real(x * y);
      case Bop::Div: return Value::real(x / y);
      case Bop::Mod: mismatch(pos, op, a, b);
      default: return Value::real(std::pow(x, y));
    }
  }
  if (op == Bop::Add && ta == Type::Str && tb == Type::Str) {
    std::string s;
    s.reserve(a.as_str().size() + b.as_str().size());
    s.append(a.as_str()).append(b.as_str());
    return make_text(st, std::move(s), pos, a.folded() && b.folded());
  }
  if (op == Bop::Add && ta == Type::List && tb == Type::List) {
    std::vector<Value> items;
    items.reserve(a.as_list().items.size() + b.as_list().items.size());
    st.check(a.as_list().items.size() + b.as_list().items.size(), pos);
    items.insert(items.end(), a.as_list().items.begin(), a.as_list().items.end());
    items.insert(items.end(), b.as_list().items.begin(), b.as_list().items.end());
    return make_list(st, std::move(items), pos);
  }
  if (ta == Type::Duration && tb == Type::Duration) {
    if (op == Bop::Add) return Value::duration(wrap_add(a.as_duration(), b.as_duration()));
    if (op == Bop::Sub) return Value::duration(wrap_sub(a.as_duration(), b.as_duration()));
  }
  if (op == Bop::Mul && ta == Type::Duration && tb == Type::Int)
    return Value::duration(wrap_mul(a.as_duration(), b.as_int()));
  if (op == Bop::Mul && ta == Type::Int && tb == Type::Duration)
    return Value::duration(wrap_mul(a.as_int(), b.as_duration()));
  if (ta == Type::Time && tb == Type::Duration && (op == Bop::Add || op == Bop::Sub))
    return Value::time(add_ns(a.as_time(), op == Bop::Add ? b.as_duration() : wrap_sub(0, b.as_duration())));
  if (op == Bop::Add && ta == Type::Duration && tb == Type::Time)
    return Value::time(add_ns(b.as_time(), a.as_duration()));
  if (op == Bop::Sub && ta == Type::Time && tb == Type::Time)
    return Value::duration(time_diff(a.as_time(), b.as_time()));
  mismatch(pos, op, a, b);
}

Value range(State& st, const Value& a, const Value& b, uint32_t pos) {
  if (a.type() != Type::Int || b.type() != Type::Int) mismatch(pos, Bop::Range, a, b);
  int64_t lo = a.as_int(), hi = b.as_int();
  __int128 count = static_cast<__int128>(hi) - lo + 1;
  if (count <= 0) return make_list(st, {}, pos);
  if (count > static_cast<__int128>(st.limits.elements)) st.charge(st.limits.elements + 1, pos);
  st.charge(static_cast<uint64_t>(count), pos);
  std::vector<Value> items;
  items.reserve(static_cast<size_t>(count));
  for (int64_t i = lo;; ++i) {
    items.push_back(Value::integer(i));
    if (i == hi) break;
  }
  auto l = std::make_shared<ListObj>();
  l->items = std::move(items);
  return Value::list(std::move(l));
}

bool membership(State& st, const Value& a, const Value& b, uint32_t pos) {
  switch (b.type()) {
    case Type::Null: return false;
    case Type::List: {
      st.work(b.as_list().items.size(), pos);
      for (const Value& x : b.as_list().items)
        if (equal_values(a, x, &st, pos)) return true;
      return false;
    }
    case Type::Map:
      if (a.type() != Type::Str) return false;
      return b.as_map().find(a.as_str()) != nullptr;
    default: mismatch(pos, Bop::In, a, b);
  }
}

bool text_test(State& st, const Node* n, Bop op, const Value& a, const Value& b) {
  for (const Value* v : {&a, &b})
    if (v->type() != Type::Str && v->type() != Type::Null) mismatch(n->pos, op, a, b);
  if (a.is_null() || b.is_null()) return false;
  std::string_view x = a.as_str(), y = b.as_str();
  switch (op) {
    case Bop::Contains: scan_work(st, x.size(), n->pos); return find_text(x, y);
    case Bop::StartsWith: return x.starts_with(y);
    case Bop::EndsWith: return x.ends_with(y);
    default: {
      re2::StringPiece text(x.data(), x.size());
      regex_work(st, x.size(), n->pos);
      if (n->re) return re2::RE2::PartialMatch(text, *n->re);
      st.work(y.size() + 1, n->pos);
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      re2::RE2 re(re2::StringPiece(y.data(), y.size()), opts);
      if (!re.ok()) fault(n->kids[1]->pos, "invalid regular expression: " + re.error());
      return re2::RE2::PartialMatch(text, re);
    }
  }
}

Value binary(State& st, const Node* n) {
  Bop op = static_cast<Bop>(n->op);
  Value a = eval(st, n->kids[0]);
  Value b = eval(st, n->kids[1]);
  switch (op) {
    case Bop::Eq:
    case Bop::Ne: {
      return Value::boolean(equal_values(a, b, &st, n->pos) == (op == Bop::Eq));
    }
    case Bop::Lt:
    case Bop::Gt:
    case Bop::Le:
    case Bop::Ge: return Value::boolean(ordering(st, op, a, b, n->pos));
    case Bop::In: return Value::boolean(membership(st, a, b, n->pos) != n->negate);
    case Bop::Matches:
    case Bop::Contains:
    case Bop::StartsWith:
    case Bop::EndsWith: return Value::boolean(text_test(st, n, op, a, b) != n->negate);
    case Bop::Range: return range(st, a, b, n->pos);
    default: return arith(st, op, a, b, n->pos);
  }
}

// Resolves a possibly negative index against a length; -1 when outside.
int64_t resolve_index(int64_t i, size_t len) {
  if (i < 0) i += static_cast<int64_t>(len);
  if (i < 0 || i >= static_cast<int64_t>(len)) return -1;
  return i;
}

Value member(State& st, const Node* n) {
  Value obj = eval(st, n->kids[0]);
  if (obj.is_null()) {
    if (n->optional) return Value();
  }
  Value key = eval(st, n->kids[1]);
  switch (obj.type()) {
    case Type::Map: {
      if (key.type() != Type::Str) fault(n->pos, "cannot use " + describe(key) + " as a map key");
      const Value* v = obj.as_map().find(key.as_str());
      if (v) return *v;
      if (obj.as_map().text_default) return Value::text_view("", true);
      return Value();
    }
    case Type::List: {
      if (key.type() != Type::Int)
        fault(n->pos, "array elements can only be selected using an integer (got " + describe(key) + ")");
      const auto& items = obj.as_list().items;
      int64_t i = resolve_index(key.as_int(), items.size());
      if (i < 0)
        fault(n->pos, "index out of range: " + std::to_string(key.as_int()) + " (array length is " +
                          std::to_string(items.size()) + ")");
      return items[static_cast<size_t>(i)];
    }
    case Type::Str: {
      if (key.type() != Type::Int) fault(n->pos, "cannot index string with " + describe(key));
      std::string_view s = obj.as_str();
      scan_work(st, 2 * s.size(), n->pos);
      // Runes are counted by walking the text: no table of offsets as large as the text.
      size_t len = count_runes(s);
      int64_t i = resolve_index(key.as_int(), len);
      if (i < 0)
        fault(n->pos, "index out of range: " + std::to_string(key.as_int()) + " (string length is " +
                          std::to_string(len) + ")");
      size_t b = rune_offset(s, static_cast<size_t>(i)), e = b;
      base::NextRune(s, e);
      return Value::text_view(s.substr(b, e - b), obj.folded(), obj.owner());
    }
    case Type::Null:
      if (key.type() == Type::Str) fault(n->pos, "cannot fetch " + std::string(key.as_str()) + " from nil");
      fault(n->pos, "cannot index nil");
    default: fault(n->pos, "cannot fetch from " + describe(obj));
  }
}

Value slice(State& st, const Node* n) {
  Value obj = eval(st, n->kids[0]);
  if (obj.is_null() && n->optional) return Value();
  Value from = n->kids[1] ? eval(st, n->kids[1]) : Value();
  Value to = n->kids[2] ? eval(st, n->kids[2]) : Value();
  for (const Value* b : {&from, &to})
    if (!b->is_null() && b->type() != Type::Int) fault(n->pos, "non-integer slice index " + describe(*b));
  auto bounds = [&](size_t len, int64_t& lo, int64_t& hi) {
    int64_t l = static_cast<int64_t>(len);
    lo = from.is_null() ? 0 : from.as_int();
    hi = to.is_null() ? l : to.as_int();
    if (lo < 0) lo += l;
    if (hi < 0) hi += l;
    lo = std::clamp<int64_t>(lo, 0, l);
    hi = std::clamp<int64_t>(hi, 0, l);
    if (lo > hi) lo = hi;
  };
  int64_t lo, hi;
  if (obj.type() == Type::List) {
    const auto& items = obj.as_list().items;
    bounds(items.size(), lo, hi);
    std::vector<Value> out(items.begin() + lo, items.begin() + hi);
    return make_list(st, std::move(out), n->pos);
  }
  if (obj.type() == Type::Str) {
    std::string_view s = obj.as_str();
    scan_work(st, 2 * s.size(), n->pos);
    bounds(count_runes(s), lo, hi);
    size_t b = rune_offset(s, static_cast<size_t>(lo));
    size_t e = b + rune_offset(s.substr(b), static_cast<size_t>(hi - lo));
    return Value::text_view(s.substr(b, e - b), obj.folded(), obj.owner());
  }
  fault(n->pos, "cannot slice " + describe(obj));
}

}  // namespace

Value eval(State& st, const Node* n) {
  switch (n->k) {
    case N::Nil: return Value();
    case N::Bool:
    case N::Int:
    case N::Float:
    case N::Str: return n->lit;
    case N::Var: return st.env.slot(n->slot).borrowed();
    case N::Ident: {
      const Value* v = st.env.lookup(n->str);
      return v ? v->borrowed() : Value();
    }
    case N::Local: return st.locals[static_cast<size_t>(n->slot)];
    case N::EnvAll: return st.env.whole();
    case N::Elem: return st.frames[static_cast<size_t>(n->slot)].elem;
    case N::ElemIndex: return Value::integer(st.frames[static_cast<size_t>(n->slot)].index);
    case N::ElemAcc: return st.frames[static_cast<size_t>(n->slot)].acc;
    case N::Unary: {
      Value x = eval(st, n->kids[0]);
      switch (static_cast<Uop>(n->op)) {
        case Uop::Not: return Value::boolean(!truthy_bool(x, n->pos, "not"));
        case Uop::Neg:
          if (x.type() == Type::Int) return Value::integer(wrap_sub(0, x.as_int()));
          if (x.type() == Type::Float) return Value::real(-x.as_float());
          if (x.type() == Type::Duration) return Value::duration(wrap_sub(0, x.as_duration()));
          fault(n->pos, "invalid operation: - (mismatched type " + describe(x) + ")");
        case Uop::Plus:
          if (x.is_number() || x.type() == Type::Duration) return x;
          fault(n->pos, "invalid operation: + (mismatched type " + describe(x) + ")");
      }
      return Value();
    }
    case N::Binary: return binary(st, n);
    case N::And: {
      for (const Node* k : n->kids)
        if (!truthy_bool(eval(st, k), n->pos, "and")) return Value::boolean(false);
      return Value::boolean(true);
    }
    case N::Or: {
      for (const Node* k : n->kids)
        if (truthy_bool(eval(st, k), n->pos, "or")) return Value::boolean(true);
      return Value::boolean(false);
    }
    case N::Chain: {
      Value prev = eval(st, n->kids[0]);
      for (size_t i = 1; i < n->kids.size(); ++i) {
        Value cur = eval(st, n->kids[i]);
        if (!ordering(st, static_cast<Bop>(n->ops[i - 1]), prev, cur, n->pos)) return Value::boolean(false);
        prev = std::move(cur);
      }
      return Value::boolean(true);
    }
    case N::Coalesce: {
      Value a = eval(st, n->kids[0]);
      if (!a.is_null()) return a;
      return eval(st, n->kids[1]);
    }
    case N::Cond: {
      Value c = eval(st, n->kids[0]);
      if (c.type() != Type::Bool) fault(n->kids[0]->pos, "non-bool value (" + describe(c) + ") used as condition");
      return eval(st, c.as_bool() ? n->kids[1] : n->kids[2]);
    }
    case N::Member: return member(st, n);
    case N::Slice: return slice(st, n);
    case N::Call: return call_builtin(st, n);
    case N::Method: {
      Value recv = eval(st, n->kids[0]);
      if (recv.is_null() && n->optional) return Value();
      std::vector<Value> args;
      for (size_t i = 1; i < n->kids.size(); ++i) args.push_back(eval(st, n->kids[i]));
      return time_method(st, recv, n->str, args.data(), args.size(), n->pos);
    }
    case N::List: {
      std::vector<Value> items;
      items.reserve(n->kids.size());
      for (const Node* k : n->kids) items.push_back(eval(st, k));
      return make_list(st, std::move(items), n->pos);
    }
    case N::Map: {
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(n->kids.size() / 2);
      for (size_t i = 0; i + 1 < n->kids.size(); i += 2) {
        Value k = eval(st, n->kids[i]);
        if (k.type() != Type::Str) fault(n->kids[i]->pos, "map keys are texts (got " + describe(k) + ")");
        entries.emplace_back(std::string(k.as_str()), eval(st, n->kids[i + 1]));
      }
      return make_map(st, std::move(entries), n->pos);
    }
    case N::Let: {
      st.locals[static_cast<size_t>(n->slot)] = eval(st, n->kids[0]);
      return eval(st, n->kids[1]);
    }
    case N::Seq: {
      for (size_t i = 0; i + 1 < n->kids.size(); ++i) eval(st, n->kids[i]);
      return eval(st, n->kids.back());
    }
  }
  return Value();
}

Result<Value> evalValue(const Program& program, const Env& env) {
  return evalValue(program, env, Limits{kMaxElements, kMaxSteps});
}

Result<Value> evalValue(const Program& program, const Env& env, Limits limits) {
  try {
    State st(program, env, limits);
    return eval(st, program.root);
  } catch (const Fault& f) {
    return base::fail_wrap(base::Error(fault_text(program.source, f)), "eval rule");
  } catch (const std::bad_alloc&) {
    return base::fail_wrap(base::Error("out of memory"), "eval rule");
  } catch (const std::length_error&) {
    return base::fail_wrap(base::Error("out of memory"), "eval rule");
  } catch (const std::exception& e) {
    return base::fail_wrap(base::Error(e.what()), "eval rule");
  }
}

Result<bool> evalProgram(const Program& program, const Env& env) {
  auto v = evalValue(program, env);
  if (!v) return std::unexpected(v.error());
  return v->type() == Type::Bool && v->as_bool();
}

Result<bool> evalProgram(const Program& program, const Env& env, const base::Context& ctx) {
  if (auto e = ctx.err()) return base::fail_wrap(*e, "eval rule");
  auto v = evalValue(program, env, Limits{kMaxElements, kMaxSteps, &ctx});
  if (!v) return std::unexpected(v.error());
  return v->type() == Type::Bool && v->as_bool();
}

}  // namespace quorvane::classifier::expr
