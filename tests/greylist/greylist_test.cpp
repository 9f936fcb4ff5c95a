#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "greylist/greylist.hpp"
#include "support/capture.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace d = quorvane::domain;
using base::Duration;
using base::Time;
using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

namespace {

const Time T0 = Time::from_unix(1'800'000'000);
const d::GreylistKey kKey{"192.0.2.0/24", "example.org", "Bob@example.com"};

struct KeyLess {
  bool operator()(const d::GreylistKey& a, const d::GreylistKey& b) const {
    return std::tie(a.Net24, a.SenderDomain, a.Recipient) < std::tie(b.Net24, b.SenderDomain, b.Recipient);
  }
};

// In-memory triplets with the repository's documented semantics and
// per-operation failure injection.
class FakeRepo : public ports::GreylistRepo {
 public:
  std::map<d::GreylistKey, d::GreylistRecord, KeyLess> rows;
  std::optional<base::Error> get_err, incr_err, upsert_err;
  int upserts = 0, incrs = 0;

  base::Result<std::optional<d::GreylistRecord>> Get(const base::Context&, const d::GreylistKey& k) override {
    if (get_err) return base::fail(*get_err);
    auto it = rows.find(k);
    if (it == rows.end()) return std::optional<d::GreylistRecord>{};
    return std::optional<d::GreylistRecord>{it->second};
  }
  base::Result<int64_t> IncrPass(const base::Context&, const d::GreylistKey& k) override {
    ++incrs;
    if (incr_err) return base::fail(*incr_err);
    auto it = rows.find(k);
    if (it == rows.end()) return int64_t{0};
    return ++it->second.PassCount;
  }
  base::Result<int64_t> PurgeExpired(const base::Context&, Duration, Time) override {
    ADD_FAILURE() << "purge has no caller";
    return int64_t{0};
  }
  base::Status Upsert(const base::Context&, const d::GreylistKey& k, Time now) override {
    ++upserts;
    if (upsert_err) return base::fail(*upsert_err);
    if (k.Net24.empty()) return base::fail("null value in column \"net24\"", base::ErrorKind::Validation);
    auto it = rows.find(k);
    if (it == rows.end()) {
      rows[k] = d::GreylistRecord{k, now, now, 0};
    } else {
      it->second.LastSeen = now;
    }
    return {};
  }
};

class FakeReputation : public ports::ReputationService {
 public:
  std::optional<d::ReputationEntry> in_force;
  std::optional<base::Error> resolve_err, set_err;
  std::vector<std::tuple<d::SenderID, std::string>> resolves;
  std::vector<d::ReputationEntry> sets;

  base::Result<std::optional<d::ReputationEntry>> Resolve(const base::Context&, const d::SenderID& s,
                                                          std::string_view r) override {
    resolves.emplace_back(s, std::string(r));
    if (resolve_err) return base::fail(*resolve_err);
    return in_force;
  }
  base::Result<d::ReputationEntry> Set(const base::Context&, const d::ReputationEntry& e) override {
    sets.push_back(e);
    if (set_err) return base::fail(*set_err);
    auto stored = e;
    stored.ID = 77;
    return stored;
  }
};

struct Fixture {
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  std::shared_ptr<FakeReputation> rep = std::make_shared<FakeReputation>();
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> rec = std::make_shared<CaptureRecorder>();
  std::shared_ptr<greylist::Service> svc;

  explicit Fixture(greylist::GreylistConfig cfg = {}) {
    svc = greylist::New(repo, cfg,
                        {greylist::WithReputation(rep), greylist::WithLogger(log), greylist::WithRecorder(rec)});
  }
  d::GreylistResult check(Time now, const d::GreylistKey& k = kKey) {
    auto r = svc->Check(base::Context(), k, now);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : d::GreylistResult{};
  }
  void seed(Time first, Time last, int64_t count, const d::GreylistKey& k = kKey) {
    repo->rows[k] = d::GreylistRecord{k, first, last, count};
  }
};

greylist::GreylistConfig cfg(Duration min, Duration window, int64_t after = 3) {
  greylist::GreylistConfig c;
  c.MinDelay = min;
  c.RetryWindow = window;
  c.AutoAllowAfter = after;
  return c;
}

}  // namespace

TEST(GreylistCheck, FirstAttemptThenRetries) {
  Fixture f;
  auto r = f.check(T0);
  EXPECT_FALSE(r.Allow);
  EXPECT_EQ(r.RetryAfter, 60s);
  EXPECT_EQ(r.FirstSeen, T0);
  EXPECT_EQ(r.PassCount, 0);
  ASSERT_EQ(f.repo->rows.count(kKey), 1u);
  EXPECT_EQ(f.repo->rows[kKey].FirstSeen, T0);
  EXPECT_EQ(f.repo->rows[kKey].LastSeen, T0);

  // Too early: deferred for the rest of the delay; nothing written.
  int upserts = f.repo->upserts;
  r = f.check(T0.add(30s));
  EXPECT_FALSE(r.Allow);
  EXPECT_EQ(r.RetryAfter, 30s);
  EXPECT_EQ(r.FirstSeen, T0);
  EXPECT_EQ(f.repo->upserts, upserts);
  EXPECT_EQ(f.repo->rows[kKey].LastSeen, T0);

  // Exactly the minimum delay passes.
  r = f.check(T0.add(60s));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.RetryAfter, 0s);
  EXPECT_EQ(r.PassCount, 1);
  EXPECT_EQ(r.FirstSeen, T0);
  EXPECT_EQ(f.repo->rows[kKey].LastSeen, T0.add(60s));

