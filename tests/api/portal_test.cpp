// The recipient portal through a real HTTP server on loopback, over fakes of
// its collaborators: sign-in requests and the link they mail, consumption
// and the session it opens, personal list entries, the quarantine list and
// release with its checks in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "../mailer/smtp_sink.hpp"
#include "api/api.hpp"
#include "harness.hpp"
#include "mailer/mailer.hpp"
#include "support/capture.hpp"
#include "support/directory.hpp"
#include "support/listener.hpp"
#include "support/enums.hpp"

namespace quorvane::api {

namespace {

namespace d = domain;
using base::Context;
using base::Result;
using base::Time;
using namespace std::chrono_literals;

// Fake token store. Consume marks the first matching token used while holding the lock, so of
// several concurrent uses only one finds it unused. Create fails when FailAll is set, which is the
// logged sign-in failure case.
class FakeLinks final : public ports::MagicLinkRepo {
 public:
  Result<std::optional<d::MagicLinkToken>> Consume(const Context&, std::string_view hash, Time now) override {
    std::lock_guard lk(Mu);
    if (FailAll) return base::Fail("db down");
    for (auto& t : Rows) {
      // The expiry check is strict: a token used exactly at ExpiresAt is refused, as RefusedLinks
      // checks after advancing 15 minutes.
      if (t.TokenHash == hash && !t.UsedAt && now < t.ExpiresAt) {
        t.UsedAt = now;
        return t;
      }
    }
    return std::nullopt;
  }
  Result<int64_t> Create(const Context&, const d::MagicLinkToken& t) override {
    std::lock_guard lk(Mu);
    if (FailAll) return base::Fail("db down");
    Rows.push_back(t);
    // The 1-based position serves as the new ID.
    return static_cast<int64_t>(Rows.size());
  }
  std::mutex Mu;
  std::vector<d::MagicLinkToken> Rows;
  bool FailAll = false;
};

// Records every mail so tests can read the recipient, subject and link body. It never fails.
class FakeMailer final : public ports::Mailer {
 public:
  base::Status Send(const Context&, std::string_view to, std::string_view subject, std::string_view body) override {
    std::lock_guard lk(Mu);
    Sent.push_back({std::string(to), std::string(subject), std::string(body)});
    return {};
  }
  struct Mail {
    std::string To, Subject, Body;
  };
  std::mutex Mu;
  std::vector<Mail> Sent;
};

// Resolve always finds nothing. Set records the entry and echoes it under ID 9, which the list
// test looks for in the answer.
class FakeReputation final : public ports::ReputationService {
 public:
  Result<std::optional<d::ReputationEntry>> Resolve(const Context&, const d::SenderID&, std::string_view) override {
    return std::nullopt;
  }
  Result<d::ReputationEntry> Set(const Context&, const d::ReputationEntry& e) override {
    std::lock_guard lk(Mu);
    SetCalls.push_back(e);
    d::ReputationEntry out = e;
    out.ID = 9;
    return out;
  }
  std::mutex Mu;
  std::vector<d::ReputationEntry> SetCalls;
};

class FakeMessages final : public ports::MessageRepo {
 public:
  base::Status Delete(const Context&, int64_t) override { return {}; }
  Result<std::optional<d::StoredMessage>> Get(const Context&, int64_t id) override {
    std::lock_guard lk(Mu);
    if (FailAll) return base::Fail("db down");
    // Lookup is by exact ID; a missing ID gives an empty optional, which the portal answers with
    // 404.
    for (const auto& m : Rows)
      if (m.ID == id) return m;
    return std::nullopt;
  }
  Result<bool> IsReleased(const Context&, int64_t) override { return false; }
  // The portal only shows its list: it has no business reading whole messages.
  Result<std::vector<d::StoredMessage>> ListQuarantined(const Context&, std::string_view, int64_t) override {
    return base::Fail("whole messages read for a listing");
  }
  // Only quarantined rows whose recipient equals rcpt exactly are returned ("BOB@..." does not
  // match "bob@..."). Raw and Features are cleared, as a summary would have them. The limit is
  // recorded so tests can see how the portal clamps it.
  Result<std::vector<d::StoredMessage>> ListQuarantinedSummaries(const Context&, std::string_view rcpt,
                                                                 int64_t limit) override {
    std::lock_guard lk(Mu);
    if (FailAll) return base::Fail("db down");
    AskedLimit = limit;
    std::vector<d::StoredMessage> out;
    for (const auto& m : Rows) {
      if (!m.Quarantined || m.Recipient != rcpt) continue;
      out.push_back(m);
      out.back().Raw.clear();
      out.back().Features.clear();
    }
    return out;
  }
  base::Status MarkReleased(const Context&, int64_t) override { return {}; }
  // Every claim succeeds, so the same message can be released more than once in a test.
  Result<bool> ClaimRelease(const Context&, int64_t, Time, Time) override { return true; }
  base::Status ReturnRelease(const Context&, int64_t, Time) override { return {}; }
  Result<int64_t> PurgeExpired(const Context&, Time) override { return 0; }
  Result<int64_t> Store(const Context&, const d::StoredMessage&) override { return 0; }
  std::mutex Mu;
  std::vector<d::StoredMessage> Rows;
  int64_t AskedLimit = 0;
  bool FailAll = false;
};

class FakeReinjector final : public ports::Reinjector {
 public:
  base::Status Reinject(const Context&, const d::StoredMessage& m) override {
    std::lock_guard lk(Mu);
    // The failure comes before recording, so Released lists only successful reinjections.
    if (FailAll) return base::Fail("sendmail exited 75");
    Released.push_back(m.ID);
    return {};
  }
  std::mutex Mu;
  std::vector<int64_t> Released;
  bool FailAll = false;
};

struct Fixture {
  // mail: the mailer the server uses in place of the fake one.
  explicit Fixture(int64_t per_hour = 10, std::shared_ptr<ports::Mailer> mail = nullptr,
                   std::string recipient_delimiter = "+") {
    // per_hour sets the sign-in rate limit and recipient_delimiter sets how address extensions are
    // split. An empty delimiter counts each address on its own.
    Deps deps;
    deps.MagicLink = Links;
    deps.Mailer = mail ? std::move(mail) : Mailer;
    deps.Reputation = Reputation;
    deps.Messages = Messages;
    deps.Reinjector = Reinjector;
    deps.Log = Log;
    deps.Now = Clock.Func();
    deps.Authenticator = qvtest::Directory();
    config::WebConfig cfg;
    cfg.ProtectedDomains = {" Example.org ", "corp.test"};
    cfg.RateLimitPerHour = per_hour;
    cfg.RecipientDelimiter = std::move(recipient_delimiter);
    Srv = New(deps, cfg);
    Live = std::make_unique<LiveServer>(Srv->Router());
  }
  ~Fixture() {
    Live.reset();
    Srv->Close();
  }
  // Asks for a link from the client address source (empty: the kernel's
  // choice).
  qvtest::RawResponse Ask(std::string_view address, std::string_view host = "portal.example.org",
                          const std::string& source = "") {
    // Written by hand: the shared client sends a Host of its own.
    std::string body = R"({"address":")" + std::string(address) + R"("})";
    // Connection: close ends the response with the connection, so ReadResponse has a clear end to
    // read to.
    std::string req =
        "POST /api/recipient/magic-link HTTP/1.1\r\nHost: " + std::string(host) +
        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    qvtest::RawResponse r;
    int fd = qvtest::DialFrom(source, Live->Addr());
    if (fd < 0) return r;
    if (qvtest::SendAll(fd, req)) {
      std::string pending;
      r = qvtest::ReadResponse(fd, pending);
    }
    ::close(fd);
    return r;
  }
  void Drain() { ServerTestAccess::WaitIssued(*Srv); }
  // Asks for a link for the address and returns the path of the link mailed.
  std::string MailedLinkPath(std::string_view address) {
    // The request must be answered and drained before the mail is read, and the read happens under
    // the fake's lock. If no token is found, sm[1] is empty and the path carries an empty token.
    EXPECT_EQ(Ask(address).Status, 200);
    Drain();
    std::smatch sm;
    std::lock_guard lk(Mailer->Mu);
    const std::string body = Mailer->Sent.empty() ? "" : Mailer->Sent.back().Body;
    EXPECT_TRUE(std::regex_search(body, sm, std::regex("token=([A-Za-z0-9_-]+)"))) << body;
    return "/api/recipient/magic-link/consume?token=" + sm[1].str();
  }
  std::string Cookie(std::string_view address) {
    // Opens a recipient session straight from the server's session store with no expiry argument,
    // skipping the mailed link.
    auto token = ServerTestAccess::Sessions(*Srv).Create(SessionKind::Recipient, address, std::nullopt, Clock.Now());
    return "Cookie: quorvane_session=" + token + "\r\n";
  }

