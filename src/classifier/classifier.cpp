#include "classifier/classifier.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/release.hpp"
#include "base/text.hpp"
#include "classifier/expr/expr.hpp"
#include "domain/model_text.hpp"

namespace quorvane::classifier {

namespace {

std::string_view Tf(bool b) {
  return b ? "true" : "false";
}

std::string RuleName(const domain::Signature& s) {
  if (!s.Name.empty()) return s.Name;
  return "#" + std::to_string(s.ID);
}

constexpr std::string_view TurnWaitText = "classifier: waiting for a turn to score";
constexpr std::string_view StatisticsStopped = "classifier: statistical scoring stopped";

// The error of rules that did not all run before the context ended.
base::Error RulesStopped(const base::Error& e, size_t done, size_t total) {
  return base::Wrap(e, fmt::format("classifier: rule evaluation stopped after {} of {} signature(s)", done, total));
}

// Small messages are costed as this many KiB: their fixed work would
// otherwise make the rate per KiB look large.
constexpr double MinCostKiB = 16;

double TextKiB(const domain::Message& msg) {
  const double bytes = double(msg.Subject.size() + msg.TextBody().size() + msg.BodyHTML.size());
  return std::max(bytes / 1024, MinCostKiB);
}

std::string Format2f(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [l = std::move(logger)](Options& o) { o.Logger = l; };
}

Option WithRecorder(std::shared_ptr<ports::Recorder> recorder) {
  return [r = std::move(recorder)](Options& o) {
    if (r) o.Recorder = r;
  };
}

Option WithScoringWidth(size_t width) {
  return [width](Options& o) { o.ScoringWidth = width; };
}

Option WithMaxModelRules(int64_t n) {
  return [n](Options& o) { o.MaxModelRules = n; };
}

std::string BayesText(const domain::Message& msg) {
  const std::string_view text = msg.TextBody();
  std::string t;
  t.reserve(msg.Subject.size() + text.size() + 2);
  t += msg.Subject;
  t += ' ';
  t += text;
  if (text.empty() && !msg.BodyHTML.empty()) {
    t += ' ';
    t += msg.BodyHTML;
  }
  return t;
}

std::string LoweredBayesText(const domain::Message& msg) {
  return *expr::LoweredBodyText(msg, base::Context::Background());
}

Service::Service(std::shared_ptr<ports::SignatureRepo> sigs, std::shared_ptr<ports::ModelRepo> models,
                 std::shared_ptr<ports::EmbeddingRepo> embeds, std::shared_ptr<ports::EmbeddingProvider> embed_p,
                 config::PolicyConfig cfg, const std::vector<Option>& opts)
    : sigs_(std::move(sigs)),
      models_(std::move(models)),
      embeds_(std::move(embeds)),
      embed_p_(std::move(embed_p)),
      cfg_(std::move(cfg)),
      art_(std::make_shared<const Artifacts>()) {
  Options o;
  o.Recorder = ports::NoRecorder();
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  log_ = std::move(o.Logger);
  rec_ = std::move(o.Recorder);
  max_model_rules_ = o.MaxModelRules;
  size_t width = o.ScoringWidth;
  if (width == 0) width = std::max(1u, std::thread::hardware_concurrency());
  turns_ = std::make_unique<base::TurnQueue>(width);
  // Raw message content never goes to an outside party from here: the
  // classifier has no pseudonymizer, so such a provider is refused outright.
  if (embed_p_ && embed_p_->IsExternal()) {
    embed_external_ = true;
    Warn(
        "classifier: embedding provider {} egresses content to a third party; the classifier holds no "
        "pseudonymizer and will NOT embed raw content to it — embedding component disabled (fail closed)",
        base::Quote(embed_p_->Name()));
  }
}

std::shared_ptr<Service> New(std::shared_ptr<ports::SignatureRepo> sigs, std::shared_ptr<ports::ModelRepo> models,
                             std::shared_ptr<ports::EmbeddingRepo> embeds,
                             std::shared_ptr<ports::EmbeddingProvider> embed_p, config::PolicyConfig cfg,
                             const std::vector<Option>& opts) {
  return std::make_shared<Service>(std::move(sigs), std::move(models), std::move(embeds), std::move(embed_p),
                                   std::move(cfg), opts);
}

bool Service::Ready() const {
  base::ReaderLock lk(mu_);
  return loaded_;
}

std::shared_ptr<const Artifacts> Service::Snapshot() const {
  base::ReaderLock lk(mu_);
  return art_;
}

base::Status Service::Reload(const base::Context& ctx) {
  auto next = std::make_shared<Artifacts>();
  if (sigs_) {
    auto list = sigs_->ListEnabled(ctx);
    if (!list) return base::FailWrap(list.error(), "classifier reload signatures");
    next->Sigs.reserve(list->size());
    int64_t models = 0, over = 0;
    for (auto& s : *list) {
      // A model's rules run under the model's limits, stored ones as well.
      const bool model = s.Source == domain::Source::Llm;
      auto prog = expr::CompileSignature(s.Expr, model ? expr::Author::Model : expr::Author::Operator);
      if (!prog) {
        Warn("classifier: skipping signature {} ({}): {}", s.ID, base::Quote(s.Name), prog.error().Text());
        continue;
      }
      if (model) {
        // Every model rule loaded runs to its end on every message: one
        // whose cost cannot be shown to stay within its bound (stored before
        // the checks that now refuse it) is left out, and so are those past
        // the number the setting allows.
        if (auto admitted = expr::AdmitModelRule(**prog); !admitted) {
          Warn("classifier: skipping signature {} ({}) proposed by a model: {}", s.ID, base::Quote(s.Name),
               admitted.error().Text());
          continue;
        }
        if (models >= max_model_rules_) {
          ++over;
          continue;
        }
        ++models;
      }
      if (expr::ReadsVariable(**prog, "recipient")) next->RulesReadRecipient = true;
      next->Sigs.push_back(CompiledSig{std::move(s), std::move(*prog)});
    }
    if (over > 0) {
      Warn(
          "classifier: {} more signature(s) proposed by a model are enabled than llm.max_enabled_signatures ({}) "
          "allows; the first {} by name are loaded",
          over, max_model_rules_, models);
    }
    std::vector<const expr::Program*> progs;
    progs.reserve(next->Sigs.size());
    for (const auto& cs : next->Sigs) progs.push_back(cs.Program.get());
    next->Patterns = expr::BuildPatternSet(progs);
  }
  if (models_) {
    auto latest = models_->Latest(ctx, "bayes");
    if (!latest) return base::FailWrap(latest.error(), "classifier reload model");
    if (*latest && !(*latest)->Blob.empty()) {
      auto model = DecodeBayesModel((*latest)->Blob);
      if (model) {
        next->Bayes = std::move(*model);
      } else {
        Warn("classifier: ignoring malformed bayes model v{}: {}", (*latest)->Version, model.error().Text());
      }
    }
  }
  const size_t nsigs = next->Sigs.size();
  const bool has_bayes = next->Bayes.has_value();
  {
    base::WriterLock lk(mu_);
    art_ = std::move(next);
    loaded_ = true;
  }
  if (log_) log_->Debugf("classifier: reloaded {} signature(s), bayes={}", nsigs, Tf(has_bayes));
  return {};
}

base::Result<Service::Part> Service::ScoreRules(const Artifacts& art, const expr::Env& env, expr::PatternMemo* memo,
                                                const base::Context& ctx) const {
  Part out;
  double sum = 0;
  // Past the caller's time limit no further rule runs, and the rules that
  // did run are not a score: the message fails to be scored. A rule stopped
  // while it ran is named: it may be the one that took the time.
  auto stopped = [&](const CompiledSig& cs, const base::Error& e, bool running = false) {
    const base::Error cause = running ? base::Error(fmt::format("{} while signature {} ({}) ran", e.Text(), cs.Sig.ID,
                                                                base::Quote(base::Excerpt(cs.Sig.Name))),
                                                    e.Kind())
                                      : e;
    return base::Fail(RulesStopped(cause, static_cast<size_t>(&cs - art.Sigs.data()), art.Sigs.size()));
  };
  auto add = [&](const domain::Signature& sig) {
    double w = sig.Weight == 0 ? 1.0 : sig.Weight;
    out.Reasons.push_back("rule:" + RuleName(sig) + "(+" + FormatG2(w) + ")");
    sum += w;
  };
  // What each model-proposed rule may take on this message, once needed.
  std::optional<expr::MachineBudget> machine;
  for (const auto& cs : art.Sigs) {
    if (auto e = ctx.Err()) return stopped(cs, *e);
    if (cs.Sig.Source == domain::Source::Llm) {
      // Each of a model's rules has a bound of its own that follows the
      // message's size; one that goes over it does not match.
      if (!machine) machine = expr::MachineRulesBudget(env);
      expr::MachineBudget left = *machine;
      auto r = expr::EvalWithin(*cs.Program, env, ctx, memo, left);
      if (!r) {
        if (auto e = ctx.Err()) return stopped(cs, *e, true);
        Warn("classifier: signature {} ({}) eval error: {}", cs.Sig.ID, base::Quote(cs.Sig.Name), r.error().Text());
        continue;
      }
      if (*r == expr::Outcome::OverSteps) {
        WarnStepLimit(cs.Sig, machine->Steps, machine->Elements, expr::MessageWeight(env));
        continue;
      }
      if (*r == expr::Outcome::Match) add(cs.Sig);
      continue;
    }
    auto r = expr::EvalProgram(*cs.Program, env, ctx, memo);
    if (!r) {
      if (auto e = ctx.Err()) return stopped(cs, *e, true);
      Warn("classifier: signature {} ({}) eval error: {}", cs.Sig.ID, base::Quote(cs.Sig.Name), r.error().Text());
      continue;
    }
    if (!*r) continue;
    add(cs.Sig);
  }
  if (!(sum > 0)) {
    out.Reasons.clear();
    out.Score = 0;
    return out;
  }
  out.Score = Saturate(sum);
  return out;
}

void Service::WarnStepLimit(const domain::Signature& sig, uint64_t steps, uint64_t elements, uint64_t weight) const {
  // Once a minute at most: a costly rule would otherwise log for every message.
  const auto skipped = step_warn_.Allow();
  if (!skipped) return;
  Warn(
      "classifier: signature {} ({}) proposed by a model went over its own bound of {} steps and {} values on a "
      "message whose largest text weighs {} bytes, and counts as not matching ({} more such stops since the last "
      "warning)",
      sig.ID, base::Quote(base::Excerpt(sig.Name)), steps, elements, weight, *skipped);
}

base::Result<Service::Part> Service::ScoreBayes(const BayesModel& model, std::string_view lowered_text,
                                                const base::Context& ctx) const {
  Part out;
  double s = model.LogPriorSpam;
  double h = model.LogPriorHam;
  bool any = false;
  // Tokens are looked up a batch at a time and added in their order, so the
  // sums are the same as one token at a time.
  std::string_view batch[TokenTable::Batch];
  size_t n = 0;
  auto flush = [&] {
    const TokenLogProbs* found[TokenTable::Batch];
    model.Tokens.FindMany(batch, n, found);
    for (size_t i = 0; i < n; ++i) {
      const TokenLogProbs* e = found[i];
      if (!e) {
        s += model.DefaultLogProbSpam;
        h += model.DefaultLogProbHam;
      } else {
        s += e->HasSpam ? e->Spam : model.DefaultLogProbSpam;
        h += e->HasHam ? e->Ham : model.DefaultLogProbHam;
      }
    }
    n = 0;
  };
  std::optional<base::Error> stop;
  const bool whole = ForEachLoweredToken(
      lowered_text,
      [&](std::string_view t) {
        any = true;
        batch[n++] = t;
        if (n == TokenTable::Batch) flush();
      },
      [&] { return !(stop = ctx.Err()); });
  if (!whole) return base::FailWrap(*stop, StatisticsStopped);
  flush();
  if (!any) return out;
  const double p = SoftmaxSpam(s, h);
  out.Score = p * 10;
  out.Reasons.push_back("bayes:p_spam=" + Format2f(p));
  return out;
}

base::Result<Service::Part> Service::ScoreEmbedding(const base::Context& ctx, const domain::Message& msg) const {
  Part out;
  const std::string text = domain::EmbeddingText(msg);
  if (text.empty()) return out;
  auto vecs = embed_p_->Embed(ctx, {text});
  if (!vecs) return base::FailWrap(vecs.error(), "embed");
  if (vecs->empty() || vecs->front().empty()) return out;
  auto hits = embeds_->Nearest(ctx, vecs->front(), nearest_k_);
  if (!hits) return base::FailWrap(hits.error(), "nearest");
  if (hits->empty()) return out;
  double best = -1;
  const domain::EmbeddingHit* best_hit = nullptr;
  for (const auto& h : *hits) {
    if (h.Label != domain::Label::Spam) continue;
    double sim = 1 - h.Distance;
    if (sim > best) {
      best = sim;
      best_hit = &h;
    }
  }
  if (!best_hit || !(best > 0)) return out;
  out.Score = std::min(best, 1.0) * 10;
  if (!best_hit->Cluster.empty()) {
    out.Reasons.push_back("embedding:cluster=" + best_hit->Cluster + " sim=" + Format2f(best));
  } else {
    out.Reasons.push_back("embedding:sim=" + Format2f(best));
  }
  return out;
}

struct Service::Parts {
  int Configured = 0;
  std::optional<expr::Env> Env;  // built when rules run
  // What the texts of Env matched, kept for the other recipients' runs.
  std::optional<expr::PatternMemo> Memo;
  std::optional<Part> Rules, Bayes, Embedding;
};

base::Result<Service::Parts> Service::ScoreParts(const Artifacts& art, const base::Context& ctx,
                                                 const domain::Message& msg) {
  Parts p;
  const auto start = std::chrono::steady_clock::now();
  const auto had = ctx.Remaining();
  if (weights_.Rules > 0) {
    ++p.Configured;
    if (!art.Sigs.empty()) {
      // Built once per message, not per rule.
      auto env = expr::BuildEnv(msg, ctx);
      if (!env) return base::Fail(RulesStopped(env.error(), 0, art.Sigs.size()));
      p.Env = std::move(*env);
      // Its lowered texts, as large as three times the body, are freed once
      // the stage has written its rows and answered (base/release.hpp).
      base::ReleaseLater(std::make_shared<const expr::Env>(*p.Env));
      p.Memo.emplace(art.Patterns);
      auto rules = ScoreRules(art, *p.Env, &*p.Memo, ctx);
      if (!rules) return base::Fail(rules.error());
      p.Rules = std::move(*rules);
    }
  }
  if (weights_.Statistical > 0) {
    ++p.Configured;
    if (art.Bayes) {
      // The rule environment's body is this text lower-cased: tokenized in
      // place rather than lowered again.
      std::shared_ptr<const std::string> own;
      if (!p.Env) {
        auto text = expr::LoweredBodyText(msg, ctx);
        if (!text) return base::FailWrap(text.error(), StatisticsStopped);
        own = std::make_shared<const std::string>(std::move(*text));
        base::ReleaseLater(own);
      }
      auto bayes = ScoreBayes(*art.Bayes, p.Env ? expr::LoweredBody(*p.Env) : std::string_view(*own), ctx);
      if (!bayes) return base::Fail(bayes.error());
      p.Bayes = std::move(*bayes);
    }
  }
  if (p.Rules || p.Bayes) {
    // The embedding's wait on its services is left out: the turn is held
    // for this part's sake. Updates racing each other may lose one sample.
    const auto end = std::chrono::steady_clock::now();
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    // A stall (a paused process, swapping) counts for no more than the time
    // the scoring had: one such message must not price all others out.
    if (had && *had > std::chrono::nanoseconds::zero()) took = std::min(took, *had);
    const double sample = double(took.count()) / TextKiB(msg);
    const double old = NsPerKiB(end);
    ns_per_kib_.store(old == 0 ? sample : old + (sample - old) / 8, std::memory_order_relaxed);
    sampled_at_.store(end.time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (weights_.Embedding > 0) {
    ++p.Configured;
    if (embed_p_ && embeds_ && !embed_external_) {
      auto e = ScoreEmbedding(ctx, msg);
      if (!e) {
        Warn("classifier: embedding component error (skipped): {}", e.error().Text());
      } else {
        p.Embedding = std::move(*e);
      }
    }
  }
  return p;
}

domain::ClassifierScore Service::Combine(const Parts& parts) const {
  domain::ClassifierScore res;
  double a = 0, w = 0;
  auto add = [&](const char* name, const std::optional<Part>& p, double weight) {
    if (!p) return;
    res.Components[name] = p->Score;
    res.Reasons.insert(res.Reasons.end(), p->Reasons.begin(), p->Reasons.end());
    a += p->Score * weight;
    w += weight;
  };
  add("rules", parts.Rules, weights_.Rules);
  add("statistical", parts.Bayes, weights_.Statistical);
  add("embedding", parts.Embedding, weights_.Embedding);

  if (w > 0) {
    double total = a / w;
    if (total < 0) total = 0;
    if (total > 10) total = 10;
    res.Total = total;
  } else {
    res.Total = 0;
    if (parts.Configured > 0) {
      Warn("classifier: no component could run (configured={}, loaded={}) — scoring blind 0", parts.Configured,
           Tf(Ready()));
      res.Reasons.push_back("classifier:no-signal");
    }
  }
  rec_->ClassifierScore(res.Total);
  return res;
}

double Service::NsPerKiB(std::chrono::steady_clock::time_point now) const {
  const double est = ns_per_kib_.load(std::memory_order_relaxed);
  const int64_t at = sampled_at_.load(std::memory_order_relaxed);
  if (at == 0) return est;
  const std::chrono::duration<double> stale =
      now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) - EstimateFresh;
  if (stale.count() <= 0) return est;
  return est * std::exp2(-stale.count() / std::chrono::duration<double>(EstimateHalfLife).count());
}

base::Result<base::TurnQueue::Turn> Service::TakeTurn(const base::Context& ctx, const domain::Message& msg) const {
  const double need_ns = NsPerKiB(std::chrono::steady_clock::now()) * TextKiB(msg);
  auto turn = turns_->Take(ctx, std::chrono::nanoseconds(int64_t(need_ns)));
  if (!turn) return base::FailWrap(turn.error(), TurnWaitText);
  return turn;
}

base::Result<domain::ClassifierScore> Service::Score(const base::Context& ctx, const domain::Message& msg) {
  auto turn = TakeTurn(ctx, msg);
  if (!turn) return base::Fail(turn.error());
  const std::shared_ptr<const Artifacts> art = Snapshot();
  auto parts = ScoreParts(*art, ctx, msg);
  if (!parts) return base::Fail(parts.error());
  return Combine(*parts);
}

std::vector<base::Result<domain::ClassifierScore>> Service::ScoreForRecipients(
    const base::Context& ctx, domain::Message& msg, const std::vector<std::string>& recipients) {
  std::vector<base::Result<domain::ClassifierScore>> out;
  if (recipients.empty()) return out;
  // Each recipient after a failure fails the same way.
  auto fail_rest = [&](const base::Error& err) {
    while (out.size() < recipients.size()) out.emplace_back(base::Fail(err));
    return out;
  };
  auto turn = TakeTurn(ctx, msg);
  if (!turn) return fail_rest(turn.error());
  const std::shared_ptr<const Artifacts> art = Snapshot();
  msg.Envelope.Recipient = recipients.front();
  auto scored = ScoreParts(*art, ctx, msg);
  if (!scored) return fail_rest(scored.error());
  Parts& parts = *scored;
  out.reserve(recipients.size());
  out.push_back(Combine(parts));
  for (size_t i = 1; i < recipients.size(); ++i) {
    msg.Envelope.Recipient = recipients[i];
    if (parts.Env && art->RulesReadRecipient) {
      expr::SetRecipient(*parts.Env, recipients[i]);
      auto rules = ScoreRules(*art, *parts.Env, parts.Memo ? &*parts.Memo : nullptr, ctx);
      if (!rules) return fail_rest(rules.error());
      parts.Rules = std::move(*rules);
    }
    out.push_back(Combine(parts));
  }
  return out;
}

}  // namespace quorvane::classifier
