#pragma once
// The handler threads of the http server. Private to the http library.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    std::lock_guard lk(mu_);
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
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu_);
    stopping_ = false;
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (true) {
      while (tasks_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lk);
        --idle_;
      }
      if (tasks_.empty()) return;
      {
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        fn();
      }  // the task's captures go before the lock is taken again
      lk.lock();
    }
  }

  const size_t max_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::http
