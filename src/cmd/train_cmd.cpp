// train: one offline training pass over the named IMAP folders and the
// review queue, its statistics printed as JSON.

#include <memory>
#include <string>
#include <vector>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/output.hpp"
#include "cmd/wiring/wiring.hpp"
#include "domain/json.hpp"

namespace quorvane::cmd {

namespace {

struct TrainFlags {
  bool dry_run = false;
  int64_t max_escalations = 50;
  std::vector<std::string> sources;
};

base::Status runTrain(const Globals& g, cli::Command& cmd, const TrainFlags& f) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  std::shared_ptr<ports::Logger> logger = cmd::new_logger(loaded->log);

  auto opened = openStore("train", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  const base::Context ctx = base::Context::background();
  auto trainer = newTrainer(ctx, st, logger, loaded->cfg);
  if (!trainer) return base::fail_wrap(trainer.error(), "train");
  auto stats = (*trainer)->Run(ctx, domain::TrainOptions{f.sources, f.max_escalations, f.dry_run});
  if (!stats) return base::fail_wrap(stats.error(), "train");
  return printJSON(cmd.out(), *stats);
}

std::unique_ptr<cli::Command> newTrainCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("train", "Run an offline training pass (IMAP + review queue)");
  auto f = std::make_shared<TrainFlags>();
  cmd->add_flag(&f->dry_run, "dry-run", false, "do not write artifacts");
  cmd->add_flag(&f->max_escalations, "max-escalations", 50, "cap on LLM calls this run");
  cmd->add_flag(&f->sources, "source", {},
                "training sources (IMAP folders or 'review-queue'); empty uses configured folders");
  cmd->run = [&g, f](cli::Command& c, const std::vector<std::string>&) { return runTrain(g, c, *f); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::train, newTrainCmd)

}  // namespace quorvane::cmd
