/*
 * Runs one training pass over mail already labelled as spam or ham and teaches the filter from the
 * samples it gets wrong. Run starts a run row unless the pass is a dry run, builds the corpus from
 * the review queue and IMAP folders, then scores each sample with the classifier. Samples scored
 * wrongly or without confidence go to the language model after pseudonymizing, and its verdict
 * becomes a reputation entry, signature proposals and a spam embedding. Proposals are checked and
 * stored only after the last sample, then the run row is finished and the classifier reloaded.
 * Each step reports failures by logging them and adding to the pass's shared stats rather than by
 * returning them.
 */
#include "training/training.hpp"

#include <algorithm>
#include <set>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/scope.hpp"
#include "base/text.hpp"
#include "domain/model_text.hpp"

namespace quorvane::training {

namespace d = domain;

namespace {

// The run row and the reload outlive a pass whose caller went away (a client
// that gave up, a daemon shutting down): they get a short deadline of their
// own instead of the ended context.
constexpr auto FinishGrace = std::chrono::seconds(5);

// Keeps the pass's context while it is live and has no deadline or more than FinishGrace left;
// otherwise it swaps in a fresh five-second background context. For example, a pass with two
// seconds left gets five new seconds, and a cancelled pass still gets five.
struct FinishContext {
  explicit FinishContext(const base::Context& pass) : ctx(pass) {
    auto left = pass.Remaining();
    if (!pass.Done() && (!left || *left > FinishGrace)) return;
    std::tie(ctx, cancel) = base::Context::WithTimeout(base::Context::Background(), FinishGrace);
  }
  // Cancels only a context this object made itself, because cancel is empty when the pass context
  // is kept.
  ~FinishContext() {
    if (cancel) cancel();
  }
  // A copy would share cancel, so the first copy destroyed would end the context the other copy
  // still uses.
  FinishContext(const FinishContext&) = delete;
  FinishContext& operator=(const FinishContext&) = delete;

  base::Context ctx;
  base::CancelFunc cancel;
};

// A name or text a model proposed, short enough for a log line.
std::string Named(std::string_view s) {
  return base::Quote(base::Excerpt(s));
}

}  // namespace

// Copies only the envelope sender, recipient, queue ID and subject; every other field keeps its
// default.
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

// The state of one pass.
struct Trainer::Pass {
  // A constructor rather than aggregate initialisation: GCC 12 at -O3 takes
  // the members an aggregate leaves to their defaults for uninitialised.
  Pass(const base::Context& ctx, const d::TrainOptions& opts, training::Proposals proposals)
      : Ctx(ctx), Opts(opts), Proposals(std::move(proposals)) {}

  // Held by reference, so a Pass must not outlive the caller's context and options; Run holds both
  // for the whole pass.
  const base::Context& Ctx;
  const d::TrainOptions& Opts;
  d::TrainingStats Stats;
  training::Proposals Proposals;
};

Tunables DefaultTunables() {
  return Tunables{};
}

// Trims and lowercases first, so " Review " matches while "review queue" with a space does not.
bool IsReviewQueue(std::string_view source) {
  std::string s = base::LowerAscii(base::TrimSpace(source));
  return s == "review-queue" || s == "review" || s == "reviewqueue";
}

// Any folder whose lowercased name contains junk or spam, such as "INBOX/Junk-2", is spam; every
// other folder, whatever it holds, counts as ham.
d::Label FolderLabel(std::string_view folder) {
  std::string s = base::ToLowerUtf8(folder);
  if (s.find("junk") != std::string::npos || s.find("spam") != std::string::npos) return d::Label::Spam;
  return d::Label::Ham;
}

// Spam is tested first, so it wins if the thresholds overlap. With a spam threshold of 5 and a
// margin of 2, a total of 6 is unconfident spam and 7 is confident spam; totals between the
// thresholds are Unknown.
Prediction LabelFromScore(const Tunables& tun, double total) {
  if (total >= tun.SpamThreshold) return {d::Label::Spam, total >= tun.SpamThreshold + tun.ConfidenceMargin};
  if (total <= tun.HamThreshold) return {d::Label::Ham, total <= tun.HamThreshold - tun.ConfidenceMargin};
  return {d::Label::Unknown, false};
}

// Builds the copy the model sees: the recipient is cleared and the body is cut down for the model.
// URLs and attachments past the prompt's item limit become placeholders, so their count survives
// without their content.
d::Message ForModel(const d::Message& msg) {
  d::Message out;
  out.Envelope = msg.Envelope;
  out.Envelope.Recipient.clear();
  out.AuthResults = msg.AuthResults;
  out.Subject = msg.Subject;
  out.BodyText = d::BodyForModel(msg.TextBody());
  // Past the shown items only the count matters: they stay as empty items.
  const size_t urls = std::min(msg.URLs.size(), d::PromptListItems);
  out.URLs.assign(msg.URLs.begin(), msg.URLs.begin() + static_cast<std::ptrdiff_t>(urls));
  out.URLs.resize(msg.URLs.size());
  out.Attachments.reserve(msg.Attachments.size());
  for (const auto& a : msg.Attachments) {
    // An attachment past the limit keeps only its content type and size.
    out.Attachments.push_back(out.Attachments.size() < d::PromptListItems ? a
                                                                          : d::Attachment{"", a.ContentType, a.Size});
  }
  return out;
}

// An empty function is ignored, so the default clock set by the constructor stays.
Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Trainer& t) {
    if (now) t.now_ = now;
  };
}

