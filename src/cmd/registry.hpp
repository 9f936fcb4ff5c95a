#pragma once
// The root command and the registration of sub-commands. A command lives in a
// file of its own in this folder and registers a factory:
//
//   std::unique_ptr<cli::Command> NewStatsCmd(Globals& g) {
//     auto cmd = std::make_unique<cli::Command>("stats", "Print operational statistics ...");
//     auto hours = std::make_shared<int64_t>(24);
//     cmd->AddIntFlag(hours.get(), "hours", 24, "decision window in hours");
//     cmd->Run = [&g, hours](cli::Command& c, const std::vector<std::string>&) -> base::Status {
//       auto loaded = LoadConfig(g.ConfigPath);   // reads --config at run time
//       ...
//     };
//     return cmd;
//   }
//   QV_REGISTER_COMMAND(order::stats, NewStatsCmd);

#include <functional>
#include <memory>
#include <string>

#include "cmd/cli/command.hpp"

namespace quorvane::cmd {

// Values of the root's inherited options, filled in while the command line is
// parsed; read them when a command runs, not when it is built.
struct Globals {
  std::string ConfigPath;
};

using CommandFactory = std::function<std::unique_ptr<cli::Command>(Globals&)>;

// Listing order of the sub-commands in the root's help.
namespace order {
inline constexpr int milter = 10;
inline constexpr int web = 20;
inline constexpr int train = 30;
inline constexpr int migrate = 40;
inline constexpr int list = 50;
inline constexpr int learn = 60;
inline constexpr int classify = 70;
inline constexpr int stats = 80;
}  // namespace order

// Records a sub-command of the root; returns true so it can initialise a
// namespace-scope constant.
bool RegisterCommand(int order, CommandFactory factory);

// Version text: "<version> (commit <hash>, built <time>)".
std::string VersionString();

// The root command with every registered sub-command.
std::unique_ptr<cli::Command> NewRootCmd(Globals& globals);

}  // namespace quorvane::cmd

#define QV_CMD_CONCAT_(a, b) a##b
#define QV_CMD_CONCAT(a, b) QV_CMD_CONCAT_(a, b)
#define QV_REGISTER_COMMAND(ORDER, FACTORY)                                                                      \
  namespace {                                                                                                    \
  [[maybe_unused]] const bool QV_CMD_CONCAT(qv_command_registered_,                                              \
                                            __COUNTER__) = ::quorvane::cmd::RegisterCommand((ORDER), (FACTORY)); \
  }
