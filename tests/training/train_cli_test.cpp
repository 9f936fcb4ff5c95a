// The train command as an administrator runs it: the executable against the
// private Dovecot (implicit TLS, the test CA trusted through SSL_CERT_FILE),
// the test cluster and a local model server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/dbtest.hpp"
#include "support/dovecot.hpp"
#include "support/fake_http.hpp"
#include "training_fixture.hpp"
#include "support/enums.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Runs the built train executable as a child process against the test Dovecot over implicit TLS,
// the test database and a local model server; tests skip when the dovecot fixture's environment is
// absent.
class TrainCli : public qve2e::DaemonDB {
 protected:
  void SetUp() override {
    imap_ = qvtest::DovecotEnv();
    // The Dovecot check comes before DaemonDB::SetUp, so a skipped test returns before the
    // database is set up.
    if (imap_.empty()) GTEST_SKIP() << "no Dovecot (run through ctest with the dovecot fixture)";
    DaemonDB::SetUp();
    Migrate();
    ::setenv("SSL_CERT_FILE", imap_["QV_TEST_IMAP_CA"].c_str(), 1);
    ::setenv("QV_CLI_TEST_IMAP_PASSWORD", imap_["QV_TEST_IMAP_PASSWORD"].c_str(), 1);
  }
  // Only SSL_CERT_FILE is cleared; the password variable is rewritten by every SetUp, which undoes
  // a test's "wrong" password.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    DaemonDB::TearDown();
  }

  // Builds the YAML config; an empty endpoint means the fixture's own model server, and a given
  // one points the command at another server.
  qve2e::fs::path TrainConfig(const std::string& provider = "ollama", const std::string& endpoint = "") {
    return DaemonDB::Config("127.0.0.1:0",
                            "llm:\n  provider: " + provider + "\n  endpoint: \"" +
                                (endpoint.empty() ? model_.Url("/api/chat") : endpoint) +
                                "\"\n  model: llama3\nimap:\n  accounts:\n    - name: fixture\n      host: localhost\n"
                                "      port: " +
                                imap_["QV_TEST_IMAPS_PORT"] +
                                "\n      username: trainer\n      password_env: QV_CLI_TEST_IMAP_PASSWORD\n"
                                "      tls: true\n");
  }

  struct Outcome {
    int Status;
    std::string Out, Err;
  };
  // Each call bumps runs_, so outputs never mix: the first call writes train1.out and train1.err
  // in the scratch directory. The child gets at most 60 seconds.
  Outcome Train(const std::vector<std::string>& args, const qve2e::fs::path& cfg) {
    std::vector<std::string> argv{"train", "-c", cfg.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    qve2e::Proc p(argv, scratch_.Path(), "train" + std::to_string(++runs_));
    int status = p.Wait(std::chrono::seconds(60));
    return {status, qvtest::Slurp(scratch_ / ("train" + std::to_string(runs_) + ".out")),
            qvtest::Slurp(scratch_ / ("train" + std::to_string(runs_) + ".err"))};
  }

  std::map<std::string, std::string> imap_;
  qvtest::FakeHttpServer model_{qvtest::ModelServer()};
  int runs_ = 0;
};

// Strips trailing newlines, then keeps what follows the last one left: "a\nb\n\n" gives "b", a
// single line gives itself, and "" gives "".
std::string LastLine(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST_F(TrainCli, PrintsTheStatisticsAsJson) {
  quorvane::domain::StoredMessage m;
  m.Recipient = "bob@example.test";
  m.Sender = "spammer@bad.example";
  m.Subject = "cheap watches";
  m.Label = quorvane::domain::Label::Spam;
  m.Quarantined = true;
  m.Raw = "Subject: cheap watches\r\n\r\nx\r\n";
  ASSERT_TRUE(store_->Message()->Store(ctx_, m));

  auto r = Train({"--source", "Junk", "--source", "review", "--max-escalations", "2"}, TrainConfig());
  ASSERT_EQ(r.Status, 0) << r.Err;
  // ordered_json keeps keys in printed order, which the key check below relies on; plain json
  // would sort them.
  auto doc = nlohmann::ordered_json::parse(r.Out);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("Scanned", "Reinforced", "Escalated", "NewEntries", "NewSignatures", "Errors",
                                "Provider", "StartedAt", "FinishedAt"));
  // Nothing is learnt yet: every sample is uncertain; the cap stops at the
  // first two in corpus order, the Junk folder's "Final notice" and "You have
  // WON a prize", whose entries have no sender and are refused.
  EXPECT_EQ(doc["Scanned"], 4);
  EXPECT_EQ(doc["Reinforced"], 0);
  EXPECT_EQ(doc["Escalated"], 2);
  EXPECT_EQ(doc["NewEntries"], 0);
  EXPECT_EQ(doc["NewSignatures"], 2);
  EXPECT_EQ(doc["Errors"], 2);
  EXPECT_EQ(doc["Provider"], "ollama");
  // The output is pretty-printed with a two-space indent and ends in a newline.
  EXPECT_THAT(r.Out, ::testing::StartsWith("{\n  \"Scanned\": 4,\n"));
  EXPECT_THAT(r.Out, EndsWith("}\n"));
  EXPECT_EQ(Count("SELECT count(*) FROM signatures"), 2);
  // The run's source joins the --source values with commas, in the order given.
  EXPECT_EQ(Count("SELECT count(*) FROM training_runs WHERE source = 'Junk,review'"), 1);
}

