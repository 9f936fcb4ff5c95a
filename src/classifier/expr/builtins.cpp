// Built-in functions of the rule language and the three added text functions.
//
// Behaviour of the built-ins that the table of the language does not pin down,
// chosen to match the conventional meaning of their names:
//   abs/ceil/floor/round    numbers; ceil, floor and round give reals (round: half away from zero)
//   int(x)                  truncates reals, reads decimal texts, durations give nanoseconds
//   float(x)                numbers and decimal texts
//   max/min/mean/median     over the arguments, or over one list argument; max/min of nothing is null,
//                           mean/median of nothing is 0
//   toJSON/fromJSON         JSON text indented by two blanks; JSON numbers read as reals
//   toBase64/fromBase64     standard alphabet with padding
//   get(x, k)               element or entry, null when absent (no error)
//   take(l, n)              the first n elements
//   toPairs/fromPairs       [[key, value], ...] and back
//   uniq                    first occurrence of each value kept
//   flatten                 nested lists flattened at every depth
//   sort(l[, "asc"|"desc"]) numbers or texts; sortBy(l, key[, order]) by the key of each element
//   groupBy(l, key)         map from the text form of each key to the elements that gave it
//   reduce(l, e[, init])    #acc starts at init, or at the first element when none is given
//   sum(l[, e]), count(l[, e])  without a predicate: the elements themselves (numbers, booleans)
//   bitnand(a, b)           a AND NOT b; bitshl/bitshr/bitushr refuse negative counts,
//                           counts of 64 or more shift everything out
// Predicate built-ins iterate lists only; every step counts against the element budget so that
// nested predicates stay bounded in time.

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/text.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// Ids in the same order as the rows of BuiltinTable, so a Fn value is the index of its row.
// Predicate and Plain read the name from that row, and CallBuiltin's `id >= Icontains` test works
// only while icontains, match and imatch stay the last three.
enum Fn : int {
  All,
  None,
  Any,
  One,
  Filter,
  Map,
  Find,
  FindIndex,
  FindLast,
  FindLastIndex,
  Count,
  Sum,
  GroupBy,
  SortBy,
  Reduce,
  Len,
  TypeOf,
  Abs,
  Ceil,
  Floor,
  Round,
  Int,
  Float,
  String,
  Trim,
  TrimPrefix,
  TrimSuffix,
  Upper,
  Lower,
  Split,
  SplitAfter,
  Replace,
  Repeat,
  Join,
  IndexOf,
  LastIndexOf,
  HasPrefix,
  HasSuffix,
  Max,
  Min,
  Mean,
  Median,
  ToJSON,
  FromJSON,
  ToBase64,
  FromBase64,
  Now,
  DurationFn,
  Date,
  Timezone,
  First,
  Last,
  Get,
  Take,
  Keys,
  Values,
  ToPairs,
  FromPairs,
  Reverse,
  Uniq,
  Concat,
  Flatten,
  Sort,
  BitAnd,
  BitOr,
  BitXor,
  BitNand,
  BitShl,
  BitShr,
  BitUshr,
  BitNot,
  Icontains,
  Match,
  Imatch,
};

// Indexed by Fn and looked up by name through BuiltinId. The rows from all to reduce carry a
// closure value of 1 and are sent to Predicate, which gets their arguments unevaluated. Every
// other row carries -1 and reaches Plain with its arguments already evaluated. icontains, match
// and imatch are listed as 0..-1 because CallBuiltin checks their exact count of two itself.
const std::vector<Builtin> BuiltinTable = {
    {"all", 2, 2, 1, expr::Kind::Bool},         {"none", 2, 2, 1, expr::Kind::Bool},
    {"any", 2, 2, 1, expr::Kind::Bool},         {"one", 2, 2, 1, expr::Kind::Bool},
    {"filter", 2, 2, 1, expr::Kind::List},      {"map", 2, 2, 1, expr::Kind::List},
    {"find", 2, 2, 1, expr::Kind::Any},         {"findIndex", 2, 2, 1, expr::Kind::Int},
    {"findLast", 2, 2, 1, expr::Kind::Any},     {"findLastIndex", 2, 2, 1, expr::Kind::Int},
    {"count", 1, 2, 1, expr::Kind::Int},        {"sum", 1, 2, 1, expr::Kind::Any},
    {"groupBy", 2, 2, 1, expr::Kind::Map},      {"sortBy", 2, 3, 1, expr::Kind::List},
    {"reduce", 2, 3, 1, expr::Kind::Any},       {"len", 1, 1, -1, expr::Kind::Int},
    {"type", 1, 1, -1, expr::Kind::Str},        {"abs", 1, 1, -1, expr::Kind::Any},
    {"ceil", 1, 1, -1, expr::Kind::Float},      {"floor", 1, 1, -1, expr::Kind::Float},
    {"round", 1, 1, -1, expr::Kind::Float},     {"int", 1, 1, -1, expr::Kind::Int},
    {"float", 1, 1, -1, expr::Kind::Float},     {"string", 1, 1, -1, expr::Kind::Str},
    {"trim", 1, 2, -1, expr::Kind::Str},        {"trimPrefix", 2, 2, -1, expr::Kind::Str},
    {"trimSuffix", 2, 2, -1, expr::Kind::Str},  {"upper", 1, 1, -1, expr::Kind::Str},
    {"lower", 1, 1, -1, expr::Kind::Str},       {"split", 2, 3, -1, expr::Kind::List},
    {"splitAfter", 2, 3, -1, expr::Kind::List}, {"replace", 3, 3, -1, expr::Kind::Str},
    {"repeat", 2, 2, -1, expr::Kind::Str},      {"join", 1, 2, -1, expr::Kind::Str},
    {"indexOf", 2, 2, -1, expr::Kind::Int},     {"lastIndexOf", 2, 2, -1, expr::Kind::Int},
    {"hasPrefix", 2, 2, -1, expr::Kind::Bool},  {"hasSuffix", 2, 2, -1, expr::Kind::Bool},
    {"max", 1, -1, -1, expr::Kind::Any},        {"min", 1, -1, -1, expr::Kind::Any},
    {"mean", 1, -1, -1, expr::Kind::Float},     {"median", 1, -1, -1, expr::Kind::Float},
    {"toJSON", 1, 1, -1, expr::Kind::Str},      {"fromJSON", 1, 1, -1, expr::Kind::Any},
    {"toBase64", 1, 1, -1, expr::Kind::Str},    {"fromBase64", 1, 1, -1, expr::Kind::Str},
    {"now", 0, 0, -1, expr::Kind::Time},        {"duration", 1, 1, -1, expr::Kind::Duration},
    {"date", 1, 3, -1, expr::Kind::Time},       {"timezone", 1, 1, -1, expr::Kind::Str},
    {"first", 1, 1, -1, expr::Kind::Any},       {"last", 1, 1, -1, expr::Kind::Any},
    {"get", 2, 2, -1, expr::Kind::Any},         {"take", 2, 2, -1, expr::Kind::List},
    {"keys", 1, 1, -1, expr::Kind::List},       {"values", 1, 1, -1, expr::Kind::List},
    {"toPairs", 1, 1, -1, expr::Kind::List},    {"fromPairs", 1, 1, -1, expr::Kind::Map},
    {"reverse", 1, 1, -1, expr::Kind::List},    {"uniq", 1, 1, -1, expr::Kind::List},
    {"concat", 1, -1, -1, expr::Kind::List},    {"flatten", 1, 1, -1, expr::Kind::List},
    {"sort", 1, 2, -1, expr::Kind::List},       {"bitand", 2, 2, -1, expr::Kind::Int},
    {"bitor", 2, 2, -1, expr::Kind::Int},       {"bitxor", 2, 2, -1, expr::Kind::Int},
    {"bitnand", 2, 2, -1, expr::Kind::Int},     {"bitshl", 2, 2, -1, expr::Kind::Int},
    {"bitshr", 2, 2, -1, expr::Kind::Int},      {"bitushr", 2, 2, -1, expr::Kind::Int},
    {"bitnot", 1, 1, -1, expr::Kind::Int},      {"icontains", 0, -1, -1, expr::Kind::Any},
    {"match", 0, -1, -1, expr::Kind::Any},      {"imatch", 0, -1, -1, expr::Kind::Any},
};

