// The mail decision path (policy engine, reputation resolution, greylisting)
// over the store's repositories on a throwaway PostgreSQL cluster.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pg.hpp"
#include "base/netip.hpp"
#include "greylist/greylist.hpp"
#include "policy/policy.hpp"
#include "reputation/reputation.hpp"
#include "support/capture.hpp"
#include "support/enums.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace d = quorvane::domain;
using base::Time;

namespace {

class NoClassifier : public ports::Classifier {
 public:
  base::Status Reload(const base::Context&) override { return {}; }
  base::Result<d::ClassifierScore> Score(const base::Context&, const d::Message&) override {
    d::ClassifierScore s;
    s.Total = 9.46;
    s.Components = {{"rules", 9.46}};
    s.Reasons = {"r1", "r2"};
    return s;
  }
};

// The store's greylist repository, counting the reads it is asked for.
class CountingGreylist : public ports::GreylistRepo {
 public:
  explicit CountingGreylist(std::shared_ptr<ports::GreylistRepo> repo) : repo_(std::move(repo)) {}
  int Gets = 0;
  base::Result<std::optional<d::GreylistRecord>> Get(const base::Context& ctx, const d::GreylistKey& k) override {
    ++Gets;
    return repo_->Get(ctx, k);
  }
  base::Result<int64_t> IncrPass(const base::Context& ctx, const d::GreylistKey& k) override {
    return repo_->IncrPass(ctx, k);
  }
  base::Result<int64_t> PurgeExpired(const base::Context& ctx, base::Duration ttl, Time now) override {
    return repo_->PurgeExpired(ctx, ttl, now);
  }
  base::Status Upsert(const base::Context& ctx, const d::GreylistKey& k, Time now) override {
    return repo_->Upsert(ctx, k, now);
  }
  base::Result<std::optional<int64_t>> PassAndRefresh(const base::Context& ctx, const d::GreylistKey& k,
                                                      Time now) override {
    return repo_->PassAndRefresh(ctx, k, now);
  }
  base::Result<std::optional<int64_t>> PassAndRecord(const base::Context& ctx, const d::GreylistKey& k, Time now,
                                                     int64_t seen, const d::Decision& row) override {
    return repo_->PassAndRecord(ctx, k, now, seen, row);
  }
  base::Result<bool> CreateAndRecord(const base::Context& ctx, const d::GreylistKey& k, Time now,
                                     const d::Decision& row) override {
    return repo_->CreateAndRecord(ctx, k, now, row);
  }

 private:
  std::shared_ptr<ports::GreylistRepo> repo_;
};

class DecisionPathPg : public qvtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    if (HasFatalFailure()) return;
    rep_ = reputation::New(store_->Reputation());
    greylist::GreylistConfig gc;
    gc.AutoAllowAfter = 1;
    triplets_ = std::make_shared<CountingGreylist>(store_->Greylist());
    grey_ = greylist::New(triplets_, gc, {greylist::WithReputation(rep_)});
    engine_ =
        policy::New(rep_, grey_, std::make_shared<NoClassifier>(), store_->Decision(), policy::PolicyConfig{}, nullptr);
  }

  d::Envelope Env(std::string rcpt, std::string from = "alice@sender.example", std::string dom = "sender.example") {
    d::Envelope e;
    e.ClientIP = *base::ParseIp("198.51.100.7");
    e.ClientNet24 = "198.51.100.0/24";
    e.MailFrom = std::move(from);
    e.SenderDomain = std::move(dom);
    e.Recipient = std::move(rcpt);
    return e;
  }

  std::vector<d::Decision> RowsFor(const std::string& rcpt) {
    auto r = store_->Decision()->ListByRecipient(ctx_, rcpt, Time{}, 100);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : std::vector<d::Decision>{};
  }

  std::shared_ptr<reputation::Service> rep_;
  std::shared_ptr<CountingGreylist> triplets_;
  std::shared_ptr<greylist::Service> grey_;
  std::shared_ptr<policy::Engine> engine_;
};

}  // namespace

