// One message to several recipients through the session, the real policy
// engine and the real classifier: each accepted recipient gets its own
// end-of-message row with its own thresholds, list verdicts and rule hits,
// and the most severe outcome is applied to the message.

#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../classifier/fakes.hpp"
#include "../milter/fakes.hpp"
#include "classifier/classifier.hpp"
#include "milter/session.hpp"
#include "base/release.hpp"
#include "policy/policy.hpp"
#include "support/enums.hpp"

using namespace quorvane;
namespace d = quorvane::domain;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator, which glibc's figures do not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process has allocated.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// List entries in force per recipient.
class RecipientLists final : public ports::ReputationService {
 public:
  std::map<std::string, d::ReputationEntry> ByRecipient;
  base::Result<std::optional<d::ReputationEntry>> Resolve(const base::Context&, const d::SenderID&,
                                                          std::string_view rcpt) override {
    auto it = ByRecipient.find(std::string(rcpt));
    if (it == ByRecipient.end()) return std::optional<d::ReputationEntry>{};
    return std::optional<d::ReputationEntry>{it->second};
  }
  base::Result<d::ReputationEntry> Set(const base::Context&, const d::ReputationEntry& e) override { return e; }
};

// Defers recipients whose local part starts with "late", passes the others.
class Greylist final : public ports::GreylistService {
 public:
  base::Result<d::GreylistResult> Check(const base::Context&, const d::GreylistKey& k, base::Time) override {
    d::GreylistResult r;
    r.Allow = !k.Recipient.starts_with("late");
    r.PassCount = r.Allow ? 2 : 0;
    r.RetryAfter = std::chrono::seconds(60);
    return r;
  }
};

class Rows final : public ports::DecisionRepo {
 public:
  base::Result<ports::DecisionCounts> CountSince(const base::Context&, base::Time) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<d::Decision>> ListByRecipient(const base::Context&, std::string_view, base::Time,
                                                         int64_t) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<d::Decision>> Search(const base::Context&, const ports::DecisionFilter&) override {
    return base::Fail("not used");
  }
  base::Status Record(const base::Context& ctx, const d::Decision& dec) override {
    std::lock_guard lk(mu_);
    All.push_back(dec);
    Live.push_back(!ctx.Done());
    HeapAt.push_back(HeapInUse());
    return {};
  }
  // One line per row of a stage: everything but the id and the time.
  std::vector<std::string> Lines(std::string_view stage) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : All) {
      if (r.Stage != stage) continue;
      std::string refs;
      for (const auto& [k, v] : r.Refs) refs += k + "=" + v + ",";
      out.push_back(fmt::format("{}|{}|{}|{}|{:.6f}|{}|{}|{}|{}|{}|{}|{}", r.Recipient, r.Action, r.Verdict,
                                r.ReasonCode, r.Score, r.ReasonText, refs, r.GreylistState, r.Subject, r.QueueID,
                                r.Sender, r.ClientIP));
    }
    return out;
  }
  // Whether each row of a stage came while the stage still had time: a
  // store refuses a row whose context has ended.
  std::vector<bool> InTime(std::string_view stage) {
    std::lock_guard lk(mu_);
    std::vector<bool> out;
    for (size_t i = 0; i < All.size(); ++i)
      if (All[i].Stage == stage) out.push_back(Live[i]);
    return out;
  }
  std::vector<d::Decision> All;
  std::vector<bool> Live;
  std::vector<size_t> HeapAt;  // bytes allocated when each row came

 private:
  std::mutex mu_;
};

d::ReputationEntry RecipientEntry(int64_t id, std::string verdict, std::string rcpt) {
  d::ReputationEntry e;
  e.ID = id;
  e.SubjectType = d::SubjectType::Domain;
  e.SubjectValue = "shop.example";
  e.Verdict = qvtest::As<d::Verdict>(verdict);
  e.Scope = d::Scope{d::ScopeKind::Recipient, std::move(rcpt)};
  e.Source = d::Source::Human;
  e.Confidence = 1;
  e.Evidence = "operator";
  return e;
}

