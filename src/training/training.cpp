#include "training/training.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/scope.hpp"
#include "base/text.hpp"
#include "classifier/expr/expr.hpp"

namespace quorvane::training {

namespace d = domain;

namespace {

// The run row and the reload outlive a pass whose caller went away (a client
// that gave up, a daemon shutting down): they get a short deadline of their
// own instead of the ended context.
constexpr auto FinishGrace = std::chrono::seconds(5);

struct FinishContext {
  explicit FinishContext(const base::Context& pass) : ctx(pass) {
    auto left = pass.Remaining();
    if (!pass.Done() && (!left || *left > FinishGrace)) return;
    std::tie(ctx, cancel) = base::Context::WithTimeout(base::Context::Background(), FinishGrace);
  }
  ~FinishContext() {
    if (cancel) cancel();
  }
  FinishContext(const FinishContext&) = delete;
  FinishContext& operator=(const FinishContext&) = delete;

  base::Context ctx;
  base::CancelFunc cancel;
};

// A name or text a model proposed, short enough for a log line.
std::string Named(std::string_view s) {
  return base::Quote(base::Excerpt(s));
}

d::Message StoredToMessage(const d::StoredMessage& m) {
  d::Message msg;
  msg.Envelope.MailFrom = m.Sender;
  msg.Envelope.Recipient = m.Recipient;
  msg.Envelope.QueueID = m.QueueID;
  msg.Subject = m.Subject;
  // The raw text is not copied: nothing later in the pass reads it (the
  // classifier sees the subject, the pseudonymizer drops it).
  return msg;
}

}  // namespace

// A signature a model proposed that matched its own sample, kept until the
// pass has seen every sample.
struct Trainer::Proposal {
  d::Signature Sig;
  std::shared_ptr<const classifier::expr::Program> Program;
};

// The state of one pass.
struct Trainer::Pass {
  const base::Context& Ctx;
  const d::TrainOptions& Opts;
  d::TrainingStats Stats;
  std::vector<Proposal> Proposals;
};

Tunables DefaultTunables() {
  return Tunables{};
}

bool IsReviewQueue(std::string_view source) {
  std::string s = base::LowerAscii(base::TrimSpace(source));
  return s == "review-queue" || s == "review" || s == "reviewqueue";
}

d::Label FolderLabel(std::string_view folder) {
  std::string s = base::ToLowerUtf8(folder);
  if (s.find("junk") != std::string::npos || s.find("spam") != std::string::npos) return d::Label::Spam;
  return d::Label::Ham;
}

Prediction LabelFromScore(const Tunables& tun, double total) {
  if (total >= tun.SpamThreshold) return {d::Label::Spam, total >= tun.SpamThreshold + tun.ConfidenceMargin};
  if (total <= tun.HamThreshold) return {d::Label::Ham, total <= tun.HamThreshold - tun.ConfidenceMargin};
  return {d::Label::Unknown, false};
}

std::string EmbeddingText(const d::Message& msg) {
  std::string t;
  if (!msg.Subject.empty()) {
    t += msg.Subject;
    t += '\n';
  }
  t += msg.TextBody();
  return std::string(base::TrimSpace(t));
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The text body cut one character past what the prompt shows, so that the
// prompt still says it was cut; the cut moves to a blank nearby, so that no
// address is cut in two and half of it left where the patterns cannot
// recognise it.
std::string_view BodyForModel(std::string_view text) {
  constexpr size_t Reach = 1024;  // far beyond the longest address
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars <= d::PromptBodyChars; ++chars) (void)base::NextRune(text, end);
  if (end >= text.size()) return text;
  for (size_t i = end; i < text.size() && i < end + Reach; ++i) {
    if (IsBlank(text[i])) return text.substr(0, i);
  }
  for (size_t i = end; i > 0 && i + Reach > end; --i) {
    if (IsBlank(text[i - 1])) return text.substr(0, i - 1);
  }
  return text.substr(0, end);
}

}  // namespace

