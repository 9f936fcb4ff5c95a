// Kind checking of the rule language: the kind an operation yields, known
// before evaluation, and the faults for operands that cannot meet.

#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

// Kind names used in fault messages; List is shown as "array".
std::string_view KindName(expr::Kind k) {
  switch (k) {
    case expr::Kind::Any: return "any";
    case expr::Kind::Nil: return "nil";
    case expr::Kind::Bool: return "bool";
    case expr::Kind::Int: return "int";
    case expr::Kind::Float: return "float";
    case expr::Kind::Str: return "string";
    case expr::Kind::List: return "array";
    case expr::Kind::Map: return "map";
    case expr::Kind::Duration: return "duration";
    case expr::Kind::Time: return "time";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

bool IsNumberKind(expr::Kind k) {
  return k == expr::Kind::Int || k == expr::Kind::Float;
}

namespace {

// Indexed by the Bop value, so the 18 entries must keep the enum's order, from Eq to Pow.
std::string_view OpText(Bop b) {
  static const std::string_view names[] = {"==",         "!=",       "<",  ">", "<=", ">=", "in", "matches", "contains",
                                           "startsWith", "endsWith", "..", "+", "-",  "*",  "/",  "%",       "**"};
  return names[static_cast<int>(b)];
}

[[noreturn]] void Mismatch(uint32_t pos, Bop op, expr::Kind a, expr::Kind b) {
  RaiseFault(pos, "invalid operation: " + std::string(OpText(op)) + " (mismatched types " + std::string(KindName(a)) +
                      " and " + std::string(KindName(b)) + ")");
}

}  // namespace

// An operand of kind Any passes every check, since its kind is only known at evaluation. Only
// concrete kinds are tested. Faults name both kinds and the operator.
expr::Kind BinaryKind(uint32_t pos, Bop op, expr::Kind a, expr::Kind b) {
  auto any = [](expr::Kind k) { return k == expr::Kind::Any; };
  auto in_set = [](expr::Kind k, std::initializer_list<expr::Kind> set) {
    for (expr::Kind s : set)
      if (s == k) return true;
    return false;
  };
  switch (op) {
    // Equality accepts any pair of kinds.
    case Bop::Eq:
    case Bop::Ne: return expr::Kind::Bool;
    // Each known operand must be an ordered kind, and two known operands must be the same kind
    // unless both are numbers. So Int < Float passes, while Str < Int or Time < Duration faults.
    case Bop::Lt:
    case Bop::Gt:
    case Bop::Le:
    case Bop::Ge: {
      std::initializer_list<expr::Kind> ok = {expr::Kind::Int, expr::Kind::Float, expr::Kind::Str, expr::Kind::Time,
                                              expr::Kind::Duration};
      if (!any(a) && !in_set(a, ok)) Mismatch(pos, op, a, b);
      if (!any(b) && !in_set(b, ok)) Mismatch(pos, op, a, b);
      if (!any(a) && !any(b) && !(IsNumberKind(a) && IsNumberKind(b)) && a != b) Mismatch(pos, op, a, b);
      return expr::Kind::Bool;
    }
    // Only the right side is checked, and it must be a list, a map or nil. The left side may be
    // any kind.
    case Bop::In:
      if (!any(b) && b != expr::Kind::List && b != expr::Kind::Map && b != expr::Kind::Nil) Mismatch(pos, op, a, b);
      return expr::Kind::Bool;
    // Both sides must be text or nil.
    case Bop::Matches:
    case Bop::Contains:
    case Bop::StartsWith:
    case Bop::EndsWith:
      for (expr::Kind k : {a, b})
        if (!any(k) && k != expr::Kind::Str && k != expr::Kind::Nil) Mismatch(pos, op, a, b);
      return expr::Kind::Bool;
    case Bop::Range:
      for (expr::Kind k : {a, b})
        if (!any(k) && k != expr::Kind::Int) Mismatch(pos, op, a, b);
      return expr::Kind::List;
    default: break;
  }
  // Arithmetic.
  auto bit = [](expr::Kind k) { return 1u << static_cast<unsigned>(k); };
  unsigned allowed;
  switch (op) {
    case Bop::Add:
      allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float) | bit(expr::Kind::Str) | bit(expr::Kind::List) |
                bit(expr::Kind::Duration) | bit(expr::Kind::Time);
      break;
    case Bop::Sub:
      allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float) | bit(expr::Kind::Duration) | bit(expr::Kind::Time);
      break;
    case Bop::Mul: allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float) | bit(expr::Kind::Duration); break;
    case Bop::Div: allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float); break;
    case Bop::Mod: allowed = bit(expr::Kind::Int); break;
    default: allowed = bit(expr::Kind::Int) | bit(expr::Kind::Float); break;
  }
  // First each operand alone must be a kind the operator accepts; whether the pair combines is
  // checked below.
  if (!any(a) && !(allowed & bit(a))) Mismatch(pos, op, a, b);
  if (!any(b) && !(allowed & bit(b))) Mismatch(pos, op, a, b);
  // With an unknown operand, / and ** still always give a float, while other operators leave the
  // result unknown.
  if (any(a) || any(b)) {
    if (op == Bop::Div || op == Bop::Pow) return expr::Kind::Float;
    return expr::Kind::Any;
  }
  bool nums = IsNumberKind(a) && IsNumberKind(b);
  switch (op) {
    case Bop::Add:
      // Int + Int stays Int, and mixing with Float gives Float. Two texts, two lists or two
      // durations keep their kind, and a time plus a duration in either order is a time.
      if (nums) return a == expr::Kind::Int && b == expr::Kind::Int ? expr::Kind::Int : expr::Kind::Float;
      if (a == b && (a == expr::Kind::Str || a == expr::Kind::List || a == expr::Kind::Duration)) return a;
      if ((a == expr::Kind::Time && b == expr::Kind::Duration) || (a == expr::Kind::Duration && b == expr::Kind::Time))
        return expr::Kind::Time;
      // Allowed kinds that do not pair, such as Str + List or Int + Time, fall through to the
      // mismatch below.
      break;
    case Bop::Sub:
      if (nums) return a == expr::Kind::Int && b == expr::Kind::Int ? expr::Kind::Int : expr::Kind::Float;
      if (a == expr::Kind::Time && b == expr::Kind::Time) return expr::Kind::Duration;
      if (a == expr::Kind::Time && b == expr::Kind::Duration) return expr::Kind::Time;
      if (a == expr::Kind::Duration && b == expr::Kind::Duration) return expr::Kind::Duration;
      break;
    case Bop::Mul:
      if (nums) return a == expr::Kind::Int && b == expr::Kind::Int ? expr::Kind::Int : expr::Kind::Float;
      if ((a == expr::Kind::Duration && IsNumberKind(b)) || (b == expr::Kind::Duration && IsNumberKind(a)))
        return expr::Kind::Duration;
      break;
    case Bop::Div:
      if (nums) return expr::Kind::Float;
      break;
    // Mod allows only Int, so both operands are Int here.
    case Bop::Mod: return expr::Kind::Int;
    // Only Pow reaches this branch, and with two numbers its result is always a float.
    default:
      if (nums) return expr::Kind::Float;
      break;
  }
  // Reached for pairs each allowed alone but not together, such as Duration - Time or Duration *
  // Duration.
  Mismatch(pos, op, a, b);
}

}  // namespace quorvane::classifier::expr
