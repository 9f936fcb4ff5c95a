/*
 * Turns the three milter stages into decision rows. Each stage starts a row with StartDecision,
 * asks its collaborators for an answer and sets the outcome with SetOutcome. MAIL resolves a
 * global reputation entry. RCPT resolves a scoped entry and falls back to the greylist. End of
 * message scores the content against per-domain thresholds. The row is then written through Record
 * or RecordAll. Any collaborator error goes to Fail instead, which writes a tempfail row.
 * Collaborators run under a WorkContext whose deadline comes early, so the row write still fits in
 * the stage's own time, and Unwritten counts rows that fail to be written and throttles their
 * warnings.
 */
#include "policy/policy.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <span>
#include <tuple>

#include "base/text.hpp"

namespace quorvane::policy {

namespace d = domain;
using ports::Evaluation;

namespace {

// Reason text of every row written by Fail, paired with the code "internal_error".
constexpr std::string_view FailSafeText = "internal error; deferred (fail-safe)";
// The repository operation a row that cannot be written is counted under.
constexpr std::string_view UnwrittenOp = "record_decision";

// A stage answers by its limit and leaves its row within it: the work before
// the row (list lookup, greylist check, scoring) ends a reserve before the
// stage's deadline, and the row is written in what is left. The reserve is
// a fifth of the time the evaluation starts with, at most a second.
constexpr auto RowReserveMax = std::chrono::seconds(1);
// Worked numbers: with 3s left the reserve is min(1s, 600ms) = 600ms; with 10s left a fifth is 2s,
// capped at 1s.
constexpr int RowReserveShare = 5;

// The stage's context with its deadline brought forward by the row's reserve;
// the stage's own context when it has no deadline or has ended.
class WorkContext {
 public:
  // Falls back to the stage context itself when there is no deadline, no remaining time, or the
  // time has already run out.
  explicit WorkContext(const base::Context& stage) : ctx_(stage) {
    const auto deadline = stage.Deadline();
    const auto left = stage.Remaining();
    if (!deadline || !left || *left <= std::chrono::nanoseconds::zero()) return;
    const auto reserve = std::min<std::chrono::nanoseconds>(RowReserveMax, *left / RowReserveShare);
    // The derived context and its cancel function are kept together; cancel_ stays empty when no
    // derived context was made.
    std::tie(ctx_, cancel_) = base::Context::WithDeadline(stage, *deadline - reserve);
  }
  // The cancel runs only for a derived context. The object must outlive the collaborator call that
  // uses Get().
  ~WorkContext() {
    if (cancel_) cancel_();
  }
  // Copying is deleted because copies would share one cancel function and run it twice.
  WorkContext(const WorkContext&) = delete;
  WorkContext& operator=(const WorkContext&) = delete;
  const base::Context& Get() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Fills the envelope fields shared by every stage. An invalid client IP is stored as the text
// "invalid IP". The outcome fields are left for SetOutcome.
d::Decision StartDecision(const d::Envelope& env, d::Stage stage, const base::Time& created) {
  d::Decision dec;
  dec.ID = 0;
  dec.QueueID = env.QueueID;
  dec.Recipient = env.Recipient;
  dec.Sender = env.MailFrom;
  dec.ClientIP = env.ClientIP.Valid() ? env.ClientIP.ToString() : std::string("invalid IP");
  dec.Stage = stage;
  dec.Score = 0;
  dec.CreatedAt = created;
  return dec;
}

d::SenderID SenderId(const d::Envelope& env) {
  return d::SenderID{env.MailFrom, env.SenderDomain};
}

// Sets action, verdict, reason code and text together, so no path leaves a stale outcome from an
// earlier branch.
void SetOutcome(d::Decision& dec, d::Action action, d::Verdict verdict, std::string_view code, std::string text) {
  dec.Action = action;
  dec.Verdict = verdict;
  dec.ReasonCode = std::string(code);
  dec.ReasonText = std::move(text);
}

}  // namespace

// A null recorder is ignored, so the default set in the constructor, or one given by an earlier
// option, stays.
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder) {
  return [recorder = std::move(recorder)](Options& o) {
    if (recorder) o.Recorder = recorder;
  };
}

// An empty clock is stored, but the constructor replaces an empty Now with base::Time::Now.
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Options& o) { o.Now = clock; };
}

