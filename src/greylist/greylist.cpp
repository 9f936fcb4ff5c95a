#include "greylist/greylist.hpp"

#include <limits>
#include <utility>

#include "base/text.hpp"

namespace quorvane::greylist {

namespace d = domain;

namespace {

// min_delay - elapsed, saturating for a LastSeen absurdly far in the future.
base::Duration Remaining(base::Duration min_delay, base::Duration elapsed) {
  if (elapsed < base::Duration::zero() && min_delay.count() > base::Duration::max().count() + elapsed.count()) {
    return base::Duration::max();
  }
  return min_delay - elapsed;
}

d::GreylistResult Deferral(base::Duration retry_after, const base::Time& first_seen, int64_t pass_count) {
  d::GreylistResult r;
  r.Allow = false;
  r.RetryAfter = retry_after;
  r.FirstSeen = first_seen;
  r.PassCount = pass_count;
  return r;
}

d::GreylistResult Passed(const base::Time& first_seen, int64_t n) {
  d::GreylistResult r;
  r.Allow = true;
  r.RetryAfter = base::Duration::zero();
  r.FirstSeen = first_seen;
  r.PassCount = n;
  return r;
}

}  // namespace

Option WithReputation(std::shared_ptr<ports::ReputationService> rep) {
  return [rep = std::move(rep)](Options& o) { o.Reputation = rep; };
}
Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder) {
  return [recorder = std::move(recorder)](Options& o) {
    if (recorder) o.Recorder = recorder;
  };
}

Service::Service(std::shared_ptr<ports::GreylistRepo> repo, GreylistConfig cfg, const std::vector<Option>& opts)
    : repo_(std::move(repo)), cfg_(cfg) {
  Options o;
  o.Recorder = ports::NoRecorder();
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  rep_ = std::move(o.Reputation);
  log_ = std::move(o.Logger);
  rec_ = std::move(o.Recorder);
}

std::shared_ptr<Service> New(std::shared_ptr<ports::GreylistRepo> repo, GreylistConfig cfg,
                             const std::vector<Option>& opts) {
  return std::make_shared<Service>(std::move(repo), cfg, opts);
}

base::Duration Service::MinDelay() const {
  return cfg_.MinDelay > base::Duration::zero() ? cfg_.MinDelay : DefaultMinDelay;
}

base::Duration Service::RetryWindow() const {
  return cfg_.RetryWindow > base::Duration::zero() ? cfg_.RetryWindow : DefaultRetryWindow;
}

d::ReputationEntry PromotionCandidate(const std::string& sender_domain) {
  d::ReputationEntry e;
  e.SubjectType = d::SubjectType::Domain;
  e.SubjectValue = sender_domain;
  e.Verdict = d::Verdict::Allow;
  e.Scope = d::Scope{d::ScopeKind::Global, ""};
  e.Confidence = 0.5;
  e.Source = d::Source::Auto;
  e.Evidence = "auto-promoted: passed greylisting cleanly";
  return e;
}

d::GreylistResult Service::Defer(base::Duration retry_after, const base::Time& first_seen, int64_t pass_count) {
  rec_->Greylist("defer");
  return Deferral(retry_after, first_seen, pass_count);
}

base::Result<d::GreylistResult> Service::Check(const base::Context& ctx, const d::GreylistKey& key, base::Time now) {
  bool recorded = false;
  return Decide(ctx, key, now, repo_->Get(ctx, key), nullptr, recorded);
}

base::Result<d::GreylistResult> Service::CheckReadAndRecord(const base::Context& ctx, const d::GreylistKey& key,
                                                            base::Time now, const ports::TripletRead& got,
                                                            const PassRow& row, bool& recorded) {
  recorded = false;
  return Decide(ctx, key, now, got, row ? &row : nullptr, recorded);
}

