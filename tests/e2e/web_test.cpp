// The web daemon as an administrator runs it: it serves the probes, the API
// and the pages behind one multiplexer, refuses to start on bad settings, and on a
// signal lets a request in flight finish before it shuts down.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "dbtest.hpp"
#include "support/http_client.hpp"
#include "support/listener.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

// The daemon says it is listening just before it binds: wait until the
// address takes connections.
bool WaitAccepting(const std::string& listen) {
  for (int i = 0; i < 500; ++i) {
    int fd = qvtest::Dial(listen);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class WebDaemon : public DaemonDB {
 protected:
  fs::path WebConfig(const std::string& listen, const std::string& extra = "") {
    return Config("127.0.0.1:0", "web:\n  listen: \"" + listen + "\"\n" + extra);
  }
  static std::string Addr() { return "127.0.0.1:" + std::to_string(FreePort()); }
};

TEST_F(WebDaemon, ServesProbesAndRedirectsUncleanPathsThenShutsDownCleanly) {
  const std::string listen = Addr();
  Proc p({"web", "-c", WebConfig(listen).string()}, scratch_.Path(), "web");
  ASSERT_TRUE(p.WaitForErr("web: listening on " + listen)) << p.Err();
  ASSERT_TRUE(WaitAccepting(listen)) << p.Err();

  auto health = qvtest::SendRequest(listen, "GET", "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "{\"status\":\"ok\"}\n");
  auto ready = qvtest::SendRequest(listen, "GET", "/ready");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "{\"status\":\"ready\"}\n");

  struct Case {
    const char* Path;
    const char* Location;
  };
  for (const Case& c : {Case{"/api", "/api/"}, Case{"/api?x=1", "/api/?x=1"}, Case{"//health", "/health"},
                        Case{"/api/./operator/../../ready", "/ready"}}) {
    auto r = qvtest::SendRequest(listen, "GET", c.Path);
    EXPECT_EQ(r.Status, 301) << c.Path;
    EXPECT_EQ(r.Headers["location"], c.Location) << c.Path;
  }
  // The API's own answers under its subtree: a route it does not have, and an
  // operator route without credentials.
  EXPECT_EQ(qvtest::SendRequest(listen, "GET", "/api/nothing").Status, 404);
  auto op = qvtest::SendRequest(listen, "GET", "/api/operator/whoami");
  EXPECT_EQ(op.Status, 401);
  EXPECT_EQ(op.Headers["www-authenticate"], "Basic realm=\"quorvane operator\"");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), "");
  EXPECT_TRUE(p.Err().ends_with("msg=\"web: shut down cleanly\"\n")) << p.Err();
  // No directory settings: the start says why no operator can sign in.
  for (const char* why : {"web.ldap.url is empty", "web.ldap.admin_group is empty", "web.ldap.bind_pass_env is empty"})
    EXPECT_NE(p.Err().find("level=warning msg=\"web: operator sign-in is impossible: " + std::string(why)),
              std::string::npos)
        << p.Err();
}

