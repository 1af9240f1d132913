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

#include "brenvo_sync/error.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// The user's home directory: HOME, or the account's home when HOME is unset.
std::string home_dir();

extern const std::string CACHE_DIR;   ///< ~/BrenvoDrive
extern const std::string STATE_DIR;   ///< default_state_dir of the user's home and XDG_STATE_HOME
extern const std::string STATE_FILE;  ///< STATE_DIR/sync_state.json
inline constexpr int64_t CACHE_LIMIT_BYTES = 10737418240;
inline constexpr int RECENT_DAYS = 30;
inline constexpr int SETTLE_SECONDS = 2;

inline constexpr char kNotMountedMessage[] =
    "The drive isn't mounted, so there's nothing to sync with.";
inline constexpr char kServerEmptyMessage[] =
    "The server drive looks empty, so sync was skipped to protect your offline files.";

/// The relative path of the conflict copy of `rel`, stamped with the local time.
std::string conflict_name(const std::string& rel);

/// The action the decision table picks for one path. kCompare stands for the
/// rows that record the path when both copies hold the same bytes and keep
/// both versions otherwise.
enum class Action { kNone, kCompare, kPush, kPull, kEvict, kDeleteLocal, kTrashRemote, kForget };

/// The decision table: maps what a pass saw of one path to one action.
/// `l` and `r` are the offline and server signatures (null when absent), `s`
/// the path's entry (null when none), `recent` whether the path is in the
/// recent set.
Action decide(const Signature* l, const Signature* r, const StateEntry* s, bool recent);

/// What a pass saw of a path; the actions check it before they touch a file.
struct Seen {
  std::optional<Signature> local;
  std::optional<Signature> remote;
};

/// Identity of a directory, to notice one deleted and made again.
struct DirIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t birth_ns = 0;  ///< 0 where the file system keeps no birth time
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

/// Thrown by an action that the engine's stop flag cut short, after it has
/// removed its temporary copy; the pass catches it and ends early.
struct PassStopped {};

class SyncEngine {
 public:
  /// Creates the offline folder when missing and loads the state. Throws
  /// SystemError when the folder cannot be created, SyncRefused when another
  /// engine already works on the same state file or when the offline folder
  /// is the one that the state file records as the server folder.
  explicit SyncEngine(std::string remote_root, std::string cache_dir = CACHE_DIR,
                      std::string state_file = STATE_FILE, int64_t cache_limit = CACHE_LIMIT_BYTES,
                      int recent_days = RECENT_DAYS, int settle_seconds = SETTLE_SECONDS,
                      bool require_mount = true);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  std::string remote_root;
  bool require_mount;
  std::string cache_dir;
  std::string state_file;
  int64_t cache_limit;
  int recent_days;
  int settle_seconds;
  SyncState state;
  int64_t conflicts = 0;
  std::vector<std::string> errors;
  /// Paths that the latest pass left for a later one because a copy changed
  /// within `settle_seconds`.
  int settling = 0;

  /// Told of every action that changed a file or the state: the action word
  /// ("push", "pull", "conflict", "evict", "delete", "trash", "record",
  /// "forget") and the relative path.
  std::function<void(std::string_view action, std::string_view rel)> on_action;
  /// Told of every conflict, just before `on_action` is: the path and the
  /// relative path of the conflict copy that now holds the offline edit.
  std::function<void(std::string_view rel, std::string_view copy)> on_conflict;

  /// When set, the caller's request to end a pass early. Once it reads true
  /// (it may be set from another thread or a signal handler), the pass
  /// handles no further path and stops the copy under way, removing its
  /// temporary file; it leaves its evictions for a later pass and saves the
  /// state of the work done, so the next pass neither redoes nor loses any
  /// of it, and returns. The caller clears it before the next pass.
  const std::atomic<bool>* stop = nullptr;

