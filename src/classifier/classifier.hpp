#pragma once
// The content classifier: one message to a score from 0 to 10 combined from
// the enabled signature rules, a statistical token model and the similarity
// of the message's embedding to stored spam. It never fails: a bad artefact
// or a failing component is logged and left out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/throttle.hpp"
#include "base/turns.hpp"
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "ports/recorder.hpp"
#include "ports/ports.hpp"

namespace quorvane::classifier {

namespace expr {
class Program;
class Env;
class PatternSet;
class PatternMemo;
}  // namespace expr

// Component weights; a weight of 0 or less switches its component off.
struct Weights {
  double Rules = 1.0;
  double Statistical = 1.0;
  double Embedding = 0.5;
};

// Hash for string maps that are looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The log probabilities of one token; a side the model does not name takes
// that side's default.
struct TokenLogProbs {
  double Spam = 0;
  double Ham = 0;
  bool HasSpam = false;
  bool HasHam = false;
};
// "token_log_prob_spam" and "token_log_prob_ham" merged, so scoring needs one
// lookup per token. Built once per reload and only read afterwards: open
// addressing over one slot array keeps a lookup in a large model to about two
// cache misses.
class TokenTable {
 public:
  TokenTable() = default;
  explicit TokenTable(const std::unordered_map<std::string, TokenLogProbs, TextHash, std::equal_to<>>& tokens);

  // The entry of a token, or null when the model does not name it.
  const TokenLogProbs* Find(std::string_view token) const;
  // The entries of up to Batch tokens at once (out[i] for tokens[i]): their
  // slots and entries are fetched from memory together rather than one
  // cache miss after another, which is most of the cost in a large model.
  static constexpr size_t Batch = 16;
  void FindMany(const std::string_view* tokens, size_t n, const TokenLogProbs** out) const;
  size_t size() const { return entries_.size(); }

 private:
  const TokenLogProbs* FindHashed(std::string_view token, uint64_t h) const;

  struct Entry {
    std::string Token;
    TokenLogProbs Probs;
  };
  std::vector<Entry> entries_;
  // 0 = empty; otherwise the hash's upper half and the entry index + 1.
  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
};

// The statistical model, decoded from the blob of the latest "bayes" model.
struct BayesModel {
  double LogPriorSpam = 0;
  double LogPriorHam = 0;
  TokenTable Tokens;
  double DefaultLogProbSpam = 0;
  double DefaultLogProbHam = 0;

  double SpamLogProb(std::string_view token) const;
  double HamLogProb(std::string_view token) const;
};

// Decodes a model blob (one JSON object); errors read "unmarshal bayes blob: ...".
base::Result<BayesModel> DecodeBayesModel(std::string_view blob);

// Lower-cased maximal runs of Unicode letters and digits of at least two code points.
std::vector<std::string> Tokenize(std::string_view text);
// The same tokens, in order, handed to f without a copy each.
void ForEachToken(std::string_view text, const std::function<void(std::string_view)>& f);
// The same for a text that is lower-cased already: no copy of it is made.
void ForEachLoweredToken(std::string_view lower, const std::function<void(std::string_view)>& f);
// The same, asking go_on before each stretch of about 64 KiB of text: false
// stops the tokenizing, and the answer is false.
bool ForEachLoweredToken(std::string_view lower, const std::function<void(std::string_view)>& f,
                         const std::function<bool()>& go_on);

// 10 x (1 - e^(-0.23 x sum)), limited to 0..10.
double Saturate(double sum);

// Probability of spam from the two log scores; 0.5 when both vanish.
double SoftmaxSpam(double s, double h);

// Texts the components work on.
std::string BayesText(const domain::Message& msg);
// BayesText lower-cased: the rule environment's body, built in one string
// when there is no environment to take it from.
std::string LoweredBayesText(const domain::Message& msg);
// The embedding's text is domain::EmbeddingText, the one training stores.

// C's %.2g (two significant digits, exponent form when shorter: 1.5e+02).
std::string FormatG2(double v);

struct Options {
  std::shared_ptr<ports::Logger> Logger;
  std::shared_ptr<ports::Recorder> Recorder;
  // Messages scored at once; 0: as many as the processor runs threads.
  size_t ScoringWidth = 0;
  // Signatures a model proposed that are loaded, the first by name.
  int64_t MaxModelRules = 50;
};
using Option = std::function<void(Options&)>;

// The logger; none logs nothing.
Option WithLogger(std::shared_ptr<ports::Logger> logger);
// The recorder; none keeps the current one.
Option WithRecorder(std::shared_ptr<ports::Recorder> recorder);
// How many messages are scored at once (0: one per processor thread); the
// others wait their turn in the order they came, holding only the message.
Option WithScoringWidth(size_t width);
// How many signatures a model proposed are loaded at most (the first by
// name; the others left out with one warning); 0 or less loads none.
Option WithMaxModelRules(int64_t n);

// One enabled signature and its compiled rule.
struct CompiledSig {
  domain::Signature Sig;
  std::shared_ptr<const expr::Program> Program;
};

// Signatures and model as loaded by one reload; never changed afterwards.
struct Artifacts {
  std::vector<CompiledSig> Sigs;
  std::optional<BayesModel> Bayes;
  // Some rule may read the recipient: the rules then run once per recipient.
  bool RulesReadRecipient = false;
  // The rules' fixed patterns on each text, matched in one pass per message.
  std::shared_ptr<const expr::PatternSet> Patterns;
};

class Service final : public ports::Classifier {
 public:
  // Every collaborator may be none. Makes no repository call.
  Service(std::shared_ptr<ports::SignatureRepo> sigs, std::shared_ptr<ports::ModelRepo> models,
          std::shared_ptr<ports::EmbeddingRepo> embeds, std::shared_ptr<ports::EmbeddingProvider> embed_p,
          config::PolicyConfig cfg, const std::vector<Option>& opts = {});

