// The pass's own types, shared by the files that carry it out. Not part
// of the engine's interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brenvo_sync/decision.h"
#include "brenvo_sync/file_actions.h"
#include "brenvo_sync/pass_listing.h"
#include "brenvo_sync/pass_report.h"
#include "brenvo_sync/progress.h"
#include "brenvo_sync/server_view.h"
#include "brenvo_sync/sync_store.h"
#include "brenvo_sync/worker_pool.h"

namespace brenvo {

/// An offline copy used within this time may still be open in a program.
inline constexpr int64_t kInUseNs = 3600 * kNsPerSecond;

/// Whom a pass tells what it does, and the caller's request to stop: the
/// engine's own callbacks and flag (see SyncEngine), read as the pass goes.
struct PassHooks {
  const std::function<void(std::string_view action, std::string_view rel)>& on_action;
  const std::function<void(std::string_view rel, std::string_view copy)>& on_conflict;
  const std::function<void(const ProgressFigures&)>& on_progress;
  const Progress::Clock& progress_clock;
  const std::atomic<bool>* const& stop;
};

/// One two-way pass: the guards, the two listings, the plan, its execution,
/// the evictions it planned, and the report. None of it outlives the pass.
class Pass {
 public:
  /// Runs the guards and holds both roots open for the pass. A `quick` pass
  /// lists only the offline folder and looks at the server only where the
  /// offline folder changed: see list_offline_changes.
  Pass(SyncStore& store, const PassHooks& hooks, int allow_deletions, bool quick = false);
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  /// list → plan → execute → evict → save.
  PassReport run();

 private:
  /// The two trees of the pass. Each root is opened (and the drive's
  /// checked) once, at its first use, and every action starts there.
  Tree offline_tree();
  Tree server_tree();
  /// The file actions on both trees.
  FileActions actions();

  /// What both scans saw at `rel`, for names that the plan does not hold,
  /// such as a conflict copy's.
  Seen scanned(const std::string& rel);
  /// The one place that applies what an action changed: to the state, the
  /// counts, the offline files the pass knows of, and the notices. Rethrows
  /// the failure that cut the action short, once its change is applied.
  void apply(const Change& change);
  void move_entries(const Change::Move& move);
  static Change named(const char* word, Change change);
  /// A free name for the conflict copy of `rel`: neither listing holds it,
  /// nor does either tree now.
  std::string conflict_copy_name(const std::string& rel);

  /// One path that needs an action: the path, the action, what the scans
  /// saw of it (as indices into the listings, which hold the signatures),
  /// and for a rename the new name.
  struct Step {
    std::string_view path;
    int32_t offline = -1;  ///< index into the offline listing
    int32_t server = -1;   ///< index into the server listing
    Action action = Action::kNone;
    /// A rename's new name, or the folder's.
    std::string_view target{};
    /// Decided for the name that a rename of the plan gives the file (or
    /// its folder): not taken when that rename fails.
    bool follows_rename = false;
    /// The slot step's renames, entry moves and forgettings: the order it
    /// planned them in, which is the order they are taken in, before any
    /// other step; 0 for the rest.
    uint32_t slot_order = 0;
  };

  /// A planned eviction whose entry is already gone from the state.
  struct Forgotten {
    size_t position;  ///< in the plan
    std::string rel;
    StateEntry entry;
    bool present;  ///< the offline copy was there when the eviction began
  };

