#pragma once
// Gives freed heap memory back to the system once the load has fallen.
// glibc keeps what a burst of large messages freed in its arenas, resident,
// until something trims them; trimming after every message instead costs
// each large message its page faults again. So the heap is looked at once a
// period and trimmed only when what is in use has fallen to half its peak
// since the last trim, by enough to be worth it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "base/context.hpp"

namespace quorvane::base {

// The allocator's figures: bytes handed out and bytes it holds free.
struct HeapFigures {
  size_t InUse = 0;
  size_t Free = 0;
};

// The decision alone, fed one look at the heap per period.
class ReturnPolicy {
 public:
  // A fall in use since the last trim smaller than this, or less than this
  // held free, is left alone.
  static constexpr size_t MinFall = size_t{16} << 20;
  // In use must have fallen to this share of its peak (1/Fall).
  static constexpr size_t Fall = 2;

  // True when the heap should be trimmed now; the peak then starts over.
  bool Check(const HeapFigures& f);

 private:
  size_t peak_ = 0;
};

// The process allocator's figures, and its trim (what it holds free past
// the pages in use goes back to the system).
HeapFigures ProcessHeap();
void TrimProcessHeap();

// A thread that looks at the heap every period until stopped.
class MemoryReturner {
 public:
  using Figures = std::function<HeapFigures()>;
  using Trim = std::function<void()>;

  // Starts at once; ends when ctx does or when destroyed.
  MemoryReturner(const Context& ctx, std::chrono::nanoseconds period, Figures figures = ProcessHeap,
                 Trim trim = TrimProcessHeap);
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

 private:
  std::pair<Context, CancelFunc> run_;
  std::thread thread_;
};

}  // namespace quorvane::base