  // Passed once: passes forever, long after any window.
  r = f.check(T0.add(24h * 400));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.PassCount, 2);
  EXPECT_EQ(r.FirstSeen, T0);

  EXPECT_EQ(f.rec->GreylistCount("defer"), 2);
  EXPECT_EQ(f.rec->GreylistCount("allow"), 2);
}

TEST(GreylistCheck, WindowsAndFallbacks) {
  struct Case {
    std::string name;
    greylist::GreylistConfig c;
    Duration since_last;  // now - LastSeen of a waiting triplet
    bool allow;
    Duration retry_after;
    bool restarted;
  };
  const Duration min = 60s, win = 8h;
  std::vector<Case> cases = {
      {"just below the delay", cfg(min, win), 60s - 1ns, false, 1ns, false},
      {"at the delay", cfg(min, win), 60s, true, 0s, false},
      {"at the end of the window", cfg(min, win), 8h, true, 0s, false},
      {"a nanosecond past the window", cfg(min, win), 8h + 1ns, false, 60s, true},
      {"LastSeen in the future", cfg(min, win), -5s, false, 65s, false},
      {"zero delay falls back to 60s", cfg(0s, win), 59s, false, 1s, false},
      {"negative delay falls back to 60s", cfg(-5s, win), 60s, true, 0s, false},
      {"zero window falls back to 8h", cfg(min, 0s), 8h, true, 0s, false},
      {"negative window falls back to 8h", cfg(min, -1h), 8h + 1ns, false, 60s, true},
      {"custom delay and window", cfg(5min, 1h), 4min, false, 1min, false},
      {"custom window ends", cfg(5min, 1h), 1h + 1s, false, 5min, true},
  };
  for (const auto& c : cases) {
    Fixture f(c.c);
    const Time first = T0.add(-48h);
    f.seed(first, T0, 0);
    const Time now = T0.add(c.since_last);
    auto r = f.check(now);
    EXPECT_EQ(r.Allow, c.allow) << c.name;
    EXPECT_EQ(r.RetryAfter, c.retry_after) << c.name;
    EXPECT_EQ(r.PassCount, c.allow ? 1 : 0) << c.name;
    const auto& row = f.repo->rows[kKey];
    EXPECT_EQ(row.FirstSeen, first) << c.name << ": FirstSeen is never moved";
    if (c.allow) {
      EXPECT_EQ(row.LastSeen, now) << c.name;
      EXPECT_EQ(r.FirstSeen, first) << c.name;
    } else if (c.restarted) {
      EXPECT_EQ(row.LastSeen, now) << c.name;
      EXPECT_EQ(r.FirstSeen, now) << c.name;
    } else {
      EXPECT_EQ(row.LastSeen, T0) << c.name << ": an early retry writes nothing";
      EXPECT_EQ(r.FirstSeen, first) << c.name;
      EXPECT_EQ(f.repo->upserts, 0) << c.name;
    }
  }
}

TEST(GreylistCheck, KeysCompareExactly) {
  Fixture f;
  f.seed(T0, T0, 1);
  auto other = kKey;
  other.Recipient = "bob@example.com";  // differs only in case
  auto r = f.check(T0.add(1s), other);
  EXPECT_FALSE(r.Allow);
  EXPECT_EQ(r.RetryAfter, 60s);
  EXPECT_EQ(f.repo->rows.size(), 2u);
}

