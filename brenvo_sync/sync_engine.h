// The offline sync engine: the state of synced paths, the file actions and
// the two-way pass between the server tree and the offline folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/progress.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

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

inline constexpr char kNotMountedMessage[] =
    "The drive isn't mounted, so there's nothing to sync with.";
inline constexpr char kServerEmptyMessage[] =
    "The server drive looks empty, so sync was skipped to protect your offline files.";

/// The relative path of the conflict copy of `rel`, stamped with the local time.
std::string conflict_name(const std::string& rel);

/// Gives the file `name` in the folder open at `dir_fd` the first free name
/// of this second's conflict copies of the file `leaf` there. False, with
/// errno set, when it cannot.
bool rename_to_conflict_copy(int dir_fd, const std::string& name, const std::string& leaf);

/// The action the decision table picks for one path. kCompare stands for
/// the rows that wait for the comparison of both copies' contents, which
/// picks kRecord or kConflict.
enum class Action {
  kNone,
  kCompare,
  kRecord,
  kConflict,
  kPush,
  kPull,
  kEvict,
  kDeleteLocal,
  kTrashRemote,
  kForget
};

/// The word that `-v`, a dry run and the action callback use for `action`;
/// null for the two that change nothing (kNone, kCompare).
const char* action_word(Action action);

/// The decision table: maps what a pass saw of one path to one action.
/// `offline` and `server` are the two copies' signatures (null when absent),
/// `entry` the path's entry (null when none), `recent` whether the path is in
/// the recent set, and `same_content` whether both copies hold the same
/// bytes; while that is unknown, the rows that depend on it give kCompare.
Action decide(const Signature* offline, const Signature* server, const StateEntry* entry,
              bool recent, std::optional<bool> same_content = std::nullopt);

/// Whether one side of a path, seen with signature `sig` (null: absent), is
/// old enough for the pass that read the clock at `now_ns` to handle it.
bool settled(const Signature* sig, int64_t now_ns, int settle_seconds);

/// A server file as the recent set weighs it.
struct RecentCandidate {
  int64_t size = 0;
  double last_used = 0;  ///< seconds since the Unix epoch
};

/// Flags the files that belong offline: newest use first, used at or after
/// `cutoff`, and within `limit` bytes together; among equal times the
/// earlier file goes first.
std::vector<bool> recent_set(const std::vector<RecentCandidate>& files, double cutoff,
                             int64_t limit);

/// A path whose action failed: what failed, and where.
struct PathFailure {
  std::string rel;          ///< the path that the pass was handling
  std::string description;  ///< the system's text, or FileChanged::kDescription
  std::string operation;    ///< the call that failed, such as "rename"; empty for a change
  std::string side;         ///< "offline" or "server"; empty for a file on neither
  std::string where;        ///< the file of the failed call, below its side's root
  bool changed = false;     ///< the file changed while syncing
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
  /// engine's `max_delete`, in path order. Their entries and both copies
  /// stay as they were, so every later pass finds them again.
  std::vector<HeldDeletion> held_deletions;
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

/// What a pass saw of a path; the actions check it before they touch a file.
struct Seen {
  std::optional<Signature> offline;
  std::optional<Signature> server;
  /// What a push (`push`) or a pull copies from, and what it replaces.
  const std::optional<Signature>& source(bool push) const { return push ? offline : server; }
  const std::optional<Signature>& destination(bool push) const { return push ? server : offline; }
};

/// Identity of a directory, to notice one deleted and made again.
struct DirIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t birth_ns = 0;  ///< 0 where the file system keeps no birth time
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

/// What a copy of a file gave.
struct CopyOutcome {
  bool stable = false;    ///< the source stayed the same until the copy was in place
  Signature source;       ///< the source's signature, the same before and after
  Signature destination;  ///< what the copy gave its destination
};

/// Thrown by an action that the engine's stop flag cut short, after it has
/// removed its temporary copy; the pass catches it and ends early.
struct PassStopped {};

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
  /// When true, a pass is refused unless `remote_root` is a mount point.
  bool require_mount = true;
  /// When true, each pass lists, guards and plans as usual, then tells
  /// `on_action` of each step it would take instead of taking it: it writes
  /// no file, folder, state or folder record (only the lock is taken), and
  /// a missing offline folder is planned as an empty one, not made. Rows
  /// that wait for the comparison of contents read both copies.
  bool dry_run = false;
};

