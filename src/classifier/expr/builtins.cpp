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

const std::vector<Builtin> kTable = {
    {"all", 2, 2, 1, Kind::Bool},          {"none", 2, 2, 1, Kind::Bool},       {"any", 2, 2, 1, Kind::Bool},
    {"one", 2, 2, 1, Kind::Bool},          {"filter", 2, 2, 1, Kind::List},     {"map", 2, 2, 1, Kind::List},
    {"find", 2, 2, 1, Kind::Any},          {"findIndex", 2, 2, 1, Kind::Int},   {"findLast", 2, 2, 1, Kind::Any},
    {"findLastIndex", 2, 2, 1, Kind::Int}, {"count", 1, 2, 1, Kind::Int},       {"sum", 1, 2, 1, Kind::Any},
    {"groupBy", 2, 2, 1, Kind::Map},       {"sortBy", 2, 3, 1, Kind::List},     {"reduce", 2, 3, 1, Kind::Any},
    {"len", 1, 1, -1, Kind::Int},          {"type", 1, 1, -1, Kind::Str},       {"abs", 1, 1, -1, Kind::Any},
    {"ceil", 1, 1, -1, Kind::Float},       {"floor", 1, 1, -1, Kind::Float},    {"round", 1, 1, -1, Kind::Float},
    {"int", 1, 1, -1, Kind::Int},          {"float", 1, 1, -1, Kind::Float},    {"string", 1, 1, -1, Kind::Str},
    {"trim", 1, 2, -1, Kind::Str},         {"trimPrefix", 2, 2, -1, Kind::Str}, {"trimSuffix", 2, 2, -1, Kind::Str},
    {"upper", 1, 1, -1, Kind::Str},        {"lower", 1, 1, -1, Kind::Str},      {"split", 2, 3, -1, Kind::List},
    {"splitAfter", 2, 3, -1, Kind::List},  {"replace", 3, 3, -1, Kind::Str},    {"repeat", 2, 2, -1, Kind::Str},
    {"join", 1, 2, -1, Kind::Str},         {"indexOf", 2, 2, -1, Kind::Int},    {"lastIndexOf", 2, 2, -1, Kind::Int},
    {"hasPrefix", 2, 2, -1, Kind::Bool},   {"hasSuffix", 2, 2, -1, Kind::Bool}, {"max", 1, -1, -1, Kind::Any},
    {"min", 1, -1, -1, Kind::Any},         {"mean", 1, -1, -1, Kind::Float},    {"median", 1, -1, -1, Kind::Float},
    {"toJSON", 1, 1, -1, Kind::Str},       {"fromJSON", 1, 1, -1, Kind::Any},   {"toBase64", 1, 1, -1, Kind::Str},
    {"fromBase64", 1, 1, -1, Kind::Str},   {"now", 0, 0, -1, Kind::Time},       {"duration", 1, 1, -1, Kind::Duration},
    {"date", 1, 3, -1, Kind::Time},        {"timezone", 1, 1, -1, Kind::Str},   {"first", 1, 1, -1, Kind::Any},
    {"last", 1, 1, -1, Kind::Any},         {"get", 2, 2, -1, Kind::Any},        {"take", 2, 2, -1, Kind::List},
    {"keys", 1, 1, -1, Kind::List},        {"values", 1, 1, -1, Kind::List},    {"toPairs", 1, 1, -1, Kind::List},
    {"fromPairs", 1, 1, -1, Kind::Map},    {"reverse", 1, 1, -1, Kind::List},   {"uniq", 1, 1, -1, Kind::List},
    {"concat", 1, -1, -1, Kind::List},     {"flatten", 1, 1, -1, Kind::List},   {"sort", 1, 2, -1, Kind::List},
    {"bitand", 2, 2, -1, Kind::Int},       {"bitor", 2, 2, -1, Kind::Int},      {"bitxor", 2, 2, -1, Kind::Int},
    {"bitnand", 2, 2, -1, Kind::Int},      {"bitshl", 2, 2, -1, Kind::Int},     {"bitshr", 2, 2, -1, Kind::Int},
    {"bitushr", 2, 2, -1, Kind::Int},      {"bitnot", 1, 1, -1, Kind::Int},     {"icontains", 0, -1, -1, Kind::Any},
    {"match", 0, -1, -1, Kind::Any},       {"imatch", 0, -1, -1, Kind::Any},
};

