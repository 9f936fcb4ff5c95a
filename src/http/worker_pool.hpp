#pragma once
// The handler threads of the http server. Private to the http library.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace quorvane::http {

// Handler threads, started as requests need them up to a maximum; beyond it
// requests queue, up to a bound of their own. Stop() lets queued work run,
// then joins every thread.
class WorkerPool {
 public:
  WorkerPool(size_t max, size_t max_queued) : max_(std::max<size_t>(max, 1)), max_queued_(max_queued) {}
  ~WorkerPool() { Stop(); }

  // False when no thread can take the task: none could be started, or the
  // queue is full.
  bool Post(std::function<void()> fn) {
    base::MutexLock lk(mu_);
    if (tasks_.size() >= idle_ && threads_.size() < max_) {
      tasks_.push_back(std::move(fn));
      try {
        threads_.emplace_back([this] { Loop(); });
        return true;
      } catch (const std::exception&) {
        // Out of threads: a running one takes it when free.
        fn = std::move(tasks_.back());
        tasks_.pop_back();
        if (threads_.empty()) return false;
      }
    }
    if (tasks_.size() >= idle_ + max_queued_) return false;
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      base::MutexLock lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    base::MutexLock lk(mu_);
    stopping_ = false;
  }

 private:
  void Loop() {
    base::MutexLock lk(mu_);
    while (true) {
      while (tasks_.empty() && !stopping_) {
        ++idle_;
        lk.Wait(cv_);
        --idle_;
      }
      if (tasks_.empty()) return;
      {
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.Unlock();
        fn();
      }  // the task's captures go before the lock is taken again
      lk.Lock();
    }
  }

  const size_t max_;
  const size_t max_queued_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::http
