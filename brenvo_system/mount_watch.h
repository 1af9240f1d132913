// Whether the system's table of mounted file systems changed, told by the
// kernel without a child program: the window's status tick runs `mount`
// only when it did.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brenvo_system/system.h"

namespace brenvo {

/// Watches the mount table for as long as it lives. Not thread-safe.
class MountTableWatch {
 public:
  /// Linux: the poll of `table`, the process's mount table unless a test
  /// names another file; macOS: a kqueue of file system events. Where
  /// neither can be set up, every look says changed.
  explicit MountTableWatch(const std::string& table = "/proc/self/mountinfo");
  ~MountTableWatch();
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;

  /// Whether a file system may have been mounted or unmounted since the
  /// last call, without waiting. The first call says yes.
  bool changed();

 private:
  int fd_ = -1;
  bool first_ = true;
};

/// What the window's ticks know of the drive between their looks: `mount`
/// runs only after the mount table changed, `df` only after a change of the
/// mount, a pass that wrote, or the long interval. Thread-safe: the status
/// probe and the sync task look from threads of their own.
class DriveLooks {
 public:
  using Clock = std::chrono::steady_clock;
  /// Without a `table` watch, `mount` runs at every look: the tests' rigs
  /// answer with fake programs that change their word with no change of
  /// the table. `storage_every`: the long interval of `df`.
  DriveLooks(std::unique_ptr<MountTableWatch> table, std::chrono::milliseconds storage_every);

  /// Whether the drive is mounted (is_mounted), from the last look while
  /// the mount table stands still.
  bool mounted(const SystemSettings& system);
  /// The drive's (used, total) bytes (storage_info), read again only when
  /// they may have moved.
  std::optional<std::pair<long long, long long>> storage(const SystemSettings& system);
  /// A pass wrote to the drive: the next look reads its figures.
  void drive_written();

 private:
  std::mutex mutex_;
  std::unique_ptr<MountTableWatch> table_;
  std::optional<bool> mounted_;
  /// Looks at the mount listing under way: while one is, the others look too.
  int looking_ = 0;
  const std::chrono::milliseconds storage_every_;
  bool storage_due_ = true;
  std::optional<std::pair<long long, long long>> storage_;
  Clock::time_point storage_read_{};
};

}  // namespace brenvo
