#pragma once
// Greylisting: a (client network, sender domain, recipient) triplet is deferred
// the first time it is seen and accepted on a retry after the minimum delay and
// within the retry window; once passed it passes forever. Passing often enough
// promotes the sender domain to the global allow list.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "ports/recorder.hpp"
#include "ports/ports.hpp"

namespace quorvane::greylist {

// MinDelay and RetryWindow of zero or less fall back to the defaults below;
// AutoAllowAfter of zero or less switches promotion off; TTL is not read here.
using GreylistConfig = config::GreylistConfig;

inline constexpr base::Duration DefaultMinDelay = std::chrono::seconds(60);
inline constexpr base::Duration DefaultRetryWindow = std::chrono::hours(8);

struct Options {
  std::shared_ptr<ports::ReputationService> Reputation;
  std::shared_ptr<ports::Logger> Logger;
  std::shared_ptr<ports::Recorder> Recorder;
};
using Option = std::function<void(Options&)>;

// The reputation service used for auto-promotion; none switches promotion off.
Option WithReputation(std::shared_ptr<ports::ReputationService> rep);
// The logger; none logs nothing.
Option WithLogger(std::shared_ptr<ports::Logger> logger);
// The recorder; none keeps the current one.
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder);

class Service final : public ports::GreylistService {
 public:
  // repo is required. Options are applied in order.
  Service(std::shared_ptr<ports::GreylistRepo> repo, GreylistConfig cfg, const std::vector<Option>& opts = {});

  // Repository errors on the deciding path are returned unchanged.
  base::Result<domain::GreylistResult> Check(const base::Context& ctx, const domain::GreylistKey& key,
                                             base::Time now) override;
  // Check with the triplet as read beside the list lookup; a pass or a first
  // sight is written with its decision row in one statement where the
  // repository can (no row: the writes alone).
  base::Result<domain::GreylistResult> CheckReadAndRecord(const base::Context& ctx, const domain::GreylistKey& key,
                                                          base::Time now, const ports::TripletRead& read,
                                                          const PassRow& row, bool& recorded) override;

  base::Duration MinDelay() const;
  base::Duration RetryWindow() const;

 private:
  // The read triplet's check; a pass, when row is given, is first tried
  // together with its decision row (recorded: it was written).
  base::Result<domain::GreylistResult> Decide(const base::Context& ctx, const domain::GreylistKey& key, base::Time now,
                                              const ports::TripletRead& got, const PassRow* row, bool& recorded);
  base::Result<domain::GreylistResult> Accept(const base::Context& ctx, const domain::GreylistKey& key,
                                              const domain::GreylistRecord& rec, const base::Time& now,
                                              const PassRow* row, bool& recorded);
  void MaybePromote(const base::Context& ctx, const domain::GreylistKey& key, int64_t pass_count);
  domain::GreylistResult Defer(base::Duration retry_after, const base::Time& first_seen, int64_t pass_count);

  std::shared_ptr<ports::GreylistRepo> repo_;
  GreylistConfig cfg_;
  std::shared_ptr<ports::ReputationService> rep_;
  std::shared_ptr<ports::Logger> log_;
  std::shared_ptr<ports::Recorder> rec_;
};

std::shared_ptr<Service> New(std::shared_ptr<ports::GreylistRepo> repo, GreylistConfig cfg,
                             const std::vector<Option>& opts = {});

// The global allow entry written when a sender domain is promoted.
domain::ReputationEntry PromotionCandidate(const std::string& sender_domain);

}  // namespace quorvane::greylist
