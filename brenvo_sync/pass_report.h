// What a pass tells its caller, and what a walk of the offline folder finds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

/// A path whose action failed: what failed, and where.
struct PathFailure {
  std::string rel;          ///< the path that the pass was handling
  std::string description;  ///< the system's text, or FileChanged::kDescription
  std::string operation;    ///< the call that failed, such as "rename"; empty for a change
  std::string side;         ///< "offline" or "server"; empty for a file on neither
  std::string where;        ///< the file of the failed call, below its side's root
  bool changed = false;     ///< the file changed while syncing
  /// `rel` is a folder that could not be listed on `side`: nothing at or
  /// below it was synced, and each pass that lists that side tries it again.
  bool folder = false;
  /// "rename(server: a/b.txt): Permission denied", or for a change
  /// "server: a/b.txt: Changed while syncing, will retry".
  std::string text() const;
};

/// A deletion that a pass held back: the file was deleted on `side`, and
/// the pass would have removed its copy on the other side.
struct HeldDeletion {
  std::string rel;
  /// "offline": the server file would go to the server trash; "server": the
  /// offline copy would be removed.
  std::string side;
  friend bool operator==(const HeldDeletion&, const HeldDeletion&) = default;
};

/// What one pass did and found, for the window and the command.
struct PassReport {
  /// A quick pass: it looked only at the offline changes (see quick_sync).
  bool quick = false;
  /// Paths that a quick pass found needing an action that it left to the
  /// next full pass.
  int deferred = 0;
  /// Files transferred or removed; in a dry run, those the pass would
  /// transfer or remove.
  int changes = 0;
  /// One line per path whose action failed, "rel: description", in the
  /// order the pass handled the paths; `failures` holds the same paths with
  /// the call and the side.
  std::vector<std::string> errors;
  std::vector<PathFailure> failures;
  int conflicts_made = 0;  ///< conflict copies this pass made, or in a dry run would make
  int64_t conflicts = 0;   ///< conflict copies made since the engine was created
  /// Paths left for a later pass because a copy changed within the settle time.
  int settling = 0;
  /// The offline folder after the pass: its files, their bytes, and the
  /// changes that wait for upload, counted as pending_changes counts them.
  int64_t offline_files = 0;
  int64_t offline_bytes = 0;
  int pending = 0;
  /// Deletions that the pass held back because one side had more than the
  /// engine's `max_delete`, or more than half of the synced files (see
  /// holds_deletions), in path order. Their entries and both copies
  /// stay as they were, so every later pass finds them again.
  std::vector<HeldDeletion> held_deletions;
  /// The bytes of the server files below the folders kept offline, which
  /// stay offline even past the size limit; 0 in a quick pass.
  int64_t kept_offline_bytes = 0;
  /// The synced files (state entries) that the deletions were weighed against.
  int64_t synced_files = 0;
  /// The files of a full pass's server listing, and whether it was on a
  /// network drive, where each of them cost the server a request; 0 and
  /// false in a quick pass.
  int64_t server_files = 0;
  bool server_on_network = false;
  /// The folders that a full pass's server listing listed, "" the root and
  /// empty ones too, when the engine watches for ticks with nothing to do
  /// (SyncEngine::next_pass); empty otherwise.
  std::vector<std::string> server_folders;
  /// A full pass that planned over the server's view kept since an earlier
  /// listing, patched with listings of the folders in `listed_folders`
  /// alone and fresh reads of single files, rather than a whole listing
  /// (SyncEngine::next_pass). Its `server_files` are the view's.
  bool patched = false;
  std::vector<std::string> listed_folders;
  /// How many of `held_deletions` were deleted on `side`.
  int held_on(std::string_view side) const;
};

/// The offline folder as one walk finds it: the changes that wait for
/// upload, and the folder's files and their bytes.
struct OfflineStatus {
  int pending = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  friend bool operator==(const OfflineStatus&, const OfflineStatus&) = default;
};

}  // namespace brenvo