  ManualClock Clock;
  std::shared_ptr<qvtest::CaptureLogger> Log = std::make_shared<qvtest::CaptureLogger>();
  std::string LogText() {
    std::string out;
    // The lines are joined so that one find() can look for a message or for the absence of a
    // token.
    for (const auto& [level, line] : Log->Lines()) out += line + "\n";
    return out;
  }
  std::shared_ptr<FakeLinks> Links = std::make_shared<FakeLinks>();
  std::shared_ptr<FakeMailer> Mailer = std::make_shared<FakeMailer>();
  std::shared_ptr<FakeReputation> Reputation = std::make_shared<FakeReputation>();
  std::shared_ptr<FakeMessages> Messages = std::make_shared<FakeMessages>();
  std::shared_ptr<FakeReinjector> Reinjector = std::make_shared<FakeReinjector>();
  std::shared_ptr<Server> Srv;
  std::unique_ptr<LiveServer> Live;
};

// Every sign-in request gets this same answer, whether or not a mail is sent.
constexpr const char* FixedAnswer =
    "{\"message\":\"if we handle that address, you'll receive a link shortly\",\"status\":\"ok\"}\n";

// The address is trimmed and lowercased before it is mailed and stored. The link carries 43
// base64url characters, only the token's hash is stored with a 15-minute expiry, and the token
// never appears in the log.
TEST(PortalSignIn, MailsALinkAndStoresOnlyItsHash) {
  Fixture f;
  auto r = f.Ask("  Bob@EXAMPLE.org ");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, FixedAnswer);
  f.Drain();
  ASSERT_EQ(f.Mailer->Sent.size(), 1u);
  const auto& m = f.Mailer->Sent[0];
  EXPECT_EQ(m.To, "bob@example.org");
  EXPECT_EQ(m.Subject, "quorvane access link");
  std::smatch sm;
  const std::regex want(
      "Open this link to view what happened to your mail:\n\nhttps://portal\\.example\\.org/api/recipient/"
      "magic-link/consume\\?token=([A-Za-z0-9_-]{43})\n\nThis link is single-use and expires in 15m0s\\.");
  ASSERT_TRUE(std::regex_match(m.Body, sm, want)) << m.Body;
  const std::string token = sm[1];
  ASSERT_EQ(f.Links->Rows.size(), 1u);
  const auto& rec = f.Links->Rows[0];
  EXPECT_EQ(rec.TokenHash, HashToken(token));
  EXPECT_EQ(rec.Address, "bob@example.org");
  EXPECT_EQ(rec.RequestIP, "127.0.0.1");
  EXPECT_EQ(rec.CreatedAt, f.Clock.Now());
  EXPECT_EQ(rec.ExpiresAt, f.Clock.Now().Add(15min));
  EXPECT_FALSE(rec.UsedAt);
  EXPECT_EQ(f.LogText().find(token), std::string::npos);
}

// Another domain, an empty string, no '@' and a subdomain of a protected domain all get the fixed
// answer and no mail. Each request is still counted: once per address and four times for the one
// client address.
TEST(PortalSignIn, SameAnswerWithoutMailOutsideTheProtectedDomains) {
  Fixture f;
  for (const char* address : {"bob@other.test", "", "no-at-sign", "bob@sub.example.org"}) {
    auto r = f.Ask(address);
    EXPECT_EQ(r.Status, 200) << address;
    EXPECT_EQ(r.Body, FixedAnswer) << address;
  }
  f.Drain();
  EXPECT_TRUE(f.Mailer->Sent.empty());
  EXPECT_TRUE(f.Links->Rows.empty());
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.Srv).Hits("addr:bob@other.test"), 1u);
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.Srv).Hits("ip:127.0.0.1"), 4u);
}

