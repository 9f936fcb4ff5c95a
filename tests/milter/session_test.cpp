/*
 * Drives the milter Session through its SMTP stages (connect, HELO, MAIL, RCPT, headers, body, end
 * of message) against fake policy, logger, recorder and modifier objects, and checks the helper
 * functions it exposes. Each test builds a Rig that puts the fakes into a SessionConfig and opens
 * a connection. The test then calls the stages in SMTP order, because later stages read what
 * earlier ones stored: HELO and client network from Connect, sender domain from MailFrom,
 * recipients and trust from RcptTo. Assertions read what the fakes captured: envelopes and
 * messages given to the policy, recorded decisions and stage errors, log lines by level, and the
 * header operations asked of the modifier.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/ranges.h>

#include "fakes.hpp"
#include "milter/session.hpp"
#include "support/enums.hpp"

using namespace quorvane;
using namespace quorvane::milter;
using namespace quorvane::milter::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Gives each case a fresh session. The fakes are held by shared_ptr so the session's config and
// the test see the same objects, and the test can inspect what they captured after each call.
struct Rig {
  std::shared_ptr<FakePolicy> Policy = std::make_shared<FakePolicy>();
  std::shared_ptr<CaptureLogger> Log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> Rec = std::make_shared<CaptureRecorder>();
  std::unique_ptr<Session> S;
  FakeModifier Mod;

  // With with_policy false, Policy stays unset, which exercises the path with no policy engine.
  // NewConnection runs before any stage, so every rig starts from reset connection state.
  explicit Rig(std::string prefix = "[SPAM] ", base::Duration read_timeout = 30s, bool with_policy = true) {
    SessionConfig c;
    if (with_policy) c.Policy = Policy;
    c.Log = Log;
    c.Rec = Rec;
    c.SubjectPrefix = std::move(prefix);
    c.ReadTimeout = read_timeout;
    S = std::make_unique<Session>(std::move(c));
    S->NewConnection();
  }
  void Connect(Family f = Family::Inet4, std::string addr = "192.0.2.77") {
    EXPECT_EQ(S->Connect("client.example", f, 25, addr), Response::Continue);
    EXPECT_EQ(S->Helo("client.example"), Response::Continue);
  }
  Response Mail(std::string from = "sender@example.org") { return S->MailFrom(from, {}); }
  Response Rcpt(std::string to) { return S->RcptTo(to, {}); }
  // Calls Data, then each Header, then Headers to mark the end of headers. Every header is
  // expected to answer Continue, so the budget test calls Header directly instead.
  void Headers(std::vector<std::pair<std::string, std::string>> hs) {
    S->Data();
    for (auto& [n, v] : hs) EXPECT_EQ(S->Header(n, v), Response::Continue);
    S->Headers();
  }
  // The modifier is passed by reference; every header or quarantine operation the session asks for
  // lands in Mod.Ops as text.
  Response Eom() { return S->EndOfMessage(Mod); }
};

// Decides at RCPT by the recipient's local part: allow*, grey*, deny*, fail*; anything else greylist-passes.
ports::Evaluation RcptByName(const domain::Envelope& env) {
  const std::string& r = env.Recipient;
  if (r.starts_with("promoted")) {
    // The Refs source "auto" marks an allow entry that greylisting promoted. The trust table
    // expects such an entry to clear AllTrusted, while the "human" entry below keeps it set.
    auto ev = Ok("accept", "allow");
    ev.Decision.Refs = {{"entry", "7"}, {"scope", "global"}, {"source", "auto"}};
    return ev;
  }
  if (r.starts_with("allow")) {
    auto ev = Ok("accept", "allow");
    ev.Decision.Refs = {{"entry", "8"}, {"scope", "global"}, {"source", "human"}};
    return ev;
  }
  if (r.starts_with("grey")) return Ok("tempfail");
  if (r.starts_with("deny")) return Ok("reject", "deny");
  // A failed evaluation is answered TempFail and, per the trust table, neither sets RcptSeen nor
  // clears AllTrusted.
  if (r.starts_with("fail")) return Failed("EvaluateRcpt: greylist check: db down");
  return Ok("accept");
}

}  // namespace

TEST(Session, MailFromKeepsSenderCaseAndLowersDomain) {
  struct Case {
    std::string From, MailFrom, Domain;
  } cases[] = {
      {"", "", ""},
      {"User@Example.COM", "User@Example.COM", "example.com"},
      {"no-at-sign", "no-at-sign", ""},
      {"trailing@", "trailing@", ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.Connect();
    EXPECT_EQ(r.Mail(c.From), Response::Continue);
    ASSERT_EQ(r.Policy->Mails.size(), 1u);
    EXPECT_EQ(r.Policy->Mails[0].MailFrom, c.MailFrom);
    EXPECT_EQ(r.Policy->Mails[0].SenderDomain, c.Domain);
    EXPECT_EQ(r.Policy->Mails[0].Helo, "client.example");
    EXPECT_EQ(r.Policy->Mails[0].ClientNet24, "192.0.2.0/24");
  }
}

// MAIL and RCPT map the policy outcome the same way: reject to Reject, tempfail to TempFail, and
// accept or any other action (here "tag") to Continue, recorded as accept. An evaluation error
// answers TempFail, records a stage error rather than a decision, and logs "Evaluate<Stage>
// failed: <reason>".
TEST(Session, StageAnswersAndCounts) {
  struct Case {
    const char* Name;
    ports::Evaluation Ev;
    Response Want;
    std::vector<std::string> Decisions, StageErrors, ErrorLogs;
  } cases[] = {
      {"accept", Ok("accept"), Response::Continue, {"X/accept"}, {}, {}},
      {"reject", Ok("reject", "deny"), Response::Reject, {"X/reject"}, {}, {}},
      {"tempfail", Ok("tempfail"), Response::TempFail, {"X/tempfail"}, {}, {}},
      {"other action counts as accept", Ok("tag"), Response::Continue, {"X/accept"}, {}, {}},
      {"error", Failed("db down"), Response::TempFail, {}, {"X"}, {"EvaluateX failed: db down"}},
  };
  for (const char* stage : {"mail", "rcpt"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(stage) + ": " + c.Name);
      Rig r;
      r.Connect();
      auto fn = [&](const domain::Envelope&) { return c.Ev; };
      Response got;
      if (std::string(stage) == "mail") {
        r.Policy->Mail = fn;
        got = r.Mail();
      } else {
        // MAIL runs under the default policy first; clearing the recorder afterwards leaves only
        // the RCPT entries to compare.
        r.Mail();
        r.Rec->Clear();
        r.Policy->Rcpt = fn;
        got = r.Rcpt("bob@example.net");
      }
      EXPECT_EQ(got, c.Want);
      std::string s = std::string(stage) == "mail" ? "Mail" : "Rcpt";
      // Replaces the first "X" in each entry. Recorder entries get the lowercase stage, so
      // "X/accept" becomes "rcpt/accept", and log lines get the capitalized form, so "EvaluateX
      // failed: db down" becomes "EvaluateRcpt failed: db down".
      auto fill = [&](std::vector<std::string> v, std::string from, std::string to) {
        for (auto& x : v) {
          if (auto p = x.find(from); p != std::string::npos) x.replace(p, from.size(), to);
        }
        return v;
      };
      EXPECT_EQ(r.Rec->Decisions(), fill(c.Decisions, "X", stage));
      EXPECT_EQ(r.Rec->StageErrors(), fill(c.StageErrors, "X", stage));
      EXPECT_EQ(r.Log->At(ports::LogLevel::Error), fill(c.ErrorLogs, "X", s));
    }
  }
}

// Without an engine, Connect and HELO still continue, but MAIL, RCPT and end of message each
// answer TempFail, log one "nil policy engine" error naming the evaluation, and record a stage
// error.
TEST(Session, WithoutPolicyEngineEveryStageFailsSafe) {
  Rig r("[SPAM] ", 30s, /*with_policy=*/false);
  r.Connect();
  EXPECT_EQ(r.Mail(), Response::TempFail);
  EXPECT_EQ(r.Rcpt("a@b.example"), Response::TempFail);
  r.Headers({{"Subject", "x"}});
  EXPECT_EQ(r.Eom(), Response::TempFail);
  EXPECT_EQ(r.Log->At(ports::LogLevel::Error),
            (std::vector<std::string>{"EvaluateMail: nil policy engine", "EvaluateRcpt: nil policy engine",
                                      "EvaluateMessage: nil policy engine"}));
  EXPECT_EQ(r.Rec->StageErrors(), (std::vector<std::string>{"mail", "rcpt", "eom"}));
}

