// The metrics endpoint on a loopback port, scraped over HTTP, its exposition
// checked by promtool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "ports/ports.hpp"
#include "support/capture.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quorvane::metrics {
namespace {

using namespace std::chrono_literals;
using qvtest::CaptureLogger;
using qvtest::SendRequest;

// A non-empty PROMTOOL variable wins. Otherwise the first executable of the two fixed paths is
// used, and an empty result makes the test skip the check.
std::string FindPromtool() {
  if (const char* p = std::getenv("PROMTOOL"); p && *p) return p;
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs "promtool check metrics" on the text; returns its exit status and output.
std::pair<int, std::string> PromtoolCheck(const std::string& promtool, const std::string& text) {
  // The text is written to a scratch file and fed to promtool on stdin. Both paths are
  // single-quoted for the shell.
  qvtest::Scratch dir;
  auto in = dir.Write("exposition.txt", text);
  int rc = -1;
  std::string output = qvtest::Shell("'" + promtool + "' check metrics < '" + in.string() + "'", &rc);
  return {rc, output};
}

// Port 0 lets the kernel pick, and Address reports the bound address. A clean start logs nothing.
// One series is recorded for each collector, so that promtool sees every metric kind.
TEST(MetricsServer, ServesScrapableMetrics) {
  auto m = New();
  auto logger = std::make_shared<CaptureLogger>();
  auto srv = m->StartServer("127.0.0.1:0", logger);
  ASSERT_TRUE(srv);
  std::string addr = srv->Address();
  ASSERT_FALSE(addr.empty());
  EXPECT_TRUE(logger->Lines().empty());

  // Every collector with a series, so the check sees each kind.
  m->Decision("mail", "accept");
  m->Decision("eom", "tag");
  m->StageError("rcpt");
  m->Greylist("defer");
  m->ClassifierScore(3.2);
  m->ReputationLookup("unknown");
  m->LLMCall("ollama", "ok");
  m->LLMCost("ollama", 0.02);
  m->LLMLatency("ollama", 120ms);
  domain::TrainingStats st;
  st.Scanned = 4;
  st.StartedAt = base::Time{1'700'000'000, 0, 0};
  st.FinishedAt = base::Time{1'700'000'030, 0, 0};
  m->TrainingRun(st);
  m->StoreOp("insert", "error");

  auto r = SendRequest(addr, "GET", "/metrics");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.Body.find("quorvane_milter_decisions_total{action=\"accept\",stage=\"mail\"} 1\n"), std::string::npos);
  EXPECT_NE(r.Body.find("process_cpu_seconds_total "), std::string::npos);

  // /health and /ready answer any method; /metrics also accepts POST, and unknown paths get a
  // plain 404 body.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const char* path : {"/health", "/ready"}) {
      auto ok = SendRequest(addr, method, path);
      EXPECT_EQ(ok.Status, 200) << method << " " << path;
      EXPECT_EQ(ok.Body, "OK");
    }
  }
  EXPECT_EQ(SendRequest(addr, "POST", "/metrics").Status, 200);
  auto nf = SendRequest(addr, "GET", "/nothing/here");
  EXPECT_EQ(nf.Status, 404);
  EXPECT_EQ(nf.Body, "404 page not found\n");

  std::string promtool = FindPromtool();
  if (promtool.empty()) {
    // GTEST_SKIP ends the test, so the server is shut down first.
    EXPECT_TRUE(srv->Shutdown(5s));
    GTEST_SKIP() << "promtool not installed";
  }
  auto [rc, out] = PromtoolCheck(promtool, r.Body);
  EXPECT_EQ(rc, 0) << out << "\n--- exposition ---\n" << r.Body;

  // A fresh registry's exposition is valid too.
  auto [rc2, out2] = PromtoolCheck(promtool, New()->Exposition());
  EXPECT_EQ(rc2, 0) << out2;

  EXPECT_TRUE(srv->Shutdown(5s));
  // After shutdown the request does not complete at all.
  EXPECT_FALSE(SendRequest(addr, "GET", "/health").Ok);
}

// The second server's bind fails on a taken address. StartServer still returns a server, and the
// failure arrives as exactly one Error log line that carries the bind error.
TEST(MetricsServer, ListenFailureIsLogged) {
  auto m = New();
  auto first = m->StartServer("127.0.0.1:0", nullptr);
  std::string addr = first->Address();
  auto logger = std::make_shared<CaptureLogger>();
  auto second = m->StartServer(addr, logger);
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, ports::LogLevel::Error);
  EXPECT_EQ(lines[0].second, "metrics: HTTP server stopped unexpectedly on " + addr + ": listen tcp " + addr +
                                 ": bind: address already in use");
  EXPECT_TRUE(second->Shutdown(5s));
  // Without a logger the failure is silent; the first server still serves.
  auto third = m->StartServer(addr, nullptr);
  EXPECT_EQ(SendRequest(addr, "GET", "/ready").Body, "OK");
  EXPECT_TRUE(first->Shutdown(5s));
}

}  // namespace
}  // namespace quorvane::metrics
