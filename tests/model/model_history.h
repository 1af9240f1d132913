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
  std::map<std::string, uint64_t> faults;

  uint64_t fault_total() const;
  void add(const Figures& other);
};

enum class Side { kOffline, kServer };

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
    bool void_ = false;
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
  };
  struct PermissionFault {
    std::string path;
    ino_t inode;
    mode_t mode;
    int passes_left;
  };

  // Setting up and tearing down the trees.
  void set_up();
  void tear_down();
  void mount_remote();
  void unmount_remote();

  // The model of what the user wrote.
  uint32_t new_version(const std::string& origin, const std::string* previous);
  std::optional<uint32_t> identify(std::string_view bytes) const;
  void overwritten(Side side, const std::string& rel, const std::string& old);
  void created(Side side, const std::string& rel);
  void removed(Side side, const std::string& rel, const std::string& bytes, int64_t mtime_ns,
               bool between_passes);
  void void_trash_due(const std::string& rel);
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
  void permission_fault();
  void lift_permission_faults(bool all);

  // Passes.
  SpawnOptions engine_command(bool preload, int settle, const std::string& tag);
  PassResult finish(const Child& child, int64_t started, bool killed);
  void check_outcome(const PassResult& result, const std::string& what);
  PassResult plain_pass(bool preload, const std::string& what);
  void event_pass();
  void fault_pass();
  void perform(Event& event, const Child* running, bool held, PassResult* result);
  void gated(const Child* running, const std::function<void()>& act);
  void after_unmount();
  ShimControl& control() { return *control_; }
  void reset_control();

  // The end of the history.
  void settle_and_check();
  void check_trees(bool converged);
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
  std::string base_, remote_, server_, offline_, offline_aside_, server_aside_, state_file_,
      control_path_, small_dir_;
  bool mounted_ = false;  ///< the server tree is bind-mounted at remote_
  bool remote_attached_ = false;
  bool small_offline_ = false;
  std::unique_ptr<stand_in::FuseMount> folding_offline_;
  ShimControl* control_ = nullptr;

  // Settings of the passes.
  int64_t cache_limit_ = 0;
  int recent_days_ = 30;
  int settle_ = 0;
  uint64_t est_ops_ = 12;
  int64_t est_us_ = 20'000;
  uint32_t pause_us_ = 300;

  // The model.
  std::vector<Version> versions_;
  /// Versions that may reach the server trash under a relative path, with
  /// the order of the latest offline deletion that lets them.
  std::map<std::pair<std::string, uint32_t>, uint64_t> trash_allowed_;
  std::vector<TrashDue> trash_due_;
  std::map<std::pair<Side, std::string>, uint32_t> last_deleted_;
  uint64_t order_ = 0;
  uint64_t aside_counter_ = 0;
  std::vector<Save> saves_;
  std::vector<PermissionFault> permission_faults_;
  std::string pinned_;
  /// The offline folder was thrown away and no pass has completed since:
  /// the next pass empties the saved state.
  bool offline_reset_ = false;
};

}  // namespace brenvo::model