Option WithMaxSignatures(int64_t n) {
  return [n](Trainer& t) { t.max_signatures_ = n; };
}

Option WithMaxPassSignatures(int64_t n) {
  return [n](Trainer& t) { t.max_pass_signatures_ = n; };
}

Option WithMaxEnabledSignatures(int64_t n) {
  return [n](Trainer& t) { t.max_enabled_signatures_ = n; };
}

// Zero or a negative limit leaves the default corpus limit in place.
Option WithMaxCorpusBytes(int64_t limit) {
  return [limit](Trainer& t) {
    if (limit > 0) t.max_corpus_bytes_ = static_cast<size_t>(limit);
  };
}

// Every later call on deps_.Log relies on this silent logger when none was supplied.
Trainer::Trainer(Deps deps) : deps_(std::move(deps)), tun_(DefaultTunables()), now_(&base::Time::Now) {
  if (!deps_.Log) deps_.Log = ports::SilentLog();
}

// Options run in order, so a later option overrides an earlier one of the same kind.
std::shared_ptr<Trainer> New(Deps deps, const std::vector<Option>& opts) {
  auto t = std::make_shared<Trainer>(std::move(deps));
  for (auto& o : opts) o(*t);
  return t;
}

std::string Trainer::ProviderName() const {
  return deps_.LLM ? deps_.LLM->Name() : std::string();
}

