// Tree-walking evaluator. Each evaluation owns its State; the program and the
// environment are only read.

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>

#include "base/text.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

// Used by Run to turn a fault into the message of the returned error, given the rule's source
// text.
std::string FaultText(std::string_view src, const expr::Fault& f);

// Locals and Frames are sized once from the program's counts, so nodes index them by slot with no
// growth during evaluation.
State::State(const Program& p, const expr::Env& e, expr::Limits l)
    : Prog(p), Env(e), Locals(static_cast<size_t>(p.Locals)), Frames(static_cast<size_t>(p.Frames)), Limits(l) {}

// Only the type name goes into fault messages, never the value, so a message stays short whatever
// the size of the operand.
std::string Describe(const Value& v) {
  return std::string(TypeName(v.Type()));
}

// The language has no truthiness: anything but a bool faults, and the message names the operation
// (not, and, or) that needed it.
bool TruthyBool(const Value& v, uint32_t pos, std::string_view what) {
  if (v.Type() != expr::Type::Bool)
    RaiseFault(pos, "invalid operation: " + std::string(what) + " on " + Describe(v) + " (a boolean is needed)");
  return v.AsBool();
}

// Charges one element per item before building. Depth is one more than the deepest nested list or
// map, and scalars count as zero: [1] has depth 1, and [[1], "a"] has depth 2.
Value MakeList(State& st, std::vector<Value> items, uint32_t pos) {
  st.Charge(items.size(), pos);
  // NewList is given the size so that large lists get the deleter that releases them when
  // evaluation stops.
  auto l = NewList(items.size());
  uint32_t d = 0;
  for (const Value& v : items) {
    if (v.Type() == expr::Type::List && v.AsList().Depth > d) d = v.AsList().Depth;
    if (v.Type() == expr::Type::Map && v.AsMap().Depth > d) d = v.AsMap().Depth;
  }
  l->Depth = d + 1;
  if (l->Depth > MaxValueDepth) RaiseFault(pos, "value nested too deeply");
  l->Items = std::move(items);
  return Value::List(std::move(l));
}

// Like MakeList, but the entries are then sorted by key with paced comparisons. Of equal keys the
// last is kept, so {"a": 1, "a": 2} holds a: 2. Find and EqualValues rely on this order.
Value MakeMap(State& st, std::vector<std::pair<std::string, Value>> entries, uint32_t pos) {
  st.Charge(entries.size(), pos);
  auto m = NewMap(entries.size());
  uint32_t d = 0;
  for (const auto& [k, v] : entries) {
    if (v.Type() == expr::Type::List && v.AsList().Depth > d) d = v.AsList().Depth;
    if (v.Type() == expr::Type::Map && v.AsMap().Depth > d) d = v.AsMap().Depth;
  }
  m->Depth = d + 1;
  if (m->Depth > MaxValueDepth) RaiseFault(pos, "value nested too deeply");
  m->Entries = std::move(entries);
  NormalizeMap(st, *m, pos);
  return Value::Map(std::move(m));
}

Value MakeText(State& st, std::string s, uint32_t pos, bool folded) {
  // Text is charged in 16-byte units, rounded up: a 33-byte string costs 3.
  st.Charge((s.size() + 15) / 16, pos);
  return OwnedText(std::move(s), folded);
}

// st may be null, in which case nothing is charged. Numbers compare across int and float; other
// types of different kinds are simply unequal, not a fault.
bool EqualValues(const Value& a, const Value& b, State* st, uint32_t pos) {
  if (a.IsNumber() && b.IsNumber()) {
    // Two ints are compared exactly, since converting both to double would make 2^53 and 2^53+1
    // equal.
    if (a.Type() == expr::Type::Int && b.Type() == expr::Type::Int) return a.AsInt() == b.AsInt();
    // A NaN operand makes this false, so NaN never equals itself.
    return a.AsNumber() == b.AsNumber();
  }
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case expr::Type::Null: return true;
    case expr::Type::Bool: return a.AsBool() == b.AsBool();
    case expr::Type::Str:
      // Work is charged only when the sizes match, the case in which the bytes have to be
      // compared.
      if (st && a.AsStr().size() == b.AsStr().size()) ScanWork(*st, a.AsStr().size(), pos);
      return a.AsStr() == b.AsStr();
    case expr::Type::Duration: return a.AsDuration() == b.AsDuration();
    case expr::Type::Time: return a.AsTime().Sec == b.AsTime().Sec && a.AsTime().Nsec == b.AsTime().Nsec;
    case expr::Type::List: {
      const auto& x = a.AsList().Items;
      const auto& y = b.AsList().Items;
      if (x.size() != y.size()) return false;
      if (st) st->Work(x.size(), pos);
      for (size_t i = 0; i < x.size(); ++i)
        if (!EqualValues(x[i], y[i], st, pos)) return false;
      return true;
    }
    // Entries of every map are kept sorted by key, so equal maps line up entry by entry and a
    // positional walk suffices.
    case expr::Type::Map: {
      const auto& x = a.AsMap().Entries;
      const auto& y = b.AsMap().Entries;
      if (x.size() != y.size()) return false;
      if (st) st->Work(x.size(), pos);
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !EqualValues(x[i].second, y[i].second, st, pos)) return false;
      return true;
    }
    default: return false;
  }
}