// Never returns: the fault names the function and the type Describe gives for the offending value,
// so callers can use it as the last statement of a switch case.
[[noreturn]] void BadArg(uint32_t pos, std::string_view fn, const Value& v) {
  RaiseFault(pos, "invalid argument for " + std::string(fn) + " (type " + Describe(v) + ")");
}

// The Need helpers return the value in the wanted form or fault through BadArg, so the code after
// them needs no further type check.
std::string_view NeedText(uint32_t pos, std::string_view fn, const Value& v) {
  if (v.Type() != expr::Type::Str) BadArg(pos, fn, v);
  return v.AsStr();
}
int64_t NeedInt(uint32_t pos, std::string_view fn, const Value& v) {
  if (v.Type() != expr::Type::Int) BadArg(pos, fn, v);
  return v.AsInt();
}
// Any number passes, integer or real, as IsNumber decides; the result is always a double.
double NeedNumber(uint32_t pos, std::string_view fn, const Value& v) {
  if (!v.IsNumber()) BadArg(pos, fn, v);
  return v.AsNumber();
}
// Returns a reference into the list value, which stays valid only while v is alive.
const std::vector<Value>& NeedList(uint32_t pos, std::string_view fn, const Value& v) {
  if (v.Type() != expr::Type::List) BadArg(pos, fn, v);
  return v.AsList().Items;
}

// A value that is not text reads as the empty text instead of faulting; icontains and match use
// this for both operands.
std::string_view TextOrEmpty(const Value& v) {
  return v.Type() == expr::Type::Str ? v.AsStr() : std::string_view();
}

// Decodes the set anew on each call, so the cost is linear in the set's bytes; TrimRunes accounts
// for this with its per-rune charge.
bool ContainsRune(std::string_view set, char32_t r) {
  for (size_t i = 0; i < set.size();)
    if (base::NextRune(set, i) == r) return true;
  return false;
}

// Each rune looked at costs a scan of the set.
std::string_view TrimRunes(State& st, std::string_view s, bool (*drop)(char32_t, std::string_view),
                           std::string_view set, uint32_t pos) {
  // One pacing unit per rune looked at, plus one more for each 256 bytes of the set: a 600-byte
  // set costs 3 per rune.
  const uint64_t per_rune = 1 + set.size() / 256;
  size_t b = 0;
  // Front pass: b moves past each leading rune that drop accepts and stops at the first it
  // rejects, or at the end.
  while (b < s.size()) {
    st.Pace(per_rune, pos);
    size_t j = b;
    char32_t r = base::NextRune(s, j);
    if (!drop(r, set)) break;
    b = j;
  }
  size_t e = s.size();
  // Back pass: k steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last
  // rune, but never below b.
  while (e > b) {
    st.Pace(per_rune, pos);
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    char32_t r = base::NextRune(s, j);
    // The decoded rune must end exactly at e; when decoding from k stops elsewhere, the back of
    // the text is left as it is.
    if (j != e || !drop(r, set)) break;
    e = k;
  }
  // A view into s with no copy; callers wrap it with the owner and folded flag of the original
  // value.
  return s.substr(b, e - b);
}

// n below 0 means no limit, 0 gives an empty list, and n above 0 gives at most n parts, the last
// holding the rest. For example, split("a,b,c", ",", 2) breaks after "a" because parts.size() == n
// - 1, and the final add gives "b,c". Parts are views that share sv's owner and folded flag.
Value SplitText(State& st, const Value& sv, std::string_view sep, int64_t n, bool after, uint32_t pos) {
  std::string_view s = sv.AsStr();
  const auto kept = Scratch<std::vector<Value>>();
  std::vector<Value>& parts = *kept;
  // A limit of 0 returns before any of the text is scanned.
  if (n == 0) return MakeList(st, {}, pos);
  auto add = [&](std::string_view part) { AppendItem(st, parts, Value::TextView(part, sv.Folded(), sv.Owner()), pos); };
  // With an empty separator each rune becomes its own part. With n = 2, "abc" gives ["a", "bc"].
  // An empty text gives an empty list, whereas the separator path below gives [""].
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) {
        add(s.substr(i));
        i = s.size();
        break;
      }
      size_t j = i;
      base::NextRune(s, j);
      add(s.substr(i, j - i));
      st.Check(parts.size() + 1, pos);
      st.Pace(1, pos);
      i = j;
    }
    return MakeList(st, std::move(parts), pos);
  }
  size_t start = 0;
  // With after set, each part keeps its separator: splitAfter("a,b", ",") gives ["a,", "b"]. The
  // add after the loop always runs, so a text without the separator gives one part, the whole
  // text. A trailing separator gives a trailing empty part: "a," gives ["a", ""].
  for (;;) {
    if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) break;
    size_t k = FindTextFrom(st, s, sep, start, pos);
    if (k == std::string_view::npos) break;
    add(s.substr(start, (after ? k + sep.size() : k) - start));
    st.Check(parts.size() + 1, pos);
    // Pacing grows with the bytes skipped to reach the separator, one unit per 256.
    st.Pace(1 + (k - start) / 256, pos);
    start = k + sep.size();
  }
  add(s.substr(start));
  return MakeList(st, std::move(parts), pos);
}

