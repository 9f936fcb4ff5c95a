// The API core through a real HTTP server on loopback: routing answers,
// error records, operator and recipient checks, the janitor.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/base64.hpp"
#include "harness.hpp"
#include "support/directory.hpp"
#include "http/mux.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/capture.hpp"

namespace quorvane::api {

namespace {

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(config::WebConfig cfg = {}) {
    Auth = std::make_shared<FakeAuthenticator>();
    Deps deps;
    deps.Authenticator = Auth;
    deps.Now = Clock.Func();
    Srv = New(deps, cfg);
    // As the web daemon mounts it: the API under /api/ plus two exact paths,
    // every other path to the pages.
    http::ServeMux mux;
    auto api = Srv->Router();
    mux.Handle("/api/", api);
    mux.Handle("/health", api);
    mux.Handle("/ready", api);
    mux.Handle("/", [](http::Request&, http::Response& res) { res.Write(404, "<p>page not found</p>", "text/html"); });
    Live = std::make_unique<LiveServer>(mux.Handler());
  }
  ~Fixture() {
    Live.reset();
    Srv->Close();
  }

  std::string Session(std::string_view address) {
    return ServerTestAccess::Sessions(*Srv).Create(SessionKind::Recipient, address, std::nullopt, Clock.Now());
  }

  ManualClock Clock;
  std::shared_ptr<FakeAuthenticator> Auth;
  std::shared_ptr<Server> Srv;
  std::unique_ptr<LiveServer> Live;
};

const std::regex Timestamp(R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n$)re");

void ExpectError(const qvtest::RawResponse& r, int status, std::string_view message, std::string_view code) {
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Headers.at("content-type"), "application/json");
  std::string prefix = "{\"error\":\"" + std::string(message) + "\",\"code\":\"" + std::string(code) + "\",";
  EXPECT_TRUE(r.Body.starts_with(prefix)) << r.Body;
  EXPECT_TRUE(std::regex_search(r.Body, Timestamp)) << r.Body;
}

