#include "base/turns.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>

#include "base/mutex.hpp"

namespace quorvane::base {

class TurnQueue::State {
 public:
  struct Waiter {
    std::condition_variable Cv;
    bool Granted = false;  // a turn was handed over to it
    bool Ended = false;    // its context ended
  };

  explicit State(size_t width) : Width(std::max<size_t>(width, 1)) {}

  const size_t Width;
  Mutex Mu;
  size_t Held GUARDED_BY(Mu) = 0;
  // Oldest first.
  std::list<std::shared_ptr<Waiter>> Line GUARDED_BY(Mu);

  // Passes a turn being given back to the oldest waiter, who then holds it
  // without it ever being free; frees it when nobody waits.
  void GiveBackLocked() REQUIRES(Mu) {
    if (Line.empty()) {
      --Held;
      return;
    }
    std::shared_ptr<Waiter> w = std::move(Line.front());
    Line.pop_front();
    w->Granted = true;
    w->Cv.notify_one();
  }
};

TurnQueue::TurnQueue(size_t width) : s_(std::make_shared<State>(width)) {}

TurnQueue::Turn& TurnQueue::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void TurnQueue::Turn::Release() {
  if (!s_) return;
  {
    MutexLock lk(s_->Mu);
    s_->GiveBackLocked();
  }
  s_.reset();
}

Result<TurnQueue::Turn> TurnQueue::Take(const Context& ctx) {
  State& s = *s_;
  auto w = std::make_shared<State::Waiter>();
  std::list<std::shared_ptr<State::Waiter>>::iterator pos;
  {
    MutexLock lk(s.Mu);
    if (s.Held < s.Width && s.Line.empty()) {
      ++s.Held;
      return Turn(s_);
    }
    pos = s.Line.insert(s.Line.end(), w);
  }
  // Registered outside the lock: on a context that has ended already the
  // callback runs at once, on this thread.
  Registration reg = ctx.OnDone([weak = std::weak_ptr<State>(s_), w] {
    if (auto st = weak.lock()) {
      MutexLock lk(st->Mu);
      w->Ended = true;
      w->Cv.notify_one();
    }
  });
  MutexLock lk(s.Mu);
  lk.Wait(w->Cv, [&]() REQUIRES(s.Mu) { return w->Granted || w->Ended; });
  if (!w->Granted) {
    s.Line.erase(pos);
    return Fail(ctx.Err().value_or(DeadlineError()));
  }
  if (w->Ended) {
    // Handed a turn just as the context ended: it goes on to the next.
    s.GiveBackLocked();
    return Fail(ctx.Err().value_or(DeadlineError()));
  }
  return Turn(s_);
}

Result<TurnQueue::Turn> TurnQueue::Take(const Context& ctx, std::chrono::nanoseconds need) {
  const auto deadline = ctx.Deadline();
  if (need <= std::chrono::nanoseconds::zero() || !deadline) return Take(ctx);
  const auto cutoff = *deadline - need;
  auto too_late = [] { return Fail(std::string(TooLateText), ErrorKind::DeadlineExceeded); };
  if (Context::Clock::now() >= cutoff) return too_late();
  auto [wait, cancel] = Context::WithDeadline(ctx, cutoff);
  auto turn = Take(wait);
  cancel();
  if (turn) return turn;
  if (auto e = ctx.Err()) return Fail(*e);
  return too_late();
}

size_t TurnQueue::Width() const {
  return s_->Width;
}

size_t TurnQueue::Waiting() const {
  MutexLock lk(s_->Mu);
  return s_->Line.size();
}

}  // namespace quorvane::base
