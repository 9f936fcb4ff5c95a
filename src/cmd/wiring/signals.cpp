/*
 * Watches SIGINT and SIGTERM on a dedicated thread and turns the first one into cancellation of a
 * child context. Start blocks both signals before it spawns the thread, so the thread inherits the
 * block, and Loop takes them with sigwait. Release sets stopping_ and wakes the thread with its
 * own SIGTERM. It then joins the thread, cancels, and restores the saved mask.
 */
#include "cmd/wiring/signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane::cmd {

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  sigemptyset(&w->set_);
  sigaddset(&w->set_, SIGINT);
  sigaddset(&w->set_, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &w->set_, &w->old_); rc != 0)
    return base::Fail(std::string("signal watch: ") + std::strerror(rc));
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  w->ctx_ = std::move(ctx);
  w->cancel_ = std::move(cancel);
  try {
    w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  } catch (const std::system_error& e) {
    // Undo the block and mark the watch released, so that the destructor's Release neither signals
    // nor joins a thread that never started.
    pthread_sigmask(SIG_SETMASK, &w->old_, nullptr);
    w->released_ = true;
    return base::Fail(std::string("signal watch: ") + e.what());
  }
  return w;
}

void SignalWatch::Loop() {
  for (;;) {
    int sig = 0;
    int rc = sigwait(&set_, &sig);
    if (stopping_.load()) return;
    if (rc != 0) continue;
    if (!signaled_.exchange(true)) cancel_();
  }
}

void SignalWatch::Release() {
  if (released_) return;
  released_ = true;
  stopping_.store(true);
  // Wakes the sigwait; the thread sees stopping_ and ends.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): the thread sigwaits for SIGTERM
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  cancel_();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

SignalWatch::~SignalWatch() {
  Release();
}

}  // namespace quorvane::cmd
