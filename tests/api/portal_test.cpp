// The recipient portal through a real HTTP server on loopback, over fakes of
// its collaborators: sign-in requests and the link they mail, consumption
// and the session it opens, personal list entries, the quarantine list and
// release with its checks in order.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "api/api.hpp"
#include "harness.hpp"
#include "support/capture.hpp"

namespace quorvane::api {

namespace {

namespace d = domain;
using base::Context;
using base::Result;
using base::Time;
using namespace std::chrono_literals;

class FakeLinks final : public ports::MagicLinkRepo {
 public:
  Result<std::optional<d::MagicLinkToken>> Consume(const Context&, std::string_view hash, Time now) override {
    std::lock_guard lk(mu);
    if (fail_all) return base::fail("db down");
    for (auto& t : rows) {
      if (t.TokenHash == hash && !t.UsedAt && now < t.ExpiresAt) {
        t.UsedAt = now;
        return t;
      }
    }
    return std::nullopt;
  }
  Result<int64_t> Create(const Context&, const d::MagicLinkToken& t) override {
    std::lock_guard lk(mu);
    if (fail_all) return base::fail("db down");
    rows.push_back(t);
    return static_cast<int64_t>(rows.size());
  }
  std::mutex mu;
  std::vector<d::MagicLinkToken> rows;
  bool fail_all = false;
};

class FakeMailer final : public ports::Mailer {
 public:
  base::Status Send(const Context&, std::string_view to, std::string_view subject, std::string_view body) override {
    std::lock_guard lk(mu);
    sent.push_back({std::string(to), std::string(subject), std::string(body)});
    return {};
  }
  struct Mail {
    std::string To, Subject, Body;
  };
  std::mutex mu;
  std::vector<Mail> sent;
};

class FakeReputation final : public ports::ReputationService {
 public:
  Result<std::optional<d::ReputationEntry>> Resolve(const Context&, const d::SenderID&, std::string_view) override {
    return std::nullopt;
  }
  Result<d::ReputationEntry> Set(const Context&, const d::ReputationEntry& e) override {
    std::lock_guard lk(mu);
    set.push_back(e);
    d::ReputationEntry out = e;
    out.ID = 9;
    return out;
  }
  std::mutex mu;
  std::vector<d::ReputationEntry> set;
};

class FakeMessages final : public ports::MessageRepo {
 public:
  base::Status Delete(const Context&, int64_t) override { return {}; }
  Result<std::optional<d::StoredMessage>> Get(const Context&, int64_t id) override {
    std::lock_guard lk(mu);
    if (fail_all) return base::fail("db down");
    for (const auto& m : rows)
      if (m.ID == id) return m;
    return std::nullopt;
  }
  Result<bool> IsReleased(const Context&, int64_t) override { return false; }
  Result<std::vector<d::StoredMessage>> ListQuarantined(const Context&, std::string_view rcpt, int64_t limit) override {
    std::lock_guard lk(mu);
    if (fail_all) return base::fail("db down");
    asked_limit = limit;
    std::vector<d::StoredMessage> out;
    for (const auto& m : rows)
      if (m.Quarantined && m.Recipient == rcpt) out.push_back(m);
    return out;
  }
  base::Status MarkReleased(const Context&, int64_t) override { return {}; }
  Result<int64_t> PurgeExpired(const Context&, Time) override { return 0; }
  Result<int64_t> Store(const Context&, const d::StoredMessage&) override { return 0; }
  std::mutex mu;
  std::vector<d::StoredMessage> rows;
  int64_t asked_limit = 0;
  bool fail_all = false;
};

class FakeReinjector final : public ports::Reinjector {
 public:
  base::Status Reinject(const Context&, const d::StoredMessage& m) override {
    std::lock_guard lk(mu);
    if (fail_all) return base::fail("sendmail exited 75");
    released.push_back(m.ID);
    return {};
  }
  std::mutex mu;
  std::vector<int64_t> released;
  bool fail_all = false;
};

struct Fixture {
  explicit Fixture(int64_t per_hour = 10) {
    Deps deps;
    deps.MagicLink = links;
    deps.Mailer = mailer;
    deps.Reputation = reputation;
    deps.Messages = messages;
    deps.Reinjector = reinjector;
    deps.Log = log;
    deps.Now = clock.Func();
    config::WebConfig cfg;
    cfg.ProtectedDomains = {" Example.org ", "corp.test"};
    cfg.RateLimitPerHour = per_hour;
    srv = New(deps, cfg);
    live = std::make_unique<LiveServer>(srv->Router());
  }
  ~Fixture() {
    live.reset();
    srv->Close();
  }
  // Asks for a link and waits for the issue task (Close waits for it too).
  qvtest::RawResponse Ask(std::string_view address, std::string_view host = "portal.example.org") {
    // Written by hand: the shared client sends a Host of its own.
    std::string body = R"({"address":")" + std::string(address) + R"("})";
    std::string req =
        "POST /api/recipient/magic-link HTTP/1.1\r\nHost: " + std::string(host) +
        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    qvtest::RawResponse r;
    int fd = qvtest::dial(live->addr());
    if (fd < 0) return r;
    if (qvtest::send_all(fd, req)) {
      std::string pending;
      r = qvtest::read_response(fd, pending);
    }
    ::close(fd);
    return r;
  }
  void Drain() { ServerTestAccess::WaitIssued(*srv); }
  std::string Cookie(std::string_view address) {
    auto token = ServerTestAccess::Sessions(*srv).Create(SessionKind::Recipient, address, std::nullopt, clock.Now());
    return "Cookie: quorvane_session=" + token + "\r\n";
  }

