#include "brenvo_system/mount_watch.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/event.h>
#include <sys/mount.h>
#else
#include <poll.h>
#endif

namespace brenvo {

#ifdef __APPLE__

MountTableWatch::MountTableWatch(const std::string&) {
  fd_ = ::kqueue();
  if (fd_ < 0) return;
  struct kevent change;
  EV_SET(&change, 0, EVFILT_FS, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(fd_, &change, 1, nullptr, 0, nullptr) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool MountTableWatch::changed() {
  bool out = first_ || fd_ < 0;
  first_ = false;
  if (fd_ < 0) return out;
  const struct timespec now{0, 0};
  struct kevent events[8];
  for (int n; (n = ::kevent(fd_, nullptr, 0, events, 8, &now)) > 0;) {
    for (int i = 0; i < n; ++i)
      if (events[i].fflags & (VQ_MOUNT | VQ_UNMOUNT | VQ_DEAD | VQ_NOTRESP)) out = true;
    if (n < 8) break;
  }
  return out;
}

#else

MountTableWatch::MountTableWatch(const std::string& table) {
  // The file reports a change of the mount namespace's table as POLLPRI
  // (and POLLERR) to every poll after it, once.
  fd_ = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
}

bool MountTableWatch::changed() {
  bool out = first_ || fd_ < 0;
  first_ = false;
  if (fd_ < 0) return out;
  struct pollfd watched{fd_, POLLPRI, 0};
  int n = ::poll(&watched, 1, 0);
  // A poll that fails tells nothing: the caller looks for itself.
  if (n < 0 || (n > 0 && (watched.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0)) out = true;
  return out;
}

#endif

MountTableWatch::~MountTableWatch() {
  if (fd_ >= 0) ::close(fd_);
}

DriveLooks::DriveLooks(std::unique_ptr<MountTableWatch> table,
                       std::chrono::milliseconds storage_every)
    : table_(std::move(table)),
      storage_every_(storage_every) {}

bool DriveLooks::mounted(const SystemSettings& system) {
  {
    std::lock_guard lock(mutex_);
    const bool look = !table_ || table_->changed() || !mounted_ || looking_ > 0;
    if (!look) return *mounted_;
    ++looking_;
  }
  // Outside the lock: the listing may take up to its time-out.
  const bool now = is_mounted(system);
  std::lock_guard lock(mutex_);
  --looking_;
  // A file system mounted or gone: the figures may belong to another one.
  storage_due_ = true;
  mounted_ = now;
  return now;
}

std::optional<std::pair<long long, long long>> DriveLooks::storage(const SystemSettings& system) {
  Clock::time_point started = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (!storage_due_ && storage_ && started - storage_read_ < storage_every_) return storage_;
    storage_due_ = false;
  }
  // Outside the lock: df on a drive whose server went away may never end.
  std::optional<std::pair<long long, long long>> now = storage_info(system);
  std::lock_guard lock(mutex_);
  storage_ = now;
  storage_read_ = started;
  return now;
}

void DriveLooks::drive_written() {
  std::lock_guard lock(mutex_);
  storage_due_ = true;
}

}  // namespace brenvo