d::Message ForModel(const d::Message& msg) {
  d::Message out;
  out.Envelope = msg.Envelope;
  out.Envelope.Recipient.clear();
  out.AuthResults = msg.AuthResults;
  out.Subject = msg.Subject;
  out.BodyText.assign(BodyForModel(msg.TextBody()));
  // Past the shown items only the count matters: they stay as empty items.
  const size_t urls = std::min(msg.URLs.size(), d::PromptListItems);
  out.URLs.assign(msg.URLs.begin(), msg.URLs.begin() + static_cast<std::ptrdiff_t>(urls));
  out.URLs.resize(msg.URLs.size());
  out.Attachments.reserve(msg.Attachments.size());
  for (const auto& a : msg.Attachments) {
    out.Attachments.push_back(out.Attachments.size() < d::PromptListItems ? a
                                                                          : d::Attachment{"", a.ContentType, a.Size});
  }
  return out;
}

Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Trainer& t) {
    if (now) t.now_ = now;
  };
}

Option WithMaxSignatures(int64_t n) {
  return [n](Trainer& t) { t.max_signatures_ = n; };
}

Option WithMaxCorpusBytes(int64_t limit) {
  return [limit](Trainer& t) {
    if (limit > 0) t.max_corpus_bytes_ = static_cast<size_t>(limit);
  };
}

Trainer::Trainer(Deps deps) : deps_(std::move(deps)), tun_(DefaultTunables()), now_(&base::Time::Now) {
  if (!deps_.Log) deps_.Log = ports::SilentLog();
}

std::shared_ptr<Trainer> New(Deps deps, const std::vector<Option>& opts) {
  auto t = std::make_shared<Trainer>(std::move(deps));
  for (auto& o : opts) o(*t);
  return t;
}

std::string Trainer::ProviderName() const {
  return deps_.LLM ? deps_.LLM->Name() : std::string();
}

base::Result<d::TrainingStats> Trainer::Run(const base::Context& ctx, const d::TrainOptions& opts) {
  Pass pass{ctx, opts, {}, {}};
  pass.Stats.Provider = ProviderName();
  pass.Stats.StartedAt = now_();

  int64_t run_id = 0;
  if (!opts.DryRun) {
    if (!deps_.Runs) return base::Fail("training: start run: no training-run repository");
    auto id = deps_.Runs->StartRun(ctx, base::Join(opts.Sources, ","));
    if (!id) return base::FailWrap(id.error(), "training: start run");
    run_id = *id;
  }

  auto corpus = BuildCorpus(ctx, opts.Sources, pass.Stats.Errors);
  if (!corpus) {
    deps_.Log->Errorf("training: build corpus: {}", corpus.error().Text());
    pass.Stats.Errors++;
    pass.Stats.FinishedAt = now_();
    if (!opts.DryRun) {
      FinishContext fin(ctx);
      (void)deps_.Runs->FinishRun(fin.ctx, run_id, pass.Stats);
    }
    return std::unexpected(corpus.error());
  }

  for (const auto& sample : *corpus) {
    // A caller that went away gets no more model calls and writes.
    if (auto err = ctx.Err()) {
      deps_.Log->Warnf("training: pass stopped after {} of {} samples: {}", pass.Stats.Scanned, corpus->size(),
                       err->Text());
      pass.Stats.Errors++;
      break;
    }
    pass.Stats.Scanned++;
    ProcessSample(pass, sample);
  }
  StoreProposals(pass, *corpus);
  pass.Stats.FinishedAt = now_();

  if (!opts.DryRun) {
    FinishContext fin(ctx);
    if (auto st = deps_.Runs->FinishRun(fin.ctx, run_id, pass.Stats); !st) {
      deps_.Log->Errorf("training: finish run: {}", st.error().Text());
      pass.Stats.Errors++;
    }
    if (pass.Stats.NewEntries + pass.Stats.NewSignatures > 0) {
      if (auto st = deps_.Classifier->Reload(fin.ctx); !st) {
        deps_.Log->Warnf("training: classifier reload: {}", st.error().Text());
      }
    }
  }
  const d::TrainingStats& s = pass.Stats;
  deps_.Log->Infof(
      "training: pass finished: scanned={} reinforced={} escalated={} new_entries={} new_signatures={} errors={} "
      "duration={}",
      s.Scanned, s.Reinforced, s.Escalated, s.NewEntries, s.NewSignatures, s.Errors,
      base::FormatDuration(s.FinishedAt.Sub(s.StartedAt)));
  return pass.Stats;
}

