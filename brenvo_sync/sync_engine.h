// The offline sync engine: the state of synced paths, the file actions and
// the two-way pass between the server tree and the offline folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/idle_watch.h"
#include "brenvo_sync/pass_report.h"
#include "brenvo_sync/progress.h"
#include "brenvo_sync/server_watch.h"
#include "brenvo_sync/sync_options.h"
#include "brenvo_sync/sync_state.h"

namespace brenvo {

class ChangeJournal;
class SyncStore;
struct PassHooks;

class SyncEngine {
 public:
  /// Creates the offline folder when missing and loads the state. Throws
  /// SystemError when the folder cannot be created, SyncRefused when another
  /// engine already works on the same state file or when the offline folder
  /// is the one that the state file records as the server folder.
  explicit SyncEngine(SyncOptions options);
  ~SyncEngine();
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
  const SyncState& state() const;

  /// Told of every action that changed a file or the state: the action word
  /// ("push", "pull", "conflict", "evict", "delete", "trash", "record",
  /// "forget", and "rename" with the new name) and the relative path. In a dry run, told of each
  /// action that the pass would take.
  std::function<void(std::string_view action, std::string_view rel)> on_action;
  /// Told of every conflict, just before `on_action` is: the path and the
  /// relative path of the conflict copy that now holds the offline edit; in
  /// a dry run, which makes no copy, an empty one.
  std::function<void(std::string_view rel, std::string_view copy)> on_conflict;
  /// Told how far the pass under way has come through the pushes, pulls
  /// and comparisons of its plan, from the thread that copies, at most a
  /// few times a second and only in a pass whose transfers take longer
  /// than a second (see Progress). A dry run tells nothing.
  std::function<void(const ProgressFigures&)> on_progress;
  /// How next_pass() watches, read at its first call; the tests' seam.
  IdleSettings idle_settings;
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
  /// For a caller that repeats passes: the pass that its next tick needs,
  /// `full_due` being whether its schedule wants a full pass. The first call
  /// starts watching the offline folder for changes and the server folders'
  /// times; from then on a tick in which neither changed gets kNone and
  /// should run no pass. Where the offline folder cannot be watched, every
  /// tick lists it, as without the watch. The server tree is watched too,
  /// for what programs on this computer save through the drive: the next
  /// tick reads the server there (IdleWatch::hint_server). A dry run writes
  /// nothing, not even the watch's test file, and gets what `full_due` says.
  NextPass next_pass(bool full_due);
  /// Announces in the change journal (SyncOptions::change_journal) server
  /// paths, relative to the server root, that this computer changed outside
  /// a pass: files saved on the drive. Does nothing without the journal. An
  /// announcement that cannot be made is dropped: it only spares the other
  /// computers the wait for their own checks. Called from the thread that
  /// runs the passes, between them.
  void announce(const std::vector<std::string>& server_paths);
  /// Server paths (files or folders, relative to the server root) that
  /// someone says changed: another computer's announcement, a write made
  /// through the drive on this computer. The next next_pass() lists their
  /// folders and reads the files afresh (IdleWatch::hint_server), at the
  /// cost of what they name; a full pass acts only on what it read. Does
  /// nothing before the first next_pass() or watch_offline(), nor in a dry run.
  void hint_server(const std::vector<std::string>& rels);
  /// For a caller that counts the offline folder while the server is away:
  /// starts watching the offline folder, as the first next_pass() does, so
  /// that offline_status() walks it again only after a change. Does nothing
  /// in a dry run, which writes nothing.
  void watch_offline();
  /// The offline changes that wait for upload and the files and bytes of
  /// the offline folder, as one walk of it finds them. Once the folder is
  /// watched (next_pass, watch_offline), the last count comes back without
  /// a walk while the watch is trusted and told of nothing since, and the
  /// state is unchanged; the reports read on the way still reach the next
  /// next_pass(). Throws SystemError when the folder cannot be read.
  OfflineStatus offline_status();
  /// Offline changes that wait for upload.
  int pending_changes() { return offline_status().pending; }
  /// Number of files and total bytes of the offline folder.
  std::pair<int64_t, int64_t> cache_summary();
  /// Conflict copies made since the engine was created.
  int64_t conflicts() const;

 private:
  /// The tests' one way to the internals below; only the tests define it.
  friend class SyncEngineForTest;
  /// The callbacks above and the stop flag, as a pass reads them.
  PassHooks hooks() const;
  PassReport run_pass(int allow_deletions, bool quick);

  std::unique_ptr<SyncStore> store_;
  std::unique_ptr<IdleWatch> idle_;
  /// Without SyncOptions::change_journal, or in a dry run, none.
  std::unique_ptr<ChangeJournal> journal_;
  /// Set up at the first next_pass(), unless idle_settings says not to.
  std::unique_ptr<ServerWatch> server_watch_;
  /// The last offline_status(), with the watch's number read before its
  /// walk and the state's version it was counted against.
  struct Counted {
    OfflineStatus status;
    uint64_t watched;
    uint64_t state_version;
  };
  std::optional<Counted> counted_;
};

/// The offline changes of `folder` that wait for upload against `state`,
/// and its files and bytes, from one walk of it. Throws SystemError when
/// the folder cannot be read.
OfflineStatus walk_offline_status(const std::string& folder, const SyncState& state);

}  // namespace brenvo
