// The database going away under a running milter daemon: both envelope stages
// are deferred and counted as stage errors, and once the server is back the
// same daemon serves mail again. The test stops and starts a cluster of its
// own (scripts/pg-test.sh), so the shared test cluster is left alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cluster.hpp"
#include "postfix.hpp"
#include "proc.hpp"
#include "store/pg.hpp"
#include "support/process.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!postfix_.Present()) GTEST_SKIP() << "no Postfix instance (run through ctest with the postfix_flow fixture)";
    postfix_.PurgeQueue();
  }

  std::string Scrape() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      std::string body = HttpGet(QV_OUTAGE_METRICS_PORT, "/metrics");
      if (!body.empty()) return body;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "metrics endpoint on port " << QV_OUTAGE_METRICS_PORT << " did not answer";
    return "";
  }
  static double StageErrors(const std::string& m, const std::string& stage) {
    return std::max(0.0, MetricSum(m, "quorvane_milter_stage_errors_total", {"stage=\"" + stage + "\""}));
  }
  std::string Send(const std::string& subject) {
    return postfix_.Swaks("alice@trusted.example", "bob@rcpt.example", subject, "192.0.2.9");
  }

  PostfixInstance postfix_{QV_POSTFIX_FLOW_ENV};
  Scratch scratch_;
};

TEST_F(DatabaseOutage, StagesDeferWhileDownAndServeAgainAfterRestart) {
  OwnCluster cluster(QV_PG_OUTAGE_PORT, QV_PG_OUTAGE_ENV);
  ASSERT_TRUE(cluster.Up()) << cluster.StartOutput();
  std::string cfg =
      scratch_
          .Write("quorvane.yaml", "milter:\n  address: \"127.0.0.1:" + std::to_string(postfix_.MilterPort()) +
                                      "\"\npostgres:\n  dsn: \"" + cluster.Dsn() +
                                      "\"\nmetrics:\n  listen: \"127.0.0.1:" + std::to_string(QV_OUTAGE_METRICS_PORT) +
                                      "\"\nlog:\n  format: text\n")
          .string();
  Ran migrated = RunBinary({"migrate", "-c", cfg}, scratch_.Path());
  ASSERT_EQ(migrated.Status, 0) << migrated.Err;
  // The sender's domain is allow-listed, so with the database up its mail is
  // taken at once and any deferral below comes from the outage.
  Ran added =
      RunBinary({"list", "add", "-c", cfg, "--type", "domain", "--subject", "trusted.example", "--verdict", "allow"},
                scratch_.Path());
  ASSERT_EQ(added.Status, 0) << added.Err;

  Proc daemon({"milter", "-c", cfg}, scratch_.Path(), "milter");
  ASSERT_TRUE(daemon.WaitForErr("milter: listening on")) << daemon.Err();
  ASSERT_TRUE(qvtest::WaitAccepts(postfix_.MilterPort())) << daemon.Err();

  std::string ok = Send("before");
  ASSERT_NE(PostfixInstance::QueueId(ok), "") << ok;
  std::string m0 = Scrape();
  EXPECT_EQ(StageErrors(m0, "mail"), 0) << m0;
  EXPECT_EQ(StageErrors(m0, "rcpt"), 0) << m0;

  int st = 0;
  std::string stopped = cluster.StopServer(&st);
  ASSERT_EQ(st, 0) << stopped;

  // Through Postfix the client sees the deferral at MAIL FROM and goes no further.
  std::string down = Send("during");
  auto mail = down.find("MAIL FROM:<alice@trusted.example>");
  ASSERT_NE(mail, std::string::npos) << down;
  EXPECT_NE(down.find("<** 451", mail), std::string::npos) << down;
  EXPECT_EQ(down.find("RCPT TO:"), std::string::npos) << down;
  EXPECT_EQ(PostfixInstance::QueueId(down), "") << down;
  // Straight to the daemon, both MAIL FROM and RCPT TO are deferred.
  std::string mt_out = (scratch_ / "mt.out").string();
  int rc = std::system(("miltertest -s '" + std::string(QV_E2E_DIR) + "/mt/outage_tempfail.lua' -D port=" +
                        std::to_string(postfix_.MilterPort()) + " >'" + mt_out + "' 2>&1")
                           .c_str());
  EXPECT_EQ(rc, 0) << Slurp(mt_out);

  std::string m1 = Scrape();
  EXPECT_EQ(StageErrors(m1, "mail"), 2) << m1;
  EXPECT_EQ(StageErrors(m1, "rcpt"), 1) << m1;
  EXPECT_EQ(MetricSum(m1, "quorvane_milter_decisions_total", {"stage=\"mail\"", "action=\"tempfail\""}), -1)
      << "a stage error is no decision: " << m1;
  std::string err = daemon.Err();
  EXPECT_NE(err.find("EvaluateMail failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("EvaluateRcpt failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find(cluster.Password()), std::string::npos) << "the database password is logged";

  std::string started = cluster.StartServer(&st);
  ASSERT_EQ(st, 0) << started;

  // The same daemon takes the very next message.
  std::string back = Send("after");
  std::string id = PostfixInstance::QueueId(back);
  EXPECT_NE(id, "") << back << "\n" << daemon.Err();
  EXPECT_NE(postfix_.Queued(id), "");
  std::string m2 = Scrape();
  EXPECT_EQ(StageErrors(m2, "mail"), 2) << m2;
  EXPECT_EQ(StageErrors(m2, "rcpt"), 1) << m2;

  // Its decisions were written to the restarted server.
  auto db = quorvane::store::pg::Pool::Create(cluster.Dsn());
  quorvane::base::Context ctx;
  auto rows = db->Exec(ctx, "SELECT stage, action FROM decisions WHERE sender = 'alice@trusted.example' ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::string seen;
  for (int i = 0; i < rows->size(); ++i)
    seen += std::string(rows->Value(i, 0)) + ":" + std::string(rows->Value(i, 1)) + " ";
  EXPECT_EQ(seen, "mail:accept rcpt:accept mail:accept rcpt:accept ") << "rows: " << seen;
  (void)db->Close();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
  EXPECT_NE(daemon.Err().find("milter: shut down cleanly"), std::string::npos) << daemon.Err();
}

}  // namespace
