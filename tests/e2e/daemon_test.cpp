// migrate and the milter daemon against the test cluster: the schema is
// brought up and left alone on a second run, and the daemon serves mail from
// the migrated store and shuts down cleanly on a signal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dbtest.hpp"

namespace {

using namespace qve2e;

TEST_F(DaemonDB, MigrateTwiceBringsTheSchemaUpOnce) {
  auto cfg = config("127.0.0.1:0");
  for (int round = 1; round <= 2; ++round) {
    Ran r = run({"migrate", "-c", cfg.string()}, scratch_.Path());
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    EXPECT_EQ(r.out, "") << "round " << round;
    auto schema = r.err.find("msg=\"migrate: ");
    auto skip = r.err.find("migrate: embeddings disabled; skipping pgvector spam_embeddings table");
    auto done = r.err.find("migrate: done");
    ASSERT_NE(schema, std::string::npos) << r.err;
    ASSERT_NE(skip, std::string::npos) << r.err;
    ASSERT_NE(done, std::string::npos) << r.err;
    EXPECT_LT(schema, skip);
    EXPECT_LT(skip, done);
    EXPECT_EQ(tables(), 9) << "round " << round;
  }
  auto plan = store_->PlanMigration(ctx_);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->empty());
}

TEST_F(DaemonDB, MigrateWithEmbeddingsAddsTheSimilarityTable) {
  auto cfg = config("127.0.0.1:0", "embed:\n  enabled: true\n  dimensions: 8\n");
  for (int round = 1; round <= 2; ++round) {
    Ran r = run({"migrate", "-c", cfg.string()}, scratch_.Path());
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("migrate: applying pgvector spam_embeddings table (dim=8)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("migrate: done"), std::string::npos) << r.err;
    EXPECT_EQ(tables(), 10) << "round " << round;
  }
}

TEST_F(DaemonDB, MilterServesFromTheMigratedStoreAndShutsDownCleanly) {
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto cfg = config(addr);
  Ran m = run({"migrate", "-c", cfg.string()}, scratch_.Path());
  ASSERT_EQ(m.status, 0) << m.err;

  Proc p({"milter", "-c", cfg.string()}, scratch_.Path(), "milter");
  ASSERT_TRUE(p.wait_for_err("milter: listening on tcp " + addr + " (fail_mode=tempfail)")) << p.err();

  // A real milter client through the daemon: the first triplet is greylisted
  // and written to the store.
  std::string port = addr.substr(addr.find(':') + 1);
  std::string cmd = std::string("miltertest -s '") + QV_E2E_DIR + "/mt/greylist_first.lua' -D port=" + port + " >'" +
                    (scratch_ / "mt.out").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << Slurp(scratch_ / "mt.out");
  EXPECT_EQ(count("SELECT count(*) FROM greylist_triplets WHERE recipient = 'someone@example.net'"), 1);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "");
  std::string err = p.err();
  EXPECT_EQ(err.find("initial reload"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("milter: shut down cleanly\"\n")) << err;
}

}  // namespace