// Numbers of the arguments, or of the single list argument.
std::vector<Value> NumberArgs(State& st, uint32_t pos, std::string_view fn, const Value* a, size_t n) {
  // A single list argument is spread into its items, so max([1, 2]) equals max(1, 2) and max([])
  // sees nothing. Work is charged before the types are checked, two units per value plus one.
  std::vector<Value> out;
  if (n == 1 && a[0].Type() == expr::Type::List) {
    out = a[0].AsList().Items;
  } else {
    out.assign(a, a + n);
  }
  st.Work(out.size() * 2 + 1, pos);
  for (const Value& v : out)
    if (!v.IsNumber()) BadArg(pos, fn, v);
  return out;
}

// A strict order on reals that puts NaN first, so sorting never sees an invalid comparison.
bool NumberLess(double x, double y) {
  if (std::isnan(x)) return !std::isnan(y);
  if (std::isnan(y)) return false;
  return x < y;
}

// Sorts a permutation of indexes and then applies it to v, so v stays paired with keys (or with
// itself when keys is null). Descending order swaps the two keys being compared rather than
// reversing afterwards, so equal keys keep their input order in both directions.
void SortValues(State& st, std::vector<Value>& v, std::vector<Value>* keys, bool desc, uint32_t pos,
                std::string_view fn) {
  // logn is the smallest l of at least 1 with 2^l >= size: 1000 elements give 10. The n·log n
  // estimate, scaled by the longest text in 256-byte steps, is charged in full before sorting.
  uint64_t logn = 1;
  while ((1ULL << logn) < v.size()) ++logn;
  const std::vector<Value>& k = keys ? *keys : v;
  // Comparing texts costs up to the length of the longer one.
  size_t longest = 0;
  for (const Value& x : k)
    if (x.Type() == expr::Type::Str) longest = std::max(longest, x.AsStr().size());
  st.Work(v.size() * logn * (longest / 256 + 1), pos);
  // Integers and reals may be mixed because IsNumber accepts both. An empty list passes both tests
  // and sorts to nothing, while [1, "a"] faults.
  bool nums = std::all_of(k.begin(), k.end(), [](const Value& x) { return x.IsNumber(); });
  bool texts = std::all_of(k.begin(), k.end(), [](const Value& x) { return x.Type() == expr::Type::Str; });
  if (!nums && !texts) RaiseFault(pos, std::string(fn) + ": elements must all be numbers or all be texts");
  const auto kept_idx = Scratch(std::vector<size_t>(v.size()));
  std::vector<size_t>& idx = *kept_idx;
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const Value& x = k[desc ? b : a];
    const Value& y = k[desc ? a : b];
    // Each comparison is paced; a text comparison adds one unit per 256 bytes of the shorter text.
    if (nums) {
      st.Pace(1, pos);
      return NumberLess(x.AsNumber(), y.AsNumber());
    }
    st.Pace(1 + std::min(x.AsStr().size(), y.AsStr().size()) / 256, pos);
    // Byte-wise string_view order, not locale order: in ASCII, "B" sorts before "a".
    return x.AsStr() < y.AsStr();
  });
  std::vector<Value> out;
  out.reserve(v.size());
  for (size_t i : idx) out.push_back(v[i]);
  v = std::move(out);
}

// Only the exact words "asc" and "desc" are accepted; a value that is not text faults in NeedText.
bool SortDesc(uint32_t pos, std::string_view fn, const Value& order) {
  std::string_view o = NeedText(pos, fn, order);
  if (o == "asc") return false;
  if (o == "desc") return true;
  RaiseFault(pos, "unknown order " + std::string(o) + ", use asc or desc");
}

// Recurses once per nesting level. Every list visited, even an empty one, is charged its length
// plus one, and each leaf is checked against the output size before it is appended.
void FlattenInto(State& st, const std::vector<Value>& items, std::vector<Value>& out, uint32_t pos) {
  // Lists of empty lists add nothing, but visiting them is still work.
  st.Work(items.size() + 1, pos);
  for (const Value& v : items) {
    if (v.Type() == expr::Type::List) {
      FlattenInto(st, v.AsList().Items, out, pos);
    } else {
      st.Check(out.size() + 1, pos);
      out.push_back(v);
    }
  }
}

// Indexed by a 6-bit value, 0..63.
const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit indexes. A 1-byte tail gives two characters
// and "==", a 2-byte tail gives three and "=": "M" gives "TQ==". The output is (n + 2) / 3 * 4
// characters long, so 5 bytes give 8.
std::string EncodeBase64(State& st, std::string_view in, uint32_t pos) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // i steps by 3, so exactly one i falls in the first three offsets of each 64 KiB block; pacing
    // is charged once per 64 KiB of input.
    if ((i & 0xFFFF) < 3) st.Pace(256, pos);
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += Base64Alphabet[v >> 18];
    out += Base64Alphabet[(v >> 12) & 63];
    out += Base64Alphabet[(v >> 6) & 63];
    out += Base64Alphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += Base64Alphabet[v >> 18];
    out += Base64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += Base64Alphabet[v >> 18];
    out += Base64Alphabet[(v >> 12) & 63];
    out += Base64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding. The length must be a multiple of 4, and '=' may appear only in the last group.
