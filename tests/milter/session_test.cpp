#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/ranges.h>

#include "fakes.hpp"
#include "milter/session.hpp"

using namespace quorvane;
using namespace quorvane::milter;
using namespace quorvane::milter::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct Rig {
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> rec = std::make_shared<CaptureRecorder>();
  std::unique_ptr<session> s;
  FakeModifier mod;

  explicit Rig(std::string prefix = "[SPAM] ", base::Duration read_timeout = 30s, bool with_policy = true) {
    SessionConfig c;
    if (with_policy) c.policy = policy;
    c.log = log;
    c.rec = rec;
    c.subjectPrefix = std::move(prefix);
    c.ReadTimeout = read_timeout;
    s = std::make_unique<session>(std::move(c));
    s->NewConnection();
  }
  void connect(Family f = Family::Inet4, std::string addr = "192.0.2.77") {
    EXPECT_EQ(s->Connect("client.example", f, 25, addr), Response::Continue);
    EXPECT_EQ(s->Helo("client.example"), Response::Continue);
  }
  Response mail(std::string from = "sender@example.org") { return s->MailFrom(from, {}); }
  Response rcpt(std::string to) { return s->RcptTo(to, {}); }
  void headers(std::vector<std::pair<std::string, std::string>> hs) {
    s->Data();
    for (auto& [n, v] : hs) EXPECT_EQ(s->Header(n, v), Response::Continue);
    s->Headers();
  }
  Response eom() { return s->EndOfMessage(mod); }
};

// Decides at RCPT by the recipient's local part: allow*, grey*, deny*, fail*; anything else greylist-passes.
ports::Evaluation rcpt_by_name(const domain::Envelope& env) {
  const std::string& r = env.Recipient;
  if (r.starts_with("promoted")) {
    auto ev = ok("accept", "allow");
    ev.decision.Refs = {{"entry", "7"}, {"scope", "global"}, {"source", "auto"}};
    return ev;
  }
  if (r.starts_with("allow")) {
    auto ev = ok("accept", "allow");
    ev.decision.Refs = {{"entry", "8"}, {"scope", "global"}, {"source", "human"}};
    return ev;
  }
  if (r.starts_with("grey")) return ok("tempfail");
  if (r.starts_with("deny")) return ok("reject", "deny");
  if (r.starts_with("fail")) return failed("EvaluateRcpt: greylist check: db down");
  return ok("accept");
}

}  // namespace

TEST(Session, MailFromKeepsSenderCaseAndLowersDomain) {
  struct Case {
    std::string from, mailFrom, domain;
  } cases[] = {
      {"", "", ""},
      {"User@Example.COM", "User@Example.COM", "example.com"},
      {"no-at-sign", "no-at-sign", ""},
      {"trailing@", "trailing@", ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.connect();
    EXPECT_EQ(r.mail(c.from), Response::Continue);
    ASSERT_EQ(r.policy->mails.size(), 1u);
    EXPECT_EQ(r.policy->mails[0].MailFrom, c.mailFrom);
    EXPECT_EQ(r.policy->mails[0].SenderDomain, c.domain);
    EXPECT_EQ(r.policy->mails[0].Helo, "client.example");
    EXPECT_EQ(r.policy->mails[0].ClientNet24, "192.0.2.0/24");
  }
}

TEST(Session, StageAnswersAndCounts) {
  struct Case {
    const char* name;
    ports::Evaluation ev;
    Response want;
    std::vector<std::string> decisions, stageErrors, errorLogs;
  } cases[] = {
      {"accept", ok("accept"), Response::Continue, {"X/accept"}, {}, {}},
      {"reject", ok("reject", "deny"), Response::Reject, {"X/reject"}, {}, {}},
      {"tempfail", ok("tempfail"), Response::TempFail, {"X/tempfail"}, {}, {}},
      {"other action counts as accept", ok("tag"), Response::Continue, {"X/accept"}, {}, {}},
      {"error", failed("db down"), Response::TempFail, {}, {"X"}, {"EvaluateX failed: db down"}},
  };
  for (const char* stage : {"mail", "rcpt"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(stage) + ": " + c.name);
      Rig r;
      r.connect();
      auto fn = [&](const domain::Envelope&) { return c.ev; };
      Response got;
      if (std::string(stage) == "mail") {
        r.policy->mail = fn;
        got = r.mail();
      } else {
        r.mail();
        r.rec->Clear();
        r.policy->rcpt = fn;
        got = r.rcpt("bob@example.net");
      }
      EXPECT_EQ(got, c.want);
      std::string S = std::string(stage) == "mail" ? "Mail" : "Rcpt";
      auto fill = [&](std::vector<std::string> v, std::string from, std::string to) {
        for (auto& x : v) {
          if (auto p = x.find(from); p != std::string::npos) x.replace(p, from.size(), to);
        }
        return v;
      };
      EXPECT_EQ(r.rec->Decisions(), fill(c.decisions, "X", stage));
      EXPECT_EQ(r.rec->StageErrors(), fill(c.stageErrors, "X", stage));
      EXPECT_EQ(r.log->At(ports::LogLevel::Error), fill(c.errorLogs, "X", S));
    }
  }
}