[[noreturn]] void bad_arg(uint32_t pos, std::string_view fn, const Value& v) {
  fault(pos, "invalid argument for " + std::string(fn) + " (type " + describe(v) + ")");
}

std::string_view need_text(uint32_t pos, std::string_view fn, const Value& v) {
  if (v.type() != Type::Str) bad_arg(pos, fn, v);
  return v.as_str();
}
int64_t need_int(uint32_t pos, std::string_view fn, const Value& v) {
  if (v.type() != Type::Int) bad_arg(pos, fn, v);
  return v.as_int();
}
double need_number(uint32_t pos, std::string_view fn, const Value& v) {
  if (!v.is_number()) bad_arg(pos, fn, v);
  return v.as_number();
}
const std::vector<Value>& need_list(uint32_t pos, std::string_view fn, const Value& v) {
  if (v.type() != Type::List) bad_arg(pos, fn, v);
  return v.as_list().items;
}

std::string_view text_or_empty(const Value& v) {
  return v.type() == Type::Str ? v.as_str() : std::string_view();
}

bool contains_rune(std::string_view set, char32_t r) {
  for (size_t i = 0; i < set.size();)
    if (base::NextRune(set, i) == r) return true;
  return false;
}

std::string_view trim_runes(std::string_view s, bool (*drop)(char32_t, std::string_view), std::string_view set) {
  size_t b = 0;
  while (b < s.size()) {
    size_t j = b;
    char32_t r = base::NextRune(s, j);
    if (!drop(r, set)) break;
    b = j;
  }
  size_t e = s.size();
  while (e > b) {
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    char32_t r = base::NextRune(s, j);
    if (j != e || !drop(r, set)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

Value split_text(State& st, const Value& sv, std::string_view sep, int64_t n, bool after, uint32_t pos) {
  std::string_view s = sv.as_str();
  std::vector<Value> parts;
  if (n == 0) return make_list(st, {}, pos);
  auto add = [&](std::string_view part) { parts.push_back(Value::text_view(part, sv.folded(), sv.owner())); };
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
      st.check(parts.size() + 1, pos);
      i = j;
    }
    return make_list(st, std::move(parts), pos);
  }
  size_t start = 0;
  for (;;) {
    if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) break;
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) break;
    add(s.substr(start, (after ? k + sep.size() : k) - start));
    st.check(parts.size() + 1, pos);
    start = k + sep.size();
  }
  add(s.substr(start));
  return make_list(st, std::move(parts), pos);
}

// Numbers of the arguments, or of the single list argument.
std::vector<Value> number_args(State& st, uint32_t pos, std::string_view fn, const Value* a, size_t n) {
  std::vector<Value> out;
  if (n == 1 && a[0].type() == Type::List) {
    out = a[0].as_list().items;
  } else {
    out.assign(a, a + n);
  }
  st.work(out.size() * 2 + 1, pos);
  for (const Value& v : out)
    if (!v.is_number()) bad_arg(pos, fn, v);
  return out;
}

// A strict order on reals that puts NaN first, so sorting never sees an invalid comparison.
bool number_less(double x, double y) {
  if (std::isnan(x)) return !std::isnan(y);
  if (std::isnan(y)) return false;
  return x < y;
}

