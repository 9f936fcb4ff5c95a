// What a rule a model wrote can cost, read from its compiled program before it
// ever runs.
//
// Each value and each cost is bounded by a linear form over the weight N of
// the message's largest variable (the bytes of a text; a list's or a map's
// entries and the bytes in them) and, inside a predicate, the weight of the
// element in hand. A predicate's cost is the sum over its list: its body's
// part that grows with the element adds up to at most the list's weight, and
// its other part is multiplied by the list's length, which is allowed only
// when one of the two does not grow with the message. What cannot be bounded
// so (work as long as the message for each element of a list as long as the
// message, a pattern built from the message, a built-in whose cost is not
// linear) refuses the rule, with one line saying why. The bounds follow the
// steps and elements the evaluator charges (eval.cpp, builtins.cpp).

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// A linear form: K[0] + K[1]·N + Σ K[2 + f]·E_f, all coefficients at least 0.
struct Lin {
  // Coefficients of the form: index 0 is the constant, 1 the weight per unit of N, and 2 + f the
  // weight per unit of frame f's element. Every form made by one Analysis has the same length, 2 +
  // frames, so the operators below can pair coefficients index by index.
  std::vector<double> K;
  // The coefficient vector is sized once and never resized. For example, Lin(2, 3, 1) is 3 + N,
  // with two element coefficients set to zero.
  explicit Lin(size_t frames = 0, double c = 0, double n = 0) : K(2 + frames, 0) {
    K[0] = c;
    K[1] = n;
  }
  // True when the form grows neither with N nor with any element in hand. Only then may it
  // multiply a growing form in Mul.
  bool Constant() const {
    return std::all_of(K.begin() + 1, K.end(), [](double k) { return k == 0; });
  }
};

// Coefficient-wise sum. Both forms must have the same length, which holds for forms built from one
// Analysis's Zero, Const and PerN.
Lin operator+(Lin a, const Lin& b) {
  for (size_t i = 0; i < a.K.size(); ++i) a.K[i] += b.K[i];
  return a;
}
// Scales every coefficient. Callers pass k ≥ 0, so coefficients stay non-negative.
Lin operator*(Lin a, double k) {
  for (double& x : a.K) x *= k;
  return a;
}
// Because every coefficient and every variable is non-negative, the coefficient-wise maximum
// bounds both forms at once. For example, Max(3 + N, 5) = 5 + N.
Lin Max(Lin a, const Lin& b) {
  for (size_t i = 0; i < a.K.size(); ++i) a.K[i] = std::max(a.K[i], b.K[i]);
  return a;
}

// Thrown from any depth of Eval so that the first unboundable construct ends the analysis.
// CostOfModelRule catches it and turns Why into the failure text.
struct Refused {
  std::string Why;
};

[[noreturn]] void Refuse(std::string why) {
  throw Refused{std::move(why)};
}

// Keeps a product linear: if either side is constant, the other side is scaled by that constant.
// For example, a = 4 and b = 1 + 2N give 4 + 8N. If both sides grow, the product would be
// quadratic, so the rule is refused and what names the work.
Lin Mul(const Lin& a, const Lin& b, std::string_view what) {
  if (a.Constant()) return b * a.K[0];
  if (b.Constant()) return a * b.K[0];
  Refuse(fmt::format("{} grows with the message for each element of a list that grows with it", what));
}

// Any stands for a shape that is unknown, and for the result of joining two different shapes.
enum class VK : uint8_t { Scalar, Text, List, Map, Any };

struct Val {
  VK Kind = VK::Any;
  Lin Size;   // a text's bytes; a list's or map's entries and the weight of each
  Lin Count;  // a list's or map's entries
  // Describes each element of a list, or each value of a map. Null means nothing is known, and
  // ElemOf then assumes an element as large as the whole value.
  std::shared_ptr<const Val> Elem;
};

