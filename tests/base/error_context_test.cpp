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
  Error outer = wrap(wrap(root, "greylist check"), "EvaluateRcpt");
  EXPECT_EQ(outer.text(), "EvaluateRcpt: greylist check: duplicate key");
  EXPECT_TRUE(outer.is(ErrorKind::Constraint));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "greylist check: duplicate key");
}

TEST(Error, RedactSecrets) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dial postgres://app:s3cret@127.0.0.1:5432/db failed", "dial postgres://xxxxx@127.0.0.1:5432/db failed"},
      {"host=x password=s3cret user=app", "host=x password=xxxxx user=app"},
      {"password='a b\\' c' dbname=q", "password=xxxxx dbname=q"},
      {"https://api.example/v1?x=1", "https://api.example/v1?x=1"},
      {"no secret here", "no secret here"},
  };
  for (auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::with_cancel(Context());
  auto [child, child_cancel] = Context::with_cancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.on_done([&] { fired++; });
  cancel();
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(child.err()->is(ErrorKind::Canceled));
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  child_cancel();  // a second end changes nothing
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineFiresCallbackAndInherits) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 20ms);
  auto [child, cc] = Context::with_cancel(ctx);
  std::atomic<bool> fired{false};
  auto reg = child.on_done([&] { fired = true; });
  EXPECT_TRUE(child.deadline().has_value());
  EXPECT_TRUE(child.wait_for(5s));
  // The ending thread runs the callbacks after it has woken the waiters.
  for (int i = 0; i < 5000 && !fired.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(child.err()->is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

TEST(Context, LaterChildDeadlineDoesNotExtendParent) {
  auto [p, pc] = Context::with_timeout(Context(), 1s);
  auto [c, cc] = Context::with_timeout(p, 1h);
  EXPECT_EQ(*c.deadline(), *p.deadline());
}

TEST(Context, RegistrationDroppedBeforeEndDoesNotFire) {
  auto [ctx, cancel] = Context::with_cancel(Context());
  bool fired = false;
  {
    auto reg = ctx.on_done([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
  // Registering on an ended context runs at once.
  bool now = false;
  auto reg = ctx.on_done([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::with_deadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::DeadlineExceeded));
}
