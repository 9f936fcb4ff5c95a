#include "classifier/classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "classifier/expr/expr.hpp"
#include "domain/model_text.hpp"
#include "fakes.hpp"
#include "support/enums.hpp"

namespace qc = quorvane::classifier;
using namespace qvtest;

namespace {

constexpr const char* NoSignal = "classifier:no-signal";

d::Message Message(std::string subject, std::string body, std::string html = "") {
  d::Message m;
  m.Subject = std::move(subject);
  m.BodyText = std::move(body);
  m.BodyHTML = std::move(html);
  return m;
}

std::string R2(double v) {
  return fmt::format("{:.2f}", v);
}

// A model whose spam probability is p for every message with a token.
std::string ModelBlob(double p) {
  return fmt::format(R"({{"log_prior_spam":{},"log_prior_ham":{}}})", std::log(p), std::log(1 - p));
}

// A rule weight whose saturated score is exactly `score`.
double WeightFor(double score) {
  return -std::log(1 - score / 10) / 0.23;
}

struct Rig {
  std::shared_ptr<FakeSigRepo> Sigs = std::make_shared<FakeSigRepo>();
  std::shared_ptr<FakeModelRepo> Models = std::make_shared<FakeModelRepo>();
  std::shared_ptr<FakeEmbedRepo> Embeds = std::make_shared<FakeEmbedRepo>();
  std::shared_ptr<FakeProvider> Provider = std::make_shared<FakeProvider>();
  std::shared_ptr<CaptureLogger> Log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> Rec = std::make_shared<CaptureRecorder>();

  std::shared_ptr<qc::Service> Make(bool with_sigs = true, bool with_models = true, bool with_embed = true) {
    return qc::New(with_sigs ? Sigs : nullptr, with_models ? Models : nullptr, with_embed ? Embeds : nullptr,
                   with_embed ? Provider : nullptr, {}, {qc::WithLogger(Log), qc::WithRecorder(Rec)});
  }
};

}  // namespace

