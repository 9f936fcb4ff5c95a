#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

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

// Whether a failed program may have taken its input: it had read all of it.
TEST(RunProgram, ReportsWhetherTheProgramReadItsInputToTheEnd) {
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  struct Case {
    std::string Name, Path, Script, Input;
    bool Stop;  // cancelled once the script has touched "$1"
    bool Ok, Started, ReadInput, Stopped;
  } cases[] = {
      {"cannot start", "/nonexistent/sendmail", "", "hello\n", false, false, false, false, false},
      {"fails before reading", "/bin/sh", "exit 75", "hello\n", false, false, true, false, false},
      {"fails before reading a long input", "/bin/sh", "exit 75", big, false, false, true, false, false},
      {"reads part, then fails", "/bin/sh", "head -c 10 >/dev/null; exit 75", big, false, false, true, false, false},
      {"reads everything, then fails", "/bin/sh", "cat >/dev/null; exit 75", big, false, false, true, true, false},
      {"a child of it reads everything", "/bin/sh", "sh -c 'cat >/dev/null'; exit 75", "hello\n", false, false, true,
       true, false},
      {"reads everything, then is stopped", "/bin/sh", "cat >/dev/null; touch \"$1\"; sleep 30", big, true, false, true,
       true, true},
      {"is stopped before reading", "/bin/sh", "touch \"$1\"; sleep 30", big, true, false, true, false, true},
      {"reads everything and succeeds", "/bin/sh", "cat >/dev/null", big, false, true, true, true, false},
      {"nothing to read", "/bin/sh", "exit 75", "", false, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    qvtest::Scratch dir;
    const fs::path ready = dir.Path() / "ready";
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread stopper;
    if (c.Stop) {
      stopper = std::thread([&ready, cancel = cancel] {
        for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
        cancel();
      });
    }
    quorvane::base::RunReport report;
    report.Stopped = true;  // every field is filled in
    std::vector<std::string> args;
    if (!c.Script.empty()) args = {"-c", c.Script, "sh", ready.string()};
    auto st = RunProgram(ctx, c.Path, args, c.Input, &report);
    if (stopper.joinable()) stopper.join();
    cancel();
    EXPECT_EQ(static_cast<bool>(st), c.Ok);
    EXPECT_EQ(report.Started, c.Started);
    EXPECT_EQ(report.ReadInput, c.ReadInput);
    EXPECT_EQ(report.Stopped, c.Stopped);
  }
  EXPECT_TRUE(NoChildren());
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

// A program must not outlive the process that runs it, however that process
// ends: killed outright, it has no chance to stop the program itself, which
// would go on (a sendmail delivering a message no one will mark). The
// program below waits for a file the test writes only after the kill.
TEST(RunProgram, TheProgramDiesWithTheProcessThatRunsIt) {
  qvtest::Scratch dir;
  const fs::path pid_file = dir.Path() / "pid", go = dir.Path() / "go", done = dir.Path() / "done";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)RunProgram(
        Context::Background(), "/bin/sh",
        {"-c", "echo $$ >\"$1.new\" && mv \"$1.new\" \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done; touch \"$3\"",
         "sh", pid_file.string(), go.string(), done.string()},
        "");
    ::_exit(0);
  }
  for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  const pid_t program = static_cast<pid_t>(std::atoi(qvtest::Slurp(pid_file).c_str()));
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  ASSERT_GT(program, 0);
  const bool ended = qvtest::AwaitEnd(program, 5s);
  std::ofstream(go) << "\n";  // lets a survivor finish
  EXPECT_TRUE(ended);
  if (!ended) qvtest::AwaitEnd(program, 5s);
  EXPECT_FALSE(fs::exists(done));
}

// A daemon started with its standard descriptors closed gets its pipes to
// the program there; the program must still find its input on 0 and its
// output on 1 and 2.
TEST(RunProgram, WorksInAProcessWithoutStandardDescriptors) {
  qvtest::Scratch dir;
  const fs::path out = dir.Path() / "out";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    auto st = RunProgram(Context::Background(), "/bin/sh",
                         {"-c", "cat >\"$1\"; echo said >&2; exit 3", "sh", out.string()}, "hello\n");
    ::_exit(!st && st.error().Text() == "exit status 3: said" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(qvtest::Slurp(out), "hello\n");
}

}  // namespace
