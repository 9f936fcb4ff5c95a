// The web daemon as an administrator runs it: it serves the probes, the API
// and the pages behind one multiplexer, refuses to start on bad settings, and on a
// signal lets a request in flight finish before it shuts down.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "dbtest.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/listener.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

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
  ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen))) << p.Err();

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
  ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen))) << p.Err();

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
  ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen))) << p.Err();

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
  ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen))) << p.Err();
  EXPECT_EQ(qvtest::SendRequest(listen, "GET", "/health").Status, 200);
  EXPECT_NE(p.Err().find("level=warning msg=\"classifier: embed provider \\\"vendor\\\" egresses content to a third "
                         "party and the live classifier has no pseudonymizer"),
            std::string::npos)
      << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

}  // namespace

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

// Everything the server sends until it closes (or the read times out).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Whether anything (an answer, or the end) has arrived on fd.
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class WebDaemonLimits : public DaemonDB {
 protected:
  void StartWeb(const std::string& extra = "") {
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
    fs::path cfg = Config("127.0.0.1:0", "web:\n  listen: \"" + listen_ + "\"\n" + extra);
    web_ = std::make_unique<Proc>(std::vector<std::string>{"web", "-c", cfg.string()}, scratch_.Path(), "web");
    ASSERT_TRUE(web_->WaitForErr("web: listening on " + listen_)) << web_->Err();
    // The line comes just before the socket is bound.
    ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen_))) << "the web daemon does not take connections: " << web_->Err();
  }
  // Sends raw bytes on a fresh connection and returns all that comes back.
  std::string Exchange(const std::string& raw) {
    int fd = qvtest::Dial(listen_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    qvtest::SendAll(fd, raw);
    std::string got = ReadToClose(fd);
    ::close(fd);
    return got;
  }
  void StopWeb() {
    web_->Signal(SIGTERM);
    EXPECT_EQ(web_->Wait(), 0) << web_->Err();
  }
  // Starts the daemon with a directory that takes connections and never
  // says a word; the listener stays open until the test ends. ldap_extra:
  // more keys of web.ldap.
  void StartWebBehindSilentDirectory(const std::string& ldap_extra = "") {
    silent_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(silent_, 256), 0);
    ASSERT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ::setenv("QV_WEB_LIMITS_BIND_PW", "service-pw", 1);
    StartWeb("  ldap:\n    url: \"ldap://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) +
             "\"\n    bind_dn: \"cn=svc,dc=example,dc=org\"\n    bind_pass_env: QV_WEB_LIMITS_BIND_PW\n"
             "    user_base_dn: \"ou=people,dc=example,dc=org\"\n    admin_group: \"cn=admins,dc=example,dc=org\"\n" +
             ldap_extra);
    ::unsetenv("QV_WEB_LIMITS_BIND_PW");
  }
  void TearDown() override {
    if (silent_ >= 0) ::close(silent_);
    DaemonDB::TearDown();
  }

  std::string listen_;
  std::unique_ptr<Proc> web_;
  int silent_ = -1;
};

const std::string InvalidBody = "\"error\":\"invalid request body\",\"code\":\"BAD_REQUEST\"";
const std::string BodyTooLarge = "\"error\":\"request body too large\",\"code\":\"BODY_TOO_LARGE\"";

