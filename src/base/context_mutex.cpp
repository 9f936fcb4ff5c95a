#include "base/context_mutex.hpp"

#include <condition_variable>
#include <mutex>

namespace quorvane::base {

struct ContextMutex::State {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Held = false;
};

ContextMutex::ContextMutex() : s_(std::make_shared<State>()) {}

Status ContextMutex::Lock(const Context& ctx) {
  {
    std::lock_guard lk(s_->Mu);
    if (!s_->Held) {
      s_->Held = true;
      return {};
    }
  }
  // Registered outside the lock: on a context that has ended already the
  // callback runs at once, on this thread.
  Registration reg = ctx.OnDone([weak = std::weak_ptr<State>(s_)] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->Mu);
      s->Cv.notify_all();
    }
  });
  std::unique_lock lk(s_->Mu);
  s_->Cv.wait(lk, [&] { return !s_->Held || ctx.Done(); });
  if (s_->Held) return Fail(*ctx.Err());
  s_->Held = true;
  return {};
}

void ContextMutex::Unlock() {
  {
    std::lock_guard lk(s_->Mu);
    s_->Held = false;
  }
  s_->Cv.notify_all();
}

void ContextMutex::WaitUnlocked() {
  std::unique_lock lk(s_->Mu);
  s_->Cv.wait(lk, [&] { return !s_->Held; });
}

}  // namespace quorvane::base