base::Result<d::TrainingStats> Trainer::Run(const base::Context& ctx, const d::TrainOptions& opts) {
  Pass pass(ctx, opts, training::Proposals(deps_.Log, max_signatures_, max_pass_signatures_));
  pass.Stats.Provider = ProviderName();
  pass.Stats.StartedAt = now_();

  int64_t run_id = 0;
  if (!opts.DryRun) {
    // A pass that writes needs a run row, so it fails here before reading any mail.
    if (!deps_.Runs) return base::Fail("training: start run: no training-run repository");
    auto id = deps_.Runs->StartRun(ctx, base::Join(opts.Sources, ","));
    if (!id) return base::FailWrap(id.error(), "training: start run");
    run_id = *id;
  }

  // Sources that fail are counted in Errors while the corpus still builds; only a failed IMAP lock
  // or dial fails the whole build.
  auto corpus = BuildCorpus(ctx, opts.Sources, pass.Stats.Errors);
  if (!corpus) {
    deps_.Log->Errorf("training: build corpus: {}", corpus.error().Text());
    pass.Stats.Errors++;
    pass.Stats.FinishedAt = now_();
    if (!opts.DryRun) {
      // The run row is closed even though the pass failed; the result of that write is discarded.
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
  // Runs even when the loop stopped early; Check keeps nothing once the context has ended.
  StoreProposals(pass, *corpus);
  pass.Stats.FinishedAt = now_();

  if (!opts.DryRun) {
    FinishContext fin(ctx);
    if (auto st = deps_.Runs->FinishRun(fin.ctx, run_id, pass.Stats); !st) {
      deps_.Log->Errorf("training: finish run: {}", st.error().Text());
      pass.Stats.Errors++;
    }
    // The classifier is reloaded only after something was written. A failed reload is logged but
    // not counted as an error.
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
  // Stats are returned even when errors were counted; only a failed start or corpus build returns
  // an error.
  return pass.Stats;
}

base::Result<std::vector<d::TrainingSample>> Trainer::ReviewQueueSamples(const base::Context& ctx) {
  if (!deps_.Messages) return base::Fail("no message repository configured");
  auto stored = deps_.Messages->ListQuarantined(ctx, "", 0);
  if (!stored) return std::unexpected(stored.error());
  std::vector<d::TrainingSample> out;
  out.reserve(stored->size());
  // Each quarantined message keeps its stored label and is tagged "review-queue" as its source.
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
      // Comparing against the room left avoids overflow, since corpus_bytes never exceeds the
      // limit. With a limit of 1000 and 900 used, a 150-byte sample is left out, but a later
      // 80-byte one still fits.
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
  // IMAP is dialled lazily, once, and only when a source is not the review queue.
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
    // A source skipped for lack of a client is logged but not counted in failed.
    if (!deps_.IMAP) {
      deps_.Log->Warnf("training: no IMAP client configured, skipping {}", base::Quote(source));
      continue;
    }
    if (!dialled) {
      // The lock is taken before dialling and held for the session's whole life; close_imap
      // releases it.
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

  // Samples are sorted by source, then subject, so the order no longer depends on fetch order.
  // Samples with equal keys keep the order in which they were fetched.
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
  // A sample is left alone only when the prediction is both confident and matches its label. An
  // Unknown or unconfident prediction is escalated even when it points the right way.
  Prediction p = LabelFromScore(tun_, score->Total);
  if (p.Confident && p.Label == sample.Label) {
    pass.Stats.Reinforced++;
    return;
  }
  // The cap counts escalation attempts, including failed ones, because Escalate counts before
  // doing any work. A cap of 0 escalates nothing.
  if (pass.Stats.Escalated < pass.Opts.MaxEscalations) {
    Escalate(pass, sample);
    return;
  }
  deps_.Log->Debugf("training: escalation cap {} reached, skipping {}", pass.Opts.MaxEscalations, sample.Source);
}

void Trainer::Escalate(Pass& pass, const d::TrainingSample& sample) {
  // Counted before any check, so a refused or failed escalation still uses up the cap.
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
  // A verdict below the confidence floor is dropped without counting an error.
  if (verdict->Confidence < tun_.EscalateConfidenceMin) {
    deps_.Log->Debugf("training: llm verdict for {} below confidence floor ({:.2f})", sample.Source,
                      verdict->Confidence);
    return;
  }
  // A dry run stops before Writeback, so it considers no proposals and stores nothing.
  if (pass.Opts.DryRun) return;
  Writeback(pass, sample, *verdict);
}

void Trainer::Writeback(Pass& pass, const d::TrainingSample& sample, const d::LLMVerdict& verdict) {
  const base::Time now = now_();
  // Only these three verdicts make a reputation entry; other verdicts still reach the proposals
  // and the embedding.
  if (verdict.Verdict == d::Verdict::Allow || verdict.Verdict == d::Verdict::Deny ||
      verdict.Verdict == d::Verdict::Watch) {
    const d::Envelope& env = sample.Message.Envelope;
    d::ReputationEntry e;
    // The entry is keyed on the sender domain when known, else on the full MailFrom address.
    if (!env.SenderDomain.empty()) {
      e.SubjectType = d::SubjectType::Domain;
      e.SubjectValue = env.SenderDomain;
    } else {
      e.SubjectType = d::SubjectType::Address;
      e.SubjectValue = env.MailFrom;
    }
    e.Verdict = verdict.Verdict;
    e.Scope = d::Scope{d::ScopeKind::Global, ""};
    // A confidence of zero or less falls back to the tunable default.
    e.Confidence = verdict.Confidence > 0 ? verdict.Confidence : tun_.ReputationConfidence;
    e.Source = d::Source::Llm;
    e.Evidence = verdict.Rationale;
    e.CreatedAt = now;
    e.UpdatedAt = now;
    // A TTL of zero or less leaves ExpiresAt unset.
    if (tun_.ReputationTTL > base::Duration::zero()) e.ExpiresAt = now.Add(tun_.ReputationTTL);
    // An operator's entry for the same sender and scope is never replaced by
    // what a model said; it counts as a refused write.
    if (auto r = deps_.Reputation->UpsertUnlessHuman(pass.Ctx, e); !r) {
      deps_.Log->Warnf("training: upsert reputation: {}", r.error().Text());
      pass.Stats.Errors++;
    } else if (!*r) {
      deps_.Log->Warnf("training: upsert reputation: {} {} (global) was set by an operator, left unchanged",
                       e.SubjectType.Text(), Named(e.SubjectValue));
      // A write refused because an operator set the entry is counted as an error, like a failed
      // write.
      pass.Stats.Errors++;
    } else {
      pass.Stats.NewEntries++;
    }
  }

  pass.Proposals.Consider(pass.Ctx, verdict.Signatures, sample.Message, sample.Source, now);

  // The model's label is used unless it is Unknown, in which case the sample's own label decides.
  const auto& label = verdict.Label == d::Label::Unknown ? sample.Label : verdict.Label;
  if (label == d::Label::Spam && deps_.Embed && deps_.Embeddings) UpsertEmbedding(pass, sample);
}

void Trainer::StoreProposals(Pass& pass, const std::vector<d::TrainingSample>& corpus) {
  std::vector<d::Signature> checked = pass.Proposals.Check(pass.Ctx, corpus, deps_.Messages.get(), pass.Stats.Errors);
  if (checked.empty()) return;
  // Every enabled rule of a model costs every message scanned: past the
  // setting a pass stores no new one (replacing one by its name adds none).
  auto enabled = deps_.Signatures->ListEnabled(pass.Ctx);
  if (!enabled) {
    deps_.Log->Warnf("training: {} proposed signature(s) not stored: listing the enabled signatures: {}",
                     checked.size(), enabled.error().Text());
    pass.Stats.Errors++;
    return;
  }
  // Holds the names of enabled signatures a model proposed; operator signatures do not count
  // against the cap.
  std::set<std::string, std::less<>> models;
  for (const d::Signature& s : *enabled)
    if (s.Source == d::Source::Llm) models.insert(s.Name);
  int64_t over = 0;
  for (const d::Signature& sig : checked) {
    // A new name is stored only while fewer than the cap are enabled, but an existing name can
    // always be replaced. With a cap of 3 and 3 enabled, a proposal reusing one of those names is
    // upserted and a new name is dropped.
    if (!models.contains(sig.Name) && static_cast<int64_t>(models.size()) >= max_enabled_signatures_) {
      ++over;
      continue;
    }
    if (auto r = deps_.Signatures->UpsertUnlessHuman(pass.Ctx, sig); !r) {
      deps_.Log->Warnf("training: upsert signature {}: {}", Named(sig.Name), r.error().Text());
      pass.Stats.Errors++;
    } else if (!*r) {
      deps_.Log->Warnf("training: upsert signature {}: an operator's signature, left unchanged", Named(sig.Name));
      pass.Stats.Errors++;
    } else {
      // Added after a successful write, so later new names in this loop count against the cap.
      models.insert(sig.Name);
      pass.Stats.NewSignatures++;
    }
  }
  if (over > 0) {
    deps_.Log->Warnf(
        "training: dropping {} more proposed signature(s): at most {} signatures a model proposed may be enabled at "
        "once (llm.max_enabled_signatures)",
        over, max_enabled_signatures_);
  }
}

// Reached only from Writeback, after Escalate has already returned when no pseudonymizer is set,
// so deps_.Privacy is set here.
void Trainer::UpsertEmbedding(Pass& pass, const d::TrainingSample& sample) {
  // The text the classifier queries with, made from the sample as received,
  // then pseudonymized like everything else that leaves.
  d::Message text_only;
  text_only.BodyText = d::EmbeddingText(sample.Message);
  // A sample with no embedding text is skipped without counting an error.
  if (text_only.BodyText.empty()) return;
  auto redacted = deps_.Privacy->Redact(pass.Ctx, text_only);
  if (!redacted) {
    deps_.Log->Warnf("training: privacy pass {}: {}", sample.Source, redacted.error().Text());
    pass.Stats.Errors++;
    return;
  }
  const std::string& text = redacted->BodyText;
  auto vecs = deps_.Embed->Embed(pass.Ctx, {text});
  if (!vecs) {
    deps_.Log->Warnf("training: embed: {}", vecs.error().Text());
    pass.Stats.Errors++;
    return;
  }
  // An empty result from the embedder is skipped without counting an error.
  if (vecs->empty() || vecs->front().empty()) return;
  if (auto r = deps_.Embeddings->Upsert(pass.Ctx, vecs->front(), d::Label::Spam, ""); !r) {
    deps_.Log->Warnf("training: upsert embedding: {}", r.error().Text());
    pass.Stats.Errors++;
  }
}

}  // namespace quorvane::training
