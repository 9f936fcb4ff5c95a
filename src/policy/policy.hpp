#pragma once
// The policy engine: turns what the milter session knows at MAIL FROM, RCPT TO
// and end of message into an action and a decision row. It fails safe: any
// collaborator error becomes a temporary failure, a row saying so and the
// wrapped error for the caller to log and count.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/throttle.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "ports/recorder.hpp"
#include "ports/ports.hpp"

namespace quorvane::policy {

// SubjectTagPrefix and DomainPolicy::PortalEnabled are not read here.
using PolicyConfig = config::PolicyConfig;
using DomainPolicy = config::DomainPolicy;

using Clock = std::function<base::Time()>;

struct Options {
  std::shared_ptr<ports::Recorder> Recorder;
  Clock Now;
};
using Option = std::function<void(Options&)>;

// The recorder; none keeps the current one.
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder);
// The clock for MAIL and end-of-message rows (RCPT takes its time from the caller).
Option WithClock(Clock clock);

struct Thresholds {
  double Tag = 0;
  double Quarantine = 0;
};

class Engine final : public ports::PolicyEngine {
 public:
  // rep, grey and classifier are required; decisions and log may be null
  // (nothing written, nothing logged). Options are applied in order.
  Engine(std::shared_ptr<ports::ReputationService> rep, std::shared_ptr<ports::GreylistService> grey,
         std::shared_ptr<ports::Classifier> classifier, std::shared_ptr<ports::DecisionRepo> decisions,
         PolicyConfig cfg, std::shared_ptr<ports::Logger> log, const std::vector<Option>& opts = {});

  ports::Evaluation EvaluateMail(const base::Context& ctx, const domain::Envelope& env) override;
  ports::Evaluation EvaluateRcpt(const base::Context& ctx, const domain::Envelope& env, base::Time now) override;
  ports::Evaluation EvaluateMessage(const base::Context& ctx, const domain::Message& msg) override;
  // Scores the content once for all recipients; one row per recipient as
  // EvaluateMessage writes it.
  std::vector<ports::Evaluation> EvaluateMessageForRecipients(const base::Context& ctx, domain::Message& msg,
                                                              const std::vector<std::string>& recipients) override;

  // The tag and quarantine thresholds in force for a recipient.
  policy::Thresholds Thresholds(std::string_view recipient) const;

 private:
  ports::Evaluation Record(const base::Context& ctx, domain::Decision dec);
  // Writes the evaluations' rows together; a row not written is logged as Record logs it.
  void RecordAll(const base::Context& ctx, std::span<ports::Evaluation> evs);
  // A row that could not be written: counted, and logged at most once per
  // UnwrittenLogEvery with the number of rows not logged since.
  void Unwritten(const domain::Decision& dec, const base::Status& st);
  // The end-of-message outcome of a score, not yet written.
  domain::Decision Outcome(domain::Decision dec, const domain::ClassifierScore& score) const;
  // The end-of-message row before its outcome, and the outcome from a score.
  domain::Decision StartMessage(const domain::Message& msg, const base::Time& created) const;
  ports::Evaluation Conclude(const base::Context& ctx, domain::Decision dec,
                             const base::Result<domain::ClassifierScore>& score);
  ports::Evaluation Fail(const base::Context& ctx, std::string_view prefix, const base::Error& cause,
                         domain::Decision start);
  void RecordLookup(const std::optional<domain::ReputationEntry>& entry);

  std::shared_ptr<ports::ReputationService> rep_;
  std::shared_ptr<ports::GreylistService> grey_;
  std::shared_ptr<ports::Classifier> classifier_;
  std::shared_ptr<ports::DecisionRepo> decisions_;
  PolicyConfig cfg_;
  std::shared_ptr<ports::Logger> log_;
  std::shared_ptr<ports::Recorder> rec_;
  Clock now_;
  // A database that is away fails the row of every evaluation.
  static constexpr std::chrono::nanoseconds UnwrittenLogEvery = std::chrono::seconds(1);
  base::Throttle unwritten_log_{UnwrittenLogEvery};
};

std::shared_ptr<Engine> New(std::shared_ptr<ports::ReputationService> rep, std::shared_ptr<ports::GreylistService> grey,
                            std::shared_ptr<ports::Classifier> classifier,
                            std::shared_ptr<ports::DecisionRepo> decisions, PolicyConfig cfg,
                            std::shared_ptr<ports::Logger> log, const std::vector<Option>& opts = {});

// Pieces of the decision vocabulary, exposed for the tests and the mail trace.
domain::TextMap EntryRefs(const domain::ReputationEntry& e);
domain::TextMap ScoreRefs(const domain::RealMap& components);
std::string EvidenceText(const domain::ReputationEntry& e);
std::string ScopeText(const domain::Enum<domain::ScopeKind>& kind);
std::string ReasonsSuffix(const std::vector<std::string>& reasons);
// The greylist retry delay as shown to the client: rounded to the nearest
// second, halves away from zero, as a duration text.
std::string RetryDelayText(base::Duration retry_after);

}  // namespace quorvane::policy
