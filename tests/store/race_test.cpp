/*
 * Checks that the Postgres-backed repositories stay consistent when many threads hit one identity
 * at once. Each test starts a fixed number of threads through Together. It collects each call's
 * outcome in atomics or in a mutex-guarded set, then reads the final rows with Count. Upserts must
 * collapse onto one row, and exactly one of many consumes of a link token may win. Concurrent
 * requests for one pseudonym must share one token, and losing greylist first sights may end in a
 * constraint error.
 */
#include <barrier>
#include <set>
#include <thread>

#include "support/pg.hpp"

namespace {

namespace d = quorvane::domain;
using quorvane::base::Time;

class RaceTest : public qvtest::PgTest {
 protected:
  void SetUp() override {
    qvtest::PgTest::SetUp();
    // Migrate runs only when the base fixture neither skipped the test nor failed fatally, so a
    // missing database does not turn into schema errors.
    if (!IsSkipped() && !HasFatalFailure()) Migrate();
  }

  // Runs fn(i) on n threads released together.
  template <class F>
  void Together(int n, F fn) {
    // The barrier expects exactly n arrivals. No fn call starts until every thread has been
    // created and has arrived.
    std::barrier start(n);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      // i is captured by value because the loop variable keeps changing. fn and the barrier are
      // captured by reference, which holds because every thread is joined before Together returns.
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        fn(i);
      });
    }
    for (auto& t : ts) t.join();
  }
};

TEST_F(RaceTest, ConcurrentReputationUpsertsOfOneIdentityLeaveOneRow) {
  auto r = store_->Reputation();
  std::atomic<int> ok{0};
  Together(16, [&](int i) {
    d::ReputationEntry e;
    e.SubjectType = d::SubjectType::Domain;
    e.SubjectValue = "race.example";
    e.Verdict = i % 2 ? d::Verdict::Deny : d::Verdict::Allow;
    e.Evidence = std::to_string(i);
    auto res = r->Upsert(ctx_, e);
    EXPECT_TRUE(res) << res.error().Text();
    if (res) ++ok;
  });
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 1);
}

TEST_F(RaceTest, ConcurrentSignatureUpsertsOfOneNameLeaveOneRow) {
  auto r = store_->Signature();
  std::atomic<int> ok{0};
  Together(12, [&](int i) {
    d::Signature s;
    s.Name = "same";
    s.Expr = "true";
    s.Weight = i;
    if (r->Upsert(ctx_, s)) ++ok;
  });
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(Count("SELECT count(*) FROM signatures"), 1);
}

TEST_F(RaceTest, OneOfTwentyConcurrentConsumesWins) {
  auto r = store_->MagicLink();
  d::MagicLinkToken t;
  t.TokenHash = std::string(64, 'c');
  t.Address = "bob@example.net";
  t.ExpiresAt = quorvane::store::pg::Now();
  t.ExpiresAt.UnixSec += 600;
  ASSERT_TRUE(r->Create(ctx_, t));
  std::atomic<int> won{0}, empty{0};
  Together(20, [&](int) {
    auto res = r->Consume(ctx_, t.TokenHash, quorvane::store::pg::Now());
    ASSERT_TRUE(res) << res.error().Text();
    if (*res)
      ++won;
    else
      ++empty;
  });
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(empty.load(), 19);
}

TEST_F(RaceTest, SixteenConcurrentTokenForGiveOneRowAndOneToken) {
  auto r = store_->Pseudonym();
  std::mutex mu;
  std::set<std::string> tokens;
  Together(16, [&](int) {
    auto res = r->TokenFor(ctx_, "new@example.org");
    ASSERT_TRUE(res) << res.error().Text();
    std::lock_guard lk(mu);
    tokens.insert(*res);
  });
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps"), 1);
  // A leftover placeholder token would mean one of the racing calls never finished its row.
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps WHERE token LIKE 'pending:%'"), 0);
}

TEST_F(RaceTest, ConcurrentGreylistFirstSightsLeaveOneRowAndLosersGetConstraint) {
  auto g = store_->Greylist();
  std::atomic<int> ok{0}, constraint{0};
  Time now = quorvane::store::pg::Now();
  Together(8, [&](int) {
    auto s = g->Upsert(ctx_, {"203.0.113", "example.org", "a@example.net"}, now);
    if (s)
      ++ok;
    else if (s.error().Kind() == quorvane::base::ErrorKind::Constraint)
      ++constraint;
  });
  // Every call must either succeed or fail with ErrorKind::Constraint. At least one first sight
  // wins, and losing is allowed but not required.
  EXPECT_EQ(ok.load() + constraint.load(), 8);
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);

  std::atomic<int64_t> total{0};
  Together(10, [&](int) {
    auto n = g->IncrPass(ctx_, {"203.0.113", "example.org", "a@example.net"});
    ASSERT_TRUE(n);
    total += 1;
  });
  EXPECT_EQ(Count("SELECT pass_count FROM greylist_triplets"), 10);
}

}  // namespace
