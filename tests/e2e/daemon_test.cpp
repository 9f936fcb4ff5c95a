// migrate and the milter daemon against the test cluster: the schema is
// brought up and left alone on a second run, and the daemon serves mail from
// the migrated store and shuts down cleanly on a signal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dbtest.hpp"

namespace {

using namespace qve2e;

// Both rounds must print nothing on stdout and leave exactly 9 tables in the schema. Because the
// count stays the same, the second run adds nothing.
TEST_F(DaemonDB, MigrateTwiceBringsTheSchemaUpOnce) {
  auto cfg = Config("127.0.0.1:0");
  for (int round = 1; round <= 2; ++round) {
    Ran r = RunBinary({"migrate", "-c", cfg.string()}, scratch_.Path());
    EXPECT_EQ(r.Status, 0) << "round " << round << ": " << r.Err;
    EXPECT_EQ(r.Out, "") << "round " << round;
    // The positions of the three log lines in stderr are compared below, which checks their order:
    // schema step, then the embeddings skip, then done.
    auto schema = r.Err.find("msg=\"migrate: ");
    auto skip = r.Err.find("migrate: embeddings disabled; skipping pgvector spam_embeddings table");
    auto done = r.Err.find("migrate: done");
    ASSERT_NE(schema, std::string::npos) << r.Err;
    ASSERT_NE(skip, std::string::npos) << r.Err;
    ASSERT_NE(done, std::string::npos) << r.Err;
    EXPECT_LT(schema, skip);
    EXPECT_LT(skip, done);
    EXPECT_EQ(Tables(), 9) << "round " << round;
  }
  // After both runs the planner must find no pending step.
  auto plan = store_->PlanMigration(ctx_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->empty());
}

// With embeddings enabled at 8 dimensions, migrate adds one table, so the count is 10. The same
// count after the second round shows the table is not added again.
TEST_F(DaemonDB, MigrateWithEmbeddingsAddsTheSimilarityTable) {
  auto cfg = Config("127.0.0.1:0", "embed:\n  enabled: true\n  dimensions: 8\n");
  for (int round = 1; round <= 2; ++round) {
    Ran r = RunBinary({"migrate", "-c", cfg.string()}, scratch_.Path());
    EXPECT_EQ(r.Status, 0) << "round " << round << ": " << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("migrate: applying pgvector spam_embeddings table (dim=8)"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("migrate: done"), std::string::npos) << r.Err;
    EXPECT_EQ(Tables(), 10) << "round " << round;
  }
}

TEST_F(DaemonDB, MilterServesFromTheMigratedStoreAndShutsDownCleanly) {
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto cfg = Config(addr);
  Ran m = RunBinary({"migrate", "-c", cfg.string()}, scratch_.Path());
  ASSERT_EQ(m.Status, 0) << m.Err;

  // Config stored the port of addr in milter_port_, which WaitAccepts polls. The listening line
  // alone is not enough, since accepting connections is checked separately.
  Proc p({"milter", "-c", cfg.string()}, scratch_.Path(), "milter");
  ASSERT_TRUE(p.WaitForErr("milter: listening on tcp " + addr + " (fail_mode=tempfail)")) << p.Err();
  ASSERT_TRUE(qvtest::WaitAccepts(milter_port_)) << p.Err();

  // A real milter client through the daemon: the first triplet is greylisted
  // and written to the store.
  std::string port = addr.substr(addr.find(':') + 1);
  // The script's output goes to a file so that a nonzero exit can show it in the failure message.
  std::string cmd = std::string("miltertest -s '") + QV_E2E_DIR + "/mt/greylist_first.lua' -D port=" + port + " >'" +
                    (scratch_ / "mt.out").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << Slurp(scratch_ / "mt.out");
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets WHERE recipient = 'someone@example.net'"), 1);

  // On SIGTERM the daemon must exit 0 with empty stdout and no "initial reload" in its log. Its
  // final stderr line must be the clean-shutdown message.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), "");
  std::string err = p.Err();
  EXPECT_EQ(err.find("initial reload"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("milter: shut down cleanly\"\n")) << err;
}

}  // namespace