TEST(ClassifierScore, NothingConfiguredGivesNoSignal) {
  Rig rig;
  auto svc = rig.Make(false, false, false);
  EXPECT_FALSE(svc->Ready());
  ASSERT_TRUE(svc->Reload(Context::Background()));
  EXPECT_TRUE(svc->Ready());
  auto s = svc->Score(Context::Background(), Message("hello", "world"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 0);
  EXPECT_TRUE(s->Components.empty());
  EXPECT_EQ(s->Reasons, std::vector<std::string>{NoSignal});
  EXPECT_EQ(
      rig.Log->Warnings(),
      std::vector<std::string>{"classifier: no component could run (configured=3, loaded=true) — scoring blind 0"});
  EXPECT_EQ(rig.Rec->Scores(), std::vector<double>{0});

  // Before any reload the warning says so.
  auto fresh = rig.Make(false, false, false);
  rig.Log->Clear();
  (void)fresh->Score(Context::Background(), Message("a", "b"));
  EXPECT_EQ(
      rig.Log->Warnings(),
      std::vector<std::string>{"classifier: no component could run (configured=3, loaded=false) — scoring blind 0"});
}

TEST(ClassifierScore, RuleComponentTable) {
  struct Case {
    std::string Name;
    std::vector<d::Signature> Sigs;
    std::string RulesScore;
    std::vector<std::string> Reasons;
  };
  const std::string t = "subject contains 'win'";
  const std::string f = "subject contains 'nothing-like-this'";
  std::vector<Case> cases{
      {"none matching", {Sig(1, "a", f, 3)}, "0.00", {}},
      {"weight zero counts as one", {Sig(1, "zero", t, 0)}, "2.05", {"rule:zero(+1)"}},
      {"sum 2",
       {Sig(1, "a", t, 1.5), Sig(2, "b", t, 0.5), Sig(3, "c", f, 9)},
       "3.69",
       {"rule:a(+1.5)", "rule:b(+0.5)"}},
      {"sum 3", {Sig(1, "a", t, 3)}, "4.98", {"rule:a(+3)"}},
      {"sum 5", {Sig(1, "a", t, 5)}, "6.83", {"rule:a(+5)"}},
      {"sum 10", {Sig(1, "", t, 12), Sig(2, "neg", t, -2)}, "9.00", {"rule:#1(+12)", "rule:neg(+-2)"}},
      {"sum 20", {Sig(7, "", t, 20)}, "9.90", {"rule:#7(+20)"}},
      {"big weight", {Sig(7, "big", t, 150)}, "10.00", {"rule:big(+1.5e+02)"}},
      {"sum below zero drops reasons", {Sig(1, "a", t, 2), Sig(2, "b", t, -3)}, "0.00", {}},
      {"sum exactly zero", {Sig(1, "a", t, 2), Sig(2, "b", t, -2)}, "0.00", {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.Sigs->Set(c.Sigs);
    auto svc = rig.Make(true, false, false);
    ASSERT_TRUE(svc->Reload(Context::Background()));
    auto s = svc->Score(Context::Background(), Message("Win big", "text"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Components.size(), 1u) << c.Name;
    EXPECT_EQ(R2(s->Components.at("rules")), c.RulesScore) << c.Name;
    EXPECT_EQ(R2(s->Total), c.RulesScore) << c.Name;
    EXPECT_EQ(s->Reasons, c.Reasons) << c.Name;
    EXPECT_TRUE(rig.Log->Warnings().empty()) << c.Name;
  }
}

TEST(ClassifierScore, SaturationCurveAndFormats) {
  struct Case {
    double Sum;
    std::string Want;
  };
  for (auto c : std::vector<Case>{{1, "2.05"},
                                  {2, "3.69"},
                                  {3, "4.98"},
                                  {5, "6.83"},
                                  {10, "9.00"},
                                  {20, "9.90"},
                                  {0, "0.00"},
                                  {-4, "0.00"},
                                  {1000, "10.00"}}) {
    EXPECT_EQ(R2(qc::Saturate(c.Sum)), c.Want) << c.Sum;
  }
  struct G {
    double V;
    std::string Want;
  };
  for (auto g : std::vector<G>{
           {1, "1"}, {0.5, "0.5"}, {12, "12"}, {150, "1.5e+02"}, {-2, "-2"}, {0.123, "0.12"}, {1e-5, "1e-05"}}) {
    EXPECT_EQ(qc::FormatG2(g.V), g.Want);
  }
}

TEST(ClassifierScore, RuleCompileAndEvalErrors) {
  Rig rig;
  rig.Sigs->Set({Sig(5, "bad", "contains(subject, 'x')", 1), Sig(9, "ev", "icontains(subject)", 4),
                 Sig(10, "ok", "subject contains 'win'", 1)});
  auto svc = rig.Make(true, false, false);
  ASSERT_TRUE(svc->Reload(Context::Background()));
  auto w = rig.Log->Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("classifier: skipping signature 5 (\"bad\"): compile rule: ")) << w[0];
  auto dbg = rig.Log->At(quorvane::ports::LogLevel::Debug);
  EXPECT_EQ(dbg, std::vector<std::string>{"classifier: reloaded 2 signature(s), bayes=false"});

  rig.Log->Clear();
  auto s = svc->Score(Context::Background(), Message("win", ""));
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:ok(+1)"});
  w = rig.Log->Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("classifier: signature 9 (\"ev\") eval error: eval rule: ")) << w[0];
  EXPECT_NE(w[0].find("icontains expects 2 params"), std::string::npos) << w[0];
}

// Past the caller's time limit no further rule runs, and what did run is no
// score: the message fails to be scored, for every recipient. Once scoring
// has taken measurable time, a message whose time is gone does not even
// take a turn.
TEST(ClassifierScore, RulesThatDidNotAllRunAreNoScore) {
  Rig rig;
  rig.Sigs->Set({Sig(1, "a", "subject contains 'win'", 1), Sig(2, "b", "subject contains 'win'", 1)});
  auto svc = rig.Make(true, false, true);
  ASSERT_TRUE(svc->Reload(Context::Background()));
  rig.Log->Clear();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(-1));
  const std::string stopped =
      "classifier: rule evaluation stopped after 0 of 2 signature(s): context deadline exceeded";
  auto s = svc->Score(ctx, Message("win", ""));
  ASSERT_FALSE(s) << s->Total;
  EXPECT_EQ(s.error().Text(), stopped);
  EXPECT_TRUE(s.error().Is(quorvane::base::ErrorKind::DeadlineExceeded));
  d::Message m = Message("win", "");
  auto many = svc->ScoreForRecipients(ctx, m, {"a@x.example", "b@x.example"});
  ASSERT_EQ(many.size(), 2u);
  for (const auto& r : many) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), stopped);
  }
  EXPECT_TRUE(rig.Log->Warnings().empty());
  EXPECT_TRUE(rig.Rec->Scores().empty()) << "no total was reported";

  // Scored once in time: the rate of its work is known from then on.
  ASSERT_TRUE(svc->Score(Context::Background(), Message("win", "")));
  rig.Provider->Calls.clear();
  s = svc->Score(ctx, Message("win", ""));
  cancel();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "classifier: waiting for a turn to score: too little time left for a turn");
  EXPECT_TRUE(s.error().Is(quorvane::base::ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(rig.Provider->Calls.empty()) << "nothing of the message was scored";
}

// An operator's rule whose one match over the body would run long: the
// pattern is searched a piece at a time and the deadline stops it, the stop
// naming the rule that was running; with the pattern's matches unbounded it
// is refused before it starts, a warning saying why, and the others score.
// Before, the match ran to its end, some 8 seconds on this body.
TEST(ClassifierScore, AWideOperatorPatternEndsByTheDeadline) {
  using namespace std::chrono_literals;
  Rig rig;
  std::string words;
  const char* pool[] = {"free ", "offer ", "invoice ", "account ", "hello ", "world ", "the ", "and "};
  for (size_t i = 0; words.size() < (1 << 20); ++i) words += pool[(i * 2654435761u >> 7) % 8];
  struct Case {
    std::string Rule;
    std::string Error;    // of the score; empty: scored
    std::string Warning;  // the start of the one warning; empty: none
  };
  for (const auto& c : std::vector<Case>{
           {"body matches '(?s)[a-z].{1000}#'",
            "classifier: rule evaluation stopped after 1 of 2 signature(s): context deadline exceeded while "
            "signature 2 (\"wide\") ran",
            ""},
           {"body matches '(?s)[a-z].*[a-z].{1000}#'", "",
            "classifier: signature 2 (\"wide\") eval error: eval rule: pattern of 7014 instructions over 1048584 "
            "bytes could take up to "},
       }) {
    SCOPED_TRACE(c.Rule);
    rig.Sigs->Set({Sig(1, "cheap", "subject contains 'win'", 1), Sig(2, "wide", c.Rule, 1)});
    auto svc = rig.Make(true, false, false);
    ASSERT_TRUE(svc->Reload(Context::Background()));
    rig.Log->Clear();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    auto s = svc->Score(ctx, Message("win", words));
    cancel();
    if (!c.Error.empty()) {
      ASSERT_FALSE(s) << s->Total;
      EXPECT_EQ(s.error().Text(), c.Error);
      EXPECT_TRUE(s.error().Is(quorvane::base::ErrorKind::DeadlineExceeded));
      EXPECT_TRUE(rig.Log->Warnings().empty());
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:cheap(+1)"});
    ASSERT_EQ(rig.Log->Warnings().size(), 1u);
    EXPECT_TRUE(rig.Log->Warnings()[0].starts_with(c.Warning)) << rig.Log->Warnings()[0];
  }
}

// The statistical component goes over the message's text within the
// caller's time as the rules do: once the context has ended, a message is
// not scored whatever its body, where before the whole body was lowered
// and tokenized and a score given as if there had been time.
TEST(ClassifierScore, StatisticsThatDidNotAllRunAreNoScore) {
  struct Case {
    const char* Name;
    std::string Body;
  } cases[] = {
      {"a short body", "cheap pills"},
      {"a body of bytes that are no UTF-8", std::string(256 << 10, '\xff')},
      {"a body of words", std::string(256 << 10, 'w')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    rig.Models->SetBlob("{}");
    auto svc = rig.Make(false, true, false);
    ASSERT_TRUE(svc->Reload(Context::Background()));
    auto [ended, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto s = svc->Score(ended, Message("Offer", c.Body));
    ASSERT_FALSE(s) << s->Total;
    EXPECT_EQ(s.error().Text(), "classifier: statistical scoring stopped: context canceled");
    EXPECT_TRUE(rig.Rec->Scores().empty()) << "no total was reported";
    auto whole = svc->Score(Context::Background(), Message("Offer", c.Body));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Components, (d::RealMap{{"statistical", 5}}));
  }
}

namespace {

// A log whose first warning holds its writer up, as a full pipe, a paused
// process or a swapping host does to whatever is running at that moment.
class StallingLogger final : public quorvane::ports::Logger {
 public:
  explicit StallingLogger(std::chrono::nanoseconds stall) : stall_(stall) {}
  void Log(quorvane::ports::LogLevel level, std::string_view) override {
    if (level == quorvane::ports::LogLevel::Warn && armed_.exchange(false)) std::this_thread::sleep_for(stall_);
  }

 private:
  const std::chrono::nanoseconds stall_;
  std::atomic<bool> armed_{true};
};

}  // namespace

// One scoring held up far beyond any stage's time must not price every later
// message out of its turn: a stall counts for no more than the time the
// scoring had, and without a limit to bound it, an estimate that no scoring
// confirms wears off. Either way a small message is scored again.
TEST(ClassifierScore, AStalledScoringDoesNotShutScoringOff) {
  using namespace std::chrono_literals;
  constexpr auto Stall = 3s;
  constexpr auto Later = 1s;  // the time each later message has
  struct Case {
    std::string Name;
    std::optional<std::chrono::nanoseconds> Had;  // the stalled scoring's time limit
    bool RefusedAtFirst;
  };
  const std::vector<Case> cases{
      {"a stall within a time limit counts as that time", 200ms, false},
      {"a stall without a limit wears off", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    // The rule that fails comes last, so the stalled scoring still ends with
    // a score, past its limit, as one stalled in its statistical part does.
    rig.Sigs->Set({Sig(1, "ok", "subject contains 'win'", 1), Sig(9, "ev", "icontains(subject)", 4)});
    auto svc =
        qc::New(rig.Sigs, nullptr, nullptr, nullptr, {}, {qc::WithLogger(std::make_shared<StallingLogger>(Stall))});
    ASSERT_TRUE(svc->Reload(Context::Background()));
    {
      auto [ctx, cancel] =
          c.Had ? Context::WithTimeout(Context::Background(), *c.Had) : Context::WithCancel(Context::Background());
      auto s = svc->Score(ctx, Message("win", ""));
      cancel();
      ASSERT_TRUE(s) << s.error().Text();
    }
    auto score = [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Later);
      auto s = svc->Score(ctx, Message("win", ""));
      cancel();
      return s;
    };
    auto s = score();
    if (c.RefusedAtFirst) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "classifier: waiting for a turn to score: too little time left for a turn");
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!s && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      s = score();
    }
    ASSERT_TRUE(s) << "still refused 30 s after the stall: " << s.error().Text();
    EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:ok(+1)"});
  }
}

// Each rule a model wrote runs to its end on mail of every size, whatever
// the other rules: two stored rules, a pattern of some hundred instructions
// and a search, on plain messages that hold what both look for. Before, all
// the model's rules of a message shared one budget, which the pattern alone
// used up from 32 KiB on, and every rule after it counted as not matching.
TEST(ClassifierScore, ModelRulesRunToTheirEndOnMailOfEverySize) {
  Rig rig;
  std::vector<d::Signature> sigs = {
      Sig(1, "pattern",
          "body matches '(cheap|pills|casino|lottery|winner|bitcoin|crypto|investment|offer|refund|prize|bonus|"
          "credit|loan|urgent)[a-z]{0,5} (now|today|here)'",
          2),
      Sig(2, "phrase", "body contains 'buy viagra'", 3)};
  for (auto& s : sigs) s.Source = d::Source::Llm;
  rig.Sigs->Set(sigs);
  auto svc = rig.Make(true, false, false);
  ASSERT_TRUE(svc->Reload(Context::Background()));
  for (size_t kib : {4, 16, 32, 64, 256, 1024, 4096}) {
    SCOPED_TRACE(kib);
    std::string body = "buy viagra, cheap pills today. ";
    while (body.size() < kib * 1024) body += "the quick brown fox jumps over the lazy dog and walks on. ";
    rig.Log->Clear();
    auto s = svc->Score(Context::Background(), Message("Hello", body));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Reasons, (std::vector<std::string>{"rule:pattern(+2)", "rule:phrase(+3)"}));
    EXPECT_TRUE(rig.Log->Warnings().empty()) << rig.Log->Warnings().front();
  }
}

