#include "base/context_mutex.hpp"

#include <condition_variable>

#include "base/mutex.hpp"

namespace quorvane::base {

struct ContextMutex::State {
  Mutex Mu;
  std::condition_variable Cv;
  bool Held GUARDED_BY(Mu) = false;
};

ContextMutex::ContextMutex() : s_(std::make_shared<State>()) {}

Status ContextMutex::Lock(const Context& ctx) {
  {
    MutexLock lk(s_->Mu);
    if (!s_->Held) {
      s_->Held = true;
      return {};
    }
  }
  // Registered outside the lock: on a context that has ended already the
  // callback runs at once, on this thread.
  Registration reg = ctx.OnDone([weak = std::weak_ptr<State>(s_)] {
    if (auto s = weak.lock()) {
      MutexLock lk(s->Mu);
      s->Cv.notify_all();
    }
  });
  MutexLock lk(s_->Mu);
  lk.Wait(s_->Cv, [&]() REQUIRES(s_->Mu) { return !s_->Held || ctx.Done(); });
  if (s_->Held) return Fail(*ctx.Err());
  s_->Held = true;
  return {};
}

void ContextMutex::Unlock() {
  {
    MutexLock lk(s_->Mu);
    s_->Held = false;
  }
  s_->Cv.notify_all();
}

void ContextMutex::WaitUnlocked() {
  MutexLock lk(s_->Mu);
  lk.Wait(s_->Cv, [&]() REQUIRES(s_->Mu) { return !s_->Held; });
}

}  // namespace quorvane::base
