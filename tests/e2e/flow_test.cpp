// Mail through a private Postfix instance to the milter daemon, read back from
// the decision and reputation tables and from the daemon's metrics endpoint:
// queue ids at end of message, auto-promotion after the configured passes,
// and an exposition that stays valid and keeps counting under traffic.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbtest.hpp"
#include "postfix.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;

class Flow : public DaemonDB {
 protected:
  void SetUp() override {
    if (!postfix_.Present()) GTEST_SKIP() << "no Postfix instance (run through ctest with the postfix_flow fixture)";
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    postfix_.PurgeQueue();
    std::string text = "milter:\n  address: \"127.0.0.1:" + std::to_string(postfix_.MilterPort()) +
                       "\"\npostgres:\n  dsn: \"" + qvtest::Dsn(schema_ + ",public") +
                       "\"\nmetrics:\n  listen: \"127.0.0.1:" + std::to_string(QV_FLOW_METRICS_PORT) +
                       "\"\nlog:\n  format: text\ngreylist:\n  min_delay: 1s\n  auto_allow_after: " +
                       std::to_string(auto_allow_after_) + "\n";
    cfg_ = scratch_.Write("quorvane.yaml", text).string();
    milter_port_ = postfix_.MilterPort();
    StartMilter(cfg_);
  }
  void TearDown() override {
    StopMilter();
    DaemonDB::TearDown();
  }

  // A first attempt that greylisting defers, then the retry past min_delay.
  std::string SendPastGreylist(const std::string& from, const std::string& to, const std::string& subject,
                               const std::string& client) {
    std::string first = postfix_.Swaks(from, to, subject, client);
    EXPECT_NE(first.find("<** 451 4.7.1"), std::string::npos) << first;
    std::this_thread::sleep_for(1100ms);
    return postfix_.Swaks(from, to, subject, client);
  }

  // One scrape of /metrics, polled until the endpoint answers.
  std::string Scrape() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      std::string body = HttpGet(QV_FLOW_METRICS_PORT, "/metrics");
      if (!body.empty()) return body;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "metrics endpoint on port " << QV_FLOW_METRICS_PORT << " did not answer";
    return "";
  }
  // promtool's verdict on one exposition; its output when it finds fault.
  std::string PromtoolProblems(const std::string& exposition, int n) {
    auto file = scratch_.Write("scrape" + std::to_string(n) + ".txt", exposition);
    int st = 0;
    std::string out = Shell("promtool check metrics < '" + file.string() + "'", &st);
    return st == 0 ? "" : "exit " + std::to_string(st) + ": " + out;
  }

  std::string TextValue(const std::string& q) {
    auto r = Sql(q);
    return r.size() == 1 ? std::string(r.Value(0, 0)) : "<" + std::to_string(r.size()) + " rows>";
  }

  PostfixInstance postfix_{QV_POSTFIX_FLOW_ENV};
  int auto_allow_after_ = 2;
  std::string cfg_;
};

// Postfix hands over its queue id only at end of message: every end-of-message
// row of a message carries the id Postfix queued it under, the MAIL FROM and
// RCPT TO rows carry none.
TEST_F(Flow, EndOfMessageRowsCarryPostfixQueueId) {
  std::string out = SendPastGreylist("alice@qid.example", "bob@rcpt.example,carol@rcpt.example", "hello", "192.0.2.7");
  std::string id = PostfixInstance::QueueId(out);
  ASSERT_NE(id, "") << out;
  std::string entry = postfix_.Queued(id);
  ASSERT_NE(entry, "") << "queued as " << id << " but not in postqueue -j";
  EXPECT_NE(entry.find("bob@rcpt.example"), std::string::npos) << entry;
  EXPECT_NE(entry.find("carol@rcpt.example"), std::string::npos) << entry;

  auto eom = Sql("SELECT recipient, queue_id FROM decisions WHERE stage = 'eom' ORDER BY recipient");
  ASSERT_EQ(eom.size(), 2);
  EXPECT_EQ(eom.Value(0, 0), "bob@rcpt.example");
  EXPECT_EQ(eom.Value(1, 0), "carol@rcpt.example");
  EXPECT_EQ(eom.Value(0, 1), id);
  EXPECT_EQ(eom.Value(1, 1), id);

  // Two transactions, each with one MAIL FROM and two RCPT TO rows.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'mail'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'rcpt'"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage IN ('mail', 'rcpt') AND queue_id <> ''"), 0);
}

