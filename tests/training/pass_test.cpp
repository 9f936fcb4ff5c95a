// Whole passes through the service wiring: folders of the private Dovecot,
// the review queue and every write in the test cluster, the model and the
// embedding service played by local HTTP servers of this test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "cmd/wiring/wiring.hpp"
#include "support/capture.hpp"
#include "support/dovecot.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "training_fixture.hpp"
#include "support/enums.hpp"

namespace quorvane::training {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PassTest : public qvtest::PgTest {
 protected:
  void SetUp() override {
    imap_env_ = qvtest::DovecotEnv();
    if (imap_env_.empty()) GTEST_SKIP() << "no Dovecot (run through ctest with the dovecot fixture)";
    dim_ = qvtest::EmbeddingDims;
    PgTest::SetUp();
    Migrate();
    auto v = store_->MigrateEmbeddings(ctx_);
    ASSERT_TRUE(v) << v.error().Text();
  }

  config::Config Config() {
    config::Config cfg;
    cfg.LLM.Provider = "ollama";
    cfg.LLM.Endpoint = model_.Url("/api/chat");
    cfg.LLM.Model = "llama3";
    cfg.Embed.Enabled = true;
    cfg.Embed.Provider = "local";
    cfg.Embed.Endpoint = embedder_.Url("/embed");
    cfg.Embed.Dimensions = qvtest::EmbeddingDims;
    cfg.IMAP.Accounts.push_back(qvtest::FixtureAccount(imap_env_, "QV_PASS_TEST_IMAP_PASSWORD"));
    ::setenv("QV_PASS_TEST_IMAP_PASSWORD", imap_env_["QV_TEST_IMAP_PASSWORD"].c_str(), 1);
    return cfg;
  }

  void Quarantine(const std::string& subject, const std::string& label, const std::string& sender) {
    domain::StoredMessage m;
    m.QueueID = "Q-" + std::to_string(++stored_);
    m.Recipient = "bob@example.test";
    m.Sender = sender;
    m.Subject = subject;
    m.Label = qvtest::As<quorvane::domain::Label>(label);
    m.Quarantined = true;
    m.Raw = "Subject: " + subject + "\r\n\r\nbody\r\n";
    auto id = store_->Message()->Store(ctx_, m);
    ASSERT_TRUE(id) << id.error().Text();
  }

  std::map<std::string, std::string> imap_env_;
  qvtest::FakeHttpServer model_{qvtest::ModelServer()};
  qvtest::FakeHttpServer embedder_{qvtest::EmbeddingServer()};
  int stored_ = 0;
};

TEST_F(PassTest, WritesBackReloadsAndADryRunWritesNothing) {
  Quarantine("cheap watches", "spam", "spammer@bad.example");
  Quarantine("lunch?", "ham", "friend@good.example");
  Quarantine("Maybe spam", "unknown", "who@unsure.example");
  Quarantine("zzz last", "spam", "late@bad.example");
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto trainer = cmd::NewTrainer(ctx_, store_, log, Config());
  ASSERT_TRUE(trainer) << trainer.error().Text();

  const std::vector<std::string> sources{"Junk", "Spam-Geprüft", "INBOX", "review"};
  auto st = (*trainer)->Run(ctx_, {sources, 6, false});
  ASSERT_TRUE(st) << st.error().Text();
  // INBOX scores 0 (nothing learnt yet) and "lunch?" too: reinforced. The four
  // folder spams, "Maybe spam" and "cheap watches" reach the model; "zzz last"
  // is past the cap. "Maybe spam" comes back below the confidence floor.
  EXPECT_EQ(st->Scanned, 11);
  EXPECT_EQ(st->Reinforced, 4);
  EXPECT_EQ(st->Escalated, 6);
  EXPECT_EQ(st->NewEntries, 1);
  EXPECT_EQ(st->NewSignatures, 5);
  EXPECT_EQ(st->Errors, 4);  // folder samples have no sender: their entries are refused
  EXPECT_EQ(st->Provider, "ollama");

  auto entries = store_->Reputation()->List(ctx_, {});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].SubjectType, "address");
  EXPECT_EQ((*entries)[0].SubjectValue, "spammer@bad.example");
  EXPECT_EQ((*entries)[0].Verdict, "deny");
  EXPECT_EQ((*entries)[0].Scope.Kind, "global");
  EXPECT_EQ((*entries)[0].Source, "llm");
  EXPECT_DOUBLE_EQ((*entries)[0].Confidence, 0.9);

  auto sigs = store_->Signature()->List(ctx_);
  ASSERT_TRUE(sigs);
  std::vector<std::string> names;
  for (const auto& s : *sigs) {
    names.push_back(s.Name);
    EXPECT_EQ(s.Source, "llm");
    EXPECT_TRUE(s.Enabled);
  }
  // The proposal that does not compile never reaches the table.
  EXPECT_THAT(names, ElementsAre("notice", "pills", "prize", "rabatt", "watches"));
  EXPECT_EQ(Count("SELECT count(*) FROM spam_embeddings WHERE label = 'spam'"), 5);

  auto runs = store_->Training()->ListRuns(ctx_, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Source, "Junk,Spam-Geprüft,INBOX,review");
  EXPECT_EQ((*runs)[0].Stats.Scanned, 11);
  EXPECT_EQ((*runs)[0].Stats.NewSignatures, 5);

  // What reached the model was pseudonymized: no real sender address.
  for (const auto& body : qvtest::RequestBodies(model_)) {
    EXPECT_EQ(body.find("spammer@bad.example"), std::string::npos);
    EXPECT_EQ(body.find("who@unsure.example"), std::string::npos);
  }

  // The trainer's classifier was reloaded: the folder spams now score high on
  // their new signatures and are reinforced. A dry run writes nothing.
  const size_t model_calls = model_.Requests().size();
  const int64_t pseudonyms = Count("SELECT count(*) FROM pseudonym_maps");
  auto dry = (*trainer)->Run(ctx_, {sources, 6, true});
  ASSERT_TRUE(dry) << dry.error().Text();
  EXPECT_EQ(dry->Scanned, 11);
  EXPECT_EQ(dry->Reinforced, 9);
  EXPECT_EQ(dry->Escalated, 2);  // "Maybe spam" (unknown label) and "zzz last"
  EXPECT_EQ(model_.Requests().size(), model_calls + 2);
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM signatures"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM spam_embeddings"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM training_runs"), 1);
  EXPECT_GE(Count("SELECT count(*) FROM pseudonym_maps"), pseudonyms);
  EXPECT_THAT(qvtest::FlaggedMaildirFiles(imap_env_), IsEmpty());
}

TEST_F(PassTest, DialFailureFinishesTheRunRecord) {
  auto cfg = Config();
  ::setenv("QV_PASS_TEST_IMAP_PASSWORD", "wrong", 1);
  Quarantine("cheap watches", "spam", "spammer@bad.example");
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto trainer = cmd::NewTrainer(ctx_, store_, log, cfg);
  ASSERT_TRUE(trainer) << trainer.error().Text();
  auto st = (*trainer)->Run(ctx_, {{"review", "INBOX"}, 5, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "imap dial: imapx: login trainer: NO [AUTHENTICATIONFAILED] Authentication failed.");
  auto runs = store_->Training()->ListRuns(ctx_, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Stats.Errors, 1);
  EXPECT_EQ((*runs)[0].Stats.Scanned, 0);
  EXPECT_TRUE(model_.Requests().empty());
}

}  // namespace
}  // namespace quorvane::training
