/*
 * Tells whether a file system keeps its callers waiting, by timing statvfs calls on a detached
 * thread. The thread and the watch share one state block, whose mutex guards the flags and the
 * start of the current look. A look that ends late sets a lasting flag; one still held is measured
 * when stalled() asks.
 */
#include "brenvo_sync/drive_watch.h"

#include <sys/statvfs.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace brenvo {

struct DriveWatch::Shared {
  std::string path;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds pause;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  bool stalled = false;
  std::optional<Clock::time_point> look_started;

  bool waited_too_long(Clock::time_point now) const {
    return look_started && now - *look_started > limit;
  }

  void watch() {
    std::unique_lock lock(mutex);
    while (!stopped) {
      look_started = Clock::now();
      // The call may hang, and stalled() and the destructor need the mutex meanwhile.
      lock.unlock();
      // Any answer will do, an error too: only the wait for it tells.
      struct statvfs figures;
      ::statvfs(path.c_str(), &figures);
      lock.lock();
      if (waited_too_long(Clock::now())) stalled = true;
      look_started.reset();
      // The predicate is tested before sleeping, so a stop set during the look ends the loop
      // without the pause.
      wake.wait_for(lock, pause, [this] { return stopped; });
    }
  }
};

DriveWatch::DriveWatch(std::string path, std::chrono::milliseconds limit,
                       std::chrono::milliseconds pause)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->limit = limit;
  shared_->pause = pause;
  try {
    // The thread's own reference keeps the state alive when a held look outlasts the watch.
    std::thread([shared = shared_] { shared->watch(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the watch sees nothing, as on a drive that answers.
  }
}

DriveWatch::~DriveWatch() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
  }
  shared_->wake.notify_all();
}

bool DriveWatch::stalled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stalled || shared_->waited_too_long(Clock::now());
}

}  // namespace brenvo
