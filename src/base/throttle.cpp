#include "base/throttle.hpp"

namespace quorvane::base {

Throttle::Throttle(std::chrono::nanoseconds every)
    : every_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(every)) {}

std::optional<uint64_t> Throttle::Allow() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_.load(std::memory_order_relaxed);
  // Of callers racing past the period one wins the report; the others count.
  if ((last != 0 && now - last < every_.count()) ||
      !last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return skipped_.exchange(0, std::memory_order_relaxed);
}

}  // namespace quorvane::base