// Exceptions of any type, including a thrown int, are caught inside the stage and answered
// TempFail. Each produces one stage error and one error log beginning "panic in <stage>: ".
TEST(Session, FaultsInsideAStageAreAnsweredWithTempfail) {
  for (const char* stage : {"mail", "rcpt", "eom"}) {
    SCOPED_TRACE(stage);
    Rig r;
    r.Connect();
    std::string st = stage;
    if (st == "mail")
      r.Policy->Mail = [](const domain::Envelope&) -> ports::Evaluation { throw std::runtime_error("boom"); };
    if (st == "rcpt") r.Policy->Rcpt = [](const domain::Envelope&) -> ports::Evaluation { throw 42; };
    if (st == "eom")
      r.Policy->Message = [](const domain::Message&) -> ports::Evaluation { throw std::out_of_range("idx"); };
    // For the rcpt and eom cases, the earlier stages run under the default policy. They must add
    // no errors, because exactly one error log is expected.
    Response got = r.Mail();
    if (st != "mail") got = r.Rcpt("a@b.example");
    if (st == "eom") {
      r.Headers({});
      got = r.Eom();
    }
    EXPECT_EQ(got, Response::TempFail);
    EXPECT_EQ(r.Rec->StageErrors(), std::vector<std::string>{st});
    auto errs = r.Log->At(ports::LogLevel::Error);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].starts_with("panic in " + st + ": ")) << errs[0];
  }
}

