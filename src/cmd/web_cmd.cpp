// The web daemon: the operator API and recipient portal behind one HTTP
// server, with the ordered shutdown.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/ldap.hpp"
#include "base/scope.hpp"
#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/signals.hpp"
#include "cmd/wiring/wiring.hpp"
#include "http/mux.hpp"
#include "http/server.hpp"
#include "reputation/reputation.hpp"

namespace quorvane::cmd {

namespace {

constexpr auto kWebDrain = std::chrono::seconds(5);

http::ServerOptions webServerOptions(const std::shared_ptr<ports::Logger>& logger) {
  http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.read_timeout = std::chrono::seconds(30);
  opts.write_timeout = std::chrono::seconds(30);
  opts.error_log = [logger](std::string_view msg) { logger->Errorf("web: {}", msg); };
  return opts;
}

// Serves until the signal context ends and the drain is over. The watcher
// thread is joined on every way out, so the server has stopped when this
// returns.
base::Status serveWeb(const base::Context& ctx, const http::Handler& handler,
                      const std::shared_ptr<ports::Logger>& logger, const std::string& listen) {
  http::Server server(handler, webServerOptions(logger));

  // The watcher also wakes when serving fails and this function leaves early.
  auto run = base::Context::with_cancel(ctx);
  const base::Context run_ctx = run.first;
  const base::CancelFunc stop_run = run.second;
  std::thread shutdown_watcher([&server, run_ctx] {
    run_ctx.wait();
    (void)server.Shutdown(kWebDrain);
  });
  base::ScopeExit join_watcher([&] {
    stop_run();
    shutdown_watcher.join();
  });

  logger->Infof("web: listening on {}", listen);
  base::Status served = server.ListenAndServe(listen);
  if (!served && !ctx.done()) return base::fail_wrap(served.error(), "web: serve");
  // Serving ended with the signal: join_watcher waits for the drain.
  return {};
}

base::Status runWeb(const Globals& g) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  const config::Config& cfg = loaded->cfg;
  std::shared_ptr<ports::Logger> logger = cmd::new_logger(loaded->log);

  auto opened = openStore("web", cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  base::ScopeExit close_store([&] { (void)st->Close(); });

  auto watch = SignalWatch::Start(base::Context::background());
  if (!watch) return base::fail_wrap(watch.error(), "web");
  // Declared after close_store, so on an early return it is released first.
  base::ScopeExit release_watch([&] { (*watch)->Release(); });
  const base::Context& ctx = (*watch)->context();

  auto trainer = newTrainer(ctx, st, logger, cfg);
  if (!trainer) return base::fail_wrap(trainer.error(), "web");

  api::Deps deps;
  deps.Reputation = reputation::New(st->Reputation());
  deps.Decisions = st->Decision();
  deps.Messages = st->Message();
  deps.Signatures = st->Signature();
  deps.MagicLink = st->MagicLink();
  deps.Trainer = std::move(*trainer);
  deps.Reinjector = newReinjector(st->Message(), logger);
  deps.Mailer = newMailer(cfg);
  deps.Log = logger;
  deps.Authenticator = api::NewLDAPAuthenticator(envOrEmpty(cfg.Web.LDAP.BindPassEnv), cfg.Web.LDAP);

  std::shared_ptr<api::Server> srv = api::New(std::move(deps), cfg.Web);
  // Declared after release_watch: the API closes before the watch goes.
  base::ScopeExit close_api([&] { srv->Close(); });

  // One router for the API subtree and the two probes.
  http::ServeMux mux;
  http::Handler router = srv->Router();
  mux.Handle("/api/", router);
  mux.Handle("/health", router);
  mux.Handle("/ready", router);

  if (auto served = serveWeb(ctx, mux.handler(), logger, cfg.Web.Listen); !served) return served;

  logger->Infof("web: shut down cleanly");
  return {};
}

std::unique_ptr<cli::Command> newWebCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("web", "Run the web control plane (operator console + recipient portal)");
  cmd->run = [&g](cli::Command&, const std::vector<std::string>&) { return runWeb(g); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::web, newWebCmd)

}  // namespace quorvane::cmd