struct Abs {
  // Steps bounds the evaluator's steps and Elems the elements it builds. Both are summed over
  // every sub-expression, because any of them might run.
  Lin Steps, Elems;
  Val V;
};

class Analysis {
 public:
  // Frames and Locals are the counts the parser recorded. frame_elem_ and locals_ are indexed by a
  // node's Slot, so they must have these sizes.
  explicit Analysis(const Program& p) : p_(p), frames_(static_cast<size_t>(p.Frames)) {
    frame_elem_.resize(frames_);
    locals_.resize(static_cast<size_t>(p.Locals));
  }

  ModelRuleCost Run() {
    // Eval throws Refused for anything it cannot bound, so a return from here means the whole tree
    // was bounded.
    Abs a = Eval(p_.Root);
    // Every element's size was summed over its list where the list ends.
    for (const Lin* l : {&a.Steps, &a.Elems})
      if (std::any_of(l->K.begin() + 2, l->K.end(), [](double k) { return k != 0; }))
        Refuse("it uses an element outside the predicate over its list");
    // Only the constant and per-N parts can remain. They go out as base steps, steps per byte,
    // base elements and elements per byte, in that order.
    return {a.Steps.K[0], a.Steps.K[1], a.Elems.K[0], a.Elems.K[1]};
  }

 private:
  Lin Zero() const { return Lin(frames_); }
  Lin Const(double c) const { return Lin(frames_, c); }
  Lin PerN(double n) const { return Lin(frames_, 0, n); }

  Val Scalar() const { return {VK::Scalar, Zero(), Zero(), nullptr}; }
  Val Text(Lin size) const { return {VK::Text, std::move(size), Zero(), nullptr}; }
  Val ListOf(Lin count, Lin size, Val elem) const {
    return {VK::List, std::move(size), std::move(count), std::make_shared<const Val>(std::move(elem))};
  }
  // An unknown value whose entry count and element are both bounded by the given size.
  Val AnyOf(const Lin& size) const {
    Val v{VK::Any, size, size, nullptr};
    v.Elem = std::make_shared<const Val>(Val{VK::Any, size, size, nullptr});
    return v;
  }
  Val ElemOf(const Val& v) const { return v.Elem ? *v.Elem : AnyOf(v.Size); }

  // The steps of visiting a value whole (comparing it): a text's scan, or
  // every entry of a list or map.
  Lin Visit(const Val& v) const {
    // A scalar is compared in zero extra steps. A text costs 1 plus one step per 256 bytes, so a
    // text of N bytes costs 1 + N/256. A list or map costs 1 plus twice its size.
    switch (v.Kind) {
      case VK::Scalar: return Const(0);
      case VK::Text: return Const(1) + v.Size * (1.0 / 256);
      default: return Const(1) + v.Size * 2;
    }
  }

  // The bound for a value that may be either a or b. Element bounds are joined recursively. When
  // only one side knows its element, the element falls back to Any, bounded by the joined size.
  static Val Join(const Val& a, const Val& b) {
    Val v;
    v.Kind = a.Kind == b.Kind ? a.Kind : VK::Any;
    v.Size = Max(a.Size, b.Size);
    v.Count = Max(a.Count, b.Count);
    if (a.Elem && b.Elem) {
      v.Elem = std::make_shared<const Val>(Join(*a.Elem, *b.Elem));
    } else if (a.Elem || b.Elem) {
      v.Elem = std::make_shared<const Val>(Val{VK::Any, v.Size, v.Size, nullptr});
    }
    return v;
  }

  Abs Of(Val v) const { return {Zero(), Zero(), std::move(v)}; }

  // The slot indexes the Variables table. The two count variables are scalars. urls and
  // attachments are lists of at most N entries and N weight whose texts are at most N bytes.
  // headers is a map of texts. Every other variable is a text of at most N bytes.
  Abs Variable(int slot) const {
    const std::string_view name = Variables[static_cast<size_t>(slot)];
    if (name == "url_count" || name == "attachment_count") return Of(Scalar());
    const Lin n = PerN(1);
    if (name == "urls" || name == "attachments") return Of(ListOf(n, n, Text(n)));
    if (name == "headers") {
      Val m{VK::Map, n, n, std::make_shared<const Val>(Text(n))};
      return Of(std::move(m));
    }
    return Of(Text(n));
  }

