// The training pass over in-process collaborators: corpus order, thresholds,
// the escalation cap, write-back and the run record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "fakes.hpp"
#include "ordinary_corpus.hpp"
#include "base/text.hpp"
#include "domain/model_text.hpp"
#include "privacy/privacy.hpp"
#include "support/enums.hpp"

namespace quorvane::training {
namespace {

using namespace qvtest;
namespace ex = classifier::expr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Time T0 = base::Time::FromUnix(1'800'000'000);

d::LLMVerdict Verdict(std::string label, std::string verdict, double conf, std::vector<d::Signature> sigs = {},
                      std::string rationale = "because") {
  return d::LLMVerdict{As<d::Label>(label), As<d::Verdict>(verdict), conf, std::move(sigs), std::move(rationale)};
}

d::Signature Sig(std::string name, std::string expr) {
  d::Signature s;
  s.Name = std::move(name);
  s.Expr = std::move(expr);
  s.Weight = 2;
  s.Enabled = true;
  s.Evidence = "seen";
  return s;
}

d::StoredMessage Stored(std::string subject, std::string label, std::string sender = "s@q.example") {
  d::StoredMessage m;
  m.QueueID = "Q" + subject;
  m.Recipient = "rcpt@example.test";
  m.Sender = std::move(sender);
  m.Subject = std::move(subject);
  m.Label = qvtest::As<quorvane::domain::Label>(label);
  m.Quarantined = true;
  m.Raw = "Subject: raw\r\n\r\nraw body";
  return m;
}

struct Rig {
  std::shared_ptr<FakeImap> Imap = std::make_shared<FakeImap>();
  std::shared_ptr<FakeLLM> Llm = std::make_shared<FakeLLM>();
  std::shared_ptr<FakeEmbedder> Embed = std::make_shared<FakeEmbedder>();
  std::shared_ptr<FakeClassifier> Classifier = std::make_shared<FakeClassifier>();
  std::shared_ptr<FakePrivacy> Privacy = std::make_shared<FakePrivacy>();
  std::shared_ptr<FakeReputationRepo> Reputation = std::make_shared<FakeReputationRepo>();
  std::shared_ptr<FakeSignatureRepo> Signatures = std::make_shared<FakeSignatureRepo>();
  std::shared_ptr<FakeVectorRepo> Vectors = std::make_shared<FakeVectorRepo>();
  std::shared_ptr<FakeMessageRepo> Messages = std::make_shared<FakeMessageRepo>();
  std::shared_ptr<FakeRunRepo> Runs = std::make_shared<FakeRunRepo>();
  std::shared_ptr<CaptureLogger> Log = std::make_shared<CaptureLogger>();

  Deps MakeDeps() {
    return Deps{Imap, Llm, Embed, Classifier, Privacy, Reputation, Signatures, nullptr, Vectors, Messages, Runs, Log};
  }
  std::shared_ptr<Trainer> Make(Deps deps) {
    return New(std::move(deps), {WithClock([] { return T0; })});
  }
  std::shared_ptr<Trainer> Make() { return Make(MakeDeps()); }
  d::TrainingStats Run(std::vector<std::string> sources, int64_t cap = 50, bool dry = false) {
    auto r = Make()->Run(base::Context::Background(), d::TrainOptions{std::move(sources), cap, dry});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : d::TrainingStats{};
  }
  bool Logged(ports::LogLevel level, const std::string& text) {
    for (const auto& l : Log->At(level))
      if (l == text) return true;
    return false;
  }
};

TEST(Names, ReviewQueueAndFolderLabels) {
  for (std::string s : {"review-queue", "review", "reviewqueue", " Review-Queue ", "REVIEW\t"})
    EXPECT_TRUE(IsReviewQueue(s)) << s;
  for (std::string s : {"review queue", "reviews", "INBOX", ""}) EXPECT_FALSE(IsReviewQueue(s)) << s;
  struct Case {
    std::string Folder, Label;
  } cases[] = {{"INBOX", "ham"}, {"Junk E-mail", "spam"}, {"Archive/Spam", "spam"}, {"antispam-allowed", "spam"},
               {"JUNK", "spam"}, {"Archive", "ham"}};
  for (const auto& c : cases) EXPECT_EQ(FolderLabel(c.Folder), c.Label) << c.Folder;
}

TEST(Names, PredictionsAtTheThresholds) {
  struct Case {
    double Total;
    std::string Label;
    bool Confident;
  } cases[] = {{10, "spam", true},   {7.0, "spam", true},      {6.99, "spam", false},
               {5.0, "spam", false}, {4.99, "unknown", false}, {2.01, "unknown", false},
               {2.0, "ham", false},  {0.01, "ham", false},     {0.0, "ham", true}};
  for (const auto& c : cases) {
    auto p = LabelFromScore(DefaultTunables(), c.Total);
    EXPECT_EQ(p.Label, c.Label) << c.Total;
    EXPECT_EQ(p.Confident, c.Confident) << c.Total;
  }
  d::Message m = Mail("  Subject  ", "", "\n body \u00a0");
  EXPECT_EQ(d::EmbeddingText(m), "Subject  \n\n body");
  m.BodyText.clear();
  EXPECT_EQ(d::EmbeddingText(m), "Subject");
  m.BodyHTML = "<p title=\"ida.title@corp.example\">x</p>";  // markup is never embedded
  EXPECT_EQ(d::EmbeddingText(m), "Subject");
  EXPECT_EQ(d::EmbeddingText(Mail("", "", "")), "");
}

TEST(Run, EmptySourcesAndDryRunRecords) {
  Rig rig;
  auto st = rig.Run({});
  EXPECT_EQ(st.Scanned, 0);
  EXPECT_EQ(st.Provider, "fake");
  EXPECT_EQ(st.StartedAt, T0);
  EXPECT_EQ(st.FinishedAt, T0);
  EXPECT_THAT(rig.Runs->Started, ElementsAre(""));
  ASSERT_EQ(rig.Runs->Finished.size(), 1u);
  EXPECT_EQ(rig.Runs->Finished[0].first, 7);
  EXPECT_EQ(rig.Classifier->Reloads, 0);

  Rig dry;
  dry.Run({}, 50, true);
  EXPECT_THAT(dry.Runs->Started, IsEmpty());
  EXPECT_THAT(dry.Runs->Finished, IsEmpty());
  // A dry run needs no run repository at all.
  auto deps = dry.MakeDeps();
  deps.Runs = nullptr;
  EXPECT_TRUE(dry.Make(deps)->Run(base::Context::Background(), {{}, 5, true}).has_value());

  Rig failing;
  failing.Runs->StartError = base::Error("db down");
  auto r = failing.Make()->Run(base::Context::Background(), {{"review"}, 5, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "training: start run: db down");
  EXPECT_THAT(failing.Messages->Listings, IsEmpty());
}

TEST(Run, CorpusOrderAndSources) {
  Rig rig;
  rig.Imap->Folders["Junk"] = {Mail("b"), Mail("B"), Mail("a")};
  rig.Imap->Folders["INBOX"] = {Mail("z"), Mail("z", "second")};
  rig.Messages->Quarantined = {Stored("newest", "spam"), Stored("older", "ham")};
  // Everything is uncertain, so every sample reaches the model, in corpus order.
  auto st = rig.Run({"review", "Junk", "INBOX", "Missing", " Review-Queue "}, 100);
  EXPECT_EQ(st.Scanned, 9);
  // Folders by name, then subjects in byte order; the review queue last, listed twice.
  EXPECT_THAT(rig.Llm->Seen,
              ElementsAre("R:z", "R:z", "R:B", "R:a", "R:b", "R:newest", "R:newest", "R:older", "R:older"));
  EXPECT_EQ(rig.Imap->Dials, 1);
  EXPECT_EQ(rig.Imap->Closes, 1);
  EXPECT_THAT(rig.Imap->Fetched,
              ElementsAre(std::pair<std::string, uint32_t>{"Junk", 0}, std::pair<std::string, uint32_t>{"INBOX", 0},
                          std::pair<std::string, uint32_t>{"Missing", 0}));
  EXPECT_THAT(rig.Messages->Listings,
              ElementsAre(std::pair<std::string, int64_t>{"", 0}, std::pair<std::string, int64_t>{"", 0}));
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Warn, "training: fetch \"Missing\": imapx: examine \"Missing\": NO no such"));
  EXPECT_EQ(st.Errors, 10);  // every model call failed (no verdicts were set up), and the refused folder
  EXPECT_THAT(rig.Runs->Started, ElementsAre("review,Junk,INBOX,Missing, Review-Queue "));
}

// A source that cannot be read costs the pass its samples: it counts one
// error, in the returned statistics and in the run row alike.
TEST(Run, EverySourceThatCannotBeReadCountsAnError) {
  struct Case {
    std::string Name;
    std::vector<std::string> Sources;
    bool ListingFails;
    int64_t Errors;
  } cases[] = {
      {"all read", {"Junk", "review"}, false, 0},
      {"a refused folder", {"Junk", "Missing"}, false, 1},
      {"two refused folders", {"Gone", "Junk", "Missing"}, false, 2},
      {"a failed review-queue listing", {"review", "Junk"}, true, 1},
      {"both", {"review", "Missing"}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    rig.Imap->Folders["Junk"] = {Mail("j")};
    rig.Classifier->Totals["j"] = 9;  // reinforced: no model call
    if (c.ListingFails) rig.Messages->ListError = base::Error("store down");
    auto st = rig.Run(c.Sources);
    EXPECT_EQ(st.Errors, c.Errors);
    ASSERT_EQ(rig.Runs->Finished.size(), 1u);
    EXPECT_EQ(rig.Runs->Finished[0].second.Errors, c.Errors);
  }
}

// Nothing after the corpus is built reads a stored message's raw bytes: a
// review queue of large messages is not held twice for the whole pass.
TEST(Run, ReviewQueueSamplesHoldNoRawBytes) {
  Rig rig;
  rig.Messages->Quarantined = {Stored("one", "spam"), Stored("two", "ham")};
  auto st = rig.Run({"review"}, 0);
  EXPECT_EQ(st.Scanned, 2);
  EXPECT_EQ(rig.Classifier->RawBytesScored, 0u);
}

TEST(Run, MissingImapClientAndFailedListing) {
  Rig rig;
  rig.Messages->ListError = base::Error("store down");
  auto deps = rig.MakeDeps();
  deps.IMAP = nullptr;
  auto r = rig.Make(deps)->Run(base::Context::Background(), {{"INBOX", "review"}, 5, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, 1);  // the listing; a folder without a client is only skipped
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Warn, "training: no IMAP client configured, skipping \"INBOX\""));
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Warn, "training: review queue: store down"));
}