// The bits a padded group leaves unused must be zero, so "TR==" is refused because R's low four
// bits are not. Output is appended to out; an empty input succeeds with nothing appended.
bool DecodeBase64(State& st, std::string_view in, std::string& out, uint32_t pos) {
  if (in.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    // i steps by 4, so this paces once per 64 KiB of input.
    if ((i & 0xFFFF) == 0) st.Pace(256, pos);
    int a = val(in[i]), b = val(in[i + 1]);
    if (a < 0 || b < 0) return false;
    bool last = i + 4 == in.size();
    if (last && in[i + 2] == '=') {
      if (in[i + 3] != '=' || (b & 15) != 0) return false;
      out += static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int c = val(in[i + 2]);
    if (c < 0) return false;
    if (last && in[i + 3] == '=') {
      if ((c & 3) != 0) return false;
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 15) << 4) | (c >> 2));
      break;
    }
    int d = val(in[i + 3]);
    if (d < 0) return false;
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    out += static_cast<char>(((c & 3) << 6) | d);
  }
  return true;
}

// Each side is lowered unless it is text already marked folded, which saves a copy for texts such
// as the lowered body. Scan work on both lengths is charged before any lowering.
bool IcontainsText(State& st, uint32_t pos, const Value& s, const Value& sub) {
  std::string_view a = TextOrEmpty(s), b = TextOrEmpty(sub);
  ScanWork(st, a.size() + b.size(), pos);
  std::string la, lb;
  if (!(s.Type() == expr::Type::Str && s.Folded())) {
    la = LowerText(st, a, pos);
    a = la;
  }
  if (!(sub.Type() == expr::Type::Str && sub.Folded())) {
    lb = LowerText(st, b, pos);
    b = lb;
  }
  return ContainsText(st, a, b, pos);
}

// Two paths. When the node's pattern was checked ahead (ReChecked), n->Re is used as it is, and a
// pattern that failed then raises its stored error only now, when the call runs; the pattern value
// and fold are not read. Otherwise the pattern is assembled at run time, with "(?i)" in front for
// imatch, and compiled through CompileComputed.
Value MatchFn(State& st, const expr::Node* n, const Value& s, const Value& pattern, bool fold) {
  std::string_view text = TextOrEmpty(s);
  if (n->ReChecked) {
    if (!n->Re) RaiseFault(n->Pos, "error parsing regexp: " + n->ReErr);
    RegexWork(st, *n->Re, text.size(), n->Pos);
    return Value::Boolean(MatchLiteral(st, n, s));
  }
  std::string p = fold ? "(?i)" : "";
  p += TextOrEmpty(pattern);
  const ComputedPattern c = CompileComputed(st, p, n->Pos);
  if (!c.Re) RaiseFault(n->Pos, "error parsing regexp: " + c.Error);
  RegexWork(st, *c.Re, text.size(), n->Pos);
  return Value::Boolean(SearchPattern(st, *c.Re, c.Shape, text, n->Pos));
}

// Evaluates the list (first kid) once. For each element it writes the element and its index into
// the frame numbered n->Frame and evaluates the body (second kid), charging one work unit per
// element. count and sum may have no body, in which case body is null and run is not called.
Value Predicate(State& st, const expr::Node* n, int id) {
  const std::string_view fn = BuiltinTable[static_cast<size_t>(id)].Name;
  Value lv = Eval(st, n->Kids[0]);
  if (lv.Type() != expr::Type::List)
    RaiseFault(n->Pos, "cannot iterate over " + Describe(lv) + " in " + std::string(fn));
  const std::vector<Value>& items = lv.AsList().Items;
  const expr::Node* body = n->Kids.size() > 1 ? n->Kids[1] : nullptr;
  Frame dummy;
  // A node without a frame slot writes into a local frame that nothing else reads.
  Frame& fr = n->Frame >= 0 ? st.Frames[static_cast<size_t>(n->Frame)] : dummy;
  auto run = [&](size_t i) -> Value {
    st.Work(1, n->Pos);
    fr.Elem = items[i];
    fr.Index = static_cast<int64_t>(i);
    return Eval(st, body);
  };
  // Every predicate except map, sum, groupBy, sortBy and reduce goes through test, which faults on
  // a result that is not boolean.
  auto test = [&](size_t i) -> bool {
    Value r = run(i);
    if (r.Type() != expr::Type::Bool)
      RaiseFault(body->Pos, "predicate of " + std::string(fn) + " should return boolean (got " + Describe(r) + ")");
    return r.AsBool();
  };
  switch (id) {
    case All:
      for (size_t i = 0; i < items.size(); ++i)
        if (!test(i)) return Value::Boolean(false);
      return Value::Boolean(true);
    case None:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return Value::Boolean(false);
      return Value::Boolean(true);
    case Any:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return Value::Boolean(true);
      return Value::Boolean(false);
    // Stops at the second hit with false; an empty list, or one with no hit, gives false.
    case One: {
      int hits = 0;
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i) && ++hits > 1) return Value::Boolean(false);
      return Value::Boolean(hits == 1);
    }
    case Filter: {
      const auto kept = Scratch<std::vector<Value>>();
      std::vector<Value>& out = *kept;
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) AppendItem(st, out, items[i], n->Pos);
      return MakeList(st, std::move(out), n->Pos);
    }
    // Results are kept as the body returns them, with no type check.
    case Map: {
      std::vector<Value> out;
      out.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) out.push_back(run(i));
      return MakeList(st, std::move(out), n->Pos);
    }
    // find and findLast give null when nothing matches; the index forms give -1.
    case Find:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return items[i];
      return Value();
    case FindIndex:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return Value::Integer(static_cast<int64_t>(i));
      return Value::Integer(-1);
    // `i-- > 0` counts down without wrapping, and an empty list runs no step.
    case FindLast:
      for (size_t i = items.size(); i-- > 0;)
        if (test(i)) return items[i];
      return Value();
    case FindLastIndex:
      for (size_t i = items.size(); i-- > 0;)
        if (test(i)) return Value::Integer(static_cast<int64_t>(i));
      return Value::Integer(-1);
    // Without a body the elements themselves must be booleans: count([true, false, true]) is 2,
    // and any other element faults.
    case Count: {
      int64_t c = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        if (body) {
          c += test(i) ? 1 : 0;
        } else {
          if (items[i].Type() != expr::Type::Bool) BadArg(n->Pos, fn, items[i]);
          c += items[i].AsBool() ? 1 : 0;
        }
      }
      return Value::Integer(c);
    }
    // Integer parts are added in uint64_t, so the total wraps modulo 2^64 instead of overflowing a
    // signed type. Reals are summed apart, and any real makes the result real: sum([1, 2.5]) gives
    // 3.5. An empty list gives the integer 0.
    case Sum: {
      int64_t si = 0;
      double sf = 0;
      bool real = false;
      for (size_t i = 0; i < items.size(); ++i) {
        Value v = body ? run(i) : items[i];
        if (v.Type() == expr::Type::Int) {
          si = static_cast<int64_t>(static_cast<uint64_t>(si) + static_cast<uint64_t>(v.AsInt()));
        } else if (v.Type() == expr::Type::Float) {
          sf += v.AsFloat();
          real = true;
        } else {
          BadArg(n->Pos, fn, v);
        }
      }
      return real ? Value::Real(sf + static_cast<double>(si)) : Value::Integer(si);
    }
    // The key is the text form ToString gives the body's result. Groups, and the map's entries,
    // follow the order in which each key first appeared, and each group keeps its elements in
    // input order.
    case GroupBy: {
      std::vector<std::pair<std::string, std::vector<Value>>> groups;
      std::unordered_map<std::string, size_t> where;
      for (size_t i = 0; i < items.size(); ++i) {
        std::string key = ToString(st, run(i), n->Pos);
        auto [it, fresh] = where.emplace(key, groups.size());
        if (fresh) groups.emplace_back(key, std::vector<Value>{});
        groups[it->second].second.push_back(items[i]);
      }
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(groups.size());
      for (auto& [k, v] : groups) entries.emplace_back(k, MakeList(st, std::move(v), n->Pos));
      return MakeMap(st, std::move(entries), n->Pos);
    }
    // All keys are computed first, each a charged run of the body. The order argument is evaluated
    // only after that, and then a copy of the items is sorted by the keys.
    case SortBy: {
      std::vector<Value> keys;
      keys.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) keys.push_back(run(i));
      bool desc = false;
      if (n->Kids.size() > 2) desc = SortDesc(n->Pos, fn, Eval(st, n->Kids[2]));
      const auto kept = Scratch(items);
      std::vector<Value>& out = *kept;
      SortValues(st, out, &keys, desc, n->Pos, fn);
      return MakeList(st, std::move(out), n->Pos);
    }
    // The accumulator lives in fr.Acc, where the body reads it. With an initial value it is
    // evaluated after the list, and an empty list returns it unchanged. Without one, the first
    // element seeds it, the loop starts at 1, and an empty list faults. The frame's accumulator is
    // reset to null afterwards so it holds no value past the call.
    case Reduce: {
      size_t start = 0;
      if (n->Kids.size() > 2) {
        fr.Acc = Eval(st, n->Kids[2]);
      } else {
        if (items.empty()) RaiseFault(n->Pos, "reduce of empty array with no initial value");
        fr.Acc = items[0];
        start = 1;
      }
      for (size_t i = start; i < items.size(); ++i) {
        Value r = run(i);
        fr.Acc = std::move(r);
      }
      Value out = std::move(fr.Acc);
      fr.Acc = Value();
      return out;
    }
    default: break;
  }
  return Value();
}

