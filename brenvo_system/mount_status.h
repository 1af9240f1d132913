// The drive's status as the window shows it, asked of the system's programs
// only when it may have changed: the window looks every few seconds all day,
// and a child program for each look keeps a laptop awake for nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brenvo_base/unique_fd.h"
#include "brenvo_system/system.h"

namespace brenvo {

/// How long the storage figures stand when nothing of ours changed the drive:
/// other computers fill the server too, and a minute is soon enough to see it.
inline constexpr std::chrono::seconds STORAGE_PERIOD{60};

/// Whether the drive is mounted and how full it is. With
/// `settings.watch_mount_table`, the mount listing runs only when the
/// system's mount table changed since it last ran (or when it failed), and
/// df only after a change of the mount table, after `drive_written`, or once
/// `storage_period` has passed; without it, every question runs its program.
/// Safe to use from several threads at once.
class MountStatus {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MountStatus(SystemSettings settings,
                       Clock::duration storage_period = STORAGE_PERIOD);

  const SystemSettings& settings() const { return settings_; }
  /// True when the mount listing shows a file system at the mount path.
  bool mounted();
  /// (used, total) bytes of the file system holding the mount path.
  std::optional<std::pair<long long, long long>> storage();
  /// Something was written to the drive or removed from it: the next
  /// `storage` asks df.
  void drive_written();

 private:
  /// Whether the mount table changed since the last look; the first look
  /// after the table is opened answers false.
  bool table_changed();

  const SystemSettings settings_;
  const Clock::duration storage_period_;
  std::mutex mutex_;
#ifdef __APPLE__
  std::string table_;  ///< the mounts, as the last look saw them
#else
  UniqueFd table_;  ///< the kernel's mount table, which polls as changed
#endif
  std::optional<bool> mounted_;  ///< none until a listing answered
  std::optional<std::pair<long long, long long>> storage_;
  Clock::time_point storage_read_{};
  bool storage_due_ = true;
};

}  // namespace brenvo