struct Rig {
  std::shared_ptr<qvtest::FakeSigRepo> Sigs = std::make_shared<qvtest::FakeSigRepo>();
  std::shared_ptr<qvtest::FakeModelRepo> Models = std::make_shared<qvtest::FakeModelRepo>();
  std::shared_ptr<qvtest::FakeEmbedRepo> Embeds = std::make_shared<qvtest::FakeEmbedRepo>();
  std::shared_ptr<qvtest::FakeProvider> Provider = std::make_shared<qvtest::FakeProvider>();
  std::shared_ptr<RecipientLists> Lists = std::make_shared<RecipientLists>();
  std::shared_ptr<Rows> Decisions = std::make_shared<Rows>();
  std::shared_ptr<qvtest::CaptureRecorder> Rec = std::make_shared<qvtest::CaptureRecorder>();
  std::shared_ptr<qvtest::CaptureLogger> Log = std::make_shared<qvtest::CaptureLogger>();
  std::shared_ptr<classifier::Service> Classifier;
  std::unique_ptr<milter::Session> S;
  milter::testing::FakeModifier Mod;

  // serving: what the session's stage contexts derive from; read_timeout
  // sets the stage's time limit (twice as long).
  explicit Rig(base::Context serving = base::Context::Background(),
               base::Duration read_timeout = milter::SessionConfig{}.ReadTimeout) {
    Sigs->Set({
        qvtest::Sig(1, "offer", "body contains 'offer'", 1),
        qvtest::Sig(2, "to-b", "recipient endsWith '@b.example'", 3),
        qvtest::Sig(3, "", "headers['x-mailer'] == 'bulk'", 0),
        qvtest::Sig(4, "vip-whole-env", "$env['recipient'] startsWith 'vip'", -2),
    });
    Models->SetBlob(R"({"log_prior_spam":-0.7,"log_prior_ham":-0.7,)"
                    R"("token_log_prob_spam":{"offer":-1,"cheap":-1.2,"straße":-2},)"
                    R"("token_log_prob_ham":{"offer":-3,"cheap":-4,"straße":-1},)"
                    R"("default_log_prob_spam":-5,"default_log_prob_ham":-4.5})");
    d::EmbeddingHit hit;
    hit.Label = d::Label::Spam;
    hit.Distance = 0.3;
    hit.Cluster = "c7";
    Embeds->Hits = {hit};
    Lists->ByRecipient["vip@a.example"] = RecipientEntry(11, "allow", "vip@a.example");
    Lists->ByRecipient["blocked@c.example"] = RecipientEntry(12, "deny", "blocked@c.example");
    Lists->ByRecipient["watched@e.example"] = RecipientEntry(13, "watch", "watched@e.example");

    config::PolicyConfig pc;
    pc.TagThreshold = 5;
    pc.QuarantineThreshold = 9;
    config::DomainPolicy a;
    a.Domain = "a.example";
    a.TagThreshold = 8;
    a.QuarThreshold = 9.5;
    config::DomainPolicy b;
    b.Domain = "B.EXAMPLE";
    b.TagThreshold = 2;
    b.QuarThreshold = 6;
    pc.DomainOverrides = {a, b};

    Classifier = classifier::New(Sigs, Models, Embeds, Provider, pc,
                                 {classifier::WithLogger(Log), classifier::WithRecorder(Rec)});
    EXPECT_TRUE(Classifier->Reload(base::Context::Background()).has_value());
    auto engine =
        policy::New(Lists, std::make_shared<Greylist>(), Classifier, Decisions, pc, Log, {policy::WithRecorder(Rec)});
    milter::SessionConfig sc;
    sc.Policy = engine;
    sc.Log = Log;
    sc.Rec = Rec;
    sc.Serving = std::move(serving);
    sc.ReadTimeout = read_timeout;
    S = std::make_unique<milter::Session>(std::move(sc));
    S->NewConnection();
  }
};