  ManualClock clock;
  std::shared_ptr<qvtest::CaptureLogger> log = std::make_shared<qvtest::CaptureLogger>();
  std::string LogText() {
    std::string out;
    for (const auto& [level, line] : log->Lines()) out += line + "\n";
    return out;
  }
  std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
  std::shared_ptr<FakeMailer> mailer = std::make_shared<FakeMailer>();
  std::shared_ptr<FakeReputation> reputation = std::make_shared<FakeReputation>();
  std::shared_ptr<FakeMessages> messages = std::make_shared<FakeMessages>();
  std::shared_ptr<FakeReinjector> reinjector = std::make_shared<FakeReinjector>();
  std::shared_ptr<Server> srv;
  std::unique_ptr<LiveServer> live;
};

constexpr const char* FixedAnswer =
    "{\"message\":\"if we handle that address, you'll receive a link shortly\",\"status\":\"ok\"}\n";

TEST(PortalSignIn, MailsALinkAndStoresOnlyItsHash) {
  Fixture f;
  auto r = f.Ask("  Bob@EXAMPLE.org ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, FixedAnswer);
  f.Drain();
  ASSERT_EQ(f.mailer->sent.size(), 1u);
  const auto& m = f.mailer->sent[0];
  EXPECT_EQ(m.To, "bob@example.org");
  EXPECT_EQ(m.Subject, "quorvane access link");
  std::smatch sm;
  const std::regex want(
      "Open this link to view what happened to your mail:\n\nhttps://portal\\.example\\.org/api/recipient/"
      "magic-link/consume\\?token=([A-Za-z0-9_-]{43})\n\nThis link is single-use and expires in 15m0s\\.");
  ASSERT_TRUE(std::regex_match(m.Body, sm, want)) << m.Body;
  const std::string token = sm[1];
  ASSERT_EQ(f.links->rows.size(), 1u);
  const auto& rec = f.links->rows[0];
  EXPECT_EQ(rec.TokenHash, HashToken(token));
  EXPECT_EQ(rec.Address, "bob@example.org");
  EXPECT_EQ(rec.RequestIP, "127.0.0.1");
  EXPECT_EQ(rec.CreatedAt, f.clock.Now());
  EXPECT_EQ(rec.ExpiresAt, f.clock.Now().add(15min));
  EXPECT_FALSE(rec.UsedAt);
  EXPECT_EQ(f.LogText().find(token), std::string::npos);
}

TEST(PortalSignIn, SameAnswerWithoutMailOutsideTheProtectedDomains) {
  Fixture f;
  for (const char* address : {"bob@other.test", "", "no-at-sign", "bob@sub.example.org"}) {
    auto r = f.Ask(address);
    EXPECT_EQ(r.status, 200) << address;
    EXPECT_EQ(r.body, FixedAnswer) << address;
  }
  f.Drain();
  EXPECT_TRUE(f.mailer->sent.empty());
  EXPECT_TRUE(f.links->rows.empty());
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.srv).Hits("addr:bob@other.test"), 1u);
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.srv).Hits("ip:127.0.0.1"), 4u);
}

