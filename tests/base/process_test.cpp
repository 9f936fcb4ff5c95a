#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "support/files.hpp"

namespace {

// Programs this process runs and peers it talks to may go away while it
// writes to them: the tests run set up as the executable sets itself up.
class BrokenPipesIgnored : public ::testing::Environment {
 public:
  void SetUp() override { quorvane::base::IgnoreBrokenPipes(); }
};
[[maybe_unused]] const auto* const broken_pipes_ignored = ::testing::AddGlobalTestEnvironment(new BrokenPipesIgnored);

using namespace std::chrono_literals;
using quorvane::base::Context;
using quorvane::base::ErrorKind;
using quorvane::base::RunProgram;

namespace fs = std::filesystem;

// No child of ours is left unreaped.
bool NoChildren() {
  int st;
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunProgram, FeedsLargeInputWhileTheProgramWritesAsMuch) {
  // cat writes everything back at once: without draining its output while
  // feeding it, both sides would block on full pipes.
  qvtest::Scratch dir;
  std::string input(25 * 1024 * 1024, 'x');
  for (size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  auto out = dir.Path() / "copy";
  auto st = RunProgram(Context::Background(), "/bin/sh", {"-c", "tee \"$1\"", "sh", out.string()}, input);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(fs::file_size(out), input.size());
  EXPECT_TRUE(NoChildren());
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  qvtest::Scratch dir;
  auto out = dir.Path() / "args";
  std::string tricky = "a b;$(touch " + (dir.Path() / "pwned").string() + ")'\"";
  auto st = RunProgram(Context::Background(), "/bin/sh",
                       {"-c", "printf '%s\\n' \"$@\" >\"$0\"", out.string(), "--", tricky, "-x"}, "");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(qvtest::Slurp(out), "--\n" + tricky + "\n-x\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "pwned"));
}

TEST(RunProgram, ReportsFailuresWithTheirCause) {
  struct Case {
    std::string Path;
    std::vector<std::string> Args;
    std::string Want;
  } cases[] = {
      {"/nonexistent/sendmail", {}, "start /nonexistent/sendmail: No such file or directory"},
      {"/bin/sh",
       {"-c", "echo 'sendmail: fatal: no recipients' >&2; exit 75"},
       "exit status 75: sendmail: fatal: no recipients"},
      {"/bin/sh", {"-c", "exit 1"}, "exit status 1"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "signal: Terminated"},
  };
  for (const auto& c : cases) {
    auto st = RunProgram(Context::Background(), c.Path, c.Args, "hello\n");
    ASSERT_FALSE(st) << c.Want;
    EXPECT_EQ(st.error().Text(), c.Want);
  }
  EXPECT_TRUE(NoChildren());
}

TEST(RunProgram, AProgramThatReadsNothingDoesNotHurtTheCaller) {
  // Writing into a pipe nobody reads raises SIGPIPE; the caller, set up as
  // the executable sets itself up, must survive it.
  std::string input(4 * 1024 * 1024, 'y');
  auto st = RunProgram(Context::Background(), "/bin/true", {}, input);
  EXPECT_TRUE(st) << st.error().Text();
  st = RunProgram(Context::Background(), "/bin/false", {}, input);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 1");
}

TEST(RunProgram, KillsAndReapsAProgramStillRunningAtTheDeadline) {
  qvtest::Scratch dir;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild shares the group and is killed with it.
  auto st = RunProgram(ctx, "/bin/sh", {"-c", "sleep 30 & sleep 30"}, "");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::DeadlineExceeded)) << st.error().Text();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(NoChildren());
  cancel();

  auto [ended, cancel2] = Context::WithCancel(Context::Background());
  cancel2();
  st = RunProgram(ended, "/bin/true", {}, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Canceled));
}

TEST(RunProgram, TheProgramInheritsOnlyItsStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  auto st = RunProgram(
      Context::Background(), "/bin/sh",
      {"-c", "test -e /proc/self/fd/$1 && echo inherited && exit 1; exit 0", "sh", std::to_string(leaked)}, "");
  ::close(leaked);
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(RunProgram, TheProgramSeesOnlyAMinimalEnvironment) {
  qvtest::Scratch dir;
  const auto out = dir.Path() / "env";
  ::setenv("QV_TEST_LDAP_BIND_PASSWORD", "s3cret", 1);
  ::setenv("MAIL_CONFIG", "/etc/postfix-test", 1);
  auto st = RunProgram(Context::Background(), "/bin/sh", {"-c", "env >\"$1\"", "sh", out.string()}, "");
  ::unsetenv("QV_TEST_LDAP_BIND_PASSWORD");
  ::unsetenv("MAIL_CONFIG");
  ASSERT_TRUE(st) << st.error().Text();
  const std::string env = qvtest::Slurp(out);
  EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
  EXPECT_NE(env.find("MAIL_CONFIG=/etc/postfix-test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

}  // namespace
