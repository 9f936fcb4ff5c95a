#pragma once
// A lock held across blocking work (one connection that one caller at a time
// may use), whose wait gives up when the waiting caller's context ends.

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::base {

class ContextMutex {
 public:
  ContextMutex();
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  // Takes the lock, waiting while another holds it; the context's error when
  // it ends first. A free lock is taken even on a context that has ended.
  Status Lock(const Context& ctx);
  void Unlock();
  // Blocks, without a limit, until nobody holds the lock.
  void WaitUnlocked();

 private:
  struct State;
  // Shared with the wake-up a waiter registers on its context, which may run
  // on another thread after the waiter has gone.
  std::shared_ptr<State> s_;
};

}  // namespace quorvane::base