TEST(PortalSignIn, HourlyLimitCountsBothKeys) {
  Fixture f(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Ask("a" + std::to_string(i) + "@example.org").status, 200);
  // The client address is over its limit; the new address still records its hit.
  auto r = f.Ask("fresh@example.org");
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find(R"("error":"too many requests, try again later","code":"RATE_LIMITED")"), std::string::npos);
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.srv).Hits("addr:fresh@example.org"), 1u);
  f.clock.Advance(61min);
  EXPECT_EQ(f.Ask("fresh@example.org").status, 200);
  f.Drain();
  EXPECT_EQ(f.mailer->sent.size(), 4u);
}

TEST(PortalSignIn, LinkHost) {
  Fixture f;
  struct Case {
    std::string host, address, want;
  };
  const Case cases[] = {
      {"portal.example.org:8443", "bob@example.org", "portal.example.org"},
      {"EXAMPLE.org", "bob@example.org", "example.org"},
      {"a.b.corp.test", "bob@example.org", "a.b.corp.test"},
      {"elsewhere.test", "bob@corp.test", "corp.test"},
      {"notexample.org", "bob@example.org", "example.org"},
      // Only a plain DNS name is taken from the request: anything else could
      // carry the token to another site.
      {"evil.test/.example.org", "bob@example.org", "example.org"},
      {"evil.test?.example.org", "bob@example.org", "example.org"},
      {"evil.test#.example.org", "bob@example.org", "example.org"},
      {"user@evil.test.example.org", "bob@corp.test", "corp.test"},
      {"evil.test\\.example.org", "bob@example.org", "example.org"},
      {"[::1]:80", "bob@corp.test", "corp.test"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(f.Ask(c.address, c.host).status, 200) << c.host;
    f.Drain();
    ASSERT_FALSE(f.mailer->sent.empty()) << c.host;
    const std::string body = f.mailer->sent.back().Body;
    EXPECT_NE(body.find("\n\nhttps://" + c.want + "/api/recipient/magic-link/consume?token="), std::string::npos)
        << c.host << "\n"
        << body;
    f.clock.Advance(2h);  // keep clear of the hourly limit
  }
}

TEST(PortalSignIn, FailuresAreOnlyLogged) {
  Fixture f;
  f.links->fail_all = true;
  EXPECT_EQ(f.Ask("bob@example.org").status, 200);
  f.Drain();
  EXPECT_TRUE(f.mailer->sent.empty());
  EXPECT_NE(f.LogText().find("magic-link create failed for bob@example.org: db down"), std::string::npos);

  auto r = f.live->Do("POST", "/api/recipient/magic-link", R"({"address":"x@example.org","extra":1})",
                      "Content-Type: application/json\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.srv).Hits("addr:x@example.org"), 0u);
}

TEST(PortalConsume, OneSessionPerLink) {
  Fixture f;
  ASSERT_EQ(f.Ask("bob@example.org").status, 200);
  f.Drain();
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(f.mailer->sent.at(0).Body, sm, std::regex("token=([A-Za-z0-9_-]+)")));
  const std::string path = "/api/recipient/magic-link/consume?token=" + sm[1].str();

  f.clock.Advance(5min);
  auto r = f.live->Do("GET", path);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"address":"bob@example.org","status":"authenticated"})"
                    "\n");
  const std::string cookie = r.headers["set-cookie"];
  std::smatch cm;
  ASSERT_TRUE(std::regex_match(cookie, cm,
                               std::regex("quorvane_session=([A-Za-z0-9_-]{43}); Path=/; Expires=(.*) GMT; "
                                          "HttpOnly; Secure; SameSite=Lax")))
      << cookie;
  EXPECT_EQ(cm[2].str() + " GMT", HTTPDate(f.clock.Now().add(45min)));

  auto again = f.live->Do("GET", path);
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find(R"("error":"invalid or expired link","code":"UNAUTHORIZED")"), std::string::npos);

  const std::string session = "Cookie: quorvane_session=" + cm[1].str() + "\r\n";
  auto who = f.live->Do("GET", "/api/recipient/whoami", {}, session);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "{\"address\":\"bob@example.org\"}\n");

  f.clock.Advance(45min);
  EXPECT_EQ(f.live->Do("GET", "/api/recipient/whoami", {}, session).status, 401);
}

