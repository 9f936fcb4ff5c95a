// The web daemon as an administrator runs it: it serves the probes and the
// API behind one multiplexer, refuses to start on bad settings, and on a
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

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

// A listening socket on a kernel-chosen loopback port, holding that address.
class HeldListener {
 public:
  HeldListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
  }
  ~HeldListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The daemon says it is listening just before it binds: wait until the
// address takes connections.
bool WaitAccepting(const std::string& listen) {
  for (int i = 0; i < 500; ++i) {
    int fd = qvtest::dial(listen);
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
  fs::path webConfig(const std::string& listen, const std::string& extra = "") {
    return config("127.0.0.1:0", "web:\n  listen: \"" + listen + "\"\n" + extra);
  }
  static std::string addr() { return "127.0.0.1:" + std::to_string(FreePort()); }
};

TEST_F(WebDaemon, ServesProbesAndRedirectsUncleanPathsThenShutsDownCleanly) {
  const std::string listen = addr();
  Proc p({"web", "-c", webConfig(listen).string()}, scratch_.Path(), "web");
  ASSERT_TRUE(p.wait_for_err("web: listening on " + listen)) << p.err();
  ASSERT_TRUE(WaitAccepting(listen)) << p.err();

  auto health = qvtest::request(listen, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  auto ready = qvtest::request(listen, "GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  struct Case {
    const char* path;
    const char* location;
  };
  for (const Case& c : {Case{"/api", "/api/"}, Case{"/api?x=1", "/api/?x=1"}, Case{"//health", "/health"},
                        Case{"/api/./operator/../../ready", "/ready"}}) {
    auto r = qvtest::request(listen, "GET", c.path);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.headers["location"], c.location) << c.path;
  }
  // The API's own answers under its subtree: a route it does not have, and an
  // operator route without credentials.
  EXPECT_EQ(qvtest::request(listen, "GET", "/api/nothing").status, 404);
  auto op = qvtest::request(listen, "GET", "/api/operator/whoami");
  EXPECT_EQ(op.status, 401);
  EXPECT_EQ(op.headers["www-authenticate"], "Basic realm=\"quorvane operator\"");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "");
  EXPECT_TRUE(p.err().ends_with("msg=\"web: shut down cleanly\"\n")) << p.err();
}

TEST_F(WebDaemon, RequestInFlightFinishesAndASecondSignalDoesNotCutTheDrain) {
  const std::string listen = addr();
  Proc p({"web", "-c", webConfig(listen).string()}, scratch_.Path(), "web");
  ASSERT_TRUE(p.wait_for_err("web: listening on " + listen)) << p.err();
  ASSERT_TRUE(WaitAccepting(listen)) << p.err();

  // A request whose body is still on its way when the signals come.
  int fd = qvtest::dial(listen);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qvtest::send_all(fd,
                               "POST /api/operator/lists HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                               "Content-Length: 4\r\n\r\n{}"));
  std::this_thread::sleep_for(200ms);

  p.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  p.signal(SIGINT);
  // Still draining: the request holds it, and the second signal is absorbed.
  EXPECT_EQ(p.wait(700ms), -1000) << p.err();
  EXPECT_EQ(p.err().find("shut down cleanly"), std::string::npos) << p.err();

  ASSERT_TRUE(qvtest::send_all(fd, "{}"));
  std::string pending;
  auto r = qvtest::read_response(fd, pending);
  ::close(fd);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(p.err().ends_with("msg=\"web: shut down cleanly\"\n")) << p.err();
}

TEST_F(WebDaemon, StartUpFailuresEndWithTheirErrorAndStatusOne) {
  // Something already listening where the daemon should.
  HeldListener taken;
  ASSERT_GT(taken.port(), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string name, listen, extra, error;
  };
  const Case cases[] = {
      {"unknown model provider", addr(), "llm:\n  provider: nonesuch\n", "quorvane: web: train: "},
      {"unknown embedding provider", addr(), "embed:\n  enabled: true\n  provider: nonesuch\n  dimensions: 8\n",
       "quorvane: web: train: embed provider: "},
      {"address in use", busy, "", "quorvane: web: serve: listen tcp " + busy},
  };
  for (const Case& c : cases) {
    Ran r = run({"web", "-c", webConfig(c.listen, c.extra).string()}, scratch_.Path());
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("shut down cleanly"), std::string::npos) << c.name;
  }
  Ran nodsn = run({"web"}, scratch_.Path());
  EXPECT_EQ(nodsn.status, 1);
  EXPECT_EQ(nodsn.err, "quorvane: web: postgres.dsn is empty (set it in config)\n");
}

}  // namespace
