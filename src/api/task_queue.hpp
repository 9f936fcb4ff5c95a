#pragma once
// A fixed number of worker threads taking tasks from a bounded queue, for
// work a request hands off and does not wait for (the sign-in mail). A
// flood of requests then costs at most the queue's memory and the workers'
// threads and connections, never a thread each.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace quorvane::api {

class TaskQueue {
 public:
  // A task runs under a context that ends at its deadline (counted from
  // when it starts) or when Close gives up waiting, whichever comes first.
  using Task = std::function<void(const base::Context&)>;

  TaskQueue(size_t workers, size_t capacity, std::chrono::nanoseconds task_deadline);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues the task; false, with the task dropped, when the queue holds
  // capacity tasks already or is closed. The workers start with the first task.
  bool TryPush(Task task);
  // Waits until no task is queued or running.
  void WaitIdle();
  // Takes no more tasks and lets the queued and running ones finish for at
  // most grace; then ends the running ones' contexts, drops what is still
  // queued and joins the workers. Returns how many tasks were dropped. A
  // second call returns 0 at once; not concurrently with itself.
  size_t Close(std::chrono::nanoseconds grace);

  // Worker threads started so far (never more than the number given).
  size_t Threads() const;

 private:
  void Work();

  const size_t workers_;
  const size_t capacity_;
  const std::chrono::nanoseconds task_deadline_;
  // Ends the running tasks' contexts when Close stops waiting.
  const std::pair<base::Context, base::CancelFunc> stop_;

  mutable base::Mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or closing
  std::condition_variable idle_cv_;  // a task ended
  std::deque<Task> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace quorvane::api