TEST(PortalSignIn, OnlyBareAddressesGetMail) {
  // A limit of 100 keeps the nineteen requests from one client clear of the hourly limit.
  Fixture f(100);
  // Each form could make a relay deliver the link somewhere other than the
  // protected mailbox, or names no plain mailbox at all.
  // Written into the JSON body as they stand: quotes and backslashes escaped.
  for (const char* address :
       {"attacker%evil.test@example.org", "evil.test!attacker@example.org", R"(\"attacker@evil.test\"@example.org)",
        R"(\"bob\"@example.org)", "a@b@example.org", "@example.org", "bob smith@example.org", ".bob@example.org",
        "bob.@example.org", "b..ob@example.org", "bob<x>@example.org", "bob,eve@example.org", R"(bob\\x@example.org)",
        "(c)bob@example.org", "bob:x@example.org", "bob;x@example.org"}) {
    auto r = f.Ask(address);
    EXPECT_EQ(r.Status, 200) << address;
    EXPECT_EQ(r.Body, FixedAnswer) << address;
  }
  f.Drain();
  // The streamed To is only read if Sent is not empty, that is, when the expectation fails.
  EXPECT_TRUE(f.Mailer->Sent.empty()) << f.Mailer->Sent.front().To;
  EXPECT_TRUE(f.Links->Rows.empty());
  // Refused forms are still counted, like any address the portal does not handle.
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.Srv).Hits("addr:attacker%evil.test@example.org"), 1u);

  // Plus tags, apostrophes, underscores, hyphens and '=' in the local part are all mailed.
  for (const char* address : {"bob.smith+tag@example.org", "o'neil@example.org", "a_b-c=d@corp.test"}) {
    EXPECT_EQ(f.Ask(address).Status, 200) << address;
  }
  f.Drain();
  EXPECT_EQ(f.Mailer->Sent.size(), 3u);
}

TEST(PortalSignIn, HourlyLimitTakesBothKeysTogether) {
  Fixture f(3);
  auto& limit = ServerTestAccess::IssueLimit(*f.Srv);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Ask("a" + std::to_string(i) + "@example.org").Status, 200);
  // The client address is over its limit: a refused request records nothing,
  // so a flood of fresh addresses adds no key that could push others out.
  for (int i = 0; i < 40; ++i) {
    auto r = f.Ask("fresh" + std::to_string(i) + "@unserved.test");
    EXPECT_EQ(r.Status, 429);
    EXPECT_NE(r.Body.find(R"("error":"too many requests, try again later","code":"RATE_LIMITED")"), std::string::npos);
  }
  EXPECT_EQ(limit.Hits("addr:fresh0@unserved.test"), 0u);
  // Four keys: the client plus the three addresses accepted before it.
  EXPECT_EQ(limit.Keys(), 4u);
  // 61 minutes puts the earlier hits outside the hour, so the client is free again.
  f.Clock.Advance(61min);
  EXPECT_EQ(f.Ask("fresh@example.org").Status, 200);
  f.Drain();
  EXPECT_EQ(f.Mailer->Sent.size(), 4u);
  // An address at its limit refuses in turn, and the client's count stays.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.Ask("fresh@example.org").Status, 200);
  EXPECT_EQ(f.Ask("fresh@example.org").Status, 429);
  // The refused fourth request added nothing: both keys stay at 3.
  EXPECT_EQ(limit.Hits("ip:127.0.0.1"), 3u);
  EXPECT_EQ(limit.Hits("addr:fresh@example.org"), 3u);
}