TEST_F(WebDaemon, ServesThePagesAndStyleSheetBesideTheApi) {
  const std::string listen = Addr();
  Proc p({"web", "-c", WebConfig(listen).string()}, scratch_.Path(), "web");
  ASSERT_TRUE(p.WaitForErr("web: listening on " + listen)) << p.Err();
  ASSERT_TRUE(WaitAccepting(listen)) << p.Err();

  struct Case {
    const char* Method;
    const char* Path;
    int Status;
    const char* ContentType;
    const char* Text;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<h2>Operator console</h2>"},
      {"POST", "/", 200, "text/html; charset=utf-8", "<title>quorvane · quorvane</title>"},
      {"GET", "/portal", 404, "text/html; charset=utf-8", "<h1>404 — Not found</h1>"},
      {"GET", "/ops/review", 404, "text/html; charset=utf-8", "<p>Page not found.</p>"},
      {"GET", "/assets/app.css", 200, "text/css; charset=utf-8", ".badge-ok"},
      {"GET", "/assets/nope.css", 404, "text/plain; charset=utf-8", "404 page not found"},
      // The API keeps its own JSON answers under its subtree.
      {"GET", "/api/nothing", 404, "application/json", "\"NOT_FOUND\""},
  };
  for (const Case& c : cases) {
    auto r = qvtest::SendRequest(listen, c.Method, c.Path);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path;
    EXPECT_EQ(r.Headers["content-type"], c.ContentType) << c.Method << " " << c.Path;
    EXPECT_NE(r.Body.find(c.Text), std::string::npos) << c.Method << " " << c.Path << ": " << r.Body;
  }
  auto bare = qvtest::SendRequest(listen, "GET", "/assets");
  EXPECT_EQ(bare.Status, 301);
  EXPECT_EQ(bare.Headers["location"], "/assets/");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

TEST_F(WebDaemon, RequestInFlightFinishesAndASecondSignalDoesNotCutTheDrain) {
  const std::string listen = Addr();
  Proc p({"web", "-c", WebConfig(listen).string()}, scratch_.Path(), "web");
  ASSERT_TRUE(p.WaitForErr("web: listening on " + listen)) << p.Err();
  ASSERT_TRUE(WaitAccepting(listen)) << p.Err();

  // A request whose body is still on its way when the signals come.
  int fd = qvtest::Dial(listen);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qvtest::SendAll(fd,
                              "POST /api/operator/lists HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                              "Content-Length: 4\r\n\r\n{}"));
  std::this_thread::sleep_for(200ms);

  p.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  p.Signal(SIGINT);
  // Still draining: the request holds it, and the second signal is absorbed.
  EXPECT_EQ(p.Wait(700ms), -1000) << p.Err();
  EXPECT_EQ(p.Err().find("shut down cleanly"), std::string::npos) << p.Err();

  ASSERT_TRUE(qvtest::SendAll(fd, "{}"));
  std::string pending;
  auto r = qvtest::ReadResponse(fd, pending);
  ::close(fd);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_TRUE(p.Err().ends_with("msg=\"web: shut down cleanly\"\n")) << p.Err();
}

TEST_F(WebDaemon, StartUpFailuresEndWithTheirErrorAndStatusOne) {
  // Something already listening where the daemon should.
  qvtest::HeldListener taken;
  ASSERT_GT(taken.Port(), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
  struct Case {
    std::string Name, Listen, Extra, Error;
  };
  const Case cases[] = {
      {"unknown model provider", Addr(), "llm:\n  provider: nonesuch\n", "quorvane: web: train: "},
      {"unknown embedding provider", Addr(), "embed:\n  enabled: true\n  provider: nonesuch\n  dimensions: 8\n",
       "quorvane: web: train: embed provider: "},
      {"address in use", busy, "", "quorvane: web: serve: listen tcp " + busy},
  };
  for (const Case& c : cases) {
    Ran r = RunBinary({"web", "-c", WebConfig(c.Listen, c.Extra).string()}, scratch_.Path());
    EXPECT_EQ(r.Status, 1) << c.Name << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << c.Name << ": " << r.Err;
    EXPECT_EQ(r.Err.find("shut down cleanly"), std::string::npos) << c.Name;
  }
  Ran nodsn = RunBinary({"web"}, scratch_.Path());
  EXPECT_EQ(nodsn.Status, 1);
  EXPECT_EQ(nodsn.Err, "quorvane: web: postgres.dsn is empty (set it in config)\n");
}

// The training loop sends only pseudonymized text, so an outside embedding
// provider does not stop the web daemon; the classifier it trains beside
// still scores live mail without that provider, and says so.
TEST_F(WebDaemon, StartsWithAnOutsideEmbeddingProvider) {
  Migrate();
  const std::string listen = Addr();
  Proc p({"web", "-c", WebConfig(listen, "embed:\n  enabled: true\n  provider: vendor\n  dimensions: 8\n").string()},
         scratch_.Path(), "web");
  ASSERT_TRUE(p.WaitForErr("web: listening on " + listen)) << p.Err();
  ASSERT_TRUE(WaitAccepting(listen)) << p.Err();
  EXPECT_EQ(qvtest::SendRequest(listen, "GET", "/health").Status, 200);
  EXPECT_NE(p.Err().find("level=warning msg=\"classifier: embed provider \\\"vendor\\\" egresses content to a third "
                         "party and the live classifier has no pseudonymizer"),
            std::string::npos)
      << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

}  // namespace