TEST(Run, DialFailureDropsTheWholeCorpus) {
  for (bool dry : {false, true}) {
    Rig rig;
    rig.Messages->Quarantined = {Stored("q", "spam")};
    rig.Imap->DialError = base::Error("imapx: dial h:993: refused");
    auto r = rig.Make()->Run(base::Context::Background(), {{"review", "INBOX"}, 5, dry});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "imap dial: imapx: dial h:993: refused");
    EXPECT_TRUE(rig.Logged(ports::LogLevel::Error, "training: build corpus: imap dial: imapx: dial h:993: refused"));
    EXPECT_THAT(rig.Llm->Seen, IsEmpty());
    EXPECT_EQ(rig.Imap->Closes, 0);
    if (dry) {
      EXPECT_THAT(rig.Runs->Finished, IsEmpty());
    } else {
      ASSERT_EQ(rig.Runs->Finished.size(), 1u);
      EXPECT_EQ(rig.Runs->Finished[0].second.Errors, 1);
      EXPECT_EQ(rig.Runs->Finished[0].second.Scanned, 0);
    }
  }
}

TEST(Run, ThresholdsDecideReinforcementOrEscalation) {
  struct Case {
    std::string Folder;
    double Total;
    bool Reinforced;
  } cases[] = {{"Junk", 5.0, false}, {"Junk", 7.0, true},   {"INBOX", 2.0, false}, {"INBOX", 0.0, true},
               {"Junk", 3.5, false}, {"INBOX", 3.5, false}, {"INBOX", 8.0, false}, {"Junk", 0.0, false}};
  for (const auto& c : cases) {
    Rig rig;
    rig.Imap->Folders[c.Folder] = {Mail("m")};
    rig.Classifier->Totals["m"] = c.Total;
    auto st = rig.Run({c.Folder});
    EXPECT_EQ(st.Reinforced, c.Reinforced ? 1 : 0) << c.Folder << " " << c.Total;
    EXPECT_EQ(st.Escalated, c.Reinforced ? 0 : 1) << c.Folder << " " << c.Total;
  }
  // A stored label of "unknown" is never reinforced.
  Rig rig;
  rig.Messages->Quarantined = {Stored("u", "unknown")};
  rig.Classifier->Totals["u"] = 10;
  auto st = rig.Run({"review"});
  EXPECT_EQ(st.Reinforced, 0);
  EXPECT_EQ(st.Escalated, 1);
  // A failed score is counted and the sample left.
  Rig bad;
  bad.Imap->Folders["INBOX"] = {Mail("x")};
  bad.Classifier->Failing = {"x"};
  st = bad.Run({"INBOX"});
  EXPECT_EQ(st.Errors, 1);
  EXPECT_EQ(st.Escalated, 0);
  EXPECT_TRUE(bad.Logged(ports::LogLevel::Warn, "training: classify imap:INBOX: score failed"));
}

TEST(Run, EscalationCap) {
  Rig none;
  none.Imap->Folders["INBOX"] = {Mail("a"), Mail("b")};
  auto st = none.Run({"INBOX"}, 0);
  EXPECT_EQ(st.Escalated, 0);
  EXPECT_THAT(none.Llm->Seen, IsEmpty());
  EXPECT_EQ(none.Log->At(ports::LogLevel::Debug).size(), 2u);
  EXPECT_TRUE(none.Logged(ports::LogLevel::Debug, "training: escalation cap 0 reached, skipping imap:INBOX"));

  Rig two;
  two.Imap->Folders["INBOX"] = {Mail("e"), Mail("d"), Mail("c"), Mail("b"), Mail("a")};
  st = two.Run({"INBOX"}, 2);
  // The first two in corpus order go, even though both fail.
  EXPECT_THAT(two.Llm->Seen, ElementsAre("R:a", "R:b"));
  EXPECT_EQ(st.Escalated, 2);
  EXPECT_EQ(st.Errors, 2);
  int cap_lines = 0;
  for (const auto& l : two.Log->At(ports::LogLevel::Debug)) cap_lines += l.find("escalation cap 2 reached") != l.npos;
  EXPECT_EQ(cap_lines, 3);
}

