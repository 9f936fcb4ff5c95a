/*
 * Checks the root command that NewRootCmd builds from the commands registered with
 * QV_REGISTER_COMMAND: its listing order, its inherited config flag and its version output. Each
 * registered command's Run copies Globals::ConfigPath into the file-level seen_config, so a test
 * can see what flag parsing left in the shared Globals.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/registry.hpp"

namespace quorvane::cmd {
namespace {

// Written by every registered command when it runs; the config test clears it before each case so
// a value left by an earlier case cannot pass the check.
std::string seen_config;

// Run captures g by reference and reads ConfigPath only when the command runs, after flags are
// parsed; g must outlive the returned command.
std::unique_ptr<cli::Command> Make(const char* name, const char* help, Globals& g) {
  auto c = std::make_unique<cli::Command>(name, help);
  c->Run = [&g](cli::Command&, const std::vector<std::string>&) -> base::Status {
    seen_config = g.ConfigPath;  // read when the command runs
    return {};
  };
  return c;
}

// Registered out of order on purpose: the listing follows the order keys.
QV_REGISTER_COMMAND(order::stats, [](Globals& g) { return Make("stats", "Stats help", g); })
QV_REGISTER_COMMAND(order::milter, [](Globals& g) { return Make("milter", "Milter help", g); })
QV_REGISTER_COMMAND(order::list, [](Globals& g) { return Make("list", "List help", g); })

TEST(RootCmd, ListsRegisteredCommandsInOrder) {
  Globals g;
  auto root = NewRootCmd(g);
  std::ostringstream out, err;
  ASSERT_TRUE(root->Execute({}, out, err).has_value());
  // The order keys put milter, list, stats first, though they were registered as stats, milter,
  // list. Names are padded to the longest, "completion" (10), plus two spaces: "milter" (6) gets 6
  // spaces.
  EXPECT_NE(out.str().find("Available Commands:\n"
                           "  milter      Milter help\n"
                           "  list        List help\n"
                           "  stats       Stats help\n"
                           "  help        Help about any command\n"
                           "  completion  Generate the autocompletion script for the specified shell\n"),
            std::string::npos)
      << out.str();
  EXPECT_TRUE(out.str().starts_with("quorvane is a single static executable")) << out.str();
  EXPECT_EQ(err.str(), "");
}

TEST(RootCmd, InheritedConfigReachesCommands) {
  // The flag is given in three spellings and positions: short before the command, "--config="
  // after it, and "--config" with a separate value after it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-c", "/etc/q.yaml", "list"},
                                        {"list", "--config=/etc/q.yaml"},
                                        {"stats", "--config", "/etc/q.yaml"}}) {
    Globals g;
    auto root = NewRootCmd(g);
    std::ostringstream out, err;
    seen_config.clear();
    ASSERT_TRUE(root->Execute(args, out, err).has_value());
    EXPECT_EQ(seen_config, "/etc/q.yaml");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RootCmd, VersionText) {
  Globals g;
  auto root = NewRootCmd(g);
  EXPECT_EQ(root->ShortHelp, "Postfix spam-filter milter: greylist + adaptive lists + classifier");
  std::ostringstream out, err;
  ASSERT_TRUE(root->Execute({"--version"}, out, err).has_value());
  EXPECT_EQ(out.str(), "quorvane version " + VersionString() + "\n");
  EXPECT_TRUE(VersionString().starts_with("0.0.0 (commit unknown, built unknown)") ||
              VersionString().find(" (commit ") != std::string::npos);
}

}  // namespace
}  // namespace quorvane::cmd