// The one recipient's message was deferred because its rules ran out of
// time: the fail-safe row, and a line saying scoring stopped at the first of
// `rules` rules.
void ExpectStoppedByTheDeadline(Rig& r, int rules) {
  auto rows = r.Decisions->Lines("eom");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(
      rows[0].starts_with("plain@f.example|tempfail|unknown|internal_error|0.000000|"
                          "internal error; deferred (fail-safe)||"))
      << rows[0];
  auto errors = r.Log->At(ports::LogLevel::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find(fmt::format("classifier: rule evaluation stopped after 0 of {} signature(s): "
                                           "context deadline exceeded",
                                           rules)),
            std::string::npos)
      << errors.back();
}

TEST(EndOfMessage, EachRecipientKeepsItsOwnRowThresholdsAndRuleHits) {
  Rig r;
  r.S->Connect("client.example", milter::Family::Inet4, 25, "198.51.100.9");
  r.S->Helo("client.example");
  ASSERT_EQ(r.S->MailFrom("Deals@Shop.Example", {}), milter::Response::Continue);
  const std::vector<std::pair<std::string, milter::Response>> rcpts = {
      {"vip@a.example", milter::Response::Continue},     {"Boss@B.example", milter::Response::Continue},
      {"blocked@c.example", milter::Response::Reject},   {"late@d.example", milter::Response::TempFail},
      {"watched@e.example", milter::Response::Continue}, {"plain@f.example", milter::Response::Continue},
  };
  for (const auto& [to, want] : rcpts) EXPECT_EQ(r.S->RcptTo(to, {}), want) << to;
  r.Mod.Macros["i"] = "7QX2";
  r.S->Data();
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"Subject", "Cheap OFFER"}, {"X-Mailer", "Bulk"}, {"Authentication-Results", "mx; spf=pass"}})
    r.S->Header(n, v);
  r.S->Headers();
  r.S->BodyChunk("Große Straße: cheap offer, cheap!\r\n");
  r.S->BodyChunk("Ünïcode and ascii.\r\n");
  r.Rec->Clear();

  EXPECT_EQ(r.S->EndOfMessage(r.Mod), milter::Response::Accept);

  const std::string env = "|Cheap OFFER|7QX2|Deals@Shop.Example|198.51.100.9";
  const std::string hits = "rule:offer(+1); rule:#3(+1); bayes:p_spam=1.00; embedding:cluster=c7 sim=0.70";
  const std::string b_hits =
      "rule:offer(+1); rule:to-b(+3); rule:#3(+1); bayes:p_spam=1.00; embedding:cluster=c7 sim=0.70";
  auto with_rules = [&](const char* rules) {
    return "component:embedding=7.00,component:rules=" + std::string(rules) + ",component:statistical=10.00,|";
  };
  // a.example's own thresholds keep 5.4 clean (the vip rule cancels the
  // others for that recipient alone); b.example's quarantine 8.1, with the
  // rule on the recipient; the watch entry does not change the content row.
  EXPECT_EQ(
      r.Decisions->Lines("eom"),
      (std::vector<std::string>{
          "vip@a.example|accept|unknown|content_clean|5.399669|delivered clean (score 5.4)|" + with_rules("0.00") + env,
          "Boss@B.example|quarantine|unknown|content_quarantine|8.133122|delivered, tagged score 8.1 \u2192 "
          "quarantined to review queue \u2014 " +
              b_hits + "|" + with_rules("6.83") + env,
          "watched@e.example|tag|unknown|content_tag|6.874535|delivered, tagged score 6.9 \u2192 likely in "
          "Junk \u2014 " +
              hits + "|" + with_rules("3.69") + env,
          "plain@f.example|tag|unknown|content_tag|6.874535|delivered, tagged score 6.9 \u2192 likely in "
          "Junk \u2014 " +
              hits + "|" + with_rules("3.69") + env,
      }));
  // The quarantined recipient's decision goes on the message.
  const std::string reason = "delivered, tagged score 8.1 -> quarantined to review queue ? " + b_hits;
  EXPECT_EQ(r.Mod.Ops, (std::vector<std::string>{"add X-Spam-Score: 8.13", "add X-Spam-Status: Yes, score=8.13",
                                                 "add X-Spam-Reason: " + reason, "change 1 Subject: [SPAM] Cheap OFFER",
                                                 "quarantine " + reason}));
  EXPECT_EQ(r.Rec->Decisions(), (std::vector<std::string>{"eom/accept", "eom/quarantine", "eom/tag", "eom/tag"}));
  EXPECT_EQ(r.Rec->Scores().size(), 4u);
  EXPECT_EQ(r.Decisions->Lines("rcpt").size(), 6u);
  EXPECT_EQ(r.Log->Warnings(), (std::vector<std::string>{}));
  // The content was embedded and compared once for the four recipients.
  EXPECT_EQ(r.Provider->Calls.size(), 1u);
  EXPECT_EQ(r.Embeds->Queries.size(), 1u);
}