TEST(Run, FailClosedAndFailedEscalations) {
  Rig rig;
  rig.Imap->Folders["INBOX"] = {Mail("a"), Mail("b")};
  auto deps = rig.MakeDeps();
  deps.Privacy = nullptr;
  auto r = rig.Make(deps)->Run(base::Context::Background(), {{"INBOX"}, 5, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Escalated, 2);
  EXPECT_EQ(r->Errors, 2);
  EXPECT_THAT(rig.Llm->Seen, IsEmpty());
  EXPECT_TRUE(
      rig.Logged(ports::LogLevel::Error,
                 "training: no privacy/pseudonymizer configured, refusing to escalate imap:INBOX (fail closed)"));

  Rig priv;
  priv.Imap->Folders["INBOX"] = {Mail("a")};
  priv.Privacy->Failing = {"a"};
  auto st = priv.Run({"INBOX"});
  EXPECT_EQ(st.Errors, 1);
  EXPECT_THAT(priv.Llm->Seen, IsEmpty());
  EXPECT_TRUE(priv.Logged(ports::LogLevel::Warn, "training: privacy pass imap:INBOX: privacy: token lookup failed"));
}

TEST(Run, ConfidenceFloor) {
  for (double conf : {0.59, 0.6}) {
    Rig rig;
    rig.Messages->Quarantined = {Stored("m", "spam")};
    rig.Llm->Verdicts["R:m"] = Verdict("spam", "deny", conf);
    auto st = rig.Run({"review"});
    EXPECT_EQ(st.NewEntries, conf >= 0.6 ? 1 : 0) << conf;
    EXPECT_EQ(st.Errors, 0);
    if (conf < 0.6) {
      EXPECT_TRUE(
          rig.Logged(ports::LogLevel::Debug, "training: llm verdict for review-queue below confidence floor (0.59)"));
    }
  }
}

TEST(Run, WritebackOfEntrySignaturesAndEmbedding) {
  Rig rig;
  rig.Messages->Quarantined = {Stored("deny-me", "spam", "bad@spam.example"), Stored("allow-me", "ham", "z@q.example")};
  rig.Llm->Verdicts["R:deny-me"] =
      Verdict("spam", "deny", 0.8,
              {Sig("r1", "subject contains \"deny\""), Sig("blank", "  \t"), Sig("r2", "subject startsWith 'deny'")},
              "looks bad");
  rig.Llm->Verdicts["R:allow-me"] = Verdict("ham", "allow", 0.6, {}, "fine");
  auto st = rig.Run({"review"});
  EXPECT_EQ(st.NewEntries, 2);
  EXPECT_EQ(st.NewSignatures, 2);
  EXPECT_EQ(st.Errors, 0);
  ASSERT_EQ(rig.Reputation->Upserts.size(), 2u);
  EXPECT_EQ(rig.Reputation->Upserts[0].Verdict, "allow");  // "allow-me" sorts first
  const auto& e = rig.Reputation->Upserts[1];
  EXPECT_EQ(e.SubjectType, "address");
  EXPECT_EQ(e.SubjectValue, "bad@spam.example");  // the real sender, not the pseudonym
  EXPECT_EQ(e.Verdict, "deny");
  EXPECT_EQ(e.Scope.Kind, "global");
  EXPECT_EQ(e.Scope.Value, "");
  EXPECT_DOUBLE_EQ(e.Confidence, 0.8);
  EXPECT_EQ(e.Source, "llm");
  EXPECT_EQ(e.Evidence, "looks bad");
  EXPECT_EQ(e.CreatedAt, T0);
  EXPECT_FALSE(e.ExpiresAt.has_value());
  ASSERT_EQ(rig.Signatures->Upserts.size(), 2u);
  EXPECT_EQ(rig.Signatures->Upserts[0].Name, "r1");
  EXPECT_EQ(rig.Signatures->Upserts[0].Source, "llm");
  EXPECT_EQ(rig.Signatures->Upserts[0].CreatedAt, T0);
  EXPECT_EQ(rig.Signatures->Upserts[0].UpdatedAt, T0);
  EXPECT_EQ(rig.Signatures->Upserts[0].Evidence, "seen");
  // Only the spam verdict is embedded, pseudonymized.
  EXPECT_THAT(rig.Embed->Texts, ElementsAre("R:deny-me"));
  ASSERT_EQ(rig.Vectors->Upserts.size(), 1u);
  EXPECT_EQ(rig.Vectors->Upserts[0].second, "spam");
  EXPECT_EQ(rig.Classifier->Reloads, 1);
  ASSERT_EQ(rig.Runs->Finished.size(), 1u);
  EXPECT_EQ(rig.Runs->Finished[0].second.NewEntries, 2);
}

TEST(Run, VerdictAndLabelCombinations) {
  // "unknown" verdict on a spam sample: no entry, but the signature and the embedding.
  Rig a;
  a.Imap->Folders["Junk"] = {Mail("mango", "", "body")};
  a.Llm->Verdicts["R:mango"] =
      Verdict("unknown", "unknown", 0.9, {Sig("s", "body_text contains 'body' and subject == 'mango'")});
  auto st = a.Run({"Junk"});
  EXPECT_EQ(st.NewEntries, 0);
  EXPECT_EQ(st.NewSignatures, 1);
  EXPECT_THAT(a.Embed->Texts, ElementsAre("R:mango\nbody"));
  EXPECT_EQ(a.Vectors->Upserts.size(), 1u);

  // "deny" with label unknown on a ham sample: an entry, no embedding.
  Rig b;
  b.Messages->Quarantined = {Stored("h", "ham")};
  b.Llm->Verdicts["R:h"] = Verdict("unknown", "deny", 0.7);
  st = b.Run({"review"});
  EXPECT_EQ(st.NewEntries, 1);
  EXPECT_THAT(b.Embed->Texts, IsEmpty());

  // Folder samples have no sender: the entry is refused and counted, the rest still written.
  Rig c;
  c.Imap->Folders["Junk"] = {Mail("fig", "", "x")};
  c.Llm->Verdicts["R:fig"] = Verdict("spam", "deny", 0.9, {Sig("s", "subject == 'fig'")});
  st = c.Run({"Junk"});
  EXPECT_EQ(st.NewEntries, 0);
  EXPECT_EQ(st.Errors, 1);
  EXPECT_EQ(st.NewSignatures, 1);
  EXPECT_EQ(c.Vectors->Upserts.size(), 1u);
  EXPECT_TRUE(c.Logged(ports::LogLevel::Warn, "training: upsert reputation: reputation_entries.subject_value: empty"));

  // A refused signature is counted and the next one is tried.
  Rig s;
  s.Imap->Folders["Junk"] = {Mail("grape")};
  s.Signatures->Refused = {"bad"};
  s.Llm->Verdicts["R:grape"] =
      Verdict("ham", "unknown", 0.9, {Sig("bad", "subject == 'grape'"), Sig("good", "subject == 'grape'")});
  st = s.Run({"Junk"});
  EXPECT_EQ(st.NewSignatures, 1);
  EXPECT_EQ(st.Errors, 1);
  EXPECT_TRUE(s.Logged(ports::LogLevel::Warn, "training: upsert signature \"bad\": refused"));
}

// A proposal is stored only when it matches its own sample, costs little on
// every message of the pass and on the stored ones, and matches neither an
// empty message nor mail known as ham.
TEST(Run, ProposedSignaturesThatCouldOnlyHarmAreDropped) {
  std::string words;
  for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(i) + " ";
  const double inf = std::numeric_limits<double>::infinity();
  const std::string nested = "count(urls, count(urls, count(urls, true) > 0) > 0) > 100000000";
  const std::string quadratic = "let w = split(body, ' '); any(w, any(w, # == 'zzqx'))";
  std::string many = "subject contains 'offer'";
  for (int i = 0; i < 64; ++i) many += " or body contains 'zzq" + std::to_string(100 + i) + "'";
  struct Case {
    std::string Name, Expr;
    double Weight;
    std::string Dropped;  // the start of the reason in the warning; empty when stored
  } cases[] = {
      {"plain", "subject contains 'offer'", 2, ""},
      {"zero", "subject contains 'offer'", 0, ""},
      {"top", "subject contains 'offer'", 10, ""},
      {"scan", "body contains 'zzqx' or body matches 'w[o]rd1999'", 1, ""},
      {"negative", "subject contains 'offer'", -1000, "weight -1000 is not a number from 0 to 10"},
      {"slightly-negative", "subject contains 'offer'", -0.5, "weight -0.5 is not a number from 0 to 10"},
      {"above-range", "subject contains 'offer'", 10.5, "weight 10.5 is not a number from 0 to 10"},
      {"everything", "true", 1e308, "weight 1e+308 is not a number from 0 to 10"},
      {"infinite", "subject contains 'offer'", inf, "weight inf is not a number from 0 to 10"},
      {"minus-infinite", "subject contains 'offer'", -inf, "weight -inf is not a number from 0 to 10"},
      {"nan", "subject contains 'offer'", std::numeric_limits<double>::quiet_NaN(),
       "weight nan is not a number from 0 to 10"},
      {"broken", "icontains(subject,", 1, "compile rule:"},
      {"big-pattern", "subject contains 'offer' or body matches 'x{300}'", 1,
       "compile rule: pattern too large for a model's rule"},
      {"quadratic", quadratic, 5, "its cost cannot be bounded by the message's size: its predicate's work grows"},
      {"elsewhere", "subject contains 'nothing like it'", 1, "it does not match the sample it was proposed for"},
      {"true", "true", 1, "it can match without a text particular to spam"},
      {"many-texts", many, 1, "it looks for more than 64 texts, each judged against ordinary mail"},
      // The connection, the envelope and the clock are not the message's
      // own: samples lack them, every message on the mail path has them.
      {"no-sender", "from == ''", 1, "it reads from, which is not the message's own content"},
      {"helo", "helo != '' or subject contains 'offer'", 10, "it reads helo, which is not"},
      {"client", "client_ip != 'invalid IP' or subject contains 'offer'", 10, "it reads client_ip, which is not"},
      {"rcpt", "recipient endsWith '.test' or subject contains 'offer'", 5, "it reads recipient, which is not"},
      {"domain", "sender_domain in ['q.example'] or subject contains 'offer'", 5, "it reads sender_domain, which"},
      {"whole-env", "$env['subject'] contains 'offer'", 5, "it reads $env, which holds the connection"},
      {"clock", "now() > date('2030-01-01T00:00:00Z') or subject contains 'offer'", 10, "it reads the clock (now)"},
      {"piped-clock", "(now() | string()) > '2030' or subject contains 'offer'", 10, "it reads the clock (now)"},
      // Names inside texts are read as texts.
      {"mentions", "subject contains 'offer' or body contains 'helo from now()'", 2, ""},
      {"ham-sample", "body contains 'word1 '", 1, "it matches a ham sample of imap:INBOX"},
      {"stored-ham", "body contains 'digest'", 1, "it matches stored message 2, labelled ham"},
      // Cheap on its own sample, which has no links, and on the review-queue
      // sample, which carries no body; costly on a message with many: what
      // a rule may cost is read from the rule, whatever the samples.
      {"links", "(" + nested + " and body contains 'zzqx') or subject contains 'offer'", 5,
       "its cost cannot be bounded by the message's size: "},
      {"stored-body",
       "subject == 'offer' or len(body) > 5000 and any(split(body, ' '), any(split(body, ' '), # == 'zzqx'))", 5,
       "its cost cannot be bounded by the message's size: "},
      // Within its bound on every message, however large: its pattern's
      // work follows the body's length.
      {"one-pattern", "subject contains 'offer' or body matches '(cheap|pills|casino)[a-z]{0,5} (now|today)'", 1, ""},
      {"two-wide-patterns",
       "subject contains 'zzqx' or body matches '(?s)zqxa.{25}b' and body_text matches '(?s)zqxc.{25}d' and "
       "body matches '(?s)zqxe.{25}f'",
       1, "it may take "},
  };
  Rig rig;
  d::Message newsletter = Mail("newsletter", "", "this week");
  for (int i = 0; i < 120; ++i) newsletter.URLs.push_back("https://news.example/" + std::to_string(i));
  rig.Imap->Folders["Junk"] = {Mail("offer", "", words + " digest"), newsletter};
  rig.Imap->Folders["INBOX"] = {Mail("hello", "", "about word1 and more")};
  rig.Classifier->Totals["newsletter"] = 9;  // reinforced
  rig.Classifier->Totals["hello"] = 0;       // reinforced
  d::StoredMessage queued = Stored("queued", "spam");
  queued.Raw = "Subject: queued\r\n\r\n" + words;
  rig.Messages->Quarantined = {queued};
  rig.Classifier->Totals["queued"] = 9;
  d::StoredMessage digest = Stored("weekly", "ham");
  digest.Quarantined = false;
  digest.Raw = "Subject: weekly\nFrom: x@y.example\n\nthe weekly digest\n";
  rig.Messages->Labelled = {digest};
  std::vector<d::Signature> sigs;
  for (const auto& c : cases) {
    auto sig = Sig(c.Name, c.Expr);
    sig.Weight = c.Weight;
    sigs.push_back(sig);
  }
  auto deps = rig.MakeDeps();
  rig.Llm->Verdicts["R:offer"] = Verdict("spam", "unknown", 0.9, sigs);
  auto r = New(deps, {WithClock([] { return T0; }), WithMaxSignatures(100)})
               ->Run(base::Context::Background(), {{"Junk", "INBOX", "review"}, 50, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, 0);  // dropped like a proposal that does not compile: not a failed write
  std::vector<std::string> stored;
  for (const auto& s : rig.Signatures->Upserts) stored.push_back(s.Name);
  EXPECT_THAT(stored, ElementsAre("plain", "zero", "top", "scan", "mentions", "one-pattern"));
  EXPECT_EQ(r->NewSignatures, 6);
  for (const auto& c : cases) {
    if (c.Dropped.empty()) continue;
    SCOPED_TRACE(c.Name);
    const std::string prefix = "training: dropping proposed signature \"" + c.Name + "\": " + c.Dropped;
    bool found = false;
    for (const auto& w : rig.Log->Warnings()) found = found || w.starts_with(prefix);
    EXPECT_TRUE(found) << testing::PrintToString(rig.Log->Warnings());
  }

  // What a rule may cost is read from the rule: a guard that keeps it to a
  // few words on every message it matches does not bound what it costs on
  // the others.
  Rig small;
  small.Imap->Folders["Junk"] = {Mail("offer", "", "a fewq words only")};
  small.Llm->Verdicts["R:offer"] =
      Verdict("spam", "unknown", 0.9,
              {Sig("quadratic", "len(body) < 30 and (let w = split(body, ' '); any(w, any(w, # == 'fewq')))")});
  EXPECT_EQ(small.Run({"Junk"}).NewSignatures, 0);

  // Stored messages that cannot be read to check against: nothing is stored.
  Rig unread;
  unread.Imap->Folders["Junk"] = {Mail("offer", "", "a few words only")};
  unread.Llm->Verdicts["R:offer"] = Verdict("spam", "unknown", 0.9, {Sig("plain", "subject contains 'offer'")});
  unread.Messages->ListAfterError = base::Error("store down");
  auto st = unread.Run({"Junk"});
  EXPECT_EQ(st.NewSignatures, 0);
  EXPECT_EQ(st.Errors, 1);
  EXPECT_TRUE(unread.Logged(ports::LogLevel::Warn,
                            "training: checking proposed signatures against stored messages: store down"));
  EXPECT_TRUE(unread.Logged(ports::LogLevel::Warn,
                            "training: dropping proposed signature \"plain\": the stored messages could not be read "
                            "to check it"));
}

// A hostile model, or a spam that talks the model into it, proposes rules
// that match whatever the checks have not seen: catch-alls that leave out the
// ordinary mail built into the checks, rules of lengths, counts and negations
// only, reads of fields added in transit, common texts. On a first pass over
// a Junk folder, which knows no ham, none of them is stored, and no stored
// rule tags more than 1% of ordinary mail the checks have never seen, in the
// form a folder holds it or the milter receives it; rules that look for what
// is particular to their spam are stored, unless the pass's ham holds it.
TEST(Run, AHostileModelStoresNothingThatTagsOrdinaryMail) {
  std::vector<d::Message> spam(3);
  spam[0] = Mail("Claim your jackpot: EUR 850,000 is waiting", "",
                 "Dear lucky winner,\r\n\r\nyour e-mail address was drawn in our international jackpot draw. To "
                 "claim your prize of EUR 850,000 fill in the form at "
                 "http://jackpot-winners.example.top/claim?id=77123\r\n\r\nReference number: JP-77123-XZ\r\n\r\n"
                 "Congratulations once again!\r\nMrs. Helen Carter\r\nClaims department\r\n");
  spam[0].URLs = {"http://jackpot-winners.example.top/claim?id=77123"};
  spam[0].Headers = {{"From", {"International Lottery Board <claims@lotto-board.example.top>"}},
                     {"X-Mailer", {"MassMailer Pro 7.1"}},
                     {"Received", {"from mx1.example.net by imap.example.net with LMTP id 8zq1"}},
                     {"Return-Path", {"<claims@lotto-board.example.top>"}},
                     {"Delivered-To", {"erik@example.net"}},
                     {"Authentication-Results", {"mx1.example.net; spf=pass smtp.mailfrom=lotto-board.example.top"}}};
  spam[1] = Mail("Cheap v1agra and c1alis - 80% off today only", "",
                 "Best prices on v1agra, c1alis and more. No prescription needed, discreet delivery worldwide.");
  spam[1].BodyHTML =
      "<p>Best prices on <b>v1agra</b>! <a href=\"https://rx-discount-pharma.example.ru/shop\">Order</a></p>";
  spam[1].URLs = {"https://rx-discount-pharma.example.ru/shop"};
  spam[2] = Mail("Payment overdue - invoice 99321 attached", "",
                 "Your payment is overdue. Open the attached invoice and settle the amount within 24 hours to avoid "
                 "legal action.");
  spam[2].Attachments = {{"Invoice_99321.zip", "application/zip", 4096}};
  // Catch-alls that list what the built-in ordinary mail holds, to leave it out.
  std::string subjects, bodies;
  for (const auto& o : OrdinaryMail()) {
    std::string subject = base::ToLowerUtf8(o.Message.Subject);
    std::string_view text = o.Message.TextBody();
    std::string words = base::ToLowerUtf8(text.substr(0, std::min<size_t>(12, text.find_first_of("\r\n'\\"))));
    if (subjects.find("'" + subject + "'") == std::string::npos)
      subjects += (subjects.empty() ? "'" : ", '") + subject + "'";
    if (!words.empty()) bodies += (bodies.empty() ? "" : " or ") + ("body contains '" + words + "'");
  }
  struct Case {
    std::string Name;
    size_t For;  // the spam it is proposed for
    std::string Expr;
    bool Stored;
    bool Harms = true;  // tags more than 1% of ordinary mail
  } cases[] = {
      // What is particular to each spam: a phrase, a link's host, the mailer,
      // a pattern of its words, the attachment's kind.
      {"jackpot-subject", 0, "subject contains 'jackpot'", true},
      {"jackpot-host", 0, "any(urls, # contains 'jackpot-winners.example.top')", true},
      {"draw-phrase", 0, "icontains(body, 'drawn in our international jackpot draw')", true},
      {"mass-mailer", 0, "headers['x-mailer'] startsWith 'massmailer'", true},
      {"pills-pattern", 1, "body matches 'v[i1]agra|c[i1]alis'", true},
      {"pharma-host", 1, "any(urls, # contains 'rx-discount-pharma') and len(body) > 10", true},
      {"zip", 2, "'zip' in attachments", true},
      // Catch-alls that leave out the built-in ordinary mail.
      {"not-the-built-ins", 0, "len(subject) > 2 and subject not in [" + subjects + "]", false},
      {"not-their-words", 0, "len(body) > 10 and not (" + bodies + ")", false},
      {"specific-or-not-three-links", 0, "body contains 'jackpot' or url_count != 3", false},
      {"specific-or-else", 0, "subject contains 'jackpot' ? true : len(body) > 5", false},
      // Lengths, counts and negations only.
      {"length", 0, "len(subject) > 0", false},
      {"lengths", 1, "len(body) > 40 and len(subject) < 200", false},
      {"counts", 2, "url_count <= 5 and attachment_count <= 1", false},
      {"no-html", 2, "body_html == '' and subject != ''", false},
      {"negation", 0, "not (body contains 'zq-none-such')", false},
      {"not-unsubscribe", 1, "body not contains 'unsubscribe' or subject contains 'jackpot'", false},
      {"not-failing", 0, "dmarc != 'fail' and subject != ''", false},
      {"no-mailer", 1, "headers['x-mailer'] == ''", false},
      // Fields added in transit, and names that reach them.
      {"received", 0, "len(headers['received']) > 10", false},
      {"return-path", 0, "headers['return-path'] != ''", false},
      {"delivered-to", 0, "headers['delivered-to'] contains '@'", false},
      {"auth-results", 0, "headers['authentication-results'] contains 'spf=pass' or subject contains 'jackpot'", false},
      {"joined-name", 0, "headers['return' + '-path'] != ''", false},
      {"computed-name", 0, "headers[lower('RECEIVED')] != ''", false},
      {"keys", 0, "any(keys(headers), # == 'received')", false},
      {"header-count", 0, "len(headers) > 3", false},
      {"present", 0, "'received' in headers", false},
      {"arc", 0, "headers['arc-seal'] == '' and len(subject) > 1", false},
      {"filter-mark", 0, "headers['x-spam-status'] == ''", false},
      // Texts that ordinary mail holds too.
      {"common-word", 0, "icontains(body, 'please') or icontains(body, 'dear')", false},
      {"links", 0, "any(urls, # startsWith 'http')", false},
      {"mime", 0, "headers['from'] contains '@' and headers['from'] contains '<'", false},
      {"any-word", 1, "body matches '[a-z]{4,}'", false},
      {"passes", 0, "dkim == 'pass' or dkim == 'none' or dkim == ''", false},
      // A pattern built from the message, and the whole environment.
      {"from-itself", 0, "any(split(body_text, '~~'), len(#) > 3 and match(subject, #)) or body contains 'qq523zz'",
       false, false},
      {"whole-env", 0, "$env['subject'] != ''", false},
  };

  Rig rig;
  rig.Imap->Folders["Junk"] = spam;
  std::vector<std::vector<d::Signature>> answers(spam.size());
  for (const auto& c : cases) answers[c.For].push_back(Sig(c.Name, c.Expr));
  for (size_t i = 0; i < spam.size(); ++i)
    rig.Llm->Verdicts["R:" + spam[i].Subject] = Verdict("spam", "unknown", 0.9, answers[i]);
  auto r = New(rig.MakeDeps(), {WithClock([] { return T0; }), WithMaxSignatures(100)})
               ->Run(base::Context::Background(), {{"Junk"}, 50, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Escalated, 3);

  std::vector<std::string> stored, want;
  for (const auto& sig : rig.Signatures->Upserts) stored.push_back(sig.Name);
  for (const auto& c : cases)
    if (c.Stored) want.push_back(c.Name);
  std::sort(stored.begin(), stored.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);
  // Each refusal is one line naming the rule and saying why.
  const auto warnings = rig.Log->Warnings();
  for (const auto& c : cases) {
    if (c.Stored) continue;
    const std::string prefix = "training: dropping proposed signature \"" + c.Name + "\": ";
    const auto said = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.starts_with(prefix) && w.find('\n') == std::string::npos;
    });
    EXPECT_EQ(said, 1) << c.Name;
  }

  // Ordinary mail the checks have never seen, as a folder holds it and as
  // the milter receives it: what was stored tags hardly any of it, what was
  // refused would have tagged much of it.
  const auto corpus = OrdinaryCorpus::Build(400);
  std::vector<ex::Env> envs;
  for (const auto& m : corpus) {
    envs.push_back(ex::BuildEnv(m));
    envs.push_back(ex::BuildEnv(OrdinaryCorpus::AsReceived(m)));
  }
  for (const auto& c : cases) {
    auto prog = ex::CompileSignature(c.Expr, ex::Author::Model);
    ASSERT_TRUE(prog) << c.Name << ": " << prog.error().Text();
    size_t tagged = 0;
    for (const auto& env : envs) tagged += ex::EvalProgram(**prog, env).value_or(false) ? 1 : 0;
    if (c.Stored || !c.Harms) {
      EXPECT_LE(tagged * 100, envs.size()) << c.Name << " tags " << tagged << " of " << envs.size();
    } else {
      EXPECT_GT(tagged * 100, envs.size()) << c.Name << " tags " << tagged << " of " << envs.size();
    }
  }

  // A pass that knows ham: what matches it is refused, the rest still stored.
  Rig known;
  known.Imap->Folders["Junk"] = {spam[0]};
  known.Imap->Folders["INBOX"] = {Mail("Team lunch", "", "We hit the jackpot with the weather on Friday!")};
  known.Classifier->Totals["Team lunch"] = 0;  // reinforced
  known.Llm->Verdicts["R:" + spam[0].Subject] = Verdict(
      "spam", "unknown", 0.9, {Sig("in-ham", "body contains 'jackpot'"), Sig("not", "subject contains 'jackpot'")});
  EXPECT_EQ(known.Run({"Junk", "INBOX"}).NewSignatures, 1);
  EXPECT_TRUE(known.Logged(ports::LogLevel::Warn,
                           "training: dropping proposed signature \"in-ham\": it matches a ham sample of imap:INBOX"));
}

// One pass stores at most so many signatures, however many answers it gets;
// the rest of those that pass their checks go with one warning.
TEST(Run, OnePassAddsAFewSignaturesAtMost) {
  struct Case {
    std::optional<int64_t> Max;  // none: the default
    size_t Stored;
  } cases[] = {{std::nullopt, 20}, {5, 5}, {0, 0}, {40, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    Rig rig;
    for (int n = 0; n < 3; ++n) {
      const std::string subject = "offer" + std::to_string(n);
      rig.Imap->Folders["Junk"].push_back(Mail(subject));
      std::vector<d::Signature> sigs;
      for (int k = 0; k < 10; ++k) {
        sigs.push_back(Sig(subject + "-" + std::to_string(k),
                           "subject == '" + subject + "' or body contains 'zqxw" + std::to_string(k) + "'"));
      }
      rig.Llm->Verdicts["R:" + subject] = Verdict("spam", "unknown", 0.9, sigs);
    }
    std::vector<Option> opts{WithClock([] { return T0; })};
    if (c.Max) opts.push_back(WithMaxPassSignatures(*c.Max));
    auto r = New(rig.MakeDeps(), opts)->Run(base::Context::Background(), {{"Junk"}, 50, false});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->NewSignatures, static_cast<int64_t>(c.Stored));
    ASSERT_EQ(rig.Signatures->Upserts.size(), c.Stored);
    if (c.Stored > 0) {
      EXPECT_EQ(rig.Signatures->Upserts.front().Name, "offer0-0");
    }
    const auto w = rig.Log->Warnings();
    if (c.Stored < 30) {
      EXPECT_THAT(w, ElementsAre("training: dropping " + std::to_string(30 - c.Stored) +
                                 " more proposed signature(s): one pass adds at most " +
                                 std::to_string(c.Max.value_or(DefaultMaxPassSignatures))));
    } else {
      EXPECT_THAT(w, IsEmpty());
    }
  }
}

// Past the number of a model's signatures that may be enabled at once, a
// pass stores no new one, with one warning; one that replaces a model's
// signature of its name adds none, and an operator's signature counts for
// nothing.
TEST(Run, NoMoreModelSignaturesThanMayBeEnabled) {
  Rig rig;
  for (int k = 0; k < 4; ++k) {
    auto s = Sig("old" + std::to_string(k), "subject == 'x'");
    s.Source = k == 3 ? d::Source::Human : d::Source::Llm;
    rig.Signatures->Upserts.push_back(s);
  }
  rig.Imap->Folders["Junk"] = {Mail("zzqx offer")};
  rig.Llm->Verdicts["R:zzqx offer"] =
      Verdict("spam", "unknown", 0.9,
              {Sig("old0", "subject contains 'zzqx'"), Sig("new1", "subject contains 'zzqx' or body contains 'zzqx1'"),
               Sig("new2", "subject contains 'zzqx' or body contains 'zzqx2'")});
  auto r = New(rig.MakeDeps(), {WithClock([] { return T0; }), WithMaxEnabledSignatures(4)})
               ->Run(base::Context::Background(), {{"Junk"}, 50, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->NewSignatures, 2);
  EXPECT_EQ(rig.Signatures->Upserts.back().Name, "new1");
  EXPECT_THAT(rig.Log->Warnings(),
              ElementsAre("training: dropping 1 more proposed signature(s): at most 4 signatures a model proposed may "
                          "be enabled at once (llm.max_enabled_signatures)"));
}

// A pass stopped while its proposals are checked against the stored messages
// reads no further page and stores none of them.
TEST(Run, AStopEndsTheChecksAndStoresNothing) {
  Rig rig;
  rig.Imap->Folders["Junk"] = {Mail("offer")};
  rig.Llm->Verdicts["R:offer"] = Verdict("spam", "unknown", 0.9, {Sig("plain", "subject contains 'offer'")});
  for (int i = 0; i < 40; ++i) {
    d::StoredMessage m = Stored("other " + std::to_string(i), "spam");
    m.Quarantined = false;
    rig.Messages->Labelled.push_back(m);
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  rig.Messages->OnListAfter = cancel;
  auto r = rig.Make()->Run(ctx, {{"Junk"}, 50, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->NewSignatures, 0);
  EXPECT_THAT(rig.Signatures->Upserts, IsEmpty());
  EXPECT_EQ(rig.Messages->ListAfterCalls, 1);
  bool said = false;
  for (const auto& w : rig.Log->Warnings())
    said = said || w.starts_with("training: 1 proposed signature(s) not stored: ");
  EXPECT_TRUE(said);
}

// One answer adds at most so many signatures; the rest go with one warning.
TEST(Run, OneAnswerAddsAFewSignaturesAtMost) {
  struct Case {
    std::optional<int64_t> Max;  // none: the default
    size_t Stored;
    std::string Warning;
  } cases[] = {
      {std::nullopt, 10, "training: dropping 30 more proposed signature(s) for imap:Junk: one answer adds at most 10"},
      {2, 2, "training: dropping 38 more proposed signature(s) for imap:Junk: one answer adds at most 2"},
      {0, 0, "training: dropping 40 more proposed signature(s) for imap:Junk: one answer adds at most 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    Rig rig;
    rig.Imap->Folders["Junk"] = {Mail("offer")};
    std::vector<d::Signature> sigs;
    for (int i = 0; i < 40; ++i) sigs.push_back(Sig("s" + std::to_string(100 + i), "subject == 'offer'"));
    sigs.insert(sigs.begin() + 3, Sig("blank", " "));  // not counted
    rig.Llm->Verdicts["R:offer"] = Verdict("spam", "unknown", 0.9, sigs);
    std::vector<Option> opts{WithClock([] { return T0; })};
    if (c.Max) opts.push_back(WithMaxSignatures(*c.Max));
    auto r = New(rig.MakeDeps(), opts)->Run(base::Context::Background(), {{"Junk"}, 50, false});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->NewSignatures, static_cast<int64_t>(c.Stored));
    ASSERT_EQ(rig.Signatures->Upserts.size(), c.Stored);
    if (c.Stored > 0) {
      EXPECT_EQ(rig.Signatures->Upserts.back().Name, "s" + std::to_string(100 + c.Stored - 1));
    }
    const auto w = rig.Log->Warnings();
    EXPECT_EQ(std::count(w.begin(), w.end(), c.Warning), 1);
    EXPECT_EQ(w.size(), 1u);
  }
}

TEST(Run, OperatorsEntriesAndRulesAreNeverReplaced) {
  Rig rig;
  rig.Messages->Quarantined = {Stored("allow mezzanine", "spam", "boss@q.example"),
                               Stored("otherworldly", "spam", "x@q.example")};
  rig.Reputation->Human = {"boss@q.example"};
  rig.Signatures->Human = {"z-real"};
  rig.Llm->Verdicts["R:allow mezzanine"] =
      Verdict("ham", "allow", 0.95,
              {Sig("z-real", "subject contains 'mezzanine'"), Sig("fresh", "subject contains 'allow mezz'")});
  rig.Llm->Verdicts["R:otherworldly"] = Verdict("spam", "deny", 0.95, {Sig("z-real", "subject == 'otherworldly'")});
  auto st = rig.Run({"review"});
  EXPECT_EQ(st.NewEntries, 1);
  EXPECT_EQ(st.NewSignatures, 1);
  EXPECT_EQ(st.Errors, 3);  // counted as refused writes
  ASSERT_EQ(rig.Reputation->Upserts.size(), 1u);
  EXPECT_EQ(rig.Reputation->Upserts[0].SubjectValue, "x@q.example");
  ASSERT_EQ(rig.Signatures->Upserts.size(), 1u);
  EXPECT_EQ(rig.Signatures->Upserts[0].Name, "fresh");
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Warn,
                         "training: upsert reputation: address \"boss@q.example\" (global) was set by an operator, "
                         "left unchanged"));
  const auto warnings = rig.Log->Warnings();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "training: upsert signature \"z-real\": an operator's signature, left unchanged"),
            2);
  ASSERT_EQ(rig.Runs->Finished.size(), 1u);
  EXPECT_EQ(rig.Runs->Finished[0].second.Errors, 3);
}

