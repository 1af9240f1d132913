// One random history of a user working on both trees while brenvo-sync
// passes run, crash and meet faults, followed by the checks that nothing the
// user wrote was lost.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/model/model_state.h"
#include "tests/model/model_support.h"
#include "tests/model/shim_control.h"

namespace brenvo::stand_in {
class FuseMount;
}

namespace brenvo::model {

struct Options {
  std::string sync_path;     ///< the brenvo-sync program
  std::string preload_path;  ///< the preloaded library; empty: no crashes between operations
  std::string work_dir;      ///< where histories keep their trees
  std::string store_dir;     ///< a tmpfs holding the server trees, when running as root
  std::string fast_dir;      ///< a tmpfs for most offline folders, when running as root
  bool root_faults = false;  ///< mounts, unmounts and permission faults
  /// The offline folder folds case and Unicode form as a Mac's does: it is
  /// served by brenvo-fuse-drive --fold, which needs root and /dev/fuse.
  bool fold = false;
  /// Two computers, each with its own offline folder and state file, sync
  /// one server folder; some reach it through brenvo-fuse-drive as a far
  /// drive, which needs root and /dev/fuse.
  bool two = false;
  bool far = false;  ///< the far drive can be mounted
  bool verbose = false;
  int64_t pass_timeout_ms = 120'000;
};

/// The figures that the test prints at the end.
struct Figures {
  uint64_t histories = 0;
  uint64_t failed_histories = 0;
  uint64_t passes = 0;
  uint64_t crashes = 0;
  uint64_t concurrent_edits = 0;
  uint64_t conflicts = 0;
  uint64_t versions_checked = 0;
  uint64_t versions_lost = 0;
  /// Two computers: what they did to one path between their passes, and
  /// their passes that ran at the same time.
  std::map<std::string, uint64_t> two;
  std::map<std::string, uint64_t> faults;
  /// The ticks of a watching sync, by the pass that each ran.
  std::map<std::string, uint64_t> watched;

  uint64_t fault_total() const;
  void add(const Figures& other);
};

/// The offline side is that of the computer at hand.
enum class Side { kOffline, kServer };

/// One computer that syncs the server folder: its offline folder and state
/// file, the drive through which it reaches the server, and the page
/// through which the test steers its passes.
struct Computer {
  std::string name;  ///< empty when it is the only one
  std::string home;  ///< its passes' HOME, where their output goes too
  std::string offline, offline_aside, state_file, control_path;
  std::string remote;     ///< the drive as this computer's passes reach it
  bool mounted = false;   ///< the drive is a mount point of its own
  bool attached = false;  ///< the server tree is bind-mounted at `remote`
  bool far = false;       ///< served by brenvo-fuse-drive, with a delay for each request
  /// The far drive refuses renames that swap or must not replace, as NFS
  /// does: a copy lands by a plain rename, after a look at what it replaces.
  bool plain_rename = false;
  /// The far drive keeps statuses and listings as an NFS client does, here
  /// until the final checks: what the user and the other computer write
  /// straight to the server stays unseen by this computer's passes.
  bool cached = false;
  std::unique_ptr<stand_in::FuseMount> far_drive;
  bool small_offline = false;
  std::string small_dir;
  std::unique_ptr<stand_in::FuseMount> folding_offline;
  ShimControl* control = nullptr;
  /// The offline folder was thrown away and no pass has completed since:
  /// the next pass empties the saved state.
  bool offline_reset = false;
  int64_t cache_limit = 0;
  int recent_days = 30;
  uint64_t est_ops = 12;
  int64_t est_us = 20'000;

  Computer();
  ~Computer();
  Computer(Computer&&) noexcept;
  std::string label() const { return name.empty() ? "" : name + " "; }
};

/// The slot of a relative path on the folding offline folder: paths with
/// one slot are one file there.
std::string slot_of(const std::string& rel);

class History {
 public:
  History(const Options& options, uint64_t seed);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  /// Runs the history and its checks; false when a check failed.
  bool run();
  const Figures& figures() const { return figures_; }
  /// The log of the history and every failed check.
  std::string report() const;

