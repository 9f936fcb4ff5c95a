#include "training/proposals.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "training/training.hpp"

namespace quorvane::training {

namespace d = domain;
namespace ex = classifier::expr;

namespace {

// A name or text a model proposed, short enough for a log line.
std::string Named(std::string_view s) {
  return base::Quote(base::Excerpt(s));
}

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

base::Result<std::shared_ptr<const ex::Program>> CompileProposal(const d::Signature& sig) {
  // A rule of negative weight can only let mail through that would be held;
  // one above the score's range would hold mail on its own.
  if (!std::isfinite(sig.Weight) || sig.Weight < 0 || sig.Weight > MaxProposedWeight) {
    return base::Fail(fmt::format("weight {} is not a number from 0 to {}", sig.Weight, MaxProposedWeight));
  }
  auto prog = ex::CompileSignature(sig.Expr);
  if (!prog) return base::Fail(base::Excerpt(prog.error().Text()));
  return std::move(*prog);
}

Proposals::Proposals(std::shared_ptr<ports::Logger> log, int64_t max_per_answer)
    : log_(std::move(log)), max_per_answer_(max_per_answer) {}

void Proposals::Consider(const std::vector<d::Signature>& sigs, const d::Message& sample, std::string_view source,
                         base::Time now) {
  // A rule that does not match what it was proposed from has no ground; one
  // that does is kept until every sample of the pass has been seen.
  std::optional<ex::Env> env;  // of the sample, built for the first proposal that needs it
  int64_t taken = 0, over = 0;
  for (d::Signature sig : sigs) {
    if (base::TrimSpace(sig.Expr).empty()) continue;
    if (taken >= max_per_answer_) {
      ++over;
      continue;
    }
    ++taken;
    auto prog = CompileProposal(sig);
    if (!prog) {
      log_->Warnf("training: dropping proposed signature {}: {}", Named(sig.Name), prog.error().Text());
      continue;
    }
    if (!env) env = ex::BuildEnv(sample);
    const uint64_t budget = ex::MachineRuleSteps(*env);
    auto r = ex::EvalWithin(**prog, *env, base::Context::Background(), nullptr, budget);
    if (r && *r == ex::Outcome::OverSteps) {
      log_->Warnf("training: dropping proposed signature {}: evaluation on its own sample takes more than {} steps",
                  Named(sig.Name), budget);
      continue;
    }
    if (!r || *r != ex::Outcome::Match) {
      log_->Warnf("training: dropping proposed signature {}: it does not match the sample it was proposed for",
                  Named(sig.Name));
      continue;
    }
    sig.Source = d::Source::Llm;
    if (sig.CreatedAt.IsZero()) sig.CreatedAt = now;
    sig.UpdatedAt = now;
    kept_.push_back(Kept{std::move(sig), std::move(*prog)});
  }
  if (over > 0) {
    log_->Warnf("training: dropping {} more proposed signature(s) for {}: one answer adds at most {}", over, source,
                max_per_answer_);
  }
}

std::vector<d::Signature> Proposals::Check(const base::Context& ctx, const std::vector<d::TrainingSample>& corpus,
                                           ports::MessageRepo* messages, int64_t& errors) {
  std::vector<Kept> kept = std::move(kept_);
  kept_.clear();
  if (kept.empty()) return {};
  if (auto e = ctx.Err()) {
    log_->Warnf("training: {} proposed signature(s) not stored: {}", kept.size(), e->Text());
    return {};
  }
  std::vector<std::string> dropped(kept.size());  // the reason, empty while kept
  size_t left = kept.size();
  // Every message the milter scans pays for every rule, and a rule that
  // matches mail known to be good would hold it: a proposal that is costly
  // on any message of the pass, or that matches a message known as ham or
  // one with nothing in it, is not stored.
  auto check = [&](const d::Message& msg, bool ham, std::string_view what) {
    const ex::Env env = ex::BuildEnv(msg);
    const uint64_t budget = ex::MachineRuleSteps(env);
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!dropped[i].empty()) continue;
      auto r = ex::EvalWithin(*kept[i].Program, env, base::Context::Background(), nullptr, budget);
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
  for (int64_t after = 0; left > 0 && messages;) {
    auto page = messages->ListAfter(ctx, after, StoredPage);
    if (!page) {
      log_->Warnf("training: checking proposed signatures against stored messages: {}", page.error().Text());
      errors++;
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

  std::vector<d::Signature> pass;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!dropped[i].empty()) {
      log_->Warnf("training: dropping proposed signature {}: {}", Named(kept[i].Sig.Name), dropped[i]);
      continue;
    }
    pass.push_back(std::move(kept[i].Sig));
  }
  return pass;
}

}  // namespace quorvane::training
