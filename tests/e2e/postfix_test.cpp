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
  // The settings file is read before the base setup, so a run without the Postfix fixture is
  // skipped before any database work. Migrate runs before the queue purge and the milter start.
  void SetUp() override {
    env_ = qvtest::ReadEnvFile(QV_POSTFIX_TEST_ENV);
    if (env_.empty()) GTEST_SKIP() << "no Postfix instance (run through ctest with the postfix fixture)";
    DaemonDB::SetUp();
    // GTEST_SKIP and fatal assertions in the base SetUp only leave that function, so this check
    // keeps the rest of setup from running against a base that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    // Purge what earlier tests left in the instance's queue.
    qvtest::Shell("postsuper -c " + env_["QV_POSTFIX_CONFIG"] + " -d ALL");
    // The milter listens on the port the Postfix instance is configured to call. The 1s min_delay
    // is what the 1200ms waits in the tests are sized against.
    cfg_ =
        Config("127.0.0.1:" + env_["QV_POSTFIX_MILTER_PORT"], "greylist:\n  min_delay: 1s\n  auto_allow_after: 100\n")
            .string();
    StartMilter(cfg_);
  }
  // The milter is stopped before the base teardown runs.
  void TearDown() override {
    StopMilter();
    DaemonDB::TearDown();
  }

  // From 192.0.2.7 (presented with XCLIENT), or from loopback when client is empty.
  std::string Swaks(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& client = "192.0.2.7", const std::string& extra_header = "") {
    // With an empty client no XCLIENT is sent, so Postfix sees the connection as coming from
    // loopback.
    std::string cmd = "swaks --server 127.0.0.1:" + env_["QV_POSTFIX_SMTP_PORT"];
    if (!client.empty()) cmd += " --xclient-addr " + client;
    cmd += " --from '" + from + "' --to '" + to + "' --header 'Subject: " + subject + "'";
    if (!extra_header.empty()) cmd += " --add-header '" + extra_header + "'";
    return qvtest::Shell(cmd + " --body 'Hello there, see http://www.example.com/offer' --timeout 30");
  }
  // Sends until the greylist lets the triplet through (min_delay is 1s).
  std::string SwaksPastGreylist(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& client, const std::string& extra_header = "") {
    // Only a 451 4.7.1 deferral causes one retry, after 1200ms (past the 1s min_delay). Any other
    // answer is returned as it is, and the second answer is returned unchecked.
    std::string out = Swaks(from, to, subject, client, extra_header);
    if (out.find("<** 451 4.7.1") == std::string::npos) return out;
    std::this_thread::sleep_for(1200ms);
    return Swaks(from, to, subject, client, extra_header);
  }
  static std::string QueueId(const std::string& swaks_out) {
    auto at = swaks_out.find("Ok: queued as ");
    if (at == std::string::npos) return "";
    // 14 is the length of "Ok: queued as ". The id runs to the next CR or LF; if neither follows,
    // npos makes substr take the rest of the output.
    at += 14;
    return swaks_out.substr(at, swaks_out.find_first_of("\r\n", at) - at);
  }
  // The queue entry of one message as postqueue shows it ("" when absent).
  std::string Queued(const std::string& id) {
    // postqueue runs even for an empty id; the id check only comes after the search. The entry is
    // the line around the match, from the preceding newline to the next one.
    std::string all = qvtest::Shell("postqueue -c " + env_["QV_POSTFIX_CONFIG"] + " -j");
    size_t at = all.find("\"queue_id\": \"" + id + "\"");
    if (id.empty() || at == std::string::npos) return "";
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return all.substr(start, all.find('\n', at) - start);
  }
  std::string Headers(const std::string& id) {
    return qvtest::Shell("postcat -c " + env_["QV_POSTFIX_CONFIG"] + " -h -q " + id);
  }
  // The weight travels as a text parameter, like the name and expression; the row is enabled with
  // source 'human'.
  void Signature(const std::string& name, const std::string& expr, double weight) {
    Sql("INSERT INTO signatures (name, expr, weight, enabled, source, created_at, updated_at) VALUES ($1, $2, $3, "
        "true, 'human', now(), now())",
        {quorvane::store::pg::Text(name), quorvane::store::pg::Text(expr),
         quorvane::store::pg::Text(std::to_string(weight))});
  }

  std::map<std::string, std::string> env_;
  std::string cfg_;
};