// The address is trimmed of every white space the mailer trims before it
// is counted: however it is spelled, carol's address is counted, and
// mailed, as hers, and at her limit no spelling gets her another mail.
TEST(PortalSignIn, TheLimitCountsTheAddressThatIsMailed) {
  // A real mailer over an SMTP sink, so the RCPT commands show the address actually sent to.
  qvtest::SmtpSink sink;
  sink.Start();
  config::WebConfig mail_cfg;
  mail_cfg.OutboundMailer = "smtp";
  Fixture f(10, mailer::New(mail_cfg, "quorvane@mx.test", {mailer::WithSMTPAddr(sink.Addr())}));
  auto& limit = ServerTestAccess::IssueLimit(*f.Srv);
  auto recipients = [&] {
    std::vector<std::string> out;
    for (const auto& c : sink.Commands())
      if (c.starts_with("RCPT")) out.push_back(c);
    return out;
  };
  // White space beyond ASCII, as JSON escapes.
  const std::vector<std::string> spaces = {R"(\u00a0)", R"(\u1680)", R"(\u2000)", R"(\u2001)", R"(\u2002)",
                                           R"(\u2003)", R"(\u2004)", R"(\u2005)", R"(\u2006)", R"(\u2007)",
                                           R"(\u2008)", R"(\u2009)", R"(\u200a)", R"(\u202f)", R"(\u205f)",
                                           R"(\u3000)", R"(\u2028)", R"(\u2029)", R"(\u0085)"};

  for (size_t i = 0; i < 10; ++i) {
    const std::string spelled = i % 2 ? spaces[i] + "Carol@example.org" : "carol@Example.org" + spaces[i];
    EXPECT_EQ(f.Ask(spelled, "portal.example.org", "127.0.2.1").Status, 200) << spelled;
  }
  f.Drain();
  EXPECT_EQ(limit.Hits("addr:carol@example.org"), 10u);
  // Every spelling is sent to the same trimmed, lowercased recipient.
  EXPECT_EQ(recipients(), std::vector<std::string>(10, "RCPT TO:<carol@example.org>"));
  ASSERT_EQ(f.Links->Rows.size(), 10u);
  for (const auto& rec : f.Links->Rows) EXPECT_EQ(rec.Address, "carol@example.org");

  // At her limit, from clients of their own: refused, whatever the spelling.
  int client = 0;
  for (const std::string& sp : spaces) {
    for (const std::string& spelled :
         {sp + "carol@example.org", "carol@example.org" + sp, sp + "carol@example.org" + sp}) {
      auto r = f.Ask(spelled, "portal.example.org", "127.0.3." + std::to_string(++client));
      EXPECT_EQ(r.Status, 429) << spelled;
    }
  }
  f.Drain();
  EXPECT_EQ(recipients().size(), 10u);
  EXPECT_EQ(limit.Hits("addr:carol@example.org"), 10u);
}

// Extensions of one mailbox (carol+01@, carol+02@, ...) from several clients
// count as carol's: ten mails an hour reach her, each sent to the address as
// it was asked for. Without a delimiter each address counts on its own.
TEST(PortalSignIn, TheLimitCountsTheMailboxAnAddressReaches) {
  qvtest::SmtpSink sink;
  sink.Start();
  config::WebConfig mail_cfg;
  mail_cfg.OutboundMailer = "smtp";
  auto mailer = mailer::New(mail_cfg, "quorvane@mx.test", {mailer::WithSMTPAddr(sink.Addr())});
  Fixture f(10, mailer);
  auto& limit = ServerTestAccess::IssueLimit(*f.Srv);
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const std::string address = fmt::format("carol+{:02}@example.org", i);
    const int status = f.Ask(address, "portal.example.org", "127.0.4." + std::to_string(1 + i % 3)).Status;
    EXPECT_EQ(status, i < 10 ? 200 : 429) << address;
    if (i < 10) want.push_back("RCPT TO:<" + address + ">");
  }
  // The untagged mailbox, in any case, is already at its limit too.
  EXPECT_EQ(f.Ask("Carol@example.org", "portal.example.org", "127.0.4.4").Status, 429);
  f.Drain();
  std::vector<std::string> sent;
  for (const auto& c : sink.Commands())
    if (c.starts_with("RCPT")) sent.push_back(c);
  // Senders may deliver in any order, so the sent commands are sorted. want is already in order
  // because the {:02} padding makes text order match numeric order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, want);
  EXPECT_EQ(limit.Hits("addr:carol@example.org"), 10u);
  ASSERT_EQ(f.Links->Rows.size(), 10u);

  // No delimiter and a limit of 2: three dave+N addresses from three clients are all accepted,
  // each counted under its own key.
  Fixture none(2, nullptr, "");
  int client = 0;
  for (const char* address : {"dave+1@example.org", "dave+2@example.org", "dave+3@example.org"})
    EXPECT_EQ(none.Ask(address, "portal.example.org", "127.0.5." + std::to_string(++client)).Status, 200) << address;
  EXPECT_EQ(ServerTestAccess::IssueLimit(*none.Srv).Hits("addr:dave+1@example.org"), 1u);
}

// No SMTP path carries an address over 254 octets: the fixed answer, and
// nothing counted, kept or mailed.
TEST(PortalSignIn, AddressesTooLongForMailAreNotCounted) {
  Fixture f;
  auto& limit = ServerTestAccess::IssueLimit(*f.Srv);
  const std::string domain = "@example.org";
  // 254 - 12 = 242 'b's plus "@example.org" gives exactly 254 octets.
  const std::string longest = std::string(254 - domain.size(), 'b') + domain;
  // 255 octets either way, and a body close to a mebibyte: each gets the fixed answer.
  for (const std::string& address : {longest + "x", "x" + longest, std::string((1 << 20) - 64, 'a') + domain}) {
    auto r = f.Ask(address);
    EXPECT_EQ(r.Status, 200) << address.size();
    EXPECT_EQ(r.Body, FixedAnswer);
  }
  // No key at all, not even the client's, was recorded for the over-long addresses.
  EXPECT_EQ(limit.Keys(), 0u);
  EXPECT_EQ(f.Ask(longest).Status, 200);
  f.Drain();
  ASSERT_EQ(f.Mailer->Sent.size(), 1u);
  // The 254-octet address is accepted, counted once for the client and mailed unchanged.
  EXPECT_EQ(f.Mailer->Sent[0].To, longest);
  EXPECT_EQ(limit.Hits("ip:127.0.0.1"), 1u);
}