 private:
  struct Version {
    std::string bytes;
    std::string origin;
    bool superseded = false;  ///< the user overwrote or replaced a copy holding it
    bool deleted = false;     ///< the user deleted it, and no copy of it remained
  };
  /// A synced file deleted offline, which must reach the server trash.
  struct TrashDue {
    std::string rel;
    uint32_t id;
    uint64_t order;
    size_t computer = 0;  ///< the one whose offline deletion it is
    bool void_ = false;
    /// Another computer's user saved the path too: its pass may push that
    /// save over the server copy before this deletion reaches the server.
    bool raced = false;
    bool trashed = false;  ///< seen in the trash after a pass
  };
  struct Save {
    Side side;
    std::string rel;
    uint32_t id = 0;
    size_t cut = 0;  ///< bytes written by the first half of the save
    int fd = -1;
    bool begun = false;
    bool ended = false;
    bool failed = false;
    std::optional<uint32_t> replaced{};  ///< the version the save overwrote
    int64_t mtime_ns = 0;
    int64_t atime_ns = 0;
  };
  struct Event {
    /// kStop asks the pass to end early, as Ctrl-C does.
    enum Kind { kKill, kStop, kSaveBegin, kSaveEnd, kDelete, kTouch, kUnmount, kSecondEngine };
    Kind kind = kKill;
    int64_t point = 0;  ///< operation number (stepped) or microseconds (timed)
    Side side = Side::kOffline;
    std::string rel{};
    int save = -1;
    /// Where a targeted pass stopped decides the side: the copy being
    /// written, or the one it is read from.
    enum Where { kFixed, kDestination, kSource } where = kFixed;
    int signal_number = 0;  ///< kStop: SIGINT or SIGTERM
  };
  struct PassResult {
    int status = 0;
    bool ran = false;  ///< ended on its own, not killed by the test
    bool killed = false;
    int stop_signal = 0;    ///< the signal that asked the pass to end early
    uint64_t stop_ops = 0;  ///< the operations done when it was sent
    std::string out, err;
    uint64_t ops = 0;
    int64_t elapsed_us = 0;
    bool counted = false;
    int changes = 0, failed = 0, conflicts = 0;
    size_t computer = 0;  ///< whose pass it was
  };
  struct PermissionFault {
    std::string path;
    ino_t inode;
    mode_t mode;
    int passes_left;
  };

  // Setting up and tearing down the trees.
  void set_up();
  void set_up_computer(Computer& computer);
  void tear_down();
  void mount_remote(Computer& computer);
  void unmount_remote(Computer& computer);
  Computer& here() { return computers_[at_]; }
  /// "offline " of the computer at hand, or "server ", for the log.
  std::string where_of(Side side) {
    return side == Side::kOffline ? "offline " + here().label() : "server ";
  }

  // The model of what the user wrote.
  uint32_t new_version(const std::string& origin, const std::string* previous);
  std::optional<uint32_t> identify(std::string_view bytes) const;
  void overwritten(Side side, const std::string& rel, const std::string& old);
  void created(Side side, const std::string& rel);
  void removed(Side side, const std::string& rel, const std::string& bytes, int64_t mtime_ns,
               bool between_passes);
  /// The user acted on `rel` on `side`: a deletion offline that was due in
  /// the trash may now never reach it. `may_push`: the act gives another
  /// computer's pass a copy to push over the server's.
  void void_trash_due(Side side, const std::string& rel, bool may_push);
  /// Allows the trash to receive the server copy of `rel` when the saved
  /// state records it as synced; returns its bytes then.
  std::optional<std::string> allow_trash_of_server_copy(const std::string& rel,
                                                        std::optional<Sig>* synced_local);
  bool other_copy_exists(uint32_t id);
  void allow_trash(const std::string& rel, uint32_t id);
  /// Whether the identity the engine recorded for the offline folder is the
  /// folder's own, so that its saved state applies.
  bool offline_identity_recorded();