// Returns -1, 0 or 1, or 2 when a NaN makes the pair unordered. Mixed types other than int with
// float fault with op in the message.
int CompareValues(const Value& a, const Value& b, uint32_t pos, std::string_view op) {
  if (a.Type() == expr::Type::Int && b.Type() == expr::Type::Int)
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  if (a.IsNumber() && b.IsNumber()) {
    double x = a.AsNumber(), y = b.AsNumber();
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.Type() == expr::Type::Str && b.Type() == expr::Type::Str) {
    int c = a.AsStr().compare(b.AsStr());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.Type() == expr::Type::Duration && b.Type() == expr::Type::Duration)
    return a.AsDuration() < b.AsDuration() ? -1 : a.AsDuration() > b.AsDuration() ? 1 : 0;
  // The offset of a time plays no part: instants are ordered by seconds, then nanoseconds.
  if (a.Type() == expr::Type::Time && b.Type() == expr::Type::Time) {
    auto x = a.AsTime(), y = b.AsTime();
    if (x.Sec != y.Sec) return x.Sec < y.Sec ? -1 : 1;
    return x.Nsec < y.Nsec ? -1 : x.Nsec > y.Nsec ? 1 : 0;
  }
  RaiseFault(
      pos, "invalid operation: " + std::string(op) + " (mismatched types " + Describe(a) + " and " + Describe(b) + ")");
}

