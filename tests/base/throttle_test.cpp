#include "base/throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using quorvane::base::Throttle;
using namespace std::chrono_literals;

// Callers racing on one throttle: one report in the period, and the next
// report, once the period is over, carries every occurrence held back.
TEST(Throttle, OneReportAPeriodCarryingWhatWasHeldBack) {
  struct Case {
    const char* Name;
    std::chrono::nanoseconds Every;
  };
  for (const auto& c : {Case{"within the period", 1h}, Case{"after the period", 50ms}}) {
    SCOPED_TRACE(c.Name);
    Throttle t(c.Every);
    constexpr int Threads = 8, Each = 1000;
    std::atomic<uint64_t> reports{0}, told{0};
    auto note = [&](std::optional<uint64_t> r) {
      if (!r) return;
      reports.fetch_add(1);
      told.fetch_add(1 + *r);
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < Threads; ++i) {
      ts.emplace_back([&] {
        for (int k = 0; k < Each; ++k) note(t.Allow());
      });
    }
    for (auto& th : ts) th.join();
    uint64_t calls = Threads * Each;
    if (c.Every > 1min) {
      EXPECT_EQ(reports.load(), 1u);
      EXPECT_EQ(told.load(), 1u);
      EXPECT_FALSE(t.Allow());
      continue;
    }
    // Wait for the next report: it tells every occurrence before it.
    const uint64_t before = reports.load();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (reports.load() == before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
      note(t.Allow());
      ++calls;
    }
    EXPECT_GT(reports.load(), before);
    EXPECT_EQ(told.load(), calls);
  }
}
