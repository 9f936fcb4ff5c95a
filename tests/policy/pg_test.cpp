// The mail decision path (policy engine, reputation resolution, greylisting)
// over the store's repositories on a throwaway PostgreSQL cluster.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/pg.hpp"
#include "base/netip.hpp"
#include "greylist/greylist.hpp"
#include "policy/policy.hpp"
#include "reputation/reputation.hpp"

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

class DecisionPathPg : public qvtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    if (HasFatalFailure()) return;
    rep = reputation::New(store_->Reputation());
    greylist::GreylistConfig gc;
    gc.AutoAllowAfter = 1;
    grey = greylist::New(store_->Greylist(), gc, {greylist::WithReputation(rep)});
    engine =
        policy::New(rep, grey, std::make_shared<NoClassifier>(), store_->Decision(), policy::PolicyConfig{}, nullptr);
  }

  d::Envelope env(std::string rcpt, std::string from = "alice@sender.example", std::string dom = "sender.example") {
    d::Envelope e;
    e.ClientIP = *base::parse_ip("198.51.100.7");
    e.ClientNet24 = "198.51.100.0/24";
    e.MailFrom = std::move(from);
    e.SenderDomain = std::move(dom);
    e.Recipient = std::move(rcpt);
    return e;
  }

  std::vector<d::Decision> rows_for(const std::string& rcpt) {
    auto r = store_->Decision()->ListByRecipient(ctx_, rcpt, Time{}, 100);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<d::Decision>{};
  }

  std::shared_ptr<reputation::Service> rep;
  std::shared_ptr<greylist::Service> grey;
  std::shared_ptr<policy::Engine> engine;
};

}  // namespace

TEST_F(DecisionPathPg, GreylistThenPromotionThenAllowListed) {
  // Whole seconds: the store keeps microseconds, so a nanosecond first attempt
  // would be rounded and the "exactly 60 s later" retry would miss by a hair.
  const Time t0 = Time::from_unix(Time::now().unix_sec);
  auto ev = engine->EvaluateRcpt(ctx_, env("Bob@example.com"), t0);
  ASSERT_FALSE(ev.error) << ev.error->text();
  EXPECT_EQ(ev.decision.ReasonText, "greylisted, will accept on retry after 1m0s");

  ev = engine->EvaluateRcpt(ctx_, env("Bob@example.com"), t0.add(30s));
  EXPECT_EQ(ev.decision.ReasonText, "greylisted, will accept on retry after 30s");

  // A recipient differing only in case is another triplet.
  ev = engine->EvaluateRcpt(ctx_, env("bob@example.com"), t0.add(60s));
  EXPECT_EQ(ev.decision.ReasonCode, "greylist_defer");

  ev = engine->EvaluateRcpt(ctx_, env("Bob@example.com"), t0.add(60s));
  EXPECT_EQ(ev.action, "accept");
  EXPECT_EQ(ev.decision.ReasonCode, "greylist_pass");
  EXPECT_EQ(ev.decision.GreylistState, "passed:1");

  // The pass promoted the sender domain; it is in force at once for everyone.
  auto listed = store_->Reputation()->List(ctx_, ports::ReputationFilter{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SubjectValue, "sender.example");
  EXPECT_EQ((*listed)[0].Source, "auto");
  EXPECT_EQ((*listed)[0].Evidence, "auto-promoted: passed greylisting cleanly");

  ev = engine->EvaluateRcpt(ctx_, env("carol@example.com"), t0.add(61s));
  EXPECT_EQ(ev.decision.ReasonCode, "allow_listed");
  EXPECT_EQ(ev.decision.ReasonText, "allow-listed sender (global)");
  EXPECT_EQ(ev.decision.Refs.at("entry"), std::to_string((*listed)[0].ID));
  ev = engine->EvaluateMail(ctx_, env(""));
  EXPECT_EQ(ev.decision.ReasonCode, "allow_listed");

  // The rows as stored, newest first.
  auto rows = rows_for("Bob@example.com");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].GreylistState, "passed:1");
  EXPECT_EQ(rows[0].Stage, "rcpt");
  EXPECT_EQ(rows[0].ClientIP, "198.51.100.7");
  EXPECT_EQ(rows[2].GreylistState, "deferred");
  EXPECT_EQ(rows[2].ReasonText, "greylisted, will accept on retry after 1m0s");
}