TEST(GreylistCheck, RepositoryErrorsPassedOnUnchanged) {
  const base::Error boom("context deadline exceeded", base::ErrorKind::DeadlineExceeded);
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
  };
  std::vector<Case> cases = {
      {"get", [&](Fixture& f) { f.repo->get_err = boom; }},
      {"creating upsert", [&](Fixture& f) { f.repo->upsert_err = boom; }},
      {"restarting upsert",
       [&](Fixture& f) {
         f.seed(T0.add(-10h), T0.add(-9h), 0);
         f.repo->upsert_err = boom;
       }},
      {"incr pass",
       [&](Fixture& f) {
         f.seed(T0.add(-2min), T0.add(-2min), 0);
         f.repo->incr_err = boom;
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    auto r = f.svc->Check(base::Context(), kKey, T0);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), "context deadline exceeded") << c.name;
    EXPECT_TRUE(r.error().is(base::ErrorKind::DeadlineExceeded)) << c.name;
    EXPECT_TRUE(f.rec->GreylistOutcomes().empty()) << c.name;
  }
}

TEST(GreylistCheck, EmptyNetworkCannotBeStored) {
  Fixture f;
  auto k = kKey;
  k.Net24 = "";
  auto r = f.svc->Check(base::Context(), k, T0);
  ASSERT_FALSE(r.has_value());
}

TEST(GreylistCheck, FailedRefreshOnlyWarns) {
  Fixture f;
  f.seed(T0, T0, 2);
  f.repo->upsert_err = base::Error("connection reset");
  auto r = f.check(T0.add(1h));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.PassCount, 3);
  ASSERT_FALSE(f.log->Lines().empty());
  EXPECT_EQ(f.log->Lines()[0].first, ports::LogLevel::Warn);
  EXPECT_EQ(f.log->Lines()[0].second, "greylist: last_seen refresh for \"example.org\" failed: connection reset");
}

TEST(GreylistCheck, PromotionOnEveryPassFromTheThreshold) {
  Fixture f(cfg(60s, 8h, 3));
  f.seed(T0, T0, 0);
  for (int pass = 1; pass <= 4; ++pass) {
    auto r = f.check(T0.add(std::chrono::minutes(pass)));
    ASSERT_TRUE(r.Allow);
    EXPECT_EQ(r.PassCount, pass);
    const size_t want = pass >= 3 ? size_t(pass - 2) : 0;
    EXPECT_EQ(f.rep->sets.size(), want) << "pass " << pass;
  }
  EXPECT_EQ(f.rec->GreylistCount("promote"), 2);
  ASSERT_FALSE(f.rep->resolves.empty());
  auto [sender, rcpt] = f.rep->resolves[0];
  EXPECT_EQ(sender.Address, "");
  EXPECT_EQ(sender.Domain, "example.org");
  EXPECT_EQ(rcpt, "");

  const auto& e = f.rep->sets[0];
  EXPECT_EQ(e.ID, 0);
  EXPECT_EQ(e.SubjectType, "domain");
  EXPECT_EQ(e.SubjectValue, "example.org");
  EXPECT_EQ(e.Verdict, "allow");
  EXPECT_EQ(e.Scope.Kind, "global");
  EXPECT_EQ(e.Scope.Value, "");
  EXPECT_EQ(e.Confidence, 0.5);
  EXPECT_EQ(e.Source, "auto");
  EXPECT_EQ(e.Evidence, "auto-promoted: passed greylisting cleanly");
  EXPECT_EQ(e.HitCount, 0);
  EXPECT_FALSE(e.ExpiresAt.has_value());
  EXPECT_TRUE(e.CreatedAt.is_zero());
  EXPECT_TRUE(e.UpdatedAt.is_zero());
}

TEST(GreylistCheck, PromotionSwitchedOffOrNotPossible) {
  struct Case {
    std::string name;
    int64_t after;
    std::string domain;
    bool with_reputation;
  };
  std::vector<Case> cases = {
      {"auto_allow_after 0", 0, "example.org", true},
      {"auto_allow_after negative", -1, "example.org", true},
      {"null sender", 1, "", true},
      {"no reputation service", 1, "example.org", false},
  };
  for (const auto& c : cases) {
    auto repo = std::make_shared<FakeRepo>();
    auto rep = std::make_shared<FakeReputation>();
    auto rec = std::make_shared<CaptureRecorder>();
    std::vector<greylist::Option> opts{greylist::WithRecorder(rec)};
    if (c.with_reputation) opts.push_back(greylist::WithReputation(rep));
    auto svc = greylist::New(repo, cfg(60s, 8h, c.after), opts);
    auto k = kKey;
    k.SenderDomain = c.domain;
    repo->rows[k] = d::GreylistRecord{k, T0, T0, 5};
    auto r = svc->Check(base::Context(), k, T0.add(1s));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_TRUE(r->Allow) << c.name;
    EXPECT_TRUE(rep->resolves.empty()) << c.name;
    EXPECT_TRUE(rep->sets.empty()) << c.name;
    EXPECT_EQ(rec->GreylistCount("promote"), 0) << c.name;
  }
}

