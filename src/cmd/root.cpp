/*
 * Keeps the sub-command factories that command files register during static initialisation and
 * builds the root from them. NewRootCmd adds the inherited --config option, then calls each
 * factory, lowest order first, with the same Globals.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/registry.hpp"

namespace quorvane::cmd {

namespace {

struct Registration {
  int Order;
  CommandFactory Factory;
};

// Filled during static initialisation by the command files.
std::vector<Registration>& Registrations() {
  // Built on first use, so registrations from other files' static initialisers never reach an
  // unconstructed vector.
  static std::vector<Registration> regs;
  return regs;
}

}  // namespace

bool RegisterCommand(int order, CommandFactory factory) {
  Registrations().push_back(Registration{order, std::move(factory)});
  return true;
}

std::unique_ptr<cli::Command> NewRootCmd(Globals& globals) {
  auto root =
      std::make_unique<cli::Command>("quorvane", "Postfix spam-filter milter: greylist + adaptive lists + classifier");
  root->LongHelp =
      "quorvane is a single static executable that acts as a Postfix milter for\n"
      "inbound spam control: greylisting, adaptive sender/domain allow-deny lists\n"
      "and a local content classifier, with an offline LLM training loop and a\n"
      "web/CLI control plane.";
  root->Version = VersionString();
  root->AddFlag(&globals.ConfigPath, "config", "", "path to config.yaml").ShortName('c').Inherited();

  // Sorting a copy leaves the registry untouched; equal orders keep registration order.
  auto regs = Registrations();
  std::stable_sort(regs.begin(), regs.end(),
                   [](const Registration& a, const Registration& b) { return a.Order < b.Order; });
  for (const auto& r : regs) {
    auto cmd = r.Factory(globals);
    // A null factory result adds nothing.
    if (!cmd) continue;
    cmd->Order = r.Order;
    root->Add(std::move(cmd));
  }
  return root;
}

}  // namespace quorvane::cmd
