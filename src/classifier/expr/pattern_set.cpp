// One pass over a message's text for all the rules' fixed patterns on it.
//
// An unanchored RE2 set reports exactly the patterns that a partial match of
// each one alone finds, so the rules see the same answers as before, from one
// scan of the text instead of one per rule.

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

class PatternSet {
 public:
  struct Group {
    int Slot = -1;  // the variable whose text the set scans
    std::unique_ptr<re2::RE2::Set> Set;
    size_t Size = 0;  // patterns in the set
    int Program = 0;  // their programs' sizes together: what a pass may cost per byte
  };
  struct Entry {
    uint32_t Group = 0;
    uint32_t Index = 0;
  };
  std::vector<Group> Groups;
  std::unordered_map<const Node*, Entry> Entries;
};

namespace {

// The node's fixed pattern when the node tests it against a variable's text.
const re2::RE2* GroupablePattern(const Node* n) {
  static const int match_id = BuiltinId("match"), imatch_id = BuiltinId("imatch");
  if (n->Kids.empty() || n->Kids[0]->K != N::Var || !n->Re) return nullptr;
  if (n->K == N::Binary && static_cast<Bop>(n->Op) == Bop::Matches) return n->Re;
  if (n->K == N::Call && n->ReChecked && n->Kids.size() == 2 && (n->Slot == match_id || n->Slot == imatch_id))
    return n->Re;
  return nullptr;
}

// Patterns share a set only when they were compiled with the same options
// (the parser's flags carry the encoding, case and syntax options).
using OptionsKey = std::tuple<int, bool, int64_t>;
OptionsKey KeyOf(const re2::RE2::Options& o) {
  return {o.ParseFlags(), o.longest_match(), o.max_mem()};
}

struct Pending {
  std::string Pattern;
  int Size = 0;                    // of the pattern's own compiled program
  std::vector<const Node*> Nodes;  // every node with this pattern on this text
};

// The patterns from first on that compile into one set, or none.
std::unique_ptr<re2::RE2::Set> CompileSet(const re2::RE2::Options& opts, const Pending* first, size_t count,
                                          std::vector<std::pair<int, const Pending*>>* added) {
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  added->clear();
  for (size_t i = 0; i < count; ++i) {
    const int idx = set->Add(first[i].Pattern, nullptr);
    if (idx >= 0) added->emplace_back(idx, &first[i]);
  }
  if (added->empty() || !set->Compile()) return nullptr;
  return set;
}

// Packs the patterns, smallest first, into as few sets as compile within the
// budget: each set takes the longest run that still compiles (found by
// halving). A pattern that fits no set with another keeps being run alone.
void Pack(PatternSet& out, int slot, const re2::RE2::Options& opts, const std::vector<Pending>& patterns) {
  std::vector<std::pair<int, const Pending*>> added, best_added;
  size_t at = 0;
  while (at < patterns.size()) {
    const size_t left = patterns.size() - at;
    size_t n = left;
    auto set = CompileSet(opts, &patterns[at], n, &added);
    best_added = added;
    if (!set) {
      size_t lo = 0, hi = left;  // lo patterns compile together, hi do not
      while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (auto s = CompileSet(opts, &patterns[at], mid, &added)) {
          lo = mid;
          set = std::move(s);
          best_added = added;
        } else {
          hi = mid;
        }
      }
      n = std::max<size_t>(lo, 1);
    }
    at += n;
    // A set of one pattern saves no pass.
    if (!set || best_added.size() < 2) continue;
    const auto group = static_cast<uint32_t>(out.Groups.size());
    int program = 0;
    for (const auto& [idx, p] : best_added) {
      program += p->Size;
      for (const Node* node : p->Nodes) out.Entries[node] = {group, static_cast<uint32_t>(idx)};
    }
    out.Groups.push_back({slot, std::move(set), best_added.size(), program});
  }
}

}  // namespace

