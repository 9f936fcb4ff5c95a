#include "base/memory_return.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>

#include <atomic>
#include <latch>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane::base;
using namespace std::chrono_literals;

namespace {

constexpr size_t MiB = size_t{1} << 20;

// A burst and what follows it, one look at the heap per period: the heap is
// trimmed once the load has fallen, never while it holds, and not again
// until another burst has come and gone.
TEST(ReturnPolicy, TrimsOnceAfterTheLoadFalls) {
  struct Step {
    size_t InUseMiB, FreeMiB;
    bool Trim;
  };
  const std::vector<Step> steps = {
      {20, 2, false},                       // idle before the burst
      {300, 10, false},                     // the burst
      {280, 60, false},                     // steady load, some of it freed again
      {290, 40, false}, {160, 150, false},  // falling, still above half the peak
      {40, 270, true},                      // fallen: trimmed
      {40, 270, false},                     // what was trimmed still counts as free
      {30, 280, false},                     // a further fall smaller than the threshold
      {20, 290, true},                      // the rest of the burst freed after the trim
      {19, 290, false}, {90, 250, false},   // a smaller burst
      {60, 280, false}, {21, 290, true},    // gone again
      {40, 10, false},                      // little held free: nothing to do
      {5, 10, false},
  };
  ReturnPolicy p;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(p.Check({steps[i].InUseMiB * MiB, steps[i].FreeMiB * MiB}), steps[i].Trim) << "step " << i;
  }
}

long ResidentMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// The real allocator: bodies received and freed by many threads at once
// stay resident in its arenas until the returner sees the fall and trims.
TEST(MemoryReturner, GivesABurstBackToTheSystem) {
  if (Sanitized) GTEST_SKIP() << "the sanitizer's allocator is not the one trimmed";
  // As the milter daemon runs: one arena per processor thread. The top of
  // each arena stays with it (a trim returns what lies below), so with eight
  // arenas per core that alone would keep a large share of the burst.
  ::mallopt(M_ARENA_MAX, int(std::max(1u, std::thread::hardware_concurrency())));
  std::atomic<int> looks{0}, trims{0};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  MemoryReturner returner(
      ctx, 20ms,
      [&] {
        ++looks;
        return ProcessHeap();
      },
      [&] {
        TrimProcessHeap();
        ++trims;
      });
  constexpr int Threads = 96;
  // What each connection leaves behind after its message (its log line, a
  // pooled record): small blocks above the freed bodies, which keep the
  // arenas from shrinking back by themselves.
  std::vector<std::unique_ptr<std::string>> left(Threads);
  auto burst_of = [&](std::latch& held, std::latch& go) {
    std::vector<std::thread> ts;
    for (int i = 0; i < Threads; ++i) {
      ts.emplace_back([&, i] {
        std::string body;
        for (int k = 0; k < 16; ++k) body.append(std::string(64 * 1024, char('a' + k)));
        std::vector<std::string> small;
        for (int k = 0; k < 200; ++k) small.emplace_back(size_t(100 + k), 'x');
        std::string lowered = body;
        for (auto& c : lowered) c = char(c ^ 1);
        left[i] = std::make_unique<std::string>(48, 'y');
        held.arrive_and_wait();
        go.wait();
      });
    }
    return ts;
  };
  // A first burst, as a daemon that has been serving has seen: from then on
  // the allocator serves bodies from its arenas rather than mapping each.
  {
    std::latch held(Threads), go(0);
    for (auto& t : burst_of(held, go)) t.join();
  }
  const long before = ResidentMiB();
  std::latch held(Threads + 1), go(1);
  std::vector<std::thread> ts = burst_of(held, go);
  held.arrive_and_wait();
  // The returner has seen the burst in use before it is freed.
  const int seen = looks;
  while (looks < seen + 2) std::this_thread::sleep_for(5ms);
  const long burst = ResidentMiB();
  go.count_down();
  for (auto& t : ts) t.join();
  ASSERT_GT(burst, before + 100) << "the burst was not resident";
  // Memory goes back in a trim or two as the threads' frees come in: waited
  // for as a state, with a limit far beyond what a loaded machine needs.
  const long goal = before + (burst - before) / 10;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  long after = ResidentMiB();
  while (after >= goal && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
    after = ResidentMiB();
  }
  cancel();
  EXPECT_LT(after, goal) << "before " << before << " burst " << burst << " trims " << trims;
}

}  // namespace