void sort_values(State& st, std::vector<Value>& v, std::vector<Value>* keys, bool desc, uint32_t pos,
                 std::string_view fn) {
  uint64_t logn = 1;
  while ((1ULL << logn) < v.size()) ++logn;
  const std::vector<Value>& k = keys ? *keys : v;
  // Comparing texts costs up to the length of the longer one.
  size_t longest = 0;
  for (const Value& x : k)
    if (x.type() == Type::Str) longest = std::max(longest, x.as_str().size());
  st.work(v.size() * logn * (longest / 256 + 1), pos);
  bool nums = std::all_of(k.begin(), k.end(), [](const Value& x) { return x.is_number(); });
  bool texts = std::all_of(k.begin(), k.end(), [](const Value& x) { return x.type() == Type::Str; });
  if (!nums && !texts) fault(pos, std::string(fn) + ": elements must all be numbers or all be texts");
  std::vector<size_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const Value& x = k[desc ? b : a];
    const Value& y = k[desc ? a : b];
    if (nums) return number_less(x.as_number(), y.as_number());
    return x.as_str() < y.as_str();
  });
  std::vector<Value> out;
  out.reserve(v.size());
  for (size_t i : idx) out.push_back(v[i]);
  v = std::move(out);
}

bool sort_desc(uint32_t pos, std::string_view fn, const Value& order) {
  std::string_view o = need_text(pos, fn, order);
  if (o == "asc") return false;
  if (o == "desc") return true;
  fault(pos, "unknown order " + std::string(o) + ", use asc or desc");
}