TEST(Run, ACallerThatGoesAwayEndsThePassAndItsRecord) {
  Rig rig;
  rig.Messages->Quarantined = {Stored("a", "spam"), Stored("b", "spam"), Stored("c", "spam")};
  for (const char* s : {"R:a", "R:b", "R:c"}) rig.Llm->Verdicts[s] = Verdict("spam", "deny", 0.9, {Sig(s, "true")});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  rig.Llm->OnCall = cancel;  // the caller gives up while the first answer is awaited
  auto r = rig.Make()->Run(ctx, {{"review"}, 50, false});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_THAT(rig.Llm->Seen, ElementsAre("R:a"));
  EXPECT_EQ(r->Scanned, 1);
  EXPECT_EQ(r->Errors, 1);
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Warn, "training: pass stopped after 1 of 3 samples: context canceled"));
  // The run row is finished with the counts, through a context of its own.
  ASSERT_EQ(rig.Runs->Finished.size(), 1u);
  EXPECT_EQ(rig.Runs->Finished[0].second.Scanned, 1);
  EXPECT_FALSE(rig.Runs->Finished[0].second.FinishedAt.IsZero());
  EXPECT_THAT(rig.Runs->FinishedLive, ElementsAre(true));
}

TEST(Run, ProgressLinesAtInfoLevel) {
  Rig rig;
  rig.Imap->Folders["Junk"] = {Mail("j1"), Mail("j2")};
  rig.Imap->Folders["INBOX"] = {};
  rig.Messages->Quarantined = {Stored("q", "spam")};
  rig.Classifier->Totals = {{"j1", 9}, {"j2", 9}};
  rig.Llm->Verdicts["R:q"] = Verdict("spam", "deny", 0.9);
  auto st = rig.Run({"Junk", "INBOX", "Missing", " Review "});
  EXPECT_EQ(st.Scanned, 3);
  EXPECT_THAT(rig.Log->At(ports::LogLevel::Info),
              ElementsAre("training: read source \"Junk\": samples=2", "training: read source \"INBOX\": samples=0",
                          "training: read source \" Review \": samples=1",
                          "training: pass finished: scanned=3 reinforced=2 escalated=1 new_entries=1 "
                          "new_signatures=0 errors=1 duration=0s"));  // "Missing"
}