// The link's host is taken from the request only when it is a plain DNS name equal to, or under,
// the address's own protected domain. The port is dropped and the name lowercased; otherwise the
// address's domain is used.
TEST(PortalSignIn, LinkHost) {
  Fixture f;
  struct Case {
    std::string Host, Address, Want;
  };
  const Case cases[] = {
      {"portal.example.org:8443", "bob@example.org", "portal.example.org"},
      {"EXAMPLE.org", "bob@example.org", "example.org"},
      {"a.b.corp.test", "bob@corp.test", "a.b.corp.test"},
      // A host under another protected domain is someone else's site: the
      // token goes only to the address's own domain.
      {"a.b.corp.test", "bob@example.org", "example.org"},
      {"attacker.corp.test", "dave@example.org", "example.org"},
      {"corp.test", "dave@example.org", "example.org"},
      {"portal.example.org", "bob@corp.test", "corp.test"},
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
    ASSERT_EQ(f.Ask(c.Address, c.Host).Status, 200) << c.Host;
    f.Drain();
    ASSERT_FALSE(f.Mailer->Sent.empty()) << c.Host;
    const std::string body = f.Mailer->Sent.back().Body;
    EXPECT_NE(body.find("\n\nhttps://" + c.Want + "/api/recipient/magic-link/consume?token="), std::string::npos)
        << c.Host << "\n"
        << body;
    // Two hours clear the hourly window between cases, since every case comes from the same
    // client.
    f.Clock.Advance(2h);  // keep clear of the hourly limit
  }
}

TEST(PortalSignIn, FailuresAreOnlyLogged) {
  Fixture f;
  f.Links->FailAll = true;
  EXPECT_EQ(f.Ask("bob@example.org").Status, 200);
  f.Drain();
  EXPECT_TRUE(f.Mailer->Sent.empty());
  // A failed Create still gets the fixed answer; the cause goes only to the log, and no mail is
  // sent.
  EXPECT_NE(f.LogText().find("magic-link create failed for bob@example.org: db down"), std::string::npos);

  auto r = f.Live->Do("POST", "/api/recipient/magic-link", R"({"address":"x@example.org","extra":1})",
                      "Content-Type: application/json\r\n");
  EXPECT_EQ(r.Status, 400);
  // A body with an unknown field is refused with 400 before anything is counted.
  EXPECT_EQ(ServerTestAccess::IssueLimit(*f.Srv).Hits("addr:x@example.org"), 0u);
}

// Counts the entries of a directory. Used on /proc/self/task and /proc/self/fd to measure the
// process's threads and open descriptors.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A flood of sign-in requests while the relay never answers: a few senders
// and a bounded queue, every client the same answer, the rest dropped with
// a warning.
TEST(PortalSignIn, AStalledRelayHoldsAFewThreadsAndDescriptors) {
  // A relay that takes connections and never says a word.
  qvtest::HeldListener relay(64);
  auto log = std::make_shared<qvtest::CaptureLogger>();
  Deps deps;
  deps.MagicLink = std::make_shared<FakeLinks>();
  config::WebConfig cfg;
  cfg.OutboundMailer = "smtp";
  cfg.ProtectedDomains = {"example.org"};
  // A very high limit, so none of the 1500 requests is refused for rate; each uses a fresh
  // address, from 200 client addresses.
  cfg.RateLimitPerHour = 100000;
  deps.Mailer = mailer::New(cfg, "quorvane@mx.test", {mailer::WithSMTPAddr(relay.Addr())});
  deps.Log = log;
  deps.Authenticator = qvtest::Directory();
  auto srv = New(deps, cfg);
  auto router = srv->Router();

  {
    // The process's one deadline timer thread starts with the first deadline
    // set; start it now so that it is not counted as the senders'.
    auto [warm, cancel] = base::Context::WithTimeout(base::Context::Background(), 1h);
    cancel();
  }
  const size_t threads_before = CountEntries("/proc/self/task");
  const size_t fds_before = CountEntries("/proc/self/fd");
  constexpr int Requests = 1500;
  int fixed = 0;
  for (int i = 0; i < Requests; ++i) {
    http::Request req;
    req.Method = "POST";
    req.Target = req.Path = "/api/recipient/magic-link";
    req.RemoteAddr = "192.0.2." + std::to_string(i % 200) + ":5000";
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("Host", "portal.example.org");
    req.Body = R"({"address":"user)" + std::to_string(i) + R"(@example.org"})";
    http::Response res;
    // The router is called directly with no socket, so new threads and descriptors can only belong
    // to the mail senders.
    router(req, res);
    fixed += res.Status == 200 && res.Body == FixedAnswer;
  }
  EXPECT_EQ(fixed, Requests);
  // Four senders, each with one connection to the relay.
  EXPECT_LE(ServerTestAccess::MailThreads(*srv), 4u);
  EXPECT_LE(CountEntries("/proc/self/task"), threads_before + 4);
  // Allowance of 8 descriptors over the starting count.
  EXPECT_LE(CountEntries("/proc/self/fd"), fds_before + 8);
  // What the queue could not hold was dropped with a warning each.
  size_t dropped = 0;
  for (const auto& w : log->Warnings()) dropped += w.find("the mail queue is full") != std::string::npos;
  // The bounds allow for 256 queued mails plus up to four held by the senders; everything else
  // must have been dropped with a warning.
  EXPECT_GE(dropped, static_cast<size_t>(Requests - 256 - 4));
  EXPECT_LE(dropped, static_cast<size_t>(Requests - 256));

  // The relay goes away: the queued mail fails at once and Close ends.
  relay.Close();
  auto t0 = std::chrono::steady_clock::now();
  srv->Close();
  // With the relay gone, the queued mails fail quickly, and Close has to return well under the
  // 25-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
}

