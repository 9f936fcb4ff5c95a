#pragma once
// The interfaces through which components call each other. Every operation
// takes the caller's context first (except Name, IsExternal, IMAPClient::Close
// and the Logger operations) and reports failure through Result.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/domain.hpp"

namespace quorvane::ports {

using base::Context;
using base::Result;
using base::Status;
namespace d = domain;

struct ReputationFilter {
  d::Enum<d::SubjectType> SubjectType;  // empty for any
  d::Enum<d::Verdict> Verdict;          // empty for any
  std::optional<d::Scope> Scope;        // absent for any
  int64_t Limit = 0;                    // 0 or less: no limit
  int64_t Offset = 0;                   // 0 or less: none
};

struct DecisionFilter {
  std::string Recipient;  // empty for any
  std::string Sender;     // empty for any
  base::Time Since;       // inclusive; zero: no bound
  base::Time Until;       // exclusive; zero: no bound
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// How many decisions were written in a window: all of them, and by their
// action and verdict texts.
struct DecisionCounts {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByAction;
  std::map<std::string, int64_t> ByVerdict;
};

// ---- Logger --------------------------------------------------------------

enum class LogLevel { Debug, Info, Warn, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view msg) = 0;
  // Lets callers skip formatting a line that would be dropped.
  virtual bool Enabled(LogLevel) const { return true; }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Emit(LogLevel::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Emit(LogLevel::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Emit(LogLevel::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Emit(LogLevel::Error, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void Emit(LogLevel lv, fmt::format_string<A...> f, A&&... a) {
    if (Enabled(lv)) Log(lv, fmt::format(f, std::forward<A>(a)...));
  }
};

// Writes nothing.
class SilentLogger final : public Logger {
 public:
  void Log(LogLevel, std::string_view) override {}
  bool Enabled(LogLevel) const override { return false; }
};

inline std::shared_ptr<Logger> SilentLog() {
  static const std::shared_ptr<Logger> l = std::make_shared<SilentLogger>();
  return l;
}

// ---- Services ------------------------------------------------------------

// The outcome of one policy evaluation: the decision's action is the answer.
// On a fail-safe the decision is the fail-safe record (action Tempfail) and
// error holds the wrapped cause.
struct Evaluation {
  d::Decision Decision;
  std::optional<base::Error> Error;
};

class PolicyEngine {
 public:
  virtual ~PolicyEngine() = default;
  virtual Evaluation EvaluateMail(const Context& ctx, const d::Envelope& env) = 0;
  virtual Evaluation EvaluateMessage(const Context& ctx, const d::Message& msg) = 0;
  virtual Evaluation EvaluateRcpt(const Context& ctx, const d::Envelope& env, base::Time now) = 0;

  // End of message for each recipient in turn (the message's envelope
  // recipient is set to each); stops after the first evaluation that fails or
  // answers "reject" or "tempfail", so the recipients after it get no row.
  // An engine may do the work that does not depend on the recipient once.
  virtual std::vector<Evaluation> EvaluateMessageForRecipients(const Context& ctx, d::Message& msg,
                                                               const std::vector<std::string>& recipients) {
    std::vector<Evaluation> out;
    out.reserve(recipients.size());
    for (const auto& rcpt : recipients) {
      msg.Envelope.Recipient = rcpt;
      out.push_back(EvaluateMessage(ctx, msg));
      if (StopsMessage(out.back())) break;
    }
    return out;
  }
  // Whether an end-of-message evaluation ends the walk over the recipients.
  static bool StopsMessage(const Evaluation& ev) {
    return ev.Error || ev.Decision.Action == d::Action::Reject || ev.Decision.Action == d::Action::Tempfail;
  }
};

// A greylist triplet read as GreylistRepo::Get reads it (none: no such
// triplet), or that read's own failure.
using TripletRead = Result<std::optional<d::GreylistRecord>>;

// The entry in force for a sender and recipient, and the triplet read beside
// it in the same round trip; no triplet when it was not read with the lookup.
struct ResolvedRcpt {
  std::optional<d::ReputationEntry> Entry;
  std::optional<TripletRead> Triplet;
};

class ReputationService {
 public:
  virtual ~ReputationService() = default;
  // The entry in force for this sender and recipient; empty when none applies.
  virtual Result<std::optional<d::ReputationEntry>> Resolve(const Context& ctx, const d::SenderID& sender,
                                                            std::string_view recipient) = 0;
  virtual Result<d::ReputationEntry> Set(const Context& ctx, const d::ReputationEntry& entry) = 0;
  // Set, unless an unexpired entry of the same subject and scope is stored:
  // the row written, or none when one was kept. The check and the write are
  // one step, so of several writers at once only the first writes.
  virtual Result<std::optional<d::ReputationEntry>> SetUnlessInForce(const Context&, const d::ReputationEntry&) {
    return base::Fail("not implemented");
  }
  // Resolve, reading the greylist triplet of key with the lookup where the
  // repository can, for a caller that needs it when no entry decides. Fails
  // only as Resolve fails: a failed triplet read is the triplet's own result.
  virtual Result<ResolvedRcpt> ResolveWithTriplet(const Context& ctx, const d::SenderID& sender,
                                                  std::string_view recipient, const d::GreylistKey&) {
    auto entry = Resolve(ctx, sender, recipient);
    if (!entry) return base::Fail(entry.error());
    return ResolvedRcpt{std::move(*entry), std::nullopt};
  }
};

class GreylistService {
 public:
  virtual ~GreylistService() = default;
  virtual Result<d::GreylistResult> Check(const Context& ctx, const d::GreylistKey& key, base::Time now) = 0;
  // The decision row that a greylist write with this result is recorded with.
  using PassRow = std::function<d::Decision(const d::GreylistResult&)>;
  // Check with the triplet already read (ResolveWithTriplet); a failed read
  // fails the check as a failed read of its own would. Given a row, a write
  // the check makes takes its decision row with it where the repository can;
  // recorded tells whether that row was written.
  virtual Result<d::GreylistResult> CheckReadAndRecord(const Context& ctx, const d::GreylistKey& key, base::Time now,
                                                       const TripletRead&, const PassRow&, bool& recorded) {
    recorded = false;
    return Check(ctx, key, now);
  }
};

class Classifier {
 public:
  virtual ~Classifier() = default;
  virtual Status Reload(const Context& ctx) = 0;
  virtual Result<d::ClassifierScore> Score(const Context& ctx, const d::Message& msg) = 0;

  // One score per recipient, in order, each as Score gives it with the
  // message's envelope recipient set to that recipient; stops after the
  // first failure. A classifier may do the work that does not depend on the
  // recipient once.
  virtual std::vector<Result<d::ClassifierScore>> ScoreForRecipients(const Context& ctx, d::Message& msg,
                                                                     const std::vector<std::string>& recipients) {
    std::vector<Result<d::ClassifierScore>> out;
    out.reserve(recipients.size());
    for (const auto& rcpt : recipients) {
      msg.Envelope.Recipient = rcpt;
      out.push_back(Score(ctx, msg));
      if (!out.back()) break;
    }
    return out;
  }
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  virtual Result<d::LLMVerdict> ClassifyContent(const Context& ctx, const d::Message& msg) = 0;
  virtual Result<d::LLMVerdict> ClassifySender(const Context& ctx, const d::SenderID& sender,
                                               const std::vector<d::Message>& samples) = 0;
  virtual std::string Name() const = 0;
};

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual Result<std::vector<std::vector<float>>> Embed(const Context& ctx, const std::vector<std::string>& texts) = 0;
  virtual bool IsExternal() const = 0;
  virtual std::string Name() const = 0;
};

class Pseudonymizer {
 public:
  virtual ~Pseudonymizer() = default;
  virtual Result<d::Message> Redact(const Context& ctx, const d::Message& msg) = 0;
};

class Trainer {
 public:
  virtual ~Trainer() = default;
  virtual Result<d::TrainingStats> Run(const Context& ctx, const d::TrainOptions& opts) = 0;
};

class Reinjector {
 public:
  virtual ~Reinjector() = default;
  virtual Status Reinject(const Context& ctx, const d::StoredMessage& msg) = 0;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Status Send(const Context& ctx, std::string_view to, std::string_view subject, std::string_view body) = 0;
};

class IMAPClient {
 public:
  virtual ~IMAPClient() = default;
  virtual Status Close() = 0;
  virtual Status Dial(const Context& ctx) = 0;
  virtual Result<std::vector<d::Message>> FetchMessages(const Context& ctx, std::string_view folder,
                                                        uint32_t since_uid) = 0;
  virtual Result<std::vector<std::string>> ListFolders(const Context& ctx) = 0;
};

// ---- Repositories --------------------------------------------------------

class ReputationRepo {
 public:
  virtual ~ReputationRepo() = default;
  virtual Status Delete(const Context& ctx, int64_t id) = 0;
  virtual Status IncrHit(const Context& ctx, int64_t id) = 0;
  virtual Result<std::vector<d::ReputationEntry>> List(const Context& ctx, const ReputationFilter& f) = 0;
  virtual Result<std::vector<d::ReputationEntry>> Lookup(const Context& ctx, const d::SenderID& sender,
                                                         std::string_view recipient) = 0;
  virtual Result<d::ReputationEntry> Upsert(const Context& ctx, const d::ReputationEntry& e) = 0;
  // Lookup, and the greylist triplet of key read in the same round trip where
  // the repository can (none: not read). Fails only as Lookup fails.
  struct CandidatesAndTriplet {
    std::vector<d::ReputationEntry> Candidates;
    std::optional<TripletRead> Triplet;
  };
  virtual Result<CandidatesAndTriplet> LookupWithTriplet(const Context& ctx, const d::SenderID& sender,
                                                         std::string_view recipient, const d::GreylistKey&) {
    auto c = Lookup(ctx, sender, recipient);
    if (!c) return base::Fail(c.error());
    return CandidatesAndTriplet{std::move(*c), std::nullopt};
  }
  // Upsert, except that a stored entry whose source is human is left as it
  // is: the row written, or none when an operator's entry was kept. The check
  // and the write are one step, so no operator's write in between is lost.
  virtual Result<std::optional<d::ReputationEntry>> UpsertUnlessHuman(const Context&, const d::ReputationEntry&) {
    return base::Fail("store: not implemented");
  }
  // Upsert, except that an unexpired stored entry of the same identity is
  // left as it is: the row written, or none when one was kept. The check and
  // the write are one step.
  virtual Result<std::optional<d::ReputationEntry>> UpsertUnlessInForce(const Context&, const d::ReputationEntry&) {
    return base::Fail("store: not implemented");
  }
};

class GreylistRepo {
 public:
  virtual ~GreylistRepo() = default;
  virtual Result<std::optional<d::GreylistRecord>> Get(const Context& ctx, const d::GreylistKey& key) = 0;
  virtual Result<int64_t> IncrPass(const Context& ctx, const d::GreylistKey& key) = 0;
  virtual Result<int64_t> PurgeExpired(const Context& ctx, base::Duration ttl, base::Time now) = 0;
  virtual Status Upsert(const Context& ctx, const d::GreylistKey& key, base::Time now) = 0;
  // One pass of an existing triplet and its last_seen refresh in one write:
  // the new pass count, or none when there is no such triplet or the
  // repository cannot do both at once (the caller then makes the two writes).
  virtual Result<std::optional<int64_t>> PassAndRefresh(const Context&, const d::GreylistKey&, base::Time) {
    return std::optional<int64_t>{};
  }
  // One pass of a triplet whose count is still `seen`, its last_seen refresh
  // and the decision row of that pass, in one statement with one durable
  // commit: the new count, or none when nothing was written (the count has
  // moved, the triplet is gone, or the repository cannot do it at once).
  virtual Result<std::optional<int64_t>> PassAndRecord(const Context&, const d::GreylistKey&, base::Time,
                                                       int64_t /*seen*/, const d::Decision&) {
    return std::optional<int64_t>{};
  }
  // The first sight of a triplet read as unknown and the decision row of its
  // deferral, in one statement with one durable commit: true when both were
  // written, false when nothing was (the repository cannot do it at once, or
  // refuses the key or the row by their values).
  virtual Result<bool> CreateAndRecord(const Context&, const d::GreylistKey&, base::Time, const d::Decision&) {
    return false;
  }
};

class DecisionRepo {
 public:
  virtual ~DecisionRepo() = default;
  virtual Result<std::vector<d::Decision>> ListByRecipient(const Context& ctx, std::string_view recipient,
                                                           base::Time since, int64_t limit) = 0;
  virtual Status Record(const Context& ctx, const d::Decision& dec) = 0;
  // Several rows, each as Record writes it: one status per row, in order.
  // A repository may commit them together; every row written is durable when
  // this returns.
  virtual std::vector<Status> RecordAll(const Context& ctx, const std::vector<d::Decision>& decs) {
    std::vector<Status> out;
    out.reserve(decs.size());
    for (const auto& dec : decs) out.push_back(Record(ctx, dec));
    return out;
  }
  virtual Result<std::vector<d::Decision>> Search(const Context& ctx, const DecisionFilter& f) = 0;
  // Counts every decision created at or after since (the zero time: all).
  virtual Result<DecisionCounts> CountSince(const Context& ctx, base::Time since) = 0;
};

class MessageRepo {
 public:
  virtual ~MessageRepo() = default;
  virtual Status Delete(const Context& ctx, int64_t id) = 0;
  virtual Result<std::optional<d::StoredMessage>> Get(const Context& ctx, int64_t id) = 0;
  virtual Result<bool> IsReleased(const Context& ctx, int64_t id) = 0;
  virtual Result<std::vector<d::StoredMessage>> ListQuarantined(const Context& ctx, std::string_view recipient,
                                                                int64_t limit) = 0;
  // As ListQuarantined, without the raw text and the features: for listings
  // that only show the messages.
  virtual Result<std::vector<d::StoredMessage>> ListQuarantinedSummaries(const Context& ctx, std::string_view recipient,
                                                                         int64_t limit) = 0;
  virtual Status MarkReleased(const Context& ctx, int64_t id) = 0;
  // Claims the message for a release starting at `at`, in one step, when it
  // is not marked released and no other claim holds it: true when this call
  // claimed it, false otherwise (or when there is no such message). A claim
  // taken at or before `lapsed` no longer holds: its release cannot still be
  // running, so a process that died or lost the database meanwhile strands
  // nothing. Of two releases of one message, on one database, only one gets
  // it. MarkReleased ends the claim with the final mark.
  virtual Result<bool> ClaimRelease(const Context& ctx, int64_t id, base::Time at, base::Time lapsed) = 0;
  // Gives back a claim taken at `at` whose delivery failed, unless another
  // claim or the final mark has replaced it since.
  virtual Status ReturnRelease(const Context& ctx, int64_t id, base::Time at) = 0;
  virtual Result<int64_t> PurgeExpired(const Context& ctx, base::Time now) = 0;
  virtual Result<int64_t> Store(const Context& ctx, const d::StoredMessage& msg) = 0;
  // Up to limit stored messages whose id is above after_id, the lowest id
  // first, raw text included: every stored message, a page at a time.
  virtual Result<std::vector<d::StoredMessage>> ListAfter(const Context&, int64_t, int64_t) {
    return base::Fail("store: not implemented");
  }
};

class SignatureRepo {
 public:
  virtual ~SignatureRepo() = default;
  virtual Status Delete(const Context& ctx, int64_t id) = 0;
  virtual Result<std::vector<d::Signature>> List(const Context& ctx) = 0;
  virtual Result<std::vector<d::Signature>> ListEnabled(const Context& ctx) = 0;
  virtual Result<d::Signature> Upsert(const Context& ctx, const d::Signature& s) = 0;
  // Upsert by name, except that a stored signature whose source is human is
  // left as it is: the row written, or none when an operator's rule was kept.
  virtual Result<std::optional<d::Signature>> UpsertUnlessHuman(const Context&, const d::Signature&) {
    return base::Fail("store: not implemented");
  }
};

class ModelRepo {
 public:
  virtual ~ModelRepo() = default;
  virtual Result<std::optional<d::Model>> Latest(const Context& ctx, std::string_view kind) = 0;
  virtual Result<int64_t> Save(const Context& ctx, const d::Model& m) = 0;
};

class EmbeddingRepo {
 public:
  virtual ~EmbeddingRepo() = default;
  virtual Result<std::vector<d::EmbeddingHit>> Nearest(const Context& ctx, const std::vector<float>& vec,
                                                       int64_t k) = 0;
  virtual Result<int64_t> Upsert(const Context& ctx, const std::vector<float>& vec, const d::Enum<d::Label>& label,
                                 std::string_view cluster) = 0;
};

class MagicLinkRepo {
 public:
  virtual ~MagicLinkRepo() = default;
  virtual Result<std::optional<d::MagicLinkToken>> Consume(const Context& ctx, std::string_view token_hash,
                                                           base::Time now) = 0;
  virtual Result<int64_t> Create(const Context& ctx, const d::MagicLinkToken& t) = 0;
};

class PseudonymRepo {
 public:
  virtual ~PseudonymRepo() = default;
  // The real value behind a token; empty when the token is unknown.
  virtual Result<std::optional<std::string>> Reverse(const Context& ctx, std::string_view token) = 0;
  virtual Result<std::string> TokenFor(const Context& ctx, std::string_view real) = 0;
};

class TrainingRepo {
 public:
  virtual ~TrainingRepo() = default;
  virtual Status FinishRun(const Context& ctx, int64_t id, const d::TrainingStats& stats) = 0;
  virtual Result<std::vector<d::TrainingRun>> ListRuns(const Context& ctx, int64_t limit) = 0;
  virtual Result<int64_t> StartRun(const Context& ctx, std::string_view source) = 0;
};

}  // namespace quorvane::ports