TEST_F(TrainCli, DryRunAndNoSources) {
  // One --source value of "INBOX,Junk" is read as two folders: 6 samples in all.
  auto dry = Train({"--dry-run", "--source", "INBOX,Junk"}, TrainConfig());
  ASSERT_EQ(dry.Status, 0) << dry.Err;
  auto doc = nlohmann::json::parse(dry.Out);
  EXPECT_EQ(doc["Scanned"], 6);
  EXPECT_EQ(doc["Escalated"], 3);  // the Junk folder; the INBOX scores 0 and is reinforced
  EXPECT_EQ(Count("SELECT count(*) FROM signatures"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 0);
  // A dry run leaves no run row and flags no message in the Maildir.
  EXPECT_EQ(Count("SELECT count(*) FROM training_runs"), 0);
  EXPECT_THAT(qvtest::FlaggedMaildirFiles(imap_), IsEmpty());

  // With no source the command still succeeds, and its run row has an empty source.
  auto none = Train({}, TrainConfig());
  ASSERT_EQ(none.Status, 0) << none.Err;
  doc = nlohmann::json::parse(none.Out);
  for (const char* k : {"Scanned", "Reinforced", "Escalated", "NewEntries", "NewSignatures", "Errors"})
    EXPECT_EQ(doc[k], 0) << k;
  EXPECT_EQ(Count("SELECT count(*) FROM training_runs WHERE source = ''"), 1);
}

// Every failure exits 1 with nothing on stdout and the error as the last stderr line, prefixed
// "quorvane: train:".
TEST_F(TrainCli, FailuresAreOneLineAndNoOutput) {
  ::setenv("QV_CLI_TEST_IMAP_PASSWORD", "wrong", 1);
  auto login = Train({"--source", "INBOX"}, TrainConfig());
  EXPECT_EQ(login.Status, 1);
  EXPECT_EQ(login.Out, "");
  EXPECT_EQ(LastLine(login.Err),
            "quorvane: train: imap dial: imapx: login trainer: NO [AUTHENTICATIONFAILED] Authentication failed.");

  auto provider = Train({"--source", "INBOX"}, TrainConfig("bogus"));
  EXPECT_EQ(provider.Status, 1);
  EXPECT_EQ(provider.Out, "");
  // The provider error carries "train:" twice, as the command reports it.
  EXPECT_EQ(LastLine(provider.Err), "quorvane: train: train: llm: unknown provider \"bogus\"");
}

// A folder the server refuses is a failed source: the pass goes on with the
// others and counts it, in its output and in its run row.
TEST_F(TrainCli, ARefusedFolderIsCounted) {
  // With --max-escalations 0 no sample reaches the model; only Junk's 3 samples are scanned, and
  // the refused folder adds one error.
  auto r = Train({"--source", "Junk", "--source", "No-Such-Folder", "--max-escalations", "0"}, TrainConfig());
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["Scanned"], 3);
  EXPECT_EQ(doc["Errors"], 1);
  // The folder name appears with escaped quotes in the logged stderr line.
  EXPECT_NE(r.Err.find("training: fetch \\\"No-Such-Folder\\\": imapx: examine"), std::string::npos) << r.Err;
  EXPECT_EQ(Count("SELECT count(*) FROM training_runs WHERE errors = 1 AND finished_at IS NOT NULL"), 1);
}

// SIGTERM or Ctrl-C while a message is with the model: the pass stops, its
// run row is finished with what it did, and the command fails without output.
TEST_F(TrainCli, ASignalStopsThePassAndFinishesItsRunRow) {
  // Both signals run the same scenario; each round empties training_runs first, so the counts
  // below see only its own pass.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::atomic<bool> asked{false}, release{false};
    // The handler records that it was asked, then holds its reply up to 600 × 50 ms = 30 s until
    // released, so the signal lands while a request is open.
    qvtest::FakeHttpServer slow([&](const qvtest::HttpRequest& req) {
      asked = true;
      for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return qvtest::ModelServer()(req);
    });
    Sql("DELETE FROM training_runs");
    const std::string tag = "signal" + std::to_string(sig);
    qve2e::Proc p({"train", "-c", TrainConfig("ollama", slow.Url("/api/chat")).string(), "--source", "Junk"},
                  scratch_.Path(), tag);
    ASSERT_TRUE(p.Started());
    // Waits up to 1200 × 50 ms = 60 s for the first model request before signalling.
    for (int i = 0; i < 1200 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(asked) << p.Err();
    p.Signal(sig);
    const int status = p.Wait(std::chrono::seconds(60));
    // Released only after the child has exited, so the held handler returns rather than sleeping
    // out its 30 s.
    release = true;
    EXPECT_EQ(status, 1) << p.Err();
    EXPECT_EQ(p.Out(), "");
    EXPECT_EQ(LastLine(p.Err()), "quorvane: train: pass stopped by a signal");
    // The stopped pass must still have a finished row that counts at least one escalation and the
    // error the signal caused.
    EXPECT_EQ(Count("SELECT count(*) FROM training_runs WHERE finished_at IS NOT NULL AND escalated >= 1 AND "
                    "errors >= 1"),
              1)
        << p.Err();
    EXPECT_EQ(Count("SELECT count(*) FROM training_runs WHERE finished_at IS NULL"), 0);
  }
}

}  // namespace