TEST(APIRouting, AnswersOfTheRouteTree) {
  Fixture f;
  std::string op = BasicHeader("alice", "s3cret");
  std::string cookie = "Cookie: quorvane_session=" + f.Session("bob@example.test") + "\r\n";
  struct Case {
    std::string Method, Path, Headers;
    int Status;
    std::string Body;  // exact body, or the error message
  } cases[] = {
      {"GET", "/health", "", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/ready", "", 200, "{\"status\":\"ready\"}\n"},
      {"POST", "/health", "", 405, "method not allowed"},
      {"GET", "/api/unknown", "", 404, "route not found"},
      {"GET", "/api", "", 301, ""},  // the mux's redirect to "/api/"
      {"GET", "/api/", "", 404, "route not found"},
      // Operator group: the check first, then routing.
      {"GET", "/api/operator/unknown", "", 401, "operator credentials required"},
      {"GET", "/api/operator/unknown", op, 404, "route not found"},
      {"DELETE", "/api/operator/whoami", "", 401, "operator credentials required"},
      {"DELETE", "/api/operator/whoami", op, 405, "method not allowed"},
      {"PUT", "/api/operator/signatures/7", op, 405, "method not allowed"},
      // Recipient group: routing first, the session check on its routes only.
      {"GET", "/api/recipient/unknown", "", 404, "route not found"},
      {"GET", "/api/recipient/unknown", cookie, 404, "route not found"},
      {"GET", "/api/recipient/logout", "", 405, "method not allowed"},
      {"GET", "/api/recipient/whoami", "", 401, "recipient session required"},
      {"GET", "/api/recipient/trace", "Cookie: quorvane_session=nope\r\n", 401, "session expired or invalid"},
      {"GET", "/api/recipient/quarantine", "Cookie: quorvane_session=\r\n", 401, "recipient session required"},
      {"POST", "/api/recipient/quarantine/3/release", "", 401, "recipient session required"},
      // Trace group: the check first.
      {"GET", "/api/trace", "", 401, "recipient session required"},
      {"POST", "/api/trace", "", 401, "recipient session required"},
      {"POST", "/api/trace", cookie, 405, "method not allowed"},
      {"GET", "/api/trace/x", cookie, 404, "route not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Headers);
    auto r = f.Live->Do(c.Method, c.Path, {}, c.Headers);
    ASSERT_TRUE(r.Ok);
    if (c.Status == 200) {
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Headers["content-type"], "application/json");
      EXPECT_EQ(r.Body, c.Body);
    } else if (c.Status == 301) {
      EXPECT_EQ(r.Status, 301);
    } else {
      std::string code = c.Status == 401 ? "UNAUTHORIZED" : c.Status == 404 ? "NOT_FOUND" : "METHOD_NOT_ALLOWED";
      ExpectError(r, c.Status, c.Body, code);
      EXPECT_EQ(r.Headers.count("allow"), 0u);
      bool challenge = c.Status == 401 && c.Path.starts_with("/api/operator");
      EXPECT_EQ(r.Headers.count("www-authenticate"), challenge ? 1u : 0u);
    }
  }
  // Outside the API the pages answer, not the JSON 404.
  auto page = f.Live->Do("GET", "/nothing-here");
  EXPECT_EQ(page.Status, 404);
  EXPECT_EQ(page.Headers["content-type"], "text/html");
}

TEST(APIRouting, SignedInRequestsReachTheirSlots) {
  config::WebConfig cfg;
  cfg.ProtectedDomains = {"example.test"};  // else the recipient's own routes answer 404 themselves
  Fixture f(cfg);
  std::string op = BasicHeader("alice", "s3cret");
  std::string cookie = "Cookie: other=1; quorvane_session=" + f.Session("bob@example.test") + "\r\n";
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/operator/whoami"},
      {"GET", "/api/operator/lists"},
      {"POST", "/api/operator/lists"},
      {"GET", "/api/operator/signatures"},
      {"POST", "/api/operator/signatures"},
      {"DELETE", "/api/operator/signatures/4"},
      {"GET", "/api/operator/decisions"},
      {"GET", "/api/operator/stats"},
      {"POST", "/api/operator/train"},
      {"GET", "/api/operator/quarantine/4"},
      {"POST", "/api/operator/quarantine/4/release"},
      {"POST", "/api/recipient/magic-link"},
      {"GET", "/api/recipient/magic-link/consume"},
      {"GET", "/api/recipient/whoami"},
      {"GET", "/api/recipient/trace"},
      {"POST", "/api/recipient/lists"},
      {"GET", "/api/recipient/quarantine"},
      {"POST", "/api/recipient/quarantine/4/release"},
      {"GET", "/api/trace"},
      {"POST", "/api/recipient/logout"},  // last: it ends the session
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    auto r = f.Live->Do(method, path, {}, path.starts_with("/api/operator") ? op : cookie);
    // Past every check: no 401, 404 or 405 from the core.
    EXPECT_NE(r.Status, 401);
    EXPECT_NE(r.Status, 404);
    EXPECT_NE(r.Status, 405);
  }
}

TEST(APIErrors, TimestampIsUTCWithWholeSecondsInAnyZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  http::Response res;
  NotFound(res, "route not found");
  EXPECT_EQ(res.Status, 404);
  EXPECT_TRUE(std::regex_search(res.Body, Timestamp)) << res.Body;
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  struct {
    void (*Fn)(http::Response&, std::string_view);
    int Status;
    const char* Code;
  } helpers[] = {{BadRequest, 400, "BAD_REQUEST"},
                 {Unauthorized, 401, "UNAUTHORIZED"},
                 {NotFound, 404, "NOT_FOUND"},
                 {TooManyRequests, 429, "RATE_LIMITED"},
                 {ServerError, 500, "INTERNAL"}};
  for (const auto& h : helpers) {
    http::Response r;
    h.Fn(r, "a <b> & c");
    EXPECT_EQ(r.Status, h.Status);
    EXPECT_TRUE(r.Body.starts_with(std::string("{\"error\":\"a \\u003cb\\u003e \\u0026 c\",\"code\":\"") + h.Code +
                                   "\",\"timestamp\":\""))
        << r.Body;
  }
}