Engine::Engine(std::shared_ptr<ports::ReputationService> rep, std::shared_ptr<ports::GreylistService> grey,
               std::shared_ptr<ports::Classifier> classifier, std::shared_ptr<ports::DecisionRepo> decisions,
               PolicyConfig cfg, std::shared_ptr<ports::Logger> log, const std::vector<Option>& opts)
    : rep_(std::move(rep)),
      grey_(std::move(grey)),
      classifier_(std::move(classifier)),
      decisions_(std::move(decisions)),
      cfg_(std::move(cfg)),
      log_(std::move(log)) {
  Options o;
  // The no-op recorder is set before the options run, so rec_ is never null once an option has
  // been applied.
  o.Recorder = ports::NoRecorder();
  for (auto& opt : opts) {
    // Options run in order, so a later option of the same kind overrides an earlier one; empty
    // options are skipped.
    if (opt) opt(o);
  }
  rec_ = std::move(o.Recorder);
  now_ = o.Now ? std::move(o.Now) : Clock([] { return base::Time::Now(); });
}

std::shared_ptr<Engine> New(std::shared_ptr<ports::ReputationService> rep, std::shared_ptr<ports::GreylistService> grey,
                            std::shared_ptr<ports::Classifier> classifier,
                            std::shared_ptr<ports::DecisionRepo> decisions, PolicyConfig cfg,
                            std::shared_ptr<ports::Logger> log, const std::vector<Option>& opts) {
  return std::make_shared<Engine>(std::move(rep), std::move(grey), std::move(classifier), std::move(decisions),
                                  std::move(cfg), std::move(log), opts);
}

// ---- vocabulary pieces -----------------------------------------------------

d::TextMap EntryRefs(const d::ReputationEntry& e) {
  // The entry id, scope kind and source always appear; scope_value is added only when the scope
  // has a value.
  d::TextMap refs;
  refs["entry"] = std::to_string(e.ID);
  refs["scope"] = d::ToText(e.Scope.Kind);
  refs["source"] = d::ToText(e.Source);
  if (!e.Scope.Value.empty()) refs["scope_value"] = e.Scope.Value;
  return refs;
}

d::TextMap ScoreRefs(const d::RealMap& components) {
  d::TextMap refs;
  // Each component is keyed "component:<name>" with two decimals, for example 1.234 becomes
  // "1.23".
  for (const auto& [name, score] : components) refs["component:" + name] = fmt::format("{:.2f}", score);
  return refs;
}

std::string EvidenceText(const d::ReputationEntry& e) {
  // Blank or all-space evidence reads "no evidence recorded".
  std::string t(base::TrimSpace(e.Evidence));
  return t.empty() ? std::string("no evidence recorded") : t;
}

// Any kind other than Recipient and RecipientDomain reads "global".
std::string ScopeText(const d::Enum<d::ScopeKind>& kind) {
  if (kind == d::ScopeKind::Recipient) return "recipient-scoped";
  if (kind == d::ScopeKind::RecipientDomain) return "recipient-domain-scoped";
  return "global";
}

// Example: {"a","b"} gives " — a; b". An empty list gives an empty string, so the reason text ends
// with no dash.
std::string ReasonsSuffix(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return {};
  std::string s = " \u2014 ";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) s += "; ";
    s += reasons[i];
  }
  return s;
}

std::string RetryDelayText(base::Duration d) {
  using std::chrono::seconds;
  // One second, counted in base::Duration ticks.
  constexpr int64_t unit = std::chrono::duration_cast<base::Duration>(seconds(1)).count();
  const int64_t ns = d.count();
  int64_t r = ns % unit;  // same sign as ns
  // rounded is ns truncated toward zero to a whole second. Examples: 2.5s has r = 0.5s and rounds
  // up to 3s; 2.4s rounds down to 2s; -2.5s rounds to -3s.
  int64_t rounded = ns - r;
  // Halves away from zero, saturating at the ends of the range.
  if (r >= 0 && r + r >= unit) {
    // Guards the addition so values near the top of the range saturate instead of overflowing.
    rounded =
        rounded > std::numeric_limits<int64_t>::max() - unit ? std::numeric_limits<int64_t>::max() : rounded + unit;
  } else if (r < 0 && -(r + r) >= unit) {
    rounded =
        rounded < std::numeric_limits<int64_t>::min() + unit ? std::numeric_limits<int64_t>::min() : rounded - unit;
  }
  return base::FormatDuration(base::Duration(rounded));
}

// ---- thresholds, recording, fail-safe -------------------------------------