// Kept is the recipients answered Continue. RcptSeen turns true once any evaluation succeeds.
// AllTrusted starts true and is cleared by any accept without a human allow entry, or by a
// tempfail or reject, but not by a failure. When both flags hold at end of message, the message is
// accepted without evaluation. Otherwise it is evaluated once per kept recipient, and when none
// was kept, once for the last RCPT TO address.
TEST(Session, RecipientSequencesDecideTrustAndTheEvaluatedList) {
  struct Case {
    std::vector<std::string> Rcpts;
    std::vector<Response> Answers;
    std::vector<std::string> Kept;
    bool RcptSeen, AllTrusted;
    bool Bypass;  // accepted at end of message without evaluation
    std::vector<std::string> Evaluated;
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
    SCOPED_TRACE(c.Rcpts.front());
    Rig r;
    r.Policy->Rcpt = RcptByName;
    r.Connect();
    r.Mail();
    // Answers are checked per recipient, in order, against the parallel Answers list.
    for (size_t i = 0; i < c.Rcpts.size(); ++i) EXPECT_EQ(r.Rcpt(c.Rcpts[i]), c.Answers[i]);
    EXPECT_EQ(r.S->Recipients(), c.Kept);
    EXPECT_EQ(r.S->RcptSeen(), c.RcptSeen);
    EXPECT_EQ(r.S->AllTrusted(), c.AllTrusted);
    r.Headers({{"Subject", "hello"}});
    // Under the fake's default message outcome, every case ends Accept with no header operations.
    EXPECT_EQ(r.Eom(), Response::Accept);
    std::vector<std::string> evaluated;
    for (auto& m : r.Policy->Messages) evaluated.push_back(m.Envelope.Recipient);
    EXPECT_EQ(evaluated, c.Evaluated);
    if (c.Bypass) {
      // The bypass still records a decision, and the test expects "eom/accept" as the last one.
      EXPECT_EQ(r.Rec->Decisions().back(), "eom/accept");
    }
    EXPECT_THAT(r.Mod.Ops, IsEmpty());
  }
}

