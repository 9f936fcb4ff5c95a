#pragma once
// A fault that may recur with every message (a write that fails while the
// database is away, a costly rule) is reported at most once a period, and
// each report says how many occurrences went unreported before it, so the
// log neither floods nor hides how often it happened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::base {

class Throttle {
 public:
  explicit Throttle(std::chrono::nanoseconds every);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Whether this occurrence is to be reported; when it is, how many
  // occurrences since the last report were not. Safe from any thread.
  std::optional<uint64_t> Allow();

 private:
  const std::chrono::steady_clock::duration every_;
  std::atomic<int64_t> last_{0};  // steady-clock ticks of the last report, 0: none yet
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace quorvane::base