  // Loads the enabled signatures and the latest model into a new snapshot and
  // swaps it in; a listing or model-read error keeps the current one.
  base::Status Reload(const base::Context& ctx) override;
  // Scores once the message's turn has come (see WithScoringWidth). Fails
  // when the context ends before the turn comes, when the turn would come
  // too late to leave scoring the time it has been taking, and when the
  // context ends before every rule has run: a score of some rules only is
  // no score.
  base::Result<domain::ClassifierScore> Score(const base::Context& ctx, const domain::Message& msg) override;
  // The statistical and embedding components and the rule environment once
  // per message; the rules again for each recipient only when one reads it.
  std::vector<base::Result<domain::ClassifierScore>> ScoreForRecipients(
      const base::Context& ctx, domain::Message& msg, const std::vector<std::string>& recipients) override;
  // True once a reload has swapped a snapshot in.
  bool Ready() const;

  const classifier::Weights& Weights() const { return weights_; }
  size_t ScoringWidth() const { return turns_->Width(); }
  bool EmbedExternal() const { return embed_external_; }

 private:
  struct Part {
    double Score = 0;
    std::vector<std::string> Reasons;
  };

  // What a message scores apart from its recipient, and the rules' part.
  struct Parts;

  std::shared_ptr<const Artifacts> Snapshot() const;
  base::Result<Parts> ScoreParts(const Artifacts& art, const base::Context& ctx, const domain::Message& msg);
  domain::ClassifierScore Combine(const Parts& parts) const;
  base::Result<Part> ScoreRules(const Artifacts& art, const expr::Env& env, expr::PatternMemo* memo,
                                const base::Context& ctx) const;
  // A turn for scoring msg, given up when the time left cannot cover what
  // scoring it is expected to take.
  base::Result<base::TurnQueue::Turn> TakeTurn(const base::Context& ctx, const domain::Message& msg) const;
  // Stopped with ctx's error once ctx ends.
  base::Result<Part> ScoreBayes(const BayesModel& model, std::string_view lowered_text, const base::Context& ctx) const;
  // A model-proposed rule that went over its own bound on a message: a
  // warning, at most once per StepWarnEvery, that counts the stops it did
  // not log.
  void WarnStepLimit(const domain::Signature& sig, uint64_t steps, uint64_t elements, uint64_t weight) const;
  static constexpr std::chrono::nanoseconds StepWarnEvery = std::chrono::minutes(1);
  base::Result<Part> ScoreEmbedding(const base::Context& ctx, const domain::Message& msg) const;

  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) const {
    if (log_) log_->Warnf(f, std::forward<A>(a)...);
  }

  std::shared_ptr<ports::SignatureRepo> sigs_;
  std::shared_ptr<ports::ModelRepo> models_;
  std::shared_ptr<ports::EmbeddingRepo> embeds_;
  std::shared_ptr<ports::EmbeddingProvider> embed_p_;
  config::PolicyConfig cfg_;
  std::shared_ptr<ports::Logger> log_;
  std::shared_ptr<ports::Recorder> rec_;
  classifier::Weights weights_;
  int64_t nearest_k_ = 5;
  int64_t max_model_rules_ = 50;
  bool embed_external_ = false;

  // Scoring holds the message's lowered text and token work: turns keep
  // that to a few messages at a time however many connections deliver.
  std::unique_ptr<base::TurnQueue> turns_;
  // Recent rule and statistical work per KiB of message text, a moving
  // average in nanoseconds: what a message's turn must leave it.
  std::atomic<double> ns_per_kib_{0};
  // When the last sample came (steady-clock ticks, 0: none). Only scored
  // messages give samples, so an estimate that refuses every message would
  // never be corrected: past EstimateFresh without a sample it halves every
  // EstimateHalfLife, until a message is let through and measured again.
  std::atomic<int64_t> sampled_at_{0};
  static constexpr std::chrono::nanoseconds EstimateFresh = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds EstimateHalfLife = std::chrono::seconds(1);
  // The estimate in force at `now`.
  double NsPerKiB(std::chrono::steady_clock::time_point now) const;

  mutable base::Throttle step_warn_{StepWarnEvery};

  mutable base::SharedMutex mu_;
  std::shared_ptr<const Artifacts> art_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<Service> New(std::shared_ptr<ports::SignatureRepo> sigs, std::shared_ptr<ports::ModelRepo> models,
                             std::shared_ptr<ports::EmbeddingRepo> embeds,
                             std::shared_ptr<ports::EmbeddingProvider> embed_p, config::PolicyConfig cfg,
                             const std::vector<Option>& opts = {});

}  // namespace quorvane::classifier