// At end of message the engine is called once per recipient, in RCPT order. A tag adds score and
// status headers (score to two decimals), a reason header when text is present, and a prefixed
// Subject. Quarantine outranks tag and supplies the headers' values plus a quarantine request.
// Between equal actions the first decision wins. Reject is answered as TempFail, and reject,
// tempfail or an error stops further evaluations and leaves no header operations.
TEST(Session, EndOfMessageOutcomes) {
  // Each recipient's end-of-message evaluation is chosen by its local part.
  auto by_rcpt = [](const domain::Message& m) {
    const std::string& r = m.Envelope.Recipient;
    if (r.starts_with("tag1")) return Ok("tag", "unknown", 6.5, "delivered, tagged score 6.5 \u2192 likely in Junk");
    if (r.starts_with("tag2")) return Ok("tag", "unknown", 7.25, "second");
    if (r.starts_with("quar"))
      return Ok("quarantine", "unknown", 9.46,
                "delivered, tagged score 9.5 \u2192 quarantined to review queue \u2014 r1; r2");
    if (r.starts_with("quarnoreason")) return Ok("quarantine", "unknown", 9, "");
    if (r.starts_with("rej")) return Ok("reject");
    if (r.starts_with("tmp")) return Ok("tempfail");
    if (r.starts_with("err")) return Failed("EvaluateMessage: classifier score: oops");
    return Ok("accept", "unknown", 1, "delivered clean (score 1.0)");
  };
  struct Case {
    const char* Name;
    std::vector<std::string> Rcpts;
    Response Want;
    std::vector<std::string> Ops;
    std::vector<std::string> EomDecisions;
    size_t Evaluations;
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
    SCOPED_TRACE(c.Name);
    Rig r;
    r.Policy->Message = by_rcpt;
    r.Connect();
    r.Mail();
    for (auto& to : c.Rcpts) r.Rcpt(to);
    r.Headers({{"Subject", "offer"}});
    r.S->BodyChunk("hello");
    // Clearing here keeps the MAIL and RCPT decisions out of the comparison, so only the
    // end-of-message entries remain.
    r.Rec->Clear();
    EXPECT_EQ(r.Eom(), c.Want);
    EXPECT_EQ(r.Mod.Ops, c.Ops);
    EXPECT_EQ(r.Rec->Decisions(), c.EomDecisions);
    EXPECT_EQ(r.Policy->Messages.size(), c.Evaluations);
  }
}

// With no reason text, the quarantine reason falls back to a fixed label plus the score to two
// decimals. Line breaks in the text become single spaces, as "x\r\ny" gives "x y".
TEST(Session, QuarantineReasonWithoutTextAndFailures) {
  domain::Decision d;
  d.Score = 9;
  EXPECT_EQ(QuarantineReason(d), "quorvane score=9.00");
  d.ReasonText = "x\r\ny";
  EXPECT_EQ(QuarantineReason(d), "x y");

  // A failing quarantine request defers the message; failing header writes only log.
  Rig r;
  r.Policy->Message = [](const domain::Message&) { return Ok("quarantine", "unknown", 9.5, "reason"); };
  // Every header write and the quarantine request fail here. The error logs show all header
  // operations are attempted before the quarantine. Only the quarantine failure changes the
  // answer, to TempFail with an "eom" stage error.
  r.Mod.Failing["add"] = true;
  r.Mod.Failing["change"] = true;
  r.Mod.Failing["quarantine"] = true;
  r.Connect();
  r.Mail();
  r.Rcpt("a@x.example");
  r.Headers({{"Subject", "s"}});
  EXPECT_EQ(r.Eom(), Response::TempFail);
  EXPECT_EQ(r.Log->At(ports::LogLevel::Error),
            (std::vector<std::string>{"add X-Spam-Score failed: broken pipe", "add X-Spam-Status failed: broken pipe",
                                      "add X-Spam-Reason failed: broken pipe", "change Subject failed: broken pipe",
                                      "quarantine failed: broken pipe"}));
  EXPECT_EQ(r.Rec->StageErrors(), std::vector<std::string>{"eom"});

  // With no Subject header, the prefix is inserted. A failed insert is only logged, the message is
  // still accepted, and the failed operation does not appear in Ops. An empty reason also means no
  // reason header.
  Rig t;
  t.Policy->Message = [](const domain::Message&) { return Ok("tag", "unknown", 6, ""); };
  t.Mod.Failing["insert"] = true;
  t.Connect();
  t.Mail();
  t.Rcpt("a@x.example");
  t.Headers({});
  EXPECT_EQ(t.Eom(), Response::Accept);
  EXPECT_EQ(t.Mod.Ops, (std::vector<std::string>{"add X-Spam-Score: 6.00", "add X-Spam-Status: Yes, score=6.00"}));
  EXPECT_EQ(t.Log->At(ports::LogLevel::Error), std::vector<std::string>{"insert Subject failed: broken pipe"});
}

