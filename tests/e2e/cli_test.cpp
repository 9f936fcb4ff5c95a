// The daemon and migrate commands as an administrator meets them, without a
// database: start-up errors, signals and the ordered shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "proc.hpp"
#include "support/process.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

// Nothing listens on port 1: the store's first statement fails at once.
constexpr const char* DeadDSN = "host=127.0.0.1 port=1 user=qv password=x dbname=qv sslmode=disable connect_timeout=2";

// Builds a YAML config with the milter address, the connection string and the metrics listener
// quoted as given, plus text-format logs. EXTRA is appended verbatim on a new line, so it must be
// whole top-level YAML ending in a newline.
std::string Config(const std::string& dsn, const std::string& milter_addr, const std::string& metrics_addr,
                   const std::string& extra = "") {
  return "milter:\n  address: \"" + milter_addr + "\"\npostgres:\n  dsn: \"" + dsn + "\"\nmetrics:\n  listen: \"" +
         metrics_addr + "\"\nlog:\n  format: text\n" + extra;
}

// With no config file and with a file lacking postgres, both commands must fail with status 1 and
// a single stderr line naming the command.
TEST(DaemonCommands, EmptyDSNIsRefusedBeforeAnythingElse) {
  Scratch s;
  auto no_dsn = s.Write("no-dsn.yaml", "log:\n  format: text\n");
  for (const std::string cmd : {"milter", "migrate"}) {
    // The empty extra runs without -c; the other passes the config file that has no dsn.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-c", no_dsn.string()}}) {
      std::vector<std::string> args{cmd};
      args.insert(args.end(), extra.begin(), extra.end());
      Ran r = RunBinary(args, s.Path());
      EXPECT_EQ(r.Status, 1) << cmd;
      EXPECT_EQ(r.Out, "") << cmd;
      EXPECT_EQ(r.Err, "quorvane: " + cmd + ": postgres.dsn is empty (set it in config)\n") << cmd;
    }
  }
}

// A missing config file fails while loading, so the message starts with "config:" rather than the
// command name.
TEST(DaemonCommands, ConfigErrorKeepsItsOwnPrefix) {
  Scratch s;
  for (const std::string cmd : {"milter", "migrate"}) {
    Ran r = RunBinary({cmd, "-c", (s / "missing.yaml").string()}, s.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(r.Err.starts_with("quorvane: config: ")) << r.Err;
  }
}

// Checks run in their order: the store (and so the connection string) comes
// first for list and stats, after the options for learn and after reading
// the file for classify.
TEST(OneShotCommands, ErrorsInTheirOrderWithoutADatabase) {
  Scratch s;
  auto eml = s.Write("m.eml", "Subject: x\r\n\r\nbody\r\n");
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {{"list", "add", "--type", "bogus"}, "list add: postgres.dsn is empty (set it in config)"},
      {{"list", "remove"}, "list remove: postgres.dsn is empty (set it in config)"},
      {{"list", "show"}, "list show: postgres.dsn is empty (set it in config)"},
      {{"stats"}, "stats: postgres.dsn is empty (set it in config)"},
      {{"learn", "--spam", "--ham", "--id", "3"}, "learn: exactly one of --spam or --ham is required"},
      {{"learn", "--id", "3"}, "learn: exactly one of --spam or --ham is required"},
      {{"learn", "--spam"}, "learn: --id is required"},
      {{"learn", "--ham", "--id=0"}, "learn: --id is required"},
      {{"learn", "--ham", "--id", "3"}, "learn: postgres.dsn is empty (set it in config)"},
      {{"classify"}, "accepts 1 arg(s), received 0"},
      {{"classify", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"classify", (s / "missing.eml").string()},
       "classify: read " + (s / "missing.eml").string() + ": open " + (s / "missing.eml").string() +
           ": no such file or directory"},
      {{"classify", eml.string()}, "classify: postgres.dsn is empty (set it in config)"},
  };
  // Each case needs status 1, empty stdout, and stderr exactly "quorvane: " plus the expected text
  // and a newline. The "--type bogus" case passes only because the connection string is checked
  // before the type.
  for (const auto& c : cases) {
    Ran r = RunBinary(c.Args, s.Path());
    EXPECT_EQ(r.Status, 1) << c.Args[0];
    EXPECT_EQ(r.Out, "") << c.Args[0];
    EXPECT_EQ(r.Err, "quorvane: " + c.Err + "\n");
  }
}

// An unknown provider fails while the classifier is being built, before the listener opens, so no
// listening line may appear.
TEST(MilterDaemon, UnknownEmbeddingProviderStopsStartUp) {
  Scratch s;
  auto cfg =
      s.Write("c.yaml", Config(DeadDSN, "127.0.0.1:0", "127.0.0.1:0", "embed:\n  enabled: true\n  provider: bogus\n"));
  Ran r = RunBinary({"milter", "-c", cfg.string()}, s.Path());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("quorvane: milter: classifier: embed provider: ")) << r.Err;
  EXPECT_EQ(r.Err.find("milter: listening"), std::string::npos) << r.Err;
}