void flatten_into(State& st, const std::vector<Value>& items, std::vector<Value>& out, uint32_t pos) {
  // Lists of empty lists add nothing, but visiting them is still work.
  st.work(items.size() + 1, pos);
  for (const Value& v : items) {
    if (v.type() == Type::List) {
      flatten_into(st, v.as_list().items, out, pos);
    } else {
      st.check(out.size() + 1, pos);
      out.push_back(v);
    }
  }
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string to_base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool from_base64(std::string_view in, std::string& out) {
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

bool icontains_text(State& st, uint32_t pos, const Value& s, const Value& sub) {
  std::string_view a = text_or_empty(s), b = text_or_empty(sub);
  scan_work(st, a.size() + b.size(), pos);
  std::string la, lb;
  if (!(s.type() == Type::Str && s.folded())) {
    la = lower_text(a);
    a = la;
  }
  if (!(sub.type() == Type::Str && sub.folded())) {
    lb = lower_text(b);
    b = lb;
  }
  return find_text(a, b);
}

Value match_fn(State& st, const Node* n, const Value& s, const Value& pattern, bool fold) {
  std::string_view text = text_or_empty(s);
  re2::StringPiece piece(text.data(), text.size());
  regex_work(st, text.size(), n->pos);
  if (n->re_checked) {
    if (!n->re) fault(n->pos, "error parsing regexp: " + n->re_err);
    return Value::boolean(re2::RE2::PartialMatch(piece, *n->re));
  }
  std::string p = fold ? "(?i)" : "";
  p += text_or_empty(pattern);
  st.work(p.size() + 1, n->pos);
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(p, opts);
  if (!re.ok()) fault(n->pos, "error parsing regexp: " + re.error());
  return Value::boolean(re2::RE2::PartialMatch(piece, re));
}

Value predicate(State& st, const Node* n, int id) {
  const std::string_view fn = kTable[static_cast<size_t>(id)].name;
  Value lv = eval(st, n->kids[0]);
  if (lv.type() != Type::List) fault(n->pos, "cannot iterate over " + describe(lv) + " in " + std::string(fn));
  const std::vector<Value>& items = lv.as_list().items;
  const Node* body = n->kids.size() > 1 ? n->kids[1] : nullptr;
  Frame dummy;
  Frame& fr = n->frame >= 0 ? st.frames[static_cast<size_t>(n->frame)] : dummy;
  auto run = [&](size_t i) -> Value {
    st.work(1, n->pos);
    fr.elem = items[i];
    fr.index = static_cast<int64_t>(i);
    return eval(st, body);
  };
  auto test = [&](size_t i) -> bool {
    Value r = run(i);
    if (r.type() != Type::Bool)
      fault(body->pos, "predicate of " + std::string(fn) + " should return boolean (got " + describe(r) + ")");
    return r.as_bool();
  };
  switch (id) {
    case All:
      for (size_t i = 0; i < items.size(); ++i)
        if (!test(i)) return Value::boolean(false);
      return Value::boolean(true);
    case None:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return Value::boolean(false);
      return Value::boolean(true);
    case Any:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return Value::boolean(true);
      return Value::boolean(false);
    case One: {
      int hits = 0;
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i) && ++hits > 1) return Value::boolean(false);
      return Value::boolean(hits == 1);
    }
    case Filter: {
      std::vector<Value> out;
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) out.push_back(items[i]);
      return make_list(st, std::move(out), n->pos);
    }
    case Map: {
      std::vector<Value> out;
      out.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) out.push_back(run(i));
      return make_list(st, std::move(out), n->pos);
    }
    case Find:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return items[i];
      return Value();
    case FindIndex:
      for (size_t i = 0; i < items.size(); ++i)
        if (test(i)) return Value::integer(static_cast<int64_t>(i));
      return Value::integer(-1);
    case FindLast:
      for (size_t i = items.size(); i-- > 0;)
        if (test(i)) return items[i];
      return Value();
    case FindLastIndex:
      for (size_t i = items.size(); i-- > 0;)
        if (test(i)) return Value::integer(static_cast<int64_t>(i));
      return Value::integer(-1);
    case Count: {
      int64_t c = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        if (body) {
          c += test(i) ? 1 : 0;
        } else {
          if (items[i].type() != Type::Bool) bad_arg(n->pos, fn, items[i]);
          c += items[i].as_bool() ? 1 : 0;
        }
      }
      return Value::integer(c);
    }
    case Sum: {
      int64_t si = 0;
      double sf = 0;
      bool real = false;
      for (size_t i = 0; i < items.size(); ++i) {
        Value v = body ? run(i) : items[i];
        if (v.type() == Type::Int) {
          si = static_cast<int64_t>(static_cast<uint64_t>(si) + static_cast<uint64_t>(v.as_int()));
        } else if (v.type() == Type::Float) {
          sf += v.as_float();
          real = true;
        } else {
          bad_arg(n->pos, fn, v);
        }
      }
      return real ? Value::real(sf + static_cast<double>(si)) : Value::integer(si);
    }
    case GroupBy: {
      std::vector<std::pair<std::string, std::vector<Value>>> groups;
      std::unordered_map<std::string, size_t> where;
      for (size_t i = 0; i < items.size(); ++i) {
        std::string key = to_string(st, run(i), n->pos);
        auto [it, fresh] = where.emplace(key, groups.size());
        if (fresh) groups.emplace_back(key, std::vector<Value>{});
        groups[it->second].second.push_back(items[i]);
      }
      std::vector<std::pair<std::string, Value>> entries;
      for (auto& [k, v] : groups) entries.emplace_back(k, make_list(st, std::move(v), n->pos));
      return make_map(st, std::move(entries), n->pos);
    }
    case SortBy: {
      std::vector<Value> keys;
      keys.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) keys.push_back(run(i));
      bool desc = false;
      if (n->kids.size() > 2) desc = sort_desc(n->pos, fn, eval(st, n->kids[2]));
      std::vector<Value> out = items;
      sort_values(st, out, &keys, desc, n->pos, fn);
      return make_list(st, std::move(out), n->pos);
    }
    case Reduce: {
      size_t start = 0;
      if (n->kids.size() > 2) {
        fr.acc = eval(st, n->kids[2]);
      } else {
        if (items.empty()) fault(n->pos, "reduce of empty array with no initial value");
        fr.acc = items[0];
        start = 1;
      }
      for (size_t i = start; i < items.size(); ++i) {
        Value r = run(i);
        fr.acc = std::move(r);
      }
      Value out = std::move(fr.acc);
      fr.acc = Value();
      return out;
    }
    default: break;
  }
  return Value();
}

