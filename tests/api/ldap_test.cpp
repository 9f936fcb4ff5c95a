// Operator sign-in against a real slapd (scripts/ldap-test.sh): plain LDAP
// and ldaps with a test CA, filter escaping, the failure limit in front of
// the directory, and a directory that is down or silent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "api/ldap.hpp"
#include "base/base64.hpp"
#include "base/process.hpp"
#include "harness.hpp"
#include "support/directory.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace quorvane::api {

namespace {

// Programs this process runs and peers it talks to may go away while it
// writes to them: the tests run set up as the executable sets itself up.
class BrokenPipesIgnored : public ::testing::Environment {
 public:
  void SetUp() override { quorvane::base::IgnoreBrokenPipes(); }
};
[[maybe_unused]] const auto* const broken_pipes_ignored = ::testing::AddGlobalTestEnvironment(new BrokenPipesIgnored);

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::map<std::string, std::string>& Env() {
  static auto env = qvtest::ReadEnvFile(QV_LDAP_TEST_ENV);
  return env;
}

// A hostile environment for the whole process, set before libldap reads it:
// it asks for no certificate checks and trusts the test CA. The
// authenticator must ignore both.
class HostileLDAPEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("LDAPTLS_REQCERT", "never", 1);
    if (Env().count("QV_TEST_LDAP_CA")) setenv("LDAPTLS_CACERT", Env()["QV_TEST_LDAP_CA"].c_str(), 1);
  }
};
const auto* const LdapEnvironment = ::testing::AddGlobalTestEnvironment(new HostileLDAPEnv);

config::LDAPConfig Cfg(std::string url = {}) {
  config::LDAPConfig c = qvtest::DirectorySettings(Env());
  if (!url.empty()) c.URL = std::move(url);
  return c;
}

std::shared_ptr<LDAPAuthenticator> Auth(config::LDAPConfig cfg = Cfg(), LDAPTLSOptions tls = {}) {
  return NewLDAPAuthenticator(Env()["QV_TEST_LDAP_BIND_PW"], std::move(cfg), std::move(tls));
}

size_t CountInLog(std::string_view what) {
  std::string log = qvtest::Slurp(Env()["QV_TEST_LDAP_LOG"]);
  size_t n = 0;
  for (size_t pos = log.find(what); pos != std::string::npos; pos = log.find(what, pos + 1)) ++n;
  return n;
}

// The directory authenticator, counting the checks that reach it.
class CountingAuthenticator final : public Authenticator {
 public:
  explicit CountingAuthenticator(std::shared_ptr<Authenticator> inner) : inner_(std::move(inner)) {}
  base::Result<Operator> Authenticate(const base::Context& ctx, std::string_view user,
                                      std::string_view password) override {
    ++calls_;
    return inner_->Authenticate(ctx, user, password);
  }
  AuthCheck Check(const base::Context& ctx, std::string_view user, std::string_view password) override {
    ++calls_;
    return inner_->Check(ctx, user, password);
  }
  size_t Calls() const { return calls_; }

 private:
  std::shared_ptr<Authenticator> inner_;
  std::atomic<size_t> calls_{0};
};

// A listener that never answers: connections succeed, requests hang. What
// connected to it can be looked at afterwards, with no log to wait for.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  // The connections made so far and not yet taken, each as the protocol
  // operations its client sent (the application tag of each message: 0x60
  // bind, 0x42 unbind, 0x63 search), read up to the client's close. A
  // client's connect has completed when it returns, so a connection made
  // before the call is always seen.
  std::vector<std::vector<int>> Take() {
    std::vector<std::vector<int>> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return out;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return out;
      std::string sent;
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        sent.append(buf, size_t(n));
      }
      ::close(c);
      out.push_back(Operations(sent));
    }
  }

 private:
  // The operation tags of the LDAP messages in bytes: each message is a
  // SEQUENCE of the message id (an INTEGER) and the operation.
  static std::vector<int> Operations(std::string_view bytes) {
    std::vector<int> ops;
    size_t i = 0;
    auto length = [&](size_t& at) -> size_t {
      if (at >= bytes.size()) return 0;
      auto first = static_cast<unsigned char>(bytes[at++]);
      if (first < 0x80) return first;
      size_t n = 0;
      for (int k = first & 0x7f; k > 0 && at < bytes.size(); --k) n = n << 8 | static_cast<unsigned char>(bytes[at++]);
      return n;
    };
    while (i + 2 <= bytes.size() && bytes[i] == 0x30) {
      ++i;
      size_t body = length(i);
      size_t next = i + body;
      if (i >= bytes.size() || bytes[i] != 0x02) break;
      ++i;
      i += length(i);
      if (i >= bytes.size()) break;
      ops.push_back(static_cast<unsigned char>(bytes[i]));
      i = next;
    }
    return ops;
  }

  int fd_ = -1;
  int port_ = 0;
};

class LDAPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env().empty()) GTEST_SKIP() << "no directory: " << QV_LDAP_TEST_ENV;
  }
};

TEST_F(LDAPTest, MembersOfTheAdminGroupSignIn) {
  auto auth = Auth();
  auto alice = auth->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_TRUE(alice) << alice.error().Text();
  EXPECT_EQ(*alice, (Operator{"alice", "alice@example.test", "Alice Admin", true}));
  // No mail and no display name: empty fields.
  auto carol = auth->Authenticate(base::Context::Background(), "carol", "carol-pw");
  ASSERT_TRUE(carol) << carol.error().Text();
  EXPECT_EQ(*carol, (Operator{"carol", "", "", true}));
}

TEST_F(LDAPTest, RefusedCredentials) {
  auto auth = Auth();
  struct Case {
    std::string User, Password;
  } cases[] = {
      {"bob", "bob-pw"},    // exists, not in the admin group
      {"alice", "wrong"},   // wrong password
      {"nobody", "x"},      // unknown
      {"al*", "alice-pw"},  // a wildcard would find alice
      {"*", "alice-pw"},    //
      {"alice)(uid=*", "alice-pw"},
      {"*)(|(uid=*", "carol-pw"},
      {"al\\2a", "alice-pw"},  // an escape written by the user stays literal
      {std::string("alice\0x", 7), "alice-pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.User);
    auto r = auth->Authenticate(base::Context::Background(), c.User, c.Password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "api: authentication failed");
  }
  // The directory saw the metacharacters escaped.
  EXPECT_GE(CountInLog("(uid=al\\2A)") + CountInLog("(uid=al\\2a)"), 1u);
}

TEST_F(LDAPTest, ConfigurationRefusalsContactNothing) {
  // A listener of the test's own stands in for the directory: what reaches it
  // is seen exactly and at once.
  SilentServer dir;
  auto no_pw = NewLDAPAuthenticator("", Cfg(dir.URL()));
  auto r = no_pw->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "api: authentication failed: LDAP bind password is empty for BindDN \"" +
                                  Env()["QV_TEST_LDAP_BIND_DN"] + "\" (refusing unauthenticated bind)");

  auto cfg = Cfg(dir.URL());
  cfg.AdminGroup = "  ";
  r = Auth(cfg)->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "api: authentication failed: LDAP admin group is not configured (refusing to run an ungated memberOf "
            "filter)");
  r = Auth(Cfg(dir.URL()))->Authenticate(base::Context::Background(), "alice", "");
  EXPECT_EQ(r.error().Text(), "api: authentication failed");

  // A context that has ended is refused before any connection.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  r = Auth(Cfg(dir.URL()))->Authenticate(ctx, "alice", "alice-pw");
  EXPECT_EQ(r.error().Text(), "ldap auth: context canceled");
  EXPECT_TRUE(dir.Take().empty());

  // No service account and no password: the empty-password bind is refused
  // here, never sent (many directories would take it as anonymous). All the
  // directory gets is the unbind of the connection closing.
  auto anon_cfg = Cfg(dir.URL());
  anon_cfg.BindDN = "";
  r = NewLDAPAuthenticator("", anon_cfg)->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ldap service bind: ")) << r.error().Text();
  EXPECT_EQ(dir.Take(), std::vector<std::vector<int>>{{0x42}});
}

