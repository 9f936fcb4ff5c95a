#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.hpp"

namespace quorvane::base {

Error CanceledError() {
  return Error("context canceled", ErrorKind::Canceled);
}
Error DeadlineError() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  Mutex Mu;
  std::condition_variable Cv;
  bool Ended GUARDED_BY(Mu) = false;
  std::optional<base::Error> Error GUARDED_BY(Mu);
  std::optional<Context::Clock::time_point> Deadline GUARDED_BY(Mu);
  std::map<uint64_t, std::function<void()>> Callbacks GUARDED_BY(Mu);
  uint64_t NextId GUARDED_BY(Mu) = 1;
  uint64_t Running GUARDED_BY(Mu) = 0;  // the callback End is running, 0 for none
  std::thread::id RunningOn GUARDED_BY(Mu);
  std::condition_variable CallbackDone;
  Registration ParentReg GUARDED_BY(Mu);  // our callback on the parent; dropped when we end
  // Our entry in the deadline timer, removed when we end before it fires so a
  // cancelled context does not stay queued until its deadline.
  std::optional<std::pair<Context::Clock::time_point, uint64_t>> TimerEntry GUARDED_BY(Mu);

  // Ends the context once; runs callbacks outside the lock, one at a time,
  // each taken from the map just before it runs, so that a registration
  // removed meanwhile never runs.
  void End(base::Error e) {
    Registration drop;  // ParentReg, dropped outside the lock: removing it may wait on the parent
    {
      MutexLock lk(Mu);
      if (Ended) return;
      Ended = true;
      Error = std::move(e);
      Cv.notify_all();
      while (!Callbacks.empty()) {
        auto node = Callbacks.extract(Callbacks.begin());
        Running = node.key();
        RunningOn = std::this_thread::get_id();
        lk.Unlock();
        node.mapped()();
        node = {};
        lk.Lock();
        Running = 0;
        CallbackDone.notify_all();
      }
      drop = std::move(ParentReg);
    }
    Unschedule();
  }

  void Unschedule();

  uint64_t Add(std::function<void()>& fn, bool& ran_now) {
    MutexLock lk(Mu);
    if (Ended && Callbacks.empty()) {
      lk.Unlock();
      ran_now = true;
      fn();
      return 0;
    }
    // While End is still running callbacks this one joins the queue it drains.
    uint64_t id = NextId++;
    Callbacks.emplace(id, std::move(fn));
    return id;
  }

  // After Remove returns the callback is not running and never will, so what
  // it captures may go; only the callback itself may remove its own entry
  // while it runs.
  void Remove(uint64_t id) {
    std::function<void()> dead;
    MutexLock lk(Mu);
    auto it = Callbacks.find(id);
    if (it != Callbacks.end()) {
      dead = std::move(it->second);
      Callbacks.erase(it);
      return;
    }
    lk.Wait(CallbackDone, [&]() REQUIRES(Mu) { return Running != id || RunningOn == std::this_thread::get_id(); });
  }
};

namespace {

// One process-wide timer thread ends contexts whose deadline passes.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  static DeadlineTimer& Instance() {
    static DeadlineTimer t;
    return t;
  }

  Key Schedule(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    MutexLock lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    Key key{at, next_id_++};
    bool first = q_.empty() || at < q_.begin()->first.first;
    q_.emplace(key, std::move(s));
    if (first) cv_.notify_one();
    return key;
  }

  void Cancel(const Key& key) {
    std::weak_ptr<ContextState> dead;
    MutexLock lk(mu_);
    auto it = q_.find(key);
    if (it != q_.end()) {
      dead = std::move(it->second);
      q_.erase(it);
    }
  }

  ~DeadlineTimer() {
    {
      MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    MutexLock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        lk.Wait(cv_);
        continue;
      }
      auto at = q_.begin()->first.first;
      if (Context::Clock::now() < at) {
        lk.WaitUntil(cv_, at);
        continue;
      }
      auto s = q_.begin()->second.lock();
      q_.erase(q_.begin());
      if (s) {
        lk.Unlock();
        {
          MutexLock slk(s->Mu);
          s->TimerEntry.reset();  // already out of the queue
        }
        s->End(DeadlineError());
        s.reset();
        lk.Lock();
      }
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> q_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::thread thread_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace

void ContextState::Unschedule() {
  std::optional<std::pair<Context::Clock::time_point, uint64_t>> entry;
  {
    MutexLock lk(Mu);
    entry.swap(TimerEntry);
  }
  if (entry) DeadlineTimer::Instance().Cancel(*entry);
}

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::Reset() {
  if (id_ != 0) {
    if (auto s = s_.lock()) s->Remove(id_);
    id_ = 0;
  }
  s_.reset();
}

Context::Context() = default;

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  // Not make_shared: the timer and callbacks hold weak references, which must
  // not keep the state's memory alive after the last owner is gone.
  std::shared_ptr<detail::ContextState> s(new detail::ContextState());
  if (parent.s_) {
    std::optional<Clock::time_point> deadline;
    {
      MutexLock lk(parent.s_->Mu);
      deadline = parent.s_->Deadline;
    }
    {
      MutexLock lk(s->Mu);
      s->Deadline = deadline;
    }
    std::weak_ptr<detail::ContextState> w = s;
    auto reg = parent.OnDone([w, p = std::weak_ptr<detail::ContextState>(parent.s_)] {
      auto child = w.lock();
      auto par = p.lock();
      if (!child) return;
      Error e = CanceledError();
      if (par) {
        MutexLock lk(par->Mu);
        if (par->Error) e = *par->Error;
      }
      child->End(std::move(e));
    });
    MutexLock lk(s->Mu);
    if (!s->Ended) s->ParentReg = std::move(reg);
  }
  std::weak_ptr<detail::ContextState> w = s;
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->End(CanceledError());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  bool earlier;
  {
    MutexLock lk(s->Mu);
    earlier = !s->Deadline || deadline < *s->Deadline;
    if (earlier) s->Deadline = deadline;
  }
  if (earlier) {
    if (Clock::now() >= deadline) {
      s->End(DeadlineError());
    } else {
      auto key = detail::DeadlineTimer::Instance().Schedule(deadline, s);
      bool ended;
      {
        MutexLock lk(s->Mu);
        ended = s->Ended;
        if (!ended) s->TimerEntry = key;
      }
      if (ended) detail::DeadlineTimer::Instance().Cancel(key);
    }
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (!s_) return false;
  MutexLock lk(s_->Mu);
  return s_->Ended;
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  MutexLock lk(s_->Mu);
  return s_->Error;
}

Status Context::Check() const {
  if (auto e = Err()) return std::unexpected(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  MutexLock lk(s_->Mu);
  return s_->Deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Registration();
  bool ran = false;
  uint64_t id = s_->Add(fn, ran);
  if (ran) return Registration();
  return Registration(s_, id);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  MutexLock lk(s_->Mu);
  return lk.WaitFor(s_->Cv, timeout, [&]() REQUIRES(s_->Mu) { return s_->Ended; });
}

void Context::Wait() const {
  if (!s_) {
    // The background context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  MutexLock lk(s_->Mu);
  lk.Wait(s_->Cv, [&]() REQUIRES(s_->Mu) { return s_->Ended; });
}

}  // namespace quorvane::base