  // The sum over list l of b, a bound that may hold the size of frame f's
  // element, plus each for every element (the step each one costs).
  Lin SumOver(const Val& l, int f, const Lin& b, std::string_view what, double each = 0) {
    // e is where the frame's element weight sits. The part of b that does not depend on the
    // element is paid for each element, so Mul multiplies it, plus each, by the list's count. The
    // part that does depend on it sums to at most the list's size. For example, with Count = Size
    // = N, b = 1 + E/256 and each = 1, the result is 2N + N/256.
    const size_t e = 2 + static_cast<size_t>(f);
    Lin rest = b;
    const double per_elem = rest.K[e];
    rest.K[e] = 0;
    return Mul(l.Count, rest + Const(each), what) + l.Size * per_elem;
  }

  // A bound that may hold frame f's element size, with that size replaced by
  // by (a bound that does not).
  static Lin Substitute(Lin l, int f, const Lin& by) {
    // Needed when a bound written in terms of the element must outlive the predicate, as map's
    // result does.
    const size_t e = 2 + static_cast<size_t>(f);
    const double k = l.K[e];
    l.K[e] = 0;
    return l + by * k;
  }

  Abs Predicate(const Node* n, std::string_view name) {
    // The list and its costs are paid once, before the predicate runs over it.
    Abs list = Eval(n->Kids[0]);
    if (list.V.Kind != VK::List && list.V.Kind != VK::Any) Refuse(fmt::format("{} over a value that is no list", name));
    Abs out{list.Steps, list.Elems, Scalar()};
    // Without a predicate body or frame, only the list itself is charged.
    if (n->Kids.size() < 2 || n->Frame < 0) return out;
    const size_t f = static_cast<size_t>(n->Frame);
    const Val elem = ElemOf(list.V);
    // The element keeps its shape, but its weight, and for a list or map its count, becomes the
    // fresh variable of coefficient 2 + f. That lets SumOver separate the work that grows with
    // each element from the rest.
    Val bound = elem;
    Lin size = Zero();
    size.K[2 + f] = 1;
    bound.Size = size;
    if (bound.Kind != VK::Scalar && bound.Kind != VK::Text) bound.Count = size;
    // This is set only while the body is analysed, so an N::Elem with slot f can read it. The
    // reset makes any use of the element outside its predicate refuse.
    frame_elem_[f] = bound;
    Abs body = Eval(n->Kids[1]);
    frame_elem_[f].reset();
    out.Steps = out.Steps + SumOver(list.V, n->Frame, body.Steps, "its predicate's work", 1);
    out.Elems = out.Elems + SumOver(list.V, n->Frame, body.Elems, "what its predicate builds");
    if (name == "filter") {
      // filter builds a list of at most the input's count, with the input's bounds.
      out.Elems = out.Elems + list.V.Count;
      out.V = list.V;
    } else if (name == "map") {
      // The mapped values' weights are summed over the list. The result's element bound replaces
      // the element variable with the whole element's bound.
      const Lin mapped = SumOver(list.V, n->Frame, body.V.Size, "what it maps each element to");
      Val v = body.V;
      v.Size = Substitute(v.Size, n->Frame, elem.Size);
      v.Count = Substitute(v.Count, n->Frame, elem.Size);
      out.Elems = out.Elems + list.V.Count;
      out.V = ListOf(list.V.Count, list.V.Count + mapped, v);
    } else if (name == "find" || name == "findLast") {
      // find and findLast yield one element of the list. The other predicates yield a scalar.
      out.V = elem;
    }
    return out;
  }

