// The milter daemon against hostile clients, slow rules, a frozen database and
// careless list entries, spoken to by a milter client of the test's own: what
// a connection may make the daemon hold, how late a stage may answer, and
// which senders skip which checks.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster.hpp"
#include "dbtest.hpp"
#include "milter_client.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// read_timeout 1s gives a 2-second stage limit.
std::string milter_config(const std::string& addr, const std::string& dsn, const std::string& read_timeout = "1s") {
  return "milter:\n  address: \"" + addr + "\"\n  read_timeout: " + read_timeout + "\npostgres:\n  dsn: \"" + dsn +
         "\"\nmetrics:\n  listen: \"127.0.0.1:0\"\nlog:\n  format: text\n";
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A client through negotiation, connect and HELO, presenting a remote address.
std::unique_ptr<MilterClient> greeted(int port) {
  auto c = std::make_unique<MilterClient>(port);
  const char* failed = !c->connected()                       ? "connect"
                       : !c->negotiate()                     ? "negotiation"
                       : c->connect_info("192.0.2.9") != 'c' ? "connect stage"
                       : c->helo("client.example") != 'c'    ? "HELO"
                                                             : nullptr;
  if (failed) {
    ADD_FAILURE() << "milter client on port " << port << ": " << failed << " failed";
    return nullptr;
  }
  return c;
}

class MailPath : public DaemonDB {
 protected:
  void SetUp() override {
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
    }
    DaemonDB::TearDown();
  }

  void start(const std::string& read_timeout = "1s") {
    port_ = FreePort();
    auto cfg = scratch_.Write("milter.yaml", milter_config("127.0.0.1:" + std::to_string(port_),
                                                           qvtest::dsn(schema_ + ",public"), read_timeout));
    cfg_ = cfg.string();
    daemon_ = std::make_unique<Proc>(std::vector<std::string>{"milter", "-c", cfg_}, scratch_.Path(), "milter");
    ASSERT_TRUE(daemon_->wait_for_err("milter: listening on")) << daemon_->err();
  }

  // A triplet of the client network 192.0.2.0/24 that has passed greylisting.
  void passed(const std::string& sender_domain, const std::string& rcpt) {
    sql("INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, pass_count) "
        "VALUES ('192.0.2.0/24', $1, $2, now() - interval '1 hour', now() - interval '1 hour', 1)",
        {quorvane::store::pg::text(sender_domain), quorvane::store::pg::text(rcpt)});
  }
  void signature(const std::string& name, const std::string& expr) {
    sql("INSERT INTO signatures (name, expr, weight, enabled, source, evidence, created_at, updated_at) "
        "VALUES ($1, $2, 1, true, 'human', '', now(), now())",
        {quorvane::store::pg::text(name), quorvane::store::pg::text(expr)});
  }
  int64_t rows(const std::string& sender, const std::string& stage) {
    return count("SELECT count(*) FROM decisions WHERE sender = '" + sender + "' AND stage = '" + stage + "'");
  }

  int port_ = 0;
  std::string cfg_;
  std::unique_ptr<Proc> daemon_;
};