int64_t shift_count(uint32_t pos, std::string_view fn, const Value& v) {
  int64_t n = need_int(pos, fn, v);
  if (n < 0) fault(pos, "invalid shift count " + std::to_string(n) + " for " + std::string(fn));
  return n;
}

Value plain(State& st, const Node* n, int id, const Value* a, size_t argc) {
  const uint32_t pos = n->pos;
  const std::string_view fn = kTable[static_cast<size_t>(id)].name;
  switch (id) {
    case Len:
      switch (a[0].type()) {
        case Type::Str:
          scan_work(st, a[0].as_str().size(), pos);
          return Value::integer(static_cast<int64_t>(count_runes(a[0].as_str())));
        case Type::List: return Value::integer(static_cast<int64_t>(a[0].as_list().items.size()));
        case Type::Map: return Value::integer(static_cast<int64_t>(a[0].as_map().entries.size()));
        default: bad_arg(pos, fn, a[0]);
      }
    case TypeOf: return Value::text_view(type_name(a[0].type()), true);
    case Abs:
      if (a[0].type() == Type::Int) {
        int64_t x = a[0].as_int();
        return Value::integer(x < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(x)) : x);
      }
      return Value::real(std::fabs(need_number(pos, fn, a[0])));
    case Ceil: return Value::real(std::ceil(need_number(pos, fn, a[0])));
    case Floor: return Value::real(std::floor(need_number(pos, fn, a[0])));
    case Round: return Value::real(std::round(need_number(pos, fn, a[0])));
    case Int:
      switch (a[0].type()) {
        case Type::Int: return a[0];
        case Type::Duration: return Value::integer(a[0].as_duration());
        case Type::Float: {
          double f = std::trunc(a[0].as_float());
          if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) fault(pos, "int: value out of range");
          return Value::integer(static_cast<int64_t>(f));
        }
        case Type::Str: {
          std::string s(a[0].as_str());
          errno = 0;
          char* end = nullptr;
          long long v = std::strtoll(s.c_str(), &end, 10);
          if (s.empty() || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(s[0])))
            fault(pos, "int: invalid syntax: " + s);
          return Value::integer(v);
        }
        default: bad_arg(pos, fn, a[0]);
      }
    case Float:
      switch (a[0].type()) {
        case Type::Int: return Value::real(static_cast<double>(a[0].as_int()));
        case Type::Float: return a[0];
        case Type::Str: {
          std::string s(a[0].as_str());
          char* end = nullptr;
          double v = std::strtod(s.c_str(), &end);
          if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])))
            fault(pos, "float: invalid syntax: " + s);
          return Value::real(v);
        }
        default: bad_arg(pos, fn, a[0]);
      }
    case String:
      if (a[0].type() == Type::Str) return a[0];
      return Value::text(to_string(st, a[0], pos));
    case Trim: {
      const Value& s = a[0];
      need_text(pos, fn, s);
      std::string_view r;
      if (argc == 1) {
        r = trim_runes(s.as_str(), [](char32_t c, std::string_view) { return base::IsSpace(c); }, {});
      } else {
        r = trim_runes(
            s.as_str(), [](char32_t c, std::string_view set) { return contains_rune(set, c); },
            need_text(pos, fn, a[1]));
      }
      return Value::text_view(r, s.folded(), s.owner());
    }
    case TrimPrefix:
    case TrimSuffix: {
      std::string_view s = need_text(pos, fn, a[0]), p = need_text(pos, fn, a[1]);
      if (id == TrimPrefix && s.starts_with(p)) s.remove_prefix(p.size());
      if (id == TrimSuffix && s.ends_with(p)) s.remove_suffix(p.size());
      return Value::text_view(s, a[0].folded(), a[0].owner());
    }
    case Upper: return make_text(st, upper_text(need_text(pos, fn, a[0])), pos);
    case Lower:
      if (a[0].type() == Type::Str && a[0].folded()) return a[0];
      return make_text(st, lower_text(need_text(pos, fn, a[0])), pos, true);
    case Split:
    case SplitAfter: {
      scan_work(st, need_text(pos, fn, a[0]).size(), pos);
      int64_t limit = argc > 2 ? need_int(pos, fn, a[2]) : -1;
      return split_text(st, a[0], need_text(pos, fn, a[1]), limit, id == SplitAfter, pos);
    }
    case Replace: {
      std::string_view s = need_text(pos, fn, a[0]), from = need_text(pos, fn, a[1]), to = need_text(pos, fn, a[2]);
      // Size first, so that a huge result is refused before it is built.
      scan_work(st, s.size(), pos);
      uint64_t hits = 0;
      if (from.empty()) {
        hits = count_runes(s) + 1;
      } else {
        for (size_t k = s.find(from); k != std::string_view::npos; k = s.find(from, k + from.size())) ++hits;
      }
      if (hits == 0) return a[0];
      unsigned __int128 size = static_cast<unsigned __int128>(s.size()) - (from.empty() ? 0 : hits * from.size()) +
                               static_cast<unsigned __int128>(hits) * to.size();
      if (size / 16 > st.limits.elements) st.charge(st.limits.elements + 1, pos);
      st.charge((static_cast<uint64_t>(size) + 15) / 16, pos);
      std::string out;
      out.reserve(static_cast<size_t>(size));
      if (from.empty()) {
        size_t i = 0;
        out.append(to);
        while (i < s.size()) {
          size_t j = i;
          base::NextRune(s, j);
          out.append(s.substr(i, j - i)).append(to);
          i = j;
        }
      } else {
        size_t start = 0;
        for (size_t k = s.find(from); k != std::string_view::npos; k = s.find(from, start)) {
          out.append(s.substr(start, k - start)).append(to);
          start = k + from.size();
        }
        out.append(s.substr(start));
      }
      return Value::text(std::move(out));
    }
    case Repeat: {
      std::string_view s = need_text(pos, fn, a[0]);
      int64_t times = need_int(pos, fn, a[1]);
      if (times < 0) fault(pos, "repeat: negative repeat count");
      unsigned __int128 size = static_cast<unsigned __int128>(s.size()) * static_cast<uint64_t>(times);
      // Each repetition is an element of the budget, or each 16 bytes of the
      // result when that is more: repeat('x', 1000000) is within the budget.
      if (size / 16 > st.limits.elements) st.charge(st.limits.elements + 1, pos);
      uint64_t units = std::max<uint64_t>(std::min<uint64_t>(static_cast<uint64_t>(times), st.limits.elements + 1),
                                          (static_cast<uint64_t>(size) + 15) / 16);
      st.charge(units, pos);
      std::string out;
      out.reserve(static_cast<size_t>(size));
      for (int64_t i = 0; i < times; ++i) out.append(s);
      return Value::text(std::move(out), a[0].folded());
    }
    case Join: {
      const auto& items = need_list(pos, fn, a[0]);
      std::string_view sep = argc > 1 ? need_text(pos, fn, a[1]) : std::string_view();
      uint64_t size = 0;
      for (const Value& v : items) size += need_text(pos, fn, v).size() + sep.size();
      st.charge((size + 15) / 16, pos);
      std::string out;
      out.reserve(size);
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i].as_str());
      }
      return Value::text(std::move(out));
    }
    case IndexOf:
    case LastIndexOf: {
      std::string_view s = need_text(pos, fn, a[0]), sub = need_text(pos, fn, a[1]);
      scan_work(st, s.size(), pos);
      size_t k = id == IndexOf ? s.find(sub) : s.rfind(sub);
      return Value::integer(k == std::string_view::npos ? -1 : static_cast<int64_t>(k));
    }
    case HasPrefix: return Value::boolean(need_text(pos, fn, a[0]).starts_with(need_text(pos, fn, a[1])));
    case HasSuffix: return Value::boolean(need_text(pos, fn, a[0]).ends_with(need_text(pos, fn, a[1])));
    case Max:
    case Min: {
      std::vector<Value> v = number_args(st, pos, fn, a, argc);
      if (v.empty()) return Value();
      Value best = v[0];
      for (size_t i = 1; i < v.size(); ++i) {
        int c = compare_values(v[i], best, pos, fn);
        if ((id == Max && c == 1) || (id == Min && c == -1)) best = v[i];
      }
      return best;
    }
    case Mean:
    case Median: {
      std::vector<Value> v = number_args(st, pos, fn, a, argc);
      if (v.empty()) return Value::real(0);
      if (id == Mean) {
        double s = 0;
        for (const Value& x : v) s += x.as_number();
        return Value::real(s / static_cast<double>(v.size()));
      }
      std::vector<double> d;
      for (const Value& x : v) d.push_back(x.as_number());
      std::sort(d.begin(), d.end(), number_less);
      size_t m = d.size() / 2;
      return Value::real(d.size() % 2 ? d[m] : (d[m - 1] + d[m]) / 2);
    }
    case ToJSON: return Value::text(to_json(st, a[0], pos));
    case FromJSON: return from_json(st, need_text(pos, fn, a[0]), pos);
    case ToBase64: return make_text(st, to_base64(need_text(pos, fn, a[0])), pos);
    case FromBase64: {
      std::string out;
      if (!from_base64(need_text(pos, fn, a[0]), out)) fault(pos, "fromBase64: illegal base64 data");
      return make_text(st, std::move(out), pos);
    }
    case Now: return fn_now(st, pos);
    case DurationFn: return fn_duration(st, a[0], pos);
    case Date: return fn_date(st, a, argc, pos);
    case Timezone: return fn_timezone(st, a[0], pos);
    case First:
    case Last: {
      if (a[0].is_null()) return Value();
      const auto& items = need_list(pos, fn, a[0]);
      if (items.empty()) return Value();
      return id == First ? items.front() : items.back();
    }
    case Get: {
      switch (a[0].type()) {
        case Type::Null: return Value();
        case Type::List: {
          if (a[1].type() != Type::Int) return Value();
          const auto& items = a[0].as_list().items;
          int64_t i = a[1].as_int();
          if (i < 0) i += static_cast<int64_t>(items.size());
          if (i < 0 || i >= static_cast<int64_t>(items.size())) return Value();
          return items[static_cast<size_t>(i)];
        }
        case Type::Map: {
          if (a[1].type() != Type::Str) return Value();
          const Value* v = a[0].as_map().find(a[1].as_str());
          return v ? *v : Value();
        }
        default: bad_arg(pos, fn, a[0]);
      }
    }
    case Take: {
      const auto& items = need_list(pos, fn, a[0]);
      int64_t k = need_int(pos, fn, a[1]);
      if (k < 0) k = 0;
      size_t m = std::min<size_t>(static_cast<size_t>(k), items.size());
      return make_list(st, std::vector<Value>(items.begin(), items.begin() + static_cast<ptrdiff_t>(m)), pos);
    }
    case Keys:
    case Values:
    case ToPairs: {
      if (a[0].type() != Type::Map) bad_arg(pos, fn, a[0]);
      std::vector<Value> out;
      for (const auto& [k, v] : a[0].as_map().entries) {
        Value key = Value::text_view(k, false, a[0].owner());
        if (id == Keys)
          out.push_back(key);
        else if (id == Values)
          out.push_back(v);
        else
          out.push_back(make_list(st, {key, v}, pos));
      }
      return make_list(st, std::move(out), pos);
    }
    case FromPairs: {
      std::vector<std::pair<std::string, Value>> entries;
      for (const Value& p : need_list(pos, fn, a[0])) {
        if (p.type() != Type::List || p.as_list().items.size() != 2 || p.as_list().items[0].type() != Type::Str)
          fault(pos, "fromPairs: each element must be a [text, value] pair");
        entries.emplace_back(std::string(p.as_list().items[0].as_str()), p.as_list().items[1]);
      }
      return make_map(st, std::move(entries), pos);
    }
    case Reverse: {
      std::vector<Value> out = need_list(pos, fn, a[0]);
      std::reverse(out.begin(), out.end());
      return make_list(st, std::move(out), pos);
    }
    case Uniq: {
      std::vector<Value> out;
      for (const Value& v : need_list(pos, fn, a[0])) {
        bool seen = false;
        for (const Value& o : out) {
          st.work(1, pos);
          if (equal_values(o, v, &st, pos)) {
            seen = true;
            break;
          }
        }
        if (!seen) out.push_back(v);
      }
      return make_list(st, std::move(out), pos);
    }
    case Concat: {
      std::vector<Value> out;
      for (size_t i = 0; i < argc; ++i) {
        const auto& items = need_list(pos, fn, a[i]);
        st.check(out.size() + items.size(), pos);
        out.insert(out.end(), items.begin(), items.end());
      }
      return make_list(st, std::move(out), pos);
    }
    case Flatten: {
      std::vector<Value> out;
      flatten_into(st, need_list(pos, fn, a[0]), out, pos);
      return make_list(st, std::move(out), pos);
    }
    case Sort: {
      std::vector<Value> out = need_list(pos, fn, a[0]);
      bool desc = argc > 1 && sort_desc(pos, fn, a[1]);
      sort_values(st, out, nullptr, desc, pos, fn);
      return make_list(st, std::move(out), pos);
    }
    case BitAnd: return Value::integer(need_int(pos, fn, a[0]) & need_int(pos, fn, a[1]));
    case BitOr: return Value::integer(need_int(pos, fn, a[0]) | need_int(pos, fn, a[1]));
    case BitXor: return Value::integer(need_int(pos, fn, a[0]) ^ need_int(pos, fn, a[1]));
    case BitNand: return Value::integer(need_int(pos, fn, a[0]) & ~need_int(pos, fn, a[1]));
    case BitNot: return Value::integer(~need_int(pos, fn, a[0]));
    case BitShl: {
      int64_t x = need_int(pos, fn, a[0]), k = shift_count(pos, fn, a[1]);
      return Value::integer(k >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(x) << k));
    }
    case BitShr: {
      int64_t x = need_int(pos, fn, a[0]), k = shift_count(pos, fn, a[1]);
      return Value::integer(k >= 64 ? (x < 0 ? -1 : 0) : (x >> k));
    }
    case BitUshr: {
      int64_t x = need_int(pos, fn, a[0]), k = shift_count(pos, fn, a[1]);
      return Value::integer(k >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(x) >> k));
    }
    default: break;
  }
  fault(pos, "unknown function " + std::string(fn));
}

}  // namespace

