#pragma once
// Turns at heavy work (scoring a message) handed out first come, first
// served, at most a fixed number at once. Every caller waiting holds only
// what it already had; a plain lock would let late arrivals overtake early
// ones, and the early ones' latency grows without bound under load.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::base {

inline constexpr std::string_view TooLateText = "too little time left for a turn";

class TurnQueue {
 public:
  // width: how many turns may be held at once (at least 1).
  explicit TurnQueue(size_t width);
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  class State;

  // A held turn; given back, to the longest waiter if any, when destroyed.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }
    void Release();

   private:
    std::shared_ptr<State> s_;
  };

  // A turn, waiting behind every caller that asked before; the context's
  // error when it ends first (the caller then leaves the line). A free turn
  // is taken even on a context that has ended.
  Result<Turn> Take(const Context& ctx);
  // The same for work that needs about `need` before the context's deadline:
  // once less than that is left, the caller leaves the line (or does not
  // join it) with a DeadlineExceeded error reading TooLateText, so the turns
  // go to work that can still finish.
  Result<Turn> Take(const Context& ctx, std::chrono::nanoseconds need);

  size_t Width() const;
  // Callers waiting for a turn right now.
  size_t Waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quorvane::base