TEST(Session, WithoutPolicyEngineEveryStageFailsSafe) {
  Rig r("[SPAM] ", 30s, /*with_policy=*/false);
  r.connect();
  EXPECT_EQ(r.mail(), Response::TempFail);
  EXPECT_EQ(r.rcpt("a@b.example"), Response::TempFail);
  r.headers({{"Subject", "x"}});
  EXPECT_EQ(r.eom(), Response::TempFail);
  EXPECT_EQ(r.log->At(ports::LogLevel::Error),
            (std::vector<std::string>{"EvaluateMail: nil policy engine", "EvaluateRcpt: nil policy engine",
                                      "EvaluateMessage: nil policy engine"}));
  EXPECT_EQ(r.rec->StageErrors(), (std::vector<std::string>{"mail", "rcpt", "eom"}));
}

TEST(Session, FaultsInsideAStageAreAnsweredWithTempfail) {
  for (const char* stage : {"mail", "rcpt", "eom"}) {
    SCOPED_TRACE(stage);
    Rig r;
    r.connect();
    std::string st = stage;
    if (st == "mail")
      r.policy->mail = [](const domain::Envelope&) -> ports::Evaluation { throw std::runtime_error("boom"); };
    if (st == "rcpt") r.policy->rcpt = [](const domain::Envelope&) -> ports::Evaluation { throw 42; };
    if (st == "eom")
      r.policy->message = [](const domain::Message&) -> ports::Evaluation { throw std::out_of_range("idx"); };
    Response got = r.mail();
    if (st != "mail") got = r.rcpt("a@b.example");
    if (st == "eom") {
      r.headers({});
      got = r.eom();
    }
    EXPECT_EQ(got, Response::TempFail);
    EXPECT_EQ(r.rec->StageErrors(), std::vector<std::string>{st});
    auto errs = r.log->At(ports::LogLevel::Error);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].starts_with("panic in " + st + ": ")) << errs[0];
  }
}