// Three hostile connections at once: a negotiation and a header announcing
// hundreds of MiB are refused after their first five bytes, and headers that
// add up past the per-message cap get the message a temporary failure. The
// daemon's peak resident size grows by far less than what was sent.
TEST_F(MailPath, OversizedPacketsAreRefusedBeforeTheyAreRead) {
  passed("hostile.example", "bob@rcpt.example");
  // Slow senders have all the time the default read limit gives them.
  start("30s");
  const long before = peak_rss_kib(daemon_->pid());
  ASSERT_GT(before, 0);

  const std::string chunk(kMiB, 'x');
  size_t neg_sent = 0, hdr_sent = 0;
  bool neg_closed = false, hdr_closed = false;
  std::vector<Answer> eom;
  std::vector<char> header_answers;

  std::thread negotiation([&] {
    MilterClient c(port_);
    std::string head = u32(300 * kMiB) + "O";
    if (!c.send(head)) return;
    for (int i = 0; i < 300 && c.send(chunk); ++i) {
    }
    neg_sent = c.sent();
    neg_closed = c.closed_by_peer(5s);
  });
  std::thread header([&] {
    MilterClient c(port_);
    if (!c.negotiate()) return;
    if (!c.send(u32(200 * kMiB) + "L")) return;
    for (int i = 0; i < 200 && c.send(chunk); ++i) {
    }
    hdr_sent = c.sent();
    hdr_closed = c.closed_by_peer(5s);
  });
  std::thread many_headers([&] {
    auto c = greeted(port_);
    if (!c || c->mail("mallory@hostile.example") != 'c' || c->rcpt("bob@rcpt.example") != 'c') return;
    // Each packet stays below the per-packet limit; together they pass the cap.
    const std::string value(900 * 1024, 'h');
    for (int i = 0; i < 12; ++i) header_answers.push_back(c->header("X-Filler", value));
    c->end_headers();
    c->body("short body\r\n");
    eom = c->end_of_message();
  });
  negotiation.join();
  header.join();
  many_headers.join();

  EXPECT_TRUE(neg_closed);
  EXPECT_TRUE(hdr_closed);
  // What the kernel's socket buffers took before the refusal, no more.
  EXPECT_LT(neg_sent, 32 * kMiB);
  EXPECT_LT(hdr_sent, 32 * kMiB);
  ASSERT_EQ(header_answers.size(), 12u);
  EXPECT_EQ(header_answers.front(), 'c');
  EXPECT_EQ(header_answers.back(), 't');
  ASSERT_FALSE(eom.empty());
  EXPECT_EQ(eom.back().code, 't');
  EXPECT_EQ(rows("mallory@hostile.example", "eom"), 0);

  const long grown_mib = (peak_rss_kib(daemon_->pid()) - before) / 1024;
  EXPECT_LT(grown_mib, 48) << "peak resident size grew by " << grown_mib << " MiB";

  // The daemon still serves.
  auto c = greeted(port_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mail("alice@hostile.example"), 'c');
}

// A rule that would scan a large body for many seconds is stopped at the
// stage limit: end of message answers in time, from the other components,
// and its decision row is written all the same.
TEST_F(MailPath, SlowRuleStopsAtTheStageLimitAndTheRowIsWritten) {
  signature("slow scan", "any(1..300, match(body, 'e[a-z ]{30}#'))");
  passed("slow.example", "bob@rcpt.example");
  start();
  auto c = greeted(port_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->mail("sender@slow.example"), 'c');
  ASSERT_EQ(c->rcpt("bob@rcpt.example"), 'c');
  ASSERT_EQ(c->header("Subject", "weekly notes"), 'c');
  ASSERT_EQ(c->end_headers(), 'c');
  std::string words;
  const char* pool[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot "};
  for (size_t i = 0; words.size() < 64 * 1024 - 16; ++i) words += pool[(i * 7 + i / 3) % 6];
  for (size_t sent = 0; sent < 8 * kMiB; sent += words.size()) ASSERT_EQ(c->body(words), 'c');

  auto t0 = Clock::now();
  ASSERT_TRUE(c->send(frame('E')));
  auto answers = c->read_until_final(10s);
  double took = seconds_since(t0);
  EXPECT_EQ(answers.back().code, 'a') << "answered after " << took << " s";
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(rows("sender@slow.example", "eom"), 1) << daemon_->err();
}

// An allow entry that greylisting earned spares its domain greylisting only:
// the message is still scanned at end of message and has its decision row,
// while a person's allow entry still skips scanning.
TEST_F(MailPath, AutoPromotedDomainIsStillScanned) {
  auto entry = [&](const std::string& domain, const std::string& source) {
    sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
        "source, evidence, hit_count, created_at, updated_at) VALUES ('domain', $1, 'allow', 'global', '', 0.5, $2, "
        "'auto-promoted: passed greylisting cleanly', 0, now(), now())",
        {quorvane::store::pg::text(domain), quorvane::store::pg::text(source)});
  };
  entry("promoted.example", "auto");
  entry("vouched.example", "human");
  start();
  for (const std::string domain : {"promoted.example", "vouched.example"}) {
    auto c = greeted(port_);
    ASSERT_TRUE(c);
    std::string sender = "anyone@" + domain;
    ASSERT_EQ(c->mail(sender), 'c');
    ASSERT_EQ(c->rcpt("bob@rcpt.example"), 'c') << "an allow entry spares greylisting";
    ASSERT_EQ(c->header("Subject", "cheap offer"), 'c');
    ASSERT_EQ(c->end_headers(), 'c');
    ASSERT_EQ(c->body("buy now\r\n"), 'c');
    auto answers = c->end_of_message();
    EXPECT_EQ(answers.back().code, 'a');
    EXPECT_EQ(rows(sender, "rcpt"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE sender = '" + sender +
                    "' AND stage = 'rcpt' AND reason_code = 'allow_listed'"),
              1);
    EXPECT_EQ(rows(sender, "eom"), domain == "promoted.example" ? 1 : 0) << domain;
  }
}