// Checks how the Subject is rewritten for a tagged message under various prefixes and header sets.
TEST(Session, SubjectRules) {
  struct Case {
    const char* Name;
    std::string Prefix;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<std::string> SubjectOps;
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
    SCOPED_TRACE(c.Name);
    Rig r(c.Prefix);
    r.Policy->Message = [](const domain::Message&) { return Ok("tag", "unknown", 7, ""); };
    r.Connect();
    r.Mail();
    r.Rcpt("a@x.example");
    r.Headers(c.Headers);
    EXPECT_EQ(r.Eom(), Response::Accept);
    // The tag has no reason text, so the first two operations are the score and status headers,
    // and whatever follows concerns the Subject.
    std::vector<std::string> subj(r.Mod.Ops.begin() + 2, r.Mod.Ops.end());
    EXPECT_EQ(subj, c.SubjectOps);
    // No operation sent to the modifier may contain CR or LF.
    for (auto& op : r.Mod.Ops) EXPECT_EQ(op.find_first_of("\r\n"), std::string::npos) << op;
  }
}

// Either marker header, whatever its case, skips evaluation and modifications, but only for a
// local client. Local here means IPv4 127/8, ::1 with or without an "IPv6:" prefix, IPv4-mapped
// loopback, a Unix socket, an unknown family, or no Connect call at all. Other addresses,
// unparseable text and an empty IPv4 address are not local, so the tag applies.
TEST(Session, MarkerBypassOnlyForLocalClients) {
  struct Case {
    milter::Family Family;
    std::string Address;
    bool Local;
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
      SCOPED_TRACE(std::string(marker) + " from " + c.Address);
      Rig r;
      r.Policy->Message = [](const domain::Message&) { return Ok("tag", "unknown", 8, "spam"); };
      if (c.Family != Family::None) r.Connect(c.Family, c.Address);
      r.Mail();
      r.Rcpt("a@x.example");
      r.Headers({{marker, ""}, {"Subject", "s"}});
      EXPECT_EQ(r.S->LocalClient(), c.Local);
      EXPECT_EQ(r.Eom(), Response::Accept);
      EXPECT_EQ(r.Policy->Messages.empty(), c.Local);
      EXPECT_EQ(r.Mod.Ops.empty(), c.Local);
      EXPECT_EQ(r.S->EomAction(), c.Local ? "accept" : "tag");
    }
  }
}