base::Result<std::vector<d::TrainingSample>> Trainer::ReviewQueueSamples(const base::Context& ctx) {
  if (!deps_.Messages) return base::Fail("no message repository configured");
  auto stored = deps_.Messages->ListQuarantined(ctx, "", 0);
  if (!stored) return std::unexpected(stored.error());
  std::vector<d::TrainingSample> out;
  out.reserve(stored->size());
  for (const auto& m : *stored) out.push_back(d::TrainingSample{"review-queue", m.Label, StoredToMessage(m)});
  return out;
}

base::Result<std::vector<d::TrainingSample>> Trainer::BuildCorpus(const base::Context& ctx,
                                                                  const std::vector<std::string>& sources,
                                                                  int64_t& failed) {
  std::vector<d::TrainingSample> corpus;
  size_t corpus_bytes = 0;
  // Appends the samples of one source that fit within the corpus limit.
  auto take = [&](std::string_view source, auto& samples, auto&& make) {
    size_t left_out = 0;
    for (auto& s : samples) {
      d::TrainingSample sample = make(s);
      const size_t bytes = d::MessageBytes(sample.Message);
      if (bytes > max_corpus_bytes_ - corpus_bytes) {
        ++left_out;
        continue;
      }
      corpus_bytes += bytes;
      corpus.push_back(std::move(sample));
    }
    if (left_out > 0) {
      deps_.Log->Warnf("training: corpus limit of {} bytes reached, {} samples of {} left out", max_corpus_bytes_,
                       left_out, base::Quote(source));
    }
  };
  bool dialled = false;
  bool connected = false;
  bool locked = false;
  // Whatever the way out, a session opened here is closed and handed back.
  base::ScopeExit close_imap([&] {
    if (connected) (void)deps_.IMAP->Close();
    if (locked) imap_turn_.Unlock();
  });

  for (const auto& source : sources) {
    if (IsReviewQueue(source)) {
      auto samples = ReviewQueueSamples(ctx);
      if (!samples) {
        deps_.Log->Warnf("training: review queue: {}", samples.error().Text());
        ++failed;
        continue;
      }
      deps_.Log->Infof("training: read source {}: samples={}", base::Quote(source), samples->size());
      take(source, *samples, [](d::TrainingSample& s) { return std::move(s); });
      continue;
    }
    if (!deps_.IMAP) {
      deps_.Log->Warnf("training: no IMAP client configured, skipping {}", base::Quote(source));
      continue;
    }
    if (!dialled) {
      if (auto st = imap_turn_.Lock(ctx); !st) return base::FailWrap(st.error(), "imap dial");
      locked = true;
      if (auto st = deps_.IMAP->Dial(ctx); !st) return base::FailWrap(st.error(), "imap dial");
      connected = true;
      dialled = true;
    }
    auto msgs = deps_.IMAP->FetchMessages(ctx, source, 0);
    if (!msgs) {
      deps_.Log->Warnf("training: fetch {}: {}", base::Quote(source), msgs.error().Text());
      ++failed;
      continue;
    }
    const d::Label label = FolderLabel(source);
    const std::string src = "imap:" + source;
    deps_.Log->Infof("training: read source {}: samples={}", base::Quote(source), msgs->size());
    take(source, *msgs, [&](d::Message& m) { return d::TrainingSample{src, label, std::move(m)}; });
  }

  std::stable_sort(corpus.begin(), corpus.end(), [](const d::TrainingSample& a, const d::TrainingSample& b) {
    if (a.Source != b.Source) return a.Source < b.Source;
    return a.Message.Subject < b.Message.Subject;
  });
  return corpus;
}