class Pass;

class SyncEngine {
 public:
  /// Creates the offline folder when missing and loads the state. Throws
  /// SystemError when the folder cannot be created, SyncRefused when another
  /// engine already works on the same state file or when the offline folder
  /// is the one that the state file records as the server folder.
  explicit SyncEngine(SyncOptions options);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // The settings, fixed for the engine's life.
  const std::string remote_root;
  const bool require_mount;
  const std::string cache_dir;
  const std::string state_file;
  const int64_t cache_limit;
  const int recent_days;
  const int settle_seconds;
  const int64_t leftover_seconds;
  const int max_delete;
  const bool dry_run;
  /// The synced paths as the last pass left them.
  const SyncState& state() const { return state_; }

  /// Told of every action that changed a file or the state: the action word
  /// ("push", "pull", "conflict", "evict", "delete", "trash", "record",
  /// "forget") and the relative path. In a dry run, told of each action
  /// that the pass would take.
  std::function<void(std::string_view action, std::string_view rel)> on_action;
  /// Told of every conflict, just before `on_action` is: the path and the
  /// relative path of the conflict copy that now holds the offline edit.
  std::function<void(std::string_view rel, std::string_view copy)> on_conflict;
  /// Told how far the pass under way has come through the pushes, pulls
  /// and comparisons of its plan, from the thread that copies, at most a
  /// few times a second and only in a pass whose transfers take longer
  /// than a second (see Progress). A dry run tells nothing.
  std::function<void(const ProgressFigures&)> on_progress;
  /// The clock that paces `on_progress`; the tests' seam.
  Progress::Clock progress_clock = [] { return std::chrono::steady_clock::now(); };

  /// When set, the caller's request to end a pass early. Once it reads true
  /// (it may be set from another thread or a signal handler), the pass
  /// handles no further path and stops the copy under way, removing its
  /// temporary file; it leaves its evictions for a later pass and saves the
  /// state of the work done, so the next pass neither redoes nor loses any
  /// of it, and returns. The caller clears it before the next pass.
  const std::atomic<bool>* stop = nullptr;

  /// One two-way pass; returns what it did and found. When one side has
  /// more deletions than both `max_delete` and `allow_deletions`, the pass
  /// holds those and does everything else.
  /// Ends early, with the work done saved, when `stop` reads true.
  /// Throws SyncRefused when it refuses (the drive is not mounted, the two
  /// folders overlap or are swapped, the server looks empty), SystemError
  /// when a scan, the offline folder or the save fails.
  PassReport sync(int allow_deletions = 0);
  /// A quick pass, for between full passes: lists the offline folder, reads
  /// the server status of just the paths that changed offline since the
  /// state recorded them, and carries those changes to the server as a full
  /// pass would (push, compare and record or conflict, and trash of a file
  /// deleted offline), with the same guards and the same save. Everything
  /// that needs the whole server tree (pulls, evictions, forgetting, removal
  /// of offline copies whose server file went) waits for the next full pass,
  /// and so do the deletions beyond `max_delete`, which that pass holds. When
  /// no offline change has a server file and the state holds more than 5
  /// entries, it looks for a few recorded files on the server, and without
  /// one leaves everything to the full pass, which tells an empty server.
  /// Throws as sync() does.
  PassReport quick_sync();
  /// The offline changes that wait for upload and the files and bytes of
  /// the offline folder, from one walk of it. Throws SystemError when the
  /// folder cannot be read.
  OfflineStatus offline_status();
  /// Offline changes that wait for upload.
  int pending_changes() { return offline_status().pending; }
  /// Number of files and total bytes of the offline folder.
  std::pair<int64_t, int64_t> cache_summary();
  /// Conflict copies made since the engine was created.
  int64_t conflicts() const { return conflicts_; }

 private:
  friend class Pass;
  /// The tests' one way to the internals below; only the tests define it.
  friend class SyncEngineForTest;
  /// Runs `work`, an action that the tests' seam calls, inside a pass that
  /// has run its guards and listed nothing.
  void in_pass_for_test(const std::function<void()>& work);

