#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "base/fd.hpp"
#include "base/scope.hpp"

using namespace quorvane::base;

namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A pipe's two ends; the write end is closed at once, the read end returned.
int OpenPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[1]);
  return fds[0];
}

TEST(UniqueFd, ClosesExactlyOnceWhereverOwnershipEnds) {
  int a = OpenPipe();
  ASSERT_GE(a, 0);
  {
    UniqueFd fd(a);
    EXPECT_TRUE(fd.Valid());
    EXPECT_EQ(fd.Get(), a);
  }
  EXPECT_FALSE(IsOpen(a));

  // Moving hands ownership over: the source closes nothing.
  int b = OpenPipe();
  UniqueFd target;
  EXPECT_FALSE(target.Valid());
  {
    UniqueFd source(b);
    target = std::move(source);
  }
  EXPECT_TRUE(IsOpen(b));
  UniqueFd moved(std::move(target));
  EXPECT_EQ(moved.Get(), b);

  // Reset closes what was held; assigning over an owner closes its old one.
  int c = OpenPipe();
  moved.Reset(c);
  EXPECT_FALSE(IsOpen(b));
  int d = OpenPipe();
  moved = UniqueFd(d);
  EXPECT_FALSE(IsOpen(c));
  moved.Close();
  EXPECT_FALSE(IsOpen(d));
  EXPECT_FALSE(moved.Valid());
  moved.Close();  // closing twice is harmless

  // Release gives the descriptor up unclosed.
  int e = OpenPipe();
  {
    UniqueFd fd(e);
    EXPECT_EQ(fd.Release(), e);
  }
  EXPECT_TRUE(IsOpen(e));
  ::close(e);
}

TEST(ScopeExit, RunsOnEveryWayOut) {
  int runs = 0;
  auto returns_early = [&](bool early) {
    ScopeExit count([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(returns_early(true), 1);
  EXPECT_EQ(returns_early(false), 2);
  EXPECT_EQ(runs, 2);
  try {
    ScopeExit count([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(runs, 3);
  }
}

}  // namespace
