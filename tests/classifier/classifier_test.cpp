#include "classifier/classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fakes.hpp"

namespace qc = quorvane::classifier;
using namespace qvtest;

namespace {

constexpr const char* kNoSignal = "classifier:no-signal";

d::Message message(std::string subject, std::string body, std::string html = "") {
  d::Message m;
  m.Subject = std::move(subject);
  m.BodyText = std::move(body);
  m.BodyHTML = std::move(html);
  return m;
}

std::string r2(double v) {
  return fmt::format("{:.2f}", v);
}

// A model whose spam probability is p for every message with a token.
std::string model_blob(double p) {
  return fmt::format(R"({{"log_prior_spam":{},"log_prior_ham":{}}})", std::log(p), std::log(1 - p));
}

// A rule weight whose saturated score is exactly `score`.
double weight_for(double score) {
  return -std::log(1 - score / 10) / 0.23;
}

struct Rig {
  std::shared_ptr<FakeSigRepo> sigs = std::make_shared<FakeSigRepo>();
  std::shared_ptr<FakeModelRepo> models = std::make_shared<FakeModelRepo>();
  std::shared_ptr<FakeEmbedRepo> embeds = std::make_shared<FakeEmbedRepo>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureRecorder> rec = std::make_shared<CaptureRecorder>();

  std::shared_ptr<qc::Service> make(bool with_sigs = true, bool with_models = true, bool with_embed = true) {
    return qc::New(with_sigs ? sigs : nullptr, with_models ? models : nullptr, with_embed ? embeds : nullptr,
                   with_embed ? provider : nullptr, {}, {qc::WithLogger(log), qc::WithRecorder(rec)});
  }
};

}  // namespace