// Only negative counts fault here; counts of 64 or more are left to each shift.
int64_t ShiftCount(uint32_t pos, std::string_view fn, const Value& v) {
  int64_t n = NeedInt(pos, fn, v);
  if (n < 0) RaiseFault(pos, "invalid shift count " + std::to_string(n) + " for " + std::string(fn));
  return n;
}

// a holds argc arguments already evaluated by CallBuiltin; the cases read only as many as their
// function takes.
Value Plain(State& st, const expr::Node* n, int id, const Value* a, size_t argc) {
  const uint32_t pos = n->Pos;
  const std::string_view fn = BuiltinTable[static_cast<size_t>(id)].Name;
  switch (id) {
    // Texts count runes, not bytes, so len("é") is 1. Lists and maps count their items or entries,
    // and any other type faults.
    case Len:
      switch (a[0].Type()) {
        case expr::Type::Str:
          ScanWork(st, a[0].AsStr().size(), pos);
          return Value::Integer(static_cast<int64_t>(CountRunes(st, a[0].AsStr(), pos)));
        case expr::Type::List: return Value::Integer(static_cast<int64_t>(a[0].AsList().Items.size()));
        case expr::Type::Map: return Value::Integer(static_cast<int64_t>(a[0].AsMap().Entries.size()));
        default: BadArg(pos, fn, a[0]);
      }
    // The name is marked folded, so lower() returns it as it is and icontains does not lower it
    // again.
    case TypeOf: return Value::TextView(TypeName(a[0].Type()), true);
    case Abs:
      if (a[0].Type() == expr::Type::Int) {
        int64_t x = a[0].AsInt();
        // Negated in uint64_t, so no input causes signed overflow.
        return Value::Integer(x < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(x)) : x);
      }
      return Value::Real(std::fabs(NeedNumber(pos, fn, a[0])));
    case Ceil: return Value::Real(std::ceil(NeedNumber(pos, fn, a[0])));
    case Floor: return Value::Real(std::floor(NeedNumber(pos, fn, a[0])));
    case Round: return Value::Real(std::round(NeedNumber(pos, fn, a[0])));
    case Int:
      switch (a[0].Type()) {
        case expr::Type::Int: return a[0];
        case expr::Type::Duration: return Value::Integer(a[0].AsDuration());
        case expr::Type::Float: {
          double f = std::trunc(a[0].AsFloat());
          // The truncated value must lie in [-2^63, 2^63). NaN fails too, since every comparison
          // with it is false, and int(1e19) faults.
          if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) RaiseFault(pos, "int: value out of range");
          return Value::Integer(static_cast<int64_t>(f));
        }
        case expr::Type::Str: {
          std::string s(a[0].AsStr());
          // errno is cleared so that a stale ERANGE is not read as this call's.
          errno = 0;
          char* end = nullptr;
          long long v = std::strtoll(s.c_str(), &end, 10);
          // strtoll would skip leading blanks and stop at trailing ones, so the whole text must be
          // consumed and must not start with a blank: " 12" and "12 " both fault. Signs are
          // accepted: "-5" gives -5.
          if (s.empty() || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(s[0])))
            RaiseFault(pos, "int: invalid syntax: " + s);
          return Value::Integer(v);
        }
        default: BadArg(pos, fn, a[0]);
      }
    case Float:
      switch (a[0].Type()) {
        case expr::Type::Int: return Value::Real(static_cast<double>(a[0].AsInt()));
        case expr::Type::Float: return a[0];
        case expr::Type::Str: {
          std::string s(a[0].AsStr());
          char* end = nullptr;
          // Same whole-text and no-leading-blank rule as int. strtod also accepts its usual forms
          // such as "1e3" and "inf".
          double v = std::strtod(s.c_str(), &end);
          if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])))
            RaiseFault(pos, "float: invalid syntax: " + s);
          return Value::Real(v);
        }
        default: BadArg(pos, fn, a[0]);
      }
    case String:
      // Text is returned unchanged, keeping its owner and folded flag; any other type goes through
      // ToString into a new text.
      if (a[0].Type() == expr::Type::Str) return a[0];
      return Value::Text(ToString(st, a[0], pos));
    case Trim: {
      const Value& s = a[0];
      NeedText(pos, fn, s);
      std::string_view r;
      // With one argument, Unicode blanks (base::IsSpace) are trimmed from both ends. With two,
      // any rune of the second text is trimmed: trim("xxhixx", "x") gives "hi".
      if (argc == 1) {
        r = TrimRunes(
            st, s.AsStr(), [](char32_t c, std::string_view) { return base::IsSpace(c); }, {}, pos);
      } else {
        r = TrimRunes(
            st, s.AsStr(), [](char32_t c, std::string_view set) { return ContainsRune(set, c); },
            NeedText(pos, fn, a[1]), pos);
      }
      return Value::TextView(r, s.Folded(), s.Owner());
    }
    case TrimPrefix:
    case TrimSuffix: {
      std::string_view s = NeedText(pos, fn, a[0]), p = NeedText(pos, fn, a[1]);
      // Removes one occurrence at most: trimPrefix("aab", "a") gives "ab".
      if (id == TrimPrefix && s.starts_with(p)) s.remove_prefix(p.size());
      if (id == TrimSuffix && s.ends_with(p)) s.remove_suffix(p.size());
      return Value::TextView(s, a[0].Folded(), a[0].Owner());
    }
    // The upper-cased result is not marked folded, while lower's result is (the trailing true), so
    // later lower and icontains calls skip re-lowering it.
    case Upper: return MakeText(st, UpperText(st, NeedText(pos, fn, a[0]), pos), pos);
    case Lower:
      if (a[0].Type() == expr::Type::Str && a[0].Folded()) return a[0];
      return MakeText(st, LowerText(st, NeedText(pos, fn, a[0]), pos), pos, true);
    case Split:
    case SplitAfter: {
      // The text scan is charged before anything else; the limit defaults to -1, no limit.
      ScanWork(st, NeedText(pos, fn, a[0]).size(), pos);
      int64_t limit = argc > 2 ? NeedInt(pos, fn, a[2]) : -1;
      return SplitText(st, a[0], NeedText(pos, fn, a[1]), limit, id == SplitAfter, pos);
    }
    case Replace: {
      std::string_view s = NeedText(pos, fn, a[0]), from = NeedText(pos, fn, a[1]), to = NeedText(pos, fn, a[2]);
      // Size first, so that a huge result is refused before it is built.
      ScanWork(st, s.size(), pos);
      // Hits are counted first so that the exact result size is known and charged before anything
      // is built. An empty `from` inserts `to` before each rune and at the end, giving rune count
      // + 1 hits: replace("ab", "", "-") gives "-a-b-".
      uint64_t hits = 0;
      if (from.empty()) {
        hits = CountRunes(st, s, pos) + 1;
      } else {
        for (size_t k = FindTextFrom(st, s, from, 0, pos); k != std::string_view::npos;
             k = FindTextFrom(st, s, from, k + from.size(), pos)) {
          ++hits;
          st.Pace(1, pos);
        }
      }
      // With no hit the original value is returned, with its owner and flags.
      if (hits == 0) return a[0];
      // Computed in 128 bits so the size cannot overflow. For replace("aXbX", "X", "YY"): 4 - 2·1
      // + 2·2 = 6 bytes.
      unsigned __int128 size = static_cast<unsigned __int128>(s.size()) - (from.empty() ? 0 : hits * from.size()) +
                               static_cast<unsigned __int128>(hits) * to.size();
      // The over-limit charge comes before the size is narrowed to 64 bits and reserved.
      if (size / 16 > st.Limits.Elements) st.Charge(st.Limits.Elements + 1, pos);
      st.Charge((static_cast<uint64_t>(size) + 15) / 16, pos);
      std::string out;
      out.reserve(static_cast<size_t>(size));
      if (from.empty()) {
        size_t i = 0;
        out.append(to);
        while (i < s.size()) {
          size_t j = i;
          base::NextRune(s, j);
          out.append(s.substr(i, j - i)).append(to);
          st.Pace(1 + to.size() / 256, pos);
          i = j;
        }
      } else {
        size_t start = 0;
        for (size_t k = FindTextFrom(st, s, from, 0, pos); k != std::string_view::npos;
             k = FindTextFrom(st, s, from, start, pos)) {
          out.append(s.substr(start, k - start)).append(to);
          st.Pace(1 + (k - start + to.size()) / 256, pos);
          start = k + from.size();
        }
        out.append(s.substr(start));
      }
      return Value::Text(std::move(out));
    }
    case Repeat: {
      std::string_view s = NeedText(pos, fn, a[0]);
      int64_t times = NeedInt(pos, fn, a[1]);
      if (times < 0) RaiseFault(pos, "repeat: negative repeat count");
      unsigned __int128 size = static_cast<unsigned __int128>(s.size()) * static_cast<uint64_t>(times);
      // Each repetition is an element of the budget, or each 16 bytes of the
      // result when that is more: repeat('x', 1000000) is within the budget.
      if (size / 16 > st.Limits.Elements) st.Charge(st.Limits.Elements + 1, pos);
      // units is max(min(times, limit + 1), ceil(size / 16)): repeat("ab", 100) has size 200 and
      // is charged max(100, 13) = 100.
      uint64_t units = std::max<uint64_t>(std::min<uint64_t>(static_cast<uint64_t>(times), st.Limits.Elements + 1),
                                          (static_cast<uint64_t>(size) + 15) / 16);
      st.Charge(units, pos);
      std::string out;
      out.reserve(static_cast<size_t>(size));
      for (int64_t i = 0; i < times; ++i) {
        out.append(s);
        st.Pace(1 + s.size() / 256, pos);
      }
      // Repetition does not change case, so the input's folded flag carries over.
      return Value::Text(std::move(out), a[0].Folded());
    }
    case Join: {
      const auto& items = NeedList(pos, fn, a[0]);
      std::string_view sep = argc > 1 ? NeedText(pos, fn, a[1]) : std::string_view();
      uint64_t size = 0;
      // The first pass checks that every item is text and adds up the sizes before anything is
      // built, so the second pass can read AsStr unchecked. The sum counts one separator per item,
      // one more than is written: join(["a", "b"], "-") is charged for 4 bytes and builds "a-b".
      for (const Value& v : items) {
        size += NeedText(pos, fn, v).size() + sep.size();
        st.Pace(1, pos);
      }
      st.Charge((size + 15) / 16, pos);
      std::string out;
      out.reserve(size);
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i].AsStr());
        st.Pace(1 + (items[i].AsStr().size() + sep.size()) / 256, pos);
      }
      return Value::Text(std::move(out));
    }
    case IndexOf:
    case LastIndexOf: {
      std::string_view s = NeedText(pos, fn, a[0]), sub = NeedText(pos, fn, a[1]);
      ScanWork(st, s.size(), pos);
      // The result is a byte offset into the text, the same offset SplitText slices with, not a
      // rune count like len: indexOf("éa", "a") gives 2.
      size_t k = id == IndexOf ? FindTextFrom(st, s, sub, 0, pos) : FindTextLast(st, s, sub, pos);
      return Value::Integer(k == std::string_view::npos ? -1 : static_cast<int64_t>(k));
    }
    // Byte-wise and case-sensitive comparison.
    case HasPrefix: return Value::Boolean(NeedText(pos, fn, a[0]).starts_with(NeedText(pos, fn, a[1])));
    case HasSuffix: return Value::Boolean(NeedText(pos, fn, a[0]).ends_with(NeedText(pos, fn, a[1])));
    case Max:
    case Min: {
      std::vector<Value> v = NumberArgs(st, pos, fn, a, argc);
      if (v.empty()) return Value();
      Value best = v[0];
      // Only a strictly greater (max) or smaller (min) comparison result replaces best, so among
      // equal values the first one stays.
      for (size_t i = 1; i < v.size(); ++i) {
        int c = CompareValues(v[i], best, pos, fn);
        if ((id == Max && c == 1) || (id == Min && c == -1)) best = v[i];
      }
      return best;
    }
    case Mean:
    case Median: {
      std::vector<Value> v = NumberArgs(st, pos, fn, a, argc);
      if (v.empty()) return Value::Real(0);
      if (id == Mean) {
        double s = 0;
        // Summed as doubles, so integer inputs give a real mean.
        for (const Value& x : v) s += x.AsNumber();
        return Value::Real(s / static_cast<double>(v.size()));
      }
      std::vector<double> d;
      d.reserve(v.size());
      for (const Value& x : v) d.push_back(x.AsNumber());
      // Sorts a copy of the numbers. An even count averages the two middle ones: median(4, 1, 3,
      // 2) sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
      std::sort(d.begin(), d.end(), [&](double x, double y) {
        st.Pace(1, pos);
        return NumberLess(x, y);
      });
      size_t m = d.size() / 2;
      return Value::Real(d.size() % 2 ? d[m] : (d[m - 1] + d[m]) / 2);
    }
    case ToJSON: return Value::Text(ToJson(st, a[0], pos));
    case FromJSON: return FromJson(st, NeedText(pos, fn, a[0]), pos);
    case ToBase64: return MakeText(st, EncodeBase64(st, NeedText(pos, fn, a[0]), pos), pos);
    case FromBase64: {
      std::string out;
      if (!DecodeBase64(st, NeedText(pos, fn, a[0]), out, pos)) RaiseFault(pos, "fromBase64: illegal base64 data");
      return MakeText(st, std::move(out), pos);
    }
    case Now: return FnNow(st, pos);
    case DurationFn: return FnDuration(st, a[0], pos);
    case Date: return FnDate(st, a, argc, pos);
    case Timezone: return FnTimezone(st, a[0], pos);
    case First:
    case Last: {
      // A null argument gives null rather than a fault, and so does an empty list.
      if (a[0].IsNull()) return Value();
      const auto& items = NeedList(pos, fn, a[0]);
      if (items.empty()) return Value();
      return id == First ? items.front() : items.back();
    }
    case Get: {
      switch (a[0].Type()) {
        case expr::Type::Null: return Value();
        case expr::Type::List: {
          if (a[1].Type() != expr::Type::Int) return Value();
          const auto& items = a[0].AsList().Items;
          int64_t i = a[1].AsInt();
          // A negative index counts from the end: get([a, b, c], -1) gives c, while -4 stays
          // negative and gives null. A non-integer index, or a map key that is not text, gives
          // null too.
          if (i < 0) i += static_cast<int64_t>(items.size());
          if (i < 0 || i >= static_cast<int64_t>(items.size())) return Value();
          return items[static_cast<size_t>(i)];
        }
        case expr::Type::Map: {
          if (a[1].Type() != expr::Type::Str) return Value();
          const Value* v = a[0].AsMap().Find(a[1].AsStr());
          return v ? *v : Value();
        }
        default: BadArg(pos, fn, a[0]);
      }
    }
    case Take: {
      const auto& items = NeedList(pos, fn, a[0]);
      int64_t k = NeedInt(pos, fn, a[1]);
      // A negative count takes nothing, and a count past the end takes the whole list.
      if (k < 0) k = 0;
      size_t m = std::min<size_t>(static_cast<size_t>(k), items.size());
      return MakeList(st, std::vector<Value>(items.begin(), items.begin() + static_cast<ptrdiff_t>(m)), pos);
    }
    case Keys:
    case Values:
    case ToPairs: {
      if (a[0].Type() != expr::Type::Map) BadArg(pos, fn, a[0]);
      std::vector<Value> out;
      // Follows the map's entry order. Keys are views into the map, tied to its owner and not
      // marked folded; each pair is a two-element list [key, value].
      for (const auto& [k, v] : a[0].AsMap().Entries) {
        Value key = Value::TextView(k, false, a[0].Owner());
        if (id == Keys)
          out.push_back(key);
        else if (id == Values)
          out.push_back(v);
        else
          out.push_back(MakeList(st, {key, v}, pos));
      }
      return MakeList(st, std::move(out), pos);
    }
    case FromPairs: {
      std::vector<std::pair<std::string, Value>> entries;
      // Every element must be a two-item list whose first item is text, otherwise the whole call
      // faults.
      for (const Value& p : NeedList(pos, fn, a[0])) {
        if (p.Type() != expr::Type::List || p.AsList().Items.size() != 2 ||
            p.AsList().Items[0].Type() != expr::Type::Str)
          RaiseFault(pos, "fromPairs: each element must be a [text, value] pair");
        entries.emplace_back(std::string(p.AsList().Items[0].AsStr()), p.AsList().Items[1]);
      }
      return MakeMap(st, std::move(entries), pos);
    }
    case Reverse: {
      std::vector<Value> out = NeedList(pos, fn, a[0]);
      std::reverse(out.begin(), out.end());
      return MakeList(st, std::move(out), pos);
    }
    case Uniq: {
      std::vector<Value> out;
      // Compares each element with every kept one, charging a work unit per comparison, so the
      // cost is quadratic: 1000 distinct elements take 499,500 comparisons.
      for (const Value& v : NeedList(pos, fn, a[0])) {
        bool seen = false;
        for (const Value& o : out) {
          st.Work(1, pos);
          if (EqualValues(o, v, &st, pos)) {
            seen = true;
            break;
          }
        }
        if (!seen) out.push_back(v);
      }
      return MakeList(st, std::move(out), pos);
    }
    case Concat: {
      std::vector<Value> out;
      for (size_t i = 0; i < argc; ++i) {
        const auto& items = NeedList(pos, fn, a[i]);
        // The combined size is checked before each list is appended, so an oversized result is
        // refused before it is copied.
        st.Check(out.size() + items.size(), pos);
        out.insert(out.end(), items.begin(), items.end());
      }
      return MakeList(st, std::move(out), pos);
    }
    case Flatten: {
      std::vector<Value> out;
      FlattenInto(st, NeedList(pos, fn, a[0]), out, pos);
      return MakeList(st, std::move(out), pos);
    }
    case Sort: {
      const auto kept = Scratch(NeedList(pos, fn, a[0]));
      std::vector<Value>& out = *kept;
      // The order argument is read only when given; otherwise the sort is ascending.
      bool desc = argc > 1 && SortDesc(pos, fn, a[1]);
      SortValues(st, out, nullptr, desc, pos, fn);
      return MakeList(st, std::move(out), pos);
    }
    case BitAnd: return Value::Integer(NeedInt(pos, fn, a[0]) & NeedInt(pos, fn, a[1]));
    case BitOr: return Value::Integer(NeedInt(pos, fn, a[0]) | NeedInt(pos, fn, a[1]));
    case BitXor: return Value::Integer(NeedInt(pos, fn, a[0]) ^ NeedInt(pos, fn, a[1]));
    case BitNand: return Value::Integer(NeedInt(pos, fn, a[0]) & ~NeedInt(pos, fn, a[1]));
    case BitNot: return Value::Integer(~NeedInt(pos, fn, a[0]));
    case BitShl: {
      int64_t x = NeedInt(pos, fn, a[0]), k = ShiftCount(pos, fn, a[1]);
      // Shifted in uint64_t so that bits moving into the sign are defined. Counts of 64 or more
      // are handled apart because C++ leaves such shifts undefined.
      return Value::Integer(k >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(x) << k));
    }
    case BitShr: {
      int64_t x = NeedInt(pos, fn, a[0]), k = ShiftCount(pos, fn, a[1]);
      // >> on a negative int64_t keeps the sign, so counts of 64 or more give -1 for negatives and
      // 0 otherwise, matching that.
      return Value::Integer(k >= 64 ? (x < 0 ? -1 : 0) : (x >> k));
    }
    case BitUshr: {
      int64_t x = NeedInt(pos, fn, a[0]), k = ShiftCount(pos, fn, a[1]);
      // Unsigned shift fills with zeros: bitushr(-1, 60) gives 15.
      return Value::Integer(k >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(x) >> k));
    }
    default: break;
  }
  RaiseFault(pos, "unknown function " + std::string(fn));
}

}  // namespace