// A model's rule whose cost cannot be shown to stay within its bound on any
// message (stored before the checks that refuse it now) is left out when the
// signatures load, with a warning that says why; so are the model's rules past
// the number the setting allows. An operator's rule of the same text runs.
TEST(ClassifierReload, ModelRulesThatCannotBeBoundedOrAreTooManyAreLeftOut) {
  d::Message news = Message("Newsletter", "see the links");
  for (int i = 0; i < 120; ++i) news.URLs.push_back(fmt::format("https://news.example/item/{}", i));
  struct Case {
    std::string Expr;
    std::string Warning;  // the reason after the signature's name
  };
  const std::vector<Case> cases{
      {"count(urls, count(urls, count(urls, true) > 0) > 0) > 0",
       "its cost cannot be bounded by the message's size: its predicate's work grows with the message for each "
       "element of a list that grows with it"},
      {"any(split(body, ' '), len(#) > 3 and match(subject, #))",
       "its cost cannot be bounded by the message's size: match with a pattern built from the message"},
      {"match(body, '[a-h][^#]{10,30}[i-p][^#]{8,25}[q-z][^#]{12,30}7#') or url_count > 3",
       "it may take 1 steps and 11.6 per byte of the message, more than a model's rule may (16000 and 8)"},
      {"len(split(body, ' ')) > 1 or url_count > 3",
       "it may build 1 values and 1 per byte of the message, more than a model's rule may (4096 and one per 32 "
       "bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expr);
    for (d::Source source : {d::Source::Llm, d::Source::Human}) {
      Rig rig;
      d::Signature sig = Sig(4, "proposed", c.Expr, 3);
      sig.Source = source;
      rig.Sigs->Set({sig, Sig(9, "other", "subject == 'x'", 1)});
      auto svc = rig.Make(true, false, false);
      ASSERT_TRUE(svc->Reload(Context::Background()));
      auto s = svc->Score(Context::Background(), news);
      ASSERT_TRUE(s);
      if (source == d::Source::Human) {
        EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:proposed(+3)"});
        continue;
      }
      EXPECT_TRUE(s->Reasons.empty());
      EXPECT_EQ(rig.Log->Warnings(), std::vector<std::string>{"classifier: skipping signature 4 (\"proposed\") "
                                                              "proposed by a model: " +
                                                              c.Warning});
    }
  }
  Rig rig;
  std::vector<d::Signature> sigs;
  for (int i = 0; i < 5; ++i) {
    sigs.push_back(Sig(i + 1, fmt::format("r{}", i + 1), "subject != ''", 1));
    sigs.back().Source = i == 2 ? d::Source::Human : d::Source::Llm;
  }
  rig.Sigs->Set(sigs);
  auto svc = qc::New(rig.Sigs, nullptr, nullptr, nullptr, {},
                     {qc::WithLogger(rig.Log), qc::WithRecorder(rig.Rec), qc::WithMaxModelRules(2)});
  ASSERT_TRUE(svc->Reload(Context::Background()));
  auto s = svc->Score(Context::Background(), news);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Reasons, (std::vector<std::string>{"rule:r1(+1)", "rule:r2(+1)", "rule:r3(+1)"}));
  EXPECT_EQ(rig.Log->Warnings(),
            std::vector<std::string>{"classifier: 2 more signature(s) proposed by a model are enabled than "
                                     "llm.max_enabled_signatures (2) allows; the first 2 by name are loaded"});
}

