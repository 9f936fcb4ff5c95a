/*
 * Keeps every log line and metrics event it receives in memory so tests can inspect them
 * afterwards. Each object guards its lists with one mutex, taken by every write and every read, so
 * the component under test may report from several threads while the test reads. Readers return
 * copies taken under the lock, so later events never change a result already read. Clear empties
 * everything and, on the recorder, also resets the running call count.
 */
#include "support/capture.hpp"

namespace qvtest {

using quorvane::ports::LogLevel;

void CaptureLogger::Log(LogLevel level, std::string_view msg) {
  std::lock_guard lk(mu_);
  // The message is copied into an owned string because the view need not outlive the call.
  lines_.emplace_back(level, std::string(msg));
}

std::vector<CaptureLogger::Line> CaptureLogger::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> CaptureLogger::At(LogLevel level) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // Filters in insertion order: Warn "a", Info "b", Warn "c" give {"a", "c"} for Warn; a level
  // never logged gives an empty vector.
  for (const auto& [lv, msg] : lines_)
    if (lv == level) out.push_back(msg);
  return out;
}

void CaptureLogger::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

void CaptureRecorder::ClassifierScore(double score) {
  std::lock_guard lk(mu_);
  // Every recording method bumps calls_ before storing, so Calls counts events of all kinds
  // together, including those whose payload is only partly kept.
  ++calls_;
  scores_.push_back(score);
}

void CaptureRecorder::Decision(std::string_view stage, std::string_view action) {
  std::lock_guard lk(mu_);
  ++calls_;
  // Stage and action are joined with a slash, so Decision("scan", "drop") is stored as
  // "scan/drop", the form tests compare against.
  decisions_.push_back(std::string(stage) + "/" + std::string(action));
}

void CaptureRecorder::Greylist(std::string_view outcome) {
  std::lock_guard lk(mu_);
  ++calls_;
  // operator[] inserts a zero count for a new outcome before the increment, so the first report of
  // an outcome gives 1.
  ++greylist_[std::string(outcome)];
}

void CaptureRecorder::LLMCall(std::string_view provider, std::string_view outcome) {
  std::lock_guard lk(mu_);
  ++calls_;
  llm_calls_.push_back(std::string(provider) + "/" + std::string(outcome));
}

void CaptureRecorder::LLMCost(std::string_view provider, double) {
  std::lock_guard lk(mu_);
  ++calls_;
  // Only the provider is kept and the amount is ignored, so tests can check which provider
  // reported a cost and how often, not the value.
  llm_costs_.emplace_back(provider);
}

void CaptureRecorder::LLMLatency(std::string_view provider, quorvane::base::Duration) {
  std::lock_guard lk(mu_);
  ++calls_;
  llm_latencies_.emplace_back(provider);
}

std::vector<std::string> CaptureRecorder::LLMCalls() const {
  std::lock_guard lk(mu_);
  return llm_calls_;
}

std::vector<std::string> CaptureRecorder::LLMLatencies() const {
  std::lock_guard lk(mu_);
  return llm_latencies_;
}

std::vector<std::string> CaptureRecorder::LLMCosts() const {
  std::lock_guard lk(mu_);
  return llm_costs_;
}

void CaptureRecorder::ReputationLookup(std::string_view verdict) {
  std::lock_guard lk(mu_);
  ++calls_;
  lookups_.emplace_back(verdict);
}

void CaptureRecorder::StageError(std::string_view stage) {
  std::lock_guard lk(mu_);
  ++calls_;
  stage_errors_.emplace_back(stage);
}

void CaptureRecorder::StoreOp(std::string_view op, std::string_view result) {
  std::lock_guard lk(mu_);
  ++calls_;
  store_ops_.push_back(std::string(op) + "/" + std::string(result));
}

std::vector<std::string> CaptureRecorder::StoreOps() const {
  std::lock_guard lk(mu_);
  return store_ops_;
}

std::vector<double> CaptureRecorder::Scores() const {
  std::lock_guard lk(mu_);
  return scores_;
}

std::vector<std::string> CaptureRecorder::Decisions() const {
  std::lock_guard lk(mu_);
  return decisions_;
}

std::vector<std::string> CaptureRecorder::StageErrors() const {
  std::lock_guard lk(mu_);
  return stage_errors_;
}

std::vector<std::string> CaptureRecorder::Lookups() const {
  std::lock_guard lk(mu_);
  return lookups_;
}

std::map<std::string, int> CaptureRecorder::GreylistOutcomes() const {
  std::lock_guard lk(mu_);
  return greylist_;
}

int CaptureRecorder::GreylistCount(const std::string& outcome) const {
  std::lock_guard lk(mu_);
  auto it = greylist_.find(outcome);
  // find keeps the map unchanged in this const method; an outcome never counted reads as 0.
  return it == greylist_.end() ? 0 : it->second;
}

int CaptureRecorder::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void CaptureRecorder::Clear() {
  std::lock_guard lk(mu_);
  scores_.clear();
  decisions_.clear();
  stage_errors_.clear();
  lookups_.clear();
  greylist_.clear();
  llm_calls_.clear();
  llm_latencies_.clear();
  llm_costs_.clear();
  store_ops_.clear();
  // calls_ is reset with the lists so that Calls after Clear counts only new events.
  calls_ = 0;
}

}  // namespace qvtest