  Abs Builtin(const Node* n) {
    const int id = n->Slot;
    // ParseUnknownCall stores slot -1, so a name that is not a built-in lands here.
    if (id < 0 || static_cast<size_t>(id) >= Builtins().size()) Refuse("it calls an unknown function");
    const std::string name(Builtins()[static_cast<size_t>(id)].Name);
    static const std::string_view predicates[] = {"all",  "none",      "any",      "one",           "filter", "map",
                                                  "find", "findIndex", "findLast", "findLastIndex", "count",  "sum"};
    if (std::find(std::begin(predicates), std::end(predicates), name) != std::end(predicates))
      return Predicate(n, name);
    std::vector<Abs> a;
    a.reserve(n->Kids.size());
    for (const Node* k : n->Kids) a.push_back(Eval(k));
    Abs out{Zero(), Zero(), Scalar()};
    // Every argument's own cost is paid, whichever built-in this is.
    for (const Abs& x : a) {
      out.Steps = out.Steps + x.Steps;
      out.Elems = out.Elems + x.Elems;
    }
    // A missing argument counts as zero weight.
    auto size = [&](size_t i) { return i < a.size() ? a[i].V.Size : Zero(); };
    // Refuses when argument i may grow with the message or with an element, because its size
    // multiplies the input's size below.
    auto constant = [&](size_t i, std::string_view what) {
      if (i < a.size() && !a[i].V.Size.Constant()) Refuse(fmt::format("{} with {} built from the message", name, what));
    };
    if (name == "len" || name == "indexOf" || name == "lastIndexOf") {
      out.Steps = out.Steps + Const(1) + size(0) * (1.0 / 256);
    } else if (name == "lower" || name == "upper") {
      // A byte that is no UTF-8 becomes a three-byte replacement character.
      out.Elems = out.Elems + Const(1) + size(0) * (3.0 / 16);
      // Each input byte may become three output bytes, so the output is bounded by three times the
      // input.
      out.V = Text(size(0) * 3);
    } else if (name == "trim" || name == "trimPrefix" || name == "trimSuffix") {
      out.V = Text(size(0));
    } else if (name == "hasPrefix" || name == "hasSuffix" || name == "int" || name == "float" || name == "abs" ||
               name == "type" || name == "ceil" || name == "floor" || name == "round") {
      out.V = name == "type" ? Text(Const(16)) : Scalar();
    } else if (name == "split" || name == "splitAfter") {
      out.Steps = out.Steps + Const(1) + size(0) * (1.0 / 256);
      out.Elems = out.Elems + Const(1) + size(0);
      // Up to 1 + size pieces, each no longer than the input. The list's weight counts one per
      // piece plus the bytes.
      out.V = ListOf(Const(1) + size(0), Const(1) + size(0) * 2, Text(size(0)));
    } else if (name == "replace") {
      constant(2, "a replacement");
      // to is the replacement's fixed length. Each input byte and the gap before it may take a
      // replacement. For example, a 3-byte replacement over N bytes yields at most 3 + 4N.
      const double to = a.size() > 2 ? a[2].V.Size.K[0] : 0;
      const Lin result = Const(to) + size(0) * (1 + to);
      out.Steps = out.Steps + Const(1) + size(0) * (1.0 / 256);
      out.Elems = out.Elems + Const(1) + result * (1.0 / 16);
      out.V = Text(result);
    } else if (name == "join") {
      constant(1, "a separator");
      const double sep = a.size() > 1 ? a[1].V.Size.K[0] : 0;
      // With a fixed separator of s bytes, the result is at most size(0)·(1 + s).
      const Lin result = size(0) * (1 + sep);
      out.Elems = out.Elems + Const(1) + result * (1.0 / 16);
      out.V = Text(result);
    } else if (name == "icontains") {
      out.Steps = out.Steps + Const(1) + (size(0) + size(1)) * (1.0 / 256);
    } else if (name == "match" || name == "imatch") {
      // The parser sets ReChecked only when the pattern is a string literal. A two-argument call
      // without it has a pattern computed at run time.
      if (n->Kids.size() == 2 && !n->ReChecked) Refuse(name + " with a pattern built from the message");
      // The cost per byte grows with the compiled pattern's instruction count, at one step per 64
      // instructions per byte.
      if (n->Re) out.Steps = out.Steps + Const(1) + size(0) * (double(n->Re->ProgramSize()) / 64);
    } else if (name == "first" || name == "last" || name == "get") {
      out.V = a.empty() ? Scalar() : ElemOf(a[0].V);
    } else if (name == "keys" || name == "values") {
      out.Elems = out.Elems + size(0);
      // keys yields texts, each bounded by the map's size. values yields the map's element bound.
      if (!a.empty()) out.V = ListOf(a[0].V.Count, a[0].V.Size, name == "keys" ? Text(a[0].V.Size) : ElemOf(a[0].V));
    } else if (name == "take") {
      out.Elems = out.Elems + size(0);
      if (!a.empty()) out.V = a[0].V;
    } else {
      // Every built-in not named above is refused.
      Refuse(fmt::format("it calls {}, which a model's rule may not", name));
    }
    return out;
  }