// Content whose rules did not all run before the stage's time ran out has
// no score: the message is deferred and its row says so, rather than being
// judged on the rules that did run.
TEST(EndOfMessage, ContentNotWhollyScoredIsDeferred) {
  auto [serving, cancel] = base::Context::WithTimeout(base::Context::Background(), -std::chrono::seconds(1));
  Rig r(serving);
  r.S->Connect("client.example", milter::Family::Inet4, 25, "198.51.100.9");
  ASSERT_EQ(r.S->MailFrom("deals@shop.example", {}), milter::Response::Continue);
  ASSERT_EQ(r.S->RcptTo("plain@f.example", {}), milter::Response::Continue);
  r.S->Header("X-Mailer", "bulk");
  r.S->BodyChunk("cheap offer\r\n");
  r.Rec->Clear();

  EXPECT_EQ(r.S->EndOfMessage(r.Mod), milter::Response::TempFail);
  cancel();
  ExpectStoppedByTheDeadline(r, 4);
  EXPECT_TRUE(r.Mod.Ops.empty());
  EXPECT_TRUE(r.Rec->Scores().empty());
  EXPECT_EQ(r.Rec->StageErrors(), std::vector<std::string>{"eom"});
}

// One rule that works over the whole body, where the sender can make that
// work long (a header nearly found at every position of the body): the rule
// stops by the stage's work deadline, the message is deferred, and its row
// is written while the stage still has time, not after the rule ran out.
TEST(EndOfMessage, ABodyWideRuleStopsInTimeForTheRow) {
  Rig r(base::Context::Background(), std::chrono::seconds(1));  // a stage of two seconds
  r.Sigs->Set({qvtest::Sig(1, "ref-in-body", "body_text contains headers['x-ref']", 5)});
  ASSERT_TRUE(r.Classifier->Reload(base::Context::Background()).has_value());
  r.S->Connect("client.example", milter::Family::Inet4, 25, "198.51.100.9");
  ASSERT_EQ(r.S->MailFrom("deals@shop.example", {}), milter::Response::Continue);
  ASSERT_EQ(r.S->RcptTo("plain@f.example", {}), milter::Response::Continue);
  r.S->Header("X-Ref", std::string(64 << 10, 'a') + "ba");
  const std::string chunk(64 << 10, 'a');  // 4 MiB in one line
  for (int i = 0; i < 64; ++i) r.S->BodyChunk(chunk);
  r.Rec->Clear();

  EXPECT_EQ(r.S->EndOfMessage(r.Mod), milter::Response::TempFail);
  ExpectStoppedByTheDeadline(r, 1);
  EXPECT_EQ(r.Decisions->InTime("eom"), std::vector<bool>{true}) << "the row came after the stage's limit";
}

