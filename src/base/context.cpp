#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::base {

Error canceled_error() {
  return Error("context canceled", ErrorKind::Canceled);
}
Error deadline_error() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Error> error;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Registration parent_reg;  // our callback on the parent; dropped when we end
  // Our entry in the deadline timer, removed when we end before it fires so a
  // cancelled context does not stay queued until its deadline.
  std::optional<std::pair<Context::Clock::time_point, uint64_t>> timer_entry;

  // Ends the context once; runs callbacks outside the lock.
  void end(Error e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      error = std::move(e);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    Registration drop = std::move(parent_reg);
    unschedule();
  }

  void unschedule();

  uint64_t add(std::function<void()>& fn, bool& ran_now) {
    std::unique_lock lk(mu);
    if (ended) {
      lk.unlock();
      ran_now = true;
      fn();
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    std::function<void()> dead;
    std::lock_guard lk(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      dead = std::move(it->second);
      callbacks.erase(it);
    }
  }
};

namespace {

// One process-wide timer thread ends contexts whose deadline passes.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }

  Key schedule(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    Key key{at, next_id_++};
    bool first = q_.empty() || at < q_.begin()->first.first;
    q_.emplace(key, std::move(s));
    if (first) cv_.notify_one();
    return key;
  }

  void cancel(const Key& key) {
    std::weak_ptr<ContextState> dead;
    std::lock_guard lk(mu_);
    auto it = q_.find(key);
    if (it != q_.end()) {
      dead = std::move(it->second);
      q_.erase(it);
    }
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.begin()->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = q_.begin()->second.lock();
      q_.erase(q_.begin());
      if (s) {
        lk.unlock();
        {
          std::lock_guard slk(s->mu);
          s->timer_entry.reset();  // already out of the queue
        }
        s->end(deadline_error());
        s.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> q_;
  uint64_t next_id_ = 1;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

void ContextState::unschedule() {
  std::optional<std::pair<Context::Clock::time_point, uint64_t>> entry;
  {
    std::lock_guard lk(mu);
    entry.swap(timer_entry);
  }
  if (entry) DeadlineTimer::instance().cancel(*entry);
}

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (id_ != 0) {
    if (auto s = s_.lock()) s->remove(id_);
    id_ = 0;
  }
  s_.reset();
}

Context::Context() = default;

std::pair<Context, CancelFunc> Context::with_cancel(const Context& parent) {
  // Not make_shared: the timer and callbacks hold weak references, which must
  // not keep the state's memory alive after the last owner is gone.
  std::shared_ptr<detail::ContextState> s(new detail::ContextState());
  if (parent.s_) {
    s->deadline = parent.s_->deadline;
    std::weak_ptr<detail::ContextState> w = s;
    auto reg = parent.on_done([w, p = std::weak_ptr<detail::ContextState>(parent.s_)] {
      auto child = w.lock();
      auto par = p.lock();
      if (!child) return;
      Error e = canceled_error();
      if (par) {
        std::lock_guard lk(par->mu);
        if (par->error) e = *par->error;
      }
      child->end(std::move(e));
    });
    std::lock_guard lk(s->mu);
    if (!s->ended) s->parent_reg = std::move(reg);
  }
  std::weak_ptr<detail::ContextState> w = s;
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->end(canceled_error());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::with_deadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = with_cancel(parent);
  auto& s = ctx.s_;
  bool earlier;
  {
    std::lock_guard lk(s->mu);
    earlier = !s->deadline || deadline < *s->deadline;
    if (earlier) s->deadline = deadline;
  }
  if (earlier) {
    if (Clock::now() >= deadline) {
      s->end(deadline_error());
    } else {
      auto key = detail::DeadlineTimer::instance().schedule(deadline, s);
      bool ended;
      {
        std::lock_guard lk(s->mu);
        ended = s->ended;
        if (!ended) s->timer_entry = key;
      }
      if (ended) detail::DeadlineTimer::instance().cancel(key);
    }
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::with_timeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

bool Context::done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->error;
}

Status Context::check() const {
  if (auto e = err()) return std::unexpected(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
}

Registration Context::on_done(std::function<void()> fn) const {
  if (!s_) return Registration();
  bool ran = false;
  uint64_t id = s_->add(fn, ran);
  if (ran) return Registration();
  return Registration(s_, id);
}

bool Context::wait_for(std::chrono::nanoseconds timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->ended; });
}

void Context::wait() const {
  if (!s_) {
    // The background context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
}

}  // namespace quorvane::base