TEST(ClassifierScore, StatisticalComponent) {
  Rig rig;
  rig.Models->SetBlob("{}");
  auto svc = rig.Make(false, true, false);
  ASSERT_TRUE(svc->Reload(Context::Background()));
  EXPECT_EQ(rig.Models->Kinds(), std::vector<std::string>{"bayes"});
  auto s = svc->Score(Context::Background(), Message("Cheap", "pills"));
  EXPECT_EQ(s->Components, (d::RealMap{{"statistical", 5}}));
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"bayes:p_spam=0.50"});
  EXPECT_EQ(s->Total, 5);

  // No token: scores 0, no reason, still runs.
  auto none = svc->Score(Context::Background(), Message("a b", "! ? c", "<p>"));
  EXPECT_EQ(none->Components, (d::RealMap{{"statistical", 0}}));
  EXPECT_TRUE(none->Reasons.empty());
  EXPECT_TRUE(rig.Log->Warnings().empty());

  // Token probabilities decide; the token map keys are compared as tokenized.
  rig.Models->SetBlob(R"({"log_prior_spam":-0.6931,"log_prior_ham":-0.6931,
     "token_log_prob_spam":{"viagra":-1,"Hello":-50},"token_log_prob_ham":{"viagra":-9},
     "default_log_prob_spam":-5,"default_log_prob_ham":-5})");
  ASSERT_TRUE(svc->Reload(Context::Background()));
  auto spam = svc->Score(Context::Background(), Message("VIAGRA", ""));
  EXPECT_EQ(spam->Reasons, std::vector<std::string>{"bayes:p_spam=1.00"});
  auto neutral = svc->Score(Context::Background(), Message("Hello", ""));
  EXPECT_EQ(neutral->Reasons, std::vector<std::string>{"bayes:p_spam=0.50"});
}

TEST(ClassifierScore, OneCharacterWordsStillWeighTheMean) {
  Rig rig;
  rig.Sigs->Set({Sig(1, "r", "true", 3)});
  rig.Models->SetBlob(ModelBlob(0.9));
  auto svc = rig.Make(true, true, false);
  ASSERT_TRUE(svc->Reload(Context::Background()));
  auto s = svc->Score(Context::Background(), Message("a, b!", "c d e . f"));
  EXPECT_EQ(R2(s->Components.at("rules")), "4.98");
  EXPECT_EQ(s->Components.at("statistical"), 0);
  EXPECT_EQ(R2(s->Total), "2.49");
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:r(+3)"});
}

