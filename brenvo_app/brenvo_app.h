// The window controller: the widgets of BrenvoDrive's one window, the sync
// loop that drives the engine, the status loop and the mount button. Every
// blocking call runs on one of the controller's workers; only the UI
// thread touches widgets and the controller's flags.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brenvo_app/login_item.h"
#include "brenvo_app/notices.h"
#include "brenvo_app/pause.h"
#include "brenvo_app/qs.h"
#include "brenvo_app/worker.h"
#include "brenvo_sync/activity_log.h"
#include "brenvo_sync/byte_size.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/sync_engine.h"
#include "brenvo_system/mount_status.h"
#include "brenvo_system/system.h"

class QAction;
class QFont;
class QLabel;
class QMenu;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QWidget;

namespace brenvo {

class ActivityMenu;
class ConflictsWindow;
class KeptMenu;
class Opener;
class TrashWindow;

inline constexpr int REFRESH_MS = 5000;  ///< between two status probes
inline constexpr int SYNC_MS = 3000;     ///< between two sync ticks
inline constexpr int ON_TOP_MS = 500;    ///< the window stays on top this long at start
/// How long the drive may take to answer before the window says that it is
/// not responding. A healthy drive answers within a round trip to its
/// server; past twice the status period and the time-out of every system
/// program, a hard mount is waiting for a server that has gone away.
inline constexpr int DRIVE_ANSWER_MS = 10000;
/// The storage bar's range, 0 to this: fine enough that every used byte
/// per mille of the drive moves it.
inline constexpr int STORAGE_BAR_STEPS = 1000;

/// What the controller reaches outside itself. The shipped program uses the
/// defaults; tests and demos point the paths and programs at stand-ins and
/// shorten the periods.
struct AppSettings {
  SystemSettings system = default_settings();
  /// The engine's server tree; the mount point unless pointed elsewhere.
  std::string remote_root = MOUNT_PATH;
  std::string cache_dir = CACHE_DIR;
  std::string state_file = STATE_FILE;
  /// Where the engine tells what each pass did.
  std::string activity_log = ACTIVITY_LOG;
  /// The most bytes the offline folder keeps of files not kept by the user.
  int64_t cache_limit = CACHE_LIMIT_BYTES;
  /// Whether the engine refuses a pass when `remote_root` is not a mount point.
  bool require_mount = true;
  std::chrono::milliseconds refresh_period{REFRESH_MS};
  std::chrono::milliseconds sync_period{SYNC_MS};
  std::chrono::milliseconds on_top_period{ON_TOP_MS};
  std::chrono::milliseconds drive_answer_limit{DRIVE_ANSWER_MS};
  /// Where the autostart entry of "Open at Login" goes (Linux).
  std::string autostart_dir = AUTOSTART_DIR;
  /// How long the drive may leave a check unanswered before a desktop notice says so.
  std::chrono::milliseconds drive_notice_after{60000};
  /// Where desktop notices go.
  std::function<std::unique_ptr<NoticeSink>()> notices = desktop_notices;
  /// How long after a notice another of its kind waits.
  std::chrono::milliseconds notice_quiet{NOTICE_QUIET};
  /// How long the program that opens files may take to say that it failed.
  std::chrono::milliseconds open_wait{5000};
  /// How the engine watches between passes: where and how often it reads
  /// the server.
  IdleSettings idle;
};

/// The result of one sync task.
struct SyncReport {
  bool online = false;  ///< server reachable and drive mounted at the start
  int pending = 0;      ///< offline changes waiting for upload (0 when online)
  std::optional<int64_t> files;
  std::optional<int64_t> size;  ///< present exactly when `files` is
  std::optional<std::string> error;
  /// The failure lines and the conflict count of the pass, when one ran to
  /// its end; an offline task or a failed pass leaves the window's as they were.
  std::optional<std::vector<std::string>> errors;
  /// The paths of `errors`, in the same order, and the side where each
  /// failed ("offline", "server", or empty for neither).
  std::vector<std::string> failed_paths;
  std::vector<std::string> failed_sides;
  std::optional<int64_t> conflicts;
  /// The deletions that the pass held, and the allowance it ran with.
  std::vector<HeldDeletion> held_deletions;
  int allowed_deletions = 0;
  /// The synced files that the pass weighed its deletions against.
  int64_t synced_files = 0;
  /// The server bytes below the folders kept offline.
  int64_t kept_offline_bytes = 0;
  /// The task was to run a quick pass (SyncEngine::quick_sync), which holds
  /// no deletions and takes no allowance.
  bool quick = false;
  /// How the pass went, for the schedule of full passes; none when no pass ran.
  std::optional<PassTiming> timing;
};

/// The result of one status probe.
struct StatusSnapshot {
  bool reachable = false;
  bool mounted = false;
  std::optional<std::pair<long long, long long>> storage;  ///< (used, total) bytes