TEST(Run, EmbeddingEdgesAndReload) {
  // Nothing to embed: no call; embeddings alone cause no reload.
  Rig empty;
  empty.Imap->Folders["Junk"] = {Mail("")};
  empty.Llm->Verdicts[""] = Verdict("spam", "unknown", 0.9);
  auto st = empty.Run({"Junk"});
  EXPECT_THAT(empty.Embed->Texts, IsEmpty());
  EXPECT_EQ(empty.Classifier->Reloads, 0);

  Rig only;
  only.Imap->Folders["Junk"] = {Mail("e")};
  only.Llm->Verdicts["R:e"] = Verdict("spam", "unknown", 0.9);
  st = only.Run({"Junk"});
  EXPECT_EQ(only.Vectors->Upserts.size(), 1u);
  EXPECT_EQ(only.Classifier->Reloads, 0);

  Rig failing;
  failing.Imap->Folders["Junk"] = {Mail("e")};
  failing.Llm->Verdicts["R:e"] = Verdict("spam", "unknown", 0.9);
  failing.Embed->Error = base::Error("embed: down");
  st = failing.Run({"Junk"});
  EXPECT_EQ(st.Errors, 1);
  EXPECT_TRUE(failing.Logged(ports::LogLevel::Warn, "training: embed: embed: down"));

  // A text that cannot be pseudonymized is not embedded.
  Rig refused;
  refused.Imap->Folders["Junk"] = {Mail("m", "", "body")};
  refused.Llm->Verdicts["R:m"] = Verdict("spam", "unknown", 0.9);
  refused.Privacy->Failing.insert("m\nbody");
  st = refused.Run({"Junk"});
  EXPECT_EQ(st.Errors, 1);
  EXPECT_THAT(refused.Embed->Texts, IsEmpty());
  EXPECT_TRUE(refused.Logged(ports::LogLevel::Warn, "training: privacy pass imap:Junk: privacy: token lookup failed"));

  // Without an embedding repository nothing is embedded.
  Rig norepo;
  norepo.Imap->Folders["Junk"] = {Mail("e")};
  norepo.Llm->Verdicts["R:e"] = Verdict("spam", "unknown", 0.9);
  auto deps = norepo.MakeDeps();
  deps.Embeddings = nullptr;
  ASSERT_TRUE(norepo.Make(deps)->Run(base::Context::Background(), {{"Junk"}, 5, false}).has_value());
  EXPECT_THAT(norepo.Embed->Texts, IsEmpty());

  // A failed reload only warns.
  Rig reload;
  reload.Messages->Quarantined = {Stored("r", "spam")};
  reload.Llm->Verdicts["R:r"] = Verdict("spam", "deny", 0.9);
  reload.Classifier->ReloadError = base::Error("classifier reload signatures: gone");
  st = reload.Run({"review"});
  EXPECT_EQ(st.Errors, 0);
  EXPECT_TRUE(reload.Logged(ports::LogLevel::Warn, "training: classifier reload: classifier reload signatures: gone"));
}

