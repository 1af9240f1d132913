// The activity log: one line in plain words, with the local time, for every
// file that a pass uploaded, downloaded, removed or set aside, kept across
// restarts in the platform's place for logs.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo {

class SyncEngine;

/// The most bytes the log file grows to before it becomes the older file.
/// The log and its older file together hold at most twice this: about
/// 40,000 lines, the last few thousand files of a large first sync.
inline constexpr int64_t ACTIVITY_LOG_LIMIT = 2 * 1024 * 1024;

/// Where the window's activity log lies for the user whose home is `home`:
/// "~/Library/Logs/BrenvoDrive/activity.log" on macOS; elsewhere
/// "activity.log" in the folder that keeps the state (`default_state_dir`).
std::string default_activity_log(const std::string& home, const char* xdg_state_home);

extern const std::string ACTIVITY_LOG;  ///< default_activity_log of the user's home

/// The plain words for one action of a pass ("uploaded Documents/a.txt"), or
/// none for the bookkeeping words "record" and "forget", which change no
/// file, and for "conflict", whose words `conflict_words` gives.
std::optional<std::string> action_words(std::string_view action, std::string_view rel);
/// "kept both versions of {rel}: {copy}".
std::string conflict_words(std::string_view rel, std::string_view copy);

class ActivityLog {
 public:
  /// Writes to `path`, which becomes `path`.1 once it would grow past `limit`.
  explicit ActivityLog(std::string path = ACTIVITY_LOG, int64_t limit = ACTIVITY_LOG_LIMIT);

  const std::string& path() const { return path_; }
  /// The file that holds the lines before those of `path()`.
  std::string older_path() const { return path_ + ".1"; }

  /// Appends "{local time} {words}" as one line, making the log's folder
  /// when missing. Never throws: a log that cannot be written is no reason
  /// to fail the action it tells of. False when the line was not written.
  bool append(std::string_view words) const;
  bool append(std::string_view words, const std::tm& local_time) const;

  /// Makes the log's folder and an empty log when they are missing, so that
  /// it can be opened before anything was logged. Throws SystemError.
  void create() const;

  /// Logs every action of `engine` from now on, beside the hooks that it
  /// has already; the hooks hold a copy of this log.
  void attach(SyncEngine& engine) const;

 private:
  std::string path_;
  int64_t limit_;
};

}  // namespace brenvo
