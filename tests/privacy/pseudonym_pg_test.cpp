// The pseudonymizer over the real pseudonym table: concurrent first uses of
// one address mint one token, and the token survives a new store.

#include <barrier>
#include <set>
#include <thread>

#include "privacy/privacy.hpp"
#include "support/pg.hpp"

namespace {

namespace d = quorvane::domain;
namespace privacy = quorvane::privacy;

class PseudonymPgTest : public qvtest::PgTest {
 protected:
  void SetUp() override {
    qvtest::PgTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) Migrate();
  }
};

TEST_F(PseudonymPgTest, SixteenConcurrentRedactionsMintOneTokenThatLastsAcrossStores) {
  auto p = privacy::New(store_->Pseudonym());
  d::Message msg;
  msg.Envelope.MailFrom = "first.use@Example.org";
  msg.Subject = "hello first.use@Example.org";
  msg.BodyText = "reply to other@example.net";

  std::mutex mu;
  std::set<std::string> senders, bodies;
  // The barrier releases all 16 threads at once, so their Redact calls overlap on the first use of
  // the same address.
  std::barrier start(16);
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      auto r = p->Redact(ctx_, msg);
      // A failed assertion here returns only from this thread's lambda; the join loop below still
      // runs for every thread.
      ASSERT_TRUE(r) << r.error().Text();
      // The mutex guards both sets, which all 16 threads insert into.
      std::lock_guard lk(mu);
      senders.insert(r->Envelope.MailFrom);
      bodies.insert(r->BodyText);
      // The subject holds the same address as the envelope sender, so it must carry the identical
      // token.
      EXPECT_EQ(r->Subject, "hello " + r->Envelope.MailFrom);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(senders.size(), 1u);
  ASSERT_EQ(bodies.size(), 1u);
  // Two rows are expected: one for the sender address and one for the address in the body.
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps"), 2);
  // Once every thread has finished, no row may still hold a token beginning with the pending
  // marker.
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps WHERE token LIKE 'pending:%'"), 0);
  std::string sender = *senders.begin();
  // Only the local part is replaced, by a token starting with "T-"; the domain keeps its original
  // case.
  ASSERT_TRUE(sender.starts_with("T-") && sender.ends_with("@Example.org")) << sender;

  // A new store on the same tables: the same token, and it reverses.
  (void)store_->Close();
  // The reopened store uses the same schema search path and the same dim_ and opts_ values, so it
  // reads the tables written above.
  auto again = quorvane::store::Store::New(qvtest::Dsn(schema_ + ",public"), dim_, opts_);
  ASSERT_TRUE(again);
  store_ = *again;
  auto p2 = privacy::New(store_->Pseudonym());
  auto r = p2->Redact(ctx_, msg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Envelope.MailFrom, sender);
  EXPECT_EQ(r->BodyText, *bodies.begin());
  // Reverse takes only the token, which is the text before '@'.
  auto real = p2->Reverse(ctx_, sender.substr(0, sender.find('@')));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->value_or(""), "first.use@Example.org");
}

TEST_F(PseudonymPgTest, AddressesInOtherSpellingsAreStoredAsTheirPlainSpelling) {
  auto p = privacy::New(store_->Pseudonym());
  d::Message msg;
  msg.Envelope.MailFrom = "o'brien@x.se";
  msg.Subject = "\"anna svensson\"@corp.example";
  msg.BodyText =
      "O'Brien: https://n.example/u/o%27brien%40x.se anna\xEF\xBC\xA0"
      "corp.example";
  auto r = p->Redact(ctx_, msg);
  ASSERT_TRUE(r) << r.error().Text();
  std::string sender = r->Envelope.MailFrom;
  std::string token = sender.substr(0, sender.find('@'));
  ASSERT_TRUE(sender.starts_with("T-") && sender.ends_with("@x.se")) << sender;
  // Inside the URL the percent-encoded local part becomes the sender's token, while the encoded
  // "%40x.se" stays as it was.
  const std::string prefix = "O'Brien: https://n.example/u/" + token + "%40x.se ";
  ASSERT_TRUE(r->BodyText.starts_with(prefix)) << r->BodyText;
  // The full-width at sign reads as "@".
  std::string rest = r->BodyText.substr(prefix.size());
  auto at = rest.find('@');
  ASSERT_NE(at, std::string::npos) << rest;
  EXPECT_EQ(rest.substr(at), "@corp.example");
  auto plain = p->Reverse(ctx_, rest.substr(0, at));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value_or(""), "anna@corp.example");
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps"), 3);
  auto real = p->Reverse(ctx_, r->Subject.substr(0, r->Subject.find('@')));
  ASSERT_TRUE(real);
  // The quoted address is stored with its quotes and space intact.
  EXPECT_EQ(real->value_or(""), "\"anna svensson\"@corp.example");
}

TEST_F(PseudonymPgTest, ClosedStoreRefusesTheMessage) {
  auto p = privacy::New(store_->Pseudonym());
  (void)store_->Close();
  d::Message msg;
  msg.Envelope.MailFrom = "a@b.se";
  msg.Subject = "secret";
  auto r = p->Redact(ctx_, msg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("privacy: address tokenization failed: ")) << r.error().Text();
}

}  // namespace