TEST_F(DecisionPathPg, GreylistThenPromotionThenAllowListed) {
  // Whole seconds: the store keeps microseconds, so a nanosecond first attempt
  // would be rounded and the "exactly 60 s later" retry would miss by a hair.
  const Time t0 = Time::FromUnix(Time::Now().UnixSec);
  auto ev = engine_->EvaluateRcpt(ctx_, Env("Bob@example.com"), t0);
  ASSERT_FALSE(ev.Error) << ev.Error->Text();
  EXPECT_EQ(ev.Decision.ReasonText, "greylisted, will accept on retry after 1m0s");

  ev = engine_->EvaluateRcpt(ctx_, Env("Bob@example.com"), t0.Add(30s));
  EXPECT_EQ(ev.Decision.ReasonText, "greylisted, will accept on retry after 30s");

  // A recipient differing only in case is another triplet.
  ev = engine_->EvaluateRcpt(ctx_, Env("bob@example.com"), t0.Add(60s));
  EXPECT_EQ(ev.Decision.ReasonCode, "greylist_defer");

  ev = engine_->EvaluateRcpt(ctx_, Env("Bob@example.com"), t0.Add(60s));
  EXPECT_EQ(ev.Decision.Action, "accept");
  EXPECT_EQ(ev.Decision.ReasonCode, "greylist_pass");
  EXPECT_EQ(ev.Decision.GreylistState, "passed:1");

  // The pass promoted the sender domain; it is in force at once for everyone.
  auto listed = store_->Reputation()->List(ctx_, ports::ReputationFilter{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SubjectValue, "sender.example");
  EXPECT_EQ((*listed)[0].Source, "auto");
  EXPECT_EQ((*listed)[0].Evidence, "auto-promoted: passed greylisting cleanly");

  ev = engine_->EvaluateRcpt(ctx_, Env("carol@example.com"), t0.Add(61s));
  EXPECT_EQ(ev.Decision.ReasonCode, "allow_listed");
  EXPECT_EQ(ev.Decision.ReasonText, "allow-listed sender (global)");
  EXPECT_EQ(ev.Decision.Refs.at("entry"), std::to_string((*listed)[0].ID));
  ev = engine_->EvaluateMail(ctx_, Env(""));
  EXPECT_EQ(ev.Decision.ReasonCode, "allow_listed");

  // The rows as stored, newest first.
  auto rows = RowsFor("Bob@example.com");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].GreylistState, "passed:1");
  EXPECT_EQ(rows[0].Stage, "rcpt");
  EXPECT_EQ(rows[0].ClientIP, "198.51.100.7");
  EXPECT_EQ(rows[2].GreylistState, "deferred");
  EXPECT_EQ(rows[2].ReasonText, "greylisted, will accept on retry after 1m0s");
}

TEST_F(DecisionPathPg, OperatorDenyBlocksPromotionAndRejects) {
  d::ReputationEntry deny;
  deny.SubjectType = d::SubjectType::Domain;
  deny.SubjectValue = "sender.example";
  deny.Verdict = d::Verdict::Deny;
  deny.Scope = d::Scope{d::ScopeKind::Global, ""};
  deny.Confidence = 1.0;
  deny.Source = d::Source::Human;
  deny.Evidence = "  phishing wave  ";
  auto stored = rep_->Set(ctx_, deny);
  ASSERT_TRUE(stored) << stored.error().Text();

  auto ev = engine_->EvaluateMail(ctx_, Env(""));
  EXPECT_EQ(ev.Decision.Action, "reject");
  EXPECT_EQ(ev.Decision.ReasonText, "rejected: sender on global deny-list (phishing wave)");

  // The greylist pass itself stands, but no allow entry is written.
  const Time t0 = Time::Now();
  ASSERT_TRUE(grey_->Check(ctx_, d::GreylistKey{"198.51.100.0/24", "sender.example", "x@example.com"}, t0));
  auto pass = grey_->Check(ctx_, d::GreylistKey{"198.51.100.0/24", "sender.example", "x@example.com"}, t0.Add(2min));
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->Allow);
  auto listed = store_->Reputation()->List(ctx_, ports::ReputationFilter{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Verdict, "deny");
}