void Trainer::ProcessSample(Pass& pass, const d::TrainingSample& sample) {
  auto score = deps_.Classifier->Score(pass.Ctx, sample.Message);
  if (!score) {
    deps_.Log->Warnf("training: classify {}: {}", sample.Source, score.error().Text());
    pass.Stats.Errors++;
    return;
  }
  Prediction p = LabelFromScore(tun_, score->Total);
  if (p.Confident && p.Label == sample.Label) {
    pass.Stats.Reinforced++;
    return;
  }
  if (pass.Stats.Escalated < pass.Opts.MaxEscalations) {
    Escalate(pass, sample);
    return;
  }
  deps_.Log->Debugf("training: escalation cap {} reached, skipping {}", pass.Opts.MaxEscalations, sample.Source);
}

void Trainer::Escalate(Pass& pass, const d::TrainingSample& sample) {
  pass.Stats.Escalated++;
  if (!deps_.Privacy) {
    deps_.Log->Errorf("training: no privacy/pseudonymizer configured, refusing to escalate {} (fail closed)",
                      sample.Source);
    pass.Stats.Errors++;
    return;
  }
  // Only what the model and the embedding are shown is pseudonymized: text
  // that never leaves mints no pseudonym.
  auto redacted = deps_.Privacy->Redact(pass.Ctx, ForModel(sample.Message));
  if (!redacted) {
    deps_.Log->Warnf("training: privacy pass {}: {}", sample.Source, redacted.error().Text());
    pass.Stats.Errors++;
    return;
  }
  auto verdict = deps_.LLM->ClassifyContent(pass.Ctx, *redacted);
  if (!verdict) {
    deps_.Log->Warnf("training: llm classify {}: {}", sample.Source, verdict.error().Text());
    pass.Stats.Errors++;
    return;
  }
  if (verdict->Confidence < tun_.EscalateConfidenceMin) {
    deps_.Log->Debugf("training: llm verdict for {} below confidence floor ({:.2f})", sample.Source,
                      verdict->Confidence);
    return;
  }
  if (pass.Opts.DryRun) return;
  Writeback(pass, sample, *redacted, *verdict);
}

