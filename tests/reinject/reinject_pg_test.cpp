// Releases of one stored message by two re-injectors, each over a store of
// its own on one database, as two web daemons would run them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <barrier>
#include <thread>
#include <vector>

#include "reinject/reinject.hpp"
#include "fake_sendmail.hpp"
#include "support/capture.hpp"
#include "support/pg.hpp"

namespace {

namespace d = quorvane::domain;
namespace r = quorvane::reinject;

class ReleaseOnOneDatabase : public qvtest::PgTest {
 protected:
  void SetUp() override {
    qvtest::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    // Slow enough that releases overlap.
    sendmail_.Set(0, "0.3");
    auto other = quorvane::store::Store::New(qvtest::Dsn(schema_ + ",public"), dim_);
    ASSERT_TRUE(other);
    other_ = *other;
    Daemons({});
  }
  // Both daemons anew, with these options besides their stores.
  void Daemons(const std::vector<r::Option>& opts) {
    const std::string sendmail = sendmail_.Path();
    std::vector<r::Option> mine = opts, others = opts;
    mine.push_back(r::WithMessageRepo(store_->Message()));
    others.push_back(r::WithMessageRepo(other_->Message()));
    daemons_ = {r::New(sendmail, mine), r::New(sendmail, others)};
  }
  void TearDown() override {
    if (other_) (void)other_->Close();
    qvtest::PgTest::TearDown();
  }

  int Runs() const { return sendmail_.Runs(); }
  d::StoredMessage Message(int64_t id) {
    auto got = store_->Message()->Get(ctx_, id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : d::StoredMessage{};
  }
  int64_t StoreMessage() {
    auto id = store_->Message()->Store(ctx_, qvtest::QuarantinedMessage());
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // Releases the message from n threads started together, alternating
  // between the two daemons; returns how many succeeded.
  int ReleaseTogether(int64_t id, int n) {
    const d::StoredMessage msg = Message(id);
    std::barrier start(n);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        if (daemons_[static_cast<size_t>(i % 2)]->Reinject(quorvane::base::Context::Background(), msg)) ++ok;
      });
    }
    for (auto& t : ts) t.join();
    return ok.load();
  }

  qvtest::FakeSendmail sendmail_;
  std::shared_ptr<quorvane::store::Store> other_;
  std::vector<std::shared_ptr<r::Reinjector>> daemons_;
};

TEST_F(ReleaseOnOneDatabase, TwoDaemonsDeliverOneMessageOnce) {
  const int64_t id = StoreMessage();
  EXPECT_EQ(ReleaseTogether(id, 6), 1);
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(*store_->Message()->IsReleased(ctx_, id));
}

TEST_F(ReleaseOnOneDatabase, AFailedDeliveryLeavesTheMessageToTheNextRelease) {
  const int64_t id = StoreMessage();
  // sendmail refuses before reading the message.
  sendmail_.Set(75, "0.3", false);
  EXPECT_EQ(ReleaseTogether(id, 2), 0);
  EXPECT_FALSE(*store_->Message()->IsReleased(ctx_, id));
  const int failed_runs = Runs();
  EXPECT_GE(failed_runs, 1);

  sendmail_.Set(0, "0.3");
  EXPECT_EQ(ReleaseTogether(id, 4), 1);
  EXPECT_EQ(Runs(), failed_runs + 1);
  EXPECT_TRUE(*store_->Message()->IsReleased(ctx_, id));
}

// A release whose process died after the claim, or whose give-back found
// the database down, leaves a claim behind: once that claim is older than
// any delivery can take, the message can be released again. The final mark
// stays final.
TEST_F(ReleaseOnOneDatabase, AClaimLeftBehindLapses) {
  const auto repo = store_->Message();
  const int64_t id = StoreMessage();
  const auto now = quorvane::base::Time::Now();
  const auto lapse = r::DefaultDeliveryLimit + std::chrono::minutes(3);
  struct Case {
    const char* Name;
    quorvane::base::Duration Age;  // of the claim left behind
    int Delivered;
  } cases[] = {
      {"a claim that may still be in use holds", std::chrono::minutes(1), 0},
      {"one past the delivery limit and margin lapses", lapse + std::chrono::seconds(30), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(*repo->ClaimRelease(ctx_, id, now.Add(-c.Age), now.Add(-c.Age).Add(-lapse)));
    EXPECT_FALSE(*repo->IsReleased(ctx_, id));
    const int runs = Runs();
    EXPECT_EQ(ReleaseTogether(id, 2), c.Delivered);
    EXPECT_EQ(Runs(), runs + c.Delivered);
    if (c.Delivered == 0) {
      // Put back as the dead process left it for the next case.
      ASSERT_TRUE(repo->ReturnRelease(ctx_, id, now.Add(-c.Age)));
    }
  }
  EXPECT_TRUE(*repo->IsReleased(ctx_, id));
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages WHERE release_claimed_at IS NOT NULL"), 0);
  // However old the final mark, nothing takes the message again.
  EXPECT_FALSE(*repo->ClaimRelease(ctx_, id, now.Add(std::chrono::hours(24)), now.Add(std::chrono::hours(23))));
}

// The client that asked for the release goes away while sendmail runs: the
// delivery goes on, and neither daemon delivers the message again.
TEST_F(ReleaseOnOneDatabase, AReleaseWhoseClientLeavesIsDeliveredOnce) {
  const int64_t id = StoreMessage();
  const d::StoredMessage msg = Message(id);
  sendmail_.Set(0, "3");
  auto [client, leave] = quorvane::base::Context::WithCancel(quorvane::base::Context::Background());
  quorvane::base::Status first;
  std::thread release([&, client = client] { first = daemons_[0]->Reinject(client, msg); });
  // sendmail has read the message: the client leaves.
  ASSERT_TRUE(sendmail_.WaitForRuns(1));
  leave();
  auto again = daemons_[1]->Reinject(quorvane::base::Context::Background(), msg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "reinject: message already marked released");
  release.join();
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*store_->Message()->IsReleased(ctx_, id));
  EXPECT_EQ(ReleaseTogether(id, 2), 0);
  EXPECT_EQ(Runs(), 1);
}