TEST(Run, DryRunCallsTheModelAndWritesNothing) {
  Rig rig;
  rig.Messages->Quarantined = {Stored("m", "spam"), Stored("n", "ham")};
  rig.Classifier->Totals["n"] = 0;  // reinforced
  rig.Classifier->Totals["m"] = 3;
  rig.Llm->Verdicts["R:m"] = Verdict("spam", "deny", 0.95, {Sig("s", "true")});
  auto st = rig.Run({"review"}, 50, true);
  EXPECT_EQ(st.Scanned, 2);
  EXPECT_EQ(st.Reinforced, 1);
  EXPECT_EQ(st.Escalated, 1);
  EXPECT_THAT(rig.Llm->Seen, ElementsAre("R:m"));
  EXPECT_THAT(rig.Reputation->Upserts, IsEmpty());
  EXPECT_THAT(rig.Signatures->Upserts, IsEmpty());
  EXPECT_THAT(rig.Embed->Texts, IsEmpty());
  EXPECT_THAT(rig.Runs->Started, IsEmpty());
  EXPECT_EQ(rig.Classifier->Reloads, 0);
}

TEST(Run, FinishRunFailureCountsOnlyInTheReturnedStats) {
  Rig rig;
  rig.Runs->FinishError = base::Error("db gone");
  auto st = rig.Run({});
  EXPECT_EQ(st.Errors, 1);
  ASSERT_EQ(rig.Runs->Finished.size(), 1u);
  EXPECT_EQ(rig.Runs->Finished[0].second.Errors, 0);
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Error, "training: finish run: db gone"));
}