TEST_F(DecisionPathPg, PersonalDenyMeetsTheRecipientInAnyLetterCase) {
  // As the portal writes it for carol's session.
  d::ReputationEntry deny;
  deny.SubjectType = d::SubjectType::Domain;
  deny.SubjectValue = "sender.example";
  deny.Verdict = d::Verdict::Deny;
  deny.Scope = d::Scope{d::ScopeKind::Recipient, "carol@example.org"};
  deny.Confidence = 1.0;
  deny.Source = d::Source::Human;
  ASSERT_TRUE(rep_->Set(ctx_, deny));
  // An operator's entry written with capitals is stored as the recipient's plain address.
  deny.SubjectValue = "other.example";
  deny.Scope.Value = " Dave@Example.ORG ";
  auto stored = rep_->Set(ctx_, deny);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Scope.Value, "dave@example.org");

  const Time t0 = Time::Now();
  for (const char* rcpt : {"carol@example.org", "CAROL@example.org", "Carol@Example.Org"}) {
    auto ev = engine_->EvaluateRcpt(ctx_, Env(rcpt), t0);
    EXPECT_EQ(ev.Decision.Action, "reject") << rcpt << ": " << ev.Decision.ReasonText;
  }
  auto ev = engine_->EvaluateRcpt(ctx_, Env("DAVE@example.org", "x@other.example", "other.example"), t0);
  EXPECT_EQ(ev.Decision.Action, "reject") << ev.Decision.ReasonText;
  // Nobody else's mail is touched.
  ev = engine_->EvaluateRcpt(ctx_, Env("erin@example.org"), t0);
  EXPECT_NE(ev.Decision.Action, "reject") << ev.Decision.ReasonText;
}

TEST_F(DecisionPathPg, EndOfMessageRowKeepsTextsAndRefs) {
  d::Message m;
  m.Envelope = Env("dave@example.com");
  m.Subject = "Grüße";
  auto ev = engine_->EvaluateMessage(ctx_, m);
  ASSERT_FALSE(ev.Error);
  auto rows = RowsFor("dave@example.com");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "quarantine");
  EXPECT_EQ(rows[0].ReasonText, "delivered, tagged score 9.5 \u2192 quarantined to review queue \u2014 r1; r2");
  EXPECT_EQ(rows[0].Refs, (d::TextMap{{"component:rules", "9.46"}}));
  EXPECT_EQ(rows[0].Subject, "Grüße");
}

TEST_F(DecisionPathPg, FailSafeRows) {
  // An unparsable client address leaves the network empty: the triplet cannot
  // be stored and the recipient is deferred by the fail-safe.
  auto e = Env("erin@example.com");
  e.ClientIP = base::IpAddr{};
  e.ClientNet24 = "";
  auto ev = engine_->EvaluateRcpt(ctx_, e, Time::Now());
  EXPECT_EQ(ev.Decision.Action, "tempfail");
  ASSERT_TRUE(ev.Error);
  EXPECT_EQ(ev.Error->Text().rfind("EvaluateRcpt: greylist check: ", 0), 0u) << ev.Error->Text();
  auto rows = RowsFor("erin@example.com");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReasonCode, "internal_error");
  EXPECT_EQ(rows[0].ClientIP, "invalid IP");

  // A stage limit that has run out: tempfail, and no row after the limit;
  // the row lost is told and counted.
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto rec = std::make_shared<qvtest::CaptureRecorder>();
  auto told = policy::New(rep_, grey_, std::make_shared<NoClassifier>(), store_->Decision(), policy::PolicyConfig{},
                          log, {policy::WithRecorder(rec)});
  auto [late, cancel] = base::Context::WithTimeout(ctx_, -1s);
  ev = told->EvaluateRcpt(late, Env("frank@example.com"), Time::Now());
  cancel();
  EXPECT_EQ(ev.Decision.Action, "tempfail");
  ASSERT_TRUE(ev.Error);
  EXPECT_EQ(ev.Error->Text().rfind("EvaluateRcpt: reputation resolve: ", 0), 0u) << ev.Error->Text();
  EXPECT_TRUE(RowsFor("frank@example.com").empty());
  const auto warnings = log->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("policy: record decision (stage=rcpt action=tempfail): ", 0), 0u) << warnings[0];
  EXPECT_EQ(rec->StoreOps(), std::vector<std::string>{"record_decision/error"});
}