TEST(Session, RecipientSequencesDecideTrustAndTheEvaluatedList) {
  struct Case {
    std::vector<std::string> rcpts;
    std::vector<Response> answers;
    std::vector<std::string> kept;
    bool rcptSeen, allTrusted;
    bool bypass;  // accepted at end of message without evaluation
    std::vector<std::string> evaluated;
  } cases[] = {
      {{"allow1@a.example", "allow2@a.example"},
       {Response::Continue, Response::Continue},
       {"allow1@a.example", "allow2@a.example"},
       true,
       true,
       true,
       {}},
      // A deferred recipient clears allTrusted: the two accepted ones are scored.
      {{"allow1@a.example", "grey@a.example", "allow2@a.example"},
       {Response::Continue, Response::TempFail, Response::Continue},
       {"allow1@a.example", "allow2@a.example"},
       true,
       false,
       false,
       {"allow1@a.example", "allow2@a.example"}},
      // A failed evaluation leaves trust untouched.
      {{"allow1@a.example", "fail@a.example"},
       {Response::Continue, Response::TempFail},
       {"allow1@a.example"},
       true,
       true,
       true,
       {}},
      // Only failures: nothing was evaluated, so no bypass; the last RCPT TO is scored.
      {{"fail1@a.example", "fail2@a.example"},
       {Response::TempFail, Response::TempFail},
       {},
       false,
       true,
       false,
       {"fail2@a.example"}},
      // An allow entry that greylisting promoted spares greylisting only.
      {{"promoted@a.example"},
       {Response::Continue},
       {"promoted@a.example"},
       true,
       false,
       false,
       {"promoted@a.example"}},
      {{"allow1@a.example", "promoted@a.example"},
       {Response::Continue, Response::Continue},
       {"allow1@a.example", "promoted@a.example"},
       true,
       false,
       false,
       {"allow1@a.example", "promoted@a.example"}},
      // Rejected recipient only: scored as the envelope recipient.
      {{"deny@a.example"}, {Response::Reject}, {}, true, false, false, {"deny@a.example"}},
      {{"Mixed.Case@A.Example"},
       {Response::Continue},
       {"Mixed.Case@A.Example"},
       true,
       false,
       false,
       {"Mixed.Case@A.Example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcpts.front());
    Rig r;
    r.policy->rcpt = rcpt_by_name;
    r.connect();
    r.mail();
    for (size_t i = 0; i < c.rcpts.size(); ++i) EXPECT_EQ(r.rcpt(c.rcpts[i]), c.answers[i]);
    EXPECT_EQ(r.s->recipients(), c.kept);
    EXPECT_EQ(r.s->rcptSeen(), c.rcptSeen);
    EXPECT_EQ(r.s->allTrusted(), c.allTrusted);
    r.headers({{"Subject", "hello"}});
    EXPECT_EQ(r.eom(), Response::Accept);
    std::vector<std::string> evaluated;
    for (auto& m : r.policy->messages) evaluated.push_back(m.Envelope.Recipient);
    EXPECT_EQ(evaluated, c.evaluated);
    if (c.bypass) {
      EXPECT_EQ(r.rec->Decisions().back(), "eom/accept");
    }
    EXPECT_THAT(r.mod.ops, IsEmpty());
  }
}

TEST(Session, EndOfMessageOutcomes) {
  // Each recipient's end-of-message evaluation is chosen by its local part.
  auto by_rcpt = [](const domain::Message& m) {
    const std::string& r = m.Envelope.Recipient;
    if (r.starts_with("tag1")) return ok("tag", "unknown", 6.5, "delivered, tagged score 6.5 \u2192 likely in Junk");
    if (r.starts_with("tag2")) return ok("tag", "unknown", 7.25, "second");
    if (r.starts_with("quar"))
      return ok("quarantine", "unknown", 9.46,
                "delivered, tagged score 9.5 \u2192 quarantined to review queue \u2014 r1; r2");
    if (r.starts_with("quarnoreason")) return ok("quarantine", "unknown", 9, "");
    if (r.starts_with("rej")) return ok("reject");
    if (r.starts_with("tmp")) return ok("tempfail");
    if (r.starts_with("err")) return failed("EvaluateMessage: classifier score: oops");
    return ok("accept", "unknown", 1, "delivered clean (score 1.0)");
  };
  struct Case {
    const char* name;
    std::vector<std::string> rcpts;
    Response want;
    std::vector<std::string> ops;
    std::vector<std::string> eomDecisions;
    size_t evaluations;
  } cases[] = {
      {"clean", {"a@x.example"}, Response::Accept, {}, {"eom/accept"}, 1},
      {"tag",
       {"tag1@x.example"},
       Response::Accept,
       {"add X-Spam-Score: 6.50", "add X-Spam-Status: Yes, score=6.50",
        "add X-Spam-Reason: delivered, tagged score 6.5 -> likely in Junk", "change 1 Subject: [SPAM] offer"},
       {"eom/tag"},
       1},
      {"two tags: the first decision wins",
       {"tag2@x.example", "tag1@y.example"},
       Response::Accept,
       {"add X-Spam-Score: 7.25", "add X-Spam-Status: Yes, score=7.25", "add X-Spam-Reason: second",
        "change 1 Subject: [SPAM] offer"},
       {"eom/tag", "eom/tag"},
       2},
      {"tag and quarantine: quarantine wins with its decision",
       {"tag1@x.example", "quar@y.example", "a@z.example"},
       Response::Accept,
       {"add X-Spam-Score: 9.46", "add X-Spam-Status: Yes, score=9.46",
        "add X-Spam-Reason: delivered, tagged score 9.5 -> quarantined to review queue ? r1; r2",
        "change 1 Subject: [SPAM] offer",
        "quarantine delivered, tagged score 9.5 -> quarantined to review queue ? r1; r2"},
       {"eom/tag", "eom/quarantine", "eom/accept"},
       3},
      {"reject is deferred",
       {"tag1@x.example", "rej@x.example", "a@x.example"},
       Response::TempFail,
       {},
       {"eom/tag", "eom/tempfail"},
       2},
      {"tempfail stops", {"tmp@x.example", "tag1@x.example"}, Response::TempFail, {}, {"eom/tempfail"}, 1},
      {"error stops", {"tag1@x.example", "err@x.example", "quar@x.example"}, Response::TempFail, {}, {"eom/tag"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.policy->message = by_rcpt;
    r.connect();
    r.mail();
    for (auto& to : c.rcpts) r.rcpt(to);
    r.headers({{"Subject", "offer"}});
    r.s->BodyChunk("hello");
    r.rec->Clear();
    EXPECT_EQ(r.eom(), c.want);
    EXPECT_EQ(r.mod.ops, c.ops);
    EXPECT_EQ(r.rec->Decisions(), c.eomDecisions);
    EXPECT_EQ(r.policy->messages.size(), c.evaluations);
  }
}

TEST(Session, QuarantineReasonWithoutTextAndFailures) {
  domain::Decision d;
  d.Score = 9;
  EXPECT_EQ(quarantineReason(d), "quorvane score=9.00");
  d.ReasonText = "x\r\ny";
  EXPECT_EQ(quarantineReason(d), "x y");

  // A failing quarantine request defers the message; failing header writes only log.
  Rig r;
  r.policy->message = [](const domain::Message&) { return ok("quarantine", "unknown", 9.5, "reason"); };
  r.mod.failing["add"] = true;
  r.mod.failing["change"] = true;
  r.mod.failing["quarantine"] = true;
  r.connect();
  r.mail();
  r.rcpt("a@x.example");
  r.headers({{"Subject", "s"}});
  EXPECT_EQ(r.eom(), Response::TempFail);
  EXPECT_EQ(r.log->At(ports::LogLevel::Error),
            (std::vector<std::string>{"add X-Spam-Score failed: broken pipe", "add X-Spam-Status failed: broken pipe",
                                      "add X-Spam-Reason failed: broken pipe", "change Subject failed: broken pipe",
                                      "quarantine failed: broken pipe"}));
  EXPECT_EQ(r.rec->StageErrors(), std::vector<std::string>{"eom"});

  Rig t;
  t.policy->message = [](const domain::Message&) { return ok("tag", "unknown", 6, ""); };
  t.mod.failing["insert"] = true;
  t.connect();
  t.mail();
  t.rcpt("a@x.example");
  t.headers({});
  EXPECT_EQ(t.eom(), Response::Accept);
  EXPECT_EQ(t.mod.ops, (std::vector<std::string>{"add X-Spam-Score: 6.00", "add X-Spam-Status: Yes, score=6.00"}));
  EXPECT_EQ(t.log->At(ports::LogLevel::Error), std::vector<std::string>{"insert Subject failed: broken pipe"});
}

TEST(Session, SubjectRules) {
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> subjectOps;
  } cases[] = {
      {"prefix added", "[SPAM] ", {{"Subject", "offer"}}, {"change 1 Subject: [SPAM] offer"}},
      {"already prefixed: sent unchanged",
       "[SPAM] ",
       {{"Subject", "[SPAM] offer"}},
       {"change 1 Subject: [SPAM] offer"}},
      {"prefix check is case-sensitive",
       "[SPAM] ",
       {{"subject", "[spam] offer"}},
       {"change 1 Subject: [SPAM] [spam] offer"}},
      {"last Subject wins, index 1",
       "[SPAM] ",
       {{"Subject", "first"}, {"SUBJECT", "second"}},
       {"change 1 Subject: [SPAM] second"}},
      {"no Subject: inserted at the top", "[SPAM] ", {{"From", "a@b"}}, {"insert 0 Subject: [SPAM]"}},
      {"empty prefix: Subject untouched", "", {{"Subject", "offer"}}, {}},
      {"folded Subject is unfolded",
       "[SPAM] ",
       {{"Subject", "long\r\n line\rbare\nend"}},
       {"change 1 Subject: [SPAM] long line bare end"}},
      {"prefix with a line break never reaches the mail server", "[SP\r\nAM]  ", {}, {"insert 0 Subject: [SP AM]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.prefix);
    r.policy->message = [](const domain::Message&) { return ok("tag", "unknown", 7, ""); };
    r.connect();
    r.mail();
    r.rcpt("a@x.example");
    r.headers(c.headers);
    EXPECT_EQ(r.eom(), Response::Accept);
    std::vector<std::string> subj(r.mod.ops.begin() + 2, r.mod.ops.end());
    EXPECT_EQ(subj, c.subjectOps);
    for (auto& op : r.mod.ops) EXPECT_EQ(op.find_first_of("\r\n"), std::string::npos) << op;
  }
}

TEST(Session, MarkerBypassOnlyForLocalClients) {
  struct Case {
    Family family;
    std::string address;
    bool local;
  } cases[] = {
      {Family::Inet4, "127.0.0.1", true},
      {Family::Inet4, "127.45.6.7", true},
      {Family::Inet6, "::1", true},
      {Family::Inet6, "IPv6:::1", true},
      {Family::Inet6, "::ffff:127.0.0.1", true},
      {Family::Unix, "/var/spool/postfix/public/pickup", true},
      {Family::Unknown, "", true},
      {Family::Inet4, "192.0.2.77", false},
      {Family::Inet6, "2001:db8::1", false},
      {Family::Inet4, "not-an-address", false},
      {Family::Inet4, "", false},
      {Family::None, "", true},  // no connect information: no address given
  };
  for (const char* marker : {"X-Quorvane-Released", "x-quorvane-bypass"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(marker) + " from " + c.address);
      Rig r;
      r.policy->message = [](const domain::Message&) { return ok("tag", "unknown", 8, "spam"); };
      if (c.family != Family::None) r.connect(c.family, c.address);
      r.mail();
      r.rcpt("a@x.example");
      r.headers({{marker, ""}, {"Subject", "s"}});
      EXPECT_EQ(r.s->localClient(), c.local);
      EXPECT_EQ(r.eom(), Response::Accept);
      EXPECT_EQ(r.policy->messages.empty(), c.local);
      EXPECT_EQ(r.mod.ops.empty(), c.local);
      EXPECT_EQ(r.s->eomAction(), c.local ? "accept" : "tag");
    }
  }
}

TEST(Session, ClientAddressAndNetwork) {
  struct Case {
    Family family;
    std::string address, ip, net;
  } cases[] = {
      {Family::Inet4, "192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {Family::Inet6, "IPv6:2001:db8::1", "2001:db8::1", "2001:db8::/64"},
      {Family::Unix, "/tmp/sock", "", ""},
      {Family::Unknown, "", "", ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.connect(c.family, c.address);
    r.mail();
    EXPECT_EQ(r.policy->mails[0].ClientIP.to_string(), c.ip);
    EXPECT_EQ(r.policy->mails[0].ClientNet24, c.net);
  }
}

TEST(Session, MessageHandedToTheEngine) {
  Rig r;
  r.connect();
  r.mail("Sender@Example.ORG");
  r.rcpt("a@x.example");
  r.mod.macros["i"] = "4F2A1B";
  r.headers(
      {{"subject", "Hi"},
       {"authentication-results", "mx.example; spf=pass smtp.mailfrom=x; dkim=pass (good) header.d=x; dmarc=Fail"},
       {"X-Other", "1"}});
  r.s->BodyChunk("line1\r\n");
  r.s->BodyChunk("line2\r\n");
  EXPECT_EQ(r.eom(), Response::Accept);
  ASSERT_EQ(r.policy->messages.size(), 1u);
  const auto& m = r.policy->messages[0];
  EXPECT_EQ(m.Envelope.QueueID, "4F2A1B");
  EXPECT_EQ(m.Envelope.Recipient, "a@x.example");
  EXPECT_EQ(m.Envelope.MailFrom, "Sender@Example.ORG");
  EXPECT_EQ(m.Envelope.SenderDomain, "example.org");
  EXPECT_EQ(m.Subject, "Hi");
  EXPECT_EQ(m.BodyText, "line1\r\nline2\r\n");
  EXPECT_EQ(m.Raw, m.BodyText);
  EXPECT_TRUE(m.BodyHTML.empty());
  EXPECT_TRUE(m.URLs.empty());
  EXPECT_EQ(m.AuthResults, (domain::AuthResults{"pass", "pass", "fail"}));
  EXPECT_EQ(m.Headers.at("Subject"), std::vector<std::string>{"Hi"});
  EXPECT_TRUE(m.Headers.contains("Authentication-Results"));
  // The session keeps its message after the evaluation.
  EXPECT_EQ(r.s->bodySize(), 14u);
  EXPECT_EQ(r.s->headers().size(), 3u);
}

TEST(Session, PerMessageResetKeepsConnectionData) {
  Rig r;
  r.policy->message = [](const domain::Message&) { return ok("tag", "unknown", 7, ""); };
  r.connect();
  r.mail("a@b.example");
  r.rcpt("x@y.example");
  r.headers({{"Subject", "one"}});
  r.s->BodyChunk("body");
  r.mod.macros["i"] = "Q1";
  EXPECT_EQ(r.eom(), Response::Accept);
  EXPECT_EQ(r.s->eomAction(), "tag");
  for (int i = 0; i < 2; ++i) {
    if (i == 0)
      r.s->Abort();
    else
      r.mail("c@d.example");
    EXPECT_TRUE(r.s->recipients().empty());
    EXPECT_TRUE(r.s->headers().empty());
    EXPECT_EQ(r.s->bodySize(), 0u);
    EXPECT_EQ(r.s->eomAction(), "accept");
    EXPECT_FALSE(r.s->rcptSeen());
    EXPECT_TRUE(r.s->allTrusted());
    EXPECT_TRUE(r.s->envelope().QueueID.empty());
    EXPECT_EQ(r.s->envelope().Helo, "client.example");
    EXPECT_EQ(r.s->envelope().ClientNet24, "192.0.2.0/24");
  }
  // The second message reads its own queue id and gets its own subject.
  r.rcpt("x@y.example");
  r.mod.ops.clear();
  r.mod.macros["i"] = "Q2";
  r.headers({});
  EXPECT_EQ(r.eom(), Response::Accept);
  EXPECT_EQ(r.policy->messages.back().Envelope.QueueID, "Q2");
  EXPECT_EQ(r.mod.ops.back(), "insert 0 Subject: [SPAM]");

  r.s->NewConnection();
  EXPECT_TRUE(r.s->envelope().Helo.empty());
  EXPECT_FALSE(r.s->envelope().ClientIP.valid());
}

TEST(Session, BodyCapKeepsThePrefixAndWarnsOnce) {
  {
    Rig r;
    r.connect();
    r.mail();
    std::string mib(1 << 20, 'x');
    for (int i = 0; i < 30; ++i) r.s->BodyChunk(mib);
    EXPECT_EQ(r.s->bodySize(), kBodyCap);
    EXPECT_TRUE(r.s->bodyTruncated());
    EXPECT_EQ(r.log->At(ports::LogLevel::Warn),
              std::vector<std::string>{"body exceeded 26214400 bytes; classifying truncated prefix"});
  }
  {
    // A chunk that exactly fills the room does not warn; the next non-empty one does.
    Rig r;
    r.connect();
    r.mail();
    r.s->BodyChunk(std::string(kBodyCap, 'y'));
    r.s->BodyChunk("");
    EXPECT_FALSE(r.s->bodyTruncated());
    EXPECT_TRUE(r.log->At(ports::LogLevel::Warn).empty());
    r.s->BodyChunk("z");
    EXPECT_TRUE(r.s->bodyTruncated());
    EXPECT_EQ(r.log->At(ports::LogLevel::Warn).size(), 1u);
    EXPECT_EQ(r.s->bodySize(), kBodyCap);
  }
}

// Headers and accepted recipients share one per-message budget; past it the
// message is deferred and nothing more of it is kept. The next message
// starts afresh.
TEST(Session, HeaderAndRecipientBudget) {
  Rig r;
  r.connect();
  r.mail();
  EXPECT_EQ(r.rcpt("bob@a.example"), Response::Continue);
  const std::string value(kHeaderCap / 4, 'v');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.s->Header("X-Filler", value), Response::Continue);
  EXPECT_EQ(r.s->Header("X-Filler", value), Response::TempFail);
  EXPECT_TRUE(r.s->overCap());
  EXPECT_THAT(r.s->headers(), IsEmpty());
  EXPECT_EQ(r.s->Header("Subject", "x"), Response::TempFail);
  EXPECT_EQ(r.rcpt("carol@a.example"), Response::TempFail);
  EXPECT_EQ(r.s->BodyChunk("body"), Response::TempFail);
  EXPECT_EQ(r.s->bodySize(), 0u);
  EXPECT_EQ(r.eom(), Response::TempFail);
  EXPECT_THAT(r.policy->messages, IsEmpty());
  EXPECT_EQ(r.log->At(ports::LogLevel::Warn),
            std::vector<std::string>{"headers and recipients exceeded 4194304 bytes; deferring the message"});

  r.mail();
  EXPECT_FALSE(r.s->overCap());
  EXPECT_EQ(r.rcpt("bob@a.example"), Response::Continue);
  r.headers({{"Subject", "hello"}});
  EXPECT_EQ(r.eom(), Response::Accept);
  EXPECT_EQ(r.policy->messages.size(), 1u);

  // Recipients alone can exhaust it too.
  r.mail();
  const std::string local(kHeaderCap / 2, 'r');
  EXPECT_EQ(r.rcpt(local + "1@a.example"), Response::Continue);
  EXPECT_EQ(r.rcpt(local + "2@a.example"), Response::TempFail);
  EXPECT_TRUE(r.s->overCap());
}

TEST(Session, StageTimeLimit) {
  EXPECT_EQ(stageTimeout(0s), 30s);
  EXPECT_EQ(stageTimeout(-1s), 30s);
  EXPECT_EQ(stageTimeout(45s), 90s);
  EXPECT_EQ(stageTimeout(30s), 60s);
  Rig r("[SPAM] ", 45s);
  r.connect();
  r.mail();
  ASSERT_TRUE(r.policy->deadlines[0].has_value());
  EXPECT_GT(*r.policy->deadlines[0], 89s);
  EXPECT_LE(*r.policy->deadlines[0], 90s);
}

TEST(Helpers, SanitizeHeaderValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb\rc\nd", "a b c d"},
      {"\r\n  padded \t\n", "padded"},
      {"delivered, tagged score 9.5 \u2192 quarantined to review queue \u2014 r1; r2",
       "delivered, tagged score 9.5 -> quarantined to review queue ? r1; r2"},
      {"caf\xc3\xa9", "caf?"},
      {"bad\xff\xfe byte", "bad?? byte"},
      {"tab\tinside", "tab?inside"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeHeaderValue(c.in), c.want) << c.in;
}

TEST(Helpers, ParseAuthResults) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string trusted;
    domain::AuthResults want;
  } cases[] = {
      {{{"Authentication-Results", "mx.example; spf=pass smtp.mailfrom=a; dkim=pass (ok) header.d=x; dmarc=Fail"}},
       "",
       {"pass", "pass", "fail"}},
      {{{"Authentication-Results", "mx.example; dkim=; dkim=pass"}}, "", {"", "pass", ""}},
      {{{"Authentication-Results", "mx.example; SPF=pass; dkim=neutral(x)"}}, "", {"", "neutral", ""}},
      {{{"Authentication-Results", "spf=softfail"}}, "", {"softfail", "", ""}},
      // The first value that sets a result keeps it.
      {{{"Authentication-Results", "a; spf=fail"}, {"Authentication-Results", "b; spf=pass; dmarc=pass"}},
       "",
       {"fail", "", "pass"}},
      // With a trusted id only matching values count.
      {{{"Authentication-Results", "other.example; spf=fail"}, {"Authentication-Results", " MX.Example 1; spf=pass"}},
       "mx.example",
       {"pass", "", ""}},
      {{{"Authentication-Results", ";;;"}}, "mx.example", {"", "", ""}},
      {{{"Received", "spf=pass"}}, "", {"", "", ""}},
  };
  for (const auto& c : cases) {
    domain::HeaderMap hm;
    for (auto& [n, v] : c.headers) hm[n].push_back(v);
    EXPECT_EQ(parseAuthResults(hm, c.trusted), c.want) << c.headers[0].second;
  }
  EXPECT_TRUE(authServIDMatches("  mx.example\tfoo", "MX.EXAMPLE"));
  EXPECT_FALSE(authServIDMatches("mx.example.org", "mx.example"));
  EXPECT_EQ(authValue("dkim= PASS (x)"), "pass");
}

TEST(Helpers, StageActionMapping) {
  EXPECT_EQ(stageRecordedAction("reject"), "reject");
  EXPECT_EQ(stageRecordedAction("tempfail"), "tempfail");
  EXPECT_EQ(stageRecordedAction("quarantine"), "accept");
  EXPECT_EQ(mapStageAction("reject"), Response::Reject);
  EXPECT_EQ(mapStageAction("tempfail"), Response::TempFail);
  EXPECT_EQ(mapStageAction(""), Response::Continue);
  EXPECT_EQ(eomActionSeverity("tag"), 1);
  EXPECT_EQ(eomActionSeverity("quarantine"), 2);
  EXPECT_EQ(eomActionSeverity("reject"), 0);
}

TEST(Helpers, AnnouncedSize) {
  struct Case {
    std::vector<std::string> args;
    uint64_t want;
  } cases[] = {
      {{}, 0},
      {{"SIZE=1048576"}, 1048576},
      {{"BODY=8BITMIME", "size=42"}, 42},
      {{"SIZE="}, 0},
      {{"SIZE=12x"}, 0},
      {{"SIZE=-5"}, 0},
      {{"SIZE=99999999999999999999999"}, 0},
      {{"XSIZE=5"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(announcedSize(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
}

// The announced size only sizes the buffer: whether it is right, too small,
// too large or absent, the policy sees the same body, and the session's view
// of the body survives end of message.
TEST(Session, AnnouncedSizeDoesNotChangeTheBody) {
  std::string chunk(70000, 'b');
  for (std::string size : {"", "SIZE=10", "SIZE=210000", "SIZE=999999999", "SIZE=abc"}) {
    Rig r;
    std::string seen_body, seen_raw;
    r.policy->message = [&](const domain::Message& m) {
      seen_body = m.BodyText;
      seen_raw = m.Raw;
      return ok("accept", "unknown", 0, "");
    };
    r.connect();
    std::vector<std::string> args;
    if (!size.empty()) args.push_back(size);
    EXPECT_EQ(r.s->MailFrom("a@b.example", args), Response::Continue);
    EXPECT_EQ(r.rcpt("x@y.example"), Response::Continue);
    r.headers({{"Subject", "s"}});
    for (int i = 0; i < 3; ++i) r.s->BodyChunk(chunk);
    EXPECT_EQ(r.eom(), Response::Accept) << size;
    EXPECT_EQ(seen_body.size(), 3 * chunk.size()) << size;
    EXPECT_EQ(seen_body, std::string(3 * chunk.size(), 'b')) << size;
    EXPECT_EQ(seen_raw, seen_body) << size;
    EXPECT_EQ(r.s->bodySize(), 3 * chunk.size()) << size;
  }
}
