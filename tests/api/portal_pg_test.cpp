// Sign-in links against real peers: the link goes out over SMTP to a sink on
// loopback, the token's hash lands in PostgreSQL, and of 20 simultaneous
// uses of one link exactly one opens a session.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../mailer/smtp_sink.hpp"
#include "api/api.hpp"
#include "harness.hpp"
#include "mailer/mailer.hpp"
#include "support/directory.hpp"
#include "support/pg.hpp"

namespace quorvane::api {
namespace {

class PortalPg : public qvtest::PgTest {};

TEST_F(PortalPg, LinkMailedOverSMTPAndConsumedOnce) {
  Migrate();
  qvtest::SmtpSink sink;
  sink.Start();
  config::WebConfig cfg;
  cfg.ProtectedDomains = {"example.org"};
  cfg.OutboundMailer = "smtp";
  Deps deps;
  deps.MagicLink = store_->MagicLink();
  deps.Mailer = mailer::New(cfg, "portal@example.org", {mailer::WithSMTPAddr(sink.Addr())});
  deps.Authenticator = qvtest::Directory();
  auto srv = New(deps, cfg);
  {
    LiveServer live(srv->Router());
    auto r = live.Do("POST", "/api/recipient/magic-link", R"({"address":"Bob@Example.org"})",
                     "Content-Type: application/json\r\n");
    ASSERT_EQ(r.Status, 200);
    // Not protected: the same answer, and nothing stored or sent.
    ASSERT_EQ(live.Do("POST", "/api/recipient/magic-link", R"({"address":"eve@other.test"})",
                      "Content-Type: application/json\r\n")
                  .Status,
              200);
    ServerTestAccess::WaitIssued(*srv);

    const std::string data = sink.Data();
    EXPECT_NE(data.find("Subject: quorvane access link"), std::string::npos) << data;
    EXPECT_NE(data.find("To: bob@example.org"), std::string::npos) << data;
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(data, sm,
                                  std::regex("https://example\\.org/api/recipient/magic-link/consume\\?token="
                                             "([A-Za-z0-9_-]{43})")))
        << data;
    const std::string token = sm[1];
    EXPECT_EQ(data.find("eve@other.test"), std::string::npos);

    auto rows = Sql("SELECT token_hash, address FROM magic_link_tokens");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.Value(0, 0), HashToken(token));
    EXPECT_EQ(rows.Value(0, 1), "bob@example.org");
    // The raw token is in no column of the table.
    EXPECT_TRUE(Sql("SELECT 1 FROM magic_link_tokens t WHERE strpos(t::text, '" + token + "') > 0").empty());

    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 20; ++i) {
      users.emplace_back([&] {
        auto got = live.Do("GET", "/api/recipient/magic-link/consume?token=" + token);
        if (got.Status == 200 && got.Headers["set-cookie"].starts_with("quorvane_session=")) ok++;
        if (got.Status == 401) refused++;
      });
    }
    for (auto& t : users) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 19);
  }
  srv->Close();
}

}  // namespace
}  // namespace quorvane::api
