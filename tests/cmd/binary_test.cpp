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

// Status stays -1 when the process did not exit normally, for example when a signal killed it.
struct Result {
  int Status = -1;
  std::string Out, Err;
};

// args is a shell word list made of fixed test strings.
Result RunBinary(const std::string& args, const std::string& env = "") {
  Scratch s;
  // env goes in front of the command, so it sets shell variables for this one run only. The binary
  // path is pasted in by literal concatenation and single-quoted. args is inserted unquoted, so
  // the shell splits it into words, and an empty string runs the binary with no arguments.
  std::string cmd =
      env + " '" QV_BINARY "' " + args + " >'" + (s / "out").string() + "' 2>'" + (s / "err").string() + "'";
  int rc = std::system(cmd.c_str());
  Result r;
  r.Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.Out = Slurp(s / "out");
  r.Err = Slurp(s / "err");
  return r;
}

// Each of the four forms must print the root help on stdout, exit 0 and leave stderr empty.
TEST(Binary, NoSubcommandPrintsHelp) {
  for (const char* args : {"", "--help", "-h", "help"}) {
    Result r = RunBinary(args);
    EXPECT_EQ(r.Status, 0) << args;
    EXPECT_TRUE(r.Out.starts_with("quorvane is a single static executable")) << r.Out;
    EXPECT_NE(r.Out.find("\nUsage:\n  quorvane [command]\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  -c, --config string   path to config.yaml\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  -v, --version         version for quorvane\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  completion  Generate the autocompletion script for the specified shell\n"),
              std::string::npos);
    EXPECT_NE(r.Out.find("  help        Help about any command\n"), std::string::npos);
    EXPECT_EQ(r.Err, "") << args;
  }
}

TEST(Binary, SubcommandsInTheRootsOrder) {
  Result r = RunBinary("--help");
  // The command list must open with milter and then web, directly after its header.
  EXPECT_NE(r.Out.find("Available Commands:\n"
                       "  milter      Run the milter daemon (hot path)\n"
                       "  web         Run the web control plane (operator console + recipient portal)\n"
                       "  train       "),
            std::string::npos)
      << r.Out;
  // Each name carries a leading newline and indent, so it matches a list entry and not a word
  // inside a description. Each match must lie after the one before it.
  const char* order[] = {"\n  train ", "\n  migrate ", "\n  list ", "\n  learn ", "\n  classify ", "\n  stats "};
  size_t at = 0;
  for (const char* name : order) {
    size_t next = r.Out.find(name);
    ASSERT_NE(next, std::string::npos) << name;
    EXPECT_GT(next, at) << name;
    at = next;
  }
}

TEST(Binary, Version) {
  for (const char* args : {"--version", "-v"}) {
    Result r = RunBinary(args);
    EXPECT_EQ(r.Status, 0);
    // The version output must be exactly one line: prefix, commit, build text, closing
    // parenthesis.
    const std::string prefix = "quorvane version " QV_EXPECTED_VERSION " (commit ";
    EXPECT_TRUE(r.Out.starts_with(prefix)) << r.Out;
    EXPECT_NE(r.Out.find(", built "), std::string::npos) << r.Out;
    EXPECT_TRUE(r.Out.ends_with(")\n")) << r.Out;
    EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1);
    EXPECT_EQ(r.Err, "");
  }
}

// Each failure exits with status 1, writes nothing on stdout, and writes one line on stderr,
// prefixed with the program name.
TEST(Binary, FailuresAreOneLineOnStderr) {
  struct Case {
    const char* Args;
    const char* Want;
  } cases[] = {
      {"bogus", "quorvane: unknown command \"bogus\" for \"quorvane\"\n"},
      {"--bogus", "quorvane: unknown flag: --bogus\n"},
      {"-c", "quorvane: flag needs an argument: 'c' in -c\n"},
      {"completion bash extra", "quorvane: unknown command \"extra\" for \"quorvane completion bash\"\n"},
  };
  for (const auto& c : cases) {
    Result r = RunBinary(c.Args);
    EXPECT_EQ(r.Status, 1) << c.Args;
    EXPECT_EQ(r.Out, "") << c.Args;
    EXPECT_EQ(r.Err, c.Want) << c.Args;
  }
}

TEST(Binary, BashCompletionWorks) {
  Result gen = RunBinary("completion bash");
  ASSERT_EQ(gen.Status, 0);
  ASSERT_EQ(gen.Err, "");
  Scratch s;
  // The temporary stream is flushed and closed at the end of the statement, before bash reads the
  // file.
  std::ofstream(s / "comp.bash") << gen.Out;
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
  // Stderr is merged into the output file, so a bash error shows up in the failure message.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(s / "out");
  // One line per ask, in order: "comp" completes to the subcommand; an empty word after completion
  // lists the shells; "--con" completes to the flag; the "-c /dev/null" pair is skipped before "b"
  // completes to bash; "--h" completes to --help.
  EXPECT_EQ(Slurp(s / "out"), "completion\nbash zsh fish powershell\n--config\nbash\n--help\n");
}

// Only checks that each script exits cleanly and names the program.
TEST(Binary, OtherShellsGenerate) {
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    Result r = RunBinary(std::string("completion ") + shell);
    EXPECT_EQ(r.Status, 0) << shell;
    EXPECT_NE(r.Out.find("quorvane"), std::string::npos) << shell;
    EXPECT_EQ(r.Err, "");
  }
}

}  // namespace