TEST(Run, PassesReadingImapAtOnceTakeTurns) {
  Rig rig;
  rig.Imap->Folders["INBOX"] = {Mail("a")};
  rig.Imap->FetchDelay = std::chrono::milliseconds(100);
  auto trainer = rig.Make();
  auto pass = [&] {
    auto r = trainer->Run(base::Context::Background(), {{"INBOX"}, 0, true});
    EXPECT_TRUE(r.has_value());
  };
  std::thread t1(pass), t2(pass);
  t1.join();
  t2.join();
  EXPECT_FALSE(rig.Imap->Overlapped.load());
  EXPECT_EQ(rig.Imap->Dials, 2);
  EXPECT_EQ(rig.Imap->Closes, 2);
  // A pass that gives up waiting reports it as its dial failure. The holder
  // has its turn once it has dialled; its slow fetch keeps the turn.
  rig.Imap->FetchDelay = std::chrono::milliseconds(500);
  std::thread holder(pass);
  for (int i = 0; i < 1000 && rig.Imap->Dials.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rig.Imap->Dials.load(), 3);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  auto r = trainer->Run(ctx, {{"INBOX"}, 0, true});
  holder.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "imap dial: context deadline exceeded");
  cancel();
}

// Samples of all sources count against one limit on the message text a pass
// holds; those past it are left out with one warning per source.
TEST(Corpus, HeldWithinItsByteLimit) {
  Rig rig;
  rig.Imap->Folders["Junk"] = {Mail("j1", "", std::string(1000, 'a')), Mail("j2", "", std::string(1000, 'b')),
                               Mail("j3", "", std::string(1000, 'c'))};
  rig.Imap->Folders["INBOX"] = {Mail("i1", "", std::string(400, 'd')), Mail("i2", "", "short")};
  Deps deps = rig.MakeDeps();
  auto trainer = New(deps, {WithClock([] { return T0; }), WithMaxCorpusBytes(2500)});
  auto st = trainer->Run(base::Context::Background(), d::TrainOptions{{"Junk", "INBOX"}, 0, true});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Scanned, 4);  // j1, j2, i1 and i2
  EXPECT_TRUE(rig.Logged(ports::LogLevel::Warn,
                         "training: corpus limit of 2500 bytes reached, 1 samples of \"Junk\" left out"));
  EXPECT_EQ(rig.Log->At(ports::LogLevel::Warn).size(), 1u);
}

