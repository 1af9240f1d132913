#include "brenvo_app/worker.h"

#include <system_error>
#include <thread>

namespace brenvo {

Worker::~Worker() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopped = true;
    dropped.swap(queue_->tasks);
  }
  queue_->wake.notify_all();
  // `dropped` goes here, on this thread, with what its tasks hold.
}

void Worker::submit(std::function<void()> task,
                    const std::function<void(const std::string&)>& refuse) {
  std::unique_lock lock(queue_->mutex);
  if (!queue_->started) {
    try {
      // The thread shares the queue, so that it outlives the worker.
      std::thread(serve, queue_).detach();
    } catch (const std::system_error& error) {
      lock.unlock();
      refuse(error.what());
      return;
    }
    queue_->started = true;
  }
  queue_->tasks.push_back(std::move(task));
  lock.unlock();
  queue_->wake.notify_one();
}

void Worker::serve(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopped || !queue->tasks.empty(); });
      if (queue->stopped) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
}

}  // namespace brenvo