// sendmail stopped at its limit after reading the message may have taken it:
// the claim holds until it lapses, and only then may a release deliver.
TEST_F(ReleaseOnOneDatabase, ADeliveryStoppedAtItsLimitKeepsItsClaimUntilItLapses) {
  const auto limit = std::chrono::seconds(2), margin = std::chrono::seconds(2);
  Daemons({r::WithDeliveryLimit(limit), r::WithClaimMargin(margin)});
  const int64_t id = StoreMessage();
  const d::StoredMessage msg = Message(id);
  sendmail_.Set(0, "30");
  const auto t0 = std::chrono::steady_clock::now();
  auto st = daemons_[0]->Reinject(quorvane::base::Context::Background(), msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reinject: sendmail failed: context deadline exceeded");
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages WHERE release_claimed_at IS NOT NULL"), 1);

  sendmail_.Set(0, "0");
  st = daemons_[1]->Reinject(quorvane::base::Context::Background(), msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reinject: message already marked released");
  EXPECT_EQ(Runs(), 1);

  // Retried until the claim has lapsed, then delivered once more.
  for (int i = 0; i < 150 && !st; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    st = daemons_[static_cast<size_t>(i % 2)]->Reinject(quorvane::base::Context::Background(), msg);
  }
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, limit + margin);
  EXPECT_EQ(Runs(), 2);
  EXPECT_TRUE(*store_->Message()->IsReleased(ctx_, id));
}

// The database refuses the final mark twice after delivery: the mark is
// retried, so a release after the claim has lapsed finds the message marked.
TEST_F(ReleaseOnOneDatabase, AMarkRefusedAfterDeliveryIsRetried) {
  Sql("CREATE SEQUENCE mark_attempts");
  Sql("CREATE FUNCTION hiccup() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.released_at IS NOT NULL AND nextval('mark_attempts') <= 2 THEN RAISE EXCEPTION 'database hiccup'; "
      "END IF; RETURN NEW; END $$");
  Sql("CREATE TRIGGER hiccup BEFORE UPDATE ON stored_messages FOR EACH ROW EXECUTE FUNCTION hiccup()");
  const int64_t id = StoreMessage();
  EXPECT_EQ(ReleaseTogether(id, 1), 1);
  EXPECT_EQ(Count("SELECT last_value FROM mark_attempts"), 3);
  EXPECT_TRUE(*store_->Message()->IsReleased(ctx_, id));

  // Whatever claim is left is made as old as one whose holder died.
  Sql("UPDATE stored_messages SET release_claimed_at = release_claimed_at - interval '1 hour'");
  EXPECT_EQ(ReleaseTogether(id, 2), 0);
  EXPECT_EQ(Runs(), 1);
}

// A message deleted while sendmail delivers it (an operator's delete, the
// expiry sweep) has no row left to mark: the mark is not retried for the
// life of the claim.
TEST_F(ReleaseOnOneDatabase, AMarkOfADeletedMessageIsNotRetried) {
  auto log = std::make_shared<qvtest::CaptureLogger>();
  Daemons(
      {r::WithLogger(log), r::WithDeliveryLimit(std::chrono::seconds(5)), r::WithClaimMargin(std::chrono::seconds(5))});
  const int64_t id = StoreMessage();
  const d::StoredMessage msg = Message(id);
  std::thread deleter([&] {
    sendmail_.WaitForRuns(1);
    EXPECT_TRUE(store_->Message()->Delete(ctx_, id));
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = daemons_[0]->Reinject(quorvane::base::Context::Background(), msg);
  const auto took = std::chrono::steady_clock::now() - t0;
  deleter.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_LT(took, std::chrono::seconds(5));  // the claim would hold for 10
  const auto errors = log->At(quorvane::ports::LogLevel::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[1].starts_with("reinject: gave up marking id=" + std::to_string(id) +
                                    " queueid=\"Q1\" released after 1 attempt: retrying cannot succeed; last error: "))
      << errors[1];
}

}  // namespace
