#pragma once
// Fakes of the logger and the metrics recorder that keep what they are given,
// safe to call from the threads of the component under test.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/recorder.hpp"
#include "ports/ports.hpp"

namespace qvtest {

class CaptureLogger final : public quorvane::ports::Logger {
 public:
  using Line = std::pair<quorvane::ports::LogLevel, std::string>;

  void Log(quorvane::ports::LogLevel level, std::string_view msg) override;

  std::vector<Line> Lines() const;
  // The messages of one level, in order.
  std::vector<std::string> At(quorvane::ports::LogLevel level) const;
  std::vector<std::string> Warnings() const { return At(quorvane::ports::LogLevel::Warn); }
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

class CaptureRecorder final : public quorvane::ports::Recorder {
 public:
  void ClassifierScore(double score) override;
  void Decision(std::string_view stage, std::string_view action) override;
  void Greylist(std::string_view outcome) override;
  void LLMCall(std::string_view provider, std::string_view outcome) override;
  void LLMCost(std::string_view provider, double amount) override;
  void LLMLatency(std::string_view provider, quorvane::base::Duration d) override;
  void ReputationLookup(std::string_view verdict) override;
  void StageError(std::string_view stage) override;
  void StoreOp(std::string_view op, std::string_view result) override;

  std::vector<double> Scores() const;
  // "stage/action", in order.
  std::vector<std::string> Decisions() const;
  std::vector<std::string> StageErrors() const;
  std::vector<std::string> Lookups() const;
  // How often each greylist outcome was counted.
  std::map<std::string, int> GreylistOutcomes() const;
  int GreylistCount(const std::string& outcome) const;
  // "provider/outcome" of each model call, in order.
  std::vector<std::string> LLMCalls() const;
  // The provider of each latency and cost report, in order.
  std::vector<std::string> LLMLatencies() const;
  std::vector<std::string> LLMCosts() const;
  // "op/result" of each repository operation counted, in order.
  std::vector<std::string> StoreOps() const;
  // Every call of any kind.
  int Calls() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<double> scores_;
  std::vector<std::string> decisions_, stage_errors_, lookups_;
  std::vector<std::string> llm_calls_, llm_latencies_, llm_costs_, store_ops_;
  std::map<std::string, int> greylist_;
  int calls_ = 0;
};

}  // namespace qvtest