TEST_F(LDAPTest, LDAPSChecksTheCertificateWhateverTheEnvironmentSays) {
  std::string port = Env()["QV_TEST_LDAPS_PORT"];
  LDAPTLSOptions test_ca{Env()["QV_TEST_LDAP_CA"]};
  auto ok =
      Auth(Cfg("ldaps://127.0.0.1:" + port), test_ca)->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->UID, "alice");

  // The same server under another name: its certificate does not name it.
  auto other =
      Auth(Cfg("ldaps://127.0.0.2:" + port), test_ca)->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Text().starts_with("ldap dial: ")) << other.error().Text();

  // Without the test CA (the system's bundle), the certificate is not trusted,
  // although LDAPTLS_CACERT names the test CA and LDAPTLS_REQCERT says never.
  auto untrusted =
      Auth(Cfg("ldaps://127.0.0.1:" + port))->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Text().starts_with("ldap dial: ")) << untrusted.error().Text();
  EXPECT_EQ(untrusted.error().Text().find("alice-pw"), std::string::npos);
}

TEST_F(LDAPTest, ADirectoryDownOrSilentEndsInTime) {
  // Nothing listens: a dial error at once.
  int closed_port = qvtest::FreePort();
  auto r = Auth(Cfg("ldap://127.0.0.1:" + std::to_string(closed_port)))
               ->Authenticate(base::Context::Background(), "alice", "alice-pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ldap dial: ")) << r.error().Text();

  // A silent directory: the request's own deadline ends the check.
  SilentServer silent;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 400ms);
  auto start = SteadyClock::now();
  r = Auth(Cfg(silent.URL()))->Authenticate(ctx, "alice", "alice-pw");
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ldap service bind: ")) << r.error().Text();
  // And so does the check's own timeout.
  auto quick = Cfg(silent.URL());
  quick.Timeout = 400ms;
  start = SteadyClock::now();
  r = Auth(quick)->Authenticate(base::Context::Background(), "alice", "alice-pw");
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ldap service bind: ")) << r.error().Text();

  // A request that ends meanwhile closes the connection under the check.
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel2] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  start = SteadyClock::now();
  r = Auth(Cfg(silent.URL()))->Authenticate(ctx2, "alice", "alice-pw");
  stopper.join();
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(r);
}

TEST_F(LDAPTest, AClientThatLeavesEndsTheCheckAndItCountsAsAFailure) {
  SilentServer silent;
  Deps deps;
  deps.Authenticator = Auth(Cfg(silent.URL()));
  auto srv = New(deps, {});
  LiveServer live(srv->Router());
  int fd = qvtest::Dial(live.Addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qvtest::SendAll(
      fd, "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\n" + BasicHeader("Alice", "alice-pw") + "\r\n"));
  std::this_thread::sleep_for(300ms);  // the check now waits on the silent directory
  auto t0 = SteadyClock::now();
  ::close(fd);
  auto& limit = ServerTestAccess::OperatorLimit(*srv);
  while ((limit.Hits("op-ip:127.0.0.1") == 0 || limit.Hits("op-user:alice") == 0) && SteadyClock::now() - t0 < 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_LT(SteadyClock::now() - t0, 3s);  // well before the 10-second limit
  EXPECT_EQ(limit.Hits("op-ip:127.0.0.1"), 1u);
  EXPECT_EQ(limit.Hits("op-user:alice"), 1u);
  srv->Close();
}

TEST_F(LDAPTest, ChecksCutShortByTheirDeadlineRaiseNoSignal) {
  // The watcher shuts the socket down as the request limit runs out; what
  // libldap writes after that must not end the process, set up as the
  // executable sets itself up, with SIGPIPE.
  SilentServer silent;
  auto auth = Auth(Cfg(silent.URL()));
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30ms);
    auto r = auth->Authenticate(ctx, "alice", "alice-pw");
    ASSERT_FALSE(r);
  }
}

