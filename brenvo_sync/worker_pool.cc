#include "brenvo_sync/worker_pool.h"

namespace brenvo {

WorkerPool::~WorkerPool() {
  {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      dropped.swap(jobs_);
    }
    // The dropped tasks break their promises here, outside the lock, and
    // before the running jobs end.
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::push(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
      queued_.notify_one();
      return;
    }
  }
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (...) {
    // The threads that run already take the job in turn; without one,
    // nothing would ever run it.
    if (!threads_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.pop_back();
    throw;
  }
}

void WorkerPool::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    --idle_;
    if (ending_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // a packaged task: what the job throws goes to its future
    lock.lock();
  }
}

}  // namespace brenvo