policy::Thresholds Engine::Thresholds(std::string_view recipient) const {
  // Starts from the configured thresholds. A recipient with no domain keeps them. Domains are
  // compared case-insensitively.
  policy::Thresholds t{cfg_.TagThreshold, cfg_.QuarantineThreshold};
  const std::string dom = base::DomainOf(recipient);
  if (dom.empty()) return t;
  for (const auto& o : cfg_.DomainOverrides) {
    if (!base::EqualFold(o.Domain, dom)) continue;
    // The first match ends the walk, even when it overrides nothing.
    if (o.TagThreshold) t.Tag = *o.TagThreshold;
    if (o.QuarThreshold) t.Quarantine = *o.QuarThreshold;
    break;
  }
  return t;
}

void Engine::Unwritten(const d::Decision& dec, const base::Status& st) {
  // A successful status does nothing. Each failure is counted under record_decision/error, even
  // with no logger.
  if (st) return;
  rec_->StoreOp(UnwrittenOp, "error");
  if (!log_) return;
  // Allow yields nothing while throttled. Otherwise it yields the number of warnings skipped since
  // the last one, which is appended to the line.
  const auto skipped = unwritten_log_.Allow();
  if (!skipped) return;
  std::string line = fmt::format("policy: record decision (stage={} action={}): {}", d::ToText(dec.Stage),
                                 d::ToText(dec.Action), st.error().Text());
  if (*skipped > 0) line += fmt::format(" ({} more rows not written since the last warning)", *skipped);
  log_->Warnf("{}", line);
}

Evaluation Engine::Record(const base::Context& ctx, d::Decision dec) {
  // The evaluation is returned whether or not the row was written. With no repository nothing is
  // written.
  if (decisions_) Unwritten(dec, decisions_->Record(ctx, dec));
  Evaluation ev;
  ev.Decision = std::move(dec);
  return ev;
}

void Engine::RecordAll(const base::Context& ctx, std::span<Evaluation> evs) {
  // Copies the decisions out of the span so the repository gets one batch. Nothing is done with no
  // repository or an empty span.
  if (!decisions_ || evs.empty()) return;
  std::vector<d::Decision> decs;
  decs.reserve(evs.size());
  for (const auto& ev : evs) decs.push_back(ev.Decision);
  auto st = decisions_->RecordAll(ctx, decs);
  for (size_t i = 0; i < decs.size(); ++i) {
    // A row with no status of its own, because the repository returned fewer, is treated as not
    // written.
    Unwritten(decs[i], i < st.size() ? st[i] : base::Status(base::Fail("decision not written")));
  }
}

Evaluation Engine::Fail(const base::Context& ctx, std::string_view prefix, const base::Error& cause, d::Decision dec) {
  // The cause is wrapped with the stage prefix, logged at error level and returned in
  // Evaluation.Error for the caller.
  base::Error err = base::Wrap(cause, prefix);
  if (log_) log_->Errorf("{}", err.Text());
  SetOutcome(dec, d::Action::Tempfail, d::Verdict::Unknown, "internal_error", std::string(FailSafeText));
  // Drops refs, greylist state and score set before the failure, so the row shows only the
  // fail-safe outcome.
  dec.Refs.clear();
  dec.GreylistState.clear();
  dec.Score = 0;
  // The answer stands whether or not its row is written.
  if (decisions_) Unwritten(dec, decisions_->Record(ctx, dec));
  Evaluation ev;
  ev.Decision = std::move(dec);
  ev.Error = std::move(err);
  return ev;
}

void Engine::RecordLookup(const std::optional<d::ReputationEntry>& entry) {
  // Counts the lookup by the entry's verdict text, or by Unknown when no entry applies.
  rec_->ReputationLookup(d::ToText(entry ? entry->Verdict : d::Verdict::Unknown));
}

// ---- stages ----------------------------------------------------------------

Evaluation Engine::EvaluateMail(const base::Context& ctx, const d::Envelope& env) {
  d::Decision dec = StartDecision(env, d::Stage::Mail, now_());

  // With an empty recipient only global entries can be in force.
  const WorkContext work(ctx);
  // The lookup runs under the shortened context. Fail and Record take ctx, so the row write gets
  // the reserve.
  auto entry = rep_->Resolve(work.Get(), SenderId(env), "");
  if (!entry) return Fail(ctx, "EvaluateMail: reputation resolve", entry.error(), std::move(dec));
  RecordLookup(*entry);

  const auto& e = *entry;
  // A deny entry of any non-global scope falls to the last branch, "no_global_verdict". Allow and
  // watch entries decide in any scope.
  if (e && e->Verdict == d::Verdict::Deny && e->Scope.Kind == d::ScopeKind::Global) {
    SetOutcome(dec, d::Action::Reject, d::Verdict::Deny, "global_deny",
               fmt::format("rejected: sender on global deny-list ({})", EvidenceText(*e)));
    dec.Refs = EntryRefs(*e);
  } else if (e && e->Verdict == d::Verdict::Allow) {
    SetOutcome(dec, d::Action::Accept, d::Verdict::Allow, "allow_listed", "global allow-listed sender");
    dec.Refs = EntryRefs(*e);
  } else if (e && e->Verdict == d::Verdict::Watch) {
    SetOutcome(dec, d::Action::Accept, d::Verdict::Watch, "watched", "sender on global watch-list; continue to RCPT");
    dec.Refs = EntryRefs(*e);
  } else {
    SetOutcome(dec, d::Action::Accept, d::Verdict::Unknown, "no_global_verdict", "no global verdict; continue to RCPT");
  }
  return Record(ctx, std::move(dec));
}