void Trainer::Writeback(Pass& pass, const d::TrainingSample& sample, const d::Message& redacted,
                        const d::LLMVerdict& verdict) {
  const base::Time now = now_();
  if (verdict.Verdict == d::Verdict::Allow || verdict.Verdict == d::Verdict::Deny ||
      verdict.Verdict == d::Verdict::Watch) {
    const d::Envelope& env = sample.Message.Envelope;
    d::ReputationEntry e;
    if (!env.SenderDomain.empty()) {
      e.SubjectType = d::SubjectType::Domain;
      e.SubjectValue = env.SenderDomain;
    } else {
      e.SubjectType = d::SubjectType::Address;
      e.SubjectValue = env.MailFrom;
    }
    e.Verdict = verdict.Verdict;
    e.Scope = d::Scope{d::ScopeKind::Global, ""};
    e.Confidence = verdict.Confidence > 0 ? verdict.Confidence : tun_.ReputationConfidence;
    e.Source = d::Source::Llm;
    e.Evidence = verdict.Rationale;
    e.CreatedAt = now;
    e.UpdatedAt = now;
    if (tun_.ReputationTTL > base::Duration::zero()) e.ExpiresAt = now.Add(tun_.ReputationTTL);
    // An operator's entry for the same sender and scope is never replaced by
    // what a model said; it counts as a refused write.
    if (auto r = deps_.Reputation->UpsertUnlessHuman(pass.Ctx, e); !r) {
      deps_.Log->Warnf("training: upsert reputation: {}", r.error().Text());
      pass.Stats.Errors++;
    } else if (!*r) {
      deps_.Log->Warnf("training: upsert reputation: {} {} (global) was set by an operator, left unchanged",
                       e.SubjectType.Text(), Named(e.SubjectValue));
      pass.Stats.Errors++;
    } else {
      pass.Stats.NewEntries++;
    }
  }

  // A rule that does not match what it was proposed from has no ground; one
  // that does is kept until every sample of the pass has been seen.
  namespace ex = classifier::expr;
  std::optional<ex::Env> env;  // of the sample, built for the first proposal that needs it
  int64_t taken = 0, over = 0;
  for (d::Signature sig : verdict.Signatures) {
    if (base::TrimSpace(sig.Expr).empty()) continue;
    if (taken >= max_signatures_) {
      ++over;
      continue;
    }
    ++taken;
    auto prog = CompileProposal(sig);
    if (!prog) {
      deps_.Log->Warnf("training: dropping proposed signature {}: {}", Named(sig.Name), prog.error().Text());
      continue;
    }
    if (!env) env = ex::BuildEnv(sample.Message);
    const uint64_t budget = ex::MachineRuleSteps(*env);
    auto r = ex::EvalWithin(**prog, *env, base::Context::Background(), nullptr, budget);
    if (r && *r == ex::Outcome::OverSteps) {
      deps_.Log->Warnf(
          "training: dropping proposed signature {}: evaluation on its own sample takes more than {} steps",
          Named(sig.Name), budget);
      continue;
    }
    if (!r || *r != ex::Outcome::Match) {
      deps_.Log->Warnf("training: dropping proposed signature {}: it does not match the sample it was proposed for",
                       Named(sig.Name));
      continue;
    }
    sig.Source = d::Source::Llm;
    if (sig.CreatedAt.IsZero()) sig.CreatedAt = now;
    sig.UpdatedAt = now;
    pass.Proposals.push_back(Proposal{std::move(sig), std::move(*prog)});
  }
  if (over > 0) {
    deps_.Log->Warnf("training: dropping {} more proposed signature(s) for {}: one answer adds at most {}", over,
                     sample.Source, max_signatures_);
  }

  const auto& label = verdict.Label == d::Label::Unknown ? sample.Label : verdict.Label;
  if (label == d::Label::Spam && deps_.Embed && deps_.Embeddings) UpsertEmbedding(pass, redacted);
}

base::Result<std::shared_ptr<const classifier::expr::Program>> CompileProposal(const d::Signature& sig) {
  // A rule of negative weight can only let mail through that would be held;
  // one above the score's range would hold mail on its own.
  if (!std::isfinite(sig.Weight) || sig.Weight < 0 || sig.Weight > MaxProposedWeight) {
    return base::Fail(fmt::format("weight {} is not a number from 0 to {}", sig.Weight, MaxProposedWeight));
  }
  auto prog = classifier::expr::CompileSignature(sig.Expr);
  if (!prog) return base::Fail(base::Excerpt(prog.error().Text()));
  return std::move(*prog);
}

namespace {

// A stored message as the milter would show it to the rules: the envelope,
// the subject and the body bytes after the header block, not decoded.
d::Message StoredAsReceived(const d::StoredMessage& m) {
  d::Message msg = StoredToMessage(m);
  std::string_view raw = m.Raw;
  size_t body = raw.find("\r\n\r\n");
  size_t skip = 4;
  if (size_t lf = raw.find("\n\n"); lf != std::string_view::npos && (body == std::string_view::npos || lf < body)) {
    body = lf;
    skip = 2;
  }
  msg.BodyText = body == std::string_view::npos ? std::string(raw) : std::string(raw.substr(body + skip));
  return msg;
}

// Stored messages read at a time while proposals are checked.
constexpr int64_t StoredPage = 16;

}  // namespace