// A lookup that waits on a lock until the stage's time is nearly gone is
// cancelled a reserve before the limit, and the fail-safe row is written
// within it: a row written at all shows that, since the stage's context
// refuses a later one. The answer itself may come a little after the limit
// on a busy machine, so its time gets a margin.
TEST_F(DecisionPathPg, ALookupThatWaitsOutTheStageLeavesItsRow) {
  auto other = store::pg::Pool::Create(qvtest::Dsn(schema_ + ",public"));
  auto lease = other->Acquire(ctx_);
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE((*lease)->Exec(ctx_, "LOCK TABLE reputation_entries IN ACCESS EXCLUSIVE MODE"));

  // A limit of 5 s keeps the largest reserve, a second, for the row.
  constexpr auto Limit = 5s;
  const auto started = std::chrono::steady_clock::now();
  auto [stage, cancel] = base::Context::WithTimeout(ctx_, Limit);
  auto ev = engine_->EvaluateRcpt(stage, Env("grace@example.com"), Time::Now());
  const auto took = std::chrono::steady_clock::now() - started;
  cancel();
  (void)(*lease)->Exec(ctx_, "ROLLBACK");
  lease->Release();
  (void)other->Close();

  EXPECT_LT(took, Limit + 3s) << "answered about the stage's limit";
  EXPECT_EQ(ev.Decision.Action, "tempfail");
  ASSERT_TRUE(ev.Error);
  EXPECT_EQ(ev.Error->Text(), "EvaluateRcpt: reputation resolve: context deadline exceeded");
  auto rows = RowsFor("grace@example.com");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReasonCode, "internal_error");
}