  /// The one test of being online: the server answers and the drive is
  /// mounted. A sync task passes only then, and a probe reads the storage
  /// figures only then.
  bool online() const { return reachable && mounted; }
};

/// What a mount task hands back: nothing when the administrator command timed
/// out, a text when the task failed before the command, when the command
/// could not start (or when the work itself failed), or the command's result.
using MountResult = std::variant<std::monostate, std::string, CommandResult>;

/// What a mount task needs, fixed on the UI thread before it starts.
struct MountJob {
  bool mount = false;
  std::string command;
  SystemSettings system;
};

/// The administrator's mount command line for the drive: a root shell line
/// that moves into the mount point's folder, refuses unless the mount point
/// is a folder of the user's own and not a link, and mounts on it by name.
std::string mount_command(const SystemSettings& system);
/// The administrator's unmount command line for the drive: likewise, it
/// refuses unless the mount point is a folder with a file system mounted on
/// it, and unmounts it by name. `force` unmounts a drive whose server does
/// not answer, without asking the drive anything.
std::string unmount_command(const SystemSettings& system, bool force = false);

/// The failure of an unmount that timed out while the server answered.
std::string drive_timed_out(const std::string& mount_path);

/// The 12-hour clock without a leading zero: "9:05:03 AM", "12:00:07 AM".
std::string clock_text(const std::tm& time);

/// The text of the sync status label: the status line, then the failures line
/// and the conflicts line when they apply.
std::string sync_status_text(const SyncReport& report, const std::vector<std::string>& errors,
                             int64_t conflicts, const std::tm& now);

/// The most held deletions of one side that the question names.
inline constexpr size_t DELETIONS_NAMED = 3;

/// The question about the deletions that a pass held: per side, how many,
/// the first few by path, and what stays where until the user agrees.
std::string deletions_question(const std::vector<HeldDeletion>& held);
/// Whether held deletions are asked about without the user's request: when
/// more of them than a pass may carry out unasked are not among those the
/// user `answered` last. A set that grew by a file or two waits for the menu.
/// The unanswered ones are weighed as a pass weighs deletions
/// (holds_deletions) against the `synced` files.
bool asks_by_itself(const std::vector<HeldDeletion>& held,
                    const std::vector<HeldDeletion>& answered, int max_delete, int64_t synced);
/// A Sync Problems entry: the failure `line` with the side where it failed
/// in words first ("In the offline folder: ", "On the server: ").
std::string problem_entry(const std::string& line, const std::string& side);
/// The line that the sync status ends with while deletions are held.
std::string held_line(size_t count);

/// What the window says, once, when the folders kept offline hold `kept`
/// bytes, more than the offline folder's `limit`.
std::string kept_over_limit_text(int64_t kept, int64_t limit);

/// The text of the drive's status label: whether the drive is mounted, and
/// whether a mounted drive answers, with what the user can do when it does not.
std::string drive_text(bool mounted, bool responding);
/// The sync status line while the drive has not answered since `since`.
std::string drive_wait_text(const std::tm& since);
/// `text` with its first line replaced by `line`.
std::string with_status_line(const std::string& text, const std::string& line);

/// The storage bar's value for `used` of `total` bytes: the used fraction in
/// steps of 1/STORAGE_BAR_STEPS, rounded; 0 when `total` is 0.
int storage_steps(long long used, long long total);

/// `text` laid out for a label `width` pixels wide with room for `rows` rows
/// of `font`, one row a line of the result. Words too long for a row
/// are broken. Each line of `text` keeps at least its first row while rows
/// last; the rest go to the lines in order, and a line cut short ends in "…".
QString fit_rows(const QString& text, const QFont& font, int width, int rows);

/// Shows `box` at once when `window` is on screen or hidden, else as soon as
/// it is on screen: a window manager can keep a box over its window, and
/// centred on it, only once it has placed that window.
void show_over(QWidget& window, QWidget* box);

/// The message of a mount task's error box, or none when no box is due.
std::optional<std::string> mount_failure(const MountResult& result);

/// Why the mount point must not be handed to a mount run as root, or nothing
/// when it is a real directory of the user's own. Checked before the
/// password prompt only to spare it; the mount command checks again as root.
std::optional<std::string> unsafe_mount_point(const std::string& path);

class BrenvoApp {
 public:
  /// Fills `root` and starts the start-up sequence. Throws what the engine
  /// throws when it cannot be created (before any widget exists).
  explicit BrenvoApp(QMainWindow& root, AppSettings settings = {});
  /// Drops every pending completion and timer; running tasks are abandoned.
  ~BrenvoApp();
  BrenvoApp(const BrenvoApp&) = delete;
  BrenvoApp& operator=(const BrenvoApp&) = delete;