// The link opens a session once, five minutes after it was issued. The cookie expires 45 minutes
// after the consumption, a second use is refused with 401, and the session itself ends at that
// same time.
TEST(PortalConsume, OneSessionPerLink) {
  Fixture f;
  const std::string path = f.MailedLinkPath("bob@example.org");

  f.Clock.Advance(5min);
  auto r = f.Live->Do("GET", path);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"address":"bob@example.org","status":"authenticated"})"
                    "\n");
  const std::string cookie = r.Headers["set-cookie"];
  std::smatch cm;
  ASSERT_TRUE(std::regex_match(cookie, cm,
                               std::regex("quorvane_session=([A-Za-z0-9_-]{43}); Path=/; Expires=(.*) GMT; "
                                          "HttpOnly; Secure; SameSite=Lax")))
      << cookie;
  // The Expires date is the clock's now (issue time + 5 min) plus 45 minutes, in HTTP date form.
  EXPECT_EQ(cm[2].str() + " GMT", base::FormatHttpDate(f.Clock.Now().Add(45min)));

  auto again = f.Live->Do("GET", path);
  EXPECT_EQ(again.Status, 401);
  EXPECT_NE(again.Body.find(R"("error":"invalid or expired link","code":"UNAUTHORIZED")"), std::string::npos);

  const std::string session = "Cookie: quorvane_session=" + cm[1].str() + "\r\n";
  auto who = f.Live->Do("GET", "/api/recipient/whoami", {}, session);
  EXPECT_EQ(who.Status, 200);
  EXPECT_EQ(who.Body, "{\"address\":\"bob@example.org\"}\n");

  f.Clock.Advance(45min);
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/whoami", {}, session).Status, 401);
}

TEST(PortalConsume, HeadLeavesTheLinkUnused) {
  Fixture f;
  const std::string path = f.MailedLinkPath("bob@example.org");

  // A mail scanner looking ahead at the link: no session, the link stays usable.
  auto head = f.Live->Do("HEAD", path);
  // HEAD is answered 405 with no cookie, and the token stays unused, so the later GET still opens
  // a session.
  EXPECT_EQ(head.Status, 405);
  EXPECT_TRUE(head.Headers["set-cookie"].empty());
  EXPECT_FALSE(f.Links->Rows.at(0).UsedAt);

  auto r = f.Live->Do("GET", path);
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(r.Headers["set-cookie"].empty());
}

TEST(PortalConsume, RefusedLinks) {
  Fixture f;
  ASSERT_EQ(f.Ask("bob@example.org").Status, 200);
  f.Drain();
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(f.Mailer->Sent.at(0).Body, sm, std::regex("token=([A-Za-z0-9_-]+)")));

  // No token at all is 400, while an unknown token is 401.
  auto r = f.Live->Do("GET", "/api/recipient/magic-link/consume");
  EXPECT_EQ(r.Status, 400);
  EXPECT_NE(r.Body.find(R"("error":"token required")"), std::string::npos);
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/magic-link/consume?token=unknown").Status, 401);

  f.Clock.Advance(15min);  // exactly at its expiry
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/magic-link/consume?token=" + sm[1].str()).Status, 401);

  f.Links->FailAll = true;
  // A store failure during consumption looks like an invalid link to the client; the cause is only
  // logged.
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/magic-link/consume?token=x").Status, 401);
  EXPECT_NE(f.LogText().find("magic-link consume failed: db down"), std::string::npos);
}

TEST(PortalSession, LogoutEndsTheSession) {
  Fixture f;
  std::string cookie = f.Cookie("bob@example.org");
  auto r = f.Live->Do("POST", "/api/recipient/logout", {}, cookie);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"status\":\"logged out\"}\n");
  // Max-Age=0 clears the cookie in the browser, and the server side ends the session too, so the
  // old cookie is then refused.
  EXPECT_EQ(r.Headers["set-cookie"], "quorvane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/whoami", {}, cookie).Status, 401);
}

// Checks run in order: body decoding, then subject_type (only address or domain, exact case), then
// a non-blank subject_value, then the verdict (watch is refused here). A valid entry is stored
// scoped to the signed-in recipient with confidence 1.0 and source human, its value untrimmed.
TEST(PortalLists, ChecksInOrderAndTheStoredEntry) {
  Fixture f;
  const std::string cookie = f.Cookie("bob@example.org") + "Content-Type: application/json\r\n";
  struct Case {
    std::string Body;
    int Status;
    std::string Error;
  };
  const Case cases[] = {
      {R"({"subject_type":"address","bogus":1})", 400, "invalid request body"},
      {R"({"subject_type":"Address","subject_value":"x@y.test","verdict":"allow"})", 400,
       "subject_type must be address or domain"},
      {R"({"subject_type":"ip","subject_value":"","verdict":"watch"})", 400, "subject_type must be address or domain"},
      {R"({"subject_type":"signature","subject_value":"x","verdict":"allow"})", 400,
       "subject_type must be address or domain"},
      {R"({"subject_type":"domain","subject_value":"","verdict":"watch"})", 400, "subject_value is required"},
      {R"({"subject_type":"address","subject_value":" \t\u3000","verdict":"deny"})", 400, "subject_value is required"},
      {R"({"subject_type":"domain","subject_value":"\u200b\u00ad\ufeff","verdict":"deny"})", 400,
       "subject_value is required"},
      {R"({"subject_type":"domain","subject_value":" \u200b \u2060","verdict":"deny"})", 400,
       "subject_value is required"},
      {R"({"subject_type":"domain","subject_value":"y.test","verdict":"watch"})", 400, "verdict must be allow or deny"},
  };
  for (const auto& c : cases) {
    auto r = f.Live->Do("POST", "/api/recipient/lists", c.Body, cookie);
    EXPECT_EQ(r.Status, c.Status) << c.Body;
    EXPECT_NE(r.Body.find("\"error\":\"" + c.Error + "\""), std::string::npos) << c.Body << r.Body;
  }
  // Values that show nothing: fillers, variation selectors, other
  // default-ignorables and controls.
  for (const char* value : BlankValues) {
    const std::string body =
        R"({"subject_type":"domain","subject_value":")" + std::string(value) + R"(","verdict":"deny"})";
    auto r = f.Live->Do("POST", "/api/recipient/lists", body, cookie);
    EXPECT_EQ(r.Status, 400) << value;
    EXPECT_NE(r.Body.find(R"("error":"subject_value is required")"), std::string::npos) << value << r.Body;
  }
  EXPECT_TRUE(f.Reputation->SetCalls.empty());

  auto r = f.Live->Do("POST", "/api/recipient/lists",
                      R"({"subject_type":"domain","subject_value":" News.Test","verdict":"deny","evidence":"noise"})",
                      cookie);
  ASSERT_EQ(r.Status, 200) << r.Body;
  ASSERT_EQ(f.Reputation->SetCalls.size(), 1u);
  const auto& e = f.Reputation->SetCalls[0];
  EXPECT_EQ(e.SubjectType, "domain");
  EXPECT_EQ(e.SubjectValue, " News.Test");
  EXPECT_EQ(e.Verdict, "deny");
  EXPECT_EQ(e.Scope.Kind, "recipient");
  EXPECT_EQ(e.Scope.Value, "bob@example.org");
  // The recipient sent no confidence; the portal stores full confidence.
  EXPECT_EQ(e.Confidence, 1.0);
  EXPECT_EQ(e.Source, "human");
  EXPECT_EQ(e.Evidence, "noise");
  EXPECT_EQ(e.CreatedAt, f.Clock.Now());
  EXPECT_NE(r.Body.find(R"("id":9,)"), std::string::npos) << r.Body;
}