// With auto_allow_after 2 the second pass of a triplet promotes its sender
// domain; mail from that domain is then taken at RCPT TO from any network,
// and still scanned.
TEST_F(Flow, SecondPassPromotesDomainForEveryNetwork) {
  std::string pass1 = SendPastGreylist("dave@promo.example", "bob@rcpt.example", "first", "192.0.2.7");
  ASSERT_NE(PostfixInstance::QueueId(pass1), "") << pass1;
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 0);

  std::string pass2 = postfix_.Swaks("dave@promo.example", "bob@rcpt.example", "second", "192.0.2.7");
  ASSERT_NE(PostfixInstance::QueueId(pass2), "") << pass2;
  EXPECT_EQ(Count("SELECT pass_count FROM greylist_triplets WHERE net24 = '192.0.2.0/24' AND sender_domain = "
                  "'promo.example' AND recipient = 'bob@rcpt.example'"),
            2);
  auto entry =
      Sql("SELECT subject_type, verdict, scope_kind, scope_value, source, confidence, evidence, expires_at IS NULL "
          "FROM reputation_entries WHERE subject_value = 'promo.example'");
  ASSERT_EQ(entry.size(), 1);
  EXPECT_EQ(entry.Value(0, 0), "domain");
  EXPECT_EQ(entry.Value(0, 1), "allow");
  EXPECT_EQ(entry.Value(0, 2), "global");
  EXPECT_EQ(entry.Value(0, 3), "");
  EXPECT_EQ(entry.Value(0, 4), "auto");
  EXPECT_EQ(std::stod(std::string(entry.Value(0, 5))), 0.5);
  EXPECT_EQ(entry.Value(0, 6), "auto-promoted: passed greylisting cleanly");
  EXPECT_EQ(entry.Value(0, 7), "t");
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 1);

  // A network never seen before: no deferral and no triplet; the promoted
  // entry spares greylisting only, so the message is still scored.
  std::string fresh = postfix_.Swaks("erin@promo.example", "bob@rcpt.example", "from elsewhere", "198.51.100.23");
  EXPECT_EQ(fresh.find("<** 4"), std::string::npos) << fresh;
  std::string id = PostfixInstance::QueueId(fresh);
  ASSERT_NE(id, "") << fresh;
  EXPECT_NE(postfix_.Queued(id), "");
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets WHERE net24 = '198.51.100.0/24'"), 0);
  auto rcpt = Sql("SELECT action, verdict FROM decisions WHERE stage = 'rcpt' AND client_ip = '198.51.100.23'");
  ASSERT_EQ(rcpt.size(), 1);
  EXPECT_EQ(rcpt.Value(0, 0), "accept");
  EXPECT_EQ(rcpt.Value(0, 1), "allow");
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'eom' AND client_ip = '198.51.100.23'"), 1);

  std::string m = Scrape();
  EXPECT_EQ(MetricSum(m, "quorvane_greylist_events_total", {"outcome=\"promote\""}), 1) << m;
}

// Traffic where no domain gets promoted, so passing mail is scored to the end.
class MetricsFlow : public Flow {
 protected:
  MetricsFlow() { auto_allow_after_ = 100; }
};

// Scrapes taken while mail flows pass promtool's check and never go
// backwards; the counters end at what the traffic made.
TEST_F(MetricsFlow, StayValidAndCountDuringTraffic) {
  // A triplet that has passed before: its mail goes through to end of message.
  Sql("INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, pass_count) "
      "VALUES ('192.0.2.0/24', 'scored.example', 'bob@rcpt.example', now(), now(), 1)");
  std::string before = Scrape();
  ASSERT_NE(before, "");
  EXPECT_EQ(PromtoolProblems(before, 0), "");
  double first = std::max(0.0, MetricSum(before, "quorvane_milter_decisions_total"));

  // Alternately a new triplet (deferred at RCPT TO) and the known one (scored, queued).
  constexpr int MessageCount = 6;
  std::atomic<bool> done{false};
  std::vector<std::string> outs(MessageCount);
  std::thread traffic([&] {
    for (int i = 0; i < MessageCount; ++i) {
      std::string domain = i % 2 == 0 ? "@new" + std::to_string(i) + ".example" : "@scored.example";
      outs[i] = postfix_.Swaks("s" + std::to_string(i) + domain, "bob@rcpt.example", "hello", "192.0.2.7");
    }
    done = true;
  });

  std::vector<double> seen{first};
  int n = 1;
  while (!done) {
    std::string m = Scrape();
    EXPECT_EQ(PromtoolProblems(m, n++), "");
    seen.push_back(std::max(0.0, MetricSum(m, "quorvane_milter_decisions_total")));
    std::this_thread::sleep_for(20ms);
  }
  traffic.join();
  std::string after = Scrape();
  EXPECT_EQ(PromtoolProblems(after, n), "");
  seen.push_back(MetricSum(after, "quorvane_milter_decisions_total"));

  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "scrape " << i;
  EXPECT_GT(seen.size(), 2u) << "no scrape fell inside the traffic";
  for (int i = 0; i < MessageCount; ++i) {
    if (i % 2 == 0)
      EXPECT_NE(outs[i].find("<** 451 4.7.1"), std::string::npos) << outs[i];
    else
      EXPECT_NE(PostfixInstance::QueueId(outs[i]), "") << outs[i];
  }
  constexpr int Half = MessageCount / 2;
  auto decisions = [&](const char* stage, const char* action) {
    return MetricSum(after, "quorvane_milter_decisions_total",
                     {"stage=\"" + std::string(stage) + "\"", "action=\"" + std::string(action) + "\""});
  };
  EXPECT_EQ(seen.back() - first, 2 * Half + 3 * Half) << after;
  EXPECT_EQ(decisions("mail", "accept"), MessageCount) << after;
  EXPECT_EQ(decisions("rcpt", "tempfail"), Half) << after;
  EXPECT_EQ(decisions("rcpt", "accept"), Half) << after;
  EXPECT_EQ(decisions("eom", "accept"), Half) << after;
  EXPECT_EQ(MetricSum(after, "quorvane_greylist_events_total", {"outcome=\"defer\""}), Half) << after;
  EXPECT_EQ(MetricSum(after, "quorvane_greylist_events_total", {"outcome=\"allow\""}), Half) << after;
  EXPECT_EQ(MetricSum(after, "quorvane_classifier_score_count"), Half) << after;
  EXPECT_EQ(MetricSum(after, "quorvane_milter_stage_errors_total"), -1) << after;
}

}  // namespace