  // The state file.
  SyncState _load();
  void _save();
  /// Records the signatures that the pass compared or a copy produced.
  int _record(const std::string& rel, const Signature& local, const Signature& remote);
  int _forget(const std::string& rel);

  // File actions. Each first checks that the files still are what the pass
  // saw, `seen`, and fails the path when they are not.
  int _push(const std::string& rel, const Seen& seen);
  int _pull(const std::string& rel, const Seen& seen);
  int _conflict(const std::string& rel, const Seen& seen);
  int _evict(const std::string& rel, const Seen& seen);
  int _delete_local(const std::string& rel, const Seen& seen);
  int _trash_remote(const std::string& rel, const Seen& seen);
  bool _same_content(const std::string& rel, const Seen& seen);
  /// Renames `from` to `to`, two names of one slot of the offline folder in
  /// one folder, on the server (`on_server`) or offline, and moves the
  /// entry along. The file must be `expect`; on the server nothing may stand
  /// at `to`, offline both names must lead to the one file.
  int _rename(bool on_server, const std::string& from, const std::string& to,
              const Signature& expect);
  /// Renames the folder `from` to `to`, two names of one slot of the
  /// offline folder in one folder, on the server (`on_server`) or offline,
  /// and moves the entries below it along. On the server nothing may stand
  /// at `to`; offline the folder must be listed as `from` and reached by `to`.
  int _rename_folder(bool on_server, const std::string& from, const std::string& to);
  void _prune_empty_dirs(const std::string& path);

  /// The trees of the pass under way. Every action runs inside a pass.
  Tree offline_tree() const;
  Tree server_tree() const;
  /// Copies `rel` to the server (`push`) or from it, with all of the copy's
  /// checks, and touches neither the state nor the pass: several may run
  /// at once on other threads, once the pass holds both roots open.
  CopyOutcome copy(bool push, const std::string& rel, const std::optional<Signature>& expect_src,
                   const std::optional<Signature>& expect_dst) const;
  /// The rest of a copy, on the pass's thread: notes and records `outcome`.
  void copied(bool push, const std::string& rel, const CopyOutcome& outcome);
  /// Ends a push or pull whose copy gave `outcome`; returns what it adds to
  /// the count.
  int finish_copy(bool push, const std::string& rel, const CopyOutcome& outcome);
  int remove_offline(const std::string& rel, const Seen& seen, bool must_exist);
  void notify(std::string_view action, const std::string& rel) const {
    if (on_action) on_action(action, rel);
  }
  bool stop_requested() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  void check_cache_identity();
  /// Refuses a pass whose folders overlap or are swapped, and notes the
  /// server folder's identity for the next save.
  void check_folders();
  /// Throws SyncRefused when the offline folder is the recorded server
  /// folder, or the server folder (its identity `server_now`, when known) the
  /// recorded offline folder.
  void check_not_swapped(std::optional<DirIdentity> server_now) const;
  void flush_copies();
  /// What the pass under way saw at `rel`.
  Seen scanned(const std::string& rel);
  /// Tells the pass under way that an action left `rel` offline as `now`.
  void offline_changed(const std::string& rel, std::optional<Signature> now);
  std::string identity_file() const;

  SyncState state_;
  UniqueFd lock_fd_;
  std::optional<DirIdentity> cache_identity_;
  /// The server folder's identity, noted by each pass and saved beside the
  /// offline folder's.
  std::optional<DirIdentity> server_identity_;
  /// Both identities as the state file's folder record holds them.
  std::optional<DirIdentity> recorded_offline_, recorded_server_;
  bool identity_unsaved_ = false;
  bool copied_since_flush_ = false;
  /// The state version and file status after the last save, to skip
  /// rewriting identical bytes.
  uint64_t saved_version_ = 0;
  std::optional<struct stat> saved_file_stat_;
  int64_t conflicts_ = 0;
  /// What the offline folder takes for one name, probed once for the folder
  /// of the identity noted beside it.
  NameFolding offline_folding_;
  std::optional<DirIdentity> folding_probed_for_;
  SlotProbes slot_probes_;
  /// The pass under way, whose trees the actions work in.
  Pass* pass_ = nullptr;
};

}  // namespace brenvo
