// The controller's background worker: one thread that runs blocking tasks one
// after another and hands each result to the UI thread.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brenvo {

/// Runs `call` on the UI thread as one posted call, unless `guard` has been
/// destroyed by then. Calls posted from one thread run in the order posted.
template <class Call>
void post_to_ui(QPointer<QObject> guard, Call call) {
  // Posted to the application object, which outlives every window: posting
  // to an object that the UI thread may be destroying at that moment is a race.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [guard, call = std::move(call)]() mutable {
        if (guard) call();
      },
      Qt::QueuedConnection);
}

/// Runs tasks in the order they are given, one at a time, on one thread of
/// its own, started with the first task. Each task's result reaches the UI
/// thread as one posted call to its completion, so completions run in the
/// order the tasks ran; none runs once its guard has been destroyed. When a
/// task throws, or the thread cannot start, the completion receives
/// `failed(message)` instead, so that it runs once per task in every case.
///
/// The thread is never joined: a task may be a sync pass over a slow drive
/// that takes minutes, and neither quitting nor destroying the worker waits
/// for it. Destroying the worker drops the tasks not yet started and lets the
/// running one end on its own; the thread then ends too.
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  template <class Result>
  void run(QPointer<QObject> guard, std::function<Result()> work, std::function<void(Result)> done,
           std::function<Result(const std::string&)> failed) {
    auto post = [guard, done](Result result) {
      post_to_ui(guard, [done, result = std::move(result)]() mutable { done(std::move(result)); });
    };
    auto task = [post, work = std::move(work), failed]() {
      std::optional<Result> result;
      try {
        result.emplace(work());
      } catch (const std::exception& error) {
        result.emplace(failed(error.what()));
      } catch (...) {
        result.emplace(failed("unknown error"));
      }
      post(std::move(*result));
    };
    auto refuse = [post, failed](const std::string& message) { post(failed(message)); };
    submit(std::move(task), std::move(refuse));
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool started = false;
    bool stopped = false;
  };
  static void serve(std::shared_ptr<Queue> queue);
  void submit(std::function<void()> task, const std::function<void(const std::string&)>& refuse);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace brenvo
