// Scoring cost of one 50 KB message against 200 enabled rules and a
// 100,000-token statistical model, of a 120-link newsletter with and without
// costly rules a model proposed, of a typical 5 KB message with and without
// 500 rules a model proposed around a costly pattern, of a message whose
// parts a rule compiles as patterns, of one wide pattern over a large body
// under a stage's time limit, and parsing cost of a 1 MB multipart message.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classifier/classifier.hpp"
#include "mime/parser.hpp"

namespace qc = quorvane::classifier;
namespace d = quorvane::domain;
using quorvane::base::Context;
using quorvane::base::Result;
using quorvane::base::Status;

namespace {

class Sigs final : public quorvane::ports::SignatureRepo {
 public:
  std::vector<d::Signature> Sigs;
  Status Delete(const Context&, int64_t) override { return {}; }
  Result<std::vector<d::Signature>> List(const Context&) override { return Sigs; }
  Result<std::vector<d::Signature>> ListEnabled(const Context&) override { return Sigs; }
  Result<d::Signature> Upsert(const Context&, const d::Signature& s) override { return s; }
};

class Models final : public quorvane::ports::ModelRepo {
 public:
  d::Model Model;
  Result<std::optional<d::Model>> Latest(const Context&, std::string_view) override { return Model; }
  Result<int64_t> Save(const Context&, const d::Model&) override { return 1; }
};

std::vector<d::Signature> Rules(int n) {
  std::vector<d::Signature> out;
  for (int i = 0; i < n; ++i) {
    std::string e;
    switch (i % 8) {
      case 0: e = fmt::format("subject contains 'word{}'", i); break;
      case 1: e = fmt::format("body contains 'phrase number {}'", i); break;
      case 2: e = fmt::format("icontains(body_text, 'Offer{}')", i); break;
      case 3: e = fmt::format("any(urls, # contains 'host{}.example')", i); break;
      case 4: e = fmt::format("headers['x-mailer'] contains 'bulk{}'", i); break;
      case 5: e = fmt::format("body matches 'pattern{}[0-9]+'", i); break;
      case 6: e = fmt::format("sender_domain endsWith '.tld{}' or url_count > {}", i, 50 + i); break;
      default: e = fmt::format("'exe' in attachments and spf != 'pass{}'", i); break;
    }
    d::Signature s;
    s.ID = i + 1;
    s.Name = fmt::format("rule{}", i);
    s.Expr = e;
    s.Weight = 0.5 + (i % 5);
    s.Enabled = true;
    out.push_back(std::move(s));
  }
  return out;
}

std::string ModelBlob(int tokens) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lp(-14, -4);
  std::string spam = "{", ham = "{";
  for (int i = 0; i < tokens; ++i) {
    if (i) {
      spam += ',';
      ham += ',';
    }
    spam += fmt::format("\"tok{}\":{:.6f}", i, lp(rng));
    ham += fmt::format("\"tok{}\":{:.6f}", i, lp(rng));
  }
  spam += '}';
  ham += '}';
  return fmt::format(R"({{"log_prior_spam":-0.7,"log_prior_ham":-0.69,"token_log_prob_spam":{},)"
                     R"("token_log_prob_ham":{},"default_log_prob_spam":-15,"default_log_prob_ham":-15}})",
                     spam, ham);
}

// A message of about `kib` KiB of body: random tokens with some accented words.
d::Message MessageOf(size_t kib, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 149999);
  d::Message m;
  m.Subject = "Exclusive offer just for you";
  while (m.BodyText.size() < kib * 1024) {
    m.BodyText += fmt::format("tok{} ", pick(rng));
    if (m.BodyText.size() % 97 < 8) m.BodyText += "Grüße café deal! ";
  }
  m.Headers["X-Mailer"] = {"Mailer 1.0"};
  m.URLs = {"http://a.example/x", "https://b.example/y", "https://c.example/z"};
  m.Envelope.MailFrom = "sender@example.net";
  m.Envelope.SenderDomain = "example.net";
  return m;
}

// The statistical model of the benchmarks: 100 000 tokens.
void UseBayesModel(Models& models) {
  models.Model.Kind = "bayes";
  models.Model.Version = 1;
  models.Model.Blob = ModelBlob(100000);
}

// A service over the rules given and the statistical model, loaded; none
// (and the benchmark skipped) when the reload failed.
std::shared_ptr<qc::Service> LoadedWithModel(benchmark::State& state, std::shared_ptr<Sigs> sigs) {
  auto models = std::make_shared<Models>();
  UseBayesModel(*models);
  auto svc = qc::New(std::move(sigs), std::move(models), nullptr, nullptr, {});
  if (!svc->Reload(Context::Background())) {
    state.SkipWithError("reload failed");
    return nullptr;
  }
  return svc;
}

