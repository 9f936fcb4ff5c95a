// The wiring helpers that need no database.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "../mailer/smtp_sink.hpp"
#include "cmd/wiring/wiring.hpp"

namespace {

using namespace quorvane;

TEST(Wiring, EnvOrEmpty) {
  ::setenv("QV_WIRING_TEST_KEY", "s3cret", 1);
  ::unsetenv("QV_WIRING_TEST_UNSET");
  EXPECT_EQ(cmd::EnvOrEmpty("QV_WIRING_TEST_KEY"), "s3cret");
  EXPECT_EQ(cmd::EnvOrEmpty("QV_WIRING_TEST_UNSET"), "");
  EXPECT_EQ(cmd::EnvOrEmpty(""), "");
}

TEST(Wiring, HostnameOrFallback) {
  std::string h = cmd::HostnameOr("localhost");
  EXPECT_FALSE(h.empty());
}

// The web daemon's mail leaves from this host's own quorvane address, through
// the relay that web.outbound_smtp_addr names.
TEST(Wiring, MailerSendsAsThisHostThroughTheConfiguredRelay) {
  qvtest::SmtpSink sink;
  sink.Start();
  config::Config cfg = config::Defaults();
  cfg.Web.OutboundMailer = "smtp";
  cfg.Web.OutboundSMTPAddr = sink.Addr();
  auto st = cmd::NewMailer(cfg)->Send(base::Context::Background(), "bob@example.org", "quorvane access link", "Hi");
  ASSERT_TRUE(st) << st.error().Text();
  const std::string from = "quorvane@" + cmd::HostnameOr("localhost");
  const auto commands = sink.Commands();
  EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const std::string& c) {
    return c.starts_with("MAIL FROM:<" + from + ">");
  })) << ::testing::PrintToString(commands);
  EXPECT_NE(sink.Data().find("From: " + from + "\r\n"), std::string::npos) << sink.Data();
  EXPECT_NE(sink.Data().find("To: bob@example.org\r\n"), std::string::npos) << sink.Data();
}

TEST(Wiring, OpenStoreNamesTheCommand) {
  for (const char* name : {"milter", "list add", "stats"}) {
    auto st = cmd::OpenStore(name, config::Defaults());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string(name) + ": postgres.dsn is empty (set it in config)");
  }
  // Opening contacts nothing: an unreachable server shows only at the first statement.
  config::Config cfg = config::Defaults();
  cfg.Postgres.DSN = "host=127.0.0.1 port=1 user=qv dbname=qv";
  auto st = cmd::OpenStore("migrate", cfg);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)->Dim(), cfg.Embed.Dimensions);
  EXPECT_TRUE((*st)->DB());
  EXPECT_TRUE(cmd::EmbeddingRepo(*st, 8));
  (void)(*st)->Close();
}

}  // namespace
