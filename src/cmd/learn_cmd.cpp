// learn: a labelled copy of a stored message for the training corpus.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/wiring.hpp"

namespace quorvane::cmd {

namespace {

struct LearnOptions {
  bool spam = false, ham = false;
  int64_t id = 0;
};

base::Status runLearn(const Globals& g, cli::Command& cmd, const LearnOptions& o) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  if (o.spam == o.ham) return base::fail("learn: exactly one of --spam or --ham is required");
  if (o.id < 1) return base::fail("learn: --id is required");
  auto opened = openStore("learn", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  const base::Context ctx = base::Context::background();
  auto messages = st->Message();
  auto found = messages->Get(ctx, o.id);
  if (!found) return base::fail_wrap(found.error(), "learn: lookup");
  if (!found->has_value()) return base::fail("learn: message " + std::to_string(o.id) + " not found");

  // Everything is kept but the id (a new row), the label, the quarantine
  // flag and the creation time (the store's).
  domain::StoredMessage copy = **found;
  copy.ID = 0;
  copy.Label = std::string(o.spam ? domain::label::Spam : domain::label::Ham);
  copy.Quarantined = false;
  copy.CreatedAt = base::Time();
  auto id = messages->Store(ctx, copy);
  if (!id) return base::fail_wrap(id.error(), "learn: store");

  loaded->log->Infof("learn: message {} labeled {} (corpus entry {})", o.id, copy.Label, *id);
  cmd.out() << "labeled message " << o.id << " as " << copy.Label << " (corpus entry " << *id << ")\n";
  return {};
}

std::unique_ptr<cli::Command> newLearnCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("learn", "Label a stored message as spam or ham for training");
  auto o = std::make_shared<LearnOptions>();
  cmd->add_flag(&o->spam, "spam", false, "label as spam");
  cmd->add_flag(&o->ham, "ham", false, "label as ham");
  cmd->add_flag(&o->id, "id", 0, "stored message id to label");
  cmd->run = [&g, o](cli::Command& c, const std::vector<std::string>&) { return runLearn(g, c, *o); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::learn, newLearnCmd)

}  // namespace quorvane::cmd