TEST_F(DecisionPathPg, OperatorDenyBlocksPromotionAndRejects) {
  d::ReputationEntry deny;
  deny.SubjectType = "domain";
  deny.SubjectValue = "sender.example";
  deny.Verdict = "deny";
  deny.Scope = d::Scope{"global", ""};
  deny.Confidence = 1.0;
  deny.Source = "human";
  deny.Evidence = "  phishing wave  ";
  auto stored = rep->Set(ctx_, deny);
  ASSERT_TRUE(stored) << stored.error().text();

  auto ev = engine->EvaluateMail(ctx_, env(""));
  EXPECT_EQ(ev.action, "reject");
  EXPECT_EQ(ev.decision.ReasonText, "rejected: sender on global deny-list (phishing wave)");

  // The greylist pass itself stands, but no allow entry is written.
  const Time t0 = Time::now();
  ASSERT_TRUE(grey->Check(ctx_, d::GreylistKey{"198.51.100.0/24", "sender.example", "x@example.com"}, t0));
  auto pass = grey->Check(ctx_, d::GreylistKey{"198.51.100.0/24", "sender.example", "x@example.com"}, t0.add(2min));
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->Allow);
  auto listed = store_->Reputation()->List(ctx_, ports::ReputationFilter{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Verdict, "deny");
}

TEST_F(DecisionPathPg, EndOfMessageRowKeepsTextsAndRefs) {
  d::Message m;
  m.Envelope = env("dave@example.com");
  m.Subject = "Grüße";
  auto ev = engine->EvaluateMessage(ctx_, m);
  ASSERT_FALSE(ev.error);
  auto rows = rows_for("dave@example.com");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "quarantine");
  EXPECT_EQ(rows[0].ReasonText, "delivered, tagged score 9.5 \u2192 quarantined to review queue \u2014 r1; r2");
  EXPECT_EQ(rows[0].Refs, (d::TextMap{{"component:rules", "9.46"}}));
  EXPECT_EQ(rows[0].Subject, "Grüße");
}

TEST_F(DecisionPathPg, FailSafeRows) {
  // An unparsable client address leaves the network empty: the triplet cannot
  // be stored and the recipient is deferred by the fail-safe.
  auto e = env("erin@example.com");
  e.ClientIP = base::IpAddr{};
  e.ClientNet24 = "";
  auto ev = engine->EvaluateRcpt(ctx_, e, Time::now());
  EXPECT_EQ(ev.action, "tempfail");
  ASSERT_TRUE(ev.error);
  EXPECT_EQ(ev.error->text().rfind("EvaluateRcpt: greylist check: ", 0), 0u) << ev.error->text();
  auto rows = rows_for("erin@example.com");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReasonCode, "internal_error");
  EXPECT_EQ(rows[0].ClientIP, "invalid IP");

  // A stage limit that has run out: tempfail, and the row is still written
  // under its own short deadline.
  auto [late, cancel] = base::Context::with_timeout(ctx_, -1s);
  ev = engine->EvaluateRcpt(late, env("frank@example.com"), Time::now());
  cancel();
  EXPECT_EQ(ev.action, "tempfail");
  ASSERT_TRUE(ev.error);
  EXPECT_EQ(ev.error->text().rfind("EvaluateRcpt: reputation resolve: ", 0), 0u) << ev.error->text();
  rows = rows_for("frank@example.com");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReasonCode, "internal_error");
}