  Abs Binary(const Node* n) {
    Abs a = Eval(n->Kids[0]);
    Abs b = Eval(n->Kids[1]);
    Abs out{a.Steps + b.Steps, a.Elems + b.Elems, Scalar()};
    switch (static_cast<Bop>(n->Op)) {
      case Bop::Eq:
      case Bop::Ne:
      case Bop::Lt:
      case Bop::Gt:
      case Bop::Le:
      case Bop::Ge: out.Steps = out.Steps + Visit(a.V) + Visit(b.V); break;
      case Bop::In:
        // Scanning b costs 1 + count + 2·size. Comparing a against each of b's entries goes
        // through Mul, so it stays linear only if a's visit cost or b's count is constant.
        out.Steps = out.Steps + Const(1) + b.V.Count + b.V.Size * 2 + Mul(b.V.Count, Visit(a.V), "a membership test");
        break;
      case Bop::Matches:
        if (!n->Re) Refuse("matches with a pattern built from the message");
        out.Steps = out.Steps + Const(1) + a.V.Size * (double(n->Re->ProgramSize()) / 64);
        break;
      case Bop::Contains: out.Steps = out.Steps + Const(1) + a.V.Size * (1.0 / 256); break;
      case Bop::StartsWith:
      case Bop::EndsWith: break;
      case Bop::Range: {
        if (n->Kids[0]->K != N::Int || n->Kids[1]->K != N::Int) Refuse("a range whose ends are not numbers it states");
        // Only literal integer ends are accepted. The count is hi - lo + 1, floored at zero: 3..7
        // gives 5 and 7..3 gives 0.
        const double count = std::max<double>(0, double(n->Kids[1]->Lit.AsInt()) - double(n->Kids[0]->Lit.AsInt()) + 1);
        out.Elems = out.Elems + Const(count);
        out.V = ListOf(Const(count), Const(count), Scalar());
        break;
      }
      case Bop::Add:
        // Adding two scalars builds nothing.
        if (a.V.Kind == VK::Scalar && b.V.Kind == VK::Scalar) break;
        // Texts or lists joined: a new value as large as both.
        out.Elems =
            out.Elems + Const(1) +
            (a.V.Kind == VK::Text && b.V.Kind == VK::Text ? (a.V.Size + b.V.Size) * (1.0 / 16) : a.V.Size + b.V.Size);
        out.V = Join(a.V, b.V);
        // Concatenation holds both operands whole, so their sizes and counts add rather than take
        // the maximum.
        out.V.Size = a.V.Size + b.V.Size;
        out.V.Count = a.V.Count + b.V.Count;
        break;
      default: break;
    }
    return out;
  }

