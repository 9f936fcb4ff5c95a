#include "api/task_queue.hpp"

#include <system_error>

namespace quorvane::api {

TaskQueue::TaskQueue(size_t workers, size_t capacity, std::chrono::nanoseconds task_deadline)
    : workers_(workers > 0 ? workers : 1),
      capacity_(capacity),
      task_deadline_(task_deadline),
      stop_(base::Context::WithCancel(base::Context::Background())) {}

TaskQueue::~TaskQueue() {
  Close(std::chrono::nanoseconds::zero());
}

bool TaskQueue::TryPush(Task task) {
  {
    base::MutexLock lk(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
    if (threads_.size() < workers_ && queue_.size() + running_ > threads_.size()) {
      // One more worker while there is more work than workers; a failed
      // start leaves the task to the workers there are.
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  work_cv_.notify_one();
  return true;
}

void TaskQueue::Work() {
  base::MutexLock lk(mu_);
  for (;;) {
    lk.Wait(work_cv_, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.Unlock();
    {
      auto [ctx, cancel] = base::Context::WithTimeout(stop_.first, task_deadline_);
      try {
        task(ctx);
      } catch (...) {
        // A task's fault ends that task only.
      }
      cancel();
    }
    lk.Lock();
    --running_;
    idle_cv_.notify_all();
  }
}

void TaskQueue::WaitIdle() {
  base::MutexLock lk(mu_);
  lk.Wait(idle_cv_, [&]() REQUIRES(mu_) { return queue_.empty() && running_ == 0; });
}

size_t TaskQueue::Close(std::chrono::nanoseconds grace) {
  base::MutexLock lk(mu_);
  if (closed_ && threads_.empty()) return 0;
  closed_ = true;
  work_cv_.notify_all();
  lk.WaitFor(idle_cv_, grace, [&]() REQUIRES(mu_) { return queue_.empty() && running_ == 0; });
  size_t dropped = queue_.size();
  queue_.clear();
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  lk.Unlock();
  stop_.second();  // the running tasks end now
  for (auto& t : threads) t.join();
  return dropped;
}

size_t TaskQueue::Threads() const {
  base::MutexLock lk(mu_);
  return threads_.size();
}

}  // namespace quorvane::api