TEST(PortalConsume, RefusedLinks) {
  Fixture f;
  ASSERT_EQ(f.Ask("bob@example.org").status, 200);
  f.Drain();
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(f.mailer->sent.at(0).Body, sm, std::regex("token=([A-Za-z0-9_-]+)")));

  auto r = f.live->Do("GET", "/api/recipient/magic-link/consume");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(R"("error":"token required")"), std::string::npos);
  EXPECT_EQ(f.live->Do("GET", "/api/recipient/magic-link/consume?token=unknown").status, 401);

  f.clock.Advance(15min);  // exactly at its expiry
  EXPECT_EQ(f.live->Do("GET", "/api/recipient/magic-link/consume?token=" + sm[1].str()).status, 401);

  f.links->fail_all = true;
  EXPECT_EQ(f.live->Do("GET", "/api/recipient/magic-link/consume?token=x").status, 401);
  EXPECT_NE(f.LogText().find("magic-link consume failed: db down"), std::string::npos);
}

TEST(PortalSession, LogoutEndsTheSession) {
  Fixture f;
  std::string cookie = f.Cookie("bob@example.org");
  auto r = f.live->Do("POST", "/api/recipient/logout", {}, cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"logged out\"}\n");
  EXPECT_EQ(r.headers["set-cookie"], "quorvane_session=; Path=/; Max-Age=0");
  EXPECT_EQ(f.live->Do("GET", "/api/recipient/whoami", {}, cookie).status, 401);
}

TEST(PortalLists, ChecksInOrderAndTheStoredEntry) {
  Fixture f;
  const std::string cookie = f.Cookie("bob@example.org") + "Content-Type: application/json\r\n";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"subject_type":"address","bogus":1})", 400, "invalid request body"},
      {R"({"subject_type":"Address","subject_value":"x@y.test","verdict":"allow"})", 400,
       "subject_type must be address or domain"},
      {R"({"subject_type":"ip","subject_value":"","verdict":"watch"})", 400, "subject_type must be address or domain"},
      {R"({"subject_type":"signature","subject_value":"x","verdict":"allow"})", 400,
       "subject_type must be address or domain"},
      {R"({"subject_type":"domain","subject_value":"","verdict":"watch"})", 400, "subject_value is required"},
      {R"({"subject_type":"domain","subject_value":"y.test","verdict":"watch"})", 400, "verdict must be allow or deny"},
  };
  for (const auto& c : cases) {
    auto r = f.live->Do("POST", "/api/recipient/lists", c.body, cookie);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find("\"error\":\"" + c.error + "\""), std::string::npos) << c.body << r.body;
  }
  EXPECT_TRUE(f.reputation->set.empty());

  auto r = f.live->Do("POST", "/api/recipient/lists",
                      R"({"subject_type":"domain","subject_value":" News.Test","verdict":"deny","evidence":"noise"})",
                      cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(f.reputation->set.size(), 1u);
  const auto& e = f.reputation->set[0];
  EXPECT_EQ(e.SubjectType, "domain");
  EXPECT_EQ(e.SubjectValue, " News.Test");
  EXPECT_EQ(e.Verdict, "deny");
  EXPECT_EQ(e.Scope.Kind, "recipient");
  EXPECT_EQ(e.Scope.Value, "bob@example.org");
  EXPECT_EQ(e.Confidence, 1.0);
  EXPECT_EQ(e.Source, "human");
  EXPECT_EQ(e.Evidence, "noise");
  EXPECT_EQ(e.CreatedAt, f.clock.Now());
  EXPECT_NE(r.body.find(R"("id":9,)"), std::string::npos) << r.body;
}