// Builds a stored spam message with fixed fields; only the ID, recipient and quarantine flag vary.
d::StoredMessage Stored(int64_t id, std::string rcpt, bool quarantined) {
  d::StoredMessage m;
  m.ID = id;
  m.QueueID = "Q" + std::to_string(id);
  m.Recipient = std::move(rcpt);
  m.Sender = "s@x.test";
  m.Subject = "subject";
  m.Label = d::Label::Spam;
  m.Quarantined = quarantined;
  m.CreatedAt = Time::FromUnix(1767225600);
  return m;
}

TEST(PortalQuarantine, OnlyTheRecipientsOwnMessages) {
  Fixture f;
  f.Messages->Rows = {Stored(1, "bob@example.org", true), Stored(2, "carol@example.org", true),
                      Stored(3, "bob@example.org", false), Stored(4, "BOB@example.org", true)};
  const std::string cookie = f.Cookie("bob@example.org");
  // A limit of 1000 is cut to 500. The fake filters by exact recipient, so only message 1 is
  // listed: 2 is carol's, 3 is not quarantined, and 4 differs in case.
  auto r = f.Live->Do("GET", "/api/recipient/quarantine?limit=1000", {}, cookie);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(f.Messages->AskedLimit, 500);
  EXPECT_NE(r.Body.find(R"("id":1,)"), std::string::npos);
  for (const char* other : {R"("id":2,)", R"("id":3,)", R"("id":4,)"}) EXPECT_EQ(r.Body.find(other), std::string::npos);

  // A limit that is not a number becomes 50, and a recipient with no messages gets an empty array.
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/quarantine?limit=x", {}, f.Cookie("nobody@example.org")).Body, "[]\n");
  EXPECT_EQ(f.Messages->AskedLimit, 50);

  f.Messages->FailAll = true;
  r = f.Live->Do("GET", "/api/recipient/quarantine", {}, cookie);
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find(R"("error":"quarantine lookup failed")"), std::string::npos);
}

// Checks run in order: id parsing, then lookup and ownership, then quarantine, then reinjection.
// Another recipient's message is 404, the same as a missing one. Message 4 (BOB@) is released, so
// ownership is compared ignoring case.
TEST(PortalRelease, ChecksInOrder) {
  Fixture f;
  f.Messages->Rows = {Stored(1, "bob@example.org", true), Stored(2, "carol@example.org", true),
                      Stored(3, "bob@example.org", false), Stored(4, "BOB@example.org", true)};
  const std::string cookie = f.Cookie("bob@example.org");
  struct Case {
    std::string Id;
    int Status;
    std::string Text;
  };
  const Case cases[] = {
      {"0", 400, R"("error":"invalid id")"},         {"-2", 400, R"("error":"invalid id")"},
      {"x", 400, R"("error":"invalid id")"},         {"2", 404, R"("error":"message not found")"},
      {"99", 404, R"("error":"message not found")"}, {"3", 400, R"("error":"message is not quarantined")"},
      {"4", 200, R"({"status":"released"})"},        {"1", 200, R"({"status":"released"})"},
  };
  for (const auto& c : cases) {
    auto r = f.Live->Do("POST", "/api/recipient/quarantine/" + c.Id + "/release", {}, cookie);
    EXPECT_EQ(r.Status, c.Status) << c.Id;
    EXPECT_NE(r.Body.find(c.Text), std::string::npos) << c.Id << r.Body;
  }
  EXPECT_EQ(f.Reinjector->Released, (std::vector<int64_t>{4, 1}));
  EXPECT_NE(f.LogText().find("recipient bob@example.org released quarantined message 1"), std::string::npos);

  f.Reinjector->FailAll = true;
  auto r = f.Live->Do("POST", "/api/recipient/quarantine/1/release", {}, cookie);
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find(R"("error":"release failed")"), std::string::npos);
  // The reinjector's cause ("sendmail ...") does not reach the answer.
  EXPECT_EQ(r.Body.find("sendmail"), std::string::npos);

  f.Messages->FailAll = true;
  // A failing lookup is 500 "lookup failed", reported before any other check.
  r = f.Live->Do("POST", "/api/recipient/quarantine/1/release", {}, cookie);
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find(R"("error":"lookup failed")"), std::string::npos);
}