  Abs Eval(const Node* n) {
    switch (n->K) {
      case N::Nil:
      case N::Bool:
      case N::Int:
      case N::Float:
      case N::Ident:
      // Literals and plain identifiers cost nothing and are scalars.
      case N::ElemIndex: return Of(Scalar());
      // A string literal's weight is its byte length.
      case N::Str: return Of(Text(Const(double(n->Lit.AsStr().size()))));
      case N::Var: return Variable(n->Slot);
      case N::EnvAll: Refuse("it reads the whole environment");
      case N::Local: {
        const auto& v = locals_[static_cast<size_t>(n->Slot)];
        // Reads the value recorded by the enclosing Let. A slot that was never set is taken as a
        // scalar.
        return Of(v ? *v : Scalar());
      }
      case N::Elem: {
        const auto& v = frame_elem_[static_cast<size_t>(n->Slot)];
        if (!v) Refuse("it reads an element outside its predicate");
        return Of(*v);
      }
      case N::ElemAcc: Refuse("it accumulates a value over a list (reduce)");
      case N::Unary: {
        Abs x = Eval(n->Kids[0]);
        // The result of not, - or + is a scalar. The operand's costs remain.
        x.V = Scalar();
        return x;
      }
      case N::Binary: return Binary(n);
      case N::Chain: {
        Abs out{Zero(), Zero(), Scalar()};
        for (const Node* k : n->Kids) {
          Abs x = Eval(k);
          // Every operand of a comparison chain is visited once, since each takes part in a
          // comparison.
          out.Steps = out.Steps + x.Steps + Visit(x.V);
          out.Elems = out.Elems + x.Elems;
        }
        return out;
      }
      case N::And:
      case N::Or:
      case N::Coalesce:
      case N::Cond:
      case N::Seq: {
        Abs out{Zero(), Zero(), Scalar()};
        bool first = true;
        for (size_t i = 0; i < n->Kids.size(); ++i) {
          Abs x = Eval(n->Kids[i]);
          out.Steps = out.Steps + x.Steps;
          out.Elems = out.Elems + x.Elems;
          const bool gives = n->K == N::And || n->K == N::Or || n->K == N::Coalesce || (n->K == N::Cond && i > 0) ||
                             (n->K == N::Seq && i + 1 == n->Kids.size());
          if (!gives) continue;
          out.V = first ? x.V : Join(out.V, x.V);
          first = false;
        }
        return out;
      }
      case N::Member: {
        Abs obj = Eval(n->Kids[0]);
        Abs key = Eval(n->Kids[1]);
        // An index into a list or map yields its element. A text additionally pays a scan and
        // yields a text of at most 4 bytes.
        Abs out{obj.Steps + key.Steps, obj.Elems + key.Elems, ElemOf(obj.V)};
        if (obj.V.Kind == VK::Text || obj.V.Kind == VK::Any) {
          out.Steps = out.Steps + Const(1) + obj.V.Size * (2.0 / 256);
          if (obj.V.Kind == VK::Text) out.V = Text(Const(4));
        }
        return out;
      }
      case N::Slice: {
        Abs out = Eval(n->Kids[0]);
        for (size_t i = 1; i < n->Kids.size(); ++i) {
          if (!n->Kids[i]) continue;
          Abs b = Eval(n->Kids[i]);
          out.Steps = out.Steps + b.Steps;
          out.Elems = out.Elems + b.Elems;
        }
        // A slice may scan its input and may build as many elements as the input holds. The result
        // keeps the input's bounds.
        out.Steps = out.Steps + Const(1) + out.V.Size * (2.0 / 256);
        out.Elems = out.Elems + out.V.Count;
        return out;
      }
      case N::Call: return Builtin(n);
      case N::Method: Refuse("it calls a method of a time or duration");
      case N::List: {
        // One element is built per item. The weight counts one per item plus the items' own
        // weights.
        Abs out{Const(0), Const(double(n->Kids.size())), Scalar()};
        Val elem;
        Lin size = Const(double(n->Kids.size()));
        bool first = true;
        for (const Node* k : n->Kids) {
          Abs x = Eval(k);
          out.Steps = out.Steps + x.Steps;
          out.Elems = out.Elems + x.Elems;
          size = size + x.V.Size;
          elem = first ? x.V : Join(elem, x.V);
          first = false;
        }
        out.V = ListOf(Const(double(n->Kids.size())), size, first ? Scalar() : elem);
        return out;
      }
      case N::Map: {
        // Children alternate key, value, key, value. The entry count is half of them, and only the
        // values (odd indexes) form the element bound.
        const auto entries = static_cast<double>(n->Kids.size()) / 2;
        Abs out{Const(0), Const(entries), Scalar()};
        Lin size = Const(double(n->Kids.size()));
        Val elem = Scalar();
        for (size_t i = 0; i < n->Kids.size(); ++i) {
          Abs x = Eval(n->Kids[i]);
          out.Steps = out.Steps + x.Steps;
          out.Elems = out.Elems + x.Elems;
          size = size + x.V.Size;
          if (i % 2 == 1) elem = i == 1 ? x.V : Join(elem, x.V);
        }
        out.V = {VK::Map, size, Const(entries), std::make_shared<const Val>(elem)};
        return out;
      }
      case N::Let: {
        Abs v = Eval(n->Kids[0]);
        // The bound is recorded in the local's slot before the body, so N::Local nodes in the body
        // read it. The value's cost is then added to the body's.
        locals_[static_cast<size_t>(n->Slot)] = v.V;
        Abs body = Eval(n->Kids[1]);
        body.Steps = body.Steps + v.Steps;
        body.Elems = body.Elems + v.Elems;
        return body;
      }
    }
    // Reached only for a node kind that none of the cases above name.
    Refuse("it has a form the check does not know");
  }

