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

constexpr size_t MiB = 1024 * 1024;

// read_timeout 1s gives a 2-second stage limit.
std::string MilterConfig(const std::string& addr, const std::string& dsn, const std::string& read_timeout = "1s") {
  return "milter:\n  address: \"" + addr + "\"\n  read_timeout: " + read_timeout + "\npostgres:\n  dsn: \"" + dsn +
         "\"\nmetrics:\n  listen: \"127.0.0.1:0\"\nlog:\n  format: text\n";
}

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A client through negotiation, connect and HELO, presenting a remote address.
std::unique_ptr<MilterClient> Greeted(int port) {
  auto c = std::make_unique<MilterClient>(port);
  const char* failed = !c->Connected()                      ? "connect"
                       : !c->Negotiate()                    ? "negotiation"
                       : c->ConnectInfo("192.0.2.9") != 'c' ? "connect stage"
                       : c->Helo("client.example") != 'c'   ? "HELO"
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
    Migrate();
  }
  void TearDown() override {
    StopMilter();
    DaemonDB::TearDown();
  }

  // The daemon on a port of its own. The default read limit leaves a busy
  // machine all the time it needs; a test of the stage limit asks for 1s.
  void Start(const std::string& read_timeout = "30s") {
    port_ = FreePort();
    milter_port_ = port_;
    auto cfg = scratch_.Write("milter.yaml", MilterConfig("127.0.0.1:" + std::to_string(port_),
                                                          qvtest::Dsn(schema_ + ",public"), read_timeout));
    cfg_ = cfg.string();
    StartMilter(cfg_);
  }

  // A triplet of the client network 192.0.2.0/24 that has passed greylisting.
  void Passed(const std::string& sender_domain, const std::string& rcpt) {
    Sql("INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, pass_count) "
        "VALUES ('192.0.2.0/24', $1, $2, now() - interval '1 hour', now() - interval '1 hour', 1)",
        {quorvane::store::pg::Text(sender_domain), quorvane::store::pg::Text(rcpt)});
  }
  void Signature(const std::string& name, const std::string& expr) {
    Sql("INSERT INTO signatures (name, expr, weight, enabled, source, evidence, created_at, updated_at) "
        "VALUES ($1, $2, 1, true, 'human', '', now(), now())",
        {quorvane::store::pg::Text(name), quorvane::store::pg::Text(expr)});
  }
  int64_t Rows(const std::string& sender, const std::string& stage) {
    return Count("SELECT count(*) FROM decisions WHERE sender = '" + sender + "' AND stage = '" + stage + "'");
  }

  int port_ = 0;
  std::string cfg_;
};

// Three hostile connections at once: a negotiation and a header announcing
// hundreds of MiB are refused after their first five bytes, and headers that
// add up past the per-message cap get the message a temporary failure. The
// daemon's peak resident size grows by far less than what was sent.
TEST_F(MailPath, OversizedPacketsAreRefusedBeforeTheyAreRead) {
  Passed("hostile.example", "bob@rcpt.example");
  // Slow senders have all the time the default read limit gives them.
  Start("30s");
  const long before = PeakRssKib(daemon_->Pid());
  ASSERT_GT(before, 0);

  const std::string chunk(MiB, 'x');
  size_t neg_sent = 0, hdr_sent = 0;
  bool neg_closed = false, hdr_closed = false;
  std::vector<Answer> eom;
  std::vector<char> header_answers;

  std::thread negotiation([&] {
    MilterClient c(port_);
    std::string head = U32(300 * MiB) + "O";
    if (!c.Send(head)) return;
    for (int i = 0; i < 300 && c.Send(chunk); ++i) {
    }
    neg_sent = c.Sent();
    neg_closed = c.ClosedByPeer(5s);
  });
  std::thread header([&] {
    MilterClient c(port_);
    if (!c.Negotiate()) return;
    if (!c.Send(U32(200 * MiB) + "L")) return;
    for (int i = 0; i < 200 && c.Send(chunk); ++i) {
    }
    hdr_sent = c.Sent();
    hdr_closed = c.ClosedByPeer(5s);
  });
  std::thread many_headers([&] {
    auto c = Greeted(port_);
    if (!c || c->Mail("mallory@hostile.example") != 'c' || c->Rcpt("bob@rcpt.example") != 'c') return;
    // Each packet stays below the per-packet limit; together they pass the cap.
    const std::string value(900 * 1024, 'h');
    for (int i = 0; i < 12; ++i) header_answers.push_back(c->Header("X-Filler", value));
    c->EndHeaders();
    c->Body("short body\r\n");
    eom = c->EndOfMessage();
  });
  negotiation.join();
  header.join();
  many_headers.join();

  EXPECT_TRUE(neg_closed);
  EXPECT_TRUE(hdr_closed);
  // What the kernel's socket buffers took before the refusal, no more.
  EXPECT_LT(neg_sent, 32 * MiB);
  EXPECT_LT(hdr_sent, 32 * MiB);
  ASSERT_EQ(header_answers.size(), 12u);
  EXPECT_EQ(header_answers.front(), 'c');
  EXPECT_EQ(header_answers.back(), 't');
  ASSERT_FALSE(eom.empty());
  EXPECT_EQ(eom.back().Code, 't');
  EXPECT_EQ(Rows("mallory@hostile.example", "eom"), 0);

  const long grown_mib = (PeakRssKib(daemon_->Pid()) - before) / 1024;
  EXPECT_LT(grown_mib, 48) << "peak resident size grew by " << grown_mib << " MiB";

  // The daemon still serves.
  auto c = Greeted(port_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Mail("alice@hostile.example"), 'c');
}