  QMainWindow& root;
  bool busy = false;
  bool mounted = false;
  /// Shared with the running sync task, so that a task abandoned at quit
  /// never finds its engine destroyed under it.
  std::shared_ptr<SyncEngine> engine;
  bool syncing = false;
  /// False while a check of the drive has waited longer than
  /// `drive_answer_limit` for its answer.
  bool drive_responding = true;
  /// From the latest pass that ran to its end, as its report gave them.
  std::vector<std::string> pass_errors;
  int64_t conflicts = 0;
  QLabel* server_label = nullptr;
  QLabel* mount_label = nullptr;
  QProgressBar* storage_bar = nullptr;
  QLabel* storage_label = nullptr;
  QPushButton* mount_button = nullptr;
  /// "⋯" beside the buttons: the window's menu, which a right click shows too.
  QToolButton* more_button = nullptr;
  QLabel* offline_label = nullptr;
  QLabel* sync_label = nullptr;
  /// Deletions that the next sync task may carry out, once the user agreed
  /// to those that a pass held.
  int allow_deletions = 0;
  /// The held deletions that the user last answered about (see asks_by_itself).
  std::vector<HeldDeletion> answered_deletions;
  /// The deletions that the latest full pass held.
  std::vector<HeldDeletion> held_deletions;
  /// "Recently Deleted…": the server trash, with Restore.
  QAction* recently_deleted = nullptr;
  std::unique_ptr<TrashWindow> trash_window;
  /// "Resolve Conflicts…": the conflicts still standing, to settle; the
  /// conflict notice's click opens it too.
  QAction* resolve_conflicts = nullptr;
  std::unique_ptr<ConflictsWindow> conflicts_window;
  /// "Review Held Deletions…": asks about them again; enabled while some are held.
  QAction* review_deletions = nullptr;
  /// "Sync Problems": the current failures, each revealing its file.
  QMenu* problems_menu = nullptr;
  /// Opens the offline folder, the log and files for the user, and tells
  /// them when that fails.
  std::unique_ptr<Opener> opener;
  /// The activity log and the conflict copies, outside the window's layout.
  std::unique_ptr<ActivityMenu> activity_menu;
  /// "Keep Offline": the folders kept offline whatever their files' age.
  std::unique_ptr<KeptMenu> kept_menu;
  /// The user's pause, kept beside the sync state over a restart.
  SyncPause sync_pause;
  /// "Pause Syncing" with its lengths, and "Resume Syncing" (enabled while paused).
  QMenu* pause_menu = nullptr;
  QAction* resume_action = nullptr;
  /// "Open at Login", checked while the program starts at login.
  LoginItem login_item;
  QAction* open_at_login = nullptr;

  void sync_tick();
  /// Pauses syncing for `length`: no pass starts, and one under way stops at
  /// its next file with its work saved, as on Ctrl-C.
  void pause_sync(PauseLength length);
  void resume_sync();
  /// Shows `notice` on the desktop, or gathers it until its kind's quiet
  /// time ends; nothing while the window is active, which shows the same.
  void notify(const Notice& notice);
  /// Takes back the notices of `kind`, shown or gathered: no longer so.
  void withdraw_notices(NoticeKind kind);
  /// The work of a sync task. Static: it uses only what it is given, which
  /// its task owns, never the controller.
  /// A `quick` task is one whose tick needs no full pass by the schedule:
  /// it runs a quick pass when the offline folder changed, a full one when
  /// the server may have, and none when nothing could have changed
  /// (SyncEngine::next_pass).
  static SyncReport run_sync(SyncEngine& engine, MountStatus& drive, int allow_deletions = 0,
                             bool quick = false);
  void sync_done(const SyncReport& result);
  /// Shows how far the pass under way has come, in place of the status line.
  void show_progress(const ProgressFigures& figures);
  void open_folder();
  void tailscale_ready(const std::optional<std::string>& error);
  /// Runs `work` on `worker` and `done` with its result on the UI thread,
  /// unless the window has gone by then.
  template <class Result>
  void in_background(Worker& worker, std::function<Result()> work, std::function<void(Result)> done,
                     std::function<Result(const std::string&)> failed) {
    worker.run<Result>(context_, std::move(work), std::move(done), std::move(failed));
  }
  void refresh();
  void show_status(const StatusSnapshot& status);
  /// Mounts or unmounts; a drive that does not answer is offered to be forced off.
  void toggle_mount();
  /// The work of a mount task.
  static MountResult work(const MountJob& job);
  void mount_finished(const std::string& action, const MountResult& result);

  /// The work of a status probe.
  static StatusSnapshot probe(MountStatus& drive);