const std::vector<Builtin>& builtins() {
  return kTable;
}

int builtin_id(std::string_view name) {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (size_t i = 0; i < kTable.size(); ++i) m.emplace(kTable[i].name, static_cast<int>(i));
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? -1 : it->second;
}

Value call_builtin(State& st, const Node* n) {
  int id = n->slot;
  if (id < 0) fault(n->pos, "unknown function " + n->str);
  if (kTable[static_cast<size_t>(id)].closure >= 0) return predicate(st, n, id);
  size_t argc = n->kids.size();
  std::array<Value, 4> small;
  std::vector<Value> big;
  Value* args = small.data();
  if (argc > small.size()) {
    big.resize(argc);
    args = big.data();
  }
  if (id >= Icontains && argc != 2)
    fault(n->pos, std::string(kTable[static_cast<size_t>(id)].name) + " expects 2 params");
  for (size_t i = 0; i < argc; ++i) args[i] = eval(st, n->kids[i]);
  switch (id) {
    case Icontains: return Value::boolean(icontains_text(st, n->pos, args[0], args[1]));
    case Match: return match_fn(st, n, args[0], args[1], false);
    case Imatch: return match_fn(st, n, args[0], args[1], true);
    default: return plain(st, n, id, args, argc);
  }
}

}  // namespace quorvane::classifier::expr