// Entries typed with capitals or blanks are stored in their plain form and
// match; an address entry is not dodged by the letter case of the sender; a
// row stored with capitals before keeps matching its own spelling (only).
TEST_F(MailPath, ListEntriesMatchRegardlessOfLetterCase) {
  auto add = [&](const std::string& type, const std::string& subject) {
    auto cfg = config("127.0.0.1:0");
    Ran r = run({"list", "add", "-c", cfg.string(), "--type", type, "--subject", subject, "--verdict", "deny"},
                scratch_.Path());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  add("domain", " Bad.Example ");
  add("address", "John@Deny.Example");
  sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) VALUES ('address', 'Legacy@Old.Example', 'deny', "
      "'global', '', 1, 'human', '', 0, now(), now())");
  EXPECT_EQ(count("SELECT count(*) FROM reputation_entries WHERE subject_value IN ('bad.example', "
                  "'john@deny.example')"),
            2);
  start();
  struct Case {
    std::string sender;
    char answer;
  } cases[] = {
      {"x@bad.example", 'r'},      {"x@BAD.example", 'r'},       {"john@deny.example", 'r'},
      {"JOHN@deny.EXAMPLE", 'r'},  {"jane@deny.example", 'c'},   {"Legacy@Old.Example", 'r'},
      {"legacy@old.example", 'c'}, {"someone@old.example", 'c'},
  };
  auto c = greeted(port_);
  ASSERT_TRUE(c);
  for (const auto& k : cases) EXPECT_EQ(c->mail(k.sender), k.answer) << k.sender;
}

// A database that hangs (every server process stopped): the stage answers its
// temporary failure at its limit, and a shutdown does not wait for the server.
TEST(FrozenDatabase, StagesAnswerInTimeAndShutdownDoesNotWait) {
  OwnCluster cluster(0, QV_PG_FREEZE_ENV);
  ASSERT_TRUE(cluster.up()) << cluster.start_output();
  Scratch scratch;
  const int port = FreePort();
  auto cfg = scratch.Write("milter.yaml", milter_config("127.0.0.1:" + std::to_string(port), cluster.dsn())).string();
  Ran migrated = run({"migrate", "-c", cfg}, scratch.Path());
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  Proc daemon({"milter", "-c", cfg}, scratch.Path(), "milter");
  ASSERT_TRUE(daemon.wait_for_err("milter: listening on")) << daemon.err();

  auto first = greeted(port);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->mail("warm@frozen.example"), 'c') << daemon.err();
  auto second = greeted(port);
  ASSERT_TRUE(second);

  ASSERT_TRUE(cluster.freeze());
  auto t0 = Clock::now();
  ASSERT_TRUE(first->send(frame('M', cstrings({"<late@frozen.example>"}))));
  Answer a = first->read(10s);
  double took = seconds_since(t0);
  EXPECT_EQ(a.code, 't') << "after " << took << " s\n" << daemon.err();
  // The stage limit (2 s) and the decision row's own short deadline.
  EXPECT_LT(took, 4.5);

  // A stage in flight when the daemon is told to stop.
  ASSERT_TRUE(second->send(frame('M', cstrings({"<stop@frozen.example>"}))));
  std::this_thread::sleep_for(300ms);
  t0 = Clock::now();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << daemon.err();
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_NE(daemon.err().find("milter: shut down cleanly"), std::string::npos) << daemon.err();
  cluster.thaw();
}

}  // namespace
