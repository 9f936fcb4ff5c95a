#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseAndKind) {
  Error root("duplicate key", ErrorKind::Constraint);
  Error outer = Wrap(Wrap(root, "greylist check"), "EvaluateRcpt");
  EXPECT_EQ(outer.Text(), "EvaluateRcpt: greylist check: duplicate key");
  EXPECT_TRUE(outer.Is(ErrorKind::Constraint));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "greylist check: duplicate key");
}

TEST(Error, RedactSecrets) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"dial postgres://app:s3cret@127.0.0.1:5432/db failed", "dial postgres://xxxxx@127.0.0.1:5432/db failed"},
      {"host=x password=s3cret user=app", "host=x password=xxxxx user=app"},
      {"password='a b\\' c' dbname=q", "password=xxxxx dbname=q"},
      {"https://api.example/v1?x=1", "https://api.example/v1?x=1"},
      {"no secret here", "no secret here"},
  };
  for (auto& c : cases) EXPECT_EQ(RedactSecrets(c.In), c.Out) << c.In;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, child_cancel] = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::Canceled));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  child_cancel();  // a second end changes nothing
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineFiresCallbackAndInherits) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 20ms);
  auto [child, cc] = Context::WithCancel(ctx);
  std::atomic<bool> fired{false};
  auto reg = child.OnDone([&] { fired = true; });
  EXPECT_TRUE(child.Deadline().has_value());
  EXPECT_TRUE(child.WaitFor(5s));
  // The ending thread runs the callbacks after it has woken the waiters.
  for (int i = 0; i < 5000 && !fired.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, LaterChildDeadlineDoesNotExtendParent) {
  auto [p, pc] = Context::WithTimeout(Context(), 1s);
  auto [c, cc] = Context::WithTimeout(p, 1h);
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(Context, RegistrationDroppedBeforeEndDoesNotFire) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  bool fired = false;
  {
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
  // Registering on an ended context runs at once.
  bool now = false;
  auto reg = ctx.OnDone([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::DeadlineExceeded));
}

// What a callback captures may go as soon as its registration is dropped, so
// dropping it must wait for a run in progress on another thread; a callback
// dropped before its turn never runs, and one may drop itself.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  bool second_ran = false;
  Registration self;
  Registration first = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  Registration second = ctx.OnDone([&] { second_ran = true; });
  self = ctx.OnDone([&] { self.Reset(); });
  std::thread ender([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  second.Reset();
  first.Reset();
  EXPECT_TRUE(finished);
  ender.join();
  EXPECT_FALSE(second_ran);
}