Evaluation Engine::EvaluateRcpt(const base::Context& ctx, const d::Envelope& env, base::Time now) {
  // The row's time comes from the caller's now, not from the engine's clock.
  d::Decision dec = StartDecision(env, d::Stage::Rcpt, now);

  // The triplet is read with the lookup, in one round trip, and used only
  // when no list entry decides; nothing is written before that.
  const d::GreylistKey key{env.ClientNet24, env.SenderDomain, env.Recipient};
  const WorkContext work(ctx);
  // The default ResolveWithTriplet reads no triplet, which sends the check down the plain Check
  // path.
  auto resolved = rep_->ResolveWithTriplet(work.Get(), SenderId(env), env.Recipient, key);
  if (!resolved) return Fail(ctx, "EvaluateRcpt: reputation resolve", resolved.error(), std::move(dec));
  RecordLookup(resolved->Entry);

  const auto& e = resolved->Entry;
  if (e && e->Verdict == d::Verdict::Deny) {
    SetOutcome(dec, d::Action::Reject, d::Verdict::Deny, "scoped_deny",
               fmt::format("rejected: sender on {} deny-list ({})", ScopeText(e->Scope.Kind), EvidenceText(*e)));
    dec.Refs = EntryRefs(*e);
    return Record(ctx, std::move(dec));
  }
  if (e && e->Verdict == d::Verdict::Allow) {
    SetOutcome(dec, d::Action::Accept, d::Verdict::Allow, "allow_listed",
               fmt::format("allow-listed sender ({})", ScopeText(e->Scope.Kind)));
    dec.Refs = EntryRefs(*e);
    return Record(ctx, std::move(dec));
  }

  // A watch entry does not decide the stage. Its verdict and refs are carried into the greylist
  // outcome.
  const bool watched = e && e->Verdict == d::Verdict::Watch;
  const d::Verdict verdict = watched ? d::Verdict::Watch : d::Verdict::Unknown;
  if (watched) dec.Refs = EntryRefs(*e);
  // Takes the decision by value, so it can build the row written with a pass from a copy without
  // changing dec. The same lambda is then applied to dec.
  auto outcome = [&](d::Decision x, const d::GreylistResult& gr) {
    if (gr.Allow) {
      SetOutcome(x, d::Action::Accept, verdict, "greylist_pass", "greylist passed; continue to content classification");
      // Example: a third pass gives "passed:3".
      x.GreylistState = fmt::format("passed:{}", gr.PassCount);
    } else {
      SetOutcome(x, d::Action::Tempfail, verdict, "greylist_defer",
                 fmt::format("greylisted, will accept on retry after {}", RetryDelayText(gr.RetryAfter)));
      x.GreylistState = "deferred";
    }
    return x;
  };

  // A pass may be written together with its row; the row is then the same
  // one that would be recorded after it.
  bool recorded = false;
  // The placeholder failure is overwritten on both branches below.
  base::Result<d::GreylistResult> gr = base::Fail("not checked");
  if (!resolved->Triplet) {
    gr = grey_->Check(work.Get(), key, now);
  } else {
    ports::GreylistService::PassRow row;
    // With no decision repository no row callback is passed, so the greylist write carries no row.
    if (decisions_) row = [&](const d::GreylistResult& r) { return outcome(dec, r); };
    gr = grey_->CheckReadAndRecord(work.Get(), key, now, *resolved->Triplet, row, recorded);
  }
  if (!gr) return Fail(ctx, "EvaluateRcpt: greylist check", gr.error(), std::move(dec));
  // Done after the check so dec holds the same outcome as any row written with the pass.
  dec = outcome(std::move(dec), *gr);
  // The row was already written with the greylist write; recording it again would duplicate it.
  if (recorded) {
    Evaluation ev;
    ev.Decision = std::move(dec);
    return ev;
  }
  return Record(ctx, std::move(dec));
}

