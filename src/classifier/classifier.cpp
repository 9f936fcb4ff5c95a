#include "classifier/classifier.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "classifier/expr/expr.hpp"

namespace quorvane::classifier {

namespace {

std::string_view tf(bool b) {
  return b ? "true" : "false";
}

std::string ruleName(const domain::Signature& s) {
  if (!s.Name.empty()) return s.Name;
  return "#" + std::to_string(s.ID);
}

std::string format2f(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [l = std::move(logger)](Options& o) { o.logger = l; };
}

Option WithRecorder(std::shared_ptr<metrics::Recorder> recorder) {
  return [r = std::move(recorder)](Options& o) {
    if (r) o.recorder = r;
  };
}

std::string bayesText(const domain::Message& msg) {
  std::string t;
  t.reserve(msg.Subject.size() + msg.BodyText.size() + 2);
  t += msg.Subject;
  t += ' ';
  t += msg.BodyText;
  if (msg.BodyText.empty() && !msg.BodyHTML.empty()) {
    t += ' ';
    t += msg.BodyHTML;
  }
  return t;
}

std::string embeddingText(const domain::Message& msg) {
  std::string t = msg.Subject;
  t += '\n';
  t += msg.BodyText.empty() ? msg.BodyHTML : msg.BodyText;
  return std::string(base::TrimSpace(t));
}

Service::Service(std::shared_ptr<ports::SignatureRepo> sigs, std::shared_ptr<ports::ModelRepo> models,
                 std::shared_ptr<ports::EmbeddingRepo> embeds, std::shared_ptr<ports::EmbeddingProvider> embedP,
                 config::PolicyConfig cfg, std::vector<Option> opts)
    : sigs_(std::move(sigs)),
      models_(std::move(models)),
      embeds_(std::move(embeds)),
      embedP_(std::move(embedP)),
      cfg_(std::move(cfg)),
      art_(std::make_shared<const artifacts>()) {
  Options o;
  o.recorder = metrics::Nop();
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  log_ = std::move(o.logger);
  rec_ = std::move(o.recorder);
  // Raw message content never goes to an outside party from here: the
  // classifier has no pseudonymizer, so such a provider is refused outright.
  if (embedP_ && embedP_->IsExternal()) {
    embedExternal_ = true;
    warn(
        "classifier: embedding provider {} egresses content to a third party; the classifier holds no "
        "pseudonymizer and will NOT embed raw content to it — embedding component disabled (fail closed, design §10)",
        base::quote(embedP_->Name()));
  }
}

std::shared_ptr<Service> New(std::shared_ptr<ports::SignatureRepo> sigs, std::shared_ptr<ports::ModelRepo> models,
                             std::shared_ptr<ports::EmbeddingRepo> embeds,
                             std::shared_ptr<ports::EmbeddingProvider> embedP, config::PolicyConfig cfg,
                             std::vector<Option> opts) {
  return std::make_shared<Service>(std::move(sigs), std::move(models), std::move(embeds), std::move(embedP),
                                   std::move(cfg), std::move(opts));
}

bool Service::Ready() const {
  std::shared_lock lk(mu_);
  return loaded_;
}

std::shared_ptr<const artifacts> Service::snapshot() const {
  std::shared_lock lk(mu_);
  return art_;
}

base::Status Service::Reload(const base::Context& ctx) {
  auto next = std::make_shared<artifacts>();
  if (sigs_) {
    auto list = sigs_->ListEnabled(ctx);
    if (!list) return base::fail_wrap(list.error(), "classifier reload signatures");
    next->sigs.reserve(list->size());
    for (auto& s : *list) {
      auto prog = expr::compileSignature(s.Expr);
      if (!prog) {
        warn("classifier: skipping signature {} ({}): {}", s.ID, base::quote(s.Name), prog.error().text());
        continue;
      }
      next->sigs.push_back(compiledSig{std::move(s), std::move(*prog)});
    }
  }
  if (models_) {
    auto latest = models_->Latest(ctx, "bayes");
    if (!latest) return base::fail_wrap(latest.error(), "classifier reload model");
    if (*latest && !(*latest)->Blob.empty()) {
      auto model = decodeBayesModel((*latest)->Blob);
      if (model) {
        next->bayes = std::move(*model);
      } else {
        warn("classifier: ignoring malformed bayes model v{}: {}", (*latest)->Version, model.error().text());
      }
    }
  }
  const size_t nsigs = next->sigs.size();
  const bool has_bayes = next->bayes.has_value();
  {
    std::unique_lock lk(mu_);
    art_ = std::move(next);
    loaded_ = true;
  }
  if (log_) log_->Debugf("classifier: reloaded {} signature(s), bayes={}", nsigs, tf(has_bayes));
  return {};
}

Service::Part Service::scoreRules(const artifacts& art, const domain::Message& msg, const base::Context& ctx) const {
  Part out;
  const expr::Env env = expr::buildEnv(msg);
  double sum = 0;
  for (const auto& cs : art.sigs) {
    // Past the caller's time limit no further rule runs; those that did count.
    if (auto e = ctx.err()) {
      warn("classifier: rule evaluation stopped after {} of {} signature(s): {}", &cs - art.sigs.data(),
           art.sigs.size(), e->text());
      break;
    }
    auto r = expr::evalProgram(*cs.program, env, ctx);
    if (!r) {
      warn("classifier: signature {} ({}) eval error: {}", cs.sig.ID, base::quote(cs.sig.Name), r.error().text());
      continue;
    }
    if (!*r) continue;
    double w = cs.sig.Weight == 0 ? 1.0 : cs.sig.Weight;
    out.reasons.push_back("rule:" + ruleName(cs.sig) + "(+" + formatG2(w) + ")");
    sum += w;
  }
  if (!(sum > 0)) {
    out.reasons.clear();
    out.score = 0;
    return out;
  }
  out.score = saturate(sum);
  return out;
}

Service::Part Service::scoreBayes(const BayesModel& model, const domain::Message& msg) const {
  Part out;
  double s = model.LogPriorSpam;
  double h = model.LogPriorHam;
  bool any = false;
  forEachToken(bayesText(msg), [&](std::string_view t) {
    any = true;
    const TokenLogProbs* e = model.Tokens.find(t);
    if (!e) {
      s += model.DefaultLogProbSpam;
      h += model.DefaultLogProbHam;
    } else {
      s += e->has_spam ? e->spam : model.DefaultLogProbSpam;
      h += e->has_ham ? e->ham : model.DefaultLogProbHam;
    }
  });
  if (!any) return out;
  const double p = softmaxSpam(s, h);
  out.score = p * 10;
  out.reasons.push_back("bayes:p_spam=" + format2f(p));
  return out;
}

base::Result<Service::Part> Service::scoreEmbedding(const base::Context& ctx, const domain::Message& msg) const {
  Part out;
  const std::string text = embeddingText(msg);
  if (text.empty()) return out;
  auto vecs = embedP_->Embed(ctx, {text});
  if (!vecs) return base::fail_wrap(vecs.error(), "embed");
  if (vecs->empty() || vecs->front().empty()) return out;
  auto hits = embeds_->Nearest(ctx, vecs->front(), nearestK_);
  if (!hits) return base::fail_wrap(hits.error(), "nearest");
  if (hits->empty()) return out;
  double best = -1;
  const domain::EmbeddingHit* best_hit = nullptr;
  for (const auto& h : *hits) {
    if (h.Label != "spam") continue;
    double sim = 1 - h.Distance;
    if (sim > best) {
      best = sim;
      best_hit = &h;
    }
  }
  if (!best_hit || !(best > 0)) return out;
  out.score = std::min(best, 1.0) * 10;
  if (!best_hit->Cluster.empty()) {
    out.reasons.push_back("embedding:cluster=" + best_hit->Cluster + " sim=" + format2f(best));
  } else {
    out.reasons.push_back("embedding:sim=" + format2f(best));
  }
  return out;
}

base::Result<domain::ClassifierScore> Service::Score(const base::Context& ctx, const domain::Message& msg) {
  const std::shared_ptr<const artifacts> art = snapshot();
  domain::ClassifierScore res;
  double a = 0, w = 0;
  int configured = 0;

  auto add = [&](const char* name, const Part& p, double weight) {
    res.Components[name] = p.score;
    res.Reasons.insert(res.Reasons.end(), p.reasons.begin(), p.reasons.end());
    a += p.score * weight;
    w += weight;
  };

  if (weights_.Rules > 0) {
    ++configured;
    if (!art->sigs.empty()) add("rules", scoreRules(*art, msg, ctx), weights_.Rules);
  }
  if (weights_.Statistical > 0) {
    ++configured;
    if (art->bayes) add("statistical", scoreBayes(*art->bayes, msg), weights_.Statistical);
  }
  if (weights_.Embedding > 0) {
    ++configured;
    if (embedP_ && embeds_ && !embedExternal_) {
      auto p = scoreEmbedding(ctx, msg);
      if (!p) {
        warn("classifier: embedding component error (skipped): {}", p.error().text());
      } else {
        add("embedding", *p, weights_.Embedding);
      }
    }
  }

  if (w > 0) {
    double total = a / w;
    if (total < 0) total = 0;
    if (total > 10) total = 10;
    res.Total = total;
  } else {
    res.Total = 0;
    if (configured > 0) {
      warn("classifier: no component could run (configured={}, loaded={}) — scoring blind 0", configured, tf(Ready()));
      res.Reasons.push_back("classifier:no-signal");
    }
  }
  rec_->ClassifierScore(res.Total);
  return res;
}

}  // namespace quorvane::classifier
