// What a compiled rule reads and looks for, judged from its program without
// running it: the checks of the rules a language model proposes use these.

#include <optional>

#include <re2/filtered_re2.h>

#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// The text of a literal, or of literals joined with +, as written.
std::optional<std::string> LiteralText(const Node* n) {
  if (n->K == N::Str) return n->Str;
  if (n->K != N::Binary || static_cast<Bop>(n->Op) != Bop::Add) return std::nullopt;
  auto a = LiteralText(n->Kids[0]);
  if (!a) return std::nullopt;
  auto b = LiteralText(n->Kids[1]);
  if (!b) return std::nullopt;
  return *a + *b;
}

bool IsVar(const Node* n, std::string_view name) {
  return n->K == N::Var && Variables[static_cast<size_t>(n->Slot)] == name;
}

bool IsCall(const Node* n, std::string_view name) {
  return n->K == N::Call && n->Str == name;
}

// Where a value comes from, for NeedsParticularText: no text of the message,
// a whole text of it (a variable, a header field, an element of urls or
// attachments), a part of one (a piece of a split, a slice), or a list of
// such texts.
enum class From : uint8_t { Elsewhere, Whole, Part, WholeList, PartList };

class Needs {
 public:
  explicit Needs(const std::function<bool(Sought, std::string_view)>& particular) : particular_(particular) {}

  // Whether n can be true only when the message holds a particular text.
  bool Of(const Node* n) {
    switch (n->K) {
      case N::Bool: return !n->Lit.AsBool();  // false is never true
      case N::And:
        for (const Node* k : n->Kids)
          if (Of(k)) return true;
        return false;
      case N::Or:
        for (const Node* k : n->Kids)
          if (!Of(k)) return false;
        return true;
      case N::Cond: return (Of(n->Kids[0]) || Of(n->Kids[1])) && Of(n->Kids[2]);
      case N::Seq: return Of(n->Kids.back());
      case N::Let: {
        if (locals_.size() <= static_cast<size_t>(n->Slot)) locals_.resize(static_cast<size_t>(n->Slot) + 1);
        locals_[static_cast<size_t>(n->Slot)] = Source(n->Kids[0]);
        return Of(n->Kids[1]);
      }
      case N::Binary: return !n->Negate && OfBinary(n);
      case N::Call: return OfCall(n);
      default: return false;  // a negation, a comparison of numbers, anything else
    }
  }

 private:
  bool OfBinary(const Node* n) {
    const Node* a = n->Kids[0];
    const Node* b = n->Kids[1];
    switch (static_cast<Bop>(n->Op)) {
      case Bop::Contains:
      case Bop::StartsWith:
      case Bop::EndsWith: return Text(a) && Particular(Sought::Text, b);
      case Bop::Matches: return Text(a) && Pattern(b, false);
      case Bop::Eq:
        if (Text(a)) return Particular(Source(a) == From::Whole ? Sought::Value : Sought::Text, b);
        if (Text(b)) return Particular(Source(b) == From::Whole ? Sought::Value : Sought::Text, a);
        return false;
      case Bop::In: {
        const From list = Source(b);
        if (list == From::WholeList || list == From::PartList)
          return Particular(list == From::WholeList ? Sought::Value : Sought::Text, a);
        // A text of the message among listed literals: each must be particular.
        if (!Text(a) || b->K != N::List || b->Kids.empty()) return false;
        const Sought kind = Source(a) == From::Whole ? Sought::Value : Sought::Text;
        for (const Node* k : b->Kids)
          if (!Particular(kind, k)) return false;
        return true;
      }
      default: return false;
    }
  }

  bool OfCall(const Node* n) {
    if (n->Kids.size() != 2) return false;
    const Node* a = n->Kids[0];
    const Node* b = n->Kids[1];
    if (IsCall(n, "icontains") || IsCall(n, "hasPrefix") || IsCall(n, "hasSuffix"))
      return Text(a) && Particular(Sought::Text, b);
    if (IsCall(n, "match") || IsCall(n, "imatch")) return Text(a) && Pattern(b, IsCall(n, "imatch"));
    if (IsCall(n, "any") || IsCall(n, "one")) {
      // # stands for an element of the list while the predicate runs.
      const From list = Source(a);
      if (list != From::WholeList && list != From::PartList) return false;
      const size_t frame = static_cast<size_t>(n->Frame);
      if (frames_.size() <= frame) frames_.resize(frame + 1);
      frames_[frame] = list == From::WholeList ? From::Whole : From::Part;
      const bool needs = Of(b);
      frames_[frame] = From::Elsewhere;
      return needs;
    }
    return false;
  }

  bool Text(const Node* n) {
    const From f = Source(n);
    return f == From::Whole || f == From::Part;
  }