TEST(APIRecovery, AFaultIsAnEmpty500AndServingGoesOn) {
  http::Router r;
  r.Use(http::Recoverer());
  r.Get("/boom", [](http::Request&, http::Response&) { throw std::runtime_error("api: crypto/rand failed: x"); });
  r.Get("/ok", [](http::Request&, http::Response& res) { WriteJSON(res, 200, std::string("fine")); });
  LiveServer live(r.Handler());
  auto boom = live.Do("GET", "/boom");
  EXPECT_EQ(boom.Status, 500);
  EXPECT_EQ(boom.Body, "");
  EXPECT_EQ(live.Do("GET", "/ok").Body, "\"fine\"\n");
}

TEST(OperatorAuth, AnswersAndFailureCounting) {
  Fixture f;
  auto& limit = ServerTestAccess::OperatorLimit(*f.Srv);

  // No credentials, or unreadable ones: 401 with the challenge, nothing counted.
  for (std::string h :
       {std::string(), std::string("Authorization: Bearer abc\r\n"), std::string("Authorization: Basic !!!\r\n"),
        "Authorization: Basic " + base::Base64Encode("nocolon") + "\r\n"}) {
    auto r = f.Live->Do("GET", "/api/operator/whoami", {}, h);
    ExpectError(r, 401, "operator credentials required", "UNAUTHORIZED");
    EXPECT_EQ(r.Headers["www-authenticate"], "Basic realm=\"quorvane operator\"");
  }
  EXPECT_EQ(f.Auth->Calls.load(), 0);
  EXPECT_EQ(limit.Keys(), 0u);

  // The scheme name is read without regard to case.
  auto ok = f.Live->Do("GET", "/api/operator/whoami", {},
                       "Authorization: bAsIc " + base::Base64Encode("alice:s3cret") + "\r\n");
  EXPECT_NE(ok.Status, 401);

  // Wrong passwords under Alice and alice count for one user key and the address.
  for (int i = 0; i < 5; ++i) {
    auto r = f.Live->Do("GET", "/api/operator/whoami", {}, BasicHeader(i % 2 ? "Alice" : "alice", "wrong"));
    ExpectError(r, 401, "invalid operator credentials", "UNAUTHORIZED");
    EXPECT_EQ(r.Headers["www-authenticate"], "Basic realm=\"quorvane operator\"");
  }
  EXPECT_EQ(limit.Hits("op-user:alice"), 5u);
  EXPECT_EQ(limit.Hits("op-ip:127.0.0.1"), 5u);
  int calls = f.Auth->Calls.load();

  // The sixth is refused before the directory, even with the right password.
  auto r = f.Live->Do("GET", "/api/operator/whoami", {}, BasicHeader("alice", "s3cret"));
  ExpectError(r, 429, "too many failed attempts, try again later", "RATE_LIMITED");
  EXPECT_EQ(r.Headers["www-authenticate"], "Basic realm=\"quorvane operator\"");
  EXPECT_EQ(f.Auth->Calls.load(), calls);
  EXPECT_EQ(limit.Hits("op-user:alice"), 5u);  // refusals are not recorded

  // 15 minutes after the first failure the window has room again.
  f.Clock.Advance(15min + 1s);
  EXPECT_NE(f.Live->Do("GET", "/api/operator/whoami", {}, BasicHeader("alice", "s3cret")).Status, 429);
}

TEST(OperatorAuth, UserKeyBlocksEveryAddress) {
  Fixture f;
  auto& limit = ServerTestAccess::OperatorLimit(*f.Srv);
  base::Time now = f.Clock.Now();
  for (int i = 0; i < 5; ++i) limit.Allow("op-user:mallory", now);
  auto r = f.Live->Do("GET", "/api/operator/whoami", {}, BasicHeader("MALLORY", "x"));
  ExpectError(r, 429, "too many failed attempts, try again later", "RATE_LIMITED");
  EXPECT_EQ(f.Auth->Calls.load(), 0);
  // Another user from the same address goes on.
  auto other = f.Live->Do("GET", "/api/operator/whoami", {}, BasicHeader("alice", "s3cret"));
  EXPECT_NE(other.Status, 429);
  EXPECT_NE(other.Status, 401);
}