TEST(ClassifierScore, NothingConfiguredGivesNoSignal) {
  Rig rig;
  auto svc = rig.make(false, false, false);
  EXPECT_FALSE(svc->Ready());
  ASSERT_TRUE(svc->Reload(Context::background()));
  EXPECT_TRUE(svc->Ready());
  auto s = svc->Score(Context::background(), message("hello", "world"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 0);
  EXPECT_TRUE(s->Components.empty());
  EXPECT_EQ(s->Reasons, std::vector<std::string>{kNoSignal});
  EXPECT_EQ(
      rig.log->Warnings(),
      std::vector<std::string>{"classifier: no component could run (configured=3, loaded=true) — scoring blind 0"});
  EXPECT_EQ(rig.rec->Scores(), std::vector<double>{0});

  // Before any reload the warning says so.
  auto fresh = rig.make(false, false, false);
  rig.log->Clear();
  (void)fresh->Score(Context::background(), message("a", "b"));
  EXPECT_EQ(
      rig.log->Warnings(),
      std::vector<std::string>{"classifier: no component could run (configured=3, loaded=false) — scoring blind 0"});
}

TEST(ClassifierScore, RuleComponentTable) {
  struct Case {
    std::string name;
    std::vector<d::Signature> sigs;
    std::string rules_score;
    std::vector<std::string> reasons;
  };
  const std::string T = "subject contains 'win'";
  const std::string F = "subject contains 'nothing-like-this'";
  std::vector<Case> cases{
      {"none matching", {sig(1, "a", F, 3)}, "0.00", {}},
      {"weight zero counts as one", {sig(1, "zero", T, 0)}, "2.05", {"rule:zero(+1)"}},
      {"sum 2",
       {sig(1, "a", T, 1.5), sig(2, "b", T, 0.5), sig(3, "c", F, 9)},
       "3.69",
       {"rule:a(+1.5)", "rule:b(+0.5)"}},
      {"sum 3", {sig(1, "a", T, 3)}, "4.98", {"rule:a(+3)"}},
      {"sum 5", {sig(1, "a", T, 5)}, "6.83", {"rule:a(+5)"}},
      {"sum 10", {sig(1, "", T, 12), sig(2, "neg", T, -2)}, "9.00", {"rule:#1(+12)", "rule:neg(+-2)"}},
      {"sum 20", {sig(7, "", T, 20)}, "9.90", {"rule:#7(+20)"}},
      {"big weight", {sig(7, "big", T, 150)}, "10.00", {"rule:big(+1.5e+02)"}},
      {"sum below zero drops reasons", {sig(1, "a", T, 2), sig(2, "b", T, -3)}, "0.00", {}},
      {"sum exactly zero", {sig(1, "a", T, 2), sig(2, "b", T, -2)}, "0.00", {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sigs->set(c.sigs);
    auto svc = rig.make(true, false, false);
    ASSERT_TRUE(svc->Reload(Context::background()));
    auto s = svc->Score(Context::background(), message("Win big", "text"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Components.size(), 1u) << c.name;
    EXPECT_EQ(r2(s->Components.at("rules")), c.rules_score) << c.name;
    EXPECT_EQ(r2(s->Total), c.rules_score) << c.name;
    EXPECT_EQ(s->Reasons, c.reasons) << c.name;
    EXPECT_TRUE(rig.log->Warnings().empty()) << c.name;
  }
}

TEST(ClassifierScore, SaturationCurveAndFormats) {
  struct Case {
    double sum;
    std::string want;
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
    EXPECT_EQ(r2(qc::saturate(c.sum)), c.want) << c.sum;
  }
  struct G {
    double v;
    std::string want;
  };
  for (auto g : std::vector<G>{
           {1, "1"}, {0.5, "0.5"}, {12, "12"}, {150, "1.5e+02"}, {-2, "-2"}, {0.123, "0.12"}, {1e-5, "1e-05"}}) {
    EXPECT_EQ(qc::formatG2(g.v), g.want);
  }
}

TEST(ClassifierScore, RuleCompileAndEvalErrors) {
  Rig rig;
  rig.sigs->set({sig(5, "bad", "contains(subject, 'x')", 1), sig(9, "ev", "icontains(subject)", 4),
                 sig(10, "ok", "subject contains 'win'", 1)});
  auto svc = rig.make(true, false, false);
  ASSERT_TRUE(svc->Reload(Context::background()));
  auto w = rig.log->Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("classifier: skipping signature 5 (\"bad\"): compile rule: ")) << w[0];
  auto dbg = rig.log->At(quorvane::ports::LogLevel::Debug);
  EXPECT_EQ(dbg, std::vector<std::string>{"classifier: reloaded 2 signature(s), bayes=false"});

  rig.log->Clear();
  auto s = svc->Score(Context::background(), message("win", ""));
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:ok(+1)"});
  w = rig.log->Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("classifier: signature 9 (\"ev\") eval error: eval rule: ")) << w[0];
  EXPECT_NE(w[0].find("icontains expects 2 params"), std::string::npos) << w[0];
}

// Past the caller's time limit no further rule runs: one warning, and the
// score stands on what did run.
TEST(ClassifierScore, RulesStopAtTheCallersDeadline) {
  Rig rig;
  rig.sigs->set({sig(1, "a", "subject contains 'win'", 1), sig(2, "b", "subject contains 'win'", 1)});
  auto svc = rig.make(true, false, false);
  ASSERT_TRUE(svc->Reload(Context::background()));
  rig.log->Clear();
  auto [ctx, cancel] = Context::with_timeout(Context::background(), std::chrono::seconds(-1));
  auto s = svc->Score(ctx, message("win", ""));
  cancel();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 0);
  EXPECT_TRUE(s->Reasons.empty());
  EXPECT_EQ(rig.log->Warnings(), std::vector<std::string>{"classifier: rule evaluation stopped after 0 of 2 "
                                                          "signature(s): context deadline exceeded"});
}

TEST(ClassifierScore, StatisticalComponent) {
  Rig rig;
  rig.models->set_blob("{}");
  auto svc = rig.make(false, true, false);
  ASSERT_TRUE(svc->Reload(Context::background()));
  EXPECT_EQ(rig.models->kinds(), std::vector<std::string>{"bayes"});
  auto s = svc->Score(Context::background(), message("Cheap", "pills"));
  EXPECT_EQ(s->Components, (d::RealMap{{"statistical", 5}}));
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"bayes:p_spam=0.50"});
  EXPECT_EQ(s->Total, 5);

  // No token: scores 0, no reason, still runs.
  auto none = svc->Score(Context::background(), message("a b", "! ? c", "<p>"));
  EXPECT_EQ(none->Components, (d::RealMap{{"statistical", 0}}));
  EXPECT_TRUE(none->Reasons.empty());
  EXPECT_TRUE(rig.log->Warnings().empty());

  // Token probabilities decide; the token map keys are compared as tokenized.
  rig.models->set_blob(R"({"log_prior_spam":-0.6931,"log_prior_ham":-0.6931,
     "token_log_prob_spam":{"viagra":-1,"Hello":-50},"token_log_prob_ham":{"viagra":-9},
     "default_log_prob_spam":-5,"default_log_prob_ham":-5})");
  ASSERT_TRUE(svc->Reload(Context::background()));
  auto spam = svc->Score(Context::background(), message("VIAGRA", ""));
  EXPECT_EQ(spam->Reasons, std::vector<std::string>{"bayes:p_spam=1.00"});
  auto neutral = svc->Score(Context::background(), message("Hello", ""));
  EXPECT_EQ(neutral->Reasons, std::vector<std::string>{"bayes:p_spam=0.50"});
}

