#pragma once
// What a model may store: the checks a signature proposed by the language
// model passes before a training pass stores it. Every message the milter
// scans pays for every stored rule, and a rule that matches good mail holds
// it, so a proposal must match what it was proposed for, cost little on any
// message and match no mail known to be good.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "classifier/expr/expr.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace quorvane::training {

// The highest weight a proposed signature may carry: the top of the score's
// range, so that no single proposal can decide a message alone.
inline constexpr double MaxProposedWeight = 10;
// Why a proposed signature must not be stored, judged on the proposal alone
// (a weight that is negative, above MaxProposedWeight or not a finite
// number, an expression that does not compile, one that reads the
// connection, the envelope, the clock or a header field added in transit,
// one whose pattern is built when it runs, one that can match without a text
// particular to spam), or its compiled rule.
base::Result<std::shared_ptr<const classifier::expr::Program>> CompileProposal(const domain::Signature& sig);

// Ordinary mail no proposal may match, whether or not any ham is known, and
// whose texts are not particular to any spam: notes, replies, receipts,
// newsletters, list posts, notifications and the like, each with the
// envelope, connection and header fields of real mail, both as a folder
// holds it (decoded) and as the milter receives it (the raw body).
struct OrdinaryMessage {
  std::string What;  // for the log: "a short personal note as the milter receives it"
  domain::Message Message;
};
const std::vector<OrdinaryMessage>& OrdinaryMail();

// The signatures proposed during one pass, kept until the pass has seen
// every sample; each drop is logged with its reason.
class Proposals {
 public:
  // max_per_answer: how many signatures of one answer are looked at; the
  // rest are dropped with one warning. max_per_pass: how many of those that
  // pass every check are handed back; likewise. 0 or less keeps none.
  Proposals(std::shared_ptr<ports::Logger> log, int64_t max_per_answer, int64_t max_per_pass);

  // Keeps those of an answer's signatures, up to the cap, that compile and
  // match the sample they were proposed for within its budget; the answer is
  // cut to the cap before anything is compiled. Source names the sample in
  // the log; now stamps the kept signatures. Stops when ctx ends.
  void Consider(const base::Context& ctx, const std::vector<domain::Signature>& sigs, const domain::Message& sample,
                std::string_view source, base::Time now);

  // Checks the kept proposals on an empty message, on ordinary mail, on every
  // sample of the corpus and on the stored messages (when messages is given),
  // and hands back those that pass, in the order they were proposed, up to
  // the pass's cap; none when ctx ends before the checks are done. A listing
  // of stored messages that fails adds one to errors and keeps nothing. The
  // set is empty afterwards.
  std::vector<domain::Signature> Check(const base::Context& ctx, const std::vector<domain::TrainingSample>& corpus,
                                       ports::MessageRepo* messages, int64_t& errors);

 private:
  struct Kept {
    domain::Signature Sig;
    std::shared_ptr<const classifier::expr::Program> Program;
  };

  std::shared_ptr<ports::Logger> log_;
  int64_t max_per_answer_;
  int64_t max_per_pass_;
  std::vector<Kept> kept_;
};

}  // namespace quorvane::training
