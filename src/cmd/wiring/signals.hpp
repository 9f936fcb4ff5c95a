#pragma once
// The daemons' signal watch: SIGINT and SIGTERM are blocked in the calling
// thread (so every thread started afterwards inherits the block) and taken by
// sigwait on a thread of its own. The first one cancels the watch's context;
// later ones are absorbed until the watch is released, so a second Ctrl-C
// cannot cut a drain short.

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::cmd {

class SignalWatch {
 public:
  // Call before any other thread of the daemon is started.
  static base::Result<std::unique_ptr<SignalWatch>> Start(const base::Context& parent);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends at the first SIGINT or SIGTERM (or when the parent ends).
  const base::Context& Context() const { return ctx_; }
  // Whether a signal ended the context.
  bool Signaled() const { return signaled_.load(); }

  // Stops watching, joins the watching thread and restores the signal mask
  // of the thread that started the watch. Idempotent.
  void Release();

 private:
  SignalWatch() = default;
  void Loop();

  base::Context ctx_;
  base::CancelFunc cancel_;
  sigset_t set_{};
  sigset_t old_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> signaled_{false};
  bool released_ = false;
};

}  // namespace quorvane::cmd
