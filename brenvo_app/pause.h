// The user's pause of syncing: how long it lasts, the line the window shows
// for it, and the file beside the sync state that carries it over a restart.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace brenvo {

/// The lengths the window offers.
enum class PauseLength { kOneHour, kUntilTomorrow, kUntilResumed };

/// When a pause of `length` chosen at `now` ends: an hour on, the next local
/// midnight, or never (until the user resumes).
std::optional<std::time_t> pause_end(PauseLength length, std::time_t now);

/// The sync status line of a pause that ends at `until` (never: none), seen
/// at `now`: "Sync paused by you until 4:15:07 PM", "… until midnight",
/// "… until 12:30:00 AM tomorrow", "… until you resume it".
std::string paused_line(const std::optional<std::time_t>& until, std::time_t now);

class SyncPause {
 public:
  /// Takes up the pause that `path` holds; none when the file is missing or
  /// unreadable, for a pause lost must never keep syncing off.
  explicit SyncPause(std::string path);

  /// Whether syncing is paused at `now`; a pause whose end has come is over,
  /// and its file goes.
  bool active(std::time_t now);
  /// Pauses for `length` from `now`, in place of any pause before, and keeps
  /// it in the file. Throws SystemError when the file cannot be written; the
  /// pause then holds for this run only.
  void pause(PauseLength length, std::time_t now);
  /// Ends the pause and removes its file.
  void resume();
  /// When the pause ends; none while it lasts until resumed. Only while active.
  std::optional<std::time_t> until() const { return until_; }

 private:
  std::string path_;
  bool paused_ = false;
  std::optional<std::time_t> until_;
};

}  // namespace brenvo