d::StoredMessage Stored(int64_t id, std::string rcpt, bool quarantined) {
  d::StoredMessage m;
  m.ID = id;
  m.QueueID = "Q" + std::to_string(id);
  m.Recipient = std::move(rcpt);
  m.Sender = "s@x.test";
  m.Subject = "subject";
  m.Label = "spam";
  m.Quarantined = quarantined;
  m.CreatedAt = Time::from_unix(1767225600);
  return m;
}

TEST(PortalQuarantine, OnlyTheRecipientsOwnMessages) {
  Fixture f;
  f.messages->rows = {Stored(1, "bob@example.org", true), Stored(2, "carol@example.org", true),
                      Stored(3, "bob@example.org", false), Stored(4, "BOB@example.org", true)};
  const std::string cookie = f.Cookie("bob@example.org");
  auto r = f.live->Do("GET", "/api/recipient/quarantine?limit=1000", {}, cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(f.messages->asked_limit, 500);
  EXPECT_NE(r.body.find(R"("id":1,)"), std::string::npos);
  for (const char* other : {R"("id":2,)", R"("id":3,)", R"("id":4,)"}) EXPECT_EQ(r.body.find(other), std::string::npos);

  EXPECT_EQ(f.live->Do("GET", "/api/recipient/quarantine?limit=x", {}, f.Cookie("nobody@example.org")).body, "[]\n");
  EXPECT_EQ(f.messages->asked_limit, 50);

  f.messages->fail_all = true;
  r = f.live->Do("GET", "/api/recipient/quarantine", {}, cookie);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(R"("error":"quarantine lookup failed")"), std::string::npos);
}

TEST(PortalRelease, ChecksInOrder) {
  Fixture f;
  f.messages->rows = {Stored(1, "bob@example.org", true), Stored(2, "carol@example.org", true),
                      Stored(3, "bob@example.org", false), Stored(4, "BOB@example.org", true)};
  const std::string cookie = f.Cookie("bob@example.org");
  struct Case {
    std::string id;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"0", 400, R"("error":"invalid id")"},         {"-2", 400, R"("error":"invalid id")"},
      {"x", 400, R"("error":"invalid id")"},         {"2", 404, R"("error":"message not found")"},
      {"99", 404, R"("error":"message not found")"}, {"3", 400, R"("error":"message is not quarantined")"},
      {"4", 200, R"({"status":"released"})"},        {"1", 200, R"({"status":"released"})"},
  };
  for (const auto& c : cases) {
    auto r = f.live->Do("POST", "/api/recipient/quarantine/" + c.id + "/release", {}, cookie);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.id << r.body;
  }
  EXPECT_EQ(f.reinjector->released, (std::vector<int64_t>{4, 1}));
  EXPECT_NE(f.LogText().find("recipient bob@example.org released quarantined message 1"), std::string::npos);

  f.reinjector->fail_all = true;
  auto r = f.live->Do("POST", "/api/recipient/quarantine/1/release", {}, cookie);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(R"("error":"release failed")"), std::string::npos);
  EXPECT_EQ(r.body.find("sendmail"), std::string::npos);

  f.messages->fail_all = true;
  r = f.live->Do("POST", "/api/recipient/quarantine/1/release", {}, cookie);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(R"("error":"lookup failed")"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::api
