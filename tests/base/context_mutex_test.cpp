#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context_mutex.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;

namespace {

TEST(ContextMutex, WaiterGivesUpWhenItsContextEnds) {
  ContextMutex mu;
  ASSERT_TRUE(mu.Lock(Context::Background()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto st = mu.Lock(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::Canceled);

  // The lock is still held by its first owner: an ended context is refused
  // at once, and the lock is free again only after Unlock.
  EXPECT_FALSE(mu.Lock(ctx));
  mu.Unlock();
  EXPECT_TRUE(mu.Lock(ctx)) << "a free lock is taken even on an ended context";
  mu.Unlock();
}

TEST(ContextMutex, WaitersTakeTurns) {
  ContextMutex mu;
  ASSERT_TRUE(mu.Lock(Context::Background()));
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      ASSERT_TRUE(mu.Lock(Context::Background()));
      if (++inside > 1) ++overlaps;
      std::this_thread::sleep_for(2ms);
      --inside;
      ++done;
      mu.Unlock();
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0) << "nobody may enter while the lock is held";
  mu.Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(overlaps.load(), 0);
  mu.WaitUnlocked();  // returns at once: nobody holds it
}

TEST(ContextMutex, WaitUnlockedReturnsOnceTheHolderLetsGo) {
  ContextMutex mu;
  ASSERT_TRUE(mu.Lock(Context::Background()));
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(30ms);
    released = true;
    mu.Unlock();
  });
  mu.WaitUnlocked();
  EXPECT_TRUE(released.load());
  holder.join();
}

}  // namespace
