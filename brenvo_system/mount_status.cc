#include "brenvo_system/mount_status.h"

#include <fcntl.h>
#include <poll.h>

#ifdef __APPLE__
#include <sys/mount.h>

#include <vector>
#endif

namespace brenvo {
namespace {

#ifdef __APPLE__
/// The mounts as the kernel keeps them. MNT_NOWAIT answers from what the
/// kernel holds, without asking a network drive that may not answer.
std::string mount_table() {
  int count = ::getfsstat(nullptr, 0, MNT_NOWAIT);
  if (count < 0) return {};
  std::vector<struct statfs> mounts(static_cast<size_t>(count) + 8);
  count = ::getfsstat(mounts.data(), static_cast<int>(mounts.size() * sizeof(struct statfs)),
                      MNT_NOWAIT);
  std::string table;
  for (int i = 0; i < count; ++i) {
    table += mounts[i].f_mntfromname;
    table += '\0';
    table += mounts[i].f_mntonname;
    table += '\n';
  }
  return table;
}
#endif

}  // namespace

MountStatus::MountStatus(SystemSettings settings, Clock::duration storage_period)
    : settings_(std::move(settings)), storage_period_(storage_period) {
  if (!settings_.watch_mount_table) return;
#ifdef __APPLE__
  table_ = mount_table();
#else
  // The kernel marks this file as changed, for poll, at every mount and
  // unmount in the process's mount namespace. Not opened: every question
  // runs its program, as without the watch.
  table_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
#endif
}

bool MountStatus::table_changed() {
#ifdef __APPLE__
  std::string now = mount_table();
  if (now == table_) return false;
  table_ = std::move(now);
  return true;
#else
  if (!table_) return true;
  // A poll that reports the change also clears it.
  pollfd look{.fd = table_.get(), .events = POLLPRI, .revents = 0};
  return ::poll(&look, 1, 0) != 0 && (look.revents & (POLLPRI | POLLERR)) != 0;
#endif
}

bool MountStatus::mounted() {
  std::lock_guard lock(mutex_);
  if (!settings_.watch_mount_table) return is_mounted(settings_);
  bool changed = table_changed();
  if (changed) storage_due_ = true;
  // The table is looked at before the listing runs: a change while it
  // runs shows at the next look.
  if (changed || !mounted_) mounted_ = mount_listed(settings_);
  return mounted_.value_or(false);
}

std::optional<std::pair<long long, long long>> MountStatus::storage() {
  if (!settings_.watch_mount_table) return storage_info(settings_);
  Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (!storage_due_ && storage_ && now - storage_read_ < storage_period_) return storage_;
    storage_due_ = false;
  }
  // Outside the lock: df on a drive that does not answer runs to its
  // time-out, and the sync task's question about the mount need not wait.
  std::optional<std::pair<long long, long long>> figures = storage_info(settings_);
  std::lock_guard lock(mutex_);
  storage_ = figures;
  storage_read_ = now;
  return figures;
}

void MountStatus::drive_written() {
  std::lock_guard lock(mutex_);
  storage_due_ = true;
}

}  // namespace brenvo