const std::vector<Builtin>& Builtins() {
  return BuiltinTable;
}

// The index is built once, on the first call, through a function-local static that C++ initialises
// once even across threads. Unknown names give -1, which CallBuiltin reports as an unknown
// function when the call runs.
int BuiltinId(std::string_view name) {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (size_t i = 0; i < BuiltinTable.size(); ++i) m.emplace(BuiltinTable[i].Name, static_cast<int>(i));
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? -1 : it->second;
}

// n->Slot holds the builtin id. Predicates get their kids unevaluated; every other builtin has all
// its arguments evaluated left to right first. Up to four arguments are held in a stack array and
// more in a vector.
Value CallBuiltin(State& st, const expr::Node* n) {
  int id = n->Slot;
  if (id < 0) RaiseFault(n->Pos, "unknown function " + n->Str);
  if (BuiltinTable[static_cast<size_t>(id)].Closure >= 0) return Predicate(st, n, id);
  size_t argc = n->Kids.size();
  std::array<Value, 4> small;
  std::vector<Value> big;
  Value* args = small.data();
  if (argc > small.size()) {
    big.resize(argc);
    args = big.data();
  }
  // The added text functions accept any count in the table, so the exact count of two is checked
  // here, before any argument is evaluated.
  if (id >= Icontains && argc != 2)
    RaiseFault(n->Pos, std::string(BuiltinTable[static_cast<size_t>(id)].Name) + " expects 2 params");
  for (size_t i = 0; i < argc; ++i) args[i] = Eval(st, n->Kids[i]);
  switch (id) {
    case Icontains: return Value::Boolean(IcontainsText(st, n->Pos, args[0], args[1]));
    case Match: return MatchFn(st, n, args[0], args[1], false);
    case Imatch: return MatchFn(st, n, args[0], args[1], true);
    default: return Plain(st, n, id, args, argc);
  }
}

}  // namespace quorvane::classifier::expr