TEST(ClassifierScore, OneCharacterWordsStillWeighTheMean) {
  Rig rig;
  rig.sigs->set({sig(1, "r", "true", 3)});
  rig.models->set_blob(model_blob(0.9));
  auto svc = rig.make(true, true, false);
  ASSERT_TRUE(svc->Reload(Context::background()));
  auto s = svc->Score(Context::background(), message("a, b!", "c d e . f"));
  EXPECT_EQ(r2(s->Components.at("rules")), "4.98");
  EXPECT_EQ(s->Components.at("statistical"), 0);
  EXPECT_EQ(r2(s->Total), "2.49");
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"rule:r(+3)"});
}

TEST(ClassifierScore, EmbeddingComponentTable) {
  struct Case {
    std::string name;
    std::vector<d::EmbeddingHit> hits;
    std::string score;
    std::vector<std::string> reasons;
  };
  std::vector<Case> cases{
      {"first spam hit wins",
       {{1, "ham", 0.05, ""}, {2, "spam", 0.2, ""}, {3, "spam", 0.2, "c3"}},
       "8.00",
       {"embedding:sim=0.80"}},
      {"cluster form",
       {{2, "spam", 0.2, "pharma"}, {3, "spam", 0.1, "loans"}},
       "9.00",
       {"embedding:cluster=loans sim=0.90"}},
      {"only ham", {{1, "ham", 0.0, ""}}, "0.00", {}},
      {"no hits", {}, "0.00", {}},
      {"label compared exactly", {{1, "Spam", 0.0, ""}}, "0.00", {}},
      {"distance beyond 1", {{1, "spam", 1.5, ""}}, "0.00", {}},
      {"negative distance limited", {{1, "spam", -0.25, ""}}, "10.00", {"embedding:sim=1.25"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.embeds->hits = c.hits;
    auto svc = rig.make(false, false, true);
    auto s = svc->Score(Context::background(), message("  Subject", "body  \n"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Components.size(), 1u) << c.name;
    EXPECT_EQ(r2(s->Components.at("embedding")), c.score) << c.name;
    EXPECT_EQ(r2(s->Total), c.score) << c.name;
    EXPECT_EQ(s->Reasons, c.reasons) << c.name;
    ASSERT_EQ(rig.provider->calls.size(), 1u);
    EXPECT_EQ(rig.provider->calls[0], std::vector<std::string>{"Subject\nbody"});
    EXPECT_EQ(rig.embeds->ks, std::vector<int64_t>{5});
    EXPECT_EQ(rig.embeds->queries[0], (std::vector<float>{0.1f, 0.2f}));
  }
}

TEST(ClassifierScore, EmbeddingFailuresAndEmptyInputs) {
  {
    Rig rig;
    rig.provider->err = Error("embed: local request: connection refused");
    auto svc = rig.make(false, false, true);
    auto s = svc->Score(Context::background(), message("s", "b"));
    EXPECT_TRUE(s->Components.empty());
    EXPECT_EQ(s->Reasons, std::vector<std::string>{kNoSignal});
    auto w = rig.log->Warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "classifier: embedding component error (skipped): embed: embed: local request: connection refused");
  }
  {
    Rig rig;
    rig.embeds->err = Error("db down");
    auto svc = rig.make(false, false, true);
    (void)svc->Score(Context::background(), message("s", "b"));
    EXPECT_EQ(rig.log->Warnings().at(0), "classifier: embedding component error (skipped): nearest: db down");
  }
  {
    // A deadline that has passed fails the provider call.
    Rig rig;
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    cancel();
    auto svc = rig.make(false, false, true);
    (void)svc->Score(ctx, message("s", "b"));
    EXPECT_EQ(rig.log->Warnings().at(0), "classifier: embedding component error (skipped): embed: context canceled");
  }
  {
    // Empty text: no call, score 0, still counted. HTML stands in for an empty text body.
    Rig rig;
    auto svc = rig.make(false, false, true);
    auto s = svc->Score(Context::background(), message(" ", "\n\t"));
    EXPECT_EQ(s->Components, (d::RealMap{{"embedding", 0}}));
    EXPECT_TRUE(s->Reasons.empty());
    EXPECT_TRUE(rig.provider->calls.empty());
    EXPECT_TRUE(rig.log->Warnings().empty());
    (void)svc->Score(Context::background(), message("S", "", "<b>x</b>"));
    EXPECT_EQ(rig.provider->calls.at(0), std::vector<std::string>{"S\n<b>x</b>"});
  }
  {
    // No vector, or an empty first vector: 0 without a neighbour query.
    for (auto answer : std::vector<std::vector<std::vector<float>>>{{}, {{}}}) {
      Rig rig;
      rig.provider->answer = answer;
      auto svc = rig.make(false, false, true);
      auto s = svc->Score(Context::background(), message("s", "b"));
      EXPECT_EQ(s->Components, (d::RealMap{{"embedding", 0}}));
      EXPECT_TRUE(rig.embeds->queries.empty());
    }
  }
}

TEST(ClassifierScore, Combination) {
  const double w6 = weight_for(6);
  {
    // All three: (6 + 8 + 10 x 0.5) / 2.5 = 7.6; reasons in component order.
    Rig rig;
    rig.sigs->set({sig(1, "six", "true", w6)});
    rig.models->set_blob(model_blob(0.8));
    rig.embeds->hits = {{1, "spam", 0.0, ""}};
    auto svc = rig.make();
    ASSERT_TRUE(svc->Reload(Context::background()));
    auto s = svc->Score(Context::background(), message("hello", "there"));
    EXPECT_EQ(r2(s->Components.at("rules")), "6.00");
    EXPECT_EQ(r2(s->Components.at("statistical")), "8.00");
    EXPECT_EQ(r2(s->Components.at("embedding")), "10.00");
    EXPECT_EQ(r2(s->Total), "7.60");
    EXPECT_EQ(s->Reasons, (std::vector<std::string>{"rule:six(+4)", "bayes:p_spam=0.80", "embedding:sim=1.00"}));
    EXPECT_EQ(rig.rec->Scores().size(), 1u);
    EXPECT_EQ(r2(rig.rec->Scores()[0]), "7.60");
  }
  {
    // Provider failure: the embedding component is left out of the mean.
    Rig rig;
    rig.sigs->set({sig(1, "six", "true", w6)});
    rig.models->set_blob(model_blob(0.8));
    rig.provider->err = Error("boom");
    auto svc = rig.make();
    ASSERT_TRUE(svc->Reload(Context::background()));
    auto s = svc->Score(Context::background(), message("hello", "there"));
    EXPECT_EQ(r2(s->Total), "7.00");
    EXPECT_EQ(s->Components.count("embedding"), 0u);
  }
  {
    // Only ham neighbours: embedding 0 still weighs 0.5.
    Rig rig;
    rig.models->set_blob(model_blob(0.8));
    rig.embeds->hits = {{1, "ham", 0.1, ""}};
    auto svc = rig.make(false, true, true);
    ASSERT_TRUE(svc->Reload(Context::background()));
    auto s = svc->Score(Context::background(), message("hello", "there"));
    EXPECT_EQ(r2(s->Total), r2(8.0 / 1.5));
    EXPECT_EQ(s->Components.at("embedding"), 0);
  }
  {
    // Signatures loaded, none matching, nothing else: rules 0, no reason, no warning.
    Rig rig;
    rig.sigs->set({sig(1, "x", "false", 5)});
    auto svc = rig.make(true, false, false);
    ASSERT_TRUE(svc->Reload(Context::background()));
    auto s = svc->Score(Context::background(), message("hello", "there"));
    EXPECT_EQ(s->Components, (d::RealMap{{"rules", 0}}));
    EXPECT_TRUE(s->Reasons.empty());
    EXPECT_TRUE(rig.log->Warnings().empty());
  }
}

TEST(ClassifierPrivacy, ExternalProviderIsRefused) {
  Rig rig;
  rig.provider = std::make_shared<FakeProvider>(true, "vendor");
  rig.embeds->hits = {{1, "spam", 0, ""}};
  auto svc = rig.make(false, false, true);
  EXPECT_TRUE(svc->embed_external());
  EXPECT_EQ(rig.log->Warnings(),
            std::vector<std::string>{"classifier: embedding provider \"vendor\" egresses content to a third party; "
                                     "the classifier holds no pseudonymizer and will NOT embed raw content to it — "
                                     "embedding component disabled (fail closed, design §10)"});
  auto s = svc->Score(Context::background(), message("secret", "content"));
  EXPECT_TRUE(rig.provider->calls.empty());
  EXPECT_TRUE(s->Components.empty());
  EXPECT_EQ(s->Reasons, std::vector<std::string>{kNoSignal});
  // The constructor makes no repository call.
  EXPECT_EQ(rig.sigs->calls(), 0);
  EXPECT_TRUE(rig.models->kinds().empty());
}

TEST(ClassifierReload, FailuresKeepThePreviousSnapshot) {
  Rig rig;
  rig.sigs->set({sig(1, "r", "true", 5)});
  rig.models->set_blob(model_blob(0.8), 3);
  auto svc = rig.make(true, true, false);
  ASSERT_TRUE(svc->Reload(Context::background()));
  EXPECT_EQ(rig.log->At(quorvane::ports::LogLevel::Debug),
            std::vector<std::string>{"classifier: reloaded 1 signature(s), bayes=true"});
  auto before = svc->Score(Context::background(), message("hello", "there"));

  rig.sigs->set({});
  rig.models->fail("model table gone");
  auto r = svc->Reload(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "classifier reload model: model table gone");
  auto after = svc->Score(Context::background(), message("hello", "there"));
  EXPECT_EQ(after->Components, before->Components);
  EXPECT_EQ(after->Reasons, before->Reasons);

  rig.sigs->fail("no table");
  r = svc->Reload(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "classifier reload signatures: no table");
  EXPECT_TRUE(svc->Ready());
  EXPECT_EQ(svc->Score(Context::background(), message("hello", "there"))->Components, before->Components);
}

TEST(ClassifierReload, ModelBlobs) {
  struct Case {
    std::string name;
    std::optional<std::string> blob;  // none: no model at all
    bool loaded;
    std::string warning_prefix;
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
    rig.models->set_blob("{}", 1);
    auto svc = rig.make(false, true, false);
    ASSERT_TRUE(svc->Reload(Context::background()));
    rig.log->Clear();
    if (c.blob)
      rig.models->set_blob(*c.blob, 4);
    else
      rig.models->set(std::nullopt);
    ASSERT_TRUE(svc->Reload(Context::background())) << c.name;
    auto s = svc->Score(Context::background(), message("hello", "there"));
    EXPECT_EQ(s->Components.count("statistical"), c.loaded ? 1u : 0u) << c.name;
    auto w = rig.log->Warnings();
    if (c.warning_prefix.empty()) {
      for (const auto& line : w) EXPECT_FALSE(line.starts_with("classifier: ignoring")) << c.name;
    } else {
      ASSERT_FALSE(w.empty()) << c.name;
      EXPECT_TRUE(w[0].starts_with(c.warning_prefix)) << c.name << ": " << w[0];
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
  auto m = qc::decodeBayesModel(fmt::format(R"({{"token_log_prob_spam":{},"token_log_prob_ham":{},)"
                                            R"("default_log_prob_spam":-100,"default_log_prob_ham":-200}})",
                                            spam, ham));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Tokens.size(), 5003u);
  for (int i = 0; i < 5000; ++i) {
    const std::string t = fmt::format("t{}", i);
    ASSERT_EQ(m->spam_log_prob(t), -i) << t;
    ASSERT_EQ(m->ham_log_prob(t), i % 3 != 0 ? -2.0 * i : -200) << t;
  }
  EXPECT_EQ(m->spam_log_prob("only-spam"), -7);
  EXPECT_EQ(m->ham_log_prob("only-spam"), -200);
  EXPECT_EQ(m->spam_log_prob("only-ham"), -100);
  EXPECT_EQ(m->ham_log_prob("only-ham"), -9);
  EXPECT_EQ(m->spam_log_prob("nul"), 0);
  EXPECT_EQ(m->spam_log_prob("t5000"), -100);
  EXPECT_EQ(m->spam_log_prob(""), -100);
  EXPECT_EQ(m->ham_log_prob("T1"), -200);

  auto empty = qc::decodeBayesModel("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Tokens.find("t1"), nullptr);
}

TEST(ClassifierText, TokenizeAndTexts) {
  EXPECT_EQ(qc::tokenize("Hello, WORLD! a b ÄÖ x1 ñ 日本 don't 42"),
            (std::vector<std::string>{"hello", "world", "äö", "x1", "日本", "don", "42"}));
  EXPECT_EQ(qc::tokenize("spam spam"), (std::vector<std::string>{"spam", "spam"}));
  EXPECT_TRUE(qc::tokenize("a . b ! 1").empty());
  EXPECT_EQ(qc::tokenize("bad\xff"
                         "bytes"),
            (std::vector<std::string>{"bad", "bytes"}));
  // Letters, digits and marks across ASCII and other scripts: a combining accent
  // (a mark, not a letter) splits a word, superscript digits and Roman numerals
  // are numbers, one-letter pieces next to other characters are dropped.
  EXPECT_EQ(qc::tokenize("CAFÉ_x2-Ünï e\xcc\x81t ÀB² Ⅻ x\xffy İA ΣΑΣ 日 ⅫⅠ"),
            (std::vector<std::string>{"café", "x2", "ünï", "àb²", "ia", "σασ", "ⅻⅰ"}));

  EXPECT_EQ(qc::bayesText(message("S", "T", "<p>H")), "S T");
  EXPECT_EQ(qc::bayesText(message("S", "", "<p>H")), "S  <p>H");
  EXPECT_EQ(qc::embeddingText(message("\xc2\xa0S", "", "<p>H\n")), "S\n<p>H");
  EXPECT_EQ(qc::embeddingText(message("", "")), "");
}

TEST(ClassifierConcurrency, ScoringDuringReloads) {
  // Two signature sets alternate; every score must come whole from one of them.
  Rig rig;
  const std::vector<d::Signature> a{sig(1, "a", "subject contains 'offer'", 1)};
  const std::vector<d::Signature> b{sig(1, "a", "subject contains 'offer'", 1),
                                    sig(2, "b", "body contains 'cheap'", 4)};
  rig.sigs->set(a);
  auto svc = rig.make(true, false, false);
  ASSERT_TRUE(svc->Reload(Context::background()));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen_a{0}, seen_b{0};
  std::vector<std::thread> scorers;
  for (int t = 0; t < 6; ++t) {
    scorers.emplace_back([&] {
      auto msg = message("Special OFFER", "cheap cheap");
      for (int i = 0; i < 300; ++i) {
        auto s = svc->Score(Context::background(), msg);
        if (!s) {
          ++bad;
          continue;
        }
        std::string r = r2(s->Total);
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
      rig.sigs->set(i % 2 ? a : b);
      if (!svc->Reload(Context::background())) ++bad;
    }
  });
  for (auto& t : scorers) t.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen_a + seen_b, 1800);
}
