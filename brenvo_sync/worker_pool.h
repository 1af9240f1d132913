// A few threads for work that mostly waits, such as copies over a far drive,
// where each open, create and rename waits a network round trip.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brenvo {

/// Runs the jobs handed to it on at most `threads` threads, in the order in
/// which they were handed in. Each job's result, or what it threw, comes back
/// through its future. The threads are started as the jobs come, so a pool
/// that is given nothing costs nothing.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : max_threads_(threads) {}
  /// Drops the jobs that have not started, whose futures then hold
  /// std::future_error, and waits for the running ones to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class Job>
  std::future<std::invoke_result_t<Job&>> run(Job job) {
    using Result = std::invoke_result_t<Job&>;
    // std::function wants a copyable job; the task itself is not.
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> done = task->get_future();
    push([task] { (*task)(); });
    return done;
  }

 private:
  void push(std::function<void()> job);
  void serve();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brenvo
