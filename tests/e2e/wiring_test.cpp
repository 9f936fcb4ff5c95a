// The wiring helpers that need no database.

#include <gtest/gtest.h>
#include <stdlib.h>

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