// At RCPT the triplet is read with the list lookup, in one round trip; it is
// used only when no list entry decides, so a listed sender leaves no triplet
// and does not fail on it, and each failure keeps its own text.
TEST_F(DecisionPathPg, TripletReadWithTheLookupServesOnlyUnlistedSenders) {
  d::ReputationEntry listed;
  listed.SubjectType = d::SubjectType::Domain;
  listed.Verdict = d::Verdict::Allow;
  listed.Scope = d::Scope{d::ScopeKind::Global, ""};
  listed.Source = d::Source::Human;
  listed.Confidence = 1.0;
  listed.SubjectValue = "allowed.example";
  ASSERT_TRUE(rep_->Set(ctx_, listed));
  listed.SubjectValue = "denied.example";
  listed.Verdict = d::Verdict::Deny;
  ASSERT_TRUE(rep_->Set(ctx_, listed));
  const Time t0 = Time::FromUnix(Time::Now().UnixSec);

  auto ev = engine_->EvaluateRcpt(ctx_, Env("bob@example.com", "a@allowed.example", "allowed.example"), t0);
  EXPECT_EQ(ev.Decision.ReasonCode, "allow_listed");
  ev = engine_->EvaluateRcpt(ctx_, Env("bob@example.com", "a@denied.example", "denied.example"), t0);
  EXPECT_EQ(ev.Decision.ReasonCode, "scoped_deny");
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 0);

  // Unlisted: deferred, then passed (which promotes the domain here), without
  // a read of its own.
  ev = engine_->EvaluateRcpt(ctx_, Env("bob@example.com"), t0);
  EXPECT_EQ(ev.Decision.ReasonCode, "greylist_defer");
  ev = engine_->EvaluateRcpt(ctx_, Env("bob@example.com"), t0.Add(30s));
  EXPECT_EQ(ev.Decision.ReasonText, "greylisted, will accept on retry after 30s");
  ev = engine_->EvaluateRcpt(ctx_, Env("bob@example.com"), t0.Add(61s));
  EXPECT_EQ(ev.Decision.GreylistState, "passed:1");
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);
  EXPECT_EQ(triplets_->Gets, 0);

  // The triplets unreadable: listed senders are decided as before; an
  // unlisted one fails safe with the read's own error.
  Sql("ALTER TABLE greylist_triplets RENAME TO greylist_gone");
  auto get = store_->Greylist()->Get(ctx_, d::GreylistKey{"198.51.100.0/24", "sender.example", "carol@example.com"});
  ASSERT_FALSE(get);
  ev = engine_->EvaluateRcpt(ctx_, Env("carol@example.com", "a@allowed.example", "allowed.example"), t0);
  EXPECT_FALSE(ev.Error);
  EXPECT_EQ(ev.Decision.ReasonCode, "allow_listed");
  ev = engine_->EvaluateRcpt(ctx_, Env("carol@example.com", "x@other.example", "other.example"), t0);
  ASSERT_TRUE(ev.Error) << ev.Decision.ReasonText;
  EXPECT_EQ(ev.Error->Text(), "EvaluateRcpt: greylist check: " + get.error().Text());
  EXPECT_EQ(ev.Decision.ReasonCode, "internal_error");

  // The list unreadable: the lookup's own error, and no triplet written.
  Sql("ALTER TABLE greylist_gone RENAME TO greylist_triplets");
  Sql("ALTER TABLE reputation_entries RENAME TO entries_gone");
  auto looked =
      store_->Reputation()->Lookup(ctx_, d::SenderID{"alice@sender.example", "sender.example"}, "dave@example.com");
  ASSERT_FALSE(looked);
  ev = engine_->EvaluateRcpt(ctx_, Env("dave@example.com"), t0);
  ASSERT_TRUE(ev.Error);
  EXPECT_EQ(ev.Error->Text(), "EvaluateRcpt: reputation resolve: " + looked.error().Text());
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);
  EXPECT_EQ(RowsFor("carol@example.com").size(), 2u);
  EXPECT_EQ(RowsFor("dave@example.com").size(), 1u);
}

// The rows of a message's recipients are committed together, each as its
// own evaluation wrote it, before the stage answers.
TEST_F(DecisionPathPg, EndOfMessageRowsOfAllRecipientsCommitTogether) {
  d::Message m;
  m.Envelope = Env("");
  m.Subject = "Hello";
  const std::vector<std::string> rcpts{"r1@example.com", "r2@example.com", "r3@example.com"};
  auto evs = engine_->EvaluateMessageForRecipients(ctx_, m, rcpts);
  ASSERT_EQ(evs.size(), 3u);
  for (size_t i = 0; i < rcpts.size(); ++i) {
    EXPECT_FALSE(evs[i].Error);
    EXPECT_EQ(evs[i].Decision.Recipient, rcpts[i]);
    auto rows = RowsFor(rcpts[i]);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Action, "quarantine");
    EXPECT_EQ(rows[0].Stage, "eom");
    EXPECT_EQ(rows[0].Subject, "Hello");
  }
  EXPECT_EQ(Count("SELECT count(DISTINCT xmin::text) FROM decisions"), 1);
}

