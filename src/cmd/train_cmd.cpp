// train: one offline training pass over the named IMAP folders and the
// review queue, its statistics printed as JSON.

#include <memory>
#include <string>
#include <vector>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "base/scope.hpp"
#include "cmd/wiring/command_output.hpp"
#include "cmd/wiring/signals.hpp"
#include "cmd/wiring/wiring.hpp"
#include "domain/json.hpp"

namespace quorvane::cmd {

namespace {

struct TrainFlags {
  bool DryRun = false;
  int64_t MaxEscalations = 50;
  std::vector<std::string> Sources;
};

base::Status RunTrain(const Globals& g, cli::Command& cmd, const TrainFlags& f) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  std::shared_ptr<ports::Logger> logger = cmd::NewLogger(loaded->Log);

  auto opened = OpenStore("train", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  // SIGINT and SIGTERM stop the pass at its next sample; the pass still
  // finishes its run row before the command ends.
  auto watch = SignalWatch::Start(base::Context::Background());
  if (!watch) return base::FailWrap(watch.error(), "train");
  // Declared after close_store, so it is released first.
  base::ScopeExit release_watch([&] { (*watch)->Release(); });
  const base::Context& ctx = (*watch)->Context();

  auto trainer = NewTrainer(ctx, st, logger, loaded->Cfg);
  if (!trainer) return base::FailWrap(trainer.error(), "train");
  auto stats = (*trainer)->Run(ctx, domain::TrainOptions{f.Sources, f.MaxEscalations, f.DryRun});
  if (!stats) return base::FailWrap(stats.error(), "train");
  if ((*watch)->Signaled()) return base::Fail("train: pass stopped by a signal");
  return PrintJson(cmd.Out(), *stats);
}

std::unique_ptr<cli::Command> NewTrainCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("train", "Run an offline training pass (IMAP + review queue)");
  auto f = std::make_shared<TrainFlags>();
  cmd->AddFlag(&f->DryRun, "dry-run", false, "do not write artifacts");
  cmd->AddFlag(&f->MaxEscalations, "max-escalations", 50, "cap on LLM calls this run");
  cmd->AddFlag(&f->Sources, "source", {},
               "training sources (IMAP folders or 'review-queue'); empty uses configured folders");
  cmd->Run = [&g, f](cli::Command& c, const std::vector<std::string>&) { return RunTrain(g, c, *f); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::train, NewTrainCmd)

}  // namespace quorvane::cmd