// A rule stopped by the stage's deadline leaves large values behind: its own
// (here the parts of the body, split before a search that cannot end in
// time) and the message's lowered texts. They stay allocated until the row is
// written and the stage has answered (the protocol's release scope), where
// before they were freed first, which took time kept for the row.
TEST(EndOfMessage, AStoppedRuleLeavesItsValuesUntilTheRowIsWritten) {
  Rig r(base::Context::Background(), std::chrono::seconds(1));  // a stage of two seconds
  r.Sigs->Set(
      {qvtest::Sig(1, "parts-then-ref", "let p = split(body, ' '); body contains headers['x-ref'] && len(p) > 0", 5)});
  ASSERT_TRUE(r.Classifier->Reload(base::Context::Background()).has_value());
  r.S->Connect("client.example", milter::Family::Inet4, 25, "198.51.100.9");
  ASSERT_EQ(r.S->MailFrom("deals@shop.example", {}), milter::Response::Continue);
  ASSERT_EQ(r.S->RcptTo("plain@f.example", {}), milter::Response::Continue);
  r.S->Header("X-Ref", std::string(64 << 10, 'a') + "ba");
  std::string words;
  while (words.size() < (2 << 20)) words += "aaa ";  // 512 Ki parts
  r.S->BodyChunk(words);
  r.S->BodyChunk(std::string(2 << 20, 'a'));  // where the header nearly matches everywhere
  r.Rec->Clear();

  const size_t before = HeapInUse();
  {
    const base::ReleaseScope answered;  // as the protocol opens it around end of message
    EXPECT_EQ(r.S->EndOfMessage(r.Mod), milter::Response::TempFail);
  }
  const size_t after = HeapInUse();
  ExpectStoppedByTheDeadline(r, 1);
  EXPECT_EQ(r.Decisions->InTime("eom"), std::vector<bool>{true}) << "the row came after the stage's limit";
  ASSERT_EQ(r.Decisions->HeapAt.size(), r.Decisions->All.size());
  const size_t at_row = r.Decisions->HeapAt.back();
  EXPECT_GT(at_row, before + (8 << 20)) << "the stopped rule's values were freed before its row";
  EXPECT_LT(after, at_row - (8 << 20)) << "the values were not released after the answer";
}

// Many header fields whose names sort apart once lowered (an underscore sorts
// between capitals and small letters) are ready for the rules well within
// the stage, which scores the message and writes its row in time; before,
// each name was put in place one at a time, and the fields of one message
// kept the stage busy for many seconds past its limit.
TEST(EndOfMessage, ManyHeaderFieldsAreReadForTheRulesInTime) {
  Rig r(base::Context::Background(), std::chrono::seconds(1));  // a stage of two seconds
  r.S->Connect("client.example", milter::Family::Inet4, 25, "198.51.100.9");
  ASSERT_EQ(r.S->MailFrom("deals@shop.example", {}), milter::Response::Continue);
  ASSERT_EQ(r.S->RcptTo("plain@f.example", {}), milter::Response::Continue);
  for (int i = 0; i < 60000; ++i) {
    r.S->Header(fmt::format("A{:05}", i), "");
    r.S->Header(fmt::format("_{:05}", i), "");
  }
  r.S->Header("X-Mailer", "Bulk");
  r.S->BodyChunk("a cheap offer");
  r.Rec->Clear();

  EXPECT_EQ(r.S->EndOfMessage(r.Mod), milter::Response::Accept);
  EXPECT_EQ(r.Decisions->InTime("eom"), std::vector<bool>{true}) << "the row came after the stage's limit";
  auto rows = r.Decisions->Lines("eom");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("|content_tag|"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("rule:offer(+1); rule:#3(+1);"), std::string::npos) << rows[0];
}

}  // namespace
