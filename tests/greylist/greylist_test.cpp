/*
 * Tests the greylist service's Check against in-memory fakes of the triplet repository and the
 * reputation service, with a capturing logger and recorder. Each fake counts its calls and can be
 * made to fail per operation, so a test can assert which writes a check made as well as the result
 * it returned. The cases cover the first attempt, early and timely retries, the retry window,
 * exact key matching, and repository errors passed through. They also cover the combined
 * pass-and-refresh write and auto-promotion of a sender domain to a global allow entry after
 * enough passes, which a failing or competing write must never block.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "greylist/greylist.hpp"
#include "support/capture.hpp"
#include "support/enums.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace d = quorvane::domain;
using base::Duration;
using base::Time;
using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

namespace {

// Fixed base instant; every time in the tests is an offset from it, so expected RetryAfter and
// LastSeen values are exact.
const Time T0 = Time::FromUnix(1'800'000'000);
// The recipient's capital B matters: KeysCompareExactly looks up the same address in lower case
// and must get a separate triplet.
const d::GreylistKey SampleKey{"192.0.2.0/24", "example.org", "Bob@example.com"};

// Orders keys field by field with plain string comparison, so keys that differ only in letter case
// are distinct map entries.
struct KeyLess {
  bool operator()(const d::GreylistKey& a, const d::GreylistKey& b) const {
    return std::tie(a.Net24, a.SenderDomain, a.Recipient) < std::tie(b.Net24, b.SenderDomain, b.Recipient);
  }
};

// In-memory triplets with the repository's documented semantics and
// per-operation failure injection.
class FakeRepo : public ports::GreylistRepo {
 public:
  std::map<d::GreylistKey, d::GreylistRecord, KeyLess> Rows;
  // When one of these is set, the matching operation returns that error before it reads or changes
  // Rows.
  std::optional<base::Error> GetErr, IncrErr, UpsertErr, BothErr;
  // Each counter is raised before the error check, so failed calls are counted too.
  int Upserts = 0, Incrs = 0, Boths = 0;
  bool Combines = false;           // answers PassAndRefresh itself
  bool VanishBeforeWrite = false;  // the triplet is purged between read and write

  // With Combines off, the call goes to the base class's PassAndRefresh, so only the separate Get,
  // IncrPass and Upsert fakes are exercised.
  base::Result<std::optional<int64_t>> PassAndRefresh(const base::Context& ctx, const d::GreylistKey& k,
                                                      Time now) override {
    if (!Combines) return ports::GreylistRepo::PassAndRefresh(ctx, k, now);
    ++Boths;
    if (BothErr) return base::Fail(*BothErr);
    if (VanishBeforeWrite) Rows.erase(k);
    auto it = Rows.find(k);
    // A missing triplet gives an empty answer, not an error; PassAndRefreshInOneWrite expects the
    // service then to fall back to IncrPass and Upsert.
    if (it == Rows.end()) return std::optional<int64_t>{};
    it->second.LastSeen = now;
    // Returns the count after the increment: a row seeded with 2 answers 3.
    return std::optional<int64_t>{++it->second.PassCount};
  }

  base::Result<std::optional<d::GreylistRecord>> Get(const base::Context&, const d::GreylistKey& k) override {
    if (GetErr) return base::Fail(*GetErr);
    auto it = Rows.find(k);
    if (it == Rows.end()) return std::optional<d::GreylistRecord>{};
    return std::optional<d::GreylistRecord>{it->second};
  }
  base::Result<int64_t> IncrPass(const base::Context&, const d::GreylistKey& k) override {
    ++Incrs;
    if (IncrErr) return base::Fail(*IncrErr);
    auto it = Rows.find(k);
    // Counting a pass on a missing row answers 0 instead of failing.
    if (it == Rows.end()) return int64_t{0};
    return ++it->second.PassCount;
  }
  base::Result<int64_t> PurgeExpired(const base::Context&, Duration, Time) override {
    // Check must never purge, so any call here fails the test.
    ADD_FAILURE() << "purge has no caller";
    return int64_t{0};
  }
  base::Status Upsert(const base::Context&, const d::GreylistKey& k, Time now) override {
    ++Upserts;
    if (UpsertErr) return base::Fail(*UpsertErr);
    // An empty network is rejected the way a NOT NULL column would reject it;
    // EmptyNetworkCannotBeStored depends on this.
    if (k.Net24.empty()) return base::Fail("null value in column \"net24\"", base::ErrorKind::Validation);
    auto it = Rows.find(k);
    // A new row starts with FirstSeen and LastSeen both at now and no passes; an existing row only
    // has LastSeen moved, keeping FirstSeen and the count.
    if (it == Rows.end()) {
      Rows[k] = d::GreylistRecord{k, now, now, 0};
    } else {
      it->second.LastSeen = now;
    }
    return {};
  }
};

// Records every Resolve and conditional write so tests can check the sender looked up and the
// entry built.
class FakeReputation : public ports::ReputationService {
 public:
  std::optional<d::ReputationEntry> InForce;
  std::optional<base::Error> ResolveErr, SetErr;
  bool Kept = false;  // another writer's entry is stored by the time of the write
  std::vector<std::tuple<d::SenderID, std::string>> Resolves;
  std::vector<d::ReputationEntry> Sets;

  base::Result<std::optional<d::ReputationEntry>> Resolve(const base::Context&, const d::SenderID& s,
                                                          std::string_view r) override {
    Resolves.emplace_back(s, std::string(r));
    if (ResolveErr) return base::Fail(*ResolveErr);
    // InForce stands for whatever entry the resolver finds; empty means none.
    return InForce;
  }
  base::Result<d::ReputationEntry> Set(const base::Context&, const d::ReputationEntry&) override {
    // Promotion must use the conditional write, so an unconditional Set fails the test.
    ADD_FAILURE() << "a promotion is written only while no entry is in force";
    return base::Fail("unconditional write");
  }
  base::Result<std::optional<d::ReputationEntry>> SetUnlessInForce(const base::Context&,
                                                                   const d::ReputationEntry& e) override {
    Sets.push_back(e);
    if (SetErr) return base::Fail(*SetErr);
    // Kept stands for a competing entry already stored: the write reports that nothing was stored.
    // Otherwise the entry is echoed back as stored, with ID 77.
    if (Kept) return std::optional<d::ReputationEntry>{};
    auto stored = e;
    stored.ID = 77;
    return std::optional<d::ReputationEntry>{stored};
  }
};

// Holds the fakes in shared pointers so a test can read their state after the service has used
// them.
struct Fixture {
  std::shared_ptr<FakeRepo> Repo = std::make_shared<FakeRepo>();
  std::shared_ptr<FakeReputation> Rep = std::make_shared<FakeReputation>();
  std::shared_ptr<CaptureLogger> Log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> Rec = std::make_shared<CaptureRecorder>();
  std::shared_ptr<greylist::Service> Svc;

  // The default config is used by tests that expect a 60s delay.
  explicit Fixture(greylist::GreylistConfig cfg = {}) {
    Svc = greylist::New(Repo, cfg,
                        {greylist::WithReputation(Rep), greylist::WithLogger(Log), greylist::WithRecorder(Rec)});
  }
  // On an error this records a test failure and returns a default result, so the test keeps
  // running.
  d::GreylistResult Check(Time now, const d::GreylistKey& k = SampleKey) {
    auto r = Svc->Check(base::Context(), k, now);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : d::GreylistResult{};
  }
  // Writes the row directly, bypassing the fake's write counters.
  void Seed(Time first, Time last, int64_t count, const d::GreylistKey& k = SampleKey) {
    Repo->Rows[k] = d::GreylistRecord{k, first, last, count};
  }
};

// Builds a config with a given delay, window and promotion threshold; the threshold defaults to 3.
greylist::GreylistConfig Cfg(Duration min, Duration window, int64_t after = 3) {
  greylist::GreylistConfig c;
  c.MinDelay = min;
  c.RetryWindow = window;
  c.AutoAllowAfter = after;
  return c;
}

}  // namespace

TEST(GreylistCheck, FirstAttemptThenRetries) {
  Fixture f;
  auto r = f.Check(T0);
  EXPECT_FALSE(r.Allow);
  // The first attempt creates the triplet and defers for the full default delay of 60s.
  EXPECT_EQ(r.RetryAfter, 60s);
  EXPECT_EQ(r.FirstSeen, T0);
  EXPECT_EQ(r.PassCount, 0);
  ASSERT_EQ(f.Repo->Rows.count(SampleKey), 1u);
  EXPECT_EQ(f.Repo->Rows[SampleKey].FirstSeen, T0);
  EXPECT_EQ(f.Repo->Rows[SampleKey].LastSeen, T0);

  // Too early: deferred for the rest of the delay; nothing written.
  int upserts = f.Repo->Upserts;
  r = f.Check(T0.Add(30s));
  EXPECT_FALSE(r.Allow);
  // 30s after the first attempt, 60s - 30s = 30s remain.
  EXPECT_EQ(r.RetryAfter, 30s);
  EXPECT_EQ(r.FirstSeen, T0);
  EXPECT_EQ(f.Repo->Upserts, upserts);
  EXPECT_EQ(f.Repo->Rows[SampleKey].LastSeen, T0);

  // Exactly the minimum delay passes.
  r = f.Check(T0.Add(60s));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.RetryAfter, 0s);
  EXPECT_EQ(r.PassCount, 1);
  EXPECT_EQ(r.FirstSeen, T0);
  EXPECT_EQ(f.Repo->Rows[SampleKey].LastSeen, T0.Add(60s));

  // Passed once: passes forever, long after any window.
  r = f.Check(T0.Add(24h * 400));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.PassCount, 2);
  EXPECT_EQ(r.FirstSeen, T0);

  // Two defers (T0 and T0+30s) and two allows (T0+60s and 400 days on).
  EXPECT_EQ(f.Rec->GreylistCount("defer"), 2);
  EXPECT_EQ(f.Rec->GreylistCount("allow"), 2);
}

TEST(GreylistCheck, WindowsAndFallbacks) {
  struct Case {
    std::string Name;
    greylist::GreylistConfig C;
    Duration SinceLast;  // now - LastSeen of a waiting triplet
    bool Allow;
    Duration RetryAfter;
    bool Restarted;
  };
  const Duration min = 60s, win = 8h;
  // Table rows give the time since LastSeen. A negative since counts as extra wait: -5s gives 60s
  // + 5s = 65s. A non-positive delay or window falls back to 60s or 8h.
  std::vector<Case> cases = {
      {"just below the delay", Cfg(min, win), 60s - 1ns, false, 1ns, false},
      {"at the delay", Cfg(min, win), 60s, true, 0s, false},
      {"at the end of the window", Cfg(min, win), 8h, true, 0s, false},
      {"a nanosecond past the window", Cfg(min, win), 8h + 1ns, false, 60s, true},
      {"LastSeen in the future", Cfg(min, win), -5s, false, 65s, false},
      {"zero delay falls back to 60s", Cfg(0s, win), 59s, false, 1s, false},
      {"negative delay falls back to 60s", Cfg(-5s, win), 60s, true, 0s, false},
      {"zero window falls back to 8h", Cfg(min, 0s), 8h, true, 0s, false},
      {"negative window falls back to 8h", Cfg(min, -1h), 8h + 1ns, false, 60s, true},
      {"custom delay and window", Cfg(5min, 1h), 4min, false, 1min, false},
      {"custom window ends", Cfg(5min, 1h), 1h + 1s, false, 5min, true},
  };
  for (const auto& c : cases) {
    Fixture f(c.C);
    const Time first = T0.Add(-48h);
    // FirstSeen is 48h back, far past the 8h window, yet "at the delay" passes, so both the delay
    // and the window are measured from LastSeen.
    f.Seed(first, T0, 0);
    const Time now = T0.Add(c.SinceLast);
    auto r = f.Check(now);
    EXPECT_EQ(r.Allow, c.Allow) << c.Name;
    EXPECT_EQ(r.RetryAfter, c.RetryAfter) << c.Name;
    // A waiting triplet reaches one pass only when allowed.
    EXPECT_EQ(r.PassCount, c.Allow ? 1 : 0) << c.Name;
    const auto& row = f.Repo->Rows[SampleKey];
    EXPECT_EQ(row.FirstSeen, first) << c.Name << ": FirstSeen is never moved";
    if (c.Allow) {
      EXPECT_EQ(row.LastSeen, now) << c.Name;
      EXPECT_EQ(r.FirstSeen, first) << c.Name;
    } else if (c.Restarted) {
      EXPECT_EQ(row.LastSeen, now) << c.Name;
      // After a restart the result reports now as FirstSeen, while the stored row keeps its
      // original FirstSeen.
      EXPECT_EQ(r.FirstSeen, now) << c.Name;
    } else {
      EXPECT_EQ(row.LastSeen, T0) << c.Name << ": an early retry writes nothing";
      EXPECT_EQ(r.FirstSeen, first) << c.Name;
      EXPECT_EQ(f.Repo->Upserts, 0) << c.Name;
    }
  }
}

// A stored triplet that has passed once does not let through a key differing only in the
// recipient's case: the lower-case key is new, deferred for 60s and stored as a second row.
TEST(GreylistCheck, KeysCompareExactly) {
  Fixture f;
  f.Seed(T0, T0, 1);
  auto other = SampleKey;
  other.Recipient = "bob@example.com";  // differs only in case
  auto r = f.Check(T0.Add(1s), other);
  EXPECT_FALSE(r.Allow);
  EXPECT_EQ(r.RetryAfter, 60s);
  EXPECT_EQ(f.Repo->Rows.size(), 2u);
}

TEST(GreylistCheck, RepositoryErrorsPassedOnUnchanged) {
  // The same error must come back with its text and kind intact, and no outcome may be recorded.
  const base::Error boom("context deadline exceeded", base::ErrorKind::DeadlineExceeded);
  struct Case {
    std::string Name;
    std::function<void(Fixture&)> Setup;
  };
  std::vector<Case> cases = {
      {"get", [&](Fixture& f) { f.Repo->GetErr = boom; }},
      {"creating upsert", [&](Fixture& f) { f.Repo->UpsertErr = boom; }},
      {"restarting upsert",
       [&](Fixture& f) {
         // LastSeen 9h before T0 is past the 8h window, so the check takes the restarting upsert.
         f.Seed(T0.Add(-10h), T0.Add(-9h), 0);
         f.Repo->UpsertErr = boom;
       }},
      {"incr pass",
       [&](Fixture& f) {
         // 2min since LastSeen with no passes is past the delay, so the check counts a pass.
         f.Seed(T0.Add(-2min), T0.Add(-2min), 0);
         f.Repo->IncrErr = boom;
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.Setup(f);
    auto r = f.Svc->Check(base::Context(), SampleKey, T0);
    ASSERT_FALSE(r.has_value()) << c.Name;
    EXPECT_EQ(r.error().Text(), "context deadline exceeded") << c.Name;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::DeadlineExceeded)) << c.Name;
    EXPECT_TRUE(f.Rec->GreylistOutcomes().empty()) << c.Name;
  }
}

// A repository that writes a pass and its refresh at once gets one write per
// pass. A triplet purged since it was read takes the two writes, which create
// it again; a failed write fails the check as a failed pass count does.
TEST(GreylistCheck, PassAndRefreshInOneWrite) {
  // One hour after the seeded LastSeen is past the 60s delay and within the 8h window.
  const Time now = T0.Add(1h);
  struct Case {
    const char* Name;
    int64_t Seeded;
    bool Vanish, Fails;
    int64_t PassCount;
    Time FirstSeen;
    int Incrs, Upserts;
  } cases[] = {
      {"passed before", 2, false, false, 3, T0, 0, 0},
      {"first pass after the delay", 0, false, false, 1, T0, 0, 0},
      {"purged since it was read", 2, true, false, 0, now, 1, 1},
      {"the write fails", 2, false, true, 2, T0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Repo->Combines = true;
    f.Repo->VanishBeforeWrite = c.Vanish;
    if (c.Fails) f.Repo->BothErr = base::Error("connection reset");
    f.Seed(T0, T0, c.Seeded);
    auto r = f.Svc->Check(base::Context(), SampleKey, now);
    EXPECT_EQ(f.Repo->Boths, 1);
    EXPECT_EQ(f.Repo->Incrs, c.Incrs);
    EXPECT_EQ(f.Repo->Upserts, c.Upserts);
    ASSERT_EQ(f.Repo->Rows.count(SampleKey), 1u);
    const d::GreylistRecord& row = f.Repo->Rows[SampleKey];
    EXPECT_EQ(row.PassCount, c.PassCount);
    EXPECT_EQ(row.FirstSeen, c.FirstSeen);
    if (c.Fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "connection reset");
      EXPECT_TRUE(f.Rec->GreylistOutcomes().empty());
      // A failed combined write leaves LastSeen untouched.
      EXPECT_EQ(row.LastSeen, T0);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->Allow);
    EXPECT_EQ(r->PassCount, c.PassCount);
    EXPECT_EQ(r->FirstSeen, T0);
    EXPECT_EQ(row.LastSeen, now);
    EXPECT_EQ(f.Rec->GreylistCount("allow"), 1);
  }
}

TEST(GreylistCheck, EmptyNetworkCannotBeStored) {
  Fixture f;
  auto k = SampleKey;
  k.Net24 = "";
  // The first attempt's Upsert fails on the empty network, so the check fails.
  auto r = f.Svc->Check(base::Context(), k, T0);
  ASSERT_FALSE(r.has_value());
}

// Here the repository is not combined, so the pass is counted (2 to 3) and allowed. The later
// LastSeen refresh fails, which only logs a warning.
TEST(GreylistCheck, FailedRefreshOnlyWarns) {
  Fixture f;
  f.Seed(T0, T0, 2);
  f.Repo->UpsertErr = base::Error("connection reset");
  auto r = f.Check(T0.Add(1h));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.PassCount, 3);
  ASSERT_FALSE(f.Log->Lines().empty());
  EXPECT_EQ(f.Log->Lines()[0].first, ports::LogLevel::Warn);
  EXPECT_EQ(f.Log->Lines()[0].second, "greylist: last_seen refresh for \"example.org\" failed: connection reset");
}

TEST(GreylistCheck, PromotionOnEveryPassFromTheThreshold) {
  Fixture f(Cfg(60s, 8h, 3));
  f.Seed(T0, T0, 0);
  for (int pass = 1; pass <= 4; ++pass) {
    auto r = f.Check(T0.Add(std::chrono::minutes(pass)));
    ASSERT_TRUE(r.Allow);
    EXPECT_EQ(r.PassCount, pass);
    // With threshold 3, passes 1 to 4 give 0, 0, 1, 2 conditional writes: one per pass from the
    // third onward.
    const size_t want = pass >= 3 ? size_t(pass - 2) : 0;
    EXPECT_EQ(f.Rep->Sets.size(), want) << "pass " << pass;
  }
  EXPECT_EQ(f.Rec->GreylistCount("promote"), 2);
  ASSERT_FALSE(f.Rep->Resolves.empty());
  // The lookup is by sender domain alone, with empty address and recipient.
  auto [sender, rcpt] = f.Rep->Resolves[0];
  EXPECT_EQ(sender.Address, "");
  EXPECT_EQ(sender.Domain, "example.org");
  EXPECT_EQ(rcpt, "");

  const auto& e = f.Rep->Sets[0];
  // ID and timestamps are left zero in the entry as it is sent to the store.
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
  EXPECT_TRUE(e.CreatedAt.IsZero());
  EXPECT_TRUE(e.UpdatedAt.IsZero());
}

// In none of these cases is the reputation service consulted or written.
TEST(GreylistCheck, PromotionSwitchedOffOrNotPossible) {
  struct Case {
    std::string Name;
    int64_t After;
    std::string Domain;
    bool WithReputation;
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
    if (c.WithReputation) opts.push_back(greylist::WithReputation(rep));
    auto svc = greylist::New(repo, Cfg(60s, 8h, c.After), opts);
    auto k = SampleKey;
    k.SenderDomain = c.Domain;
    // Seeded with 5 passes, so the triplet is allowed even 1s after LastSeen.
    repo->Rows[k] = d::GreylistRecord{k, T0, T0, 5};
    auto r = svc->Check(base::Context(), k, T0.Add(1s));
    ASSERT_TRUE(r.has_value()) << c.Name;
    EXPECT_TRUE(r->Allow) << c.Name;
    EXPECT_TRUE(rep->Resolves.empty()) << c.Name;
    EXPECT_TRUE(rep->Sets.empty()) << c.Name;
    EXPECT_EQ(rec->GreylistCount("promote"), 0) << c.Name;
  }
}

TEST(GreylistCheck, AnyGlobalEntryBlocksPromotion) {
  // Every verdict and source of a global entry blocks promotion. The debug line shows the source
  // and the confidence to two decimals, so 0.1 appears as 0.10.
  for (std::string verdict : {"deny", "allow", "watch", "unknown"}) {
    for (std::string source : {"auto", "human"}) {
      Fixture f(Cfg(60s, 8h, 1));
      d::ReputationEntry e;
      e.Verdict = qvtest::As<d::Verdict>(verdict);
      e.Scope = d::Scope{d::ScopeKind::Global, ""};
      e.Source = qvtest::As<d::Source>(source);
      e.Confidence = 0.1;
      f.Rep->InForce = e;
      f.Seed(T0, T0, 0);
      auto r = f.Check(T0.Add(2min));
      EXPECT_TRUE(r.Allow);
      EXPECT_TRUE(f.Rep->Sets.empty()) << verdict << "/" << source;
      EXPECT_EQ(f.Rec->GreylistCount("promote"), 0);
      ASSERT_EQ(f.Log->Lines().size(), 1u);
      EXPECT_EQ(f.Log->Lines()[0].first, ports::LogLevel::Debug);
      EXPECT_EQ(f.Log->Lines()[0].second,
                "greylist: skipping auto-promotion of \"example.org\"; existing " + source + "/0.10 verdict outranks");
    }
  }
}

// Scoped entries do not block: exactly one promotion is written and nothing is logged.
TEST(GreylistCheck, OnlyAGlobalEntryBlocksPromotion) {
  // A resolver that answers with a scoped entry (never the case for an empty
  // recipient, but the scope test must not be skipped) does not block it.
  for (std::string kind : {"recipient_domain", "recipient"}) {
    Fixture f(Cfg(60s, 8h, 1));
    d::ReputationEntry e;
    e.Verdict = d::Verdict::Deny;
    e.Scope = d::Scope{qvtest::As<d::ScopeKind>(kind), "example.com"};
    e.Source = d::Source::Human;
    e.Confidence = 1.0;
    f.Rep->InForce = e;
    f.Seed(T0, T0, 0);
    EXPECT_TRUE(f.Check(T0.Add(2min)).Allow) << kind;
    EXPECT_EQ(f.Rep->Sets.size(), 1u) << kind;
    EXPECT_EQ(f.Rec->GreylistCount("promote"), 1) << kind;
    EXPECT_TRUE(f.Log->Lines().empty()) << kind;
  }
}

// Each failure only warns. Promotion is attempted again on every pass, so the third pass succeeds
// once the write error is cleared.
TEST(GreylistCheck, PromotionFailuresOnlyWarnAndRetryNextPass) {
  Fixture f(Cfg(60s, 8h, 1));
  f.Seed(T0, T0, 0);
  f.Rep->ResolveErr = base::Error("resolve broke");
  auto r = f.Check(T0.Add(2min));
  EXPECT_TRUE(r.Allow);
  EXPECT_TRUE(f.Rep->Sets.empty());
  ASSERT_EQ(f.Log->Lines().size(), 1u);
  EXPECT_EQ(f.Log->Lines()[0].first, ports::LogLevel::Warn);
  EXPECT_EQ(f.Log->Lines()[0].second, "greylist: auto-promotion resolve for \"example.org\" failed: resolve broke");

  f.Rep->ResolveErr.reset();
  f.Rep->SetErr = base::Error("write broke");
  r = f.Check(T0.Add(3min));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(f.Rep->Sets.size(), 1u);
  // The failed write was attempted, so it appears in Sets, but it is not counted as a promotion.
  EXPECT_EQ(f.Rec->GreylistCount("promote"), 0);
  ASSERT_EQ(f.Log->Lines().size(), 2u);
  EXPECT_EQ(f.Log->Lines()[1].second, "greylist: auto-promotion of \"example.org\" failed: write broke");

  f.Rep->SetErr.reset();
  r = f.Check(T0.Add(4min));
  EXPECT_EQ(f.Rep->Sets.size(), 2u);
  EXPECT_EQ(f.Rec->GreylistCount("promote"), 1);
}

// Another pass promoted the domain between this pass's look and its write:
// the entry written is left alone and no promotion is counted or logged.
TEST(GreylistCheck, PromotionLostToAnotherWriterCountsNothing) {
  // Kept makes the conditional write store nothing, so no promotion is counted or logged, though
  // the allow still is.
  Fixture f(Cfg(60s, 8h, 1));
  f.Seed(T0, T0, 0);
  f.Rep->Kept = true;
  auto r = f.Check(T0.Add(2min));
  EXPECT_TRUE(r.Allow);
  EXPECT_EQ(r.PassCount, 1);
  EXPECT_EQ(f.Rep->Sets.size(), 1u);
  EXPECT_EQ(f.Rec->GreylistCount("promote"), 0);
  EXPECT_EQ(f.Rec->GreylistCount("allow"), 1);
  EXPECT_TRUE(f.Log->Lines().empty());
}

// With null logger and recorder, the failed refresh and the failed promotion still leave the check
// succeeding. The triplet has passed before, so it is allowed with a count of 2 at the same
// instant as its LastSeen.
TEST(GreylistCheck, WithoutLoggerFailuresAreSilent) {
  auto repo = std::make_shared<FakeRepo>();
  auto rep = std::make_shared<FakeReputation>();
  rep->SetErr = base::Error("write broke");
  repo->UpsertErr = base::Error("refresh broke");
  auto svc =
      greylist::New(repo, Cfg(60s, 8h, 1),
                    {greylist::WithReputation(rep), greylist::WithLogger(nullptr), greylist::WithRecorder(nullptr)});
  repo->Rows[SampleKey] = d::GreylistRecord{SampleKey, T0, T0, 1};
  auto r = svc->Check(base::Context(), SampleKey, T0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Allow);
  EXPECT_EQ(r->PassCount, 2);
}
