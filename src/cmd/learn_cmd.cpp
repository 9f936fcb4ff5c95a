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

// Both labels are separate bool options; RunLearn requires exactly one of them to be set. Id keeps
// 0 when --id is not given.
struct LearnOptions {
  bool Spam = false, Ham = false;
  int64_t Id = 0;
};

// The configuration is loaded before the options are checked, so a bad config file is reported
// even when the options are wrong too.
base::Status RunLearn(const Globals& g, cli::Command& cmd, const LearnOptions& o) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  // Equal values mean both or neither were given; either case is refused.
  if (o.Spam == o.Ham) return base::Fail("learn: exactly one of --spam or --ham is required");
  // Any id below 1, including the default 0, counts as not given.
  if (o.Id < 1) return base::Fail("learn: --id is required");
  auto opened = OpenStore("learn", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  // From here on, every return closes the store.
  StoreCloser close_store(st);

  const base::Context ctx = base::Context::Background();
  auto messages = st->Message();
  auto found = messages->Get(ctx, o.Id);
  if (!found) return base::FailWrap(found.error(), "learn: lookup");
  // The lookup can fail (an error) or succeed with no row (an empty optional); only the second is
  // reported as not found.
  if (!found->has_value()) return base::Fail("learn: message " + std::to_string(o.Id) + " not found");

  // Everything is kept but the id (a new row), the label, the quarantine
  // flag and the creation time (the store's).
  domain::StoredMessage copy = **found;
  copy.ID = 0;
  copy.Label = o.Spam ? domain::Label::Spam : domain::Label::Ham;
  copy.Quarantined = false;
  copy.CreatedAt = base::Time();
  auto id = messages->Store(ctx, copy);
  if (!id) return base::FailWrap(id.error(), "learn: store");

  loaded->Log->Infof("learn: message {} labeled {} (corpus entry {})", o.Id, domain::ToText(copy.Label), *id);
  cmd.Out() << "labeled message " << o.Id << " as " << domain::ToText(copy.Label) << " (corpus entry " << *id << ")\n";
  return {};
}

std::unique_ptr<cli::Command> NewLearnCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("learn", "Label a stored message as spam or ham for training");
  // The options live in a shared object: the flags write into it through raw pointers, and the Run
  // closure keeps it alive after this function returns.
  auto o = std::make_shared<LearnOptions>();
  cmd->AddFlag(&o->Spam, "spam", false, "label as spam");
  cmd->AddFlag(&o->Ham, "ham", false, "label as ham");
  cmd->AddFlag(&o->Id, "id", 0, "stored message id to label");
  // g is captured by reference, so the Globals must outlive the command tree, as they do in main.
  cmd->Run = [&g, o](cli::Command& c, const std::vector<std::string>&) { return RunLearn(g, c, *o); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::learn, NewLearnCmd)

}  // namespace quorvane::cmd