  From Source(const Node* n) {
    switch (n->K) {
      case N::Var:
        if (IsVar(n, "urls") || IsVar(n, "attachments")) return From::WholeList;
        if (IsVar(n, "headers") || IsVar(n, "url_count") || IsVar(n, "attachment_count")) return From::Elsewhere;
        return From::Whole;
      case N::Local:
        return static_cast<size_t>(n->Slot) < locals_.size() ? locals_[static_cast<size_t>(n->Slot)] : From::Elsewhere;
      case N::Elem:
        return static_cast<size_t>(n->Slot) < frames_.size() ? frames_[static_cast<size_t>(n->Slot)] : From::Elsewhere;
      case N::Member: {
        if (IsVar(n->Kids[0], "headers")) return LiteralText(n->Kids[1]) ? From::Whole : From::Elsewhere;
        const From list = Source(n->Kids[0]);
        if (list == From::WholeList) return From::Whole;
        return list == From::PartList ? From::Part : From::Elsewhere;
      }
      case N::Slice: {
        const From obj = Source(n->Kids[0]);
        if (obj == From::Whole || obj == From::Part) return From::Part;
        return obj == From::WholeList || obj == From::PartList ? obj : From::Elsewhere;
      }
      case N::Call: {
        if (n->Kids.empty()) return From::Elsewhere;
        const From arg = Source(n->Kids[0]);
        const bool text = arg == From::Whole || arg == From::Part;
        if (IsCall(n, "lower") || IsCall(n, "upper")) return text ? arg : From::Elsewhere;
        if (IsCall(n, "trim") || IsCall(n, "trimPrefix") || IsCall(n, "trimSuffix"))
          return text ? From::Part : From::Elsewhere;
        if (IsCall(n, "split") || IsCall(n, "splitAfter")) return text ? From::PartList : From::Elsewhere;
        if (IsCall(n, "first") || IsCall(n, "last")) {
          if (arg == From::WholeList) return From::Whole;
          return arg == From::PartList ? From::Part : From::Elsewhere;
        }
        if (IsCall(n, "filter")) return arg == From::WholeList || arg == From::PartList ? arg : From::Elsewhere;
        return From::Elsewhere;
      }
      default: return From::Elsewhere;
    }
  }

  bool Particular(Sought kind, const Node* n) {
    auto text = LiteralText(n);
    return text && particular_(kind, *text);
  }

  // A literal pattern needs the message to hold a particular text when it
  // cannot match a text that holds only the literals it looks for that are
  // not particular (RE2's prefilter: the literals every match contains).
  bool Pattern(const Node* n, bool fold) {
    auto text = LiteralText(n);
    if (!text) return false;
    re2::RE2::Options opts = PatternOptions(true);
    opts.set_case_sensitive(!fold);
    re2::FilteredRE2 filter;
    int id = 0;
    if (filter.Add(*text, opts, &id) != re2::RE2::NoError) return false;
    std::vector<std::string> atoms;
    filter.Compile(&atoms);
    std::vector<int> common;
    for (size_t i = 0; i < atoms.size(); ++i)
      if (!particular_(Sought::Text, atoms[i])) common.push_back(static_cast<int>(i));
    std::vector<int> passed;
    filter.AllPotentials(common, &passed);
    return passed.empty();
  }

  const std::function<bool(Sought, std::string_view)>& particular_;
  std::vector<From> locals_;  // by slot, while the let's body is judged
  std::vector<From> frames_;  // by predicate depth, while the predicate is judged
};

}  // namespace

HeaderReads HeadersRead(const Program& program) {
  HeaderReads out;
  // Each reading of the variable must be one of the allowed forms.
  size_t named = 0, reads = 0;
  for (const auto& n : program.Nodes) {
    if (n->K == N::EnvAll) out.Other = true;
    if (n->K == N::Var && IsVar(n.get(), "headers")) ++reads;
    std::optional<std::string> name;
    if (n->K == N::Member && IsVar(n->Kids[0], "headers")) name = LiteralText(n->Kids[1]);
    if (n->K == N::Binary && static_cast<Bop>(n->Op) == Bop::In && IsVar(n->Kids[1], "headers"))
      name = LiteralText(n->Kids[0]);
    if (name) {
      ++named;
      out.Names.push_back(std::move(*name));
    }
  }
  if (named != reads) out.Other = true;
  return out;
}

bool HasComputedPattern(const Program& program) {
  for (const auto& n : program.Nodes) {
    const bool pattern = (n->K == N::Binary && static_cast<Bop>(n->Op) == Bop::Matches) ||
                         ((IsCall(n.get(), "match") || IsCall(n.get(), "imatch")) && n->Kids.size() == 2);
    if (pattern && !LiteralText(n->Kids[1])) return true;
  }
  return false;
}

bool NeedsParticularText(const Program& program, const std::function<bool(Sought, std::string_view)>& particular) {
  return Needs(particular).Of(program.Root);
}

}  // namespace quorvane::classifier::expr
