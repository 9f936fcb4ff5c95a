#pragma once
// One offline training pass: labelled samples from IMAP folders and the
// quarantine review queue are scored by the classifier; confident agreement
// counts as reinforcement, the rest goes (up to a cap, pseudonymized) to the
// language model, and confident verdicts are written back as list entries,
// signatures and spam embeddings.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/context_mutex.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"
#include "training/proposals.hpp"

namespace quorvane::training {

// Fixed thresholds of a pass; no configuration key sets them.
struct Tunables {
  double SpamThreshold = 5.0;          // a total at or above predicts spam
  double HamThreshold = 2.0;           // a total at or below predicts ham
  double ConfidenceMargin = 2.0;       // how far past a threshold a prediction is confident
  double EscalateConfidenceMin = 0.6;  // model verdicts below are dropped
  double ReputationConfidence = 0.9;   // for verdicts that carry no confidence
  base::Duration ReputationTTL{0};     // 0 or less: entries never expire
};
Tunables DefaultTunables();

// The collaborators; see the comments for which may be absent.
struct Deps {
  std::shared_ptr<ports::IMAPClient> IMAP;            // absent: folder sources are skipped
  std::shared_ptr<ports::LLMProvider> LLM;            // required
  std::shared_ptr<ports::EmbeddingProvider> Embed;    // absent: no embeddings
  std::shared_ptr<ports::Classifier> Classifier;      // required
  std::shared_ptr<ports::Pseudonymizer> Privacy;      // absent: nothing is escalated
  std::shared_ptr<ports::ReputationRepo> Reputation;  // required
  std::shared_ptr<ports::SignatureRepo> Signatures;   // required
  std::shared_ptr<ports::ModelRepo> Models;           // not used
  std::shared_ptr<ports::EmbeddingRepo> Embeddings;   // absent: no embeddings
  std::shared_ptr<ports::MessageRepo> Messages;       // required for the review queue
  std::shared_ptr<ports::TrainingRepo> Runs;          // required unless dry run
  std::shared_ptr<ports::Logger> Log;                 // required
};

class Trainer;
using Option = std::function<void(Trainer&)>;

// The clock of the pass; none keeps the system clock.
Option WithClock(std::function<base::Time()> now);
// How many signatures of one model answer are looked at; the rest are
// dropped with one warning. 0 or less stores none.
inline constexpr int64_t DefaultMaxSignatures = 10;
Option WithMaxSignatures(int64_t n);
// How many signatures one pass may store, of those that pass their checks;
// the rest are dropped with one warning. 0 or less stores none.
inline constexpr int64_t DefaultMaxPassSignatures = 20;
Option WithMaxPassSignatures(int64_t n);
// How many signatures a model proposed may be enabled at once: a pass that
// would go past it stores no more, with one warning. 0 or less stores none.
inline constexpr int64_t DefaultMaxEnabledSignatures = 50;
Option WithMaxEnabledSignatures(int64_t n);
// The most bytes of message text (domain::MessageBytes) a pass holds from
// its sources; the samples past it are left out, with one warning per
// source. 0 or less keeps the default.
inline constexpr size_t DefaultMaxCorpusBytes = 512 << 20;
Option WithMaxCorpusBytes(int64_t limit);

class Trainer final : public ports::Trainer {
 public:
  explicit Trainer(Deps deps);

  // Fails only when the run row cannot be started ("training: start run: ...")
  // or the corpus cannot be built (the IMAP dial error); every other failure
  // is logged and counted in Errors.
  base::Result<domain::TrainingStats> Run(const base::Context& ctx, const domain::TrainOptions& opts) override;

 private:
  friend Option WithClock(std::function<base::Time()> now);
  friend Option WithMaxSignatures(int64_t n);
  friend Option WithMaxPassSignatures(int64_t n);
  friend Option WithMaxEnabledSignatures(int64_t n);
  friend Option WithMaxCorpusBytes(int64_t limit);
  struct Pass;

  // A source that could not be read (a refused folder, a failed listing)
  // adds one to failed; the others' samples are still gathered.
  base::Result<std::vector<domain::TrainingSample>> BuildCorpus(const base::Context& ctx,
                                                                const std::vector<std::string>& sources,
                                                                int64_t& failed);
  base::Result<std::vector<domain::TrainingSample>> ReviewQueueSamples(const base::Context& ctx);
  void ProcessSample(Pass& pass, const domain::TrainingSample& sample);
  void Escalate(Pass& pass, const domain::TrainingSample& sample);
  void Writeback(Pass& pass, const domain::TrainingSample& sample, const domain::LLMVerdict& verdict);
  void UpsertEmbedding(Pass& pass, const domain::TrainingSample& sample);
  // Stores the proposals a pass kept that pass their checks (proposals.hpp).
  void StoreProposals(Pass& pass, const std::vector<domain::TrainingSample>& corpus);
  std::string ProviderName() const;

  Deps deps_;
  Tunables tun_;
  std::function<base::Time()> now_;
  int64_t max_signatures_ = DefaultMaxSignatures;
  int64_t max_pass_signatures_ = DefaultMaxPassSignatures;
  int64_t max_enabled_signatures_ = DefaultMaxEnabledSignatures;
  size_t max_corpus_bytes_ = DefaultMaxCorpusBytes;
  // The IMAP client keeps one connection: passes that read folders take
  // turns, from the dial to the close.
  base::ContextMutex imap_turn_;
};

std::shared_ptr<Trainer> New(Deps deps, const std::vector<Option>& opts = {});

// "review-queue", "review" or "reviewqueue" in any case, blanks around ignored.
bool IsReviewQueue(std::string_view source);
// "spam" when the lower-cased name contains "junk" or "spam", else "ham".
domain::Label FolderLabel(std::string_view folder);
// The predicted label of a classifier total and whether it is confident.
struct Prediction {
  domain::Label Label{};
  bool Confident = false;
};
Prediction LabelFromScore(const Tunables& tun, double total);
// A sample of the review queue: the stored sender, recipient, queue id and
// subject; the raw text is not copied.
domain::Message StoredToMessage(const domain::StoredMessage& m);

// What of a message leaves for the model, before it is pseudonymized: the
// envelope without the recipient, the authentication results, the subject,
// the text body cut one character past what the prompt shows
// (domain::BodyForModel), and the URLs and attachments the prompt lists (the
// others kept as empty items, for their count). No headers, HTML or raw
// bytes.
domain::Message ForModel(const domain::Message& msg);

}  // namespace quorvane::training