// Accepts alice's password and refuses every other check, slowly, so that
// parallel calls are all in flight together.
class SlowAuthenticator final : public Authenticator {
 public:
  base::Result<Operator> Authenticate(const base::Context&, std::string_view user, std::string_view password) override {
    Calls.fetch_add(1);
    std::this_thread::sleep_for(150ms);
    if (user == "alice" && password == "s3cret") return Operator{"alice", "", "Alice", true};
    Refused.fetch_add(1);
    return base::Fail(AuthFailedError());
  }
  std::atomic<int> Calls{0}, Refused{0};
};

TEST(OperatorAuth, ParallelGuessesMeetTheLimit) {
  auto auth = std::make_shared<SlowAuthenticator>();
  Deps deps;
  deps.Authenticator = auth;
  auto srv = New(deps, {});
  http::Handler inner = [](http::Request&, http::Response&) {};
  auto check = ServerTestAccess::Wrap(*srv, inner);
  struct Case {
    const char* Name;
    std::function<std::string(int)> Remote, User;
  } cases[] = {
      {"one address, many names", [](int) { return std::string("192.0.2.1:1"); },
       [](int i) { return "user" + std::to_string(i); }},
      {"one name, many addresses", [](int i) { return "198.51.100." + std::to_string(i + 1) + ":1"; },
       [](int) { return std::string("alice"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auth->Calls = 0;
    std::atomic<int> unauthorized{0}, limited{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 24; ++i)
      ts.emplace_back([&, i] {
        (CallWithBasic(check, c.Remote(i), c.User(i), "guess") == 401 ? unauthorized : limited).fetch_add(1);
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(auth->Calls.load(), 5);
    EXPECT_EQ(unauthorized.load(), 5);
    EXPECT_EQ(limited.load(), 19);
  }
  srv->Close();
}

// A console loading several views at once sends one operator's right
// credentials in parallel: none is refused, while wrong guesses among them
// still reach the directory at most five times.
TEST(OperatorAuth, ParallelCallsOfAnOperatorPass) {
  struct Case {
    const char* Name;
    int Right, Wrong;
  } cases[] = {{"right credentials only", 12, 0}, {"wrong guesses among them", 8, 4}, {"too many guesses", 6, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto auth = std::make_shared<SlowAuthenticator>();
    Deps deps;
    deps.Authenticator = auth;
    auto srv = New(deps, {});
    auto check = ServerTestAccess::Wrap(*srv, [](http::Request&, http::Response& res) { res.Status = 204; });
    std::atomic<int> passed{0}, unauthorized{0}, limited{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < c.Right + c.Wrong; ++i)
      ts.emplace_back([&, i] {
        int st = CallWithBasic(check, "192.0.2.1:1", "alice", i < c.Right ? "s3cret" : "guess");
        (st == 204 ? passed : st == 401 ? unauthorized : limited).fetch_add(1);
      });
    for (auto& t : ts) t.join();
    EXPECT_LE(auth->Refused.load(), 5);
    EXPECT_EQ(unauthorized.load(), auth->Refused.load());
    if (c.Wrong < 5) {
      EXPECT_EQ(passed.load(), c.Right);
      EXPECT_EQ(unauthorized.load(), c.Wrong);
    } else {
      // Five failures close the window whoever comes after them.
      EXPECT_EQ(auth->Refused.load(), 5);
      EXPECT_EQ(passed.load() + unauthorized.load() + limited.load(), c.Right + c.Wrong);
    }
    EXPECT_EQ(ServerTestAccess::OperatorLimit(*srv).Hits("op-ip:192.0.2.1"), static_cast<size_t>(unauthorized.load()));
    srv->Close();
  }
}

// A directory that holds every check until the test lets it answer.
class HeldDirectory final : public Authenticator {
 public:
  base::Result<Operator> Authenticate(const base::Context&, std::string_view user, std::string_view password) override {
    std::unique_lock lk(mu_);
    ++waiting_;
    ++calls_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
    if (user == "alice" && password == "s3cret") return Operator{"alice", "", "Alice", true};
    return base::Fail(AuthFailedError());
  }
  // Whether n checks come to wait at once within a few seconds.
  bool Holds(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_ == n; });
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, calls_ = 0;
  bool open_ = false;
};

// Requests waiting on the directory, in a check or for an attempt in flight,
// hold at most half of the request handlers; those beyond are answered 503
// with Retry-After at once and reach neither the directory nor the limiter.
TEST(OperatorAuth, RequestsWaitingOnTheDirectoryHoldAtMostHalfTheHandlers) {
  auto directory = std::make_shared<HeldDirectory>();
  auto log = std::make_shared<qvtest::CaptureLogger>();
  Deps deps;
  deps.Authenticator = directory;
  deps.Log = log;
  config::WebConfig cfg;
  cfg.LDAP.Timeout = 2500ms;
  auto srv = New(deps, cfg);
  auto check = ServerTestAccess::Wrap(*srv, [](http::Request&, http::Response& res) { res.Status = 204; });
  auto call = [&](std::string remote, std::string user, std::string password) {
    http::Request req;
    req.Method = "GET";
    req.RemoteAddr = std::move(remote);
    req.Headers.Set("Authorization", "Basic " + base::Base64Encode(user + ":" + password));
    http::Response res;
    check(req, res);
    return res;
  };
  auto& limit = ServerTestAccess::OperatorLimit(*srv);
  const int share = static_cast<int>(http::ServerOptions{}.MaxHandlerThreads / 2);
  ASSERT_EQ(share, 32);
  // Two clients each with five guesses in the directory and eight waiting for
  // them, and six more clients with one guess each: 32 waiting on the
  // directory, 16 of them in it.
  std::vector<std::thread> held;
  std::atomic<int> unauthorized{0}, limited{0};
  auto guess = [&](std::string remote, std::string user) {
    held.emplace_back([&, remote, user] {
      const int st = call(remote, user, "wrong").Status;
      (st == 401 ? unauthorized : limited).fetch_add(st == 401 || st == 429 ? 1 : 0);
    });
  };
  for (int c = 1; c <= 2; ++c)
    for (int i = 0; i < 5 + RateLimiter::MaxWaiting; ++i)
      guess(fmt::format("192.0.2.{}:1", c), fmt::format("u{}-{}", c, i));
  for (int c = 3; c <= 8; ++c) guess(fmt::format("192.0.2.{}:1", c), fmt::format("u{}", c));
  EXPECT_TRUE(directory->Holds(16));
  for (const char* waiter : {"op-ip:192.0.2.1", "op-ip:192.0.2.2"}) {
    for (int i = 0; i < 1000 && limit.Waiting(waiter) < RateLimiter::MaxWaiting; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(limit.Waiting(waiter), RateLimiter::MaxWaiting) << waiter;
  }

  // Beyond the share: at once, right password or not, from anywhere.
  for (const auto& [remote, user, password] :
       {std::tuple{"192.0.2.9:1", "u9", "wrong"}, std::tuple{"192.0.2.10:1", "alice", "s3cret"},
        std::tuple{"192.0.2.1:1", "u1-x", "wrong"}}) {
    SCOPED_TRACE(remote);
    auto answer = std::async(std::launch::async, call, remote, user, password);
    if (answer.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the request waits on the directory";
      directory->Open();
    }
    auto res = answer.get();
    EXPECT_EQ(res.Status, 503);
    EXPECT_EQ(res.Headers.Get("Retry-After"), "3");
    EXPECT_NE(res.Body.find(R"({"error":"directory busy, try again later","code":"UNAVAILABLE",)"), std::string::npos)
        << res.Body;
  }
  EXPECT_EQ(directory->Calls(), 16);
  EXPECT_EQ(limit.Hits("op-ip:192.0.2.9"), 0u);
  EXPECT_EQ(limit.Hits("op-user:alice"), 0u);
  // Once a minute in the log.
  EXPECT_EQ(log->Warnings(),
            std::vector<std::string>{
                "operator sign-in: 32 requests already wait on the directory; answering 503 until one ends"});

  // Once the directory answers, the places are free again.
  directory->Open();
  for (auto& t : held) t.join();
  EXPECT_EQ(unauthorized.load(), 16);
  EXPECT_EQ(limited.load(), 16);
  EXPECT_EQ(call("192.0.2.10:1", "alice", "s3cret").Status, 204);
  srv->Close();
}

// Failed sign-ins under fresh user names from thousands of addresses fill
// the table; the count that holds alice back is not pushed out by them.
TEST(OperatorAuth, AFloodOfFailuresDoesNotFlushALimit) {
  Fixture f;
  http::Handler inner = [](http::Request&, http::Response& res) { res.Status = 204; };
  auto check = ServerTestAccess::Wrap(*f.Srv, inner);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CallWithBasic(check, "192.0.2.1:1", "alice", "guess"), 401);
  EXPECT_EQ(CallWithBasic(check, "192.0.2.2:1", "alice", "s3cret"), 429);
  // 17,500 addresses, five empty-password failures each, every one under a
  // new user name: 105,000 keys for a table of 100,000.
  for (int a = 0; a < 17500; ++a) {
    f.Clock.Advance(10ms);  // alice's count is the oldest
    const std::string remote = fmt::format("10.{}.{}.1:1", a / 256, a % 256);
    for (int i = 0; i < 5; ++i) CallWithBasic(check, remote, fmt::format("u{}-{}", a, i), "");
  }
  auto& limit = ServerTestAccess::OperatorLimit(*f.Srv);
  EXPECT_LE(limit.Keys(), 100000u);
  EXPECT_EQ(CallWithBasic(check, "192.0.2.3:1", "alice", "s3cret"), 429);
  EXPECT_EQ(CallWithBasic(check, "192.0.2.1:1", "bob", "x"), 429);
}

TEST(OperatorAuth, SpellingsAndNeighboursShareACount) {
  Fixture f;
  auto& limit = ServerTestAccess::OperatorLimit(*f.Srv);
  http::Handler inner = [](http::Request&, http::Response& res) { res.Status = 204; };
  auto check = ServerTestAccess::Wrap(*f.Srv, inner);
  auto call = [&](std::string_view remote, std::string_view user, std::string_view pw) {
    return CallWithBasic(check, remote, user, pw);
  };
  // Five addresses of one IPv6 /64, five spellings of one name.
  const char* spellings[] = {"alice ", " alice", "\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x89\xef\xbd\x83\xef\xbd\x85",
                             "ALICE",
                             "\xc2\xa0"
                             "Alice\t"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("[2001:db8:0:1::" + std::to_string(i + 1) + "]:40000", spellings[i], "wrong"), 401);
  EXPECT_EQ(limit.Hits("op-user:alice"), 5u);
  EXPECT_EQ(limit.Hits("op-ip:2001:db8:0:1::/64"), 5u);
  // The right password, from elsewhere: the name is blocked.
  EXPECT_EQ(call("192.0.2.9:1", "alice", "s3cret"), 429);
  // Another name from another address of that /64: the address is blocked.
  EXPECT_EQ(call("[2001:db8:0:1:ffff::9]:1", "carol", "x"), 429);
  // Another /64 and another name go on; a success is not counted.
  EXPECT_EQ(call("[2001:db8:0:2::1]:1", "bob", "x"), 401);
  f.Clock.Advance(15min + 1s);
  EXPECT_EQ(call("[2001:db8:0:1::1]:1", "alice", "s3cret"), 204);
  EXPECT_EQ(limit.Hits("op-user:alice"), 0u);
  EXPECT_EQ(limit.Hits("op-ip:2001:db8:0:1::/64"), 0u);
}

TEST(OperatorAuth, FoldingAsTheDirectoryCompares) {
  struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"alice", "alice"},
      {"  Alice  ", "alice"},
      {"AL\tICE", "al ice"},
      {"al   \u3000 ice", "al ice"},
      {"\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x89\xef\xbd\x83\xef\xbd\x85", "alice"},  // full-width
      {"ali\xc2\xad"
       "ce",
       "alice"},                       // soft hyphen
      {"al\xe2\x80\x8bice", "alice"},  // zero-width space
      {"al\x01ice", "alice"},          // control
      {"Stra\xc3\x9f"
       "e",
       "strasse"},
      {"\xef\xac\x81le", "file"},  // the fi ligature
      {"J\xc3\xb6rg", "j\xc3\xb6rg"},
      {"Jo\xcc\x88rg", "j\xc3\xb6rg"},  // decomposed umlaut
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldDirectoryName(c.In), c.Out) << c.In;
}

TEST(OperatorAuth, TheOperatorRecordReachesTheHandler) {
  auto auth = std::make_shared<FakeAuthenticator>();
  Deps deps;
  deps.Authenticator = auth;
  auto srv = New(deps, {});
  http::Request req;
  req.Method = "GET";
  req.RemoteAddr = "192.0.2.1:4000";
  req.Headers.Set("Authorization", "Basic " + base::Base64Encode("alice:s3cret"));
  std::optional<Operator> seen;
  http::Handler inner = [&](http::Request& r, http::Response&) { seen = OperatorFrom(r); };
  http::Response res;
  ServerTestAccess::Wrap(*srv, inner)(req, res);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (Operator{"alice", "alice@example.test", "Alice", true}));
  base::JsonWriter w;
  EncodeJSON(w, *seen);
  EXPECT_EQ(w.Str(), R"({"UID":"alice","Email":"alice@example.test","DisplayName":"Alice","IsAdmin":true})");
  srv->Close();
}

// Given no directory check, the server refuses every sign-in as a wrong
// password, counted like one; the handler is never reached.
TEST(OperatorAuth, WithoutAnAuthenticatorEverySignInIsRefused) {
  Deps deps;
  auto srv = New(deps, {});
  bool reached = false;
  auto check = ServerTestAccess::Wrap(*srv, [&](http::Request&, http::Response&) { reached = true; });
  http::Request req;
  req.Method = "GET";
  req.RemoteAddr = "192.0.2.1:4000";
  req.Headers.Set("Authorization", "Basic " + base::Base64Encode("alice:s3cret"));
  http::Response res;
  check(req, res);
  EXPECT_FALSE(reached);
  EXPECT_EQ(res.Status, 401);
  EXPECT_NE(res.Body.find("invalid operator credentials"), std::string::npos);
  EXPECT_EQ(ServerTestAccess::OperatorLimit(*srv).Hits("op-user:alice"), 1u);
  srv->Close();
}

TEST(RecipientAuth, SessionsAndTheirEnd) {
  Fixture f;
  auto& sessions = ServerTestAccess::Sessions(*f.Srv);
  std::string token = f.Session("bob@example.test");

  std::string seen;
  http::Handler inner = [&](http::Request& r, http::Response&) { seen = RecipientFrom(r); };
  auto check = ServerTestAccess::WrapRecipient(*f.Srv, inner);
  auto call = [&](std::string cookie) {
    http::Request req;
    req.Method = "GET";
    if (!cookie.empty()) req.Headers.Add("Cookie", cookie);
    http::Response res;
    seen.clear();
    check(req, res);
    return res;
  };
  EXPECT_EQ(call("quorvane_session=" + token).Status, 200);
  EXPECT_EQ(seen, "bob@example.test");
  EXPECT_EQ(call("a=b; quorvane_session=\"" + token + "\"").Status, 200);  // quoted values are read too

  // Not extended by use: the session ends at its fixed expiry, removed when presented.
  f.Clock.Advance(45min - 1s);
  EXPECT_EQ(call("quorvane_session=" + token).Status, 200);
  f.Clock.Advance(1s);
  auto r = call("quorvane_session=" + token);
  EXPECT_EQ(r.Status, 401);
  EXPECT_NE(r.Body.find("session expired or invalid"), std::string::npos);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(r.Headers.Has("Set-Cookie"), false);  // the cookie is left as it is
  EXPECT_EQ(sessions.Size(), 0u);

  // A session without an address is no session.
  std::string empty = sessions.Create(SessionKind::Recipient, "", std::nullopt, f.Clock.Now());
  EXPECT_EQ(call("quorvane_session=" + empty).Status, 401);
}

TEST(Janitor, RemovesExpiredSessionsAndIdleKeys) {
  ManualClock clock;
  Deps deps;
  deps.Authenticator = std::make_shared<FakeAuthenticator>();
  deps.Now = clock.Func();
  config::WebConfig cfg;
  cfg.SessionTTL = 10min;
  auto srv = NewWithJanitorPeriod(deps, cfg, 20ms);
  auto& sessions = ServerTestAccess::Sessions(*srv);
  auto& ops = ServerTestAccess::OperatorLimit(*srv);
  auto& issue = ServerTestAccess::IssueLimit(*srv);
  sessions.Create(SessionKind::Recipient, "old@example.test", std::nullopt, clock.Now());
  ops.Allow("op-ip:192.0.2.1", clock.Now());
  issue.Allow("ip:192.0.2.1", clock.Now());
  ops.Allow("op-ip:192.0.2.2", clock.Now().Add(50min));
  clock.Advance(1h);  // past every window and lifetime so far
  sessions.Create(SessionKind::Recipient, "new@example.test", std::nullopt, clock.Now());
  issue.Allow("addr:new@example.test", clock.Now());

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((sessions.Size() != 1 || ops.Keys() != 1 || issue.Keys() != 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sessions.Size(), 1u);
  EXPECT_EQ(ops.Keys(), 1u);  // the key with a hit 10 minutes ago stays
  EXPECT_EQ(ops.Hits("op-ip:192.0.2.2"), 1u);
  EXPECT_EQ(issue.Keys(), 1u);
  EXPECT_EQ(issue.Hits("addr:new@example.test"), 1u);

  srv->Close();
  srv->Close();  // a second Close returns at once
  // Handlers go on working after Close; the tables just keep their entries.
  clock.Advance(2h);
  EXPECT_FALSE(ops.Over("op-ip:none", clock.Now()));
}

TEST(ServerSetup, DefaultsAndProtectedDomains) {
  config::WebConfig cfg;
  cfg.SessionTTL = base::Duration(-1);
  cfg.RateLimitPerHour = 0;
  cfg.ProtectedDomains = {" Example.TEST ", "b.test"};
  ManualClock clock;
  Deps deps;
  deps.Now = clock.Func();
  deps.Authenticator = qvtest::Directory();  // names no directory, contacts nothing
  auto srv = New(deps, cfg);
  EXPECT_EQ(ServerTestAccess::Sessions(*srv).TTL(), base::Duration(45min));
  auto& issue = ServerTestAccess::IssueLimit(*srv);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(issue.Allow("ip:x", clock.Now()));
  EXPECT_FALSE(issue.Allow("ip:x", clock.Now()));
  EXPECT_EQ(ServerTestAccess::Protected(*srv), (std::set<std::string, std::less<>>{"b.test", "example.test"}));
  srv->Close();
}

}  // namespace
}  // namespace quorvane::api

namespace quorvane::api {
namespace {

TEST(Concurrency, SixtyFourClientsOnLimitedAndSessionRoutes) {
  Fixture f;
  auto& limit = ServerTestAccess::OperatorLimit(*f.Srv);
  std::vector<std::string> cookies;
  for (int i = 0; i < 32; ++i)
    cookies.push_back("Cookie: quorvane_session=" + f.Session("u" + std::to_string(i) + "@x.test") + "\r\n");
  std::atomic<int> unauthorized{0}, limited{0}, passed{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 8; ++i) {
        qvtest::RawResponse r;
        if (c % 2 == 0) {
          r = f.Live->Do("GET", "/api/operator/stats", {}, BasicHeader("mallory" + std::to_string(c), "bad"));
          if (r.Status == 401)
            unauthorized++;
          else if (r.Status == 429)
            limited++;
          else
            other++;
        } else {
          r = f.Live->Do("GET", "/api/recipient/trace", {}, cookies[c / 2]);
          if (r.Status == 401 || r.Status == 429 || !r.Ok)
            other++;
          else
            passed++;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(passed.load(), 32 * 8);
  // One client address: exactly five failures got through to be counted, the
  // rest were refused; no count was lost or exceeded.
  EXPECT_EQ(limit.Hits("op-ip:127.0.0.1"), 5u);
  EXPECT_EQ(unauthorized.load() + limited.load(), 32 * 8);
  EXPECT_GE(unauthorized.load(), 5);
  EXPECT_EQ(f.Auth->Calls.load(), unauthorized.load());
}

}  // namespace
}  // namespace quorvane::api
