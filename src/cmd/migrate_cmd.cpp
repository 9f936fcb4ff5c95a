// migrate: brings the database schema to the layout this build expects.

#include <memory>
#include <string>
#include <vector>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/wiring.hpp"

namespace quorvane::cmd {

namespace {

base::Status runMigrate(const Globals& g) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  const config::Config& cfg = loaded->cfg;
  config::ProcessLogger& log = *loaded->log;

  auto opened = openStore("migrate", cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  struct CloseStore {
    store::Store& s;
    ~CloseStore() { (void)s.Close(); }
  } close_store{*st};

  const base::Context ctx = base::Context::background();

  log.Infof("migrate: applying relational schema (record tables and indexes)");
  if (auto done = st->Migrate(ctx); !done) return base::fail_wrap(done.error(), "migrate");

  if (cfg.Embed.Enabled) {
    log.Infof("migrate: applying pgvector spam_embeddings table (dim={})", cfg.Embed.Dimensions);
    if (auto done = st->MigrateEmbeddings(ctx); !done) return base::fail_wrap(done.error(), "migrate embeddings");
  } else {
    log.Infof("migrate: embeddings disabled; skipping pgvector spam_embeddings table");
  }
  log.Infof("migrate: done");
  return {};
}

std::unique_ptr<cli::Command> newMigrateCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("migrate", "Apply database schema migrations");
  cmd->run = [&g](cli::Command&, const std::vector<std::string>&) { return runMigrate(g); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::migrate, newMigrateCmd)

}  // namespace quorvane::cmd