TEST(ClassifierScore, EmbeddingComponentTable) {
  struct Case {
    std::string Name;
    std::vector<d::EmbeddingHit> Hits;
    std::string Score;
    std::vector<std::string> Reasons;
  };
  std::vector<Case> cases{
      {"first spam hit wins",
       {{1, d::Label::Ham, 0.05, ""}, {2, d::Label::Spam, 0.2, ""}, {3, d::Label::Spam, 0.2, "c3"}},
       "8.00",
       {"embedding:sim=0.80"}},
      {"cluster form",
       {{2, d::Label::Spam, 0.2, "pharma"}, {3, d::Label::Spam, 0.1, "loans"}},
       "9.00",
       {"embedding:cluster=loans sim=0.90"}},
      {"only ham", {{1, d::Label::Ham, 0.0, ""}}, "0.00", {}},
      {"no hits", {}, "0.00", {}},
      {"label compared exactly", {{1, qvtest::As<d::Label>("Spam"), 0.0, ""}}, "0.00", {}},
      {"distance beyond 1", {{1, d::Label::Spam, 1.5, ""}}, "0.00", {}},
      {"negative distance limited", {{1, d::Label::Spam, -0.25, ""}}, "10.00", {"embedding:sim=1.25"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.Embeds->Hits = c.Hits;
    auto svc = rig.Make(false, false, true);
    auto s = svc->Score(Context::Background(), Message("  Subject", "body  \n"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Components.size(), 1u) << c.Name;
    EXPECT_EQ(R2(s->Components.at("embedding")), c.Score) << c.Name;
    EXPECT_EQ(R2(s->Total), c.Score) << c.Name;
    EXPECT_EQ(s->Reasons, c.Reasons) << c.Name;
    ASSERT_EQ(rig.Provider->Calls.size(), 1u);
    EXPECT_EQ(rig.Provider->Calls[0], std::vector<std::string>{"Subject\nbody"});
    EXPECT_EQ(rig.Embeds->Ks, std::vector<int64_t>{5});
    EXPECT_EQ(rig.Embeds->Queries[0], (std::vector<float>{0.1f, 0.2f}));
  }
}

TEST(ClassifierScore, EmbeddingFailuresAndEmptyInputs) {
  {
    Rig rig;
    rig.Provider->Err = Error("embed: local request: connection refused");
    auto svc = rig.Make(false, false, true);
    auto s = svc->Score(Context::Background(), Message("s", "b"));
    EXPECT_TRUE(s->Components.empty());
    EXPECT_EQ(s->Reasons, std::vector<std::string>{NoSignal});
    auto w = rig.Log->Warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "classifier: embedding component error (skipped): embed: embed: local request: connection refused");
  }
  {
    Rig rig;
    rig.Embeds->Err = Error("db down");
    auto svc = rig.Make(false, false, true);
    (void)svc->Score(Context::Background(), Message("s", "b"));
    EXPECT_EQ(rig.Log->Warnings().at(0), "classifier: embedding component error (skipped): nearest: db down");
  }
  {
    // A deadline that has passed fails the provider call.
    Rig rig;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto svc = rig.Make(false, false, true);
    (void)svc->Score(ctx, Message("s", "b"));
    EXPECT_EQ(rig.Log->Warnings().at(0), "classifier: embedding component error (skipped): embed: context canceled");
  }
  {
    // Empty text: no call, score 0, still counted. Markup is never embedded:
    // with no text body the subject alone is.
    Rig rig;
    auto svc = rig.Make(false, false, true);
    auto s = svc->Score(Context::Background(), Message(" ", "\n\t"));
    EXPECT_EQ(s->Components, (d::RealMap{{"embedding", 0}}));
    EXPECT_TRUE(s->Reasons.empty());
    EXPECT_TRUE(rig.Provider->Calls.empty());
    EXPECT_TRUE(rig.Log->Warnings().empty());
    (void)svc->Score(Context::Background(), Message("S", "", "<b>x</b>"));
    EXPECT_EQ(rig.Provider->Calls.at(0), std::vector<std::string>{"S"});
  }
  {
    // No vector, or an empty first vector: 0 without a neighbour query.
    for (auto answer : std::vector<std::vector<std::vector<float>>>{{}, {{}}}) {
      Rig rig;
      rig.Provider->Answer = answer;
      auto svc = rig.Make(false, false, true);
      auto s = svc->Score(Context::Background(), Message("s", "b"));
      EXPECT_EQ(s->Components, (d::RealMap{{"embedding", 0}}));
      EXPECT_TRUE(rig.Embeds->Queries.empty());
    }
  }
}

TEST(ClassifierScore, Combination) {
  const double w6 = WeightFor(6);
  {
    // All three: (6 + 8 + 10 x 0.5) / 2.5 = 7.6; reasons in component order.
    Rig rig;
    rig.Sigs->Set({Sig(1, "six", "true", w6)});
    rig.Models->SetBlob(ModelBlob(0.8));
    rig.Embeds->Hits = {{1, d::Label::Spam, 0.0, ""}};
    auto svc = rig.Make();
    ASSERT_TRUE(svc->Reload(Context::Background()));
    auto s = svc->Score(Context::Background(), Message("hello", "there"));
    EXPECT_EQ(R2(s->Components.at("rules")), "6.00");
    EXPECT_EQ(R2(s->Components.at("statistical")), "8.00");
    EXPECT_EQ(R2(s->Components.at("embedding")), "10.00");
    EXPECT_EQ(R2(s->Total), "7.60");
    EXPECT_EQ(s->Reasons, (std::vector<std::string>{"rule:six(+4)", "bayes:p_spam=0.80", "embedding:sim=1.00"}));
    EXPECT_EQ(rig.Rec->Scores().size(), 1u);
    EXPECT_EQ(R2(rig.Rec->Scores()[0]), "7.60");
  }
  {
    // Provider failure: the embedding component is left out of the mean.
    Rig rig;
    rig.Sigs->Set({Sig(1, "six", "true", w6)});
    rig.Models->SetBlob(ModelBlob(0.8));
    rig.Provider->Err = Error("boom");
    auto svc = rig.Make();
    ASSERT_TRUE(svc->Reload(Context::Background()));
    auto s = svc->Score(Context::Background(), Message("hello", "there"));
    EXPECT_EQ(R2(s->Total), "7.00");
    EXPECT_EQ(s->Components.count("embedding"), 0u);
  }
  {
    // Only ham neighbours: embedding 0 still weighs 0.5.
    Rig rig;
    rig.Models->SetBlob(ModelBlob(0.8));
    rig.Embeds->Hits = {{1, d::Label::Ham, 0.1, ""}};
    auto svc = rig.Make(false, true, true);
    ASSERT_TRUE(svc->Reload(Context::Background()));
    auto s = svc->Score(Context::Background(), Message("hello", "there"));
    EXPECT_EQ(R2(s->Total), R2(8.0 / 1.5));
    EXPECT_EQ(s->Components.at("embedding"), 0);
  }
  {
    // Signatures loaded, none matching, nothing else: rules 0, no reason, no warning.
    Rig rig;
    rig.Sigs->Set({Sig(1, "x", "false", 5)});
    auto svc = rig.Make(true, false, false);
    ASSERT_TRUE(svc->Reload(Context::Background()));
    auto s = svc->Score(Context::Background(), Message("hello", "there"));
    EXPECT_EQ(s->Components, (d::RealMap{{"rules", 0}}));
    EXPECT_TRUE(s->Reasons.empty());
    EXPECT_TRUE(rig.Log->Warnings().empty());
  }
}

TEST(ClassifierPrivacy, ExternalProviderIsRefused) {
  Rig rig;
  rig.Provider = std::make_shared<FakeProvider>(true, "vendor");
  rig.Embeds->Hits = {{1, d::Label::Spam, 0, ""}};
  auto svc = rig.Make(false, false, true);
  EXPECT_TRUE(svc->EmbedExternal());
  EXPECT_EQ(rig.Log->Warnings(),
            std::vector<std::string>{"classifier: embedding provider \"vendor\" egresses content to a third party; "
                                     "the classifier holds no pseudonymizer and will NOT embed raw content to it — "
                                     "embedding component disabled (fail closed)"});
  auto s = svc->Score(Context::Background(), Message("secret", "content"));
  EXPECT_TRUE(rig.Provider->Calls.empty());
  EXPECT_TRUE(s->Components.empty());
  EXPECT_EQ(s->Reasons, std::vector<std::string>{NoSignal});
  // The constructor makes no repository call.
  EXPECT_EQ(rig.Sigs->Calls(), 0);
  EXPECT_TRUE(rig.Models->Kinds().empty());
}

TEST(ClassifierReload, FailuresKeepThePreviousSnapshot) {
  Rig rig;
  rig.Sigs->Set({Sig(1, "r", "true", 5)});
  rig.Models->SetBlob(ModelBlob(0.8), 3);
  auto svc = rig.Make(true, true, false);
  ASSERT_TRUE(svc->Reload(Context::Background()));
  EXPECT_EQ(rig.Log->At(quorvane::ports::LogLevel::Debug),
            std::vector<std::string>{"classifier: reloaded 1 signature(s), bayes=true"});
  auto before = svc->Score(Context::Background(), Message("hello", "there"));

  rig.Sigs->Set({});
  rig.Models->Fail("model table gone");
  auto r = svc->Reload(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "classifier reload model: model table gone");
  auto after = svc->Score(Context::Background(), Message("hello", "there"));
  EXPECT_EQ(after->Components, before->Components);
  EXPECT_EQ(after->Reasons, before->Reasons);

  rig.Sigs->Fail("no table");
  r = svc->Reload(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "classifier reload signatures: no table");
  EXPECT_TRUE(svc->Ready());
  EXPECT_EQ(svc->Score(Context::Background(), Message("hello", "there"))->Components, before->Components);
}

TEST(ClassifierReload, ModelBlobs) {
  struct Case {
    std::string Name;
    std::optional<std::string> Blob;  // none: no model at all
    bool Loaded;
    std::string WarningPrefix;
  };
  std::vector<Case> cases{
      {"no model", std::nullopt, false, ""},
      {"empty blob", std::string(), false, ""},
      {"empty object", std::string("{}"), true, ""},
      {"null maps", std::string(R"({"token_log_prob_spam":null,"log_prior_spam":null})"), true, ""},
      {"not json", std::string("not json"), false,
       "classifier: ignoring malformed bayes model v4: unmarshal bayes blob: "},
      {"not an object", std::string("[1,2]"), false,
       "classifier: ignoring malformed bayes model v4: unmarshal bayes blob: "},
      {"text for number", std::string(R"({"log_prior_spam":"x"})"), false,
       "classifier: ignoring malformed bayes model v4: unmarshal bayes blob: "},
      {"text in map", std::string(R"({"token_log_prob_ham":{"a":"b"}})"), false,
       "classifier: ignoring malformed bayes model v4: unmarshal bayes blob: "},
  };
  for (const auto& c : cases) {
    Rig rig;
    // A model held before is dropped by a reload that finds none usable.
    rig.Models->SetBlob("{}", 1);
    auto svc = rig.Make(false, true, false);
    ASSERT_TRUE(svc->Reload(Context::Background()));
    rig.Log->Clear();
    if (c.Blob)
      rig.Models->SetBlob(*c.Blob, 4);
    else
      rig.Models->Set(std::nullopt);
    ASSERT_TRUE(svc->Reload(Context::Background())) << c.Name;
    auto s = svc->Score(Context::Background(), Message("hello", "there"));
    EXPECT_EQ(s->Components.count("statistical"), c.Loaded ? 1u : 0u) << c.Name;
    auto w = rig.Log->Warnings();
    if (c.WarningPrefix.empty()) {
      for (const auto& line : w) EXPECT_FALSE(line.starts_with("classifier: ignoring")) << c.Name;
    } else {
      ASSERT_FALSE(w.empty()) << c.Name;
      EXPECT_TRUE(w[0].starts_with(c.WarningPrefix)) << c.Name << ": " << w[0];
    }
  }
}

TEST(ClassifierReload, ModelTokenLookups) {
  // Enough tokens to fill many probe chains; some named on one side only, one
  // with a null value (read as 0, not as the default).
  std::string spam = "{", ham = "{";
  for (int i = 0; i < 5000; ++i) {
    spam += fmt::format("{}\"t{}\":{}", i ? "," : "", i, -i);
    if (i % 3 != 0) ham += fmt::format("{}\"t{}\":{}", ham.size() > 1 ? "," : "", i, -2 * i);
  }
  spam += R"(,"only-spam":-7,"nul":null})";
  ham += R"(,"only-ham":-9})";
  auto m = qc::DecodeBayesModel(fmt::format(R"({{"token_log_prob_spam":{},"token_log_prob_ham":{},)"
                                            R"("default_log_prob_spam":-100,"default_log_prob_ham":-200}})",
                                            spam, ham));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Tokens.size(), 5003u);
  for (int i = 0; i < 5000; ++i) {
    const std::string t = fmt::format("t{}", i);
    ASSERT_EQ(m->SpamLogProb(t), -i) << t;
    ASSERT_EQ(m->HamLogProb(t), i % 3 != 0 ? -2.0 * i : -200) << t;
  }
  EXPECT_EQ(m->SpamLogProb("only-spam"), -7);
  EXPECT_EQ(m->HamLogProb("only-spam"), -200);
  EXPECT_EQ(m->SpamLogProb("only-ham"), -100);
  EXPECT_EQ(m->HamLogProb("only-ham"), -9);
  EXPECT_EQ(m->SpamLogProb("nul"), 0);
  EXPECT_EQ(m->SpamLogProb("t5000"), -100);
  EXPECT_EQ(m->SpamLogProb(""), -100);
  EXPECT_EQ(m->HamLogProb("T1"), -200);

  // Batched lookups find what single ones do, in every batch size, with hits,
  // misses and a token longer than any in the model mixed.
  const std::string long_token(40, 'x');
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) words.push_back((i % 4 == 3 ? "miss" : "t") + std::to_string(i * 83));
  words.push_back(long_token);
  words.push_back("only-ham");
  for (size_t n = 0; n <= qc::TokenTable::Batch; ++n) {
    for (size_t at = 0; at + n <= words.size(); at += 7) {
      std::vector<std::string_view> batch(words.begin() + long(at), words.begin() + long(at + n));
      const qc::TokenLogProbs* found[qc::TokenTable::Batch] = {};
      m->Tokens.FindMany(batch.data(), n, found);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(found[i], m->Tokens.Find(batch[i])) << batch[i];
    }
  }

  auto empty = qc::DecodeBayesModel("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Tokens.Find("t1"), nullptr);
  std::string_view one[] = {"t1"};
  const qc::TokenLogProbs* none[1] = {m->Tokens.Find("t1")};
  empty->Tokens.FindMany(one, 1, none);
  EXPECT_EQ(none[0], nullptr);
}

TEST(ClassifierText, TokenizeAndTexts) {
  EXPECT_EQ(qc::Tokenize("Hello, WORLD! a b ÄÖ x1 ñ 日本 don't 42"),
            (std::vector<std::string>{"hello", "world", "äö", "x1", "日本", "don", "42"}));
  EXPECT_EQ(qc::Tokenize("spam spam"), (std::vector<std::string>{"spam", "spam"}));
  EXPECT_TRUE(qc::Tokenize("a . b ! 1").empty());
  EXPECT_EQ(qc::Tokenize("bad\xff"
                         "bytes"),
            (std::vector<std::string>{"bad", "bytes"}));
  // Letters, digits and marks across ASCII and other scripts: a combining accent
  // (a mark, not a letter) splits a word, superscript digits and Roman numerals
  // are numbers, one-letter pieces next to other characters are dropped.
  EXPECT_EQ(qc::Tokenize("CAFÉ_x2-Ünï e\xcc\x81t ÀB² Ⅻ x\xffy İA ΣΑΣ 日 ⅫⅠ"),
            (std::vector<std::string>{"café", "x2", "ünï", "àb²", "ia", "σασ", "ⅻⅰ"}));

  EXPECT_EQ(qc::BayesText(Message("S", "T", "<p>H")), "S T");
  EXPECT_EQ(qc::BayesText(Message("S", "", "<p>H")), "S  <p>H");
  EXPECT_EQ(d::EmbeddingText(Message("\xc2\xa0S", "T", "<p>H\n")), "S\nT");
  EXPECT_EQ(d::EmbeddingText(Message("\xc2\xa0S", "", "<p>H\n")), "S");  // markup is never embedded
  EXPECT_EQ(d::EmbeddingText(Message("", "")), "");
}

TEST(ClassifierConcurrency, ScoringDuringReloads) {
  // Two signature sets alternate; every score must come whole from one of them.
  Rig rig;
  const std::vector<d::Signature> a{Sig(1, "a", "subject contains 'offer'", 1)};
  const std::vector<d::Signature> b{Sig(1, "a", "subject contains 'offer'", 1),
                                    Sig(2, "b", "body contains 'cheap'", 4)};
  rig.Sigs->Set(a);
  auto svc = rig.Make(true, false, false);
  ASSERT_TRUE(svc->Reload(Context::Background()));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen_a{0}, seen_b{0};
  std::vector<std::thread> scorers;
  for (int t = 0; t < 6; ++t) {
    scorers.emplace_back([&] {
      auto msg = Message("Special OFFER", "cheap cheap");
      for (int i = 0; i < 300; ++i) {
        auto s = svc->Score(Context::Background(), msg);
        if (!s) {
          ++bad;
          continue;
        }
        std::string r = R2(s->Total);
        if (r == "2.05" && s->Reasons == std::vector<std::string>{"rule:a(+1)"}) {
          ++seen_a;
        } else if (r == "6.83" && s->Reasons == std::vector<std::string>{"rule:a(+1)", "rule:b(+4)"}) {
          ++seen_b;
        } else {
          ++bad;
        }
      }
    });
  }
  std::thread reloader([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      rig.Sigs->Set(i % 2 ? a : b);
      if (!svc->Reload(Context::Background())) ++bad;
    }
  });
  for (auto& t : scorers) t.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen_a + seen_b, 1800);
}

