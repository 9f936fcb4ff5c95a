#pragma once
// In-process fakes of the ports a milter session talks to.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "milter/handler.hpp"
#include "ports/ports.hpp"
#include "support/capture.hpp"

namespace quorvane::milter::testing {

namespace d = domain;
using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

inline ports::Evaluation ok(std::string action, std::string verdict = "unknown", double score = 0,
                            std::string reason = {}) {
  ports::Evaluation ev;
  ev.action = action;
  ev.decision.Action = std::move(action);
  ev.decision.Verdict = std::move(verdict);
  ev.decision.Score = score;
  ev.decision.ReasonText = std::move(reason);
  return ev;
}

inline ports::Evaluation failed(std::string cause) {
  ports::Evaluation ev = ok("tempfail");
  ev.error = base::Error(std::move(cause));
  return ev;
}

class FakePolicy final : public ports::PolicyEngine {
 public:
  std::function<ports::Evaluation(const d::Envelope&)> mail = [](const d::Envelope&) { return ok("accept"); };
  std::function<ports::Evaluation(const d::Envelope&)> rcpt = [](const d::Envelope&) { return ok("accept"); };
  std::function<ports::Evaluation(const d::Message&)> message = [](const d::Message&) { return ok("accept"); };

  ports::Evaluation EvaluateMail(const base::Context& ctx, const d::Envelope& env) override {
    std::lock_guard lk(mu_);
    mails.push_back(env);
    deadlines.push_back(ctx.remaining());
    return mail(env);
  }
  ports::Evaluation EvaluateRcpt(const base::Context& ctx, const d::Envelope& env, base::Time) override {
    std::lock_guard lk(mu_);
    rcpts.push_back(env);
    deadlines.push_back(ctx.remaining());
    return rcpt(env);
  }
  ports::Evaluation EvaluateMessage(const base::Context& ctx, const d::Message& msg) override {
    std::lock_guard lk(mu_);
    messages.push_back(msg);
    deadlines.push_back(ctx.remaining());
    return message(msg);
  }

  std::vector<d::Envelope> mails, rcpts;
  std::vector<d::Message> messages;
  std::vector<std::optional<std::chrono::nanoseconds>> deadlines;

 private:
  std::mutex mu_;
};

// Records the modification requests of one end of message.
class FakeModifier final : public Modifier {
 public:
  std::map<std::string, std::string> macros;
  std::vector<std::string> ops;  // "add Name: value", "change 1 Subject: v", "insert 0 Subject: v", "quarantine r"
  std::map<std::string, bool> failing;  // op kind ("add", "change", "insert", "quarantine") -> fails

  std::string Macro(std::string_view name) const override {
    auto it = macros.find(std::string(name));
    return it == macros.end() ? std::string() : it->second;
  }
  base::Status AddHeader(std::string_view n, std::string_view v) override {
    return op("add", "add " + std::string(n) + ": " + std::string(v));
  }
  base::Status ChangeHeader(uint32_t i, std::string_view n, std::string_view v) override {
    return op("change", "change " + std::to_string(i) + " " + std::string(n) + ": " + std::string(v));
  }
  base::Status InsertHeader(uint32_t i, std::string_view n, std::string_view v) override {
    return op("insert", "insert " + std::to_string(i) + " " + std::string(n) + ": " + std::string(v));
  }
  base::Status Quarantine(std::string_view r) override { return op("quarantine", "quarantine " + std::string(r)); }

 private:
  base::Status op(const std::string& kind, std::string text) {
    if (failing[kind]) return base::fail("broken pipe");
    ops.push_back(std::move(text));
    return {};
  }
};

}  // namespace quorvane::milter::testing