 private:
  void build_widgets();
  void build_pause_menu();
  void build_login_entry();
  /// Whether the user's pause holds now; shows it in the sync line, or
  /// the last status again once a pause has ended.
  bool paused_now();
  /// How many rows of its font fit in the sync label: the window is fixed, so
  /// the label has what the column leaves.
  int sync_rows() const;
  /// Writes the sync status text: what fits into the label, all of it into
  /// its tooltip.
  void show_sync_text(const std::string& text);
  void start_up();
  void start_probe();
  /// Asks the mounted drive for its figures on a thread of its own, unless
  /// an earlier check still waits: a call blocked in the kernel cannot be
  /// cancelled, and another would only block beside it.
  void check_drive();
  void set_drive_responding(bool responding);
  /// Writes the drive's label and its tooltip.
  void show_drive_text();
  void ask_to_force_unmount();
  /// Starts the mount task that `mounted` calls for; `force` for an unmount
  /// of a drive that does not answer.
  void start_mount_task(bool force);
  /// Takes the failure lines of a pass that ran to its end.
  void take_failures(const SyncReport& result);
  /// What only a full pass that ran to its end tells: the held deletions,
  /// and whether the kept folders exceed the offline folder's limit.
  void full_pass_done(const SyncReport& result);
  /// Asks once whether the deletions that a pass held may go ahead.
  void ask_about_deletions(const std::vector<HeldDeletion>& held);
  void review_held_deletions();
  /// `text` followed by the held line while deletions wait for the user.
  std::string with_held_line(const std::string& text) const;
  /// Logs each failure of `pass_errors` once, until its path syncs again.
  void log_new_failures();
  /// Fills "Sync Problems" with the current failures.
  void list_problems();
  /// Shows the offline copy of `rel` in the file manager, or the nearest
  /// folder of it that is there.
  void reveal_problem(const std::string& rel);
  /// Shows a modal box without blocking the UI thread; `then` runs once the
  /// user has dismissed it.
  void show_box(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                std::function<void()> then);

  AppSettings settings_;
  /// Whether the drive is mounted and how full it is, shared by the status
  /// probes and the sync tasks, which both ask.
  std::shared_ptr<MountStatus> drive_status_;
  /// The engine's stop flag: set by a pause. Shared with the running task,
  /// which the controller may not outlive.
  std::shared_ptr<std::atomic<bool>> stop_pass_ = std::make_shared<std::atomic<bool>>(false);
  bool showing_pause_ = false;
  /// The next tick runs a full pass: the folders kept offline changed, and
  /// only a full pass reads them, even where nothing else changed.
  bool full_pass_due_ = false;
  std::unique_ptr<NoticeSink> notices_;
  NoticeThrottle notice_throttle_;
  /// Hands out the notices gathered meanwhile when their quiet time ends.
  QTimer* notice_timer_ = nullptr;
  /// The conflicts of the pass under way, each the path and its copy:
  /// written by the pass while it runs, read by its completion after it.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> pass_conflicts_ =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  void show_notice(const Notice& notice);
  void arm_notice_timer();
  /// The window has said that the kept folders exceed the limit, and they still do.
  bool told_kept_over_limit_ = false;
  /// The sync status text that the latest completion wrote.
  std::string sync_text_ = "Sync: waiting…";
  bool asking_about_deletions_ = false;
  /// Which ticks run a full pass; those between run quick ones.
  PassSchedule schedule_ = PassSchedule::watched();
  /// The failure lines of the latest full pass that ran to its end, which
  /// the quick passes after it keep showing beside their own.
  std::vector<std::string> full_pass_errors_;
  /// The path of each failure line that a pass reported, and its side.
  std::map<std::string, std::string> failed_path_of_;
  std::map<std::string, std::string> failed_side_of_;
  /// The failed paths that the activity log has told of.
  std::set<std::string> logged_failures_;
  /// The sync tasks, one at a time. A pass over a slow drive may take
  /// minutes: the status and the mount button must not wait behind it.
  Worker passes_;
  /// The bring-up, the mount tasks and the status probes, in turn. Probes
  /// are not started while a bring-up or mount task is due (`busy`), so none
  /// of those waits for more than the probe already running.
  Worker tasks_;
  /// Status probes given to `tasks_` whose completion has not run yet.
  int probes_ = 0;
  /// The checks of the drive, one at a time. A drive whose server went away
  /// holds a check for as long as it is gone; nothing else waits behind it.
  Worker drive_checks_;
  bool checking_drive_ = false;
  /// Checks started so far; names the check that a time limit is about.
  uint64_t drive_checks_started_ = 0;
  std::time_t drive_check_started_ = 0;
  /// When the check that the drive left unanswered started.
  std::tm drive_silent_since_{};
  /// A child of the window: timers, connections and completions are tied to
  /// it, so none of them runs once the window or the controller is gone.
  QPointer<QObject> context_;
};

}  // namespace brenvo
