// What an engine works on and within, and the settings' defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvo {

extern const std::string CACHE_DIR;   ///< ~/BrenvoDrive
extern const std::string STATE_DIR;   ///< default_state_dir of the user's home and XDG_STATE_HOME
extern const std::string STATE_FILE;  ///< STATE_DIR/sync_state.json
inline constexpr int64_t CACHE_LIMIT_BYTES = 10737418240;
inline constexpr int RECENT_DAYS = 30;
inline constexpr int SETTLE_SECONDS = 2;
/// How long a temporary copy whose writer this computer cannot ask stays
/// unchanged before a pass takes it for a leftover and removes it. A copy in
/// progress changes with every piece it writes (16 MiB at the most), so this
/// is far beyond a piece over the slowest link, and beyond the drift of the
/// clocks of the computers and the server and the attribute cache of a
/// network drive.
inline constexpr int LEFTOVER_SECONDS = 3600;
/// The most files that one pass deletes on one side without the user's
/// word. Tidying by hand between two passes a few seconds apart removes a
/// few files, a folder now and then; a folder that vanished on the server, a
/// mistaken move or a wiped offline folder removes hundreds. Deleting a big
/// folder costs one question.
inline constexpr int MAX_DELETE = 50;
/// A pass also holds a side's deletions when they are more than half of the
/// files synced when it began, once they are more than this many. A pass
/// that takes 36 of 40 files is the same wipe as one that takes 500 of
/// 600, and far below MAX_DELETE. Below this count a small tree may lose
/// most of its files unasked, as the empty-server guard already lets a
/// tree of at most this many files be emptied: a tree that small is tidied
/// by hand, and asking at every tidy would teach the user to say yes.
inline constexpr int SHARE_DELETE_FLOOR = 5;

inline constexpr char kNotMountedMessage[] =
    "The drive isn't mounted, so there's nothing to sync with.";
inline constexpr char kServerEmptyMessage[] =
    "The server drive looks empty, so sync was skipped to protect your offline files.";
/// The start of the message of a pass that stopped because the drive failed
/// every request; the system's description of the failure follows.
inline constexpr char kDriveFailingMessage[] = "The drive isn't answering";

/// What an engine works on and within: its two folders, its state file and
/// its limits. All but the server folder have defaults.
struct SyncOptions {
  std::string remote_root;  ///< the server tree; in the application the drive's mount point
  std::string cache_dir = CACHE_DIR;  ///< the offline folder
  std::string state_file = STATE_FILE;
  int64_t cache_limit = CACHE_LIMIT_BYTES;  ///< the most bytes the recent set may hold
  int recent_days = RECENT_DAYS;
  int settle_seconds = SETTLE_SECONDS;
  int leftover_seconds = LEFTOVER_SECONDS;
  /// A pass holds a side's deletions when there are more than this many.
  int max_delete = MAX_DELETE;
  /// When true, a pass also holds a side's deletions that are more than
  /// half of the synced files (see SHARE_DELETE_FLOOR). The command turns it
  /// off when the user names a --max-delete: that number is their word.
  bool hold_share = true;
  /// Folders, relative to both roots, whose files stay offline whatever their
  /// last use, besides those that the list beside the state file names
  /// (kept_folders_file), which each full pass reads afresh.
  std::vector<std::string> keep_offline = {};
  /// When true, a pass is refused unless `remote_root` is a mount point.
  bool require_mount = true;
  /// When true, each pass lists, guards and plans as usual, then tells
  /// `on_action` of each step it would take instead of taking it: it writes
  /// no file, folder, state or folder record (only the lock is taken), and
  /// a missing offline folder is planned as an empty one, not made. Rows
  /// that wait for the comparison of contents read both copies.
  bool dry_run = false;
  /// When true, the server paths that each pass writes are announced in the
  /// change journal on the server, for the other computers that sync it,
  /// and a repeating sync reads theirs at each tick (ChangeJournal). The
  /// window and brenvo-sync turn it on; a dry run announces nothing.
  bool change_journal = false;
};

}  // namespace brenvo