void Trainer::StoreProposals(Pass& pass, const std::vector<d::TrainingSample>& corpus) {
  namespace ex = classifier::expr;
  if (pass.Proposals.empty()) return;
  if (auto e = pass.Ctx.Err()) {
    deps_.Log->Warnf("training: {} proposed signature(s) not stored: {}", pass.Proposals.size(), e->Text());
    pass.Proposals.clear();
    return;
  }
  std::vector<std::string> dropped(pass.Proposals.size());  // the reason, empty while kept
  size_t left = pass.Proposals.size();
  // Every message the milter scans pays for every rule, and a rule that
  // matches mail known to be good would hold it: a proposal that is costly
  // on any message of the pass, or that matches a message known as ham or
  // one with nothing in it, is not stored.
  auto check = [&](const d::Message& msg, bool ham, std::string_view what) {
    const ex::Env env = ex::BuildEnv(msg);
    const uint64_t budget = ex::MachineRuleSteps(env);
    for (size_t i = 0; i < pass.Proposals.size(); ++i) {
      if (!dropped[i].empty()) continue;
      auto r = ex::EvalWithin(*pass.Proposals[i].Program, env, base::Context::Background(), nullptr, budget);
      if (!r) continue;  // counts as not matching, as when the milter scores
      if (*r == ex::Outcome::OverSteps) {
        dropped[i] = fmt::format("evaluation on {} takes more than {} steps", what, budget);
      } else if (*r == ex::Outcome::Match && ham) {
        dropped[i] = fmt::format("it matches {}", what);
      } else {
        continue;
      }
      --left;
    }
  };
  check(d::Message{}, true, "an empty message");
  for (const auto& sample : corpus) {
    if (left == 0) break;
    const bool ham = sample.Label == d::Label::Ham;
    check(sample.Message, ham, fmt::format("{} sample of {}", ham ? "a ham" : "a", sample.Source));
  }
  // The review queue's bodies and the messages operators labelled are read
  // from the store a page at a time.
  for (int64_t after = 0; left > 0 && deps_.Messages;) {
    auto page = deps_.Messages->ListAfter(pass.Ctx, after, StoredPage);
    if (!page) {
      deps_.Log->Warnf("training: checking proposed signatures against stored messages: {}", page.error().Text());
      pass.Stats.Errors++;
      for (auto& d : dropped)
        if (d.empty()) d = "the stored messages could not be read to check it";
      break;
    }
    const int64_t before = after;
    for (const auto& m : *page) {
      if (left == 0) break;
      const bool ham = m.Label == d::Label::Ham;
      check(StoredAsReceived(m), ham, fmt::format("stored message {}{}", m.ID, ham ? ", labelled ham" : ""));
      after = std::max(after, m.ID);
    }
    if (static_cast<int64_t>(page->size()) < StoredPage || after == before) break;
  }

  for (size_t i = 0; i < pass.Proposals.size(); ++i) {
    const d::Signature& sig = pass.Proposals[i].Sig;
    if (!dropped[i].empty()) {
      deps_.Log->Warnf("training: dropping proposed signature {}: {}", Named(sig.Name), dropped[i]);
      continue;
    }
    if (auto r = deps_.Signatures->UpsertUnlessHuman(pass.Ctx, sig); !r) {
      deps_.Log->Warnf("training: upsert signature {}: {}", Named(sig.Name), r.error().Text());
      pass.Stats.Errors++;
    } else if (!*r) {
      deps_.Log->Warnf("training: upsert signature {}: an operator's signature, left unchanged", Named(sig.Name));
      pass.Stats.Errors++;
    } else {
      pass.Stats.NewSignatures++;
    }
  }
  pass.Proposals.clear();
}

void Trainer::UpsertEmbedding(Pass& pass, const d::Message& redacted) {
  std::string text = EmbeddingText(redacted);
  if (text.empty()) return;
  auto vecs = deps_.Embed->Embed(pass.Ctx, {text});
  if (!vecs) {
    deps_.Log->Warnf("training: embed: {}", vecs.error().Text());
    pass.Stats.Errors++;
    return;
  }
  if (vecs->empty() || vecs->front().empty()) return;
  if (auto r = deps_.Embeddings->Upsert(pass.Ctx, vecs->front(), d::Label::Spam, ""); !r) {
    deps_.Log->Warnf("training: upsert embedding: {}", r.error().Text());
    pass.Stats.Errors++;
  }
}

}  // namespace quorvane::training
