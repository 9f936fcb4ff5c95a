#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/registry.hpp"

namespace quorvane::cmd {

namespace {

struct Registration {
  int order;
  CommandFactory factory;
};

// Filled during static initialisation by the command files.
std::vector<Registration>& registrations() {
  static std::vector<Registration> regs;
  return regs;
}

}  // namespace

bool register_command(int order, CommandFactory factory) {
  registrations().push_back(Registration{order, std::move(factory)});
  return true;
}

std::unique_ptr<cli::Command> new_root_cmd(Globals& globals) {
  auto root =
      std::make_unique<cli::Command>("quorvane", "Postfix spam-filter milter: greylist + adaptive lists + classifier");
  root->long_help =
      "quorvane is a single static executable that acts as a Postfix milter for\n"
      "inbound spam control: greylisting, adaptive sender/domain allow-deny lists\n"
      "and a local content classifier, with an offline LLM training loop and a\n"
      "web/CLI control plane.";
  root->version = version_string();
  root->add_flag(&globals.config_path, "config", "", "path to config.yaml").short_name('c').inherited();

  auto regs = registrations();
  std::stable_sort(regs.begin(), regs.end(),
                   [](const Registration& a, const Registration& b) { return a.order < b.order; });
  for (const auto& r : regs) {
    auto cmd = r.factory(globals);
    if (!cmd) continue;
    cmd->order = r.order;
    root->add(std::move(cmd));
  }
  return root;
}

}  // namespace quorvane::cmd