// Scores the 50 KB message as often as the benchmark asks, with the rules
// and the model given; the body bytes scored, 0 when the reload failed.
size_t ScoreLoop(benchmark::State& state, std::shared_ptr<Sigs> sigs, std::shared_ptr<Models> models) {
  auto svc = qc::New(std::move(sigs), std::move(models), nullptr, nullptr, {});
  if (!svc->Reload(Context::Background())) {
    state.SkipWithError("reload failed");
    return 0;
  }
  const auto msg = MessageOf(50, 11);
  for (auto _ : state) {
    auto s = svc->Score(Context::Background(), msg);
    benchmark::DoNotOptimize(s);
  }
  return msg.BodyText.size();
}

void BmScore(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  sigs->Sigs = Rules(200);
  auto models = std::make_shared<Models>();
  UseBayesModel(*models);
  const size_t bytes = ScoreLoop(state, sigs, models);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BmScore)->Unit(benchmark::kMillisecond);

// One component at a time: 0 = rules alone, 1 = statistical model alone.
void BmScoreComponent(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  auto models = std::make_shared<Models>();
  if (state.range(0) == 0) {
    sigs->Sigs = Rules(200);
  } else {
    UseBayesModel(*models);
  }
  ScoreLoop(state, sigs, models);
}
BENCHMARK(BmScoreComponent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 200 rules of which 40 test a regular expression (matches, match, imatch
// over the body, its text part and the subject), against a 10 KB body: the
// rules alone, as the milter daemon scores each message.
std::vector<d::Signature> RegexRules() {
  std::vector<d::Signature> out = Rules(200);
  // The general set's own pattern rules become plain searches, so that exactly
  // every fifth rule holds a pattern.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].Expr.find(" matches ") != std::string::npos) out[i].Expr = fmt::format("body contains 'pattern{}'", i);
  for (size_t i = 0; i < out.size(); i += 5) {
    const size_t k = i / 5;
    std::string e;
    switch (k % 5) {
      case 0: e = fmt::format("body matches 'win{}[0-9]+ (now|today)'", k); break;
      case 1: e = fmt::format("imatch(body, `Free\\s+gift{}`)", k); break;
      case 2: e = fmt::format("match(body_text, `\\b(cheap|discount) pill{}s?\\b`)", k); break;
      case 3: e = fmt::format("subject matches '^re: offer{}'", k); break;
      default: e = fmt::format("body matches `https?://[a-z0-9.-]*promo{}\\.`", k); break;
    }
    out[i].Expr = e;
  }
  return out;
}

void BmScoreRegexRules(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  sigs->Sigs = RegexRules();
  auto svc = qc::New(sigs, std::make_shared<Models>(), nullptr, nullptr, {});
  if (!svc->Reload(Context::Background())) {
    state.SkipWithError("reload failed");
    return;
  }
  const auto msg = MessageOf(10, 13);
  for (auto _ : state) {
    auto s = svc->Score(Context::Background(), msg);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BmScoreRegexRules)->Unit(benchmark::kMicrosecond);

void BmTokenize(benchmark::State& state) {
  const auto msg = MessageOf(50, 11);
  const std::string text = qc::BayesText(msg);
  for (auto _ : state) {
    auto t = qc::Tokenize(text);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BmTokenize)->Unit(benchmark::kMicrosecond);

void BmReload(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  sigs->Sigs = Rules(200);
  auto models = std::make_shared<Models>();
  UseBayesModel(*models);
  auto svc = qc::New(sigs, models, nullptr, nullptr, {});
  for (auto _ : state) benchmark::DoNotOptimize(svc->Reload(Context::Background()));
}
BENCHMARK(BmReload)->Unit(benchmark::kMillisecond);

std::string Base64Block(size_t bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(3);
  std::string out;
  size_t chars = bytes / 3 * 4;
  for (size_t i = 0; i < chars; ++i) {
    out.push_back(a[rng() % 64]);
    if (i % 76 == 75) out.push_back('\n');
  }
  out.push_back('\n');
  return out;
}

std::string Multipart1mb() {
  std::string text, html;
  for (int i = 0; text.size() < 150 * 1024; ++i)
    text += fmt::format("Line {} visit https://site{}.example/p?q={} now.\n", i, i % 300, i);
  for (int i = 0; html.size() < 250 * 1024; ++i)
    html += fmt::format("<p>Para {} <a href=\"https://l{}.example/\">link</a> &amp; more</p>\n", i, i % 500);
  std::string m =
      "From: a@example.net\nTo: b@example.org\nSubject: =?UTF-8?B?R3LDvMOfZQ==?= big\n"
      "Authentication-Results: mx; spf=pass; dkim=pass; dmarc=pass\n"
      "Content-Type: multipart/mixed; boundary=\"MIX\"\n\n"
      "--MIX\nContent-Type: multipart/alternative; boundary=\"ALT\"\n\n"
      "--ALT\nContent-Type: text/plain; charset=utf-8\n\n" +
      text + "--ALT\nContent-Type: text/html; charset=utf-8\n\n" + html + "--ALT--\n";
  for (int i = 0; m.size() < 1024 * 1024 - 200 * 1024; ++i) {
    m += fmt::format(
        "--MIX\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"f{}.pdf\"\n"
        "Content-Transfer-Encoding: base64\n\n",
        i);
    m += Base64Block(150 * 1024);
  }
  m += "--MIX--\n";
  return m;
}

void BmParseMultipart(benchmark::State& state) {
  const std::string raw = Multipart1mb();
  for (auto _ : state) {
    auto m = quorvane::mime::Parse(raw, {});
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BmParseMultipart)->Unit(benchmark::kMillisecond);

// A newsletter of 120 links, parsed from its file as `classify` does.
d::Message Newsletter() {
  std::string html = "<html><body><h1>This week</h1>\n";
  for (int i = 0; i < 120; ++i)
    html += fmt::format("<p>Story {0}: <a href=\"https://news{1}.example/story/{0}\">read more</a></p>\n", i, i % 12);
  html += "</body></html>\n";
  const std::string raw =
      "From: news@example.net\nTo: reader@example.org\nSubject: Weekly digest\n"
      "Content-Type: text/html; charset=utf-8\n\n" +
      html;
  return quorvane::mime::Parse(raw, {});
}

// The newsletter scored against the 200 ordinary rules and the model, and
// state.range(0) more rules proposed by a model that are cheap on a message
// without links and costly on one with many.
void BmScoreNewsletterModelRules(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  sigs->Sigs = Rules(200);
  for (int64_t i = 0; i < state.range(0); ++i) {
    d::Signature s;
    s.ID = 1000 + i;
    s.Name = fmt::format("proposed{}", i);
    s.Expr = fmt::format("count(urls, count(urls, count(urls, count(urls, true) > 0) > 0) > 0) > {}", 100000000 + i);
    s.Weight = 5;
    s.Enabled = true;
    s.Source = d::Source::Llm;
    sigs->Sigs.push_back(std::move(s));
  }
  auto svc = LoadedWithModel(state, sigs);
  if (!svc) return;
  const auto msg = Newsletter();
  if (msg.URLs.size() != 120) {
    state.SkipWithError("newsletter did not parse to 120 links");
    return;
  }
  for (auto _ : state) {
    auto s = svc->Score(Context::Background(), msg);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BmScoreNewsletterModelRules)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond);

// A typical 5 KB message scored against the 200 ordinary rules and the model,
// and state.range(0) more rules proposed by a model, each a search of the
// subject or a pattern whose automaton is large over the body.
void BmScoreTypicalCostlyPatternRules(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  sigs->Sigs = Rules(200);
  for (int64_t i = 0; i < state.range(0); ++i) {
    d::Signature s;
    s.ID = 1000 + i;
    s.Name = fmt::format("proposed{}", i);
    s.Expr = fmt::format(
        "subject contains 'zzc{}' or match(trim(body), '[a-h][^#]{{10,30}}[i-p][^#]{{8,25}}"
        "[q-z][^#]{{12,30}}7#')",
        i);
    s.Weight = 5;
    s.Enabled = true;
    s.Source = d::Source::Llm;
    sigs->Sigs.push_back(std::move(s));
  }
  auto svc = LoadedWithModel(state, sigs);
  if (!svc) return;
  const auto msg = MessageOf(5, 17);
  for (auto _ : state) {
    auto s = svc->Score(Context::Background(), msg);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BmScoreTypicalCostlyPatternRules)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

// A body of ".{1000}~~" repeated to state.range(0) KB, scored against the
// 200 ordinary rules and the model, without (range(1) 0) or with one more rule
// that splits it and matches the subject against each part as a pattern,
// stored from a model's answer (1) or written by an operator (2).
void BmScoreSplitPatternRule(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  sigs->Sigs = Rules(200);
  if (state.range(1) > 0) {
    d::Signature s;
    s.ID = 1000;
    s.Name = "split-pattern";
    s.Expr = "any(split(body_text, '~~'), len(#) > 3 and match(subject, #)) or body contains 'qq523zz'";
    s.Weight = 5;
    s.Enabled = true;
    s.Source = state.range(1) == 1 ? d::Source::Llm : d::Source::Human;
    sigs->Sigs.push_back(std::move(s));
  }
  auto svc = LoadedWithModel(state, sigs);
  if (!svc) return;
  d::Message msg;
  msg.Subject = "Your invoice";
  while (msg.BodyText.size() < size_t(state.range(0)) * 1000) msg.BodyText += ".{1000}~~";
  for (auto _ : state) {
    auto s = svc->Score(Context::Background(), msg);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.BodyText.size()));
}
BENCHMARK(BmScoreSplitPatternRule)
    ->ArgsProduct({{10, 99, 990}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One operator's rule with a pattern whose program RE2 ends up simulating,
// `body matches '(?s)[a-z].{1000}#'`, over 1 MiB of words, scored without a
// time limit (range(0) 0, as `classify` does) or under the work limit of a
// milter stage of range(0) ms (four fifths of it, as the policy engine gives
// scoring). The time per message is the pattern's cost per MiB.
void BmScoreWidePattern(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  d::Signature s;
  s.ID = 1;
  s.Name = "wide";
  s.Expr = "body matches '(?s)[a-z].{1000}#'";
  s.Weight = 1;
  s.Enabled = true;
  sigs->Sigs.push_back(std::move(s));
  auto svc = qc::New(sigs, nullptr, nullptr, nullptr, {});
  if (!svc->Reload(Context::Background())) {
    state.SkipWithError("reload failed");
    return;
  }
  d::Message msg;
  const char* pool[] = {"free ", "offer ", "invoice ", "account ", "hello ", "world ", "the ", "and "};
  for (size_t i = 0; msg.BodyText.size() < (1 << 20); ++i) msg.BodyText += pool[(i * 2654435761u >> 7) % 8];
  int64_t scored = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      scored += svc->Score(Context::Background(), msg).has_value();
      continue;
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(state.range(0) * 4 / 5));
    scored += svc->Score(ctx, msg).has_value();
    cancel();
  }
  state.counters["scored"] = double(scored);
}
BENCHMARK(BmScoreWidePattern)->Arg(0)->Arg(500)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

// Counts the warnings of rules a model proposed that went over their bound.
class OverCounter final : public quorvane::ports::Logger {
 public:
  void Log(quorvane::ports::LogLevel level, std::string_view line) override {
    if (level == quorvane::ports::LogLevel::Warn) {
      if (line.find("went over its own bound") != std::string_view::npos) ++Over;
      if (line.find("skipping signature") != std::string_view::npos) ++Skipped;
    }
  }
  int Over = 0, Skipped = 0;
};

// As many rules a model proposed as may be enabled (50), a fifth of them
// patterns of some 200 instructions, alone, on a message of state.range(0)
// KiB of ordinary words: every rule runs to its end (the counters say how
// many went over their bound, none expected). The time per message over its
// size is what all of a model's rules cost per MiB on such text.
void BmScoreModelRulesCap(benchmark::State& state) {
  auto sigs = std::make_shared<Sigs>();
  const char* words[] = {"cheap", "pills", "casino", "lottery", "winner", "bitcoin", "crypto", "refund"};
  for (int i = 0; i < 50; ++i) {
    d::Signature s;
    s.ID = i + 1;
    s.Name = fmt::format("model{:02}", i);
    if (i % 5 == 0) {
      s.Expr = fmt::format(
          "body matches '(?i)({0}|{1}|prize|bonus|credit|loan|urgent|offer)[a-z]{{0,5}} (now|today|here) "
          "[a-z]{{2,9}} {2}{3}'",
          words[i % 8], words[(i + 3) % 8], "zq", i);
    } else if (i % 5 == 1) {
      s.Expr = fmt::format("any(urls, # contains 'host{}.example') or subject contains 'zq{}'", i, i);
    } else {
      s.Expr = fmt::format("body contains 'phrase zq{}' or icontains(subject, 'ZQ{}')", i, i);
    }
    s.Weight = 1;
    s.Enabled = true;
    s.Source = d::Source::Llm;
    sigs->Sigs.push_back(std::move(s));
  }
  auto log = std::make_shared<OverCounter>();
  auto svc = qc::New(sigs, nullptr, nullptr, nullptr, {}, {qc::WithLogger(log)});
  if (!svc->Reload(Context::Background()) || log->Skipped > 0) {
    state.SkipWithError("reload failed or left rules out");
    return;
  }
  const auto msg = MessageOf(size_t(state.range(0)), 23);
  for (auto _ : state) {
    auto s = svc->Score(Context::Background(), msg);
    benchmark::DoNotOptimize(s);
  }
  state.counters["over"] = log->Over;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.BodyText.size()));
}
BENCHMARK(BmScoreModelRulesCap)->Arg(5)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);

}  // namespace
