#include "base/memory_return.hpp"

#include <malloc.h>

#include <utility>

namespace quorvane::base {

bool ReturnPolicy::Check(const HeapFigures& f) {
  if (f.InUse > peak_) peak_ = f.InUse;
  // Trimmed chunks still count as free: the fall since the last trim, not
  // the free figure alone, tells that there is something new to return.
  if (f.Free < MinFall || peak_ - f.InUse < MinFall || f.InUse * Fall > peak_) return false;
  peak_ = f.InUse;
  return true;
}

HeapFigures ProcessHeap() {
  const struct mallinfo2 mi = ::mallinfo2();
  // Large blocks mapped on their own are in use until freed, and unmapped then.
  return HeapFigures{mi.uordblks + mi.hblkhd, mi.fordblks};
}

void TrimProcessHeap() {
  ::malloc_trim(0);
}

MemoryReturner::MemoryReturner(const Context& ctx, std::chrono::nanoseconds period, Figures figures, Trim trim)
    : run_(Context::WithCancel(ctx)) {
  thread_ = std::thread([run = run_.first, period, figures = std::move(figures), trim = std::move(trim)] {
    ReturnPolicy policy;
    while (!run.WaitFor(period)) {
      if (policy.Check(figures())) trim();
    }
  });
}

MemoryReturner::~MemoryReturner() {
  run_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvane::base
