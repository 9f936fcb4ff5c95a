// Mail through a real Postfix to the milter daemon: swaks speaks SMTP to the
// private instance of scripts/postfix-test.sh (fixture "postfix"), which asks
// the daemon over the milter protocol; the queue shows what became of it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "dbtest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

class ThroughPostfix : public DaemonDB {
 protected:
  void SetUp() override {
    env_ = qvtest::ReadEnvFile(QV_POSTFIX_TEST_ENV);
    if (env_.empty()) GTEST_SKIP() << "no Postfix instance (run through ctest with the postfix fixture)";
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    // Purge what earlier tests left in the instance's queue.
    qvtest::Shell("postsuper -c " + env_["QV_POSTFIX_CONFIG"] + " -d ALL");
    cfg_ =
        config("127.0.0.1:" + env_["QV_POSTFIX_MILTER_PORT"], "greylist:\n  min_delay: 1s\n  auto_allow_after: 100\n")
            .string();
    daemon_ = std::make_unique<Proc>(std::vector<std::string>{"milter", "-c", cfg_}, scratch_.Path(), "milter");
    ASSERT_TRUE(daemon_->wait_for_err("milter: listening on")) << daemon_->err();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
      EXPECT_NE(daemon_->err().find("milter: shut down cleanly"), std::string::npos) << daemon_->err();
    }
    DaemonDB::TearDown();
  }

  // From 192.0.2.7 (presented with XCLIENT), or from loopback when client is empty.
  std::string swaks(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& client = "192.0.2.7", const std::string& extra_header = "") {
    std::string cmd = "swaks --server 127.0.0.1:" + env_["QV_POSTFIX_SMTP_PORT"];
    if (!client.empty()) cmd += " --xclient-addr " + client;
    cmd += " --from '" + from + "' --to '" + to + "' --header 'Subject: " + subject + "'";
    if (!extra_header.empty()) cmd += " --add-header '" + extra_header + "'";
    return qvtest::Shell(cmd + " --body 'Hello there, see http://www.example.com/offer' --timeout 30");
  }
  // Sends until the greylist lets the triplet through (min_delay is 1s).
  std::string swaks_past_greylist(const std::string& from, const std::string& to, const std::string& subject,
                                  const std::string& client, const std::string& extra_header = "") {
    std::string out = swaks(from, to, subject, client, extra_header);
    if (out.find("<** 451 4.7.1") == std::string::npos) return out;
    std::this_thread::sleep_for(1200ms);
    return swaks(from, to, subject, client, extra_header);
  }
  void restart_daemon(const std::string& tag) {
    daemon_->signal(SIGTERM);
    ASSERT_EQ(daemon_->wait(), 0) << daemon_->err();
    daemon_ = std::make_unique<Proc>(std::vector<std::string>{"milter", "-c", cfg_}, scratch_.Path(), tag);
    ASSERT_TRUE(daemon_->wait_for_err("milter: listening on")) << daemon_->err();
  }
  static std::string queue_id(const std::string& swaks_out) {
    auto at = swaks_out.find("Ok: queued as ");
    if (at == std::string::npos) return "";
    at += 14;
    return swaks_out.substr(at, swaks_out.find_first_of("\r\n", at) - at);
  }
  // The queue entry of one message as postqueue shows it ("" when absent).
  std::string queued(const std::string& id) {
    std::string all = qvtest::Shell("postqueue -c " + env_["QV_POSTFIX_CONFIG"] + " -j");
    size_t at = all.find("\"queue_id\": \"" + id + "\"");
    if (id.empty() || at == std::string::npos) return "";
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return all.substr(start, all.find('\n', at) - start);
  }
  std::string headers(const std::string& id) {
    return qvtest::Shell("postcat -c " + env_["QV_POSTFIX_CONFIG"] + " -h -q " + id);
  }
  void signature(const std::string& name, const std::string& expr, double weight) {
    sql("INSERT INTO signatures (name, expr, weight, enabled, source, created_at, updated_at) VALUES ($1, $2, $3, "
        "true, 'human', now(), now())",
        {quorvane::store::pg::text(name), quorvane::store::pg::text(expr),
         quorvane::store::pg::text(std::to_string(weight))});
  }

  std::map<std::string, std::string> env_;
  std::string cfg_;
  std::unique_ptr<Proc> daemon_;
};

