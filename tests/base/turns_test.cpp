#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/turns.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;

namespace {

// Waits (without a time limit of its own) until n callers stand in line.
void AwaitLine(const TurnQueue& q, size_t n) {
  while (q.Waiting() != n) std::this_thread::sleep_for(1ms);
}

TEST(TurnQueue, ServesWaitersInTheOrderTheyCame) {
  // One turn at a time, so the order they are served in is the order they
  // write down.
  TurnQueue q(1);
  auto a = q.Take(Context::Background());
  ASSERT_TRUE(a);

  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  constexpr int N = 8;
  for (int i = 0; i < N; ++i) {
    // Each one joins the line only after the one before stands in it.
    waiters.emplace_back([&, i] {
      auto t = q.Take(Context::Background());
      ASSERT_TRUE(t);
      MutexLock lk(mu);
      order.push_back(i);
    });
    AwaitLine(q, size_t(i) + 1);
  }
  a->Release();
  for (auto& t : waiters) t.join();
  std::vector<int> want;
  for (int i = 0; i < N; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST(TurnQueue, NeverMoreThanItsWidthAtOnce) {
  TurnQueue q(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto t = q.Take(Context::Background());
        ASSERT_TRUE(t);
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

TEST(TurnQueue, AWaiterWhoseContextEndsLeavesTheLine) {
  TurnQueue q(1);
  auto held = q.Take(Context::Background());
  ASSERT_TRUE(held);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> first_failed{false};
  std::thread first([&, c = ctx] {
    auto t = q.Take(c);
    first_failed = !t.has_value() && t.error().Kind() == ErrorKind::Canceled;
  });
  AwaitLine(q, 1);
  std::atomic<bool> second_served{false};
  std::thread second([&] {
    auto t = q.Take(Context::Background());
    second_served = t.has_value();
  });
  AwaitLine(q, 2);
  cancel();
  first.join();
  EXPECT_TRUE(first_failed);
  EXPECT_EQ(q.Waiting(), 1u) << "the cancelled caller is out of the line";

  held->Release();
  second.join();
  EXPECT_TRUE(second_served) << "the turn went to the next in line";

  // An ended context still takes a free turn, and is refused a busy one.
  auto again = q.Take(ctx);
  ASSERT_TRUE(again);
  auto refused = q.Take(ctx);
  EXPECT_FALSE(refused);
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST(TurnQueue, ADeadlineEndsTheWait) {
  TurnQueue q(1);
  auto held = q.Take(Context::Background());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto t = q.Take(ctx);
  cancel();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(q.Waiting(), 0u);
}

// Work that needs more time than is left gives up at once: in line as soon
// as the time left falls below its need (the turn goes on to the next), and
// before joining the line when it has less already.
TEST(TurnQueue, AWaiterThatCanNoLongerFinishGivesUp) {
  TurnQueue q(1);
  auto held = q.Take(Context::Background());
  ASSERT_TRUE(held);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  std::optional<Error> first_err;
  std::thread first([&, c = ctx] {
    auto t = q.Take(c, 57s);
    if (!t) first_err = t.error();
  });
  std::atomic<bool> second_served{false};
  std::thread second([&] { second_served = q.Take(Context::Background(), 1h).has_value(); });
  first.join();
  ASSERT_TRUE(first_err.has_value());
  EXPECT_EQ(first_err->Text(), TooLateText);
  EXPECT_TRUE(first_err->Is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(ctx.Done()) << "gave up well before its deadline";
  AwaitLine(q, 1);
  held->Release();
  second.join();
  EXPECT_TRUE(second_served) << "no deadline: the need does not count";

  // Less time left than needed: refused without waiting, even a free turn.
  auto [shortly, cancel_shortly] = Context::WithTimeout(Context::Background(), 60s);
  auto refused = q.Take(shortly, 1h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), TooLateText);
  auto taken = q.Take(shortly, 1s);
  EXPECT_TRUE(taken);
  cancel_shortly();
  cancel();
  EXPECT_EQ(q.Waiting(), 0u);
}

}  // namespace