TEST_F(ThroughPostfix, GreylistThenTagAndQuarantine) {
  // The classifier loads signatures at start: restart the daemon with them.
  Signature("lottery", "icontains(subject, 'lottery')", 20);
  Signature("sale", "icontains(subject, 'sale')", 5);
  StopMilter();
  StartMilter(cfg_, "milter2");
  // StartMilter's assertions only abort inside it, so a failed restart is caught here.
  if (HasFatalFailure()) return;

  // A new sender, recipient and client triplet is deferred with 451 4.7.1, and exactly one triplet
  // row is stored for the recipient.
  std::string first = Swaks("alice@sender.example", "bob@rcpt.example", "hello");
  EXPECT_NE(first.find("<** 451 4.7.1"), std::string::npos) << first;
  EXPECT_EQ(QueueId(first), "");
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets WHERE recipient = 'bob@rcpt.example'"), 1);

  // 1200ms is over the 1s min_delay, so the same triplet is let through on the second try.
  std::this_thread::sleep_for(1200ms);
  std::string clean = Swaks("alice@sender.example", "bob@rcpt.example", "hello");
  std::string clean_id = QueueId(clean);
  ASSERT_NE(clean_id, "") << clean;
  std::string clean_entry = Queued(clean_id);
  EXPECT_NE(clean_entry, "");
  EXPECT_EQ(clean_entry.find("\"queue_name\": \"hold\""), std::string::npos) << clean_entry;
  EXPECT_NE(Headers(clean_id).find("Subject: hello"), std::string::npos);

  // Same triplet, so greylisting passes at once. The 'sale' signature (weight 5) gives a tagged
  // subject and a score header, but the message is not held.
  std::string tagged = Swaks("alice@sender.example", "bob@rcpt.example", "Summer sale");
  std::string tagged_id = QueueId(tagged);
  ASSERT_NE(tagged_id, "") << tagged;
  std::string tagged_headers = Headers(tagged_id);
  EXPECT_NE(tagged_headers.find("Subject: [SPAM] Summer sale"), std::string::npos) << tagged_headers;
  EXPECT_NE(tagged_headers.find("X-Spam-Score: "), std::string::npos) << tagged_headers;
  EXPECT_EQ(Queued(tagged_id).find("\"queue_name\": \"hold\""), std::string::npos);

  // The 'lottery' signature (weight 20) sends the message to Postfix's hold queue.
  std::string held = Swaks("alice@sender.example", "bob@rcpt.example", "You won the lottery");
  std::string held_id = QueueId(held);
  ASSERT_NE(held_id, "") << held;
  EXPECT_NE(Queued(held_id).find("\"queue_name\": \"hold\""), std::string::npos) << Queued(held_id);

  // Exactly one eom tag and one eom quarantine: the plain "hello" mail adds neither.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND action = 'tag'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND action = 'quarantine'"), 1);
}

// The release marker counts only on mail the server took on the local host:
// from loopback it skips content scanning, from outside it changes nothing.
TEST_F(ThroughPostfix, ReleaseMarkerHonouredFromLoopbackOnly) {
  Signature("lottery", "icontains(subject, 'lottery')", 20);
  StopMilter();
  StartMilter(cfg_, "milter2");
  if (HasFatalFailure()) return;
  const std::string marker = "X-Quorvane-Released: 2026-12-16T10:00:00Z";

  // An empty client means loopback. Despite the lottery subject the marked mail is not held, and
  // no eom decision is written at all.
  std::string local = SwaksPastGreylist("alice@sender.example", "bob@rcpt.example", "lottery, released", "", marker);
  std::string local_id = QueueId(local);
  ASSERT_NE(local_id, "") << local;
  EXPECT_EQ(Queued(local_id).find("\"queue_name\": \"hold\""), std::string::npos) << Queued(local_id);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'eom'"), 0);

  std::string outside =
      SwaksPastGreylist("carol@sender.example", "bob@rcpt.example", "lottery, forged", "192.0.2.7", marker);
  std::string outside_id = QueueId(outside);
  ASSERT_NE(outside_id, "") << outside;
  EXPECT_NE(Queued(outside_id).find("\"queue_name\": \"hold\""), std::string::npos) << Queued(outside_id);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND action = 'quarantine'"), 1);
}

TEST_F(ThroughPostfix, DenyListedSenderIsRejectedAtMailFrom) {
  Ran added = RunBinary({"list", "add", "-c", cfg_, "--subject", "bad@sender.example"}, scratch_.Path());
  ASSERT_EQ(added.Status, 0) << added.Err;
  std::string out = Swaks("bad@sender.example", "bob@rcpt.example", "hello");
  auto mail = out.find("MAIL FROM:<bad@sender.example>");
  // The refusal is searched for only after the MAIL FROM line; if mail is npos, this find also
  // gives npos.
  auto refused = out.find("<** 5", mail);
  ASSERT_NE(mail, std::string::npos) << out;
  EXPECT_NE(refused, std::string::npos) << out;
  EXPECT_EQ(out.find("RCPT TO:"), std::string::npos) << out;
  // Postfix goes no further than MAIL FROM, so no greylist triplet is stored.
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'mail' AND action = 'reject'"), 1);
}

}  // namespace