// One message for several recipients: each score equals what Score gives with
// that recipient; the rules run again per recipient only when one reads it
// (counted by the warning of a rule that always fails), the embedding once.
TEST(ClassifierScore, ForRecipientsDoesTheSharedWorkOnce) {
  struct Case {
    const char* Name;
    std::vector<d::Signature> Extra;
    size_t RuleRuns;
  } cases[] = {
      {"no rule reads the recipient", {}, 1},
      {"a rule names it", {Sig(20, "to-b", "recipient == 'b@x.example'", 3)}, 3},
      {"a rule reads the whole environment", {Sig(21, "env", "$env.recipient endsWith 'c@x.example'", 2)}, 3},
      {"patterns on the recipient, matched together",
       {Sig(22, "re-b", "recipient matches '^b@'", 3), Sig(23, "re-c", "imatch(recipient, '^C@')", 2)},
       3},
  };
  const std::vector<std::string> rcpts = {"A@x.example", "B@X.example", "c@x.example"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    std::vector<d::Signature> sigs = {Sig(9, "ev", "icontains(subject)", 4),
                                      Sig(10, "ok", "subject contains 'win'", 1)};
    sigs.insert(sigs.end(), c.Extra.begin(), c.Extra.end());
    rig.Sigs->Set(sigs);
    rig.Models->SetBlob(ModelBlob(0.8));
    rig.Embeds->Hits = {d::EmbeddingHit{1, d::Label::Spam, 0.25, ""}};
    auto svc = rig.Make();
    ASSERT_TRUE(svc->Reload(Context::Background()));

    std::vector<d::ClassifierScore> want;
    for (const auto& r : rcpts) {
      d::Message m = Message("Win big", "body");
      m.Envelope.Recipient = r;
      want.push_back(*svc->Score(Context::Background(), m));
    }
    rig.Log->Clear();
    rig.Provider->Calls.clear();
    d::Message m = Message("Win big", "body");
    auto got = svc->ScoreForRecipients(Context::Background(), m, rcpts);
    ASSERT_EQ(got.size(), rcpts.size());
    for (size_t i = 0; i < rcpts.size(); ++i) {
      ASSERT_TRUE(got[i]);
      EXPECT_EQ(got[i]->Total, want[i].Total) << rcpts[i];
      EXPECT_EQ(got[i]->Components, want[i].Components) << rcpts[i];
      EXPECT_EQ(got[i]->Reasons, want[i].Reasons) << rcpts[i];
    }
    EXPECT_EQ(rig.Log->Warnings().size(), c.RuleRuns);
    EXPECT_EQ(rig.Provider->Calls.size(), 1u);
    EXPECT_TRUE(svc->ScoreForRecipients(Context::Background(), m, {}).empty());
  }
}

