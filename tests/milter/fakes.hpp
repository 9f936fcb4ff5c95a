/*
 * Test helpers for the milter layer: builders for protocol payload bytes, constructors for policy
 * Evaluations, and two recording fakes. FakePolicy stores each envelope, message and remaining
 * deadline it is given, then answers through replaceable callbacks. FakeModifier turns each header
 * or quarantine request into a line of text and can be set to fail by request kind.
 */
#pragma once
// In-process fakes of the ports a milter session talks to.

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "milter/codec.hpp"
#include "milter/handler.hpp"
#include "ports/ports.hpp"
#include "support/capture.hpp"
#include "support/enums.hpp"

namespace quorvane::milter::testing {

namespace d = domain;
using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

// A 32-bit number in network order, as the protocol writes it.
inline std::string U32(uint32_t v) {
  // PutU32 appends the four bytes; U32(7) gives 00 00 00 07.
  std::string s;
  PutU32(s, v);
  return s;
}

// NUL-terminated strings one after the other, as in macro and header packets.
inline std::string Cstrs(std::initializer_list<std::string> parts) {
  std::string s;
  // Every part, including the last, gets its own NUL, so Cstrs({"Subject", "x"}) is
  // "Subject\0x\0", ten bytes. An empty list gives an empty string.
  for (auto& p : parts) s += p + '\0';
  return s;
}

// Builds an Evaluation with no Error set; action and verdict names go through qvtest::As.
inline ports::Evaluation Ok(std::string action, std::string verdict = "unknown", double score = 0,
                            std::string reason = {}) {
  ports::Evaluation ev;
  ev.Decision.Action = qvtest::As<d::Action>(action);
  ev.Decision.Verdict = qvtest::As<d::Verdict>(verdict);
  ev.Decision.Score = score;
  ev.Decision.ReasonText = std::move(reason);
  return ev;
}

// Carries both a tempfail decision and an Error, so code under test sees the failure together with
// the decision it would fall back to.
inline ports::Evaluation Failed(std::string cause) {
  ports::Evaluation ev = Ok("tempfail");
  ev.Error = base::Error(std::move(cause));
  return ev;
}

class FakePolicy final : public ports::PolicyEngine {
 public:
  // Each stage accepts by default; tests assign a lambda to script a different answer.
  std::function<ports::Evaluation(const d::Envelope&)> Mail = [](const d::Envelope&) { return Ok("accept"); };
  std::function<ports::Evaluation(const d::Envelope&)> Rcpt = [](const d::Envelope&) { return Ok("accept"); };
  std::function<ports::Evaluation(const d::Message&)> Message = [](const d::Message&) { return Ok("accept"); };

  // Records the envelope and ctx.Remaining() under mu_ before calling the callback. The callback
  // also runs with the lock held. Deadlines is shared by all three stages, in call order.
  ports::Evaluation EvaluateMail(const base::Context& ctx, const d::Envelope& env) override {
    std::lock_guard lk(mu_);
    Mails.push_back(env);
    Deadlines.push_back(ctx.Remaining());
    return Mail(env);
  }
  ports::Evaluation EvaluateRcpt(const base::Context& ctx, const d::Envelope& env, base::Time) override {
    std::lock_guard lk(mu_);
    Rcpts.push_back(env);
    Deadlines.push_back(ctx.Remaining());
    return Rcpt(env);
  }
  ports::Evaluation EvaluateMessage(const base::Context& ctx, const d::Message& msg) override {
    std::lock_guard lk(mu_);
    Messages.push_back(msg);
    Deadlines.push_back(ctx.Remaining());
    return Message(msg);
  }

  // Public and read without mu_, so inspect them only after the calls being checked have returned.
  std::vector<d::Envelope> Mails, Rcpts;
  std::vector<d::Message> Messages;
  std::vector<std::optional<std::chrono::nanoseconds>> Deadlines;

 private:
  std::mutex mu_;
};

// Records the modification requests of one end of message.
class FakeModifier final : public Modifier {
 public:
  std::map<std::string, std::string> Macros;
  std::vector<std::string> Ops;  // "add Name: value", "change 1 Subject: v", "insert 0 Subject: v", "quarantine r"
  // Op reads this with operator[], which inserts false for an unseen kind, so only kinds set to
  // true fail.
  std::map<std::string, bool> Failing;  // op kind ("add", "change", "insert", "quarantine") -> fails

  std::string Macro(std::string_view name) const override {
    auto it = Macros.find(std::string(name));
    return it == Macros.end() ? std::string() : it->second;
  }
  base::Status AddHeader(std::string_view n, std::string_view v) override {
    return Op("add", "add " + std::string(n) + ": " + std::string(v));
  }
  base::Status ChangeHeader(uint32_t i, std::string_view n, std::string_view v) override {
    return Op("change", "change " + std::to_string(i) + " " + std::string(n) + ": " + std::string(v));
  }
  base::Status InsertHeader(uint32_t i, std::string_view n, std::string_view v) override {
    return Op("insert", "insert " + std::to_string(i) + " " + std::string(n) + ": " + std::string(v));
  }
  base::Status Quarantine(std::string_view r) override { return Op("quarantine", "quarantine " + std::string(r)); }

 private:
  base::Status Op(const std::string& kind, std::string text) {
    // A failing request is returned as an error and is not added to Ops.
    if (Failing[kind]) return base::Fail("broken pipe");
    Ops.push_back(std::move(text));
    return {};
  }
};

}  // namespace quorvane::milter::testing
