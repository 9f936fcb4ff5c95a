// The milter daemon: start-up, serving and the ordered shutdown.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory_return.hpp"
#include "base/scope.hpp"
#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/signals.hpp"
#include "cmd/wiring/wiring.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "milter/server.hpp"

namespace quorvane::cmd {

namespace {

constexpr auto MetricsDrain = std::chrono::seconds(5);
// How often the heap is looked at to give a burst's freed bodies back.
constexpr auto MemoryReturnPeriod = std::chrono::seconds(1);

// Message bodies and their lower-cased copies are the daemon's large blocks,
// allocated and freed by one thread per connection. glibc gives threads up to
// eight arenas per core, and a block freed in one arena is reused only by the
// threads of that arena, so with many connections receiving bodies each arena
// kept its own peak resident and the daemon held about twice the bodies in
// flight. One arena per processor thread (as many as score at once) lets a
// freed body serve the next one.
int ArenaCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// What lies free at the top of an arena other than the first goes back only
// when a free finds it above the trim threshold (a trim of the whole heap
// does not reach it), and glibc raises that threshold with every large block
// it unmaps, up to 64 MiB: each arena then kept tens of MiB of a burst for
// good. A fixed threshold keeps that bounded; large blocks up to the highest
// threshold glibc would set still come from the arenas, reused rather than
// mapped and faulted in for every message.
constexpr int MmapThreshold = 32 << 20;
constexpr int TrimThreshold = 8 << 20;

// Steps from the metrics registry to the end of serving. Every object and
// thread made here is gone when it returns: the metrics server has drained
// (at most MetricsDrain) and its threads are joined on every way out.
base::Status ServeMilter(const SignalWatch& watch, const std::shared_ptr<store::Store>& st,
                         const std::shared_ptr<ports::Logger>& logger, const config::Config& cfg) {
  const base::Context& ctx = watch.Context();
  std::shared_ptr<metrics::Metrics> registry = metrics::New();

  auto engine = NewPolicyEngine(ctx, st, logger, registry, cfg);
  if (!engine) return base::FailWrap(engine.error(), "milter");

  milter::Server server(std::move(*engine), milter::SettingsFrom(cfg.Milter), logger);
  server.SetSubjectPrefix(cfg.Policy.SubjectTagPrefix);
  server.SetRecorder(registry);

  // The metrics server is stopped when the signal context ends, or when
  // serving fails and this function leaves early.
  auto run = base::Context::WithCancel(ctx);
  const base::Context run_ctx = run.first;
  const base::CancelFunc stop_run = run.second;
  http::Server metrics_server(registry->Handler(), metrics::ServerOptions());
  const std::string metrics_addr = cfg.Metrics.Listen;

  std::thread metrics_thread;
  std::thread shutdown_watcher;
  base::ScopeExit join_all([&] {
    stop_run();
    if (shutdown_watcher.joinable()) shutdown_watcher.join();
    if (metrics_thread.joinable()) metrics_thread.join();
  });

  metrics_thread = std::thread([&metrics_server, &logger, metrics_addr, run_ctx = run_ctx] {
    logger->Infof("metrics: listening on {}", metrics_addr);
    base::Status served = metrics_server.Listen(metrics_addr);
    if (served) served = metrics_server.Serve();
    // A server stopped by the shutdown watcher ends without complaint, even
    // when the stop came before it got to serve.
    if (!served && !run_ctx.Done()) logger->Errorf("metrics: server error: {}", served.error().Text());
  });
  shutdown_watcher = std::thread([&metrics_server, run_ctx = run_ctx] {
    run_ctx.Wait();
    (void)metrics_server.Shutdown(MetricsDrain);
  });

  // The bodies of a burst freed in the arenas go back once the load falls.
  base::MemoryReturner memory_return(run_ctx, MemoryReturnPeriod);

  logger->Infof("milter: listening on {} {} (fail_mode={})", cfg.Milter.Network, cfg.Milter.Address,
                cfg.Milter.FailMode);
  base::Status served = server.Serve(ctx);
  if (!served) return base::FailWrap(served.error(), "milter: serve");
  // Serving ended with the signal: wait for the metrics drain.
  return {};
}

base::Status RunMilter(const Globals& g) {
  ::mallopt(M_ARENA_MAX, ArenaCount());
  ::mallopt(M_MMAP_THRESHOLD, MmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, TrimThreshold);
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = loaded->Cfg;
  std::shared_ptr<ports::Logger> logger = cmd::NewLogger(loaded->Log);

  auto opened = OpenStore("milter", cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  base::ScopeExit close_store([&] { (void)st->Close(); });

  auto watch = SignalWatch::Start(base::Context::Background());
  if (!watch) return base::FailWrap(watch.error(), "milter");
  // Declared after close_store, so on an early return it is released first.
  base::ScopeExit release_watch([&] { (*watch)->Release(); });

  if (auto served = ServeMilter(**watch, st, logger, cfg); !served) return served;

  logger->Infof("milter: shut down cleanly");
  return {};
}

std::unique_ptr<cli::Command> NewMilterCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("milter", "Run the milter daemon (hot path)");
  cmd->Run = [&g](cli::Command&, const std::vector<std::string>&) { return RunMilter(g); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::milter, NewMilterCmd)

}  // namespace quorvane::cmd
