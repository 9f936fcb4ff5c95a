// Rules whose fixed patterns are answered from one pass over each text give
// the same results as each pattern run on its own.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "classifier/expr/expr.hpp"

using namespace std::chrono_literals;

namespace quorvane::classifier::expr {
namespace {

domain::Message Msg(std::string subject, std::string body, std::string html = "", std::string rcpt = "") {
  domain::Message m;
  m.Envelope.ClientIP = *base::ParseIp("192.0.2.7");
  m.Envelope.MailFrom = "Alice@Example.COM";
  m.Envelope.SenderDomain = "Example.COM";
  m.Envelope.Recipient = std::move(rcpt);
  m.Subject = std::move(subject);
  m.BodyText = std::move(body);
  m.BodyHTML = std::move(html);
  m.URLs = {"http://Shop.XYZ/offer"};
  m.Headers = {{"X-Mailer", {"BulkMail 2.0"}}};
  return m;
}

struct Rule {
  const char* Source;
  int OnFirst;  // result on the first message: 1 match, 0 no match, -1 evaluation error
};

// Patterns on the same texts, in every form a rule can take; the first
// message is "VIAGRA deal" / "Hello Grüße, café visit us".
const std::vector<Rule> Rules = {
    {"body matches 'viagra'", 1},
    {"body matches 'viagra'", 1},  // the same pattern in another rule
    {"subject matches 'viagra'", 1},
    {"body not matches 'viagra'", 0},
    {"imatch(body, 'VIAGRA')", 1},
    {"match(body, 'VIAGRA')", 0},  // the environment's texts are lower-cased
    {"match(body, 'viagra')", 1},
    {"body matches '(?i)VIAGRA'", 1},
    {"subject matches '^viagra'", 1},
    {"subject matches 'deal$'", 1},
    {"subject matches '^deal'", 0},
    {"subject matches '(?m)^deal'", 0},
    {"body matches '^hello'", 0},  // the body starts with the subject
    {"body_text matches '^hello'", 1},
    {R"(body matches `\Aviagra`)", 1},
    {"body matches 'us$'", 1},
    {R"(body matches `\bdeal\b`)", 1},
    {R"(body matches `\bdea\b`)", 0},
    {"body matches 'grüße'", 1},
    {"imatch(body, 'GRÜSSE')", 0},  // simple case folding only
    {"imatch(body, 'GRÜßE')", 1},
    {"body matches 'caf.,'", 0},
    {"body matches 'caf. '", 1},  // one character, two bytes
    {R"(body matches `\pL{5},`)", 1},
    {R"(body matches `\pL{200}`)", 0},  // too large to share a set with others
    {"subject matches ''", 1},
    {"subject matches '^$'", 0},
    {"subject matches 'x*'", 1},
    {"body_html matches '^$'", 1},
    {"imatch(body_html, '^$')", 1},
    {"body_html matches 'html'", 0},
    {"recipient matches '^bob@'", 1},
    {"recipient matches 'carol'", 0},
    {R"(client_ip matches `^192\.0\.2\.`)", 1},
    {"from matches 'alice' and sender_domain matches 'example'", 1},
    {"body matches 'viagra' and imatch(subject, 'DEAL') or match(body_text, 'nothing')", 1},
    {"body matches subject", 1},  // a pattern known only while evaluating
    {"let b = body; b matches 'visit'", 1},
    {"$env.body matches 'visit'", 1},
    {"headers['x-mailer'] matches 'bulk'", 1},
    {"any(urls, # matches 'shop')", 1},
    {"match(url_count, '^$')", 1},  // not a text: matched as the empty text
    {"url_count matches '1'", -1},
    {"imatch(body, '(')", -1},
};

const std::vector<domain::Message>& Messages() {
  static const std::vector<domain::Message> msgs = [] {
    std::vector<domain::Message> v;
    v.push_back(Msg("VIAGRA deal", "Hello Grüße, café visit us", "", "Bob@Dest.ORG"));
    v.push_back(Msg("", "", "", ""));
    v.push_back(Msg("Deal", "", "<p>HTML only: viagra</p>", "carol@x.example"));
    v.push_back(Msg("re: Grüße", "ÄÖÜ straße \xff\xfe broken bytes and deal", "", "bob@x"));
    std::string long_body;
    for (int i = 0; long_body.size() < 10000; ++i) long_body += fmt::format("word{} ", i);
    v.push_back(Msg("long", long_body + "viagra " + std::string(250, 'z'), "", "bob@y"));
    return v;
  }();
  return msgs;
}

std::vector<std::shared_ptr<const Program>> CompileAll() {
  std::vector<std::shared_ptr<const Program>> out;
  for (const auto& r : Rules) {
    auto p = CompileSignature(r.Source);
    EXPECT_TRUE(p) << r.Source << ": " << (p ? "" : p.error().Text());
    out.push_back(p ? *p : nullptr);
  }
  return out;
}

std::vector<const Program*> Raw(const std::vector<std::shared_ptr<const Program>>& progs) {
  std::vector<const Program*> out;
  for (const auto& p : progs) out.push_back(p.get());
  return out;
}

// The outcome of a rule as text: its result or its error.
std::string Outcome(const Result<bool>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().Text();
}

TEST(PatternSet, SameAnswersAsEachPatternAlone) {
  const auto progs = CompileAll();
  const auto set = BuildPatternSet(Raw(progs));
  const auto& ctx = base::Context::Background();
  for (size_t m = 0; m < Messages().size(); ++m) {
    const Env env = BuildEnv(Messages()[m]);
    PatternMemo memo(set);
    for (size_t i = 0; i < Rules.size(); ++i) {
      SCOPED_TRACE(fmt::format("message {}, rule {}", m, Rules[i].Source));
      const std::string alone = Outcome(EvalProgram(*progs[i], env, ctx, nullptr));
      EXPECT_EQ(Outcome(EvalProgram(*progs[i], env, ctx, &memo)), alone);
      if (m == 0) {
        const char* want = Rules[i].OnFirst < 0 ? "error" : Rules[i].OnFirst ? "true" : "false";
        EXPECT_TRUE(alone.starts_with(want)) << alone;
      }
    }
    // One pass over each text that two or more fixed patterns test: body,
    // body_text, body_html, subject, recipient.
    EXPECT_EQ(memo.Passes(), 5u);
    EXPECT_GE(memo.Answers(), 30u);
    EXPECT_EQ(memo.Failures(), 0u);
  }
}

// The first rule to ask scans the text; the rest read the answer. A text
// that changes in the environment is scanned again.
TEST(PatternSet, OnePassPerTextAndAgainWhenItChanges) {
  const std::vector<std::string> sources = {"recipient matches '^bob@'", "recipient matches 'carol'",
                                            "imatch(recipient, 'CAROL')", "body matches 'x'"};
  std::vector<std::shared_ptr<const Program>> progs;
  for (const auto& s : sources) progs.push_back(*CompileSignature(s));
  const auto set = BuildPatternSet(Raw(progs));
  const auto& ctx = base::Context::Background();
  Env env = BuildEnv(Msg("s", "b", "", "Bob@x"));
  PatternMemo memo(set);
  auto run = [&] {
    std::string out;
    for (const auto& p : progs) out += *EvalProgram(*p, env, ctx, &memo) ? '1' : '0';
    return out;
  };
  EXPECT_EQ(run(), "1000");
  EXPECT_EQ(memo.Passes(), 1u);  // the body has one pattern: it runs alone
  EXPECT_EQ(memo.Answers(), 3u);
  EXPECT_EQ(run(), "1000");
  EXPECT_EQ(memo.Passes(), 1u);
  SetRecipient(env, "Carol@y");
  EXPECT_EQ(run(), "0110");
  EXPECT_EQ(memo.Passes(), 2u);
  SetRecipient(env, "bob@z");
  EXPECT_EQ(run(), "1000");
  EXPECT_EQ(memo.Passes(), 3u);
}

// A set whose worst case over a text cannot end in the time left is not run
// (it cannot be searched in pieces): its patterns run alone, a piece at a
// time, and the deadline stops them. Before, the set ran over the whole
// body, some seconds past the deadline.
TEST(PatternSet, ASetThatCannotEndInTimeIsNotRun) {
  std::vector<std::shared_ptr<const Program>> progs;
  for (const char* s : {"body_text matches '(?s)[a-z].{400}#'", "body_text matches '(?s)[a-z].{300}%'"})
    progs.push_back(*CompileSignature(s));
  const auto set = BuildPatternSet(Raw(progs));
  std::string words;
  const char* pool[] = {"free ", "offer ", "invoice ", "account ", "hello ", "world ", "the ", "and "};
  for (size_t i = 0; words.size() < (4 << 20); ++i) words += pool[(i * 2654435761u >> 7) % 8];
  const Env env = BuildEnv(Msg("s", words));
  PatternMemo memo(set);
  auto [soon, release] = base::Context::WithTimeout(base::Context(), 50ms);
  auto r = EvalProgram(*progs[0], env, soon, &memo);
  release();
  ASSERT_FALSE(r) << "answered " << *r;
  EXPECT_TRUE(r.error().Text().starts_with("eval rule: context deadline exceeded (")) << r.error().Text();
  EXPECT_EQ(memo.Passes(), 0u);
  EXPECT_EQ(memo.Skipped(), 1u);
  // With the time it needs, the set answers.
  PatternMemo whole(set);
  EXPECT_EQ(Outcome(EvalProgram(*progs[1], env, base::Context::Background(), &whole)), "false");
  EXPECT_EQ(whole.Passes(), 1u);
}

// A set over a tight budget is split; a pattern that fits no set runs alone.
TEST(PatternSet, TightBudgetSplitsTheSet) {
  const auto progs = CompileAll();
  const auto& ctx = base::Context::Background();
  for (int64_t budget : {int64_t{1} << 18, int64_t{1} << 20}) {
    const auto set = BuildPatternSet(Raw(progs), budget);
    for (const auto& msg : Messages()) {
      const Env env = BuildEnv(msg);
      PatternMemo memo(set);
      for (size_t i = 0; i < Rules.size(); ++i)
        EXPECT_EQ(Outcome(EvalProgram(*progs[i], env, ctx, &memo)), Outcome(EvalProgram(*progs[i], env, ctx, nullptr)))
            << budget << " " << Rules[i].Source;
      EXPECT_GT(memo.Answers(), 0u);
    }
  }
}

// One compiled set serves concurrent messages, each with its own memo.
TEST(PatternSet, ConcurrentMessagesGetTheirOwnAnswers) {
  const auto progs = CompileAll();
  const auto set = BuildPatternSet(Raw(progs));
  const auto& ctx = base::Context::Background();
  std::vector<std::vector<std::string>> want;
  for (const auto& msg : Messages()) {
    const Env env = BuildEnv(msg);
    std::vector<std::string> w;
    for (const auto& p : progs) w.push_back(Outcome(EvalProgram(*p, env, ctx, nullptr)));
    want.push_back(std::move(w));
  }
  ASSERT_NE(want[0], want[1]);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const size_t m = (t + static_cast<size_t>(round)) % Messages().size();
        const Env env = BuildEnv(Messages()[m]);
        PatternMemo memo(set);
        for (size_t i = 0; i < progs.size(); ++i)
          if (Outcome(EvalProgram(*progs[i], env, ctx, &memo)) != want[m][i]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : mismatches) EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace quorvane::classifier::expr