TEST(GreylistCheck, AnyGlobalEntryBlocksPromotion) {
  for (std::string verdict : {"deny", "allow", "watch", "unknown"}) {
    for (std::string source : {"auto", "human"}) {
      Fixture f(cfg(60s, 8h, 1));
      d::ReputationEntry e;
      e.Verdict = verdict;
      e.Scope = d::Scope{"global", ""};
      e.Source = source;
      e.Confidence = 0.1;
      f.rep->in_force = e;
      f.seed(T0, T0, 0);
      auto r = f.check(T0.add(2min));
      EXPECT_TRUE(r.Allow);
      EXPECT_TRUE(f.rep->sets.empty()) << verdict << "/" << source;
      EXPECT_EQ(f.rec->GreylistCount("promote"), 0);
      ASSERT_EQ(f.log->Lines().size(), 1u);
      EXPECT_EQ(f.log->Lines()[0].first, ports::LogLevel::Debug);
      EXPECT_EQ(f.log->Lines()[0].second,
                "greylist: skipping auto-promotion of \"example.org\"; existing " + source + "/0.10 verdict outranks");
    }
  }
}

TEST(GreylistCheck, OnlyAGlobalEntryBlocksPromotion) {
  // A resolver that answers with a scoped entry (never the case for an empty
  // recipient, but the scope test must not be skipped) does not block it.
  for (std::string kind : {"recipient_domain", "recipient"}) {
    Fixture f(cfg(60s, 8h, 1));
    d::ReputationEntry e;
    e.Verdict = "deny";
    e.Scope = d::Scope{kind, "example.com"};
    e.Source = "human";
    e.Confidence = 1.0;
    f.rep->in_force = e;
    f.seed(T0, T0, 0);
    EXPECT_TRUE(f.check(T0.add(2min)).Allow) << kind;
    EXPECT_EQ(f.rep->sets.size(), 1u) << kind;
    EXPECT_EQ(f.rec->GreylistCount("promote"), 1) << kind;
    EXPECT_TRUE(f.log->Lines().empty()) << kind;
  }
}

TEST(GreylistCheck, PromotionFailuresOnlyWarnAndRetryNextPass) {
  Fixture f(cfg(60s, 8h, 1));
  f.seed(T0, T0, 0);
  f.rep->resolve_err = base::Error("resolve broke");
  auto r = f.check(T0.add(2min));
  EXPECT_TRUE(r.Allow);
  EXPECT_TRUE(f.rep->sets.empty());
  ASSERT_EQ(f.log->Lines().size(), 1u);
  EXPECT_EQ(f.log->Lines()[0].first, ports::LogLevel::Warn);
  EXPECT_EQ(f.log->Lines()[0].second, "greylist: auto-promotion resolve for \"example.org\" failed: resolve broke");

  f.rep->resolve_err.reset();
  f.rep->set_err = base::Error("write broke");
  r = f.check(T0.add(3min));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(f.rep->sets.size(), 1u);
  EXPECT_EQ(f.rec->GreylistCount("promote"), 0);
  ASSERT_EQ(f.log->Lines().size(), 2u);
  EXPECT_EQ(f.log->Lines()[1].second, "greylist: auto-promotion of \"example.org\" failed: write broke");

  f.rep->set_err.reset();
  r = f.check(T0.add(4min));
  EXPECT_EQ(f.rep->sets.size(), 2u);
  EXPECT_EQ(f.rec->GreylistCount("promote"), 1);
}

TEST(GreylistCheck, WithoutLoggerFailuresAreSilent) {
  auto repo = std::make_shared<FakeRepo>();
  auto rep = std::make_shared<FakeReputation>();
  rep->set_err = base::Error("write broke");
  repo->upsert_err = base::Error("refresh broke");
  auto svc =
      greylist::New(repo, cfg(60s, 8h, 1),
                    {greylist::WithReputation(rep), greylist::WithLogger(nullptr), greylist::WithRecorder(nullptr)});
  repo->rows[kKey] = d::GreylistRecord{kKey, T0, T0, 1};
  auto r = svc->Check(base::Context(), kKey, T0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Allow);
  EXPECT_EQ(r->PassCount, 2);
}