TEST(PortalRelease, PagesOfOtherOriginsAreRefused) {
  Fixture f;
  f.Messages->Rows = {Stored(1, "bob@example.org", true)};
  const std::string cookie = f.Cookie("bob@example.org");
  // The request is sent to the host "test", as a browser on another host of
  // the same site would send it with the session cookie.
  struct Case {
    std::string Headers;
    int Status;
  };
  // Allowed: no browser headers, an Origin naming the same host under either scheme or with a
  // default port and any case, and same-origin or none. Refused: any other host or port, null, a
  // trailing slash, and same-site or cross-site.
  const Case cases[] = {
      {"", 200},  // no browser: a script or curl
      {"Origin: http://test\r\n", 200},
      {"Origin: https://test\r\n", 200},
      {"Origin: https://TEST:443\r\n", 200},
      {"Origin: https://test\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Origin: https://evil.example.org\r\n", 403},
      {"Origin: https://evil.example.org\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"Origin: https://test:8443\r\n", 403},
      {"Origin: https://test.evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: https://test/\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
  };
  size_t released = 0;
  for (const auto& c : cases) {
    auto r = f.Live->Do("POST", "/api/recipient/quarantine/1/release", {}, cookie + c.Headers);
    EXPECT_EQ(r.Status, c.Status) << c.Headers;
    if (c.Status == 403) {
      EXPECT_NE(r.Body.find(R"({"error":"cross-origin request refused","code":"FORBIDDEN",)"), std::string::npos)
          << r.Body;
    } else {
      ++released;
    }
  }
  // Every allowed case reinjected message 1, since the fake's claim always succeeds.
  EXPECT_EQ(f.Reinjector->Released.size(), released);

  // Every state-changing session route is guarded, logout included; reading is not.
  const std::string evil = "Origin: https://evil.example.org\r\n";
  // Saving a list entry is refused before anything is stored.
  EXPECT_EQ(f.Live
                ->Do("POST", "/api/recipient/lists",
                     R"({"subject_type":"domain","subject_value":"x.test",)"
                     R"("verdict":"allow"})",
                     cookie + evil + "Content-Type: application/json\r\n")
                .Status,
            403);
  EXPECT_TRUE(f.Reputation->SetCalls.empty());
  EXPECT_EQ(f.Live->Do("POST", "/api/recipient/logout", {}, cookie + evil).Status, 403);
  // Reads carrying a foreign Origin are still answered.
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/quarantine", {}, cookie + evil).Status, 200);
  EXPECT_EQ(f.Live->Do("GET", "/api/recipient/whoami", {}, cookie + evil).Status, 200);
}

// FromAnotherOrigin is called directly. The scheme's default port (80 or 443) is filled in before
// comparing with the Host header; userinfo, a non-HTTP scheme or a missing Host count as another
// origin, and a GET never does.
TEST(PortalRelease, OriginIsComparedWithTheHostTheRequestNames) {
  struct Case {
    std::string Host, Origin;
    bool Other;
  };
  const Case cases[] = {
      {"portal.example.org:8443", "https://portal.example.org:8443", false},
      {"portal.example.org:8443", "https://portal.example.org", true},
      {"portal.example.org", "https://portal.example.org:443", false},
      {"portal.example.org", "http://portal.example.org", false},
      {"portal.example.org", "https://portal.example.org:8443", true},
      {"portal.example.org:80", "http://portal.example.org", false},
      {"[::1]:8080", "http://[::1]:8080", false},
      {"[::1]:8080", "http://[::1]:8081", true},
      {"portal.example.org", "https://other.example.org", true},
      {"portal.example.org", "https://user@portal.example.org", true},
      {"portal.example.org", "file://", true},
      {"", "https://portal.example.org", true},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Method = "POST";
    if (!c.Host.empty()) req.Headers.Add("Host", c.Host);
    req.Headers.Add("Origin", c.Origin);
    EXPECT_EQ(FromAnotherOrigin(req), c.Other) << c.Host << " " << c.Origin;
    req.Method = "GET";
    EXPECT_FALSE(FromAnotherOrigin(req)) << c.Host << " " << c.Origin;
  }
}

}  // namespace
}  // namespace quorvane::api

namespace quorvane::api {
namespace {

// Every answer about the signed-in recipient is marked no-store, whatever its status. Only the
// header is checked, so the trace paths may answer anything.
TEST(PortalCaching, AnswersAboutTheSignedInRecipientAreNotStored) {
  Fixture f;
  f.Messages->Rows = {Stored(1, "bob@example.org", true)};
  const std::string cookie = f.Cookie("bob@example.org");
  for (const char* path :
       {"/api/recipient/whoami", "/api/recipient/quarantine", "/api/recipient/trace", "/api/trace"}) {
    auto r = f.Live->Do("GET", path, {}, cookie);
    EXPECT_EQ(r.Headers["cache-control"], "no-store") << path << " " << r.Status;
  }
  // So does the link's answer, which sets the cookie and shows the address.
  auto link = f.Live->Do("GET", f.MailedLinkPath("bob@example.org"));
  EXPECT_EQ(link.Status, 200);
  EXPECT_EQ(link.Headers["cache-control"], "no-store");
  // Answers that say nothing about anyone keep the default.
  EXPECT_EQ(f.Live->Do("GET", "/health").Headers.count("cache-control"), 0u);
}

}  // namespace
}  // namespace quorvane::api