  const Program& p_;
  size_t frames_;
  std::vector<std::optional<Val>> frame_elem_;
  std::vector<std::optional<Val>> locals_;
};

std::string Figure(double v) {
  // Whole numbers print without decimals and others with three significant digits, so 12 prints as
  // "12" and 0.0390625 as "0.0391".
  return v == std::floor(v) ? fmt::format("{:.0f}", v) : fmt::format("{:.3g}", v);
}

}  // namespace

Result<ModelRuleCost> CostOfModelRule(const Program& program) {
  try {
    // Any Refused thrown anywhere in the analysis becomes a failure carrying its one-line reason.
    return Analysis(program).Run();
  } catch (const Refused& r) {
    return base::Fail(r.Why);
  }
}

base::Status AdmitModelRule(const Program& program) {
  auto c = CostOfModelRule(program);
  if (!c) return base::Fail("its cost cannot be bounded by the message's size: " + c.error().Text());
  // Both the fixed part and the per-byte part must stay within the limits for a model's rule.
  // Exceeding either one refuses the rule.
  if (c->Steps > double(MachineRulesBaseSteps) || c->StepsPerByte > double(MachineRuleStepsPerByte))
    return base::Fail(
        fmt::format("it may take {} steps and {} per byte of the message, more than a model's rule may "
                    "({} and {})",
                    Figure(c->Steps), Figure(c->StepsPerByte), MachineRulesBaseSteps, MachineRuleStepsPerByte));
  // The per-byte limit on elements is one element per MachineRuleBytesPerElement bytes of the
  // message.
  if (c->Elements > double(MachineRulesBaseElements) || c->ElementsPerByte > 1.0 / MachineRuleBytesPerElement)
    return base::Fail(fmt::format(
        "it may build {} values and {} per byte of the message, more than a model's rule "
        "may ({} and one per {} bytes)",
        Figure(c->Elements), Figure(c->ElementsPerByte), MachineRulesBaseElements, MachineRuleBytesPerElement));
  return {};
}

}  // namespace quorvane::classifier::expr