// A first sight and a pass are each written with their decision row in one
// statement; when another pass
// of the same triplet came between the read and the write, the pass is
// counted on its own and the caller records the row with the count it got.
TEST_F(DecisionPathPg, PassWrittenWithItsRowUnlessTheCountMoved) {
  const Time t0 = Time::FromUnix(Time::Now().UnixSec);
  const auto env = Env("bob@example.com", "a@plain.example", "plain.example");
  ASSERT_EQ(engine_->EvaluateRcpt(ctx_, env, t0).Decision.ReasonCode, "greylist_defer");
  // The first sight came with its row too.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions d, greylist_triplets g WHERE d.greylist_state = 'deferred' "
                  "AND d.xmin::text = g.xmin::text"),
            1);
  auto ev = engine_->EvaluateRcpt(ctx_, env, t0.Add(61s));
  ASSERT_FALSE(ev.Error);
  EXPECT_EQ(ev.Decision.GreylistState, "passed:1");
  auto rows = RowsFor("bob@example.com");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GreylistState, "passed:1");
  EXPECT_EQ(rows[0].ReasonText, "greylist passed; continue to content classification");
  EXPECT_EQ(Count("SELECT count(*) FROM decisions d, greylist_triplets g WHERE d.greylist_state = 'passed:1' "
                  "AND d.xmin::text = g.xmin::text"),
            1);

  // A stale read: the triplet has passed once more since.
  const d::GreylistKey key{"198.51.100.0/24", "plain.example", "bob@example.com"};
  auto stale = store_->Greylist()->Get(ctx_, key);
  ASSERT_TRUE(stale && *stale);
  ASSERT_EQ(store_->Greylist()->IncrPass(ctx_, key).value_or(0), 2);
  int built = 0;
  bool recorded = true;
  auto gr = grey_->CheckReadAndRecord(
      ctx_, key, t0.Add(90s), *stale,
      [&](const d::GreylistResult& r) {
        ++built;
        d::Decision x = rows[0];
        x.GreylistState = fmt::format("passed:{}", r.PassCount);
        return x;
      },
      recorded);
  ASSERT_TRUE(gr) << gr.error().Text();
  EXPECT_TRUE(gr->Allow);
  EXPECT_EQ(gr->PassCount, 3);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(RowsFor("bob@example.com").size(), 2u);  // the stale row was not written
  EXPECT_EQ(store_->Greylist()->Get(ctx_, key)->value().LastSeen, t0.Add(90s));
}

// Many connections passing one triplet at once, past the promotion count:
// the domain is promoted by exactly one pass, and no later pass rewrites its
// entry or counts a promotion. An expired entry of the domain gives way.
TEST_F(DecisionPathPg, ConcurrentPassesPromoteTheDomainOnce) {
  auto rec = std::make_shared<qvtest::CaptureRecorder>();
  greylist::GreylistConfig gc;
  gc.AutoAllowAfter = 5;
  auto grey = greylist::New(store_->Greylist(), gc, {greylist::WithReputation(rep_), greylist::WithRecorder(rec)});
  const Time t0 = Time::FromUnix(Time::Now().UnixSec);
  const auto domain_rows = [&](const std::string& domain) {
    return Count("SELECT count(*) FROM reputation_entries WHERE subject_value = '" + domain + "'");
  };

  struct Case {
    const char* Domain;
    bool ExpiredEntry;  // an auto entry of the domain that has run out
  } cases[] = {{"busy.example", false}, {"lapsed.example", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Domain);
    const std::string domain = c.Domain;
    if (c.ExpiredEntry) {
      Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
          "source, evidence, hit_count, created_at, updated_at, expires_at) VALUES ('domain', $1, 'allow', 'global', "
          "'', 0.5, 'auto', 'old', 0, now() - interval '2 days', now() - interval '2 days', now() - interval '1 day')",
          {store::pg::Text(domain)});
    }
    const d::GreylistKey key{"198.51.100.0/24", domain, "bob@example.com"};
    ASSERT_TRUE(store_->Greylist()->Upsert(ctx_, key, t0.Add(-2min)));
    const int before = rec->GreylistCount("promote");

    constexpr int n = 40;
    std::barrier start(n);
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&] {
        start.arrive_and_wait();
        auto r = grey->Check(ctx_, key, t0);
        if (r && r->Allow) ++passed;
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_EQ(passed.load(), n);
    EXPECT_EQ(rec->GreylistCount("promote") - before, 1);
    ASSERT_EQ(domain_rows(domain), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries WHERE subject_value = '" + domain +
                    "' AND evidence = 'auto-promoted: passed greylisting cleanly' AND expires_at IS NULL"),
              1);
    const std::string stamp =
        "SELECT extract(epoch FROM updated_at)::text FROM reputation_entries WHERE subject_value = '" + domain + "'";
    const std::string promoted_at(Sql(stamp).Value(0, 0));

    // A later pass finds the entry and leaves it as it is.
    ASSERT_TRUE(grey->Check(ctx_, key, t0.Add(1min)));
    EXPECT_EQ(rec->GreylistCount("promote") - before, 1);
    EXPECT_EQ(std::string(Sql(stamp).Value(0, 0)), promoted_at);
    EXPECT_EQ(Count("SELECT pass_count FROM greylist_triplets WHERE sender_domain = '" + domain + "'"), n + 1);
  }
}

