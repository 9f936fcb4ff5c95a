/*
 * Each Resolve or ResolveWithTriplet reads the candidate entries for a sender and recipient from
 * the repository and hands them to Choose. Choose drops entries that are expired by this service's
 * own clock or whose scope does not cover the recipient, then keeps the greatest of the rest by
 * Less. Set and SetUnlessInForce go straight to the repository. Options take effect at
 * construction only, and the clock falls back to base::Time::Now when none is given.
 */
#include "reputation/reputation.hpp"

#include <utility>

#include "base/text.hpp"

namespace quorvane::reputation {

namespace d = domain;

Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Options& o) { o.Now = clock; };
}

Service::Service(std::shared_ptr<ports::ReputationRepo> repo, const std::vector<Option>& opts)
    : repo_(std::move(repo)) {
  Options o;
  for (auto& opt : opts) {
    // A null option in the list is skipped rather than called.
    if (opt) opt(o);
  }
  now_ = o.Now ? std::move(o.Now) : Clock([] { return base::Time::Now(); });
}

std::shared_ptr<Service> New(std::shared_ptr<ports::ReputationRepo> repo, const std::vector<Option>& opts) {
  return std::make_shared<Service>(std::move(repo), opts);
}

bool IsExpired(const d::ReputationEntry& e, const base::Time& now) {
  // An entry without an expiry never expires. The end instant itself counts as past, so an entry
  // expiring at 10:00 is expired when now is exactly 10:00.
  return e.ExpiresAt.has_value() && !(now < *e.ExpiresAt);
}

bool ScopeApplies(const d::ReputationEntry& e, std::string_view recipient, std::string_view rd) {
  const auto kind = e.Scope.Kind.Value();
  // A scope kind that cannot be read leaves the entry out for every recipient.
  if (!kind) return false;
  switch (*kind) {
    case d::ScopeKind::Global: return true;
    // Stored in lower case; a value stored earlier with capitals applies to
    // the recipient spelled exactly like it.
    case d::ScopeKind::Recipient:
      return !recipient.empty() && (e.Scope.Value == recipient || e.Scope.Value == base::ToLowerUtf8(recipient));
    // An empty recipient or an empty domain matches nothing here, not even a stored empty scope
    // value.
    case d::ScopeKind::RecipientDomain: return !recipient.empty() && !rd.empty() && e.Scope.Value == rd;
  }
  return false;
}

bool Less(const d::ReputationEntry& a, const d::ReputationEntry& b) {
  // The keys are taken in order of weight: a more specific scope beats any source, confidence or
  // age; then come source rank, confidence, the later update and the higher id. The byte
  // comparisons after these give a definite order to any two entries that differ in a compared
  // field.
  if (int sa = a.Scope.Specificity(), sb = b.Scope.Specificity(); sa != sb) return sa < sb;
  if (int ra = d::Rank(a.Source), rb = d::Rank(b.Source); ra != rb) return ra < rb;
  if (a.Confidence != b.Confidence) return a.Confidence < b.Confidence;
  if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt < b.UpdatedAt;
  if (a.ID != b.ID) return a.ID < b.ID;
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  if (a.Scope.Value != b.Scope.Value) return a.Scope.Value < b.Scope.Value;
  // The last ties break on the stored texts, in their byte order.
  if (a.Verdict != b.Verdict) return d::ToText(a.Verdict) < d::ToText(b.Verdict);
  return d::ToText(a.Source) < d::ToText(b.Source);
}

std::optional<d::ReputationEntry> Service::Choose(const std::vector<d::ReputationEntry>& candidates,
                                                  std::string_view recipient) const {
  const base::Time now = now_();
  const std::string rd = base::DomainOf(recipient);

  const d::ReputationEntry* best = nullptr;
  for (const auto& c : candidates) {
    // The repository filters too, but with its own clock; ours decides.
    if (IsExpired(c, now) || !ScopeApplies(c, recipient, rd)) continue;
    // Less is strict, so a later candidate replaces the best only when it ranks higher; among
    // candidates that compare equal, the first in the list stays.
    if (best == nullptr || Less(*best, c)) best = &c;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

base::Result<std::optional<d::ReputationEntry>> Service::Resolve(const base::Context& ctx, const d::SenderID& sender,
                                                                 std::string_view recipient) {
  auto candidates = repo_->Lookup(ctx, sender, recipient);
  if (!candidates) return std::unexpected(candidates.error());
  return Choose(*candidates, recipient);
}

base::Result<ports::ResolvedRcpt> Service::ResolveWithTriplet(const base::Context& ctx, const d::SenderID& sender,
                                                              std::string_view recipient, const d::GreylistKey& key) {
  auto read = repo_->LookupWithTriplet(ctx, sender, recipient, key);
  if (!read) return std::unexpected(read.error());
  // The triplet is passed on whether or not an entry applies.
  return ports::ResolvedRcpt{Choose(read->Candidates, recipient), std::move(read->Triplet)};
}

base::Result<d::ReputationEntry> Service::Set(const base::Context& ctx, const d::ReputationEntry& entry) {
  return repo_->Upsert(ctx, entry);
}

base::Result<std::optional<d::ReputationEntry>> Service::SetUnlessInForce(const base::Context& ctx,
                                                                          const d::ReputationEntry& entry) {
  return repo_->UpsertUnlessInForce(ctx, entry);
}

}  // namespace quorvane::reputation