TEST_F(LDAPTest, OperatorRoutesThroughTheDirectory) {
  Deps deps;
  auto directory = std::make_shared<CountingAuthenticator>(Auth());
  deps.Authenticator = directory;
  auto srv = New(deps, {});
  LiveServer live(srv->Router());
  auto get = [&](std::string_view user, std::string_view pw) {
    return live.Do("GET", "/api/operator/whoami", {}, BasicHeader(user, pw));
  };
  auto ok = get("alice", "alice-pw");
  EXPECT_NE(ok.Status, 401);
  EXPECT_NE(ok.Status, 429);
  EXPECT_EQ(get("bob", "bob-pw").Status, 401);
  EXPECT_EQ(get("al*", "alice-pw").Status, 401);
  EXPECT_EQ(get("alice", "nope").Status, 401);
  EXPECT_EQ(get("carol", "nope").Status, 401);
  auto fifth = get("nobody", "x");
  EXPECT_EQ(fifth.Status, 401);
  EXPECT_NE(fifth.Body.find("invalid operator credentials"), std::string::npos);

  // Five failures from this address: the sixth never reaches the directory.
  EXPECT_EQ(directory->Calls(), 6u);
  auto sixth = get("alice", "alice-pw");
  EXPECT_EQ(sixth.Status, 429);
  EXPECT_EQ(sixth.Headers["www-authenticate"], "Basic realm=\"quorvane operator\"");
  EXPECT_EQ(directory->Calls(), 6u);
  srv->Close();
}

// The directory matches a name whatever its case, surrounding blanks or
// compatibility forms; each spelling of one account counts as that account.
TEST_F(LDAPTest, EverySpellingOfOneAccountSharesOneCount) {
  Deps deps;
  auto directory = std::make_shared<CountingAuthenticator>(Auth());
  deps.Authenticator = directory;
  auto srv = New(deps, {});
  http::Handler inner = [](http::Request&, http::Response& res) { res.Status = 204; };
  auto check = ServerTestAccess::Wrap(*srv, inner);
  int address = 0;
  // Each call from an address of its own, so only the user key can block.
  auto call = [&](std::string_view user, std::string_view pw) {
    return CallWithBasic(check, "192.0.2." + std::to_string(++address) + ":40000", user, pw);
  };
  const std::string fullwidth = "\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x89\xef\xbd\x83\xef\xbd\x85";
  // Every spelling signs in as alice: the directory folds them alike.
  for (const std::string& spelling : {std::string("alice "), std::string(" alice"), fullwidth}) {
    auto op = Auth()->Authenticate(base::Context::Background(), spelling, "alice-pw");
    ASSERT_TRUE(op) << spelling << ": " << op.error().Text();
    EXPECT_EQ(op->UID, "alice");
  }
  for (const std::string& spelling : {std::string("alice "), std::string(" alice"), fullwidth, std::string("ALICE"),
                                      std::string("al\xc2\xad"
                                                  "ice")})
    EXPECT_EQ(call(spelling, "wrong"), 401) << spelling;
  size_t asked = directory->Calls();
  EXPECT_EQ(call("alice", "alice-pw"), 429);
  EXPECT_EQ(call(" Alice\t", "alice-pw"), 429);
  EXPECT_EQ(directory->Calls(), asked);

  // An entry with two user names: failures under the second count for the
  // entry, so the first is blocked too.
  auto matched = Auth()->Check(base::Context::Background(), "dmitri", "wrong");
  ASSERT_FALSE(matched.Result);
  EXPECT_EQ(matched.MatchedUID, "dave");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(i % 2 ? "dmitri" : "DMITRI ", "wrong"), 401);
  EXPECT_EQ(ServerTestAccess::OperatorLimit(*srv).Hits("op-user:dave"), 5u);
  EXPECT_EQ(call("dave", "dave-pw"), 429);
  // Another admin is untouched, and a success leaves no count behind.
  EXPECT_EQ(call("carol", "carol-pw"), 204);
  EXPECT_EQ(ServerTestAccess::OperatorLimit(*srv).Hits("op-user:carol"), 0u);
  srv->Close();
}