namespace {

// Stops one server process (SIGSTOP) until destroyed, as a hung host would.
class StoppedProcess {
 public:
  explicit StoppedProcess(int pid) : pid_(pid), ok_(::kill(pid, SIGSTOP) == 0) {}
  ~StoppedProcess() { Resume(); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  bool Ok() const { return ok_; }
  void Resume() {
    if (ok_) ::kill(pid_, SIGCONT);
    ok_ = false;
  }
  // Whether a signal sent to the process waits for it to run again.
  bool Pending(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    }
    return false;
  }

 private:
  int pid_;
  bool ok_;
};

}  // namespace

// A server that stalls while a pass is on its way: the check gives up at the
// stage's deadline and the recipient is refused; when the server runs again
// (the cancel that was sent meanwhile arriving between statements, where it
// is dropped) it writes neither the pass nor a "passed" row.
TEST_F(DecisionPathPg, PassReachingAStalledServerAfterTheDeadlineIsNotWritten) {
  // One connection, so the server process behind the check is known.
  store::PoolConfig one;
  one.MaxOpenConns = 1;
  auto own = store::Store::New(qvtest::Dsn(schema_ + ",public"), 0, {store::WithPoolConfig(one)});
  ASSERT_TRUE(own);
  auto grey = greylist::New((*own)->Greylist(), greylist::GreylistConfig{});
  const Time t0 = Time::FromUnix(Time::Now().UnixSec);
  const d::GreylistKey key{"198.51.100.0/24", "stall.example", "bob@example.com"};
  ASSERT_TRUE(store_->Greylist()->Upsert(ctx_, key, t0.Add(-1h)));
  ASSERT_EQ(store_->Greylist()->IncrPass(ctx_, key).value_or(0), 1);
  auto read = (*own)->Greylist()->Get(ctx_, key);
  ASSERT_TRUE(read && *read);
  auto pid_row = (*own)->DB()->Exec(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid_row && pid_row->size() == 1);
  const int pid = std::stoi(std::string(pid_row->Value(0, 0)));

  {
    StoppedProcess stopped(pid);
    ASSERT_TRUE(stopped.Ok()) << "cannot stop server process " << pid;
    auto [stage, cancel] = base::Context::WithTimeout(ctx_, 300ms);
    bool recorded = true;
    auto gr = grey->CheckReadAndRecord(
        stage, key, t0, *read,
        [&](const d::GreylistResult& r) {
          d::Decision x;
          x.Recipient = key.Recipient;
          x.Sender = "a@stall.example";
          x.ClientIP = "198.51.100.7";
          x.Stage = d::Stage::Rcpt;
          x.Verdict = d::Verdict::Unknown;
          x.Action = d::Action::Accept;
          x.ReasonCode = "greylist_pass";
          x.GreylistState = fmt::format("passed:{}", r.PassCount);
          x.CreatedAt = t0;
          return x;
        },
        recorded);
    cancel();
    ASSERT_FALSE(gr) << "a stopped server cannot have answered";
    EXPECT_TRUE(gr.error().Is(base::ErrorKind::DeadlineExceeded)) << gr.error().Text();
    EXPECT_FALSE(recorded);
    // The cancel reaches the stopped process as a pending signal.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !stopped.Pending(SIGINT) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The given-up connection is closed: the server process ends once it has
  // read (and run) everything that was sent to it.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       Count("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) != 0 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(Count("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)), 0);
  EXPECT_EQ(Count("SELECT pass_count FROM greylist_triplets"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE greylist_state LIKE 'passed:%'"), 0);
  (void)(*own)->Close();
}