  /// One two-way pass; returns the number of files transferred or removed.
  /// Ends early, with the work done saved, when `stop` reads true.
  /// Throws SyncRefused when it refuses (the drive is not mounted, the two
  /// folders overlap or are swapped, the server looks empty), SystemError
  /// when a scan, the offline folder or the save fails.
  int sync();
  /// Offline changes that wait for upload.
  int pending_changes();
  /// Number of files and total bytes of the offline folder.
  std::pair<int64_t, int64_t> cache_summary();

  // The state file.
  SyncState _load();
  void _save();
  /// Records both copies' current signatures.
  int _record(const std::string& rel);
  /// Records the signatures that the pass compared or a copy produced.
  int _record(const std::string& rel, const Signature& local, const Signature& remote);
  int _forget(const std::string& rel);

  // File actions. With `seen`, an action first checks that the files still
  // are what the pass saw, and fails the path when they are not.
  /// Copies `src` over `dst` through a temporary file; true when the source
  /// stayed the same throughout.
  bool _copy(const std::string& src, const std::string& dst);
  int _push(const std::string& rel, const Seen* seen = nullptr);
  int _pull(const std::string& rel, const Seen* seen = nullptr);
  int _conflict(const std::string& rel, const Seen* seen = nullptr);
  int _evict(const std::string& rel, const Seen* seen = nullptr);
  int _delete_local(const std::string& rel, const Seen* seen = nullptr);
  int _trash_remote(const std::string& rel, const Seen* seen = nullptr);
  bool _same_content(const std::string& rel, const Seen* seen = nullptr);
  void _prune_empty_dirs(const std::string& path);

  /// Handles one path of a pass; returns what its action adds to the count.
  int _reconcile(const std::string& rel, const Signature* l, const Signature* r,
                 const StateEntry* s, bool recent);
  /// The server files that belong offline: newest use first, within
  /// `recent_days` and `cache_limit`.
  std::vector<std::string> _recent_set(const ScanResult& remote) const;
  /// Whether a side of a path may be handled by the pass that read `now_ns`.
  bool settled(const Signature* sig) const;

 private:
  struct PlannedEviction {
    std::string rel;
    Seen seen;
  };

  Tree offline_tree() const;
  Tree server_tree() const;
  /// Copies `rel` to the server (`push`) or from it, and records it when stable.
  void transfer(bool push, const std::string& rel, const std::optional<Signature>& expect_src,
                const std::optional<Signature>& expect_dst, bool check);
  int remove_offline(const std::string& rel, const Seen* seen, bool must_exist);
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
  /// Flags, per server file, membership of the recent set; `remote` is a
  /// ScanResult or the pass's own listing of the server tree.
  template <class Files>
  std::vector<bool> recent_flags(const Files& remote, const std::vector<double>& last_used) const;
  /// Lists both trees, decides every path and runs the actions of a pass,
  /// adding failed paths with their handling positions to `failures`. What
  /// it lists is gone when it returns, before the pass saves the state.
  int handle_paths(std::vector<std::pair<size_t, std::string>>& failures);
  void flush_copies();
  void evict_planned(std::vector<PlannedEviction>& planned, int& changes,
                     std::vector<std::pair<size_t, std::string>>& failures,
                     const std::vector<size_t>& positions);
  std::string identity_file() const;

  UniqueFd lock_fd_;
  /// The device of the mounted drive, noted by the mount guard of a pass.
  std::optional<dev_t> remote_device_;
  /// What the pass saw of the conflict copies' names in both scans.
  std::function<Seen(const std::string& rel)> seen_of_;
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
  /// While a pass runs, evictions wait here until the end of the pass.
  std::vector<PlannedEviction>* evictions_ = nullptr;
  /// While a pass runs, the roots of both trees are opened (and the drive's
  /// checked) once, at their first use, and every action starts there.
  bool hold_roots_ = false;
  mutable UniqueFd held_offline_root_, held_server_root_;
  int64_t now_ns_ = 0;
};

}  // namespace brenvo