// Live mail is not pseudonymized: an outside embedding provider is turned
// off with a warning and the daemon runs without it.
TEST(MilterDaemon, OutsideEmbeddingProviderFailsClosed) {
  Scratch s;
  auto cfg =
      s.Write("c.yaml", Config(DeadDSN, "127.0.0.1:0", "127.0.0.1:0", "embed:\n  enabled: true\n  provider: vendor\n"));
  // Here the daemon does start, so the test stops it with SIGTERM and expects status 0 before
  // reading the warning.
  Proc p({"milter", "-c", cfg.string()}, s.Path());
  ASSERT_TRUE(p.WaitForErr("milter: listening on")) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  // The warning is matched as logfmt text: the provider name's quotes are escaped and the em dash
  // appears as the character itself.
  EXPECT_NE(p.Err().find("level=warning msg=\"classifier: embed provider \\\"vendor\\\" egresses content to a third "
                         "party and the live classifier has no pseudonymizer \u2014 embedding component disabled "
                         "(fail closed)\"\n"),
            std::string::npos)
      << p.Err();
}

// HeldPort keeps the milter address bound, so binding fails. The serve error ends the process with
// status 1 and no clean-shutdown line.
TEST(MilterDaemon, ListenerInUseEndsWithServeError) {
  Scratch s;
  qvtest::HeldPort busy;
  auto cfg = s.Write("c.yaml", Config(DeadDSN, busy.Addr(), "127.0.0.1:0"));
  Ran r = RunBinary({"milter", "-c", cfg.string()}, s.Path());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  // The leading newline requires the serve error to start its own line after earlier log output.
  EXPECT_NE(r.Err.find("\nquorvane: milter: serve: "), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("shut down cleanly"), std::string::npos) << r.Err;
}

// An unreachable database only warns at start; either signal then drains and
// ends with status 0, the lines in their order.
TEST(MilterDaemon, SignalShutsDownCleanly) {
  // Each signal gets a fresh scratch directory and process.
  for (int sig : {SIGTERM, SIGINT}) {
    Scratch s;
    auto cfg = s.Write("c.yaml", Config(DeadDSN, "127.0.0.1:0", "127.0.0.1:0"));
    Proc p({"milter", "-c", cfg.string()}, s.Path());
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitForErr("milter: listening on tcp 127.0.0.1:0 (fail_mode=tempfail)")) << p.Err();
    ASSERT_TRUE(p.WaitForErr("metrics: listening on 127.0.0.1:0")) << p.Err();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    std::string err = p.Err();
    EXPECT_EQ(p.Out(), "");
    // Positions in stderr fix the order: the reload warning comes before listening, and listening
    // comes before the shutdown line.
    auto warn = err.find("classifier: initial reload: ");
    auto listening = err.find("milter: listening on");
    auto down = err.find("milter: shut down cleanly");
    ASSERT_NE(warn, std::string::npos) << err;
    EXPECT_NE(err.find("(continuing with empty artifacts)"), std::string::npos) << err;
    ASSERT_NE(down, std::string::npos) << err;
    EXPECT_LT(warn, listening);
    EXPECT_LT(listening, down);
    // The shutdown line must be the last output, ending in the closing quote of the logfmt msg
    // value.
    EXPECT_TRUE(err.ends_with("milter: shut down cleanly\"\n")) << err;
    // No "quorvane: " prefix anywhere means no command-level error was printed.
    EXPECT_EQ(err.find("quorvane: "), std::string::npos) << err;
  }
}

// A metrics bind failure is only logged at error level. The milter still listens and shuts down
// with status 0.
TEST(MilterDaemon, MetricsListenerInUseIsLoggedAndMailGoesOn) {
  Scratch s;
  qvtest::HeldPort busy;
  auto cfg = s.Write("c.yaml", Config(DeadDSN, "127.0.0.1:0", busy.Addr()));
  Proc p({"milter", "-c", cfg.string()}, s.Path());
  ASSERT_TRUE(p.WaitForErr("metrics: server error: listen tcp " + busy.Addr())) << p.Err();
  ASSERT_TRUE(p.WaitForErr("milter: listening on")) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_NE(p.Err().find("level=error msg=\"metrics: server error: "), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find("milter: shut down cleanly"), std::string::npos) << p.Err();
}

// A metrics request still being read keeps the drain open; a second signal
// meanwhile is absorbed and the daemon still finishes its shutdown.
TEST(MilterDaemon, SecondSignalDuringDrainDoesNotCutItShort) {
  Scratch s;
  qvtest::HeldPort reserve;
  std::string metrics_addr = reserve.Addr();
  // Binding and then releasing gives a port that was free, for the metrics listener to take.
  reserve.Release();
  auto cfg = s.Write("c.yaml", Config(DeadDSN, "127.0.0.1:0", metrics_addr));
  Proc p({"milter", "-c", cfg.string()}, s.Path());
  ASSERT_TRUE(p.WaitForErr("metrics: listening on")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("milter: listening on")) << p.Err();

  // Waits until the metrics listener accepts on that port before connecting to it.
  ASSERT_TRUE(qvtest::WaitAccepts(reserve.Port())) << p.Err();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(reserve.Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The header block lacks its closing blank line, so the server keeps waiting for the rest of the
  // request.
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // Gives the server time to read the partial request before shutdown starts.
  std::this_thread::sleep_for(100ms);

  // The first SIGINT starts the drain, which the unfinished request holds open. The second arrives
  // 200 ms later and must not end the process early.
  p.Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  ::close(fd);
  // Closing the socket above ends the pending request, after which the exit status must still be 0
  // and the clean-shutdown line present.
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_NE(p.Err().find("milter: shut down cleanly"), std::string::npos) << p.Err();
}

}  // namespace