  void list();
  /// A quick pass's listing: the whole offline folder, and a fresh status of
  /// the server path of each offline change, the rest of the server unseen.
  void list_offline_changes();
  /// The paths that the offline folder changed since the state, but for
  /// those only a full pass tells apart; counts those as deferred.
  std::vector<std::string_view> offline_changes();
  /// A full pass's server listing from the kept view (SyncStore::server_view),
  /// patched as `patch` asks; returns the temporary copies met in the
  /// folders it listed.
  std::vector<std::string> list_patched(const ServerPatch& patch);
  /// Whether a patched pass read the server's side of `path` itself.
  bool read_this_pass(std::string_view path) const;
  /// In a patched pass, reads afresh the server side of each planned step
  /// that rests on the view alone, puts what it finds in the view, and
  /// lists the view again; false when every step rests on a read of this
  /// pass. The plan is then made again: it acts on no server file as
  /// another pass saw it.
  bool confirm_plan();
  /// The plan of the listings as they stand.
  void plan_once();
  /// Reads the server's status of each of `changes` into the server listing.
  void look_up_on_server(const std::vector<std::string_view>& changes);
  /// Probes the offline folder once for names it takes for one; sets folds_.
  void note_folding();
  /// Whether a quick pass may act on `path`: the offline folder changed it
  /// and the server's side of it was read.
  bool looked_up(std::string_view path) const {
    if (patched_) return unread_.count(std::string(path)) == 0;
    return !quick_ || looked_up_.count(path) != 0;
  }
  void plan();
  /// On an offline folder that takes some names for one: carries a rename
  /// that changed only a name's spelling on one side over to the other,
  /// keeps one of two server names that share a slot, and reports the other.
  void fold_slots();
  class SlotStep;
  /// The relative path under which the offline folder lists the file that
  /// `rel` reaches, when that is another spelling of `rel`.
  std::optional<std::string> slot_holder(std::string_view rel);
  /// The relative path under which the offline folder lists the folder that
  /// `folder` reaches; no value when that is no folder.
  std::optional<std::string> listed_folder(std::string_view folder);
  /// listed_folder of the folder of `rel`, with a slash; empty at the top.
  std::optional<std::string> listed_parent(std::string_view rel);
  /// Reports, once a pass, the server file `left` that the offline folder
  /// cannot keep beside `kept`.
  void clash(const std::string& left, const std::string& kept);
  void sort_listings();
  /// Takes a side's deletions out of the plan when they are too many.
  void hold_deletions();
  /// The plan's transfers and their bytes, for the progress figures.
  void start_progress();
  /// The bytes that `step` moves or reads over the drive; none for a step
  /// that is no transfer.
  std::optional<int64_t> transfer_bytes(const Step& step) const;
  /// Takes the steps of the plan, or tells of them: see Runner.
  class Runner;
  class RealRun;
  class DryRun;
  /// Takes the plan's steps, in order, through `runner`, and applies what
  /// each changed; a real run leaves the evictions to evict.
  void execute(Runner& runner);
  /// Whether the offline copy of a planned eviction is idle enough to go.
  bool idle_offline(const Tree& offline, const std::string& rel, int64_t idle_since,
                    std::optional<struct stat>& st) const;
  /// Takes one step through `runner`; a comparison is made first.
  void act(Runner& runner, const Step& step, const std::string& rel);
  /// The positions of the slot step's own steps, in the order it planned them.
  std::vector<size_t> slot_steps() const;
  /// Takes the slot step's own steps; notes the renames that failed.
  void take_slot_steps(Runner& runner);
  /// Whether `path` is at or below the new name of a rename that failed.
  bool rests_on_failed_rename(std::string_view path) const;
  /// The second phase of the decision of a kCompare step, `seen` at `rel`:
  /// the rows that compare both copies' contents, which it reads.
  Action compared(const Step& step, const std::string& rel, const Seen& seen);
  /// Runs `work` for the step at `pos`; false, with the path failed, when
  /// it threw a file-system error or found the file changed.
  template <class Work>
  bool or_fail(size_t pos, const std::string& rel, Work&& work) {
    try {
      work();
      return true;
    } catch (const SystemError& error) {
      fail(pos, rel, error);
    } catch (const FileChanged& change) {
      fail(pos, rel, change);
    }
    return false;
  }
  template <class Work>
  bool attempt(size_t pos, const std::string& rel, Work&& work);
  /// A push or pull whose copy runs on a worker.
  struct Copying {
    size_t position;  ///< in the plan
    bool push;
    std::future<CopyOutcome> outcome;
    std::string slot;  ///< a pull's slot_key where the offline folder folds names
  };
  /// Whether the push or pull `step` may copy beside the copies under way,
  /// which it may first wait for.
  bool may_copy_beside(const Step& step, std::deque<Copying>& copying);
  /// Starts the copy of the push or pull at `pos` and queues it in `copying`.
  void start_copy(WorkerPool& copiers, size_t pos, std::deque<Copying>& copying);
  /// Waits for the first copy of `copying` and finishes its step.
  void finish_copy(std::deque<Copying>& copying);
  /// Drops the entries of the planned evictions whose copies are idle.
  std::vector<Forgotten> forget_evictions();
  void evict();
  /// Fails the path; a stale handle counts as a change. Throws SyncRefused
  /// when the error is the drive's and the drive fails every request.
  void fail(size_t position, const std::string& rel, const SystemError& error);
  /// Throws SyncRefused when the drive fails a request for its figures with
  /// drive trouble: then it fails every request, and the pass stops at once.
  void check_drive_answers() const;
  /// Throws what ended the server listing, as a refusal where the drive or
  /// a stale handle kept a folder from being listed.
  [[noreturn]] void refuse_unlisted(std::exception_ptr server_error) const;
  void fail(size_t position, const std::string& rel, const FileChanged& change) {
    fail(position, rel, change.path(), FileChanged::kDescription, {}, true);
  }
  void fail(size_t position, const std::string& rel, const std::string& path,
            std::string description, std::string operation, bool changed);
  /// Fails each folder that a listing left out, where the plan would have
  /// handled the paths below it.
  void fail_unlisted();
  /// Whether `path` is at or below a folder that either listing left out:
  /// what it holds there is not known, so nothing there is acted on.
  bool held_back(std::string_view path) const {
    return offline_.left_out(path) || server_.left_out(path);
  }
  Seen seen_of(const Step& step) const;
  /// The recent set, with the files below the folders kept offline; notes their bytes.
  std::vector<bool> recent_flags();
  bool overridden(std::string_view path) const {
    return !offline_now_.empty() && offline_now_.count(std::string(path)) != 0;
  }
  bool listed_fresh_offline(std::string_view path) const;
  PassReport report();