// The IP is parsed after stripping an "IPv6:" prefix. The network is the /24 for IPv4 and the /64
// for IPv6, e.g. 2001:db8::1 gives 2001:db8::/64. Both are empty for Unix sockets and unknown
// families.
TEST(Session, ClientAddressAndNetwork) {
  struct Case {
    milter::Family Family;
    std::string Address, Ip, Net;
  } cases[] = {
      {Family::Inet4, "192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {Family::Inet6, "IPv6:2001:db8::1", "2001:db8::1", "2001:db8::/64"},
      {Family::Unix, "/tmp/sock", "", ""},
      {Family::Unknown, "", "", ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.Connect(c.Family, c.Address);
    r.Mail();
    EXPECT_EQ(r.Policy->Mails[0].ClientIP.ToString(), c.Ip);
    EXPECT_EQ(r.Policy->Mails[0].ClientNet24, c.Net);
  }
}

TEST(Session, MessageHandedToTheEngine) {
  Rig r;
  r.Connect();
  r.Mail("Sender@Example.ORG");
  r.Rcpt("a@x.example");
  // The queue id comes from macro "i" and is set only after RCPT, so the session reads it no
  // earlier than end of message.
  r.Mod.Macros["i"] = "4F2A1B";
  // Header names are stored in canonical case, so "subject" is found as "Subject" and
  // "authentication-results" as "Authentication-Results". Authentication results come from that
  // header, and "dmarc=Fail" yields "fail".
  r.Headers(
      {{"subject", "Hi"},
       {"authentication-results", "mx.example; spf=pass smtp.mailfrom=x; dkim=pass (good) header.d=x; dmarc=Fail"},
       {"X-Other", "1"}});
  r.S->BodyChunk("line1\r\n");
  r.S->BodyChunk("line2\r\n");
  EXPECT_EQ(r.Eom(), Response::Accept);
  ASSERT_EQ(r.Policy->Messages.size(), 1u);
  const auto& m = r.Policy->Messages[0];
  EXPECT_EQ(m.Envelope.QueueID, "4F2A1B");
  EXPECT_EQ(m.Envelope.Recipient, "a@x.example");
  EXPECT_EQ(m.Envelope.MailFrom, "Sender@Example.ORG");
  EXPECT_EQ(m.Envelope.SenderDomain, "example.org");
  EXPECT_EQ(m.Subject, "Hi");
  // The body is not parsed: the raw bytes are its text, held once.
  EXPECT_EQ(m.Raw, "line1\r\nline2\r\n");
  EXPECT_TRUE(m.RawIsText);
  EXPECT_TRUE(m.BodyText.empty());
  EXPECT_EQ(m.TextBody(), m.Raw);
  EXPECT_TRUE(m.BodyHTML.empty());
  EXPECT_TRUE(m.URLs.empty());
  EXPECT_EQ(m.AuthResults, (domain::AuthResults{"pass", "pass", "fail"}));
  EXPECT_EQ(m.Headers.at("Subject"), std::vector<std::string>{"Hi"});
  EXPECT_TRUE(m.Headers.contains("Authentication-Results"));
  // The session keeps its message after the evaluation.
  EXPECT_EQ(r.S->BodySize(), 14u);
  EXPECT_EQ(r.S->MessageHeaders().size(), 3u);
}

// Abort and a new MAIL FROM both reset the per-message state (recipients, headers, body, action,
// both trust flags, queue id) and keep HELO and the client network. Only NewConnection clears
// those too.
TEST(Session, PerMessageResetKeepsConnectionData) {
  Rig r;
  r.Policy->Message = [](const domain::Message&) { return Ok("tag", "unknown", 7, ""); };
  r.Connect();
  r.Mail("a@b.example");
  r.Rcpt("x@y.example");
  r.Headers({{"Subject", "one"}});
  r.S->BodyChunk("body");
  r.Mod.Macros["i"] = "Q1";
  EXPECT_EQ(r.Eom(), Response::Accept);
  EXPECT_EQ(r.S->EomAction(), "tag");
  // The first pass resets with Abort and the second with MailFrom; both must leave the same state.
  for (int i = 0; i < 2; ++i) {
    if (i == 0)
      r.S->Abort();
    else
      r.Mail("c@d.example");
    EXPECT_TRUE(r.S->Recipients().empty());
    EXPECT_TRUE(r.S->MessageHeaders().empty());
    EXPECT_EQ(r.S->BodySize(), 0u);
    EXPECT_EQ(r.S->EomAction(), "accept");
    EXPECT_FALSE(r.S->RcptSeen());
    EXPECT_TRUE(r.S->AllTrusted());
    EXPECT_TRUE(r.S->Envelope().QueueID.empty());
    EXPECT_EQ(r.S->Envelope().Helo, "client.example");
    EXPECT_EQ(r.S->Envelope().ClientNet24, "192.0.2.0/24");
  }
  // The second message reads its own queue id and gets its own subject.
  r.Rcpt("x@y.example");
  r.Mod.Ops.clear();
  r.Mod.Macros["i"] = "Q2";
  r.Headers({});
  EXPECT_EQ(r.Eom(), Response::Accept);
  EXPECT_EQ(r.Policy->Messages.back().Envelope.QueueID, "Q2");
  // The second message has no Subject, so the prefix is inserted rather than changed. This shows
  // the first message's headers did not carry over.
  EXPECT_EQ(r.Mod.Ops.back(), "insert 0 Subject: [SPAM]");

  r.S->NewConnection();
  EXPECT_TRUE(r.S->Envelope().Helo.empty());
  EXPECT_FALSE(r.S->Envelope().ClientIP.Valid());
}

// Thirty 1 MiB chunks go in, but only the first BodyCap bytes are kept, and the warning, which
// states the cap in bytes, is logged once however many chunks overflow.
TEST(Session, BodyCapKeepsThePrefixAndWarnsOnce) {
  {
    Rig r;
    r.Connect();
    r.Mail();
    std::string mib(1 << 20, 'x');
    for (int i = 0; i < 30; ++i) r.S->BodyChunk(mib);
    EXPECT_EQ(r.S->BodySize(), BodyCap);
    EXPECT_TRUE(r.S->BodyTruncated());
    EXPECT_EQ(r.Log->At(ports::LogLevel::Warn),
              std::vector<std::string>{"body exceeded 26214400 bytes; classifying truncated prefix"});
  }
  {
    // A chunk that exactly fills the room does not warn; the next non-empty one does.
    Rig r;
    r.Connect();
    r.Mail();
    // Exactly BodyCap bytes, or an empty chunk after them, are not truncation. One more byte sets
    // the flag and logs the single warning.
    r.S->BodyChunk(std::string(BodyCap, 'y'));
    r.S->BodyChunk("");
    EXPECT_FALSE(r.S->BodyTruncated());
    EXPECT_TRUE(r.Log->At(ports::LogLevel::Warn).empty());
    r.S->BodyChunk("z");
    EXPECT_TRUE(r.S->BodyTruncated());
    EXPECT_EQ(r.Log->At(ports::LogLevel::Warn).size(), 1u);
    EXPECT_EQ(r.S->BodySize(), BodyCap);
  }
}

// Headers and accepted recipients share one per-message budget; past it the
// message is deferred and nothing more of it is kept. The next message
// starts afresh.
TEST(Session, HeaderAndRecipientBudget) {
  Rig r;
  r.Connect();
  r.Mail();
  EXPECT_EQ(r.Rcpt("bob@a.example"), Response::Continue);
  // Each filler is a quarter of the cap. The recipient plus three fillers fit; the fourth,
  // together with the header names and recipient bytes, crosses the cap.
  const std::string value(HeaderCap / 4, 'v');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.S->Header("X-Filler", value), Response::Continue);
  EXPECT_EQ(r.S->Header("X-Filler", value), Response::TempFail);
  // Once over the cap, the kept headers are dropped, every later header, RCPT, body chunk and end
  // of message answers TempFail, no body is kept, and the engine is never called.
  EXPECT_TRUE(r.S->OverCap());
  EXPECT_THAT(r.S->MessageHeaders(), IsEmpty());
  EXPECT_EQ(r.S->Header("Subject", "x"), Response::TempFail);
  EXPECT_EQ(r.Rcpt("carol@a.example"), Response::TempFail);
  EXPECT_EQ(r.S->BodyChunk("body"), Response::TempFail);
  EXPECT_EQ(r.S->BodySize(), 0u);
  EXPECT_EQ(r.Eom(), Response::TempFail);
  EXPECT_THAT(r.Policy->Messages, IsEmpty());
  EXPECT_EQ(r.Log->At(ports::LogLevel::Warn),
            std::vector<std::string>{"headers and recipients exceeded 4194304 bytes; deferring the message"});

  // A new MAIL FROM clears the over-cap state, so the next message is handled normally.
  r.Mail();
  EXPECT_FALSE(r.S->OverCap());
  EXPECT_EQ(r.Rcpt("bob@a.example"), Response::Continue);
  r.Headers({{"Subject", "hello"}});
  EXPECT_EQ(r.Eom(), Response::Accept);
  EXPECT_EQ(r.Policy->Messages.size(), 1u);

  // Recipients alone can exhaust it too.
  r.Mail();
  // Two recipients of half the cap each cannot both fit, because of the rest of each address.
  const std::string local(HeaderCap / 2, 'r');
  EXPECT_EQ(r.Rcpt(local + "1@a.example"), Response::Continue);
  EXPECT_EQ(r.Rcpt(local + "2@a.example"), Response::TempFail);
  EXPECT_TRUE(r.S->OverCap());
}

// A timeout of zero or less falls back to 30s; otherwise the stage limit is twice the read
// timeout, e.g. 45s gives 90s.
TEST(Session, StageTimeLimit) {
  EXPECT_EQ(StageTimeout(0s), 30s);
  EXPECT_EQ(StageTimeout(-1s), 30s);
  EXPECT_EQ(StageTimeout(45s), 90s);
  EXPECT_EQ(StageTimeout(30s), 60s);
  Rig r("[SPAM] ", 45s);
  r.Connect();
  r.Mail();
  ASSERT_TRUE(r.Policy->Deadlines[0].has_value());
  // The deadline given to the policy is the time left of the stage limit, so it may be a little
  // under 90s after elapsed time, but never over.
  EXPECT_GT(*r.Policy->Deadlines[0], 89s);
  EXPECT_LE(*r.Policy->Deadlines[0], 90s);
}

// CR, LF and CRLF become single spaces, and surrounding whitespace (including tabs and no-break
// spaces) is trimmed. A tab inside the value becomes "?". Some characters get ASCII spellings,
// while other non-ASCII input becomes "?", one per character for valid UTF-8 and one per byte for
// invalid bytes.
TEST(Helpers, SanitizeHeaderValue) {
  struct Case {
    std::string In, Want;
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
  for (const auto& c : cases) EXPECT_EQ(SanitizeHeaderValue(c.In), c.Want) << c.In;
}

// Only Authentication-Results headers count. Method names match case-sensitively, so "SPF=pass" is
// ignored. Values are lowercased with comments dropped, and empty values are skipped. The first
// value set for a method wins, across headers too. With a trusted id, a header counts only if its
// first token matches it, ignoring case and anything after whitespace.
TEST(Helpers, ParseAuthResults) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Trusted;
    domain::AuthResults Want;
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
    for (auto& [n, v] : c.Headers) hm[n].push_back(v);
    EXPECT_EQ(ParseAuthResults(hm, c.Trusted), c.Want) << c.Headers[0].second;
  }
  // The id must match the whole first token, so "mx.example.org" does not match "mx.example".
  EXPECT_TRUE(AuthServIdMatches("  mx.example\tfoo", "MX.EXAMPLE"));
  EXPECT_FALSE(AuthServIdMatches("mx.example.org", "mx.example"));
  EXPECT_EQ(AuthValue("dkim= PASS (x)"), "pass");
}

