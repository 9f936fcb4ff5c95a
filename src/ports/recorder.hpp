/*
 * Declares the interface through which components report scores, decisions, LLM calls, lookups,
 * errors and store results, plus a recorder that ignores every report. NoRecorder hands out one
 * shared instance of that ignoring recorder, so a component can hold a recorder without checking
 * for null.
 */
#pragma once
// What components report about their work. No operation may fail or block.

#include <memory>
#include <string_view>

#include "base/time.hpp"

namespace quorvane::ports {

class Recorder {
 public:
  // Virtual, so deleting a derived recorder through a Recorder pointer runs the derived
  // destructor.
  virtual ~Recorder() = default;
  virtual void ClassifierScore(double score) = 0;
  virtual void Decision(std::string_view stage, std::string_view action) = 0;
  virtual void Greylist(std::string_view outcome) = 0;
  virtual void LLMCall(std::string_view provider, std::string_view outcome) = 0;
  virtual void LLMCost(std::string_view provider, double amount) = 0;
  virtual void LLMLatency(std::string_view provider, base::Duration d) = 0;
  virtual void ReputationLookup(std::string_view verdict) = 0;
  virtual void StageError(std::string_view stage) = 0;
  virtual void StoreOp(std::string_view op, std::string_view result) = 0;
};

// The do-nothing recorder, the default of every component.
class NopRecorder final : public Recorder {
 public:
  void ClassifierScore(double) override {}
  void Decision(std::string_view, std::string_view) override {}
  void Greylist(std::string_view) override {}
  void LLMCall(std::string_view, std::string_view) override {}
  void LLMCost(std::string_view, double) override {}
  void LLMLatency(std::string_view, base::Duration) override {}
  void ReputationLookup(std::string_view) override {}
  void StageError(std::string_view) override {}
  void StoreOp(std::string_view, std::string_view) override {}
};

inline std::shared_ptr<Recorder> NoRecorder() {
  // A function-local static is built once, thread-safely, and each call returns a copy of the same
  // pointer.
  static const std::shared_ptr<Recorder> nop = std::make_shared<NopRecorder>();
  return nop;
}

}  // namespace quorvane::ports