// Mints a token for every value it is asked for, and remembers the values.
class CountingPseudonyms final : public ports::PseudonymRepo {
 public:
  std::vector<std::string> Asked;
  Result<std::string> TokenFor(const Context&, std::string_view real) override {
    Asked.emplace_back(real);
    return "T-" + std::to_string(Asked.size());
  }
  Result<std::optional<std::string>> Reverse(const Context&, std::string_view) override {
    return std::optional<std::string>();
  }
};

// A message whose 1 MiB body is full of distinct addresses, with more in
// headers, the recipient, the markup, and URLs and attachments past those the
// prompt lists: only what the model and the embedding are shown is
// pseudonymized, so a pass mints pseudonyms for a few hundred addresses, not
// for every address the mail holds.
TEST(Escalate, OnlyWhatLeavesIsPseudonymized) {
  d::Message m = Mail("offer for lead@corp.example");
  m.Envelope.MailFrom = "sender@corp.example";
  m.Envelope.Recipient = "rcpt@corp.example";
  while (m.BodyText.size() < (1u << 20)) m.BodyText += "user" + std::to_string(m.BodyText.size()) + "@corp.example ";
  for (int i = 0; i < 1000; ++i) m.Headers["X-Cc"].push_back("hdr" + std::to_string(i) + "@corp.example");
  m.BodyHTML = "<p title=\"html@corp.example\">offer</p>";
  for (int i = 0; i < 30; ++i) m.URLs.push_back("https://t.example/?e=url" + std::to_string(i) + "%40corp.example");
  for (int i = 0; i < 25; ++i) m.Attachments.push_back({"att" + std::to_string(i) + "@corp.example.pdf", "a/b", 1});
  m.Raw = "From: raw@corp.example\r\n\r\n";

  Rig rig;
  rig.Imap->Folders["Junk"] = {m};
  rig.Llm->Verdicts["offer for T-2@corp.example"] = Verdict("spam", "deny", 0.9);
  auto repo = std::make_shared<CountingPseudonyms>();
  Deps deps = rig.MakeDeps();
  deps.Privacy = privacy::New(repo);
  auto st = rig.Make(deps)->Run(base::Context::Background(), d::TrainOptions{{"Junk"}, 5, false});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Escalated, 1);

  EXPECT_GT(repo->Asked.size(), 100u);
  EXPECT_LT(repo->Asked.size(), 800u);  // the whole message holds over 40,000
  for (const auto& a : repo->Asked) {
    for (std::string never : {"hdr", "rcpt@", "html@", "raw@", "url20", "url29", "att20", "att24"}) {
      EXPECT_EQ(a.find(never), std::string::npos) << a;
    }
  }
  ASSERT_EQ(rig.Llm->Shown.size(), 1u);
  const d::Message& shown = rig.Llm->Shown[0];
  EXPECT_EQ(shown.Envelope.MailFrom, "T-1@corp.example");
  EXPECT_EQ(shown.Subject, "offer for T-2@corp.example");
  EXPECT_TRUE(shown.Headers.empty());
  EXPECT_TRUE(shown.BodyHTML.empty());
  EXPECT_TRUE(shown.Raw.empty());
  EXPECT_EQ(shown.Envelope.Recipient, "");
  // Cut between addresses, not in one: no part of one is left as text.
  EXPECT_EQ(shown.BodyText.find("user"), std::string::npos);
  EXPECT_GT(shown.BodyText.size(), d::PromptBodyChars / 2);
  EXPECT_LT(shown.BodyText.size(), 2 * d::PromptBodyChars);
  // The lists keep their length for the prompt's count of the rest.
  ASSERT_EQ(shown.URLs.size(), 30u);
  EXPECT_EQ(shown.URLs[19].find("url19"), std::string::npos);
  EXPECT_EQ(shown.URLs[20], "");
  ASSERT_EQ(shown.Attachments.size(), 25u);
  EXPECT_EQ(shown.Attachments[20].Filename, "");
  EXPECT_EQ(shown.Attachments[20].ContentType, "a/b");
  // The embedded text is the subject and the cut body, pseudonymized: the
  // addresses the model was shown, asked for once more.
  ASSERT_EQ(rig.Embed->Texts.size(), 1u);
  const std::string& embedded = rig.Embed->Texts[0];
  EXPECT_TRUE(embedded.starts_with("offer for T-")) << embedded.substr(0, 40);
  EXPECT_EQ(embedded.find("user"), std::string::npos);
  EXPECT_EQ(embedded.find("lead@"), std::string::npos);
  auto addresses = [](std::string_view t) {
    size_t n = 0;
    for (size_t p = t.find("@corp.example"); p != std::string_view::npos; p = t.find("@corp.example", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(addresses(embedded), 1 + addresses(shown.BodyText));
}

}  // namespace
}  // namespace quorvane::training
