// migrate: brings the database schema to the layout this build expects.

#include <memory>
#include <string>
#include <vector>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/wiring.hpp"

namespace quorvane::cmd {

namespace {

// Loads the config, opens the store, applies the relational schema, then the embeddings table only
// when embeddings are enabled. Each step's failure returns at once, so no later step runs.
base::Status RunMigrate(const Globals& g) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = loaded->Cfg;
  logging::ProcessLogger& log = *loaded->Log;

  auto opened = OpenStore("migrate", cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  // Closes the store on every return after it was opened; the result of Close is discarded.
  struct CloseStore {
    store::Store& S;
    ~CloseStore() { (void)S.Close(); }
  } close_store{*st};

  const base::Context ctx = base::Context::Background();

  log.Infof("migrate: applying relational schema (record tables and indexes)");
  // Relational tables come first; the embeddings step runs only after they succeed.
  if (auto done = st->Migrate(ctx); !done) return base::FailWrap(done.error(), "migrate");

  if (cfg.Embed.Enabled) {
    // The configured dimension is logged here; the call itself receives only the context.
    log.Infof("migrate: applying pgvector spam_embeddings table (dim={})", cfg.Embed.Dimensions);
    if (auto done = st->MigrateEmbeddings(ctx); !done) return base::FailWrap(done.error(), "migrate embeddings");
  } else {
    log.Infof("migrate: embeddings disabled; skipping pgvector spam_embeddings table");
  }
  log.Infof("migrate: done");
  return {};
}

std::unique_ptr<cli::Command> NewMigrateCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("migrate", "Apply database schema migrations");
  // migrate takes no options and ignores any arguments.
  cmd->Run = [&g](cli::Command&, const std::vector<std::string>&) { return RunMigrate(g); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::migrate, NewMigrateCmd)

}  // namespace quorvane::cmd
