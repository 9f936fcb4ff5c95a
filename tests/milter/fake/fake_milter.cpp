// A milter server with a scripted policy engine, the peer of the miltertest
// scripts. The policy decides by names:
//   MAIL FROM deny*@...      -> reject
//   RCPT TO   grey*@...      -> tempfail (greylisted)
//   RCPT TO   allow*@...     -> accept, verdict allow
//   body with QUARME         -> quarantine, score 9.46
//   body with TAGME          -> tag, score 6.5
//   RCPT TO   report*@...    -> tag with the reason "body=<stored bytes> warnings=<n> peak_mb=<VmHWM MiB>"
// Usage: fake_milter --port N [--read-timeout-ms N]; stops on SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../fakes.hpp"
#include "milter/server.hpp"

using namespace quorvane;
using quorvane::milter::testing::Ok;

namespace {

// Logger for the fake server that writes each message to stderr and counts warnings, so a report*
// recipient can show how many were logged.
class StderrLogger final : public ports::Logger {
 public:
  // Number of Warn-level messages so far; EvaluateMessage reads it with load() when building the
  // report* reason.
  std::atomic<int> Warnings{0};
  void Log(ports::LogLevel lv, std::string_view msg) override {
    if (lv == ports::LogLevel::Warn) ++Warnings;
    // The level's integer value indexes this table, so LogLevel must run 0 to 3 in exactly this
    // order.
    static const char* names[] = {"debug", "info", "warn", "error"};
    std::fprintf(stderr, "fake_milter %s: %.*s\n", names[int(lv)], int(msg.size()), msg.data());
  }
};

// Returns the peak resident set size in MiB, read from the VmHWM line of /proc/self/status, which
// gives kB. For example, "VmHWM:   204800 kB" gives stol("   204800 kB"), which skips the blanks
// and stops at the space, then 204800 / 1024 = 200. It returns -1 when no such line is found.
long PeakMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  return -1;
}

class ScriptedPolicy final : public ports::PolicyEngine {
 public:
  explicit ScriptedPolicy(std::shared_ptr<StderrLogger> log) : log_(std::move(log)) {}

  ports::Evaluation EvaluateMail(const base::Context&, const domain::Envelope& env) override {
    if (env.MailFrom.starts_with("deny")) return Ok("reject", "deny", 0, "rejected: sender on global deny-list");
    return Ok("accept", "unknown", 0, "no global verdict; continue to RCPT");
  }
  ports::Evaluation EvaluateRcpt(const base::Context&, const domain::Envelope& env, base::Time) override {
    if (env.Recipient.starts_with("grey")) return Ok("tempfail", "unknown", 0, "greylisted");
    if (env.Recipient.starts_with("allow")) return Ok("accept", "allow", 0, "allow-listed sender (global)");
    return Ok("accept", "unknown", 0, "greylist passed");
  }
  ports::Evaluation EvaluateMessage(const base::Context&, const domain::Message& msg) override {
    // Checked first, so a report* recipient always gets the diagnostic tag with score 1, even when
    // the body holds QUARME or TAGME. Raw.size() is the number of body bytes stored.
    if (msg.Envelope.Recipient.starts_with("report"))
      return Ok("tag", "unknown", 1,
                fmt::format("body={} warnings={} peak_mb={}", msg.Raw.size(), log_->Warnings.load(), PeakMib()));
    // QUARME is tested before TAGME, so a body holding both is quarantined.
    if (msg.TextBody().find("QUARME") != std::string::npos)
      return Ok("quarantine", "unknown", 9.46,
                "delivered, tagged score 9.5 \u2192 quarantined to review queue \u2014 r1; r2");
    if (msg.TextBody().find("TAGME") != std::string::npos)
      return Ok("tag", "unknown", 6.5, "delivered, tagged score 6.5 \u2192 likely in Junk");
    return Ok("accept", "unknown", 0.5, "delivered clean (score 0.5)");
  }

 private:
  std::shared_ptr<StderrLogger> log_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  long read_ms = 30000;
  // Arguments are read as key/value pairs. An unknown key is skipped together with its value, and
  // a key left without a value is ignored. A read timeout that is not a number makes stol throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = argv[i + 1];
    if (k == "--read-timeout-ms") read_ms = std::stol(argv[i + 1]);
  }
  if (port.empty()) {
    std::fprintf(stderr, "usage: fake_milter --port N [--read-timeout-ms N]\n");
    return 2;
  }
  // Blocked in the main thread before any thread exists, so every thread made later inherits the
  // mask. SIGTERM and SIGINT then stay pending for sigwait in the signal thread instead of running
  // their default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto log = std::make_shared<StderrLogger>();
  milter::Settings s;
  s.Network = "tcp";
  // Only the loopback interface is used; the port is taken as given.
  s.Address = "127.0.0.1:" + port;
  s.ReadTimeout = std::chrono::milliseconds(read_ms);
  milter::Server server(std::make_shared<ScriptedPolicy>(log), s, log);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Waits for one of the blocked signals, then cancels ctx, which ends Serve. The thread is
  // detached and is never joined, so it may still be waiting when main returns.
  std::thread sig([&set, c = cancel] {
    int got = 0;
    sigwait(&set, &got);
    c();
  });
  sig.detach();
  // Blocks until ctx is cancelled or listening fails. An error is printed and the process exits
  // with status 1.
  auto st = server.Serve(ctx);
  if (!st) {
    std::fprintf(stderr, "fake_milter: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
