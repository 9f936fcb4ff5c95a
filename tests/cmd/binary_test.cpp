// Runs the built executable and checks what an administrator sees: standard
// output, standard error and the exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "support/files.hpp"

namespace {

using qvtest::Scratch;
using qvtest::Slurp;

struct Result {
  int status = -1;
  std::string out, err;
};

// args is a shell word list made of fixed test strings.
Result run(const std::string& args, const std::string& env = "") {
  Scratch s;
  std::string cmd =
      env + " '" QV_BINARY "' " + args + " >'" + (s / "out").string() + "' 2>'" + (s / "err").string() + "'";
  int rc = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(s / "out");
  r.err = Slurp(s / "err");
  return r;
}

TEST(Binary, NoSubcommandPrintsHelp) {
  for (const char* args : {"", "--help", "-h", "help"}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_TRUE(r.out.starts_with("quorvane is a single static executable")) << r.out;
    EXPECT_NE(r.out.find("\nUsage:\n  quorvane [command]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  -c, --config string   path to config.yaml\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  -v, --version         version for quorvane\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  completion  Generate the autocompletion script for the specified shell\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  help        Help about any command\n"), std::string::npos);
    EXPECT_EQ(r.err, "") << args;
  }
}

TEST(Binary, SubcommandsInTheRootsOrder) {
  Result r = run("--help");
  EXPECT_NE(r.out.find("Available Commands:\n"
                       "  milter      Run the milter daemon (hot path)\n"
                       "  web         Run the web control plane (operator console + recipient portal)\n"
                       "  train       "),
            std::string::npos)
      << r.out;
  const char* order[] = {"\n  train ", "\n  migrate ", "\n  list ", "\n  learn ", "\n  classify ", "\n  stats "};
  size_t at = 0;
  for (const char* name : order) {
    size_t next = r.out.find(name);
    ASSERT_NE(next, std::string::npos) << name;
    EXPECT_GT(next, at) << name;
    at = next;
  }
}

TEST(Binary, Version) {
  for (const char* args : {"--version", "-v"}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    const std::string prefix = "quorvane version " QV_EXPECTED_VERSION " (commit ";
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    EXPECT_NE(r.out.find(", built "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Binary, FailuresAreOneLineOnStderr) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"bogus", "quorvane: unknown command \"bogus\" for \"quorvane\"\n"},
      {"--bogus", "quorvane: unknown flag: --bogus\n"},
      {"-c", "quorvane: flag needs an argument: 'c' in -c\n"},
      {"completion bash extra", "quorvane: unknown command \"extra\" for \"quorvane completion bash\"\n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.want) << c.args;
  }
}

TEST(Binary, BashCompletionWorks) {
  Result gen = run("completion bash");
  ASSERT_EQ(gen.status, 0);
  ASSERT_EQ(gen.err, "");
  Scratch s;
  std::ofstream(s / "comp.bash") << gen.out;
  // Source the script in bash and ask it to complete a few command lines.
  std::ofstream(s / "drive.bash") << R"(source "$1"
ask() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); __quorvane_complete; echo "${COMPREPLY[*]}"; }
ask quorvane comp
ask quorvane completion ""
ask quorvane --con
ask quorvane -c /dev/null completion b
ask quorvane completion bash --h
)";
  std::string cmd = "bash '" + (s / "drive.bash").string() + "' '" + (s / "comp.bash").string() + "' >'" +
                    (s / "out").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(s / "out");
  EXPECT_EQ(Slurp(s / "out"), "completion\nbash zsh fish powershell\n--config\nbash\n--help\n");
}

TEST(Binary, OtherShellsGenerate) {
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    Result r = run(std::string("completion ") + shell);
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("quorvane"), std::string::npos) << shell;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