TEST_F(LDAPTest, ParallelWrongGuessesReachTheDirectoryFiveTimes) {
  Deps deps;
  auto directory = std::make_shared<CountingAuthenticator>(Auth());
  deps.Authenticator = directory;
  auto srv = New(deps, {});
  LiveServer live(srv->Router());
  std::atomic<int> unauthorized{0}, limited{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 24; ++i)
    ts.emplace_back([&, i] {
      auto r = live.Do("GET", "/api/operator/whoami", {}, BasicHeader(i % 2 ? "alice" : "carol", "guess"));
      (r.Status == 401 ? unauthorized : limited).fetch_add(r.Status == 401 || r.Status == 429 ? 1 : 0);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(directory->Calls(), 5u);
  EXPECT_EQ(unauthorized.load(), 5);
  EXPECT_EQ(limited.load(), 19);
  srv->Close();
}

// Checks of one name go to the real directory, all others to a second
// directory client (one that never answers, say).
class SplitAuthenticator final : public Authenticator {
 public:
  SplitAuthenticator(std::string name, std::shared_ptr<Authenticator> named, std::shared_ptr<Authenticator> others)
      : name_(std::move(name)), named_(std::move(named)), others_(std::move(others)) {}
  base::Result<Operator> Authenticate(const base::Context& ctx, std::string_view user,
                                      std::string_view password) override {
    return (user == name_ ? named_ : others_)->Authenticate(ctx, user, password);
  }
  AuthCheck Check(const base::Context& ctx, std::string_view user, std::string_view password) override {
    return (user == name_ ? named_ : others_)->Check(ctx, user, password);
  }

 private:
  std::string name_;
  std::shared_ptr<Authenticator> named_, others_;
};

// One client fills its share of connections with wrong guesses while the
// directory never answers them: five are in flight, a few wait for them,
// the rest are refused at once; the handlers left serve another client's
// portal request and an operator's right password before any guess ends.
TEST_F(LDAPTest, GuessesWaitingOnASilentDirectoryLeaveHandlersToOthers) {
  SilentServer silent;
  Deps deps;
  deps.Authenticator = std::make_shared<SplitAuthenticator>("carol", Auth(), Auth(Cfg(silent.URL())));
  auto srv = New(deps, {});
  auto live = std::make_unique<LiveServer>(srv->Router());
  constexpr int Guesses = 64;  // the most connections one client may hold
  std::vector<int> fds;
  for (int i = 0; i < Guesses; ++i) {
    int fd = qvtest::DialFrom("127.0.5.1", live->Addr(), 30000);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(qvtest::SendAll(fd, "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\n" +
                                        BasicHeader("guess" + std::to_string(i), "wrong") + "\r\n"));
    fds.push_back(fd);
  }
  auto answered = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  // Beyond the five in flight and the few waiting for them: 429 at once.
  const int held = 5 + RateLimiter::MaxWaiting;
  std::vector<int> open = fds;
  const int limited = qvtest::CountAnswers(open, 429, Guesses - held, 30s);
  EXPECT_EQ(limited, Guesses - held);
  EXPECT_EQ(open.size(), static_cast<size_t>(held));

  auto portal = qvtest::DialFrom("127.0.5.2", live->Addr(), 30000);
  ASSERT_GE(portal, 0);
  ASSERT_TRUE(qvtest::SendAll(portal,
                              "POST /api/recipient/magic-link HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: 27\r\n\r\n"
                              R"({"address":"x@example.org"})"));
  std::string pending;
  EXPECT_EQ(qvtest::ReadResponse(portal, pending).Status, 200);
  ::close(portal);
  int right = qvtest::DialFrom("127.0.5.3", live->Addr(), 30000);
  ASSERT_GE(right, 0);
  ASSERT_TRUE(qvtest::SendAll(right, "GET /api/operator/whoami HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                         BasicHeader("carol", "carol-pw") + "\r\n"));
  pending.clear();
  EXPECT_EQ(qvtest::ReadResponse(right, pending).Status, 200);
  ::close(right);
  // Served while every guess left still waited on the directory.
  int ended = 0;
  for (int fd : open) ended += answered(fd) ? 1 : 0;
  EXPECT_EQ(ended, 0);

  for (int fd : fds) ::close(fd);
  live.reset();
  srv->Close();
}

TEST_F(LDAPTest, DirectoryDownAnswers401) {
  Deps deps;
  deps.Authenticator = Auth(Cfg("ldap://127.0.0.1:" + std::to_string(qvtest::FreePort())));
  auto srv = New(deps, {});
  LiveServer live(srv->Router());
  auto r = live.Do("GET", "/api/operator/stats", {}, BasicHeader("alice", "alice-pw"));
  EXPECT_EQ(r.Status, 401);
  EXPECT_NE(r.Body.find("\"invalid operator credentials\""), std::string::npos);
  EXPECT_EQ(r.Body.find("ldap"), std::string::npos);  // the cause is not shown
  srv->Close();
}

TEST(LDAPFilter, EscapesAssertionValues) {
  EXPECT_EQ(EscapeFilterValue("a*b"), "a\\2ab");
  EXPECT_EQ(EscapeFilterValue("(x)\\"), "\\28x\\29\\5c");
  EXPECT_EQ(EscapeFilterValue(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(EscapeFilterValue("Jörg"), "J\\c3\\b6rg");
  EXPECT_EQ(EscapeFilterValue("cn=admins,dc=example,dc=test"), "cn=admins,dc=example,dc=test");
}

TEST(LDAPSettings, ProblemsThatMakeEverySignInFail) {
  config::LDAPConfig full;
  full.URL = "ldap://127.0.0.1:389";
  full.BindDN = "cn=svc,dc=example,dc=test";
  full.BindPassEnv = "QV_LDAP_PW";
  full.AdminGroup = "cn=admins,dc=example,dc=test";
  EXPECT_TRUE(OperatorSignInProblems(full, "pw").empty());

  const std::string no_url = "web.ldap.url is empty: there is no directory to ask";
  const std::string no_group = "web.ldap.admin_group is empty: no one is an operator";
  const std::string no_env = "web.ldap.bind_pass_env is empty: there is no service password";
  const std::string unset = "the environment variable \"QV_LDAP_PW\" named by web.ldap.bind_pass_env is unset or empty";
  struct Case {
    std::function<void(config::LDAPConfig&)> Change;
    std::string Pass;
    std::vector<std::string> Want;
  } cases[] = {
      {[](config::LDAPConfig& c) { c.URL = " "; }, "pw", {no_url}},
      {[](config::LDAPConfig& c) { c.AdminGroup = "\t"; }, "pw", {no_group}},
      {[](config::LDAPConfig&) {}, "", {unset}},
      {[](config::LDAPConfig& c) { c.BindDN.clear(); }, "", {unset}},
      {[](config::LDAPConfig& c) { c.BindPassEnv.clear(); }, "", {no_env}},
      {[](config::LDAPConfig& c) { c = {}; }, "", {no_url, no_group, no_env}},
  };
  for (const auto& c : cases) {
    auto cfg = full;
    c.Change(cfg);
    EXPECT_EQ(OperatorSignInProblems(cfg, c.Pass), c.Want);
  }
}

TEST(LDAPDeadline, TheTimeoutOrTheRequestsEarlierDeadline) {
  config::LDAPConfig cfg;
  EXPECT_EQ(DirectoryTimeout(cfg), 10s);
  for (auto none : {0s, -1s}) {
    cfg.Timeout = none;
    EXPECT_EQ(DirectoryTimeout(cfg), 10s);
  }
  cfg.Timeout = 1500ms;
  EXPECT_EQ(DirectoryTimeout(cfg), 1500ms);

  auto now = SteadyClock::now();
  EXPECT_EQ(LDAPDeadline(base::Context::Background(), now, 10s), now + 10s);
  auto [short_ctx, c1] = base::Context::WithDeadline(base::Context::Background(), now + 2s);
  EXPECT_EQ(LDAPDeadline(short_ctx, now, 10s), now + 2s);
  EXPECT_EQ(LDAPDeadline(short_ctx, now, 1s), now + 1s);
  auto [long_ctx, c2] = base::Context::WithDeadline(base::Context::Background(), now + 60s);
  EXPECT_EQ(LDAPDeadline(long_ctx, now, 10s), now + 10s);
}

}  // namespace
}  // namespace quorvane::api
