#pragma once
// Reputation resolution: which single list entry is in force for a sender and
// a recipient right now. Every call reads the repository, so a new or changed
// entry takes effect at the next call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace quorvane::reputation {

using Clock = std::function<base::Time()>;

struct Options {
  Clock Now;  // unset: the system clock
};
using Option = std::function<void(Options&)>;

// Replaces the clock used for expiry (tests, replays).
Option WithClock(Clock clock);

class Service final : public ports::ReputationService {
 public:
  // repo is required. Options are applied in order.
  explicit Service(std::shared_ptr<ports::ReputationRepo> repo, const std::vector<Option>& opts = {});

  // The entry in force; empty when none applies. A repository error is
  // returned unchanged.
  base::Result<std::optional<domain::ReputationEntry>> Resolve(const base::Context& ctx, const domain::SenderID& sender,
                                                               std::string_view recipient) override;
  // Hands the entry to the repository's upsert and returns what it stored.
  base::Result<domain::ReputationEntry> Set(const base::Context& ctx, const domain::ReputationEntry& entry) override;
  // Hands the entry to the repository's conditional upsert.
  base::Result<std::optional<domain::ReputationEntry>> SetUnlessInForce(const base::Context& ctx,
                                                                        const domain::ReputationEntry& entry) override;
  // Resolve, with the repository's read of the triplet beside its lookup.
  base::Result<ports::ResolvedRcpt> ResolveWithTriplet(const base::Context& ctx, const domain::SenderID& sender,
                                                       std::string_view recipient,
                                                       const domain::GreylistKey& key) override;

 private:
  // The entry in force among the repository's candidates, by this service's clock.
  std::optional<domain::ReputationEntry> Choose(const std::vector<domain::ReputationEntry>& candidates,
                                                std::string_view recipient) const;
  std::shared_ptr<ports::ReputationRepo> repo_;
  Clock now_;
};

std::shared_ptr<Service> New(std::shared_ptr<ports::ReputationRepo> repo, const std::vector<Option>& opts = {});

// An entry with an expiry is expired once now is not before it.
bool IsExpired(const domain::ReputationEntry& e, const base::Time& now);
// Whether the entry's scope covers this recipient (rd: its lower-cased domain).
// A recipient scope matches the recipient lower-cased, or as spelled.
bool ScopeApplies(const domain::ReputationEntry& e, std::string_view recipient, std::string_view rd);
// Precedence: true when a ranks below b.
bool Less(const domain::ReputationEntry& a, const domain::ReputationEntry& b);

}  // namespace quorvane::reputation