  void notify(std::string_view action, const std::string& rel) const {
    if (hooks_.on_action) hooks_.on_action(action, rel);
  }
  bool stop_requested() const {
    return hooks_.stop != nullptr && hooks_.stop->load(std::memory_order_relaxed);
  }

  SyncStore& store_;
  const SyncOptions& options_;
  const PassHooks hooks_;
  const bool quick_;
  /// A full pass over the kept view of the server (list_patched).
  bool patched_ = false;
  /// The folders that a patched pass listed, sorted once listed.
  std::vector<std::string> patched_folders_;
  /// The server paths that a patched pass read afresh.
  std::unordered_set<std::string> read_afresh_;
  /// The server paths whose fresh read failed in a patched pass: the plan
  /// leaves them, and they fail instead.
  std::unordered_set<std::string> unread_;
  /// The plan of a patched pass was confirmed (confirm_plan): a step that
  /// rests on the view alone now waits for a later pass.
  bool confirmed_ = false;
  /// A quick pass's offline changes whose server side it read.
  std::unordered_set<std::string_view> looked_up_;
  /// The server status reads of a quick pass that failed, by path.
  std::vector<std::pair<std::string, SystemError>> lookup_failures_;
  /// Paths that a quick pass found needing an action that it leaves to the
  /// next full pass.
  int deferred_ = 0;
  /// The drive's device, noted by the mount guard.
  std::optional<dev_t> server_device_;
  UniqueFd offline_root_, server_root_;
  PassListing offline_, server_;
  /// The folders that the server listing listed, when the store asks for them.
  std::vector<std::string> server_folders_;
  size_t positions_then_ = 0;
  std::vector<UnionItem> fresh_;  ///< paths the state did not know, sorted
  std::vector<bool> recent_;      ///< per server file
  int64_t now_ns_ = 0;
  std::vector<Step> plan_;
  int allow_deletions_ = 0;
  std::vector<HeldDeletion> held_;
  int64_t synced_ = 0;      ///< the state's entries when deletions were weighed
  int64_t kept_bytes_ = 0;  ///< the server bytes below the folders kept offline
  int settling_ = 0;
  int changes_ = 0;
  int conflicts_ = 0;  ///< found, or in a dry run planned
  Progress progress_;
  /// The new names of the renames that failed.
  std::vector<std::string_view> failed_renames_;
  /// Evictions wait for the end of the pass: steps by their plan position.
  std::vector<size_t> evictions_;
  std::vector<std::pair<size_t, PathFailure>> failures_;
  /// The offline files that actions of this pass replaced or removed.
  std::unordered_map<std::string, std::optional<Signature>> offline_now_;
  /// Conflicts are rare: the scans are put in path order only for the first.
  std::optional<SortedListing> offline_sorted_, server_sorted_;
  /// Whether the offline folder takes some names for one.
  bool folds_ = false;
  /// Names that steps hold which no listing or state entry holds.
  std::deque<std::string> slot_names_;
  /// The folders that listed_folder found this pass.
  std::map<std::string, std::string, std::less<>> listed_folders_;
  /// The clashes reported this pass, each pair in byte order.
  std::set<std::pair<std::string, std::string>> clashes_;
};

/// What takes a pass's steps: the file actions (RealRun), or in a dry run
/// an account of what they would do (DryRun). Each returns the change that
/// the pass applies, so a dry run tells and counts as a real run does,
/// with no other copy of the pass's ways.
class Pass::Runner {
 public:
  virtual ~Runner() = default;
  /// Whether the steps change files: then the copies of a far drive run
  /// several at once, the evictions wait for the state saved without their
  /// entries, and the transfers count toward the progress figures.
  virtual bool changes_files() const = 0;
  /// Takes `action` for `step` at `rel`, seen as `seen`: the step's own
  /// action, or what its comparison picked.
  virtual Change take(const Step& step, Action action, const std::string& rel,
                      const Seen& seen) = 0;
};

/// The steps taken: the file actions on the pass's two trees.
class Pass::RealRun final : public Runner {
 public:
  explicit RealRun(Pass& pass) : pass_(pass) {}
  bool changes_files() const override { return true; }
  Change take(const Step& step, Action action, const std::string& rel, const Seen& seen) override;

 private:
  /// Whether another spelling came into the slot of a pull at `rel` earlier
  /// in this pass, which then leaves the slot to it.
  bool slot_taken(const std::string& rel);
  /// The folder rename of `step`, with what it tells of the offline files.
  Change rename_folder(const Step& step, const std::string& from);

  Pass& pass_;
};

/// A dry run's steps: each tells what it would do and counts as it would,
/// and changes nothing. A comparison still reads both copies, and an
/// eviction is told only when its offline copy is idle, as it would be
/// taken.
class Pass::DryRun final : public Runner {
 public:
  explicit DryRun(Pass& pass) : pass_(pass) {}
  bool changes_files() const override { return false; }
  Change take(const Step& step, Action action, const std::string& rel, const Seen& seen) override;

 private:
  Pass& pass_;
};

}  // namespace brenvo