TEST_F(WebDaemonLimits, BodiesAreBoundedByRouteAndRefusedInTheRoutesOwnForm) {
  StartWeb();
  struct Case {
    std::string Name, Raw;  // a head alone: the refusal must not wait for the body
    int Status;
    std::string Text;
  };
  const Case cases[] = {
      {"API body over the decoder's limit",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Content-Length: 1048577\r\n\r\n",
       413, BodyTooLarge},
      {"API body far over every limit, before authentication",
       "POST /api/operator/lists HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Content-Length: 40000000\r\n\r\n",
       413, BodyTooLarge},
      {"probe with a body", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n", 413,
       "\r\n\r\n413 Request Entity Too Large\n"},
      {"page with a body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 40000000\r\n\r\n", 413,
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"API body in a coding that leaves its end unknown",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: xchunked\r\n\r\nGET /api/recipient/whoami HTTP/1.1\r\nHost: t\r\n\r\n",
       400, InvalidBody},
      {"chunked then another coding",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked, identity\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n",
       400, InvalidBody},
      {"API body in a coding nothing here undoes",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n",
       501, "\"error\":\"not implemented\",\"code\":\"NOT_IMPLEMENTED\""},
      {"API request whose trailer passes the head's limits",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
           std::string(40000, 'a') + "\r\n\r\n",
       431, "\"error\":\"request header fields too large\",\"code\":\"HEADERS_TOO_LARGE\""},
  };
  for (const Case& c : cases) {
    std::string got = Exchange(c.Raw);
    EXPECT_EQ(std::atoi(got.c_str() + 9), c.Status) << c.Name << ": " << got;
    EXPECT_NE(got.find(c.Text), std::string::npos) << c.Name << ": " << got;
    // One answer, then the end: nothing after the head is taken for a request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.Name << ": " << got;
  }

  // A chunked body is cut off as it passes the limit.
  std::string chunk(512 * 1024, '{');
  std::string chunked =
      "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "80000\r\n" + chunk + "\r\n";
  std::string got = Exchange(chunked);
  EXPECT_EQ(std::atoi(got.c_str() + 9), 413) << got.substr(0, 300);
  EXPECT_NE(got.find(BodyTooLarge), std::string::npos) << got.substr(0, 300);

  // A client that sends its whole oversized body before it reads gets the
  // answer, not a reset.
  const size_t size = size_t{8} << 20;
  int fd = qvtest::Dial(listen_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(qvtest::SendAll(fd,
                              "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                                  std::to_string(size) + "\r\n\r\n" + std::string(size, ' ')));
  std::string pending;
  auto r = qvtest::ReadResponse(fd, pending);
  ::close(fd);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 413);
  EXPECT_NE(r.Body.find(BodyTooLarge), std::string::npos) << r.Body;

  // The probes still answer as before.
  EXPECT_EQ(qvtest::SendRequest(listen_, "GET", "/health").Status, 200);
  StopWeb();
}

// With room for one 1 MiB body: a second is refused before it is read, the
// first is served whole, and then there is room again.
TEST_F(WebDaemonLimits, BodiesTogetherHoldNoMoreThanTheSetting) {
  StartWeb("  max_pending_body_bytes: 1500000\n");
  const size_t size = 1u << 20;
  const std::string head =
      "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
      std::to_string(size) + "\r\n\r\n";
  std::string body = R"({"address":"someone@example.org"})";
  body.resize(size, ' ');  // what follows the first value is not read

  int first = qvtest::Dial(listen_);
  ASSERT_GE(first, 0);
  std::string pending;
  ASSERT_TRUE(qvtest::SendAll(first, head));
  ASSERT_EQ(qvtest::ReadResponse(first, pending).Status, 100);
  ASSERT_TRUE(qvtest::SendAll(first, body.substr(0, size - 1)));

  std::string refused = Exchange(head);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("\"error\":\"server busy\",\"code\":\"UNAVAILABLE\""), std::string::npos) << refused;

  ASSERT_TRUE(qvtest::SendAll(first, body.substr(size - 1)));
  EXPECT_EQ(qvtest::ReadResponse(first, pending).Status, 200);
  ::close(first);
  bool room = false;
  for (int i = 0; i < 200 && !room; ++i) {
    int fd = qvtest::Dial(listen_);
    ASSERT_GE(fd, 0);
    std::string p;
    room = qvtest::SendAll(fd, head) && qvtest::ReadResponse(fd, p).Status == 100;
    ::close(fd);
    if (!room) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(room);
  StopWeb();
}

// Wrong sign-ins from sixteen clients at once, each as many as one client may
// have waiting (five in the directory, eight for them), while the directory
// never answers: those waiting hold half the request handlers and the rest
// are answered 503 with Retry-After at once, so the probes and other
// clients' portal, trace and release requests are served while the held
// ones still wait.
TEST_F(WebDaemonLimits, GuessesFromManyClientsOnASilentDirectoryLeaveHandlersToOthers) {
  StartWebBehindSilentDirectory("    timeout: 4s\n");
  constexpr int Clients = 16, PerClient = 5 + 8, Share = 64 / 2;
  auto sign_in = [&](const std::string& from, const std::string& user) {
    int fd = qvtest::DialFrom(from, listen_, 30000);
    EXPECT_GE(fd, 0) << from;
    if (fd >= 0) {
      EXPECT_TRUE(qvtest::SendAll(fd, "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " +
                                          quorvane::base::Base64Encode(user + ":wrong") + "\r\n\r\n"));
    }
    return fd;
  };
  std::vector<int> guesses;
  for (int c = 0; c < Clients; ++c)
    for (int i = 0; i < PerClient; ++i)
      guesses.push_back(sign_in("127.0.1." + std::to_string(c + 1), fmt::format("guess{}-{}", c, i)));
  std::vector<int> open = guesses;
  EXPECT_EQ(qvtest::CountAnswers(open, 503, Clients * PerClient - Share, 10s), Clients * PerClient - Share);
  EXPECT_EQ(open.size(), static_cast<size_t>(Share));

  // One more, from a client of its own: the same answer, with when to come back.
  int more = sign_in("127.0.1.100", "another");
  std::string pending;
  auto busy = qvtest::ReadResponse(more, pending);
  ::close(more);
  EXPECT_EQ(busy.Status, 503);
  EXPECT_EQ(busy.Headers["retry-after"], "4");
  EXPECT_NE(busy.Body.find(R"("error":"directory busy, try again later","code":"UNAVAILABLE")"), std::string::npos)
      << busy.Body;

  struct Case {
    std::string Method, Path, Body;
    int Status;
  };
  const Case others[] = {
      {"GET", "/health", "", 200},
      {"GET", "/ready", "", 200},
      {"POST", "/api/recipient/magic-link", R"({"address":"someone@example.org"})", 200},
      {"GET", "/api/recipient/trace", "", 401},
      {"POST", "/api/recipient/quarantine/1/release", "", 401},
  };
  for (const Case& c : others) {
    auto r = qvtest::SendRequest(listen_, c.Method, c.Path, c.Body, "Content-Type: application/json\r\n");
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path;
  }
  // Served while the guesses held still waited on the directory.
  int ended = 0;
  for (int fd : open) ended += Answered(fd) ? 1 : 0;
  EXPECT_EQ(ended, 0);

  for (int fd : guesses)
    if (fd >= 0) ::close(fd);
  StopWeb();
}

// One client fills its share of connections with wrong guesses while the
// directory never answers: five reach it, a few wait for them and the rest
// are answered 429 at once, so another client's sign-in link request is
// served while the guesses still wait.
TEST_F(WebDaemonLimits, GuessesOfOneClientLeaveHandlersToOthers) {
  StartWebBehindSilentDirectory();
  constexpr int Guesses = 64;  // the most connections one client may hold
  std::vector<int> open;
  for (int i = 0; i < Guesses; ++i) {
    int fd = qvtest::DialFrom("127.0.0.30", listen_, 30000);
    ASSERT_GE(fd, 0) << i;
    std::string cred = "guess" + std::to_string(i) + ":wrong";
    ASSERT_TRUE(qvtest::SendAll(fd, "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " +
                                        quorvane::base::Base64Encode(cred) + "\r\n\r\n"));
    open.push_back(fd);
  }
  const std::vector<int> guesses = open;
  // Five in flight and eight waiting for them (the handful the limiter lets wait).
  constexpr int Held = 5 + 8;
  const int limited = qvtest::CountAnswers(open, 429, Guesses - Held, 30s);
  EXPECT_EQ(limited, Guesses - Held);

  int portal = qvtest::DialFrom("127.0.0.31", listen_, 30000);
  ASSERT_GE(portal, 0);
  const std::string body = R"({"address":"someone@example.org"})";
  ASSERT_TRUE(qvtest::SendAll(portal,
                              "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string pending;
  EXPECT_EQ(qvtest::ReadResponse(portal, pending).Status, 200);
  ::close(portal);
  // Served while the guesses left still waited on the directory.
  int ended = 0;
  for (int fd : open) ended += Answered(fd) ? 1 : 0;
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(open.size(), static_cast<size_t>(Held));

  for (int fd : guesses) ::close(fd);
  StopWeb();
}

TEST_F(WebDaemonLimits, ConnectionsBeyondTheSettingAreAnswered503) {
  StartWeb("  max_connections: 4\n");
  // Connections in the middle of a request: none of them idle, so none
  // makes room for the next.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = qvtest::DialFrom("127.0.0." + std::to_string(10 + i), listen_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qvtest::SendAll(fd, "GET /health HTTP/1.1\r\nHost: t\r\n"));
    held.push_back(fd);
  }
  // The daemon takes them in the order they came; the head timeout (5 s)
  // is far off.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = Exchange("GET /health HTTP/1.1\r\nHost: t\r\n\r\n").starts_with("HTTP/1.1 503 ");
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  for (int fd : held) ::close(fd);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = qvtest::SendRequest(listen_, "GET", "/health").Status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
  StopWeb();
}

// One client holding kept-alive connections up to the whole cap: the
// others are still served, probes and API alike.
TEST_F(WebDaemonLimits, OneClientCannotHoldEveryConnection) {
  StartWeb("  max_connections: 80\n  idle_timeout: 60s\n");  // none goes by itself meanwhile
  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < 80; ++i) {
    int fd = qvtest::DialFrom("127.0.0.20", listen_);
    ASSERT_GE(fd, 0);
    std::string pending;
    auto r = qvtest::SendAll(fd, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n") ? qvtest::ReadResponse(fd, pending)
                                                                            : qvtest::RawResponse{};
    if (r.Status == 200) {
      held.push_back(fd);
    } else {
      refused += r.Status == 503 ? 1 : 0;
      ::close(fd);
    }
  }
  EXPECT_EQ(held.size(), 64u);  // the default per client
  EXPECT_EQ(refused, 16);
  for (const char* path : {"/health", "/api/unknown", "/"}) {
    int fd = qvtest::DialFrom("127.0.0.21", listen_);
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(qvtest::SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    auto r = qvtest::ReadResponse(fd, pending);
    EXPECT_NE(r.Status, 503) << path;
    EXPECT_TRUE(r.Ok) << path;
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
  StopWeb();
}

TEST_F(WebDaemonLimits, RequestsArrivingSlowerThanTheSettingsAreClosed) {
  StartWeb("  read_header_timeout: 1s\n  read_timeout: 2s\n");
  struct Case {
    const char* Name;
    std::string Raw;  // the start of a request that never ends
  } cases[] = {
      {"a head without its end", "GET /health HTTP/1.1\r\nHost: t\r\n"},
      {"a body without its end",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n{"},
      {"a chunked body without its end",
       "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"},
  };
  for (const auto& c : cases) {
    int fd = qvtest::Dial(listen_);  // reads wait 10 s at most
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qvtest::SendAll(fd, c.Raw));
    EXPECT_TRUE(qvtest::ClosedByPeer(fd)) << c.Name;
    ::close(fd);
  }
  StopWeb();
}

TEST_F(WebDaemonLimits, ChunkedTrailersAndHostFieldsAreCheckedLikeHeads) {
  StartWeb();
  std::string trailer;
  for (int i = 0; i < 200; ++i) trailer += "a: b\r\n";
  const std::string chunked =
      "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string Name, Raw;
    int Status;
  } cases[] = {
      {"200 trailer fields", chunked + "2\r\n{}\r\n0\r\n" + trailer + "\r\n", 431},
      {"a chunk-size line of 4 KiB", chunked + "2;e=" + std::string(4096, 'a') + "\r\n{}\r\n0\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(c.Raw);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.Status) + " ")) << c.Name << ": " << got.substr(0, 80);
  }
  EXPECT_EQ(qvtest::SendRequest(listen_, "GET", "/health").Status, 200);
  StopWeb();
}

TEST_F(WebDaemonLimits, IdleKeptAliveConnectionsCloseAfterTheSetting) {
  StartWeb("  idle_timeout: 1s\n");
  int fd = qvtest::Dial(listen_);  // reads wait 10 s at most
  ASSERT_GE(fd, 0);
  std::string pending;
  ASSERT_TRUE(qvtest::SendAll(fd, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(qvtest::ReadResponse(fd, pending).Status, 200);
  EXPECT_TRUE(qvtest::ClosedByPeer(fd));
  ::close(fd);
  StopWeb();
}

TEST_F(WebDaemonLimits, OversizedHeadsAreAnsweredAndServingGoesOn) {
  StartWeb();
  std::string tiny;
  for (int i = 0; i < 170000; ++i) tiny += "A: b\r\n";
  struct Case {
    std::string Name, Raw;
    int Status;
  } cases[] = {
      {"1 MB of tiny fields", "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\n" + tiny + "\r\n", 431},
      {"a 70 KB credential",
       "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " + std::string(70000, 'Q') + "\r\n\r\n",
       431},
      {"a 100,000-character method", std::string(100000, 'Z') + " / HTTP/1.1\r\nHost: t\r\n\r\n", 501},
      {"a 40-character method", std::string(40, 'Z') + " / HTTP/1.1\r\nHost: t\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      std::string got = Exchange(c.Raw);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.Status) + " ")) << c.Name << ": " << got.substr(0, 80);
    }
  }
  EXPECT_EQ(qvtest::SendRequest(listen_, "GET", "/health").Status, 200);
  StopWeb();
  // Nothing escaped the network loop.
  EXPECT_EQ(web_->Err().find("server loop"), std::string::npos) << web_->Err();
}

TEST_F(WebDaemonLimits, PagesRefuseFramingAndSniffing) {
  StartWeb();
  for (const char* path : {"/", "/ops/review", "/assets/app.css"}) {
    auto r = qvtest::SendRequest(listen_, "GET", path);
    EXPECT_EQ(r.Headers["x-frame-options"], "DENY") << path;
    EXPECT_EQ(r.Headers["x-content-type-options"], "nosniff") << path;
  }
  StopWeb();
}

// A write to a peer that has gone (OpenSSL and libldap write with plain
// write()) raises SIGPIPE; the daemon ignores it and sees the failed write.
TEST_F(WebDaemonLimits, ABrokenPipeDoesNotEndTheDaemon) {
  StartWeb();
  std::string status = qvtest::Slurp("/proc/" + std::to_string(web_->Pid()) + "/status");
  auto at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << status;
  unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.substr(at, 30);

  ASSERT_EQ(::kill(web_->Pid(), SIGPIPE), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(web_->Wait(0ms), -1000) << "the daemon ended: " << web_->Err();
  EXPECT_EQ(qvtest::SendRequest(listen_, "GET", "/health").Status, 200);
  StopWeb();
}

}  // namespace
