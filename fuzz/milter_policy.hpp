/*
 * Answers the milter fuzz targets with outcomes taken only from the lengths of envelope and
 * message fields, so the fuzz input alone chooses every action, verdict, score and error. The mail
 * and recipient stages index a four-entry action table; the message stage indexes every Action
 * value and derives a score. Each outcome carries reason text with a non-ASCII character and line
 * breaks.
 */
#pragma once
// The policy the milter fuzz targets serve with: it decides from what it is
// given, so every answer and every end-of-message path is reachable.

#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace qvfuzz {

using namespace quorvane;

inline ports::Evaluation Outcome(domain::Action action, double score) {
  ports::Evaluation ev;
  ev.Decision.Action = action;
  ev.Decision.Verdict = domain::Verdict::Unknown;
  ev.Decision.Score = score;
  ev.Decision.ReasonText = "fuzz \u2192 reason \r\n with breaks";
  return ev;
}

class ByteDrivenPolicy final : public ports::PolicyEngine {
 public:
  ports::Evaluation EvaluateMail(const base::Context&, const domain::Envelope& env) override {
    return Pick(env.MailFrom.size());
  }
  ports::Evaluation EvaluateRcpt(const base::Context&, const domain::Envelope& env, base::Time) override {
    auto ev = Pick(env.Recipient.size());
    // A recipient of length 10 gives 10 % 7 = 3, so its verdict becomes Allow.
    if (env.Recipient.size() % 7 == 3) ev.Decision.Verdict = domain::Verdict::Allow;
    return ev;
  }
  ports::Evaluation EvaluateMessage(const base::Context&, const domain::Message& msg) override {
    const auto actions = domain::Values<domain::Action>();
    // A Raw of 1234 bytes gives a score of 234 / 10 = 23.4.
    auto ev =
        Outcome(actions[(msg.Raw.size() + msg.Headers.size()) % actions.size()], double(msg.Raw.size() % 1000) / 10);
    if (msg.Subject.size() % 11 == 5) ev.Error = base::Error("fuzz failure");
    return ev;
  }

 private:
  static ports::Evaluation Pick(size_t n) {
    using domain::Action;
    // Accept appears twice, so lengths with n % 4 equal to 0 or 3 both accept.
    static constexpr Action ActionList[] = {Action::Accept, Action::Reject, Action::Tempfail, Action::Accept};
    return Outcome(ActionList[n % 4], 0);
  }
};

}  // namespace qvfuzz