// Mail from the mail server carries its text body as the raw bytes only. It
// scores as the same message with a parsed text body would, and the
// statistical component reads the same tokens whether it takes the rule
// environment's lower-cased body or lowers the text itself.
TEST(ClassifierText, RawTextBodyScoresAsTheParsedOne) {
  struct Case {
    const char* Name;
    std::string Subject, Text, Html;
  } cases[] = {
      {"ascii", "FREE offer", "Buy CHEAP pills now, offer ends\r\n", ""},
      {"other scripts and no UTF-8", "ÉTÉ Σale",
       "İA ΣΑΣ bad\xff"
       "bytes ÀB² x\xcc\x81y",
       "<p>unused</p>"},
      {"HTML only", "Hi", "", "<P>Cheap OFFER</P>"},
      {"nothing", "", "", ""},
  };
  const std::string model = R"({"log_prior_spam":-0.6931,"log_prior_ham":-0.6931,
     "token_log_prob_spam":{"cheap":-1,"offer":-2,"σασ":-1,"ia":-3},
     "token_log_prob_ham":{"cheap":-6,"offer":-3,"été":-1,"bytes":-1},
     "default_log_prob_spam":-5,"default_log_prob_ham":-4})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    d::Message parsed = Message(c.Subject, c.Text, c.Html);
    d::Message raw = parsed;
    raw.BodyText.clear();
    raw.Raw = c.Text;
    raw.RawIsText = true;

    std::vector<std::string> want = qc::Tokenize(qc::BayesText(parsed));
    for (const d::Message* m : {&parsed, &raw}) {
      EXPECT_EQ(qc::BayesText(*m), qc::BayesText(parsed));
      EXPECT_EQ(d::EmbeddingText(*m), d::EmbeddingText(parsed));
      EXPECT_EQ(qc::LoweredBayesText(*m), qc::expr::LoweredBody(qc::expr::BuildEnv(*m)));
      std::vector<std::string> got;
      qc::ForEachLoweredToken(qc::LoweredBayesText(*m), [&](std::string_view t) { got.emplace_back(t); });
      EXPECT_EQ(got, want);
    }

    // With rules the statistical part tokenizes the environment's body,
    // without them a text of its own: the same figures either way.
    std::optional<d::ClassifierScore> first;
    for (bool with_rules : {true, false}) {
      Rig rig;
      rig.Sigs->Set({Sig(1, "never", "body contains 'zzzz'", 1)});
      rig.Models->SetBlob(model);
      auto svc = rig.Make(with_rules, true, false);
      ASSERT_TRUE(svc->Reload(Context::Background()));
      for (const d::Message* m : {&parsed, &raw}) {
        auto s = svc->Score(Context::Background(), *m);
        ASSERT_TRUE(s);
        if (!first) first = *s;
        EXPECT_EQ(s->Components.at("statistical"), first->Components.at("statistical")) << with_rules;
        EXPECT_EQ(s->Reasons, first->Reasons) << with_rules;
      }
    }
  }
}