// A rule that would scan a large body for many seconds is stopped at the
// stage limit: end of message answers in time, with a temporary failure
// since a score whose rules did not all run is not used, and its decision
// row says so.
TEST_F(MailPath, SlowRuleStopsAtTheStageLimitAndTheRowIsWritten) {
  Signature("slow scan", "any(1..300, match(body, 'e[a-z ]{30}#'))");
  Passed("slow.example", "bob@rcpt.example");
  Start("1s");
  auto c = Greeted(port_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Mail("sender@slow.example"), 'c');
  ASSERT_EQ(c->Rcpt("bob@rcpt.example"), 'c');
  ASSERT_EQ(c->Header("Subject", "weekly notes"), 'c');
  ASSERT_EQ(c->EndHeaders(), 'c');
  std::string words;
  const char* pool[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot "};
  for (size_t i = 0; words.size() < 64 * 1024 - 16; ++i) words += pool[(i * 7 + i / 3) % 6];
  for (size_t sent = 0; sent < 8 * MiB; sent += words.size()) ASSERT_EQ(c->Body(words), 'c');

  auto t0 = Clock::now();
  ASSERT_TRUE(c->Send(Frame('E')));
  auto answers = c->ReadUntilFinal(10s);
  double took = SecondsSince(t0);
  EXPECT_EQ(answers.back().Code, 't') << "answered after " << took << " s";
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(Rows("sender@slow.example", "eom"), 1) << daemon_->Err();
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE sender = 'sender@slow.example' AND stage = 'eom' AND "
                  "reason_code = 'internal_error'"),
            1);
}

// An allow entry that greylisting earned spares its domain greylisting only:
// the message is still scanned at end of message and has its decision row,
// while a person's allow entry still skips scanning.
TEST_F(MailPath, AutoPromotedDomainIsStillScanned) {
  auto entry = [&](const std::string& domain, const std::string& source) {
    Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
        "source, evidence, hit_count, created_at, updated_at) VALUES ('domain', $1, 'allow', 'global', '', 0.5, $2, "
        "'auto-promoted: passed greylisting cleanly', 0, now(), now())",
        {quorvane::store::pg::Text(domain), quorvane::store::pg::Text(source)});
  };
  entry("promoted.example", "auto");
  entry("vouched.example", "human");
  Start();
  for (const std::string domain : {"promoted.example", "vouched.example"}) {
    auto c = Greeted(port_);
    ASSERT_TRUE(c);
    std::string sender = "anyone@" + domain;
    ASSERT_EQ(c->Mail(sender), 'c');
    ASSERT_EQ(c->Rcpt("bob@rcpt.example"), 'c') << "an allow entry spares greylisting";
    ASSERT_EQ(c->Header("Subject", "cheap offer"), 'c');
    ASSERT_EQ(c->EndHeaders(), 'c');
    ASSERT_EQ(c->Body("buy now\r\n"), 'c');
    auto answers = c->EndOfMessage();
    EXPECT_EQ(answers.back().Code, 'a');
    EXPECT_EQ(Rows(sender, "rcpt"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE sender = '" + sender +
                    "' AND stage = 'rcpt' AND reason_code = 'allow_listed'"),
              1);
    EXPECT_EQ(Rows(sender, "eom"), domain == "promoted.example" ? 1 : 0) << domain;
  }
}