  // The user's actions.
  std::string root(Side side) const;
  std::string aside(Side side);
  int64_t pick_time();
  std::vector<std::string> files_on(Side side);
  std::vector<std::string> busy_files_on(Side side);
  std::string pick_new_rel(Side side);
  bool begin_save(Save& save, const Child* running);
  void end_save(Save& save);
  void save_now(Side side, const std::string& rel, uint32_t id);
  void edit(Side side, const std::string& rel);
  void create(Side side, const std::string& rel);
  void remove(Side side, const std::string& rel, bool between_passes);
  void remove_folder(Side side, const std::string& dir);
  void touch_atime(Side side, const std::string& rel);
  void touch_mtime(Side side, const std::string& rel);
  /// Renames `rel` on `side` to another spelling of its name, one that a
  /// folding offline folder takes for the same name.
  void rename_spelling(Side side, const std::string& rel);
  void throw_away_offline();
  void user_step();
  /// Two computers: one path acted on by the users of both before either syncs.
  void two_step();
  /// The offline files of both computers.
  std::vector<std::string> files_on_both();
  /// Both computers save a version of one path, a file of both (`edit`) or
  /// a new one; returns the path.
  std::string save_on_both(bool edit);
  /// Whether the other computer holds a copy of `rel` that its pass would
  /// push over the server's.
  bool other_computer_may_push(const std::string& rel);
  void permission_fault();
  void lift_permission_faults(bool all);

  // Passes.
  SpawnOptions engine_command(Computer& computer, bool preload, int settle, const std::string& tag);
  PassResult finish(Computer& computer, const Child& child, int64_t started, bool killed);
  void check_outcome(const PassResult& result, const std::string& what);
  PassResult plain_pass(bool preload, const std::string& what);
  /// Ticks of a watching sync, run in this process: between user steps,
  /// each tick asks the engine's watch which pass it needs and runs it.
  void watched_ticks();
  void event_pass();
  void fault_pass();
  void perform(Event& event, const Child* running, bool held, PassResult* result);
  void gated(const Child* running, const std::function<void()>& act);
  void after_unmount(Computer& computer);
  ShimControl& control(Computer& computer) { return *computer.control; }
  ShimControl& control() { return control(here()); }
  void reset_control(Computer& computer);
  /// Two computers: passes of both that meet on the server, started
  /// together and slowed, some killed.
  void overlapping_passes();
  /// Two computers: one pass stopped in the middle of its copy of a path
  /// that the other computer copies too, while the other's pass runs.
  void colliding_passes();
  /// Before a pass of `computer` starts: a deletion of the other computer
  /// that its user's save races is not due in the trash any more.
  void pass_begins(const Computer& computer);
  /// After a pass: deletions that reached the trash stay due there.
  void pass_ended();

  // The end of the history.
  /// Waits until a pass takes every file below `roots` for settled.
  void wait_until_settled(const std::vector<std::string>& roots);
  void settle_and_check();
  /// Drops what the far drives keep of statuses and listings, as time does.
  void expire_caches();
  void check_trees(bool converged);
  /// A converged computer: its offline files are the server's, the recent
  /// server files are offline, and its state matches both.
  void check_offline(const Computer& computer, const Files& offline, const Files& server);
  void check_quiet();
  /// How many lines of a pass's standard error tell of two server files
  /// that the folding offline folder cannot keep apart.
  int clash_lines(const PassResult& result) const;
  /// Whether a pass failed no path but such clashes.
  bool only_clashes(const PassResult& result) const;

  void log(const std::string& line);
  void fail(const std::string& line);

  Options options_;
  uint64_t seed_;
  Rng rng_;
  Figures figures_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;

  // Layout.
  std::string base_, server_, server_aside_;
  bool mounted_ = false;  ///< the server tree lives apart and is mounted at each drive
  std::vector<Computer> computers_;
  size_t at_ = 0;  ///< the computer at hand

  // Settings of the passes.
  int settle_ = 0;
  uint32_t pause_us_ = 300;

  // The model.
  std::vector<Version> versions_;
  /// Versions that may reach the server trash under a relative path, with
  /// the order of the latest offline deletion that lets them.
  std::map<std::pair<std::string, uint32_t>, uint64_t> trash_allowed_;
  /// The user's deletions offline that let each of them reach the trash:
  /// each sends it there once at the most.
  std::map<std::pair<std::string, uint32_t>, std::set<uint64_t>> trash_acts_;
  uint64_t deletion_act_ = 0;
  std::vector<TrashDue> trash_due_;
  /// By root and relative path.
  std::map<std::pair<std::string, std::string>, uint32_t> last_deleted_;
  uint64_t order_ = 0;
  uint64_t aside_counter_ = 0;
  std::vector<Save> saves_;
  std::vector<PermissionFault> permission_faults_;
  std::string pinned_;
  /// The next pass that the history runs is a quick one (brenvo-sync --quick).
  bool quick_next_ = false;
};

}  // namespace brenvo::model