d::Decision Engine::StartMessage(const d::Message& msg, const base::Time& created) const {
  d::Decision dec = StartDecision(msg.Envelope, d::Stage::Eom, created);
  // Verdict is set to Unknown. The subject is copied for the row.
  dec.Verdict = d::Verdict::Unknown;
  dec.Subject = msg.Subject;
  return dec;
}

Evaluation Engine::Conclude(const base::Context& ctx, d::Decision dec, const base::Result<d::ClassifierScore>& score) {
  // A score failure becomes a fail-safe row; a score is turned into its outcome and written.
  if (!score) return Fail(ctx, "EvaluateMessage: classifier score", score.error(), std::move(dec));
  return Record(ctx, Outcome(std::move(dec), *score));
}

d::Decision Engine::Outcome(d::Decision dec, const d::ClassifierScore& score) const {
  const double total = score.Total;
  dec.Score = total;
  dec.Refs = ScoreRefs(score.Components);

  // Example with tag 5 and quarantine 10: total 12 quarantines, 7 tags and 3 is clean. Only tag
  // and quarantine append the score's reasons.
  const policy::Thresholds t = Thresholds(dec.Recipient);
  // Quarantine is tested first, so a quarantine threshold at or below the tag
  // threshold quarantines everything at or above it.
  if (total >= t.Quarantine) {
    SetOutcome(dec, d::Action::Quarantine, d::Verdict::Unknown, "content_quarantine",
               fmt::format("delivered, tagged score {:.1f} \u2192 quarantined to review queue{}", total,
                           ReasonsSuffix(score.Reasons)));
  } else if (total >= t.Tag) {
    SetOutcome(
        dec, d::Action::Tag, d::Verdict::Unknown, "content_tag",
        fmt::format("delivered, tagged score {:.1f} \u2192 likely in Junk{}", total, ReasonsSuffix(score.Reasons)));
  } else {
    SetOutcome(dec, d::Action::Accept, d::Verdict::Unknown, "content_clean",
               fmt::format("delivered clean (score {:.1f})", total));
  }
  return dec;
}

Evaluation Engine::EvaluateMessage(const base::Context& ctx, const d::Message& msg) {
  d::Decision dec = StartMessage(msg, now_());
  // Scoping the WorkContext in the lambda ends the derived context right after scoring, before
  // Conclude writes with ctx.
  auto score = [&] {
    const WorkContext work(ctx);
    return classifier_->Score(work.Get(), msg);
  }();
  return Conclude(ctx, std::move(dec), score);
}

std::vector<Evaluation> Engine::EvaluateMessageForRecipients(const base::Context& ctx, d::Message& msg,
                                                             const std::vector<std::string>& recipients) {
  std::vector<Evaluation> out;
  // No recipients means no scoring and no rows.
  if (recipients.empty()) return out;
  // The content is scored once; each recipient's row still starts when its
  // own turn comes, the first one before the scoring.
  const base::Time first = now_();
  auto scores = [&] {
    const WorkContext work(ctx);
    return classifier_->ScoreForRecipients(work.Get(), msg, recipients);
  }();
  out.reserve(recipients.size());
  // The rows of the scored recipients are written together (one commit
  // where the repository can), before the stage answers; a recipient whose
  // score failed ends the walk with its fail-safe row after them.
  size_t unrecorded = 0;
  // Bounded by scores too, since ScoreForRecipients may stop after its first failure and return
  // fewer scores.
  for (size_t i = 0; i < recipients.size() && i < scores.size(); ++i) {
    // Mutates the caller's message; afterwards its envelope holds the last recipient reached.
    msg.Envelope.Recipient = recipients[i];
    d::Decision dec = StartMessage(msg, i == 0 ? first : now_());
    if (!scores[i]) {
      // Writes the batch gathered so far, then points unrecorded past the fail-safe row, since
      // Fail writes its own. Example: scores ok, ok, fail. Rows 0 and 1 are written together,
      // unrecorded becomes 3, and the check at the end finds 3 < 3 false.
      RecordAll(ctx, std::span<Evaluation>(out).subspan(unrecorded));
      unrecorded = out.size() + 1;
      out.push_back(Fail(ctx, "EvaluateMessage: classifier score", scores[i].error(), std::move(dec)));
      break;
    }
    Evaluation ev;
    ev.Decision = Outcome(std::move(dec), *scores[i]);
    out.push_back(std::move(ev));
  }
  // When every score succeeded, unrecorded is 0 and all rows go in one batch.
  if (unrecorded < out.size()) RecordAll(ctx, std::span<Evaluation>(out).subspan(unrecorded));
  return out;
}

}  // namespace quorvane::policy