// Entries typed with capitals or blanks are stored in their plain form and
// match; an address entry is not dodged by the letter case of the sender; a
// row stored with capitals before keeps matching its own spelling (only).
TEST_F(MailPath, ListEntriesMatchRegardlessOfLetterCase) {
  auto add = [&](const std::string& type, const std::string& subject) {
    auto cfg = Config("127.0.0.1:0");
    Ran r = RunBinary({"list", "add", "-c", cfg.string(), "--type", type, "--subject", subject, "--verdict", "deny"},
                      scratch_.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
  };
  add("domain", " Bad.Example ");
  add("address", "John@Deny.Example");
  Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) VALUES ('address', 'Legacy@Old.Example', 'deny', "
      "'global', '', 1, 'human', '', 0, now(), now())");
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries WHERE subject_value IN ('bad.example', "
                  "'john@deny.example')"),
            2);
  Start();
  struct Case {
    std::string Sender;
    char Answer;
  } cases[] = {
      {"x@bad.example", 'r'},      {"x@BAD.example", 'r'},       {"john@deny.example", 'r'},
      {"JOHN@deny.EXAMPLE", 'r'},  {"jane@deny.example", 'c'},   {"Legacy@Old.Example", 'r'},
      {"legacy@old.example", 'c'}, {"someone@old.example", 'c'},
  };
  auto c = Greeted(port_);
  ASSERT_TRUE(c);
  for (const auto& k : cases) EXPECT_EQ(c->Mail(k.Sender), k.Answer) << k.Sender;
}

// A database that hangs (every server process stopped): the stage answers its
// temporary failure at its limit, and a shutdown does not wait for the server.
// The clients are greeted only once the cluster is frozen and each sends its
// stage at once, so the shell work of freezing never keeps a connection idle
// against the daemon's read limit, which is seconds long besides.
TEST(FrozenDatabase, StagesAnswerInTimeAndShutdownDoesNotWait) {
  OwnCluster cluster(0, QV_PG_FREEZE_ENV);
  ASSERT_TRUE(cluster.Up()) << cluster.StartOutput();
  Scratch scratch;
  const int port = FreePort();
  // A 6-second stage limit.
  auto cfg =
      scratch.Write("milter.yaml", MilterConfig("127.0.0.1:" + std::to_string(port), cluster.Dsn(), "3s")).string();
  Ran migrated = RunBinary({"migrate", "-c", cfg}, scratch.Path());
  ASSERT_EQ(migrated.Status, 0) << migrated.Err;
  Proc daemon({"milter", "-c", cfg}, scratch.Path(), "milter");
  ASSERT_TRUE(daemon.WaitForErr("milter: listening on")) << daemon.Err();
  ASSERT_TRUE(qvtest::WaitAccepts(port)) << daemon.Err();

  {
    // The daemon holds a connection to the server when it freezes.
    auto warm = Greeted(port);
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->Mail("warm@frozen.example"), 'c') << daemon.Err();
  }

  ASSERT_TRUE(cluster.Freeze());
  auto first = Greeted(port);
  ASSERT_TRUE(first);
  auto t0 = Clock::now();
  ASSERT_TRUE(first->Send(Frame('M', Cstrings({"<late@frozen.example>"}))));
  Answer a = first->Read(20s);
  double took = SecondsSince(t0);
  EXPECT_EQ(a.Code, 't') << "after " << took << " s\n" << daemon.Err();
  // The stage limit (6 s), fail-safe row included, with room for a busy machine.
  EXPECT_LT(took, 10.0);

  // A stage in flight when the daemon is told to stop: the stop does not
  // wait for it. Told by the order of events, not by how long the stop
  // took: a stop that waited would let the stage run into its limit first,
  // and only the first stage may have done that.
  auto second = Greeted(port);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send(Frame('M', Cstrings({"<stop@frozen.example>"}))));
  std::this_thread::sleep_for(300ms);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(15s), 0) << daemon.Err();
  const std::string err = daemon.Err();
  const std::string limit_hit = "EvaluateMail failed: EvaluateMail: reputation resolve: context deadline exceeded";
  size_t hits = 0;
  for (size_t at = err.find(limit_hit); at != std::string::npos; at = err.find(limit_hit, at + 1)) ++hits;
  EXPECT_EQ(hits, 1u) << err;
  EXPECT_NE(err.find("milter: shut down cleanly"), std::string::npos) << err;
  cluster.Thaw();
}

}  // namespace
