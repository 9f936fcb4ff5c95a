#pragma once
// The registry-backed recorder: the program's fourteen metrics in a private
// registry, served with a health and a readiness answer over HTTP.
//
// A daemon serving it on its own server, with a graceful stop:
//   auto m = metrics::New();
//   http::Server srv(m->Handler(), metrics::ServerOptions());
//   std::thread task([&] {
//     log->Infof("metrics: listening on {}", addr);
//     if (auto st = srv.ListenAndServe(addr); !st) log->Errorf("metrics: server error: {}", st.error().Text());
//   });
//   ...
//   srv.Shutdown(std::chrono::seconds(5));  // stops accepting, lets requests in flight finish
//   task.join();

#include <memory>
#include <string>
#include <string_view>

#include "domain/domain.hpp"
#include "http/http.hpp"
#include "http/server.hpp"
#include "ports/recorder.hpp"

namespace quorvane::ports {
class Logger;
}

namespace quorvane::metrics {

class Metrics final : public ports::Recorder {
 public:
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void ClassifierScore(double score) override;
  void Decision(std::string_view stage, std::string_view action) override;
  void Greylist(std::string_view outcome) override;
  void LLMCall(std::string_view provider, std::string_view outcome) override;
  void LLMCost(std::string_view provider, double amount) override;
  void LLMLatency(std::string_view provider, base::Duration d) override;
  void ReputationLookup(std::string_view verdict) override;
  void StageError(std::string_view stage) override;
  void StoreOp(std::string_view op, std::string_view result) override;

  // One finished training run: its result, its counts and its duration.
  void TrainingRun(const domain::TrainingStats& stats);

  // "/metrics" (the text exposition), "/health" and "/ready" ("OK"), for any
  // method; every other path gets a plain 404. The handler keeps the registry
  // alive.
  http::Handler Handler() const;

  // The text exposition that "/metrics" answers.
  std::string Exposition() const;

  // Serves Handler on the address with ServerOptions() in a background
  // thread and returns at once. A listener that cannot be opened is logged at
  // error level (when a logger is given) and the server then serves nothing;
  // shut it down as usual.
  std::unique_ptr<http::Server> StartServer(std::string_view address,
                                            const std::shared_ptr<ports::Logger>& logger) const;

 private:
  struct Impl;
  friend std::shared_ptr<Metrics> New();
  Metrics();
  std::shared_ptr<Impl> impl_;
};

// A private registry with the fourteen metrics and the process collector.
std::shared_ptr<Metrics> New();

// The metrics server's timeouts: 5 s to read a request's headers, 10 s to
// read a request, 10 s to write an answer.
http::ServerOptions ServerOptions();

}  // namespace quorvane::metrics
