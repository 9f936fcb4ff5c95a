/*
 * Drives the policy engine through its three stage evaluations (MAIL, RCPT and end of message) and
 * its per-domain thresholds, fail-safe answers, row deadlines and handling of unwritten rows.
 * Fakes for reputation, greylist, classifier and decision repository record what they are handed,
 * and a Fixture wires them into policy::New with a capturing logger and recorder and a fixed
 * clock. Tests set Cfg before Build, which hands it to policy::New. The fakes are shared pointers,
 * so a test can still re-arm them after Build. Each check compares the returned Decision with the
 * row the repository kept, the log lines and the recorder's counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.hpp"
#include "policy/policy.hpp"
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

// Fixed time the injected clock returns; MAIL and end-of-message decisions carry it as CreatedAt.
// RcptNow differs from it, so a test can tell which time a RCPT decision took.
const Time ClockNow = Time::FromUnix(1'800'000'000, 0, 3600);
const Time RcptNow = Time::FromUnix(1'800'000'123);

using Deadline = std::optional<base::Context::Clock::time_point>;

// Every fake fails with the context's own error once it has ended, as the
// store's repositories do under an expired stage limit. With Block set it
// waits for that, as a query on a frozen database does; Seen keeps the
// deadline of every context it was handed, Entered when it was handed it.
struct Waits {
  bool Block = false;
  std::vector<Deadline> Seen;
  std::vector<base::Context::Clock::time_point> Entered;
  // Takes the time before any wait, so Entered bounds from below how much of the stage was left at
  // the call. The result is ctx.Err(), so with Block unset an unended context lets the fake go on
  // to its configured answer.
  std::optional<base::Error> Enter(const base::Context& ctx) {
    Entered.push_back(base::Context::Clock::now());
    Seen.push_back(ctx.Deadline());
    if (Block) ctx.Wait();
    return ctx.Err();
  }
};

// Checks in a fixed order: the context's error first, then Err, then InForce. The call is logged
// before that, so even a call under an ended context shows in Calls.
class FakeReputation : public ports::ReputationService, public Waits {
 public:
  std::optional<d::ReputationEntry> InForce;
  std::optional<base::Error> Err;
  std::vector<std::pair<d::SenderID, std::string>> Calls;
  base::Result<std::optional<d::ReputationEntry>> Resolve(const base::Context& ctx, const d::SenderID& s,
                                                          std::string_view r) override {
    // The second element is the recipient; MAIL passes it empty and RCPT passes the envelope's
    // recipient.
    Calls.emplace_back(s, std::string(r));
    if (auto e = Enter(ctx)) return base::Fail(*e);
    if (Err) return base::Fail(*Err);
    return InForce;
  }
  // Echoes the entry back; the policy tests never check writes.
  base::Result<d::ReputationEntry> Set(const base::Context&, const d::ReputationEntry& e) override { return e; }
};

// Same order as FakeReputation: log the key and time, then fail on the context or Err, then return
// the configured Result.
class FakeGreylist : public ports::GreylistService, public Waits {
 public:
  d::GreylistResult Result;
  std::optional<base::Error> Err;
  std::vector<std::pair<d::GreylistKey, Time>> Calls;
  base::Result<d::GreylistResult> Check(const base::Context& ctx, const d::GreylistKey& k, Time now) override {
    Calls.emplace_back(k, now);
    if (auto e = Enter(ctx)) return base::Fail(*e);
    if (Err) return base::Fail(*Err);
    return Result;
  }
};

// Scores without looking at the context unless told to wait for it.
class FakeClassifier : public ports::Classifier, public Waits {
 public:
  d::ClassifierScore Result;
  std::optional<base::Error> Err;
  int Calls = 0;
  base::Status Reload(const base::Context&) override { return {}; }
  base::Result<d::ClassifierScore> Score(const base::Context& ctx, const d::Message&) override {
    ++Calls;
    // Enter still records Seen and Entered, which the deadline tests read, but its error only
    // counts when Block is set. So an ended context alone does not stop a score.
    if (auto e = Enter(ctx); e && Block) return base::Fail(*e);
    if (Err) return base::Fail(*Err);
    return Result;
  }
};

// Keeps rows in memory; the read methods return every row unfiltered, and CountSince always fails.
class FakeDecisions : public ports::DecisionRepo {
 public:
  base::Result<ports::DecisionCounts> CountSince(const base::Context&, Time) override { return base::Fail("not used"); }
  std::vector<d::Decision> Rows;
  std::vector<Deadline> Deadlines;
  std::optional<base::Error> Err;
  int Attempts = 0;
  base::Result<std::vector<d::Decision>> ListByRecipient(const base::Context&, std::string_view, Time,
                                                         int64_t) override {
    return Rows;
  }
  // Attempts and Deadlines are taken before any failure, so a row lost to an ended context or to
  // Err still shows as one attempt with the deadline it was given. Rows grows only on success.
  base::Status Record(const base::Context& ctx, const d::Decision& dec) override {
    ++Attempts;
    Deadlines.push_back(ctx.Deadline());
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (Err) return base::Fail(*Err);
    Rows.push_back(dec);
    return {};
  }
  base::Result<std::vector<d::Decision>> Search(const base::Context&, const ports::DecisionFilter&) override {
    return Rows;
  }
};

// Builds a human-sourced entry with confidence 1 about the domain spam.example. Verdict and scope
// kind are given as their text forms. The scope value is left empty for global entries.
d::ReputationEntry Entry(int64_t id, std::string verdict, std::string kind, std::string value = "",
                         std::string evidence = "seen in spam trap") {
  d::ReputationEntry e;
  e.ID = id;
  e.SubjectType = d::SubjectType::Domain;
  e.SubjectValue = "spam.example";
  e.Verdict = qvtest::As<d::Verdict>(verdict);
  e.Scope = d::Scope{qvtest::As<d::ScopeKind>(kind), std::move(value)};
  e.Source = d::Source::Human;
  e.Confidence = 1.0;
  e.Evidence = std::move(evidence);
  return e;
}

// Default envelope; an empty recipient is what a MAIL-stage evaluation sees. MailFrom is mixed
// case so tests can see that the sender is passed on as given.
d::Envelope Envelope(std::string recipient = "") {
  d::Envelope env;
  env.ClientIP = *base::ParseIp("192.0.2.55");
  env.ClientNet24 = "192.0.2.0/24";
  env.Helo = "mx.spam.example";
  env.MailFrom = "Alice@Spam.Example";
  env.SenderDomain = "spam.example";
  env.Recipient = std::move(recipient);
  env.QueueID = "4ABC123";
  return env;
}

struct Fixture {
  std::shared_ptr<FakeReputation> Rep = std::make_shared<FakeReputation>();
  std::shared_ptr<FakeGreylist> Grey = std::make_shared<FakeGreylist>();
  std::shared_ptr<FakeClassifier> Cls = std::make_shared<FakeClassifier>();
  std::shared_ptr<FakeDecisions> Decisions = std::make_shared<FakeDecisions>();
  std::shared_ptr<CaptureLogger> Log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> Rec = std::make_shared<CaptureRecorder>();
  policy::PolicyConfig Cfg;
  std::shared_ptr<policy::Engine> Engine;

  // Injects the capturing recorder and a clock fixed at ClockNow; without the WithClock option the
  // engine uses the system clock, as WithoutRepositoryOrLogger shows.
  Fixture& Build() {
    Engine = policy::New(Rep, Grey, Cls, Decisions, Cfg, Log,
                         {policy::WithRecorder(Rec), policy::WithClock([] { return ClockNow; })});
    return *this;
  }
  ports::Evaluation Mail(const d::Envelope& env = Envelope()) { return Engine->EvaluateMail(base::Context(), env); }
  // RCPT takes its time as an argument rather than from the clock, so decisions made here carry
  // RcptNow.
  ports::Evaluation Rcpt(const d::Envelope& env = Envelope("bob@example.com")) {
    return Engine->EvaluateRcpt(base::Context(), env, RcptNow);
  }
  ports::Evaluation Eom(std::string recipient = "bob@example.com", std::string subject = "Cheap pills") {
    d::Message m;
    m.Envelope = Envelope(std::move(recipient));
    m.Subject = std::move(subject);
    return Engine->EvaluateMessage(base::Context(), m);
  }
};

// The evaluation succeeded and the row
// written is the decision returned.
void ExpectRecorded(const Fixture& f, const ports::Evaluation& ev, const std::string& what) {
  EXPECT_FALSE(ev.Error.has_value()) << what;
  // ASSERT rather than EXPECT, so the check stops before Rows[0] is read from an empty vector.
  ASSERT_EQ(f.Decisions->Rows.size(), 1u) << what;
  const auto& row = f.Decisions->Rows[0];
  EXPECT_EQ(row.Action, ev.Decision.Action) << what;
  EXPECT_EQ(row.ReasonText, ev.Decision.ReasonText) << what;
  EXPECT_EQ(row.Refs, ev.Decision.Refs) << what;
  EXPECT_EQ(row.CreatedAt, ev.Decision.CreatedAt) << what;
}

using Refs = d::TextMap;

// The deadline a collaborator was handed leaves the stage's row its reserve:
// a fifth of what was left when the evaluation started, at most a second.
// At most the stage's whole limit was left then, and at least what was left
// when the collaborator was entered, however long the machine took to get
// there.
void ExpectReserve(base::Context::Clock::time_point work, base::Context::Clock::time_point stage,
                   std::chrono::nanoseconds limit, base::Context::Clock::time_point entered) {
  // Lower bound: at most the whole limit was left at the start, so the reserve is at most min(1s,
  // limit/5). With a limit of 4s, the work deadline is no earlier than stage − 0.8s.
  EXPECT_GE(work, stage - std::min<std::chrono::nanoseconds>(1s, limit / 5));
  // Upper bound: at least stage − entered was left at the start. If the collaborator was entered
  // with 3.9s left, the reserve is at least 0.78s, so the work deadline is no later than stage −
  // 0.78s.
  EXPECT_LE(work, stage - std::min<std::chrono::nanoseconds>(1s, (stage - entered) / 5));
}

// The outcome a table row c expects, for rows with Name, Action, Verdict,
// Code, Text and Refs.
template <class Case>
void ExpectOutcome(const d::Decision& dec, const Case& c) {
  EXPECT_EQ(dec.Action, c.Action) << c.Name;
  EXPECT_EQ(dec.Verdict, c.Verdict) << c.Name;
  EXPECT_EQ(dec.ReasonCode, c.Code) << c.Name;
  EXPECT_EQ(dec.ReasonText, c.Text) << c.Name;
  EXPECT_EQ(dec.Refs, c.Refs) << c.Name;
}

}  // namespace

TEST(PolicyEvaluateMail, Outcomes) {
  struct Case {
    std::string Name;
    std::optional<d::ReputationEntry> E;
    std::string Action, Verdict, Code, Text;
    d::TextMap Refs;
    std::string Counted;
  };
  // Refs of a global entry carry no scope_value key.
  const Refs global7{{"entry", "7"}, {"scope", "global"}, {"source", "human"}};
  // Counted is the label the recorder's lookup count gets. In "deny of another scope" it is deny
  // even though the decision is unknown: the lookup is counted by the entry's verdict, while MAIL
  // acts only on global entries.
  std::vector<Case> cases = {
      {"none",
       std::nullopt,
       "accept",
       "unknown",
       "no_global_verdict",
       "no global verdict; continue to RCPT",
       {},
       "unknown"},
      {"global deny", Entry(7, "deny", "global"), "reject", "deny", "global_deny",
       "rejected: sender on global deny-list (seen in spam trap)", global7, "deny"},
      {"global deny, evidence trimmed", Entry(7, "deny", "global", "", " \t seen in spam trap \n"), "reject", "deny",
       "global_deny", "rejected: sender on global deny-list (seen in spam trap)", global7, "deny"},
      {"global deny, blank evidence", Entry(7, "deny", "global", "", " \xc2\xa0\t "), "reject", "deny", "global_deny",
       "rejected: sender on global deny-list (no evidence recorded)", global7, "deny"},
      {"global allow", Entry(7, "allow", "global"), "accept", "allow", "allow_listed", "global allow-listed sender",
       global7, "allow"},
      {"global watch", Entry(7, "watch", "global"), "accept", "watch", "watched",
       "sender on global watch-list; continue to RCPT", global7, "watch"},
      {"unknown verdict",
       Entry(7, "unknown", "global"),
       "accept",
       "unknown",
       "no_global_verdict",
       "no global verdict; continue to RCPT",
       {},
       "unknown"},
      {"deny of another scope",
       Entry(7, "deny", "recipient_domain", "example.com"),
       "accept",
       "unknown",
       "no_global_verdict",
       "no global verdict; continue to RCPT",
       {},
       "deny"},
  };
  // A fresh Fixture per case, so rows, calls and log lines never carry over between cases.
  for (const auto& c : cases) {
    Fixture f;
    f.Rep->InForce = c.E;
    f.Build();
    auto ev = f.Mail();
    ExpectRecorded(f, ev, c.Name);
    const auto& dec = ev.Decision;
    ExpectOutcome(dec, c);
    EXPECT_EQ(dec.Stage, "mail") << c.Name;
    EXPECT_EQ(dec.GreylistState, "") << c.Name;
    // A successful MAIL records exactly one lookup, labelled with the verdict of the entry found,
    // or unknown when none is found.
    EXPECT_EQ(f.Rec->Lookups(), std::vector<std::string>{c.Counted}) << c.Name;
    // Only global entries can be in force at MAIL: the recipient is empty.
    ASSERT_EQ(f.Rep->Calls.size(), 1u);
    EXPECT_EQ(f.Rep->Calls[0].first.Address, "Alice@Spam.Example");
    EXPECT_EQ(f.Rep->Calls[0].first.Domain, "spam.example");
    EXPECT_EQ(f.Rep->Calls[0].second, "");
    EXPECT_TRUE(f.Grey->Calls.empty());
  }
}

TEST(PolicyEvaluateMail, BaseFields) {
  Fixture f;
  f.Build();
  auto env = Envelope();
  env.Recipient = "";
  env.QueueID = "";
  auto dec = f.Mail(env).Decision;
  // ID and Score stay 0, Subject stays empty at MAIL, and QueueID and Recipient pass through even
  // when empty.
  EXPECT_EQ(dec.ID, 0);
  EXPECT_EQ(dec.QueueID, "");
  EXPECT_EQ(dec.Recipient, "");
  EXPECT_EQ(dec.Sender, "Alice@Spam.Example");
  EXPECT_EQ(dec.Subject, "");
  EXPECT_EQ(dec.ClientIP, "192.0.2.55");
  EXPECT_EQ(dec.Score, 0);
  EXPECT_EQ(dec.CreatedAt, ClockNow);
  // Every recorder call at MAIL is a lookup count; nothing else is recorded on this path.
  EXPECT_EQ(f.Rec->Calls(), static_cast<int>(f.Rec->Lookups().size()));
}

TEST(PolicyEvaluate, ClientIPText) {
  struct Case {
    std::optional<std::string> Ip;
    std::string Want;
  };
  // IPv6 text comes out in compressed form, and a default-constructed address renders as "invalid
  // IP" instead of failing the evaluation.
  std::vector<Case> cases = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {std::nullopt, "invalid IP"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Build();
    auto env = Envelope();
    env.ClientIP = c.Ip ? *base::ParseIp(*c.Ip) : base::IpAddr{};
    EXPECT_EQ(f.Mail(env).Decision.ClientIP, c.Want);
  }
}

TEST(PolicyEvaluateRcpt, ListOutcomes) {
  struct Case {
    std::string Name;
    d::ReputationEntry E;
    std::string Action, Verdict, Code, Text;
    d::TextMap Refs;
  };
  // At RCPT every deny, global ones included, has code scoped_deny and names its scope in the
  // text. An allow names its scope in parentheses. Only non-global scopes add scope_value to Refs.
  std::vector<Case> cases = {
      {"recipient-scoped deny", Entry(3, "deny", "recipient", "bob@example.com"), "reject", "deny", "scoped_deny",
       "rejected: sender on recipient-scoped deny-list (seen in spam trap)",
       Refs{{"entry", "3"}, {"scope", "recipient"}, {"source", "human"}, {"scope_value", "bob@example.com"}}},
      {"recipient-domain deny, blank evidence", Entry(3, "deny", "recipient_domain", "example.com", "   "), "reject",
       "deny", "scoped_deny", "rejected: sender on recipient-domain-scoped deny-list (no evidence recorded)",
       Refs{{"entry", "3"}, {"scope", "recipient_domain"}, {"source", "human"}, {"scope_value", "example.com"}}},
      {"global deny", Entry(3, "deny", "global"), "reject", "deny", "scoped_deny",
       "rejected: sender on global deny-list (seen in spam trap)",
       Refs{{"entry", "3"}, {"scope", "global"}, {"source", "human"}}},
      {"recipient allow", Entry(4, "allow", "recipient", "bob@example.com"), "accept", "allow", "allow_listed",
       "allow-listed sender (recipient-scoped)",
       Refs{{"entry", "4"}, {"scope", "recipient"}, {"source", "human"}, {"scope_value", "bob@example.com"}}},
      {"recipient-domain allow", Entry(4, "allow", "recipient_domain", "example.com"), "accept", "allow",
       "allow_listed", "allow-listed sender (recipient-domain-scoped)",
       Refs{{"entry", "4"}, {"scope", "recipient_domain"}, {"source", "human"}, {"scope_value", "example.com"}}},
      {"global allow", Entry(4, "allow", "global"), "accept", "allow", "allow_listed", "allow-listed sender (global)",
       Refs{{"entry", "4"}, {"scope", "global"}, {"source", "human"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Rep->InForce = c.E;
    f.Build();
    auto ev = f.Rcpt();
    ExpectRecorded(f, ev, c.Name);
    const auto& dec = ev.Decision;
    ExpectOutcome(dec, c);
    EXPECT_EQ(dec.GreylistState, "") << c.Name;
    EXPECT_EQ(dec.Stage, "rcpt") << c.Name;
    EXPECT_EQ(dec.Recipient, "bob@example.com") << c.Name;
    EXPECT_EQ(dec.CreatedAt, RcptNow) << c.Name;
    EXPECT_TRUE(f.Grey->Calls.empty()) << c.Name << ": a list entry decides without greylisting";
    ASSERT_EQ(f.Rep->Calls.size(), 1u);
    // At RCPT the recipient is passed to Resolve, so recipient and recipient-domain entries can be
    // in force.
    EXPECT_EQ(f.Rep->Calls[0].second, "bob@example.com");
  }
}

TEST(PolicyEvaluateRcpt, GreylistOutcomes) {
  struct Case {
    std::string Name;
    std::optional<d::ReputationEntry> E;
    bool Allow;
    Duration RetryAfter;
    int64_t Passes;
    std::string Action, Verdict, Code, Text, State;
    d::TextMap Refs;
  };
  const Refs watch5{{"entry", "5"}, {"scope", "global"}, {"source", "human"}};
  // Passing gives state "passed:N" with the fake's pass count, and deferring gives "deferred". The
  // retry delay is rounded to whole seconds, so 45.4s gives 45s, 59.6s gives 1m0s and 29.5s gives
  // 30s. A watch entry sets verdict watch and its Refs; an unknown entry adds no Refs.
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
      {"pass, watched", Entry(5, "watch", "global"), true, 0s, 1, "accept", "watch", "greylist_pass",
       "greylist passed; continue to content classification", "passed:1", watch5},
      {"pass, unknown entry",
       Entry(5, "unknown", "global"),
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
      {"defer, watched", Entry(5, "watch", "global"), false, 30s, 0, "tempfail", "watch", "greylist_defer",
       "greylisted, will accept on retry after 30s", "deferred", watch5},
      {"pass, recipient-scoped watch", Entry(6, "watch", "recipient", "bob@example.com"), true, 0s, 2, "accept",
       "watch", "greylist_pass", "greylist passed; continue to content classification", "passed:2",
       Refs{{"entry", "6"}, {"scope", "recipient"}, {"source", "human"}, {"scope_value", "bob@example.com"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Rep->InForce = c.E;
    // Fields are given in the struct's order: Allow and RetryAfter, then RcptNow and the pass
    // count.
    f.Grey->Result = d::GreylistResult{c.Allow, c.RetryAfter, RcptNow, c.Passes};
    f.Build();
    auto ev = f.Rcpt();
    ExpectRecorded(f, ev, c.Name);
    const auto& dec = ev.Decision;
    ExpectOutcome(dec, c);
    EXPECT_EQ(dec.GreylistState, c.State) << c.Name;
    ASSERT_EQ(f.Grey->Calls.size(), 1u) << c.Name;
    // The greylist key is the client's /24 network, the sender domain and the recipient.
    EXPECT_EQ(f.Grey->Calls[0].first, (d::GreylistKey{"192.0.2.0/24", "spam.example", "bob@example.com"}));
    EXPECT_EQ(f.Grey->Calls[0].second, RcptNow);
  }
}

// An empty MAIL FROM is still looked up, with an empty address, and then greylisted with an empty
// sender domain. The lookup is counted as unknown.
TEST(PolicyEvaluateRcpt, NullSenderGoesToGreylisting) {
  Fixture f;
  f.Grey->Result.Allow = false;
  f.Grey->Result.RetryAfter = 60s;
  f.Build();
  auto env = Envelope("bob@example.com");
  env.MailFrom = "";
  env.SenderDomain = "";
  auto ev = f.Rcpt(env);
  EXPECT_EQ(ev.Decision.ReasonCode, "greylist_defer");
  ASSERT_EQ(f.Grey->Calls.size(), 1u);
  EXPECT_EQ(f.Grey->Calls[0].first.SenderDomain, "");
  EXPECT_EQ(f.Rep->Calls[0].first.Address, "");
  EXPECT_EQ(f.Rec->Lookups(), std::vector<std::string>{"unknown"});
}

TEST(PolicyEvaluateMessage, Thresholds) {
  struct Case {
    std::string Name;
    double Total;
    std::vector<std::string> Reasons;
    std::string Action, Code, Text;
  };
  // Defaults are tag 5 and quarantine 9, and both thresholds are inclusive. The shown score is
  // rounded to one decimal, but the action follows the raw total: 8.99 shows as 9.0 yet only tags,
  // and −1.25 shows as −1.2. Reasons are appended to tag and quarantine texts only; clean mail
  // drops them.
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
    f.Cls->Result.Total = c.Total;
    f.Cls->Result.Reasons = c.Reasons;
    f.Build();
    auto ev = f.Eom();
    ExpectRecorded(f, ev, c.Name);
    const auto& dec = ev.Decision;
    EXPECT_EQ(dec.Action, c.Action) << c.Name;
    EXPECT_EQ(dec.ReasonCode, c.Code) << c.Name;
    EXPECT_EQ(dec.ReasonText, c.Text) << c.Name;
    EXPECT_EQ(dec.Verdict, "unknown") << c.Name;
    // Score keeps the classifier's raw total, not the rounded figure in the text.
    EXPECT_EQ(dec.Score, c.Total) << c.Name;
    EXPECT_EQ(dec.Stage, "eom") << c.Name;
    EXPECT_EQ(dec.Subject, "Cheap pills") << c.Name;
    EXPECT_EQ(dec.QueueID, "4ABC123") << c.Name;
    EXPECT_EQ(dec.CreatedAt, ClockNow) << c.Name;
    EXPECT_TRUE(dec.Refs.empty()) << c.Name;
  }
}

TEST(PolicyEvaluateMessage, ScoreRefs) {
  Fixture f;
  f.Cls->Result.Total = 4;
  // Each component becomes a Ref named "component:<name>" with two decimals, so 0.456 gives "0.46"
  // and 0 gives "0.00".
  f.Cls->Result.Components = {{"rules", 3.5}, {"statistical", 0.456}, {"embedding", 0}};
  f.Build();
  auto dec = f.Eom().Decision;
  EXPECT_EQ(dec.Refs,
            (Refs{{"component:rules", "3.50"}, {"component:statistical", "0.46"}, {"component:embedding", "0.00"}}));
}

TEST(PolicyEvaluateMessage, QuarantineAtOrBelowTagQuarantinesEverythingAboveIt) {
  Fixture f;
  f.Cfg.TagThreshold = 6;
  f.Cfg.QuarantineThreshold = 4;
  f.Build();
  // The quarantine test comes before the tag test, so with quarantine 4 below tag 6 every total
  // from 4 up quarantines and the tag band is never reached. One engine serves all totals because
  // only the shared classifier fake changes.
  for (double total : {4.0, 5.0, 7.0}) {
    f.Cls->Result.Total = total;
    EXPECT_EQ(f.Eom().Decision.Action, "quarantine") << total;
  }
  f.Cls->Result.Total = 3.9;
  EXPECT_EQ(f.Eom().Decision.Action, "accept");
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
    std::string Name;
    std::vector<policy::DomainPolicy> Overrides;
    std::string Recipient;
    double Tag, Quar;
  };
  // The domain is taken after the last '@' and compared case-insensitively with override domains.
  // The first match ends the search, even one that sets neither threshold, and unset fields fall
  // back to the global pair. An address with no '@' or nothing after it uses the global pair and
  // never matches an empty override domain. Subdomains do not match.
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
    f.Cfg.DomainOverrides = c.Overrides;
    f.Build();
    auto t = f.Engine->Thresholds(c.Recipient);
    EXPECT_EQ(t.Tag, c.Tag) << c.Name;
    EXPECT_EQ(t.Quarantine, c.Quar) << c.Name;
  }
  // The thresholds in force are the ones applied at end of message.
  Fixture f;
  f.Cfg.DomainOverrides = {dp("example.com", 1, 2)};
  f.Cls->Result.Total = 1.5;
  f.Build();
  // The override gives example.com tag 1 and quarantine 2, so a total of 1.5 tags. The same total
  // under the global tag 5 for other.org is accepted.
  EXPECT_EQ(f.Eom("carol@Example.com").Decision.Action, "tag");
  EXPECT_EQ(f.Eom("carol@other.org").Decision.Action, "accept");
}

TEST(PolicyFailSafe, CollaboratorErrors) {
  struct Case {
    std::string Name;
    std::function<void(Fixture&)> Arm;
    std::function<ports::Evaluation(Fixture&)> Run;
    std::string Stage, Error, Subject;
    std::vector<std::string> Counted;  // resolutions counted before the failure
  };
  const base::Error cause("connection refused");
  // Counted lists the lookups recorded before the failure. A failed resolve records none; a failed
  // greylist check has already counted the resolved verdict.
  std::vector<Case> cases = {
      {"resolve at MAIL",
       [&](Fixture& f) { f.Rep->Err = cause; },
       [](Fixture& f) { return f.Mail(); },
       "mail",
       "EvaluateMail: reputation resolve: connection refused",
       "",
       {}},
      {"resolve at RCPT",
       [&](Fixture& f) { f.Rep->Err = cause; },
       [](Fixture& f) { return f.Rcpt(); },
       "rcpt",
       "EvaluateRcpt: reputation resolve: connection refused",
       "",
       {}},
      {"greylist check",
       [&](Fixture& f) { f.Grey->Err = cause; },
       [](Fixture& f) { return f.Rcpt(); },
       "rcpt",
       "EvaluateRcpt: greylist check: connection refused",
       "",
       {"unknown"}},
      {"greylist check for a watched sender",
       [&](Fixture& f) {
         f.Rep->InForce = Entry(5, "watch", "global");
         f.Grey->Err = cause;
       },
       [](Fixture& f) { return f.Rcpt(); },
       "rcpt",
       "EvaluateRcpt: greylist check: connection refused",
       "",
       {"watch"}},
      {"classifier",
       [&](Fixture& f) { f.Cls->Err = cause; },
       [](Fixture& f) { return f.Eom(); },
       "eom",
       "EvaluateMessage: classifier score: connection refused",
       "Cheap pills",
       {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.Arm(f);
    f.Build();
    auto ev = c.Run(f);
    EXPECT_EQ(ev.Decision.Action, "tempfail") << c.Name;
    ASSERT_TRUE(ev.Error.has_value()) << c.Name;
    // The error text is prefixed with the evaluation and the failing step, and the collaborator's
    // error is kept as its cause.
    EXPECT_EQ(ev.Error->Text(), c.Error) << c.Name;
    ASSERT_NE(ev.Error->Cause(), nullptr) << c.Name;
    EXPECT_EQ(ev.Error->Cause()->Text(), "connection refused") << c.Name;

    const auto& dec = ev.Decision;
    EXPECT_EQ(dec.Stage, c.Stage) << c.Name;
    EXPECT_EQ(dec.Action, "tempfail") << c.Name;
    EXPECT_EQ(dec.Verdict, "unknown") << c.Name;
    EXPECT_EQ(dec.ReasonCode, "internal_error") << c.Name;
    EXPECT_EQ(dec.ReasonText, "internal error; deferred (fail-safe)") << c.Name;
    EXPECT_TRUE(dec.Refs.empty()) << c.Name;
    EXPECT_EQ(dec.GreylistState, "") << c.Name;
    EXPECT_EQ(dec.Score, 0) << c.Name;
    EXPECT_EQ(dec.Subject, c.Subject) << c.Name;
    EXPECT_EQ(dec.Sender, "Alice@Spam.Example") << c.Name;
    EXPECT_EQ(dec.ClientIP, "192.0.2.55") << c.Name;

    ASSERT_EQ(f.Decisions->Rows.size(), 1u) << c.Name;
    EXPECT_EQ(f.Decisions->Rows[0].ReasonCode, "internal_error") << c.Name;
    EXPECT_EQ(f.Decisions->Rows[0].Stage, c.Stage) << c.Name;

    // The fail-safe logs the error once at Error level with the same text the Evaluation carries.
    ASSERT_EQ(f.Log->Lines().size(), 1u) << c.Name;
    EXPECT_EQ(f.Log->Lines()[0].first, ports::LogLevel::Error) << c.Name;
    EXPECT_EQ(f.Log->Lines()[0].second, c.Error) << c.Name;
    EXPECT_EQ(f.Rec->Lookups(), c.Counted) << c.Name;
  }
}

TEST(PolicyFailSafe, ExpiredDeadline) {
  // The stage limit has run out: the lookup fails with the context's error,
  // and the fail-safe row, tried within the same limit, is lost with it,
  // which a warning and the count of unwritten rows tell.
  for (bool at_mail : {true, false}) {
    Fixture f;
    f.Build();
    // A negative timeout gives a context that has already ended before the evaluation starts.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), -1s);
    auto ev = at_mail ? f.Engine->EvaluateMail(ctx, Envelope())
                      : f.Engine->EvaluateRcpt(ctx, Envelope("bob@example.com"), RcptNow);
    cancel();
    EXPECT_EQ(ev.Decision.Action, "tempfail");
    ASSERT_TRUE(ev.Error.has_value());
    EXPECT_TRUE(ev.Error->Is(base::ErrorKind::DeadlineExceeded));
    EXPECT_EQ(ev.Error->Text(),
              std::string(at_mail ? "EvaluateMail: reputation resolve: " : "EvaluateRcpt: reputation resolve: ") +
                  "context deadline exceeded");
    EXPECT_EQ(ev.Decision.ReasonCode, "internal_error");
    // The fail-safe row is tried once, under the caller's own deadline rather than a new one. It
    // fails with the context's error, so Rows stays empty.
    EXPECT_EQ(f.Decisions->Attempts, 1);
    EXPECT_TRUE(f.Decisions->Rows.empty());
    EXPECT_EQ(f.Decisions->Deadlines, std::vector<Deadline>{ctx.Deadline()});
    // Two lines: the evaluation's error first, then the warning about the unwritten row. The
    // recorder counts that write as record_decision/error.
    ASSERT_EQ(f.Log->Lines().size(), 2u);
    EXPECT_EQ(f.Log->Lines()[0].second, ev.Error->Text());
    EXPECT_EQ(f.Log->Lines()[1].second, std::string("policy: record decision (stage=") + (at_mail ? "mail" : "rcpt") +
                                            " action=tempfail): context deadline exceeded");
    EXPECT_EQ(f.Rec->StoreOps(), std::vector<std::string>{"record_decision/error"});
  }
}

// A collaborator that waits out its time (a frozen database, a queue of
// messages to score) leaves the stage's row its reserve: the fail-safe row
// is written within the stage's limit, never after it.
TEST(PolicyFailSafe, AWaitThatRunsOutStillLeavesTheRowItsTime) {
  // Blocker picks the fake that waits out its deadline at that stage; Run evaluates one stage
  // under the given context.
  struct Case {
    const char* Name;
    std::function<Waits&(Fixture&)> Blocker;
    std::function<ports::Evaluation(Fixture&, const base::Context&)> Run;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"mail", [](Fixture& f) -> Waits& { return *f.Rep; },
       [](Fixture& f, const base::Context& ctx) { return f.Engine->EvaluateMail(ctx, Envelope()); },
       "EvaluateMail: reputation resolve: context deadline exceeded"},
      {"rcpt", [](Fixture& f) -> Waits& { return *f.Grey; },
       [](Fixture& f, const base::Context& ctx) {
         return f.Engine->EvaluateRcpt(ctx, Envelope("bob@example.com"), RcptNow);
       },
       "EvaluateRcpt: greylist check: context deadline exceeded"},
      {"eom", [](Fixture& f) -> Waits& { return *f.Cls; },
       [](Fixture& f, const base::Context& ctx) {
         d::Message m;
         m.Envelope = Envelope("bob@example.com");
         // Only the first recipient's evaluation is checked; a classifier failure ends the walk
         // after it.
         return f.Engine->EvaluateMessageForRecipients(ctx, m, {"bob@example.com"}).at(0);
       },
       "EvaluateMessage: classifier score: context deadline exceeded"},
  };
  // The stages run side by side: each waits out four of its five seconds.
  constexpr auto Limit = 5s;
  std::vector<std::unique_ptr<Fixture>> fixtures;
  // Results and stage deadlines are sized up front, so each thread writes only its own slot.
  std::vector<ports::Evaluation> evs(cases.size());
  std::vector<Deadline> stage(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    fixtures.push_back(std::make_unique<Fixture>());
    Fixture& f = *fixtures.back();
    f.Build();
    // Set before the thread starts, so the fake blocks from its first call.
    cases[i].Blocker(f).Block = true;
    runs.emplace_back([&, i] {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), Limit);
      stage[i] = ctx.Deadline();
      evs[i] = cases[i].Run(*fixtures[i], ctx);
      cancel();
    });
  }
  // Running the stages on their own threads keeps the test to about one limit instead of three.
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const Fixture& f = *fixtures[i];
    ASSERT_TRUE(evs[i].Error.has_value());
    EXPECT_EQ(evs[i].Error->Text(), cases[i].Error);
    // The wait ended a reserve before the stage (a fifth of what was left
    // when the evaluation started, at most a second), and the row was
    // written in that reserve.
    const Waits& w = cases[i].Blocker(*fixtures[i]);
    ASSERT_EQ(w.Seen.size(), 1u);
    ASSERT_TRUE(w.Seen[0].has_value());
    // The blocking fake was handed a deadline a reserve before the stage's, and the row then got
    // the stage's own deadline.
    ExpectReserve(*w.Seen[0], *stage[i], Limit, w.Entered[0]);
    EXPECT_EQ(f.Decisions->Deadlines, std::vector<Deadline>{stage[i]});
    ASSERT_EQ(f.Decisions->Rows.size(), 1u);
    EXPECT_EQ(f.Decisions->Rows[0].ReasonCode, "internal_error");
  }
}

// A stage cancelled because the daemon stops: nothing more is written, also
// when the cancel comes while the row is being written.
TEST(PolicyFailSafe, CancelledStageWritesNothingMore) {
  Fixture f;
  f.Build();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  auto ev = f.Engine->EvaluateMail(ctx, Envelope());
  EXPECT_EQ(ev.Decision.Action, "tempfail");
  // One attempt under the cancelled context, and no second try under another one, so nothing is
  // written.
  EXPECT_EQ(f.Decisions->Attempts, 1);
  EXPECT_TRUE(f.Decisions->Rows.empty());
}

TEST(PolicyRecord, WrittenUnderTheCallersContext) {
  Fixture f;
  f.Build();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), 1h);
  f.Engine->EvaluateMail(ctx, Envelope());
  f.Engine->EvaluateRcpt(ctx, Envelope("bob@example.com"), RcptNow);
  d::Message m;
  m.Envelope = Envelope("bob@example.com");
  f.Engine->EvaluateMessage(ctx, m);
  cancel();
  ASSERT_EQ(f.Decisions->Deadlines.size(), 3u);
  // With an hour's limit each row is written under exactly the caller's deadline.
  for (const auto& dl : f.Decisions->Deadlines) EXPECT_EQ(dl, ctx.Deadline());

  // The work before each row ends a fifth of the stage's time, at most a
  // second, before the stage; the row takes the stage's own deadline.
  for (auto limit : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds(4s)}) {
    Fixture g;
    g.Build();
    auto [stage, stage_cancel] = base::Context::WithTimeout(base::Context(), limit);
    g.Engine->EvaluateMail(stage, Envelope());
    g.Engine->EvaluateRcpt(stage, Envelope("bob@example.com"), RcptNow);
    g.Engine->EvaluateMessage(stage, m);
    g.Engine->EvaluateMessageForRecipients(stage, m, {"bob@example.com"});
    stage_cancel();
    const auto end = *stage.Deadline();
    // Deadlines are gathered fake by fake, not call by call, and entered times are gathered in the
    // same order, so index i refers to the same call in both.
    std::vector<Deadline> work = g.Rep->Seen;
    work.insert(work.end(), g.Grey->Seen.begin(), g.Grey->Seen.end());
    work.insert(work.end(), g.Cls->Seen.begin(), g.Cls->Seen.end());
    std::vector<base::Context::Clock::time_point> entered = g.Rep->Entered;
    entered.insert(entered.end(), g.Grey->Entered.begin(), g.Grey->Entered.end());
    entered.insert(entered.end(), g.Cls->Entered.begin(), g.Cls->Entered.end());
    // Five collaborator calls: the resolve at MAIL, the resolve and greylist check at RCPT, and
    // one score for each end-of-message call.
    ASSERT_EQ(work.size(), 5u);
    for (size_t i = 0; i < work.size(); ++i) {
      ASSERT_TRUE(work[i].has_value());
      if (limit > 5s) {
        // A fifth of an hour is far above one second, so the reserve is the full second and the
        // work deadline is exactly the stage deadline minus one second.
        EXPECT_EQ(*work[i], end - 1s);
      } else {
        // With 4s the reserve is a fifth of what was left, just under 0.8s, so only bounds can be
        // checked.
        ExpectReserve(*work[i], end, limit, entered[i]);
      }
    }
    EXPECT_EQ(g.Decisions->Deadlines, std::vector<Deadline>(4, stage.Deadline()));
  }
}

// A row that cannot be written changes neither the answer nor the decision
// returned, on any path; it is counted, and a warning says so.
TEST(PolicyRecord, UnwrittenRowsAreLoggedAndCounted) {
  using Lines = std::vector<CaptureLogger::Line>;
  constexpr auto Warn = ports::LogLevel::Warn;
  constexpr auto Err = ports::LogLevel::Error;
  auto unwritten = [](std::string stage, std::string action) {
    return "policy: record decision (stage=" + stage + " action=" + action + "): disk full";
  };
  struct Case {
    std::string Name;
    std::function<void(Fixture&)> Arm;
    std::function<std::vector<ports::Evaluation>(Fixture&)> Run;
    std::vector<std::string> Actions;
    Lines Logged;
    size_t Unwritten;
  };
  // Wraps a single-evaluation runner so every case returns a list of evaluations.
  auto one = [](auto run) { return [run](Fixture& f) { return std::vector<ports::Evaluation>{run(f)}; }; };
  auto for_two = [](Fixture& f) {
    d::Message m;
    m.Envelope = Envelope("bob@example.com");
    return f.Engine->EvaluateMessageForRecipients(base::Context(), m, {"bob@example.com", "carol@example.com"});
  };
  // Each case lists its log lines in order; a fail-safe logs its Error before the Warn for its
  // lost row. Unwritten is how many record_decision/error counts the recorder should hold.
  const std::vector<Case> cases = {
      {"an outcome at MAIL",
       [](Fixture& f) { f.Rep->InForce = Entry(7, "deny", "global"); },
       one([](Fixture& f) { return f.Mail(); }),
       {"reject"},
       {{Warn, unwritten("mail", "reject")}},
       1},
      {"the fail-safe at MAIL",
       [](Fixture& f) { f.Rep->Err = base::Error("boom"); },
       one([](Fixture& f) { return f.Mail(); }),
       {"tempfail"},
       {{Err, "EvaluateMail: reputation resolve: boom"}, {Warn, unwritten("mail", "tempfail")}},
       1},
      {"the fail-safe at RCPT",
       [](Fixture& f) { f.Grey->Err = base::Error("boom"); },
       one([](Fixture& f) { return f.Rcpt(); }),
       {"tempfail"},
       {{Err, "EvaluateRcpt: greylist check: boom"}, {Warn, unwritten("rcpt", "tempfail")}},
       1},
      {"the fail-safe at end of message",
       [](Fixture& f) { f.Cls->Err = base::Error("boom"); },
       one([](Fixture& f) { return f.Eom(); }),
       {"tempfail"},
       {{Err, "EvaluateMessage: classifier score: boom"}, {Warn, unwritten("eom", "tempfail")}},
       1},
      // Both rows are counted; the second comes within the same second as
      // the first and waits for the next warning to be told.
      {"end of message for two recipients",
       [](Fixture&) {},
       for_two,
       {"accept", "accept"},
       {{Warn, unwritten("eom", "accept")}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    c.Arm(f);
    // Every Record call fails, so no case can keep a row.
    f.Decisions->Err = base::Error("disk full");
    f.Build();
    auto evs = c.Run(f);
    std::vector<std::string> actions;
    for (const auto& ev : evs) actions.emplace_back(d::ToText(ev.Decision.Action));
    EXPECT_EQ(actions, c.Actions);
    EXPECT_TRUE(f.Decisions->Rows.empty());
    EXPECT_EQ(f.Log->Lines(), c.Logged);
    EXPECT_EQ(f.Rec->StoreOps(), std::vector<std::string>(c.Unwritten, "record_decision/error"));
  }

  // The answer and the decision stand.
  Fixture f;
  f.Rep->InForce = Entry(7, "deny", "global");
  f.Decisions->Err = base::Error("disk full");
  f.Build();
  auto ev = f.Mail();
  // A lost row does not turn the evaluation into an error or change its decision.
  EXPECT_FALSE(ev.Error.has_value());
  EXPECT_EQ(ev.Decision.Action, "reject");
  EXPECT_EQ(ev.Decision.ReasonCode, "global_deny");
  EXPECT_EQ(ev.Decision.Refs.at("entry"), "7");
}

// A database that is away fails every row: a warning a second at most, each
// telling how many rows went unwritten without one, so every row is told.
TEST(PolicyRecord, UnwrittenRowsAreLoggedOnceASecondWithTheirCount) {
  Fixture f;
  f.Decisions->Err = base::Error("disk full");
  f.Build();
  const std::string line = "policy: record decision (stage=mail action=accept): disk full";
  // Elapsed time bounds the number of warnings: a burst lasting under a second may log only one.
  const auto start = std::chrono::steady_clock::now();
  int writes = 0;
  for (; writes < 50; ++writes) f.Mail();
  const auto burst = std::chrono::steady_clock::now() - start;
  auto lines = f.Log->Warnings();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], line);
  // At most one warning per elapsed second, plus the first one.
  EXPECT_LE(lines.size(), 1 + size_t(std::chrono::duration_cast<std::chrono::seconds>(burst).count()));

  // The next warning, once its second has come, tells the rows left untold.
  const size_t before = lines.size();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Keeps failing writes every 50ms until a new warning appears, giving up after 30 seconds.
  while (f.Log->Warnings().size() == before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    f.Mail();
    ++writes;
  }
  lines = f.Log->Warnings();
  ASSERT_GT(lines.size(), before);
  int told = 0;
  const std::string more = " more rows not written since the last warning)";
  for (const auto& l : lines) {
    // rfind with position 0 checks that each warning starts with the base line.
    ASSERT_EQ(l.rfind(line, 0), 0u) << l;
    ++told;
    if (l.size() == line.size()) continue;
    const std::string tail = l.substr(line.size());
    ASSERT_TRUE(tail.starts_with(" (") && tail.ends_with(more)) << l;
    // The number between " (" and the fixed suffix is the count of rows not told since the
    // previous warning.
    told += std::stoi(tail.substr(2, tail.size() - 2 - more.size()));
  }
  // Each warning counts itself plus its suffix count. For example, 50 burst writes and 20 more
  // give a bare warning and one reading "(68 more rows …)": 1 + 1 + 68 = 70.
  EXPECT_EQ(told, writes);
  EXPECT_EQ(f.Rec->StoreOps().size(), size_t(writes));
}

TEST(PolicyRecord, WithoutRepositoryOrLogger) {
  auto rep = std::make_shared<FakeReputation>();
  auto grey = std::make_shared<FakeGreylist>();
  auto cls = std::make_shared<FakeClassifier>();
  // No decision repository, logger or recorder, and the default config. Evaluations still return
  // their decisions without an error.
  auto engine = policy::New(rep, grey, cls, nullptr, {}, nullptr, {policy::WithRecorder(nullptr)});
  rep->InForce = Entry(7, "allow", "global");
  auto ev = engine->EvaluateMail(base::Context(), Envelope());
  EXPECT_EQ(ev.Decision.Action, "accept");
  EXPECT_FALSE(ev.Error.has_value());
  rep->Err = base::Error("boom");
  ev = engine->EvaluateRcpt(base::Context(), Envelope("bob@example.com"), RcptNow);
  EXPECT_EQ(ev.Decision.Action, "tempfail");
  // The fail-safe at RCPT still takes the time passed in, not the clock's.
  EXPECT_EQ(ev.Decision.CreatedAt, RcptNow);
  // The default clock is the system clock.
  const Time before = Time::Now();
  d::Message m;
  auto eom = engine->EvaluateMessage(base::Context(), m);
  EXPECT_GE(eom.Decision.CreatedAt, before);
  EXPECT_LE(eom.Decision.CreatedAt, Time::Now());
}

TEST(PolicyVocabulary, RetryDelayRounding) {
  struct Case {
    Duration D;
    std::string Want;
  };
  // Rounds to the nearest second, with halves away from zero, so 0.5s gives 1s and −1.5s gives
  // −2s. Minutes show once the delay reaches one minute, as in 1m0s.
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
  for (const auto& c : cases) EXPECT_EQ(policy::RetryDelayText(c.D), c.Want) << c.D.count();
}

TEST(PolicyVocabulary, Pieces) {
  // Unrecognised scope kinds such as tenant read as global.
  EXPECT_EQ(policy::ScopeText(qvtest::As<d::ScopeKind>("recipient")), "recipient-scoped");
  EXPECT_EQ(policy::ScopeText(qvtest::As<d::ScopeKind>("recipient_domain")), "recipient-domain-scoped");
  EXPECT_EQ(policy::ScopeText(qvtest::As<d::ScopeKind>("global")), "global");
  EXPECT_EQ(policy::ScopeText(qvtest::As<d::ScopeKind>("tenant")), "global");
  EXPECT_EQ(policy::ReasonsSuffix({}), "");
  // One reason gives the separator followed by the reason; no reasons give an empty suffix.
  EXPECT_EQ(policy::ReasonsSuffix({"a"}), " \xe2\x80\x94 a");
  // Evidence is trimmed of the surrounding characters, leaving only the word.
  auto e = Entry(1, "deny", "global", "", "\xe3\x80\x80 pasted \xc2\xa0");
  EXPECT_EQ(policy::EvidenceText(e), "pasted");
}

// Several recipients at once: one row each with that recipient's thresholds;
// a classifier failure gives the fail-safe row of the recipient it hit and
// ends the walk, so the recipients after it get no row.
TEST(PolicyEvaluateMessage, ForRecipients) {
  Fixture f;
  f.Cfg.TagThreshold = 5;
  // Global tag 5 and quarantine 9. strict.example overrides only its tag, to 2, so a total of 3 is
  // accepted for example.com and tagged for strict.example.
  f.Cfg.QuarantineThreshold = 9;
  policy::DomainPolicy strict;
  strict.Domain = "strict.example";
  strict.TagThreshold = 2;
  f.Cfg.DomainOverrides = {strict};
  f.Cls->Result.Total = 3;
  f.Build();
  d::Message m;
  m.Envelope = Envelope();
  m.Subject = "Cheap pills";
  auto evs = f.Engine->EvaluateMessageForRecipients(base::Context(), m, {"a@example.com", "b@strict.example"});
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Decision.Action, "accept");
  EXPECT_EQ(evs[1].Decision.Action, "tag");
  ASSERT_EQ(f.Decisions->Rows.size(), 2u);
  EXPECT_EQ(f.Decisions->Rows[0].Recipient, "a@example.com");
  EXPECT_EQ(f.Decisions->Rows[1].Recipient, "b@strict.example");
  EXPECT_EQ(f.Decisions->Rows[1].Subject, "Cheap pills");
  EXPECT_EQ(f.Decisions->Rows[1].CreatedAt, ClockNow);

  // Cleared so that only the second run's rows are counted.
  f.Decisions->Rows.clear();
  f.Cls->Err = base::Error("model gone");
  evs = f.Engine->EvaluateMessageForRecipients(base::Context(), m, {"a@example.com", "b@strict.example"});
  // The failure on the first recipient ends the walk, so only one evaluation and one fail-safe row
  // come back.
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(evs[0].Error.has_value());
  EXPECT_EQ(evs[0].Error->Text(), "EvaluateMessage: classifier score: model gone");
  ASSERT_EQ(f.Decisions->Rows.size(), 1u);
  EXPECT_EQ(f.Decisions->Rows[0].Recipient, "a@example.com");
  EXPECT_EQ(f.Decisions->Rows[0].ReasonCode, "internal_error");
  // No recipients give no evaluations.
  EXPECT_TRUE(f.Engine->EvaluateMessageForRecipients(base::Context(), m, {}).empty());
}
