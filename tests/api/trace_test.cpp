// The mail trace through a real HTTP server on loopback, over a fake
// decision repository: the session and domain checks, the window and limit
// handed to the repository, and the entries' exact form.

#include <gtest/gtest.h>

#include <mutex>

#include "api/api.hpp"
#include "harness.hpp"
#include "support/directory.hpp"
#include "support/enums.hpp"

namespace quorvane::api {

namespace {

namespace d = domain;
using base::Context;
using base::Result;
using base::Time;
using namespace std::chrono_literals;

class FakeDecisions final : public ports::DecisionRepo {
 public:
  Result<std::vector<d::Decision>> ListByRecipient(const Context&, std::string_view recipient, Time since,
                                                   int64_t limit) override {
    std::lock_guard lk(Mu);
    AskedRecipient = std::string(recipient);
    AskedSince = since;
    AskedLimit = limit;
    if (FailAll) return base::Fail("db down");
    return Rows;
  }
  base::Status Record(const Context&, const d::Decision&) override { return {}; }
  Result<std::vector<d::Decision>> Search(const Context&, const ports::DecisionFilter&) override { return Rows; }
  Result<ports::DecisionCounts> CountSince(const Context&, Time) override { return ports::DecisionCounts{}; }

  std::mutex Mu;
  std::vector<d::Decision> Rows;
  std::string AskedRecipient;
  Time AskedSince;
  int64_t AskedLimit = 0;
  bool FailAll = false;
};

struct Fixture {
  Fixture() {
    Decisions = std::make_shared<FakeDecisions>();
    Deps deps;
    deps.Decisions = Decisions;
    deps.Now = Clock.Func();
    deps.Authenticator = qvtest::Directory();
    config::WebConfig cfg;
    cfg.ProtectedDomains = {"Example.org"};
    Srv = New(deps, cfg);
    Live = std::make_unique<LiveServer>(Srv->Router());
  }
  ~Fixture() {
    Live.reset();
    Srv->Close();
  }
  qvtest::RawResponse Get(std::string_view path, std::string_view address) {
    std::string headers;
    if (!address.empty()) {
      auto token = ServerTestAccess::Sessions(*Srv).Create(SessionKind::Recipient, address, std::nullopt, Clock.Now());
      headers = "Cookie: quorvane_session=" + token + "\r\n";
    }
    return Live->Do("GET", path, {}, headers);
  }

  ManualClock Clock;
  std::shared_ptr<FakeDecisions> Decisions;
  std::shared_ptr<Server> Srv;
  std::unique_ptr<LiveServer> Live;
};

d::Decision MakeDecision(std::string rcpt, std::string action, std::string verdict, double score, std::string text,
                         std::string grey) {
  d::Decision dec;
  dec.ID = 7;
  dec.QueueID = "Q1";
  dec.Recipient = std::move(rcpt);
  dec.Sender = "s@x.test";
  dec.Subject = "Hi <there>";
  dec.ClientIP = "192.0.2.1";
  dec.Stage = d::Stage::Rcpt;
  dec.Action = qvtest::As<d::Action>(action);
  dec.Verdict = qvtest::As<d::Verdict>(verdict);
  dec.Score = score;
  dec.ReasonCode = "code";
  dec.ReasonText = std::move(text);
  dec.GreylistState = std::move(grey);
  dec.CreatedAt = Time::FromUnix(1767225600, 500000000, 3600);
  return dec;
}

TEST(Trace, EntriesInOrderWithTheirSentences) {
  Fixture f;
  f.Decisions->Rows = {
      MakeDecision("bob@example.org", "accept", "unknown", 0, "greylist passed", "passed:3"),
      MakeDecision("BOB@Example.org", "quarantine", "spam", 9, "", ""),
      MakeDecision("carol@example.org", "reject", "deny", 0, "Nope", ""),
  };
  for (const char* path : {"/api/recipient/trace", "/api/trace"}) {
    auto r = f.Get(path, "bob@example.org");
    ASSERT_EQ(r.Status, 200) << path;
    EXPECT_EQ(r.Headers["content-type"], "application/json");
    EXPECT_EQ(
        r.Body,
        R"([{"sender":"s@x.test","recipient":"bob@example.org","subject":"Hi \u003cthere\u003e",)"
        R"("verdict":"unknown","action":"accept","reason":"Delivered: accepted after greylist retry.",)"
        R"("stage":"rcpt","greylist_state":"passed:3","timestamp":"2026-01-01T01:00:00+01:00"},)"
        R"({"sender":"s@x.test","recipient":"BOB@Example.org","subject":"Hi \u003cthere\u003e",)"
        R"("verdict":"spam","action":"quarantine","reason":"Delivered to quarantine: classified as likely )"
        R"(spam (score 9.0); awaiting review or release.","stage":"rcpt","timestamp":"2026-01-01T01:00:00+01:00"}])"
        "\n")
        << path;
    EXPECT_EQ(f.Decisions->AskedRecipient, "bob@example.org");
  }
}

TEST(Trace, WindowAndLimit) {
  Fixture f;
  const Time ninety_days_ago = f.Clock.Now().Add(-90 * 24h);
  struct Case {
    std::string Query;
    int64_t Limit;
    Time Since;
  };
  const Case cases[] = {
      {"", 50, ninety_days_ago},
      {"?limit=0", 50, ninety_days_ago},
      {"?limit=-3", 50, ninety_days_ago},
      {"?limit=x", 50, ninety_days_ago},
      {"?limit=7", 7, ninety_days_ago},
      {"?limit=1000", 500, ninety_days_ago},
      {"?since=yesterday", 50, ninety_days_ago},
      {"?since=2025-12-01T10:00:00.25Z&limit=500", 500, Time::FromUnix(1764583200, 250000000)},
      {"?since=2025-12-01T10:00:00%2B02:00", 50, Time::FromUnix(1764576000)},
  };
  for (const auto& c : cases) {
    auto r = f.Get("/api/trace" + c.Query, "bob@example.org");
    ASSERT_EQ(r.Status, 200) << c.Query;
    EXPECT_EQ(r.Body, "[]\n") << c.Query;
    EXPECT_EQ(f.Decisions->AskedLimit, c.Limit) << c.Query;
    EXPECT_EQ(f.Decisions->AskedSince, c.Since) << c.Query;
  }
}

TEST(Trace, RefusedAnswers) {
  Fixture f;
  auto r = f.Get("/api/trace", "");
  EXPECT_EQ(r.Status, 401);
  EXPECT_NE(r.Body.find(R"("error":"recipient session required","code":"UNAUTHORIZED")"), std::string::npos);

  // A session from a domain no longer protected, or with no domain at all.
  for (const char* address : {"bob@other.test", "bob@"}) {
    r = f.Get("/api/trace", address);
    EXPECT_EQ(r.Status, 404) << address;
    EXPECT_NE(r.Body.find(R"("error":"trace not available","code":"NOT_FOUND")"), std::string::npos) << address;
  }

  f.Decisions->FailAll = true;
  r = f.Get("/api/trace", "bob@EXAMPLE.org");
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find(R"("error":"trace lookup failed","code":"INTERNAL")"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::api