TEST_F(ThroughPostfix, GreylistThenTagAndQuarantine) {
  // The classifier loads signatures at start: restart the daemon with them.
  signature("lottery", "icontains(subject, 'lottery')", 20);
  signature("sale", "icontains(subject, 'sale')", 5);
  restart_daemon("milter2");
  if (HasFatalFailure()) return;

  std::string first = swaks("alice@sender.example", "bob@rcpt.example", "hello");
  EXPECT_NE(first.find("<** 451 4.7.1"), std::string::npos) << first;
  EXPECT_EQ(queue_id(first), "");
  EXPECT_EQ(count("SELECT count(*) FROM greylist_triplets WHERE recipient = 'bob@rcpt.example'"), 1);

  std::this_thread::sleep_for(1200ms);
  std::string clean = swaks("alice@sender.example", "bob@rcpt.example", "hello");
  std::string clean_id = queue_id(clean);
  ASSERT_NE(clean_id, "") << clean;
  std::string clean_entry = queued(clean_id);
  EXPECT_NE(clean_entry, "");
  EXPECT_EQ(clean_entry.find("\"queue_name\": \"hold\""), std::string::npos) << clean_entry;
  EXPECT_NE(headers(clean_id).find("Subject: hello"), std::string::npos);

  std::string tagged = swaks("alice@sender.example", "bob@rcpt.example", "Summer sale");
  std::string tagged_id = queue_id(tagged);
  ASSERT_NE(tagged_id, "") << tagged;
  std::string tagged_headers = headers(tagged_id);
  EXPECT_NE(tagged_headers.find("Subject: [SPAM] Summer sale"), std::string::npos) << tagged_headers;
  EXPECT_NE(tagged_headers.find("X-Spam-Score: "), std::string::npos) << tagged_headers;
  EXPECT_EQ(queued(tagged_id).find("\"queue_name\": \"hold\""), std::string::npos);

  std::string held = swaks("alice@sender.example", "bob@rcpt.example", "You won the lottery");
  std::string held_id = queue_id(held);
  ASSERT_NE(held_id, "") << held;
  EXPECT_NE(queued(held_id).find("\"queue_name\": \"hold\""), std::string::npos) << queued(held_id);

  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND action = 'tag'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND action = 'quarantine'"), 1);
}

// The release marker counts only on mail the server took on the local host:
// from loopback it skips content scanning, from outside it changes nothing.
TEST_F(ThroughPostfix, ReleaseMarkerHonouredFromLoopbackOnly) {
  signature("lottery", "icontains(subject, 'lottery')", 20);
  restart_daemon("milter2");
  if (HasFatalFailure()) return;
  const std::string marker = "X-Quorvane-Released: 2026-12-16T10:00:00Z";

  std::string local = swaks_past_greylist("alice@sender.example", "bob@rcpt.example", "lottery, released", "", marker);
  std::string local_id = queue_id(local);
  ASSERT_NE(local_id, "") << local;
  EXPECT_EQ(queued(local_id).find("\"queue_name\": \"hold\""), std::string::npos) << queued(local_id);
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE stage = 'eom'"), 0);

  std::string outside =
      swaks_past_greylist("carol@sender.example", "bob@rcpt.example", "lottery, forged", "192.0.2.7", marker);
  std::string outside_id = queue_id(outside);
  ASSERT_NE(outside_id, "") << outside;
  EXPECT_NE(queued(outside_id).find("\"queue_name\": \"hold\""), std::string::npos) << queued(outside_id);
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND action = 'quarantine'"), 1);
}

TEST_F(ThroughPostfix, DenyListedSenderIsRejectedAtMailFrom) {
  Ran added = run({"list", "add", "-c", cfg_, "--subject", "bad@sender.example"}, scratch_.Path());
  ASSERT_EQ(added.status, 0) << added.err;
  std::string out = swaks("bad@sender.example", "bob@rcpt.example", "hello");
  auto mail = out.find("MAIL FROM:<bad@sender.example>");
  auto refused = out.find("<** 5", mail);
  ASSERT_NE(mail, std::string::npos) << out;
  EXPECT_NE(refused, std::string::npos) << out;
  EXPECT_EQ(out.find("RCPT TO:"), std::string::npos) << out;
  EXPECT_EQ(count("SELECT count(*) FROM greylist_triplets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE stage = 'mail' AND action = 'reject'"), 1);
}

}  // namespace
