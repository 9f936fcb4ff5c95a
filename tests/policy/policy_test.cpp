#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "policy/policy.hpp"
#include "support/capture.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace d = quorvane::domain;
using base::Duration;
using base::Time;
using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

namespace {

const Time kClock = Time::from_unix(1'800'000'000, 0, 3600);
const Time kRcptNow = Time::from_unix(1'800'000'123);

// Every fake fails with the context's own error once it has ended, as the
// store's repositories do under an expired stage limit.
class FakeReputation : public ports::ReputationService {
 public:
  std::optional<d::ReputationEntry> in_force;
  std::optional<base::Error> err;
  std::vector<std::pair<d::SenderID, std::string>> calls;
  base::Result<std::optional<d::ReputationEntry>> Resolve(const base::Context& ctx, const d::SenderID& s,
                                                          std::string_view r) override {
    calls.emplace_back(s, std::string(r));
    if (auto e = ctx.err()) return base::fail(*e);
    if (err) return base::fail(*err);
    return in_force;
  }
  base::Result<d::ReputationEntry> Set(const base::Context&, const d::ReputationEntry& e) override { return e; }
};

class FakeGreylist : public ports::GreylistService {
 public:
  d::GreylistResult result;
  std::optional<base::Error> err;
  std::vector<std::pair<d::GreylistKey, Time>> calls;
  base::Result<d::GreylistResult> Check(const base::Context& ctx, const d::GreylistKey& k, Time now) override {
    calls.emplace_back(k, now);
    if (auto e = ctx.err()) return base::fail(*e);
    if (err) return base::fail(*err);
    return result;
  }
};

class FakeClassifier : public ports::Classifier {
 public:
  d::ClassifierScore score;
  std::optional<base::Error> err;
  int calls = 0;
  base::Status Reload(const base::Context&) override { return {}; }
  base::Result<d::ClassifierScore> Score(const base::Context&, const d::Message&) override {
    ++calls;
    if (err) return base::fail(*err);
    return score;
  }
};

class FakeDecisions : public ports::DecisionRepo {
 public:
  base::Result<ports::DecisionCounts> CountSince(const base::Context&, Time) override { return base::fail("not used"); }
  std::vector<d::Decision> rows;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
  std::optional<base::Error> err;
  int attempts = 0;
  base::Result<std::vector<d::Decision>> ListByRecipient(const base::Context&, std::string_view, Time,
                                                         int64_t) override {
    return rows;
  }
  base::Status Record(const base::Context& ctx, const d::Decision& dec) override {
    ++attempts;
    deadlines.push_back(ctx.deadline());
    if (auto e = ctx.err()) return base::fail(*e);
    if (err) return base::fail(*err);
    rows.push_back(dec);
    return {};
  }
  base::Result<std::vector<d::Decision>> Search(const base::Context&, const ports::DecisionFilter&) override {
    return rows;
  }
};

d::ReputationEntry entry(int64_t id, std::string verdict, std::string kind, std::string value = "",
                         std::string evidence = "seen in spam trap") {
  d::ReputationEntry e;
  e.ID = id;
  e.SubjectType = "domain";
  e.SubjectValue = "spam.example";
  e.Verdict = std::move(verdict);
  e.Scope = d::Scope{std::move(kind), std::move(value)};
  e.Source = "human";
  e.Confidence = 1.0;
  e.Evidence = std::move(evidence);
  return e;
}

d::Envelope envelope(std::string recipient = "") {
  d::Envelope env;
  env.ClientIP = *base::parse_ip("192.0.2.55");
  env.ClientNet24 = "192.0.2.0/24";
  env.Helo = "mx.spam.example";
  env.MailFrom = "Alice@Spam.Example";
  env.SenderDomain = "spam.example";
  env.Recipient = std::move(recipient);
  env.QueueID = "4ABC123";
  return env;
}

struct Fixture {
  std::shared_ptr<FakeReputation> rep = std::make_shared<FakeReputation>();
  std::shared_ptr<FakeGreylist> grey = std::make_shared<FakeGreylist>();
  std::shared_ptr<FakeClassifier> cls = std::make_shared<FakeClassifier>();
  std::shared_ptr<FakeDecisions> decisions = std::make_shared<FakeDecisions>();
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> rec = std::make_shared<CaptureRecorder>();
  policy::PolicyConfig cfg;
  std::shared_ptr<policy::Engine> engine;

  Fixture& build() {
    engine = policy::New(rep, grey, cls, decisions, cfg, log,
                         {policy::WithRecorder(rec), policy::WithClock([] { return kClock; })});
    return *this;
  }
  ports::Evaluation mail(const d::Envelope& env = envelope()) { return engine->EvaluateMail(base::Context(), env); }
  ports::Evaluation rcpt(const d::Envelope& env = envelope("bob@example.com")) {
    return engine->EvaluateRcpt(base::Context(), env, kRcptNow);
  }
  ports::Evaluation eom(std::string recipient = "bob@example.com", std::string subject = "Cheap pills") {
    d::Message m;
    m.Envelope = envelope(std::move(recipient));
    m.Subject = std::move(subject);
    return engine->EvaluateMessage(base::Context(), m);
  }
};

// The evaluation succeeded, returned the decision's action, and the row
// written is the decision returned.
void expect_recorded(const Fixture& f, const ports::Evaluation& ev, const std::string& what) {
  EXPECT_FALSE(ev.error.has_value()) << what;
  EXPECT_EQ(ev.action, ev.decision.Action) << what;
  ASSERT_EQ(f.decisions->rows.size(), 1u) << what;
  const auto& row = f.decisions->rows[0];
  EXPECT_EQ(row.Action, ev.decision.Action) << what;
  EXPECT_EQ(row.ReasonText, ev.decision.ReasonText) << what;
  EXPECT_EQ(row.Refs, ev.decision.Refs) << what;
  EXPECT_EQ(row.CreatedAt, ev.decision.CreatedAt) << what;
}

using Refs = d::TextMap;

}  // namespace

TEST(PolicyEvaluateMail, Outcomes) {
  struct Case {
    std::string name;
    std::optional<d::ReputationEntry> e;
    std::string action, verdict, code, text;
    Refs refs;
    std::string counted;
  };
  const Refs global7{{"entry", "7"}, {"scope", "global"}, {"source", "human"}};
  std::vector<Case> cases = {
      {"none",
       std::nullopt,
       "accept",
       "unknown",
       "no_global_verdict",
       "no global verdict; continue to RCPT",
       {},
       "unknown"},
      {"global deny", entry(7, "deny", "global"), "reject", "deny", "global_deny",
       "rejected: sender on global deny-list (seen in spam trap)", global7, "deny"},
      {"global deny, evidence trimmed", entry(7, "deny", "global", "", " \t seen in spam trap \n"), "reject", "deny",
       "global_deny", "rejected: sender on global deny-list (seen in spam trap)", global7, "deny"},
      {"global deny, blank evidence", entry(7, "deny", "global", "", " \xc2\xa0\t "), "reject", "deny", "global_deny",
       "rejected: sender on global deny-list (no evidence recorded)", global7, "deny"},
      {"global allow", entry(7, "allow", "global"), "accept", "allow", "allow_listed", "global allow-listed sender",
       global7, "allow"},
      {"global watch", entry(7, "watch", "global"), "accept", "watch", "watched",
       "sender on global watch-list; continue to RCPT", global7, "watch"},
      {"unknown verdict",
       entry(7, "unknown", "global"),
       "accept",
       "unknown",
       "no_global_verdict",
       "no global verdict; continue to RCPT",
       {},
       "unknown"},
      {"deny of another scope",
       entry(7, "deny", "recipient_domain", "example.com"),
       "accept",
       "unknown",
       "no_global_verdict",
       "no global verdict; continue to RCPT",
       {},
       "deny"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.rep->in_force = c.e;
    f.build();
    auto ev = f.mail();
    expect_recorded(f, ev, c.name);
    const auto& dec = ev.decision;
    EXPECT_EQ(dec.Action, c.action) << c.name;
    EXPECT_EQ(dec.Verdict, c.verdict) << c.name;
    EXPECT_EQ(dec.ReasonCode, c.code) << c.name;
    EXPECT_EQ(dec.ReasonText, c.text) << c.name;
    EXPECT_EQ(dec.Refs, c.refs) << c.name;
    EXPECT_EQ(dec.Stage, "mail") << c.name;
    EXPECT_EQ(dec.GreylistState, "") << c.name;
    EXPECT_EQ(f.rec->Lookups(), std::vector<std::string>{c.counted}) << c.name;
    // Only global entries can be in force at MAIL: the recipient is empty.
    ASSERT_EQ(f.rep->calls.size(), 1u);
    EXPECT_EQ(f.rep->calls[0].first.Address, "Alice@Spam.Example");
    EXPECT_EQ(f.rep->calls[0].first.Domain, "spam.example");
    EXPECT_EQ(f.rep->calls[0].second, "");
    EXPECT_TRUE(f.grey->calls.empty());
  }
}

TEST(PolicyEvaluateMail, BaseFields) {
  Fixture f;
  f.build();
  auto env = envelope();
  env.Recipient = "";
  env.QueueID = "";
  auto dec = f.mail(env).decision;
  EXPECT_EQ(dec.ID, 0);
  EXPECT_EQ(dec.QueueID, "");
  EXPECT_EQ(dec.Recipient, "");
  EXPECT_EQ(dec.Sender, "Alice@Spam.Example");
  EXPECT_EQ(dec.Subject, "");
  EXPECT_EQ(dec.ClientIP, "192.0.2.55");
  EXPECT_EQ(dec.Score, 0);
  EXPECT_EQ(dec.CreatedAt, kClock);
  EXPECT_EQ(f.rec->Calls(), static_cast<int>(f.rec->Lookups().size()));
}

TEST(PolicyEvaluate, ClientIPText) {
  struct Case {
    std::optional<std::string> ip;
    std::string want;
  };
  std::vector<Case> cases = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {std::nullopt, "invalid IP"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.build();
    auto env = envelope();
    env.ClientIP = c.ip ? *base::parse_ip(*c.ip) : base::IpAddr{};
    EXPECT_EQ(f.mail(env).decision.ClientIP, c.want);
  }
}

TEST(PolicyEvaluateRcpt, ListOutcomes) {
  struct Case {
    std::string name;
    d::ReputationEntry e;
    std::string action, verdict, code, text;
    Refs refs;
  };
  std::vector<Case> cases = {
      {"recipient-scoped deny", entry(3, "deny", "recipient", "bob@example.com"), "reject", "deny", "scoped_deny",
       "rejected: sender on recipient-scoped deny-list (seen in spam trap)",
       Refs{{"entry", "3"}, {"scope", "recipient"}, {"source", "human"}, {"scope_value", "bob@example.com"}}},
      {"recipient-domain deny, blank evidence", entry(3, "deny", "recipient_domain", "example.com", "   "), "reject",
       "deny", "scoped_deny", "rejected: sender on recipient-domain-scoped deny-list (no evidence recorded)",
       Refs{{"entry", "3"}, {"scope", "recipient_domain"}, {"source", "human"}, {"scope_value", "example.com"}}},
      {"global deny", entry(3, "deny", "global"), "reject", "deny", "scoped_deny",
       "rejected: sender on global deny-list (seen in spam trap)",
       Refs{{"entry", "3"}, {"scope", "global"}, {"source", "human"}}},
      {"recipient allow", entry(4, "allow", "recipient", "bob@example.com"), "accept", "allow", "allow_listed",
       "allow-listed sender (recipient-scoped)",
       Refs{{"entry", "4"}, {"scope", "recipient"}, {"source", "human"}, {"scope_value", "bob@example.com"}}},
      {"recipient-domain allow", entry(4, "allow", "recipient_domain", "example.com"), "accept", "allow",
       "allow_listed", "allow-listed sender (recipient-domain-scoped)",
       Refs{{"entry", "4"}, {"scope", "recipient_domain"}, {"source", "human"}, {"scope_value", "example.com"}}},
      {"global allow", entry(4, "allow", "global"), "accept", "allow", "allow_listed", "allow-listed sender (global)",
       Refs{{"entry", "4"}, {"scope", "global"}, {"source", "human"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.rep->in_force = c.e;
    f.build();
    auto ev = f.rcpt();
    expect_recorded(f, ev, c.name);
    const auto& dec = ev.decision;
    EXPECT_EQ(dec.Action, c.action) << c.name;
    EXPECT_EQ(dec.Verdict, c.verdict) << c.name;
    EXPECT_EQ(dec.ReasonCode, c.code) << c.name;
    EXPECT_EQ(dec.ReasonText, c.text) << c.name;
    EXPECT_EQ(dec.Refs, c.refs) << c.name;
    EXPECT_EQ(dec.GreylistState, "") << c.name;
    EXPECT_EQ(dec.Stage, "rcpt") << c.name;
    EXPECT_EQ(dec.Recipient, "bob@example.com") << c.name;
    EXPECT_EQ(dec.CreatedAt, kRcptNow) << c.name;
    EXPECT_TRUE(f.grey->calls.empty()) << c.name << ": a list entry decides without greylisting";
    ASSERT_EQ(f.rep->calls.size(), 1u);
    EXPECT_EQ(f.rep->calls[0].second, "bob@example.com");
  }
}

TEST(PolicyEvaluateRcpt, GreylistOutcomes) {
  struct Case {
    std::string name;
    std::optional<d::ReputationEntry> e;
    bool allow;
    Duration retry_after;
    int64_t passes;
    std::string action, verdict, code, text, state;
    Refs refs;
  };
  const Refs watch5{{"entry", "5"}, {"scope", "global"}, {"source", "human"}};
  std::vector<Case> cases = {
      {"pass, no entry",
       std::nullopt,
       true,
       0s,
       3,
       "accept",
       "unknown",
       "greylist_pass",
       "greylist passed; continue to content classification",
       "passed:3",
       {}},
      {"pass, watched", entry(5, "watch", "global"), true, 0s, 1, "accept", "watch", "greylist_pass",
       "greylist passed; continue to content classification", "passed:1", watch5},
      {"pass, unknown entry",
       entry(5, "unknown", "global"),
       true,
       0s,
       12,
       "accept",
       "unknown",
       "greylist_pass",
       "greylist passed; continue to content classification",
       "passed:12",
       {}},
      {"defer 60s",
       std::nullopt,
       false,
       60s,
       0,
       "tempfail",
       "unknown",
       "greylist_defer",
       "greylisted, will accept on retry after 1m0s",
       "deferred",
       {}},
      {"defer 45.4s",
       std::nullopt,
       false,
       45400ms,
       0,
       "tempfail",
       "unknown",
       "greylist_defer",
       "greylisted, will accept on retry after 45s",
       "deferred",
       {}},
      {"defer 59.6s",
       std::nullopt,
       false,
       59600ms,
       0,
       "tempfail",
       "unknown",
       "greylist_defer",
       "greylisted, will accept on retry after 1m0s",
       "deferred",
       {}},
      {"defer 29.5s rounds up",
       std::nullopt,
       false,
       29500ms,
       0,
       "tempfail",
       "unknown",
       "greylist_defer",
       "greylisted, will accept on retry after 30s",
       "deferred",
       {}},
      {"defer, watched", entry(5, "watch", "global"), false, 30s, 0, "tempfail", "watch", "greylist_defer",
       "greylisted, will accept on retry after 30s", "deferred", watch5},
      {"pass, recipient-scoped watch", entry(6, "watch", "recipient", "bob@example.com"), true, 0s, 2, "accept",
       "watch", "greylist_pass", "greylist passed; continue to content classification", "passed:2",
       Refs{{"entry", "6"}, {"scope", "recipient"}, {"source", "human"}, {"scope_value", "bob@example.com"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.rep->in_force = c.e;
    f.grey->result = d::GreylistResult{c.allow, c.retry_after, kRcptNow, c.passes};
    f.build();
    auto ev = f.rcpt();
    expect_recorded(f, ev, c.name);
    const auto& dec = ev.decision;
    EXPECT_EQ(dec.Action, c.action) << c.name;
    EXPECT_EQ(dec.Verdict, c.verdict) << c.name;
    EXPECT_EQ(dec.ReasonCode, c.code) << c.name;
    EXPECT_EQ(dec.ReasonText, c.text) << c.name;
    EXPECT_EQ(dec.GreylistState, c.state) << c.name;
    EXPECT_EQ(dec.Refs, c.refs) << c.name;
    ASSERT_EQ(f.grey->calls.size(), 1u) << c.name;
    EXPECT_EQ(f.grey->calls[0].first, (d::GreylistKey{"192.0.2.0/24", "spam.example", "bob@example.com"}));
    EXPECT_EQ(f.grey->calls[0].second, kRcptNow);
  }
}

TEST(PolicyEvaluateRcpt, NullSenderGoesToGreylisting) {
  Fixture f;
  f.grey->result.Allow = false;
  f.grey->result.RetryAfter = 60s;
  f.build();
  auto env = envelope("bob@example.com");
  env.MailFrom = "";
  env.SenderDomain = "";
  auto ev = f.rcpt(env);
  EXPECT_EQ(ev.decision.ReasonCode, "greylist_defer");
  ASSERT_EQ(f.grey->calls.size(), 1u);
  EXPECT_EQ(f.grey->calls[0].first.SenderDomain, "");
  EXPECT_EQ(f.rep->calls[0].first.Address, "");
  EXPECT_EQ(f.rec->Lookups(), std::vector<std::string>{"unknown"});
}

TEST(PolicyEvaluateMessage, Thresholds) {
  struct Case {
    std::string name;
    double total;
    std::vector<std::string> reasons;
    std::string action, code, text;
  };
  std::vector<Case> cases = {
      {"example quarantine",
       9.46,
       {"r1", "r2"},
       "quarantine",
       "content_quarantine",
       "delivered, tagged score 9.5 \xe2\x86\x92 quarantined to review queue \xe2\x80\x94 r1; r2"},
      {"quarantine threshold exactly",
       9.0,
       {},
       "quarantine",
       "content_quarantine",
       "delivered, tagged score 9.0 \xe2\x86\x92 quarantined to review queue"},
      {"tag threshold exactly",
       5.0,
       {"only"},
       "tag",
       "content_tag",
       "delivered, tagged score 5.0 \xe2\x86\x92 likely in Junk \xe2\x80\x94 only"},
      {"just below quarantine",
       8.99,
       {},
       "tag",
       "content_tag",
       "delivered, tagged score 9.0 \xe2\x86\x92 likely in Junk"},
      {"clean", 2, {"ignored for clean mail"}, "accept", "content_clean", "delivered clean (score 2.0)"},
      {"negative", -1.25, {}, "accept", "content_clean", "delivered clean (score -1.2)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cls->score.Total = c.total;
    f.cls->score.Reasons = c.reasons;
    f.build();
    auto ev = f.eom();
    expect_recorded(f, ev, c.name);
    const auto& dec = ev.decision;
    EXPECT_EQ(dec.Action, c.action) << c.name;
    EXPECT_EQ(dec.ReasonCode, c.code) << c.name;
    EXPECT_EQ(dec.ReasonText, c.text) << c.name;
    EXPECT_EQ(dec.Verdict, "unknown") << c.name;
    EXPECT_EQ(dec.Score, c.total) << c.name;
    EXPECT_EQ(dec.Stage, "eom") << c.name;
    EXPECT_EQ(dec.Subject, "Cheap pills") << c.name;
    EXPECT_EQ(dec.QueueID, "4ABC123") << c.name;
    EXPECT_EQ(dec.CreatedAt, kClock) << c.name;
    EXPECT_TRUE(dec.Refs.empty()) << c.name;
  }
}

TEST(PolicyEvaluateMessage, ScoreRefs) {
  Fixture f;
  f.cls->score.Total = 4;
  f.cls->score.Components = {{"rules", 3.5}, {"statistical", 0.456}, {"embedding", 0}};
  f.build();
  auto dec = f.eom().decision;
  EXPECT_EQ(dec.Refs,
            (Refs{{"component:rules", "3.50"}, {"component:statistical", "0.46"}, {"component:embedding", "0.00"}}));
}

TEST(PolicyEvaluateMessage, QuarantineAtOrBelowTagQuarantinesEverythingAboveIt) {
  Fixture f;
  f.cfg.TagThreshold = 6;
  f.cfg.QuarantineThreshold = 4;
  f.build();
  for (double total : {4.0, 5.0, 7.0}) {
    f.cls->score.Total = total;
    EXPECT_EQ(f.eom().action, "quarantine") << total;
  }
  f.cls->score.Total = 3.9;
  EXPECT_EQ(f.eom().action, "accept");
}

TEST(PolicyThresholds, DomainOverrides) {
  auto dp = [](std::string dom, std::optional<double> tag, std::optional<double> quar) {
    policy::DomainPolicy p;
    p.Domain = std::move(dom);
    p.TagThreshold = tag;
    p.QuarThreshold = quar;
    return p;
  };
  struct Case {
    std::string name;
    std::vector<policy::DomainPolicy> overrides;
    std::string recipient;
    double tag, quar;
  };
  std::vector<Case> cases = {
      {"no overrides", {}, "bob@example.com", 5, 9},
      {"both given", {dp("example.com", 2, 4)}, "bob@example.com", 2, 4},
      {"only tag keeps global quarantine", {dp("example.com", 3, std::nullopt)}, "bob@example.com", 3, 9},
      {"only quarantine keeps global tag", {dp("example.com", std::nullopt, 7)}, "bob@example.com", 5, 7},
      {"recipient domain in capitals", {dp("example.com", 2, 4)}, "Bob@EXAMPLE.Com", 2, 4},
      {"override domain in capitals", {dp("Example.COM", 2, 4)}, "bob@example.com", 2, 4},
      {"first match wins", {dp("example.com", 1, 2), dp("EXAMPLE.com", 3, 4)}, "bob@example.com", 1, 2},
      {"first match ends the walk even when it sets nothing",
       {dp("other.org", 7, 8), dp("example.com", std::nullopt, std::nullopt), dp("example.com", 1, 2)},
       "bob@example.com",
       5,
       9},
      {"other domain", {dp("other.org", 1, 2)}, "bob@example.com", 5, 9},
      {"no @ uses the global pair", {dp("example.com", 1, 2), dp("", 3, 4)}, "example.com", 5, 9},
      {"nothing after @ uses the global pair", {dp("", 3, 4)}, "bob@", 5, 9},
      {"domain after the last @", {dp("c.example", 1, 2)}, "a@b@c.example", 1, 2},
      {"subdomain is a different domain", {dp("example.com", 1, 2)}, "bob@mail.example.com", 5, 9},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.DomainOverrides = c.overrides;
    f.build();
    auto t = f.engine->thresholds(c.recipient);
    EXPECT_EQ(t.tag, c.tag) << c.name;
    EXPECT_EQ(t.quarantine, c.quar) << c.name;
  }
  // The thresholds in force are the ones applied at end of message.
  Fixture f;
  f.cfg.DomainOverrides = {dp("example.com", 1, 2)};
  f.cls->score.Total = 1.5;
  f.build();
  EXPECT_EQ(f.eom("carol@Example.com").action, "tag");
  EXPECT_EQ(f.eom("carol@other.org").action, "accept");
}

TEST(PolicyFailSafe, CollaboratorErrors) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arm;
    std::function<ports::Evaluation(Fixture&)> run;
    std::string stage, error, subject;
    std::vector<std::string> counted;  // resolutions counted before the failure
  };
  const base::Error cause("connection refused");
  std::vector<Case> cases = {
      {"resolve at MAIL",
       [&](Fixture& f) { f.rep->err = cause; },
       [](Fixture& f) { return f.mail(); },
       "mail",
       "EvaluateMail: reputation resolve: connection refused",
       "",
       {}},
      {"resolve at RCPT",
       [&](Fixture& f) { f.rep->err = cause; },
       [](Fixture& f) { return f.rcpt(); },
       "rcpt",
       "EvaluateRcpt: reputation resolve: connection refused",
       "",
       {}},
      {"greylist check",
       [&](Fixture& f) { f.grey->err = cause; },
       [](Fixture& f) { return f.rcpt(); },
       "rcpt",
       "EvaluateRcpt: greylist check: connection refused",
       "",
       {"unknown"}},
      {"greylist check for a watched sender",
       [&](Fixture& f) {
         f.rep->in_force = entry(5, "watch", "global");
         f.grey->err = cause;
       },
       [](Fixture& f) { return f.rcpt(); },
       "rcpt",
       "EvaluateRcpt: greylist check: connection refused",
       "",
       {"watch"}},
      {"classifier",
       [&](Fixture& f) { f.cls->err = cause; },
       [](Fixture& f) { return f.eom(); },
       "eom",
       "EvaluateMessage: classifier score: connection refused",
       "Cheap pills",
       {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arm(f);
    f.build();
    auto ev = c.run(f);
    EXPECT_EQ(ev.action, "tempfail") << c.name;
    ASSERT_TRUE(ev.error.has_value()) << c.name;
    EXPECT_EQ(ev.error->text(), c.error) << c.name;
    ASSERT_NE(ev.error->cause(), nullptr) << c.name;
    EXPECT_EQ(ev.error->cause()->text(), "connection refused") << c.name;

    const auto& dec = ev.decision;
    EXPECT_EQ(dec.Stage, c.stage) << c.name;
    EXPECT_EQ(dec.Action, "tempfail") << c.name;
    EXPECT_EQ(dec.Verdict, "unknown") << c.name;
    EXPECT_EQ(dec.ReasonCode, "internal_error") << c.name;
    EXPECT_EQ(dec.ReasonText, "internal error; deferred (fail-safe)") << c.name;
    EXPECT_TRUE(dec.Refs.empty()) << c.name;
    EXPECT_EQ(dec.GreylistState, "") << c.name;
    EXPECT_EQ(dec.Score, 0) << c.name;
    EXPECT_EQ(dec.Subject, c.subject) << c.name;
    EXPECT_EQ(dec.Sender, "Alice@Spam.Example") << c.name;
    EXPECT_EQ(dec.ClientIP, "192.0.2.55") << c.name;

    ASSERT_EQ(f.decisions->rows.size(), 1u) << c.name;
    EXPECT_EQ(f.decisions->rows[0].ReasonCode, "internal_error") << c.name;
    EXPECT_EQ(f.decisions->rows[0].Stage, c.stage) << c.name;

    ASSERT_EQ(f.log->Lines().size(), 1u) << c.name;
    EXPECT_EQ(f.log->Lines()[0].first, ports::LogLevel::Error) << c.name;
    EXPECT_EQ(f.log->Lines()[0].second, c.error) << c.name;
    EXPECT_EQ(f.rec->Lookups(), c.counted) << c.name;
  }
}

TEST(PolicyFailSafe, ExpiredDeadline) {
  // The stage limit has run out: the lookup fails with the context's error,
  // and the fail-safe row is still written, under a short deadline of its own.
  for (bool at_mail : {true, false}) {
    Fixture f;
    f.build();
    auto [ctx, cancel] = base::Context::with_timeout(base::Context(), -1s);
    auto t0 = base::Context::Clock::now();
    auto ev = at_mail ? f.engine->EvaluateMail(ctx, envelope())
                      : f.engine->EvaluateRcpt(ctx, envelope("bob@example.com"), kRcptNow);
    cancel();
    EXPECT_EQ(ev.action, "tempfail");
    ASSERT_TRUE(ev.error.has_value());
    EXPECT_TRUE(ev.error->is(base::ErrorKind::DeadlineExceeded));
    EXPECT_EQ(ev.error->text(),
              std::string(at_mail ? "EvaluateMail: reputation resolve: " : "EvaluateRcpt: reputation resolve: ") +
                  "context deadline exceeded");
    EXPECT_EQ(ev.decision.ReasonCode, "internal_error");
    ASSERT_EQ(f.decisions->rows.size(), 1u);
    EXPECT_EQ(f.decisions->rows[0].ReasonCode, "internal_error");
    ASSERT_EQ(f.decisions->deadlines.size(), 1u);
    ASSERT_TRUE(f.decisions->deadlines[0].has_value());
    EXPECT_GT(*f.decisions->deadlines[0], t0 + 500ms);
    EXPECT_LE(*f.decisions->deadlines[0], base::Context::Clock::now() + 1s);
    ASSERT_EQ(f.log->Lines().size(), 1u);
    EXPECT_EQ(f.log->Lines()[0].second, ev.error->text());
  }
}

// A stage cancelled because the daemon stops: nothing more is written, also
// when the cancel comes while the row is being written.
TEST(PolicyFailSafe, CancelledStageWritesNothingMore) {
  Fixture f;
  f.build();
  auto [ctx, cancel] = base::Context::with_cancel(base::Context());
  cancel();
  auto ev = f.engine->EvaluateMail(ctx, envelope());
  EXPECT_EQ(ev.action, "tempfail");
  EXPECT_EQ(f.decisions->attempts, 1);
  EXPECT_TRUE(f.decisions->rows.empty());
}

TEST(PolicyRecord, WrittenUnderTheCallersContext) {
  Fixture f;
  f.build();
  auto [ctx, cancel] = base::Context::with_timeout(base::Context(), 1h);
  f.engine->EvaluateMail(ctx, envelope());
  f.engine->EvaluateRcpt(ctx, envelope("bob@example.com"), kRcptNow);
  d::Message m;
  m.Envelope = envelope("bob@example.com");
  f.engine->EvaluateMessage(ctx, m);
  cancel();
  ASSERT_EQ(f.decisions->deadlines.size(), 3u);
  for (const auto& dl : f.decisions->deadlines) EXPECT_EQ(dl, ctx.deadline());

  // With less time left than a row write may take, the row gets that much.
  auto [late, late_cancel] = base::Context::with_timeout(base::Context(), 100ms);
  auto t0 = base::Context::Clock::now();
  f.engine->EvaluateMail(late, envelope());
  late_cancel();
  ASSERT_EQ(f.decisions->deadlines.size(), 4u);
  ASSERT_TRUE(f.decisions->deadlines[3].has_value());
  EXPECT_GT(*f.decisions->deadlines[3], t0 + 500ms);
  EXPECT_EQ(f.decisions->rows.size(), 4u);
}

TEST(PolicyRecord, FailedWriteOnlyWarns) {
  Fixture f;
  f.rep->in_force = entry(7, "deny", "global");
  f.decisions->err = base::Error("disk full");
  f.build();
  auto ev = f.mail();
  EXPECT_FALSE(ev.error.has_value());
  EXPECT_EQ(ev.action, "reject");
  EXPECT_EQ(ev.decision.ReasonCode, "global_deny");
  EXPECT_EQ(ev.decision.Refs.at("entry"), "7");
  ASSERT_EQ(f.log->Lines().size(), 1u);
  EXPECT_EQ(f.log->Lines()[0].first, ports::LogLevel::Warn);
  EXPECT_EQ(f.log->Lines()[0].second, "policy: record decision (stage=mail action=reject): disk full");

  // After a fail-safe the failed write is not logged.
  Fixture g;
  g.rep->err = base::Error("boom");
  g.decisions->err = base::Error("disk full");
  g.build();
  auto ev2 = g.mail();
  EXPECT_EQ(ev2.action, "tempfail");
  ASSERT_EQ(g.log->Lines().size(), 1u);
  EXPECT_EQ(g.log->Lines()[0].second, "EvaluateMail: reputation resolve: boom");
}

TEST(PolicyRecord, WithoutRepositoryOrLogger) {
  auto rep = std::make_shared<FakeReputation>();
  auto grey = std::make_shared<FakeGreylist>();
  auto cls = std::make_shared<FakeClassifier>();
  auto engine = policy::New(rep, grey, cls, nullptr, {}, nullptr, {policy::WithRecorder(nullptr)});
  rep->in_force = entry(7, "allow", "global");
  auto ev = engine->EvaluateMail(base::Context(), envelope());
  EXPECT_EQ(ev.action, "accept");
  EXPECT_FALSE(ev.error.has_value());
  rep->err = base::Error("boom");
  ev = engine->EvaluateRcpt(base::Context(), envelope("bob@example.com"), kRcptNow);
  EXPECT_EQ(ev.action, "tempfail");
  EXPECT_EQ(ev.decision.CreatedAt, kRcptNow);
  // The default clock is the system clock.
  const Time before = Time::now();
  d::Message m;
  auto eom = engine->EvaluateMessage(base::Context(), m);
  EXPECT_GE(eom.decision.CreatedAt, before);
  EXPECT_LE(eom.decision.CreatedAt, Time::now());
}

TEST(PolicyVocabulary, RetryDelayRounding) {
  struct Case {
    Duration d;
    std::string want;
  };
  std::vector<Case> cases = {
      {0s, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {45400ms, "45s"},
      {59600ms, "1m0s"},
      {60s, "1m0s"},
      {90500ms, "1m31s"},
      {-1500ms, "-2s"},
      {8h, "8h0m0s"},
      // Rounding up from the largest duration would overflow: it stays as it is.
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::retry_delay_text(c.d), c.want) << c.d.count();
}

TEST(PolicyVocabulary, Pieces) {
  EXPECT_EQ(policy::scope_text("recipient"), "recipient-scoped");
  EXPECT_EQ(policy::scope_text("recipient_domain"), "recipient-domain-scoped");
  EXPECT_EQ(policy::scope_text("global"), "global");
  EXPECT_EQ(policy::scope_text("tenant"), "global");
  EXPECT_EQ(policy::reasons_suffix({}), "");
  EXPECT_EQ(policy::reasons_suffix({"a"}), " \xe2\x80\x94 a");
  EXPECT_TRUE(policy::equal_fold("Example.COM", "example.com"));
  EXPECT_FALSE(policy::equal_fold("example.com", "example.co"));
  auto e = entry(1, "deny", "global", "", "\xe3\x80\x80 pasted \xc2\xa0");
  EXPECT_EQ(policy::evidence_text(e), "pasted");
}