std::shared_ptr<const PatternSet> BuildPatternSet(const std::vector<const Program*>& programs, int64_t max_mem) {
  struct Bucket {
    re2::RE2::Options Opts;
    std::vector<Pending> Patterns;
    std::map<std::string, size_t, std::less<>> Index;
  };
  std::map<std::pair<int, OptionsKey>, Bucket> buckets;
  for (const Program* p : programs) {
    // A model's patterns are each charged by their own work, never shared in a set.
    if (!p || p->Model) continue;
    for (const auto& node : p->Nodes) {
      const re2::RE2* re = GroupablePattern(node.get());
      if (!re) continue;
      auto& b = buckets[{node->Kids[0]->Slot, KeyOf(re->options())}];
      if (b.Patterns.empty()) b.Opts = re->options();
      auto [it, fresh] = b.Index.emplace(re->pattern(), b.Patterns.size());
      if (fresh) b.Patterns.push_back({re->pattern(), re->ProgramSize(), {}});
      b.Patterns[it->second].Nodes.push_back(node.get());
    }
  }
  auto out = std::make_shared<PatternSet>();
  for (auto& [key, b] : buckets) {
    // A text tested by one pattern gains nothing from a set.
    if (b.Patterns.size() < 2) continue;
    re2::RE2::Options opts = b.Opts;
    if (max_mem > 0) opts.set_max_mem(max_mem);
    opts.set_log_errors(false);
    std::stable_sort(b.Patterns.begin(), b.Patterns.end(),
                     [](const Pending& x, const Pending& y) { return x.Size < y.Size; });
    Pack(*out, key.first, opts, b.Patterns);
  }
  return out;
}

// ---- the answers of one message

struct PatternMemo::Pass {
  bool Done = false;
  bool Failed = false;  // the set ran out of memory on this text, or was not run for lack of time
  Value Text;           // the text scanned; holding it keeps its address from being reused
  std::vector<uint8_t> Hits;
};

PatternMemo::PatternMemo(std::shared_ptr<const PatternSet> set) : set_(std::move(set)) {
  if (set_) passes_by_set_.resize(set_->Groups.size());
}
PatternMemo::~PatternMemo() = default;
PatternMemo::PatternMemo(PatternMemo&&) noexcept = default;
PatternMemo& PatternMemo::operator=(PatternMemo&&) noexcept = default;

std::optional<bool> PatternMemo::Lookup(const Node* n, const Env& env, const base::Context* ctx) {
  if (!set_) return std::nullopt;
  auto it = set_->Entries.find(n);
  if (it == set_->Entries.end()) return std::nullopt;
  const PatternSet::Group& g = set_->Groups[it->second.Group];
  const Value& text = env.Slot(g.Slot);
  if (text.Type() != expr::Type::Str) return std::nullopt;
  Pass& p = passes_by_set_[it->second.Group];
  const std::string_view s = text.AsStr();
  if (!p.Done || p.Text.AsStr().data() != s.data() || p.Text.AsStr().size() != s.size()) {
    // A set cannot be searched in pieces (it takes no context around a
    // piece): one whose worst case would not end in the time left is not
    // run, and each of its patterns runs alone.
    const double worst = WorstCaseNs(s.size(), g.Program);
    if (ctx && worst > 1e6) {
      if (const auto left = ctx->Remaining(); left && worst > double(left->count())) {
        p.Done = true;
        p.Text = text;
        p.Failed = true;
        ++skipped_;
        return std::nullopt;
      }
    }
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    const bool any = g.Set->Match(re2::StringPiece(s.data(), s.size()), &hits, &info);
    p.Done = true;
    p.Text = text;
    p.Failed = !any && info.kind != re2::RE2::Set::kNoError;
    if (p.Failed) {
      ++failures_;
    } else {
      ++passes_;
      p.Hits.assign(g.Size, 0);
      for (int h : hits)
        if (h >= 0 && static_cast<size_t>(h) < p.Hits.size()) p.Hits[static_cast<size_t>(h)] = 1;
    }
  }
  if (p.Failed) return std::nullopt;
  ++answers_;
  return p.Hits[it->second.Index] != 0;
}

bool MatchLiteral(State& st, const Node* n, const Value& a) {
  if (st.Memo && a.Type() == expr::Type::Str) {
    if (auto r = st.Memo->Lookup(n, st.Env, st.Limits.Ctx)) return *r;
  }
  const std::string_view x = a.Type() == expr::Type::Str ? a.AsStr() : std::string_view();
  return SearchPattern(st, *n->Re, n->ReShape, x, n->Pos);
}

}  // namespace quorvane::classifier::expr