// At MAIL and RCPT only reject and tempfail are recorded as such; any other action, quarantine
// included, is recorded as accept and answers Continue. The severity ranks quarantine 2 above tag
// 1, with reject 0, to pick the winning end-of-message decision.
TEST(Helpers, StageActionMapping) {
  auto act = [](std::string_view text) { return qvtest::As<domain::Action>(text); };
  EXPECT_EQ(domain::ToText(StageRecordedAction(act("reject"))), "reject");
  EXPECT_EQ(domain::ToText(StageRecordedAction(act("tempfail"))), "tempfail");
  EXPECT_EQ(domain::ToText(StageRecordedAction(act("quarantine"))), "accept");
  EXPECT_EQ(MapStageAction(act("reject")), Response::Reject);
  EXPECT_EQ(MapStageAction(act("tempfail")), Response::TempFail);
  EXPECT_EQ(MapStageAction(act("")), Response::Continue);
  EXPECT_EQ(EomActionSeverity(act("tag")), 1);
  EXPECT_EQ(EomActionSeverity(act("quarantine")), 2);
  EXPECT_EQ(EomActionSeverity(act("reject")), 0);
}

// Reads the SIZE= parameter, with the name matched regardless of case, and ignores other
// parameters. An empty, non-numeric, negative or overflowing value, or a name such as XSIZE, gives
// 0.
TEST(Helpers, AnnouncedSize) {
  struct Case {
    std::vector<std::string> Args;
    uint64_t Want;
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
  for (const auto& c : cases) EXPECT_EQ(AnnouncedSize(c.Args), c.Want) << fmt::format("{}", fmt::join(c.Args, " "));
}

// The announced size only sizes the buffer: whether it is right, too small,
// too large or absent, the policy sees the same body, and the session's view
// of the body survives end of message.
TEST(Session, AnnouncedSizeDoesNotChangeTheBody) {
  // Three 70000-byte chunks make 210000 bytes, so the cases cover no size, a size too small, the
  // exact size, a size too large and an invalid one.
  std::string chunk(70000, 'b');
  for (std::string size : {"", "SIZE=10", "SIZE=210000", "SIZE=999999999", "SIZE=abc"}) {
    Rig r;
    std::string seen_body, seen_raw;
    r.Policy->Message = [&](const domain::Message& m) {
      seen_body = m.TextBody();
      seen_raw = m.Raw;
      return Ok("accept", "unknown", 0, "");
    };
    r.Connect();
    std::vector<std::string> args;
    if (!size.empty()) args.push_back(size);
    EXPECT_EQ(r.S->MailFrom("a@b.example", args), Response::Continue);
    EXPECT_EQ(r.Rcpt("x@y.example"), Response::Continue);
    r.Headers({{"Subject", "s"}});
    for (int i = 0; i < 3; ++i) r.S->BodyChunk(chunk);
    EXPECT_EQ(r.Eom(), Response::Accept) << size;
    EXPECT_EQ(seen_body.size(), 3 * chunk.size()) << size;
    EXPECT_EQ(seen_body, std::string(3 * chunk.size(), 'b')) << size;
    EXPECT_EQ(seen_raw, seen_body) << size;
    EXPECT_EQ(r.S->BodySize(), 3 * chunk.size()) << size;
  }
}
