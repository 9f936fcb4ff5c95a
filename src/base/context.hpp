#pragma once
// Request context: cancellation and a deadline, passed first to every port
// operation. A context ends when it is cancelled, when its deadline passes or
// when its parent ends; callbacks registered with OnDone let blocking I/O
// (a database query, a socket read) be interrupted at that moment.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace quorvane::base {

namespace detail {
struct ContextState;
}

using CancelFunc = std::function<void()>;

class Context;

// Unregisters its callback when destroyed (or on reset()).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  bool Done() const;
  // "context canceled" (Canceled) or "context deadline exceeded" (DeadlineExceeded); empty while live.
  std::optional<Error> Err() const;
  // Ok while live, the end error otherwise.
  Status Check() const;
  // The earliest deadline along the parent chain.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less once passed).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Runs fn once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has ended already). Keep fn short and non-blocking.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

Error CanceledError();
Error DeadlineError();

}  // namespace quorvane::base