// Substring search tuned for long bodies: candidates are the positions where
// both the first and the last byte of the needle match, 16 at a time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) bool FindTextAvx2(std::string_view hay, std::string_view needle) {
  // The caller guarantees m >= 2 and hay.size() >= m + 32, so at least one full block runs.
  const size_t m = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  const char* h = hay.data();
  // Candidate starts lie below end. The second load reads up to i + m - 1 + 32 <= hay.size()
  // bytes, so no block reads past the text.
  const size_t end = hay.size() - m + 1;
  size_t i = 0;
  for (; i + 32 <= end; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // Only the m - 2 inner bytes are compared, since both ends already matched: for "abc", only
      // 'b'.
      if (std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
  // Starts from i up to end that did not fill a whole block are searched by the ordinary find.
  return hay.substr(i).find(needle) != std::string_view::npos;
}

// Static initialisers may run before the CPU model is known: initialise it first.
const bool HaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// An empty needle is always found, and one longer than the text never is. The vector paths need a
// needle of at least two bytes and at least one full block of candidates.
bool FindText(std::string_view hay, std::string_view needle) {
  const size_t m = needle.size();
  if (m == 0) return true;
  if (m > hay.size()) return false;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HaveAvx2 && m >= 2 && hay.size() >= m + 32) return FindTextAvx2(hay, needle);
#endif
#if defined(__SSE2__)
  if (m >= 2 && hay.size() >= m + 16) {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    const char* h = hay.data();
    // The window at the last candidate start ends exactly at the text's end.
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

// Candidate positions of one piece of a search: about a megabyte compared
// when every position nearly matches, at most 256 KB of text when none does.
size_t SearchPiece(size_t needle) {
  // Example: a 4-byte needle gives 2^20 / 4 = 262144 starts. A 1-byte needle is capped at 2^18,
  // and a needle longer than 2^20 bytes falls to the floor of 1.
  return std::clamp<size_t>((size_t{1} << 20) / std::max<size_t>(needle, 1), 1, size_t{1} << 18);
}

}  // namespace

bool ContainsText(State& st, std::string_view hay, std::string_view needle, uint32_t pos) {
  const size_t m = needle.size(), w = SearchPiece(m);
  if (m == 0) return true;
  // Pieces overlap by m - 1 bytes, so a match that crosses a piece boundary still lies wholly
  // inside one window. The context is looked at between pieces, never before the first.
  for (size_t at = 0; at + m <= hay.size(); at += w) {
    if (at > 0) st.LookAtContext(pos);
    if (FindText(hay.substr(at, w + m - 1), needle)) return true;
  }
  return false;
}

// Returns the absolute offset of the first match at or after from. An empty needle matches at from
// itself, also when from equals the text's size.
size_t FindTextFrom(State& st, std::string_view hay, std::string_view needle, size_t from, uint32_t pos) {
  const size_t m = needle.size(), w = SearchPiece(m);
  if (from > hay.size()) return std::string_view::npos;
  if (m == 0) return from;
  for (size_t at = from; at + m <= hay.size(); at += w) {
    if (at > from) st.LookAtContext(pos);
    size_t k = hay.substr(at, w + m - 1).find(needle);
    if (k != std::string_view::npos) return at + k;
  }
  return std::string_view::npos;
}

size_t FindTextLast(State& st, std::string_view hay, std::string_view needle, uint32_t pos) {
  const size_t m = needle.size(), w = SearchPiece(m);
  if (m > hay.size()) return std::string_view::npos;
  // An empty needle matches at the end, as std::string_view::rfind reports it.
  if (m == 0) return hay.size();
  // Candidate starts below end, a piece at a time from the back.
  for (size_t end = hay.size() - m + 1; end > 0;) {
    // The first, rightmost piece is searched without looking at the context.
    if (end < hay.size() - m + 1) st.LookAtContext(pos);
    const size_t at = end > w ? end - w : 0;
    // Each window takes the starts in [at, end) plus m - 1 trailing bytes. The last match within
    // it is the last in the whole text, since every later start was already searched.
    size_t k = hay.substr(at, end - at + m - 1).rfind(needle);
    if (k != std::string_view::npos) return at + k;
    end = at;
  }
  return std::string_view::npos;
}

namespace {

std::string_view BopName(Bop b) {
  // The table is indexed by the Bop value, so its order must follow the enumeration's.
  static const std::string_view names[] = {"==",         "!=",       "<",  ">", "<=", ">=", "in", "matches", "contains",
                                           "startsWith", "endsWith", "..", "+", "-",  "*",  "/",  "%",       "**"};
  return names[static_cast<int>(b)];
}

[[noreturn]] void Mismatch(uint32_t pos, Bop op, const Value& a, const Value& b) {
  RaiseFault(pos, "invalid operation: " + std::string(BopName(op)) + " (mismatched types " + Describe(a) + " and " +
                      Describe(b) + ")");
}

// String ordering is charged by the shorter length, the most bytes a comparison can read. An
// unordered NaN result makes every ordering false.
bool Ordering(State& st, Bop op, const Value& a, const Value& b, uint32_t pos) {
  if (a.Type() == expr::Type::Str && b.Type() == expr::Type::Str)
    ScanWork(st, std::min(a.AsStr().size(), b.AsStr().size()), pos);
  int c = CompareValues(a, b, pos, BopName(op));
  if (c == 2) return false;
  switch (op) {
    case Bop::Lt: return c < 0;
    case Bop::Gt: return c > 0;
    case Bop::Le: return c <= 0;
    // Only Ge reaches the default branch from Binary and Chain.
    default: return c >= 0;
  }
}

// The arithmetic is done on unsigned values, where overflow wraps: INT64_MAX + 1 gives INT64_MIN
// instead of undefined behaviour.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

TimePoint AddNs(TimePoint t, int64_t ns) {
  // 128-bit arithmetic keeps seconds times 10^9 from overflowing.
  __int128 total = static_cast<__int128>(t.Sec) * 1000000000 + t.Nsec + ns;
  __int128 s = total / 1000000000;
  __int128 r = total % 1000000000;
  // % truncates toward zero, so a negative remainder is moved into [0, 10^9) by borrowing a
  // second: total -1 gives s = -1, r = 999999999.
  if (r < 0) {
    r += 1000000000;
    s -= 1;
  }
  return TimePoint{static_cast<int64_t>(s), static_cast<int32_t>(r), t.Offset};
}

// The nanosecond difference saturates at the int64 bounds rather than wrapping.
int64_t TimeDiff(TimePoint a, TimePoint b) {
  __int128 d = (static_cast<__int128>(a.Sec) - b.Sec) * 1000000000 + (a.Nsec - b.Nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Value Arith(State& st, Bop op, const Value& a, const Value& b, uint32_t pos) {
  expr::Type ta = a.Type(), tb = b.Type();
  if (ta == expr::Type::Int && tb == expr::Type::Int) {
    int64_t x = a.AsInt(), y = b.AsInt();
    switch (op) {
      case Bop::Add: return Value::Integer(WrapAdd(x, y));
      case Bop::Sub: return Value::Integer(WrapSub(x, y));
      case Bop::Mul: return Value::Integer(WrapMul(x, y));
      // Integer division always yields a float: 7 / 2 is 3.5. Dividing by zero gives an infinity
      // or NaN, not a fault.
      case Bop::Div: return Value::Real(static_cast<double>(x) / static_cast<double>(y));
      case Bop::Mod:
        if (y == 0) RaiseFault(pos, "integer divide by zero");
        // x % -1 is always 0. Returning it directly avoids computing INT64_MIN % -1, which
        // overflows.
        if (y == -1) return Value::Integer(0);
        return Value::Integer(x % y);
      // Power always yields a float, even for two ints: 2 ** 3 is 8.0.
      default: return Value::Real(std::pow(static_cast<double>(x), static_cast<double>(y)));
    }
  }
  if (a.IsNumber() && b.IsNumber()) {
    double x = a.AsNumber(), y = b.AsNumber();
    switch (op) {
      case Bop::Add: return Value::Real(x + y);
      case Bop::Sub: return Value::Real(x - y);
      case Bop::Mul: return Value::Real(x * y);
      case Bop::Div: return Value::Real(x / y);
      // Modulo is defined only for two ints, so a float operand is a type mismatch.
      case Bop::Mod: Mismatch(pos, op, a, b);
      default: return Value::Real(std::pow(x, y));
    }
  }
  if (op == Bop::Add && ta == expr::Type::Str && tb == expr::Type::Str) {
    std::string s;
    s.reserve(a.AsStr().size() + b.AsStr().size());
    s.append(a.AsStr()).append(b.AsStr());
    // The sum is folded only when both parts are.
    return MakeText(st, std::move(s), pos, a.Folded() && b.Folded());
  }
  if (op == Bop::Add && ta == expr::Type::List && tb == expr::Type::List) {
    std::vector<Value> items;
    items.reserve(a.AsList().Items.size() + b.AsList().Items.size());
    // The combined length is checked before anything is copied, so an over-large concatenation
    // stops before allocating it.
    st.Check(a.AsList().Items.size() + b.AsList().Items.size(), pos);
    items.insert(items.end(), a.AsList().Items.begin(), a.AsList().Items.end());
    items.insert(items.end(), b.AsList().Items.begin(), b.AsList().Items.end());
    return MakeList(st, std::move(items), pos);
  }
  if (ta == expr::Type::Duration && tb == expr::Type::Duration) {
    if (op == Bop::Add) return Value::Duration(WrapAdd(a.AsDuration(), b.AsDuration()));
    if (op == Bop::Sub) return Value::Duration(WrapSub(a.AsDuration(), b.AsDuration()));
  }
  if (op == Bop::Mul && ta == expr::Type::Duration && tb == expr::Type::Int)
    return Value::Duration(WrapMul(a.AsDuration(), b.AsInt()));
  if (op == Bop::Mul && ta == expr::Type::Int && tb == expr::Type::Duration)
    return Value::Duration(WrapMul(a.AsInt(), b.AsDuration()));
  if (ta == expr::Type::Time && tb == expr::Type::Duration && (op == Bop::Add || op == Bop::Sub))
    return Value::Time(AddNs(a.AsTime(), op == Bop::Add ? b.AsDuration() : WrapSub(0, b.AsDuration())));
  if (op == Bop::Add && ta == expr::Type::Duration && tb == expr::Type::Time)
    return Value::Time(AddNs(b.AsTime(), a.AsDuration()));
  if (op == Bop::Sub && ta == expr::Type::Time && tb == expr::Type::Time)
    return Value::Duration(TimeDiff(a.AsTime(), b.AsTime()));
  Mismatch(pos, op, a, b);
}

// Both ends are inclusive: 1..3 gives [1, 2, 3], and hi < lo gives an empty list.
Value Range(State& st, const Value& a, const Value& b, uint32_t pos) {
  if (a.Type() != expr::Type::Int || b.Type() != expr::Type::Int) Mismatch(pos, Bop::Range, a, b);
  int64_t lo = a.AsInt(), hi = b.AsInt();
  // The count is computed in 128 bits, since hi - lo + 1 can exceed the int64 range.
  __int128 count = static_cast<__int128>(hi) - lo + 1;
  if (count <= 0) return MakeList(st, {}, pos);
  // A count above the element limit is charged as one past the limit first, so the budget sees an
  // overrun whatever the size of count.
  if (count > static_cast<__int128>(st.Limits.Elements)) st.Charge(st.Limits.Elements + 1, pos);
  st.Charge(static_cast<uint64_t>(count), pos);
  std::vector<Value> items;
  items.reserve(static_cast<size_t>(count));
  // The loop stops on i == hi rather than testing i <= hi, so hi = INT64_MAX never needs i to step
  // past it.
  for (int64_t i = lo;; ++i) {
    items.push_back(Value::Integer(i));
    if (i == hi) break;
  }
  auto l = std::make_shared<ListObj>();
  l->Items = std::move(items);
  return Value::List(std::move(l));
}

// Membership in nil is false. In a map it asks for a key, and a non-string left side is simply not
// present.
bool Membership(State& st, const Value& a, const Value& b, uint32_t pos) {
  switch (b.Type()) {
    case expr::Type::Null: return false;
    case expr::Type::List: {
      st.Work(b.AsList().Items.size(), pos);
      for (const Value& x : b.AsList().Items)
        if (EqualValues(a, x, &st, pos)) return true;
      return false;
    }
    case expr::Type::Map:
      if (a.Type() != expr::Type::Str) return false;
      return b.AsMap().Find(a.AsStr()) != nullptr;
    default: Mismatch(pos, Bop::In, a, b);
  }
}

bool TextTest(State& st, const expr::Node* n, Bop op, const Value& a, const Value& b) {
  // Each operand must be a string or nil. A nil side makes the test false before negation, so a
  // negated test with a nil operand yields true.
  for (const Value* v : {&a, &b})
    if (v->Type() != expr::Type::Str && v->Type() != expr::Type::Null) Mismatch(n->Pos, op, a, b);
  if (a.IsNull() || b.IsNull()) return false;
  std::string_view x = a.AsStr(), y = b.AsStr();
  switch (op) {
    case Bop::Contains: ScanWork(st, x.size(), n->Pos); return ContainsText(st, x, y, n->Pos);
    case Bop::StartsWith: return x.starts_with(y);
    case Bop::EndsWith: return x.ends_with(y);
    default: {
      // A pattern written as a literal was compiled ahead and sits on the node. Otherwise the
      // right operand is compiled here, and an invalid pattern faults at that operand's position.
      if (n->Re) {
        RegexWork(st, *n->Re, x.size(), n->Pos);
        return MatchLiteral(st, n, a);
      }
      const ComputedPattern c = CompileComputed(st, std::string(y), n->Pos);
      if (!c.Re) RaiseFault(n->Kids[1]->Pos, "invalid regular expression: " + c.Error);
      RegexWork(st, *c.Re, x.size(), n->Pos);
      return SearchPattern(st, *c.Re, c.Shape, x, n->Pos);
    }
  }
}

// Both operands are always evaluated before the operator is chosen; only And, Or, Coalesce and
// Cond skip operands.
Value Binary(State& st, const expr::Node* n) {
  Bop op = static_cast<Bop>(n->Op);
  Value a = Eval(st, n->Kids[0]);
  Value b = Eval(st, n->Kids[1]);
  switch (op) {
    case Bop::Eq:
    case Bop::Ne: {
      // Ne is the equality result compared against false.
      return Value::Boolean(EqualValues(a, b, &st, n->Pos) == (op == Bop::Eq));
    }
    case Bop::Lt:
    case Bop::Gt:
    case Bop::Le:
    case Bop::Ge: return Value::Boolean(Ordering(st, op, a, b, n->Pos));
    case Bop::In: return Value::Boolean(Membership(st, a, b, n->Pos) != n->Negate);
    case Bop::Matches:
    case Bop::Contains:
    case Bop::StartsWith:
    case Bop::EndsWith: return Value::Boolean(TextTest(st, n, op, a, b) != n->Negate);
    case Bop::Range: return Range(st, a, b, n->Pos);
    default: return Arith(st, op, a, b, n->Pos);
  }
}

// Resolves a possibly negative index against a length; -1 when outside.
int64_t ResolveIndex(int64_t i, size_t len) {
  // Example: with len 3, -1 resolves to 2, while -4 and 3 are outside.
  if (i < 0) i += static_cast<int64_t>(len);
  if (i < 0 || i >= static_cast<int64_t>(len)) return -1;
  return i;
}

Value Member(State& st, const expr::Node* n) {
  Value obj = Eval(st, n->Kids[0]);
  // With an optional access on nil the key is not even evaluated. A plain access evaluates it and
  // then faults in the Null case.
  if (obj.IsNull()) {
    if (n->Optional) return Value();
  }
  Value key = Eval(st, n->Kids[1]);
  switch (obj.Type()) {
    case expr::Type::Map: {
      if (key.Type() != expr::Type::Str) RaiseFault(n->Pos, "cannot use " + Describe(key) + " as a map key");
      const Value* v = obj.AsMap().Find(key.AsStr());
      if (v) return *v;
      // Maps marked TextDefault, such as the headers map, answer a missing key with an empty
      // folded text instead of nil.
      if (obj.AsMap().TextDefault) return Value::TextView("", true);
      return Value();
    }
    case expr::Type::List: {
      if (key.Type() != expr::Type::Int)
        RaiseFault(n->Pos, "array elements can only be selected using an integer (got " + Describe(key) + ")");
      const auto& items = obj.AsList().Items;
      int64_t i = ResolveIndex(key.AsInt(), items.size());
      if (i < 0)
        RaiseFault(n->Pos, "index out of range: " + std::to_string(key.AsInt()) + " (array length is " +
                               std::to_string(items.size()) + ")");
      return items[static_cast<size_t>(i)];
    }
    case expr::Type::Str: {
      if (key.Type() != expr::Type::Int) RaiseFault(n->Pos, "cannot index string with " + Describe(key));
      std::string_view s = obj.AsStr();
      // Charged for two walks of the text: counting the runes and finding the offset.
      ScanWork(st, 2 * s.size(), n->Pos);
      // Runes are counted by walking the text: no table of offsets as large as the text.
      size_t len = CountRunes(st, s, n->Pos);
      int64_t i = ResolveIndex(key.AsInt(), len);
      if (i < 0)
        RaiseFault(n->Pos, "index out of range: " + std::to_string(key.AsInt()) + " (string length is " +
                               std::to_string(len) + ")");
      size_t b = RuneOffset(s, static_cast<size_t>(i)), e = b;
      base::NextRune(s, e);
      // The one-rune result is a view sharing the owner of the source text, so no bytes are
      // copied.
      return Value::TextView(s.substr(b, e - b), obj.Folded(), obj.Owner());
    }
    case expr::Type::Null:
      if (key.Type() == expr::Type::Str) RaiseFault(n->Pos, "cannot fetch " + std::string(key.AsStr()) + " from nil");
      RaiseFault(n->Pos, "cannot index nil");
    default: RaiseFault(n->Pos, "cannot fetch from " + Describe(obj));
  }
}

Value Slice(State& st, const expr::Node* n) {
  Value obj = Eval(st, n->Kids[0]);
  if (obj.IsNull() && n->Optional) return Value();
  Value from = n->Kids[1] ? Eval(st, n->Kids[1]) : Value();
  Value to = n->Kids[2] ? Eval(st, n->Kids[2]) : Value();
  for (const Value* b : {&from, &to})
    if (!b->IsNull() && b->Type() != expr::Type::Int) RaiseFault(n->Pos, "non-integer slice index " + Describe(*b));
  // Negative bounds count from the end, then both are clamped into [0, len], and an inverted range
  // becomes empty. Example: len 5, from -2 and no to give lo 3, hi 5.
  auto bounds = [&](size_t len, int64_t& lo, int64_t& hi) {
    int64_t l = static_cast<int64_t>(len);
    lo = from.IsNull() ? 0 : from.AsInt();
    hi = to.IsNull() ? l : to.AsInt();
    if (lo < 0) lo += l;
    if (hi < 0) hi += l;
    lo = std::clamp<int64_t>(lo, 0, l);
    hi = std::clamp<int64_t>(hi, 0, l);
    if (lo > hi) lo = hi;
  };
  int64_t lo, hi;
  if (obj.Type() == expr::Type::List) {
    const auto& items = obj.AsList().Items;
    bounds(items.size(), lo, hi);
    std::vector<Value> out(items.begin() + lo, items.begin() + hi);
    return MakeList(st, std::move(out), n->Pos);
  }
  if (obj.Type() == expr::Type::Str) {
    std::string_view s = obj.AsStr();
    ScanWork(st, 2 * s.size(), n->Pos);
    bounds(CountRunes(st, s, n->Pos), lo, hi);
    size_t b = RuneOffset(s, static_cast<size_t>(lo));
    // The end offset is found from b, so the second walk covers only hi - lo runes.
    size_t e = b + RuneOffset(s.substr(b), static_cast<size_t>(hi - lo));
    return Value::TextView(s.substr(b, e - b), obj.Folded(), obj.Owner());
  }
  RaiseFault(n->Pos, "cannot slice " + Describe(obj));
}

}  // namespace

Value Eval(State& st, const expr::Node* n) {
  switch (n->K) {
    case N::Nil: return Value();
    case N::Bool:
    case N::Int:
    case N::Float:
    case N::Str: return n->Lit;
    // Variables with a known slot are read through the environment's slot table, which points at a
    // static nil for absent ones. Names without a slot fall back to the lookup by name below.
    case N::Var: return st.Env.Slot(n->Slot).Borrowed();
    case N::Ident: {
      const Value* v = st.Env.Lookup(n->Str);
      return v ? v->Borrowed() : Value();
    }
    case N::Local: return st.Locals[static_cast<size_t>(n->Slot)];
    case N::EnvAll: return st.Env.Whole();
    case N::Elem: return st.Frames[static_cast<size_t>(n->Slot)].Elem;
    case N::ElemIndex: return Value::Integer(st.Frames[static_cast<size_t>(n->Slot)].Index);
    case N::ElemAcc: return st.Frames[static_cast<size_t>(n->Slot)].Acc;
    case N::Unary: {
      Value x = Eval(st, n->Kids[0]);
      switch (static_cast<Uop>(n->Op)) {
        case Uop::Not: return Value::Boolean(!TruthyBool(x, n->Pos, "not"));
        case Uop::Neg:
          // Negation wraps, so -INT64_MIN stays INT64_MIN.
          if (x.Type() == expr::Type::Int) return Value::Integer(WrapSub(0, x.AsInt()));
          if (x.Type() == expr::Type::Float) return Value::Real(-x.AsFloat());
          if (x.Type() == expr::Type::Duration) return Value::Duration(WrapSub(0, x.AsDuration()));
          RaiseFault(n->Pos, "invalid operation: - (mismatched type " + Describe(x) + ")");
        case Uop::Plus:
          if (x.IsNumber() || x.Type() == expr::Type::Duration) return x;
          RaiseFault(n->Pos, "invalid operation: + (mismatched type " + Describe(x) + ")");
      }
      return Value();
    }
    case N::Binary: return Binary(st, n);
    case N::And: {
      // Short-circuits on the first false, and every operand evaluated must be a bool. An operand
      // after the first false is never checked.
      for (const expr::Node* k : n->Kids)
        if (!TruthyBool(Eval(st, k), n->Pos, "and")) return Value::Boolean(false);
      return Value::Boolean(true);
    }
    case N::Or: {
      for (const expr::Node* k : n->Kids)
        if (TruthyBool(Eval(st, k), n->Pos, "or")) return Value::Boolean(true);
      return Value::Boolean(false);
    }
    // A chain such as a < b <= c evaluates each operand once. Ops[i-1] sits between Kids[i-1] and
    // Kids[i], and evaluation stops at the first failed link.
    case N::Chain: {
      Value prev = Eval(st, n->Kids[0]);
      for (size_t i = 1; i < n->Kids.size(); ++i) {
        Value cur = Eval(st, n->Kids[i]);
        if (!Ordering(st, static_cast<Bop>(n->Ops[i - 1]), prev, cur, n->Pos)) return Value::Boolean(false);
        prev = std::move(cur);
      }
      return Value::Boolean(true);
    }
    case N::Coalesce: {
      Value a = Eval(st, n->Kids[0]);
      if (!a.IsNull()) return a;
      return Eval(st, n->Kids[1]);
    }
    case N::Cond: {
      Value c = Eval(st, n->Kids[0]);
      // The fault points at the condition's position, not at the whole expression.
      if (c.Type() != expr::Type::Bool)
        RaiseFault(n->Kids[0]->Pos, "non-bool value (" + Describe(c) + ") used as condition");
      return Eval(st, c.AsBool() ? n->Kids[1] : n->Kids[2]);
    }
    case N::Member: return Member(st, n);
    case N::Slice: return Slice(st, n);
    case N::Call: return CallBuiltin(st, n);
    case N::Method: {
      Value recv = Eval(st, n->Kids[0]);
      // An optional call on nil skips evaluating the arguments.
      if (recv.IsNull() && n->Optional) return Value();
      std::vector<Value> args;
      for (size_t i = 1; i < n->Kids.size(); ++i) args.push_back(Eval(st, n->Kids[i]));
      return TimeMethod(st, recv, n->Str, args.data(), args.size(), n->Pos);
    }
    case N::List: {
      std::vector<Value> items;
      items.reserve(n->Kids.size());
      for (const expr::Node* k : n->Kids) items.push_back(Eval(st, k));
      return MakeList(st, std::move(items), n->Pos);
    }
    case N::Map: {
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(n->Kids.size() / 2);
      // Kids alternate key and value. The key is checked to be text before its value is evaluated.
      for (size_t i = 0; i + 1 < n->Kids.size(); i += 2) {
        Value k = Eval(st, n->Kids[i]);
        if (k.Type() != expr::Type::Str) RaiseFault(n->Kids[i]->Pos, "map keys are texts (got " + Describe(k) + ")");
        entries.emplace_back(std::string(k.AsStr()), Eval(st, n->Kids[i + 1]));
      }
      return MakeMap(st, std::move(entries), n->Pos);
    }
    case N::Let: {
      // The local keeps its value after the body, until another Let writes the same slot.
      st.Locals[static_cast<size_t>(n->Slot)] = Eval(st, n->Kids[0]);
      return Eval(st, n->Kids[1]);
    }
    case N::Seq: {
      // All but the last expression are evaluated for their effects, and only the last one's value
      // is returned.
      for (size_t i = 0; i + 1 < n->Kids.size(); ++i) Eval(st, n->Kids[i]);
      return Eval(st, n->Kids.back());
    }
  }
  return Value();
}

namespace {

// Faults and exceptions become errors wrapped as "eval rule". bad_alloc and length_error must be
// caught before std::exception, which they derive from, to be reported as out of memory.
Result<Value> Run(State& st, const Program& program) {
  try {
    return Eval(st, program.Root);
  } catch (const expr::Fault& f) {
    return base::FailWrap(base::Error(FaultText(program.Source, f)), "eval rule");
  } catch (const std::bad_alloc&) {
    return base::FailWrap(base::Error("out of memory"), "eval rule");
  } catch (const std::length_error&) {
    return base::FailWrap(base::Error("out of memory"), "eval rule");
  } catch (const std::exception& e) {
    return base::FailWrap(base::Error(e.what()), "eval rule");
  }
}

Result<Value> Evaluate(const Program& program, const expr::Env& env, expr::Limits limits, PatternMemo* memo) {
  // Each call builds a fresh State, so counters and locals never carry over between evaluations.
  State st(program, env, limits);
  st.Memo = memo;
  return Run(st, program);
}

}  // namespace

Result<Value> EvalValue(const Program& program, const expr::Env& env) {
  return EvalValue(program, env, Limits{MaxElements, MaxSteps});
}

Result<Value> EvalValue(const Program& program, const expr::Env& env, expr::Limits limits) {
  return Evaluate(program, env, limits, nullptr);
}

namespace {

// Strings weigh their bytes, and containers their entry count plus their contents and key bytes:
// ["ab", "c"] weighs 2 + 2 + 1 = 5.
uint64_t WeightOf(const Value& v) {
  switch (v.Type()) {
    case expr::Type::Str: return v.AsStr().size();
    case expr::Type::List: {
      uint64_t w = v.AsList().Items.size();
      for (const Value& x : v.AsList().Items) w += WeightOf(x);
      return w;
    }
    case expr::Type::Map: {
      uint64_t w = v.AsMap().Entries.size();
      for (const auto& [k, x] : v.AsMap().Entries) w += k.size() + WeightOf(x);
      return w;
    }
    default: return 0;
  }
}

}  // namespace

uint64_t MessageWeight(const expr::Env& env) {
  // The heaviest single variable sets the weight, not the sum over all of them.
  uint64_t most = 0;
  for (size_t i = 0; i < Variables.size(); ++i) most = std::max(most, WeightOf(env.Slot(static_cast<int>(i))));
  return most;
}

MachineBudget MachineRulesBudget(const expr::Env& env) {
  const uint64_t n = MessageWeight(env);
  // Steps grow linearly with the weight, and elements grow by one per MachineRuleBytesPerElement
  // bytes.
  return {MachineRulesBaseSteps + MachineRuleStepsPerByte * n,
          MachineRulesBaseElements + n / MachineRuleBytesPerElement};
}

// Without a model, scanning costs one step per 64 bytes plus one. With one, the cost scales by the
// program size: 6400 bytes against a program of size 10 costs 6400 * 10 / 64 + 1 = 1001 steps.
void RegexWork(State& st, const re2::RE2& re, size_t bytes, uint32_t pos) {
  if (!st.Prog.Model) {
    st.Work(bytes / 64 + 1, pos);
    return;
  }
  const unsigned __int128 cost = static_cast<unsigned __int128>(bytes) * static_cast<unsigned>(re.ProgramSize()) / 64;
  // The product is formed in 128 bits and capped at one past MaxSteps, so a huge text still reads
  // as over budget instead of wrapping.
  st.Work(cost > MaxSteps ? MaxSteps + 1 : static_cast<uint64_t>(cost) + 1, pos);
}

Result<Outcome> EvalWithin(const Program& program, const expr::Env& env, const base::Context& ctx, PatternMemo* memo,
                           MachineBudget& left) {
  // A context that is already done fails before any work. A step budget spent by earlier rules
  // gives OverSteps without running.
  if (auto e = ctx.Err()) return base::FailWrap(*e, "eval rule");
  if (left.Steps == 0) return Outcome::OverSteps;
  State st(program, env, Limits{left.Elements, left.Steps, &ctx});
  st.Memo = memo;
  auto v = Run(st, program);
  // Both counters are raised before their budget is checked.
  if (st.Steps > st.Limits.Steps) {
    // Zeroing the step budget makes every later call return OverSteps at once.
    left.Steps = 0;
    return Outcome::OverSteps;
  }
  left.Steps -= st.Steps;
  if (st.Used > st.Limits.Elements) {
    left.Elements = 0;
    return Outcome::OverSteps;
  }
  left.Elements -= st.Used;
  // The budget checks come first, so a run that both overran and failed reports OverSteps rather
  // than its error.
  if (!v) return std::unexpected(v.error());
  // Any result other than bool true, including nil, counts as no match rather than an error.
  return v->Type() == expr::Type::Bool && v->AsBool() ? Outcome::Match : Outcome::NoMatch;
}

Result<bool> EvalProgram(const Program& program, const expr::Env& env) {
  auto v = EvalValue(program, env);
  if (!v) return std::unexpected(v.error());
  // Only a bool true is true; a result of any other type is false rather than an error.
  return v->Type() == expr::Type::Bool && v->AsBool();
}

Result<bool> EvalProgram(const Program& program, const expr::Env& env, const base::Context& ctx) {
  return EvalProgram(program, env, ctx, nullptr);
}

Result<bool> EvalProgram(const Program& program, const expr::Env& env, const base::Context& ctx, PatternMemo* memo) {
  if (auto e = ctx.Err()) return base::FailWrap(*e, "eval rule");
  // The default limits apply, with the context attached so a long evaluation can be stopped.
  auto v = Evaluate(program, env, Limits{MaxElements, MaxSteps, &ctx}, memo);
  if (!v) return std::unexpected(v.error());
  return v->Type() == expr::Type::Bool && v->AsBool();
}

}  // namespace quorvane::classifier::expr
