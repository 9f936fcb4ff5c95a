// The web daemon: the operator API, the recipient portal and the HTML pages
// behind one HTTP server, with the ordered shutdown.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/scope.hpp"
#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/signals.hpp"
#include "cmd/wiring/wiring.hpp"
#include "http/mux.hpp"
#include "http/server.hpp"
#include "web/pages.hpp"

namespace quorvane::cmd {

namespace {

constexpr auto DefaultShutdownTimeout = std::chrono::seconds(5);
constexpr int64_t DefaultMaxConnections = 512;
constexpr int64_t DefaultMaxConnectionsPerClient = 64;
constexpr int64_t DefaultMaxPendingBodyBytes = int64_t{64} << 20;
constexpr auto DefaultIdleTimeout = std::chrono::seconds(5);
constexpr auto DefaultReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto DefaultReadTimeout = std::chrono::seconds(30);
// Nothing outside the API reads a request body; a few KiB keep clients'
// habits (an empty form, a stray body on a GET) working.
constexpr size_t OtherBodyBytes = 4u << 10;

bool UnderAPI(const http::Request& req) {
  return req.Path.starts_with("/api/");
}

http::ServerOptions WebServerOptions(const config::WebConfig& cfg, const std::shared_ptr<ports::Logger>& logger) {
  http::ServerOptions opts;
  auto or_default = [](base::Duration d, base::Duration fallback) {
    return std::chrono::duration_cast<http::ServerOptions::Dur>(d.count() > 0 ? d : fallback);
  };
  // How long a request's head, and the whole request, may take to arrive: a
  // client sending slowly holds its connection no longer.
  opts.ReadHeaderTimeout = or_default(cfg.ReadHeaderTimeout, DefaultReadHeaderTimeout);
  opts.ReadTimeout = or_default(cfg.ReadTimeout, DefaultReadTimeout);
  opts.WriteTimeout = std::chrono::seconds(30);
  opts.ErrorLog = [logger](std::string_view msg) { logger->Errorf("web: {}", msg); };
  opts.MaxConnections = static_cast<size_t>(cfg.MaxConnections > 0 ? cfg.MaxConnections : DefaultMaxConnections);
  opts.MaxConnectionsPerClient = static_cast<size_t>(cfg.MaxConnectionsPerClient > 0 ? cfg.MaxConnectionsPerClient
                                                                                     : DefaultMaxConnectionsPerClient);
  // What request bodies may hold together while they arrive and are handled.
  opts.MaxPendingBodyBytes =
      static_cast<size_t>(cfg.MaxPendingBodyBytes > 0 ? cfg.MaxPendingBodyBytes : DefaultMaxPendingBodyBytes);
  // Short: a kept-alive connection holds one of the connections above while
  // it does nothing, and a browser opens a new one at no cost.
  opts.IdleTimeout = or_default(cfg.IdleTimeout, DefaultIdleTimeout);
  // What each route can use: the API decodes at most its decoder's limit;
  // nothing is read beyond it, before routing or authentication.
  opts.BodyLimit = [](const http::Request& req) { return UnderAPI(req) ? api::MaxBodyBytes : OtherBodyBytes; };
  // The probes answer without a handler thread, so they answer while every
  // handler waits on a slow directory or database.
  opts.Inline = [](const http::Request& req) { return req.Path == "/health" || req.Path == "/ready"; };
  opts.Refusal = [](const http::Request& req, http::Response& res) {
    if (UnderAPI(req)) api::ShapeRefusal(res);
  };
  return opts;
}

// Serves until the signal context ends and the drain is over; when the
// drain's limit passes, stop_releases is called. The watcher thread is
// joined on every way out, so the server has stopped when this returns.
base::Status ServeWeb(const base::Context& ctx, const http::Handler& handler,
                      const std::shared_ptr<ports::Logger>& logger, const config::WebConfig& cfg,
                      const base::CancelFunc& stop_releases) {
  const std::string& listen = cfg.Listen;
  http::Server server(handler, WebServerOptions(cfg, logger));
  const base::Duration drain = cfg.ShutdownTimeout.count() > 0 ? cfg.ShutdownTimeout : DefaultShutdownTimeout;

  // The watcher also wakes when serving fails and this function leaves early.
  auto run = base::Context::WithCancel(ctx);
  const base::Context run_ctx = run.first;
  const base::CancelFunc stop_run = run.second;
  std::thread shutdown_watcher([&server, run_ctx, drain, stop_releases] {
    run_ctx.Wait();
    // A release waits for sendmail whatever its client does, so the server
    // cutting its request at the limit would not end it: it is stopped then.
    auto [limit, cancel_limit] = base::Context::WithTimeout(base::Context::Background(), drain);
    base::Registration at_limit = limit.OnDone(stop_releases);
    (void)server.Shutdown(drain);
    at_limit.Reset();
    cancel_limit();
  });
  base::ScopeExit join_watcher([&] {
    stop_run();
    shutdown_watcher.join();
  });

  logger->Infof("web: listening on {}", listen);
  base::Status served = server.ListenAndServe(listen);
  if (!served && !ctx.Done()) return base::FailWrap(served.error(), "web: serve");
  // Serving ended with the signal: join_watcher waits for the drain.
  return {};
}

base::Status RunWeb(const Globals& g) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = loaded->Cfg;
  std::shared_ptr<ports::Logger> logger = cmd::NewLogger(loaded->Log);

  auto opened = OpenStore("web", cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  base::ScopeExit close_store([&] { (void)st->Close(); });

  auto watch = SignalWatch::Start(base::Context::Background());
  if (!watch) return base::FailWrap(watch.error(), "web");
  // Declared after close_store, so on an early return it is released first.
  base::ScopeExit release_watch([&] { (*watch)->Release(); });
  const base::Context& ctx = (*watch)->Context();

  // Ends when the drain's limit has passed (see ServeWeb).
  auto [releases_stop, stop_releases] = base::Context::WithCancel(base::Context::Background());
  auto deps = NewAPIDeps(ctx, releases_stop, st, logger, cfg);
  if (!deps) return base::FailWrap(deps.error(), "web");

  std::shared_ptr<api::Server> srv = api::New(std::move(*deps), cfg.Web);
  // Declared after release_watch: the API closes before the watch goes.
  base::ScopeExit close_api([&] { srv->Close(); });

  auto pages = web::New();
  if (!pages) return base::FailWrap(pages.error(), "web: build UI");

  // One router for the API subtree and the two probes; every other path is a page.
  http::ServeMux mux;
  http::Handler router = srv->Router();
  mux.Handle("/api/", router);
  mux.Handle("/health", router);
  mux.Handle("/ready", router);
  mux.Handle("/", (*pages)->Handler());

  if (auto served = ServeWeb(ctx, mux.Handler(), logger, cfg.Web, stop_releases); !served) return served;

  logger->Infof("web: shut down cleanly");
  return {};
}

std::unique_ptr<cli::Command> NewWebCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("web", "Run the web control plane (operator console + recipient portal)");
  cmd->Run = [&g](cli::Command&, const std::vector<std::string>&) { return RunWeb(g); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::web, NewWebCmd)

}  // namespace quorvane::cmd