base::Result<d::GreylistResult> Service::Decide(const base::Context& ctx, const d::GreylistKey& key, base::Time now,
                                                const ports::TripletRead& got, const PassRow* row, bool& recorded) {
  if (!got) return std::unexpected(got.error());

  if (got->has_value()) {
    const d::GreylistRecord& rec = **got;
    if (rec.PassCount > 0) return Accept(ctx, key, rec, now, row, recorded);

    const base::Duration elapsed = now.Sub(rec.LastSeen);
    const base::Duration min_delay = MinDelay();
    if (elapsed <= RetryWindow()) {
      if (elapsed >= min_delay) return Accept(ctx, key, rec, now, row, recorded);
      // Too early: nothing is written, so the delay keeps running from the
      // attempt that started it. A LastSeen in the future lengthens the wait.
      return Defer(Remaining(min_delay, elapsed), rec.FirstSeen, rec.PassCount);
    }
    // Beyond the window: start over from now.
    if (auto st = repo_->Upsert(ctx, key, now); !st) return std::unexpected(st.error());
  } else {
    // First sight, with the deferral's row where the repository can. On a
    // failure (another first sight of the triplet at the same moment, say)
    // nothing was written, and the triplet is written on its own.
    if (row) {
      auto both = repo_->CreateAndRecord(ctx, key, now, (*row)(Deferral(MinDelay(), now, 0)));
      if (both && *both) {
        recorded = true;
        return Defer(MinDelay(), now, 0);
      }
    }
    if (auto st = repo_->Upsert(ctx, key, now); !st) return std::unexpected(st.error());
  }
  return Defer(MinDelay(), now, 0);
}

base::Result<d::GreylistResult> Service::Accept(const base::Context& ctx, const d::GreylistKey& key,
                                                const d::GreylistRecord& rec, const base::Time& now, const PassRow* row,
                                                bool& recorded) {
  std::optional<int64_t> n;
  if (row && rec.PassCount < std::numeric_limits<int64_t>::max()) {
    // The pass as read, with the decision row it makes, in one statement.
    // Nothing is written when the count has moved since the read (another
    // pass at the same moment) or on any failure: the writes below then run
    // on their own, each with its own outcome.
    auto both = repo_->PassAndRecord(ctx, key, now, rec.PassCount, (*row)(Passed(rec.FirstSeen, rec.PassCount + 1)));
    if (both && *both) {
      n = *both;
      recorded = true;
    }
  }
  if (!n) {
    // The pass and the refresh in one write where the repository can; a
    // triplet gone since it was read takes the two writes, which create it anew.
    auto both = repo_->PassAndRefresh(ctx, key, now);
    if (!both) return std::unexpected(both.error());
    n = *both;
  }
  if (!n) {
    auto counted = repo_->IncrPass(ctx, key);
    if (!counted) return std::unexpected(counted.error());
    n = *counted;
    if (auto st = repo_->Upsert(ctx, key, now); !st) {
      if (log_) {
        log_->Warnf("greylist: last_seen refresh for {} failed: {}", base::Quote(key.SenderDomain), st.error().Text());
      }
    }
  }
  rec_->Greylist("allow");
  MaybePromote(ctx, key, *n);
  return Passed(rec.FirstSeen, *n);
}

void Service::MaybePromote(const base::Context& ctx, const d::GreylistKey& key, int64_t n) {
  if (!rep_ || cfg_.AutoAllowAfter <= 0 || n < cfg_.AutoAllowAfter || key.SenderDomain.empty()) return;

  const d::ReputationEntry candidate = PromotionCandidate(key.SenderDomain);

  auto current = rep_->Resolve(ctx, d::SenderID{"", key.SenderDomain}, "");
  if (!current) {
    if (log_) {
      log_->Warnf("greylist: auto-promotion resolve for {} failed: {}", base::Quote(key.SenderDomain),
                  current.error().Text());
    }
    return;
  }
  if (current->has_value()) {
    const d::ReputationEntry& e = **current;
    // The candidate comes from "auto", the lowest rank, so any global entry in
    // force outranks it, whatever its verdict.
    if (e.Scope.Kind == d::ScopeKind::Global &&
        (d::Rank(e.Source) >= d::Rank(candidate.Source) || e.Confidence >= candidate.Confidence)) {
      if (log_) {
        log_->Debugf("greylist: skipping auto-promotion of {}; existing {}/{:.2f} verdict outranks",
                     base::Quote(key.SenderDomain), d::ToText(e.Source), e.Confidence);
      }
      return;
    }
  }

  // Written only while no unexpired entry is stored, in one step: of the
  // passes that race here (many connections passing at once, or several
  // triplets of the domain reaching the count together) one promotes, and
  // the others neither rewrite its entry nor count a promotion.
  auto set = rep_->SetUnlessInForce(ctx, candidate);
  if (!set) {
    if (log_) {
      log_->Warnf("greylist: auto-promotion of {} failed: {}", base::Quote(key.SenderDomain), set.error().Text());
    }
    return;
  }
  if (set->has_value()) rec_->Greylist("promote");
}

}  // namespace quorvane::greylist
