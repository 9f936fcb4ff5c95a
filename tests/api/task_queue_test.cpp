// The bounded queue of background tasks: its threads, its capacity and a
// Close that ends in time whatever the tasks do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "api/task_queue.hpp"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(TaskQueue, RunsEverythingWithAtMostItsWorkers) {
  TaskQueue q(3, 1000, 10s);
  EXPECT_EQ(q.Threads(), 0u);  // none until there is work
  std::atomic<int> ran{0}, running{0}, most{0};
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(q.TryPush([&](const base::Context&) {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++ran;
    }));
  q.WaitIdle();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(q.Threads(), 3u);
  EXPECT_EQ(q.Close(1s), 0u);
  EXPECT_FALSE(q.TryPush([](const base::Context&) {}));  // closed
  EXPECT_EQ(q.Close(1s), 0u);
}

TEST(TaskQueue, AFullQueueRefusesAndCloseEndsStuckTasksInTime) {
  TaskQueue q(2, 5, 1h);
  std::atomic<int> started{0}, ended_by_context{0};
  auto stuck = [&](const base::Context& ctx) {
    ++started;
    ctx.Wait();  // a relay that never answers: only the context ends it
    if (ctx.Done()) ++ended_by_context;
  };
  int accepted = 0;
  for (int i = 0; i < 50; ++i) accepted += q.TryPush(stuck);
  // Two running, five waiting: the rest is refused, however many come.
  auto until = SteadyClock::now() + 10s;
  while (started.load() < 2 && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 2);
  EXPECT_GE(accepted, 5);
  EXPECT_LE(accepted, 7);
  EXPECT_LE(q.Threads(), 2u);

  auto t0 = SteadyClock::now();
  size_t dropped = q.Close(100ms);
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_EQ(dropped, static_cast<size_t>(accepted - 2));
  EXPECT_EQ(ended_by_context.load(), 2);
  EXPECT_EQ(q.Threads(), 0u);
}

TEST(TaskQueue, EachTaskHasItsOwnDeadlineAndAFaultEndsOnlyItself) {
  TaskQueue q(1, 10, 50ms);
  std::atomic<bool> timed_out{false}, after_fault{false};
  ASSERT_TRUE(q.TryPush([](const base::Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(q.TryPush([&](const base::Context& ctx) {
    ctx.Wait();
    timed_out = ctx.Err().has_value();
  }));
  ASSERT_TRUE(q.TryPush([&](const base::Context&) { after_fault = true; }));
  q.WaitIdle();
  EXPECT_TRUE(timed_out.load());
  EXPECT_TRUE(after_fault.load());
}

}  // namespace
}  // namespace quorvane::api
