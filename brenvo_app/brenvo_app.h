// The window controller: the widgets of BrenvoDrive's one window, the sync
// loop that drives the engine, the status loop and the mount button. Every
// blocking call runs on a short-lived thread of its own; only the UI thread
// touches widgets and the controller's flags.
#pragma once

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brenvo_app/system.h"
#include "brenvo_sync/activity_log.h"
#include "brenvo_sync/sync_engine.h"

class QFont;
class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QWidget;

namespace brenvo {

class ActivityMenu;

inline constexpr int REFRESH_MS = 5000;  ///< between two status probes
inline constexpr int SYNC_MS = 3000;     ///< between two sync ticks
inline constexpr int ON_TOP_MS = 500;    ///< the window stays on top this long at start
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
  /// Whether the engine refuses a pass when `remote_root` is not a mount point.
  bool require_mount = true;
  std::chrono::milliseconds refresh_period{REFRESH_MS};
  std::chrono::milliseconds sync_period{SYNC_MS};
  std::chrono::milliseconds on_top_period{ON_TOP_MS};
};

/// The result of one sync task.
struct SyncReport {
  bool online = false;  ///< server reachable and drive mounted at the start
  int pending = 0;      ///< offline changes waiting for upload (0 when online)
  std::optional<int64_t> files;
  std::optional<int64_t> size;  ///< present exactly when `files` is
  std::optional<std::string> error;
};

/// The result of one status probe.
struct StatusSnapshot {
  bool reachable = false;
  bool mounted = false;
  std::optional<std::pair<long long, long long>> storage;  ///< (used, total) bytes
};

/// What a mount task hands back: nothing when the administrator command timed
/// out or could not start, a text when the task failed before the command (or
/// when the work itself failed), or the command's result.
using MountResult = std::variant<std::monostate, std::string, CommandResult>;

/// What a mount task needs, fixed on the UI thread before it starts.
struct MountJob {
  bool mount = false;
  std::string command;
  SystemSettings system;
};

/// A byte count for display: steps of 1024, one decimal, ties to even
/// ("1.5 KB", "10.0 GB", "1024.0 PB").
std::string human(double bytes);

/// `text` as exactly one word of the POSIX shell.
std::string shell_quote(const std::string& text);

/// The administrator's mount command line for the drive: a root shell line
/// that moves into the mount point's folder, refuses unless the mount point
/// is a folder of the user's own and not a link, and mounts on it by name.
std::string mount_command(const SystemSettings& system);
/// The administrator's unmount command line for the drive: likewise, it
/// refuses unless the mount point is a folder with a file system mounted on
/// it, and unmounts it by name.
std::string unmount_command(const SystemSettings& system);

/// The 12-hour clock without a leading zero: "9:05:03 AM", "12:00:07 AM".
std::string clock_text(const std::tm& time);

/// The text of the sync status label: the status line, then the failures line
/// and the conflicts line when they apply.
std::string sync_status_text(const SyncReport& report, const std::vector<std::string>& errors,
                             int64_t conflicts, const std::tm& now);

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

/// Runs `work` on a new detached thread and posts `done` with its result to
/// the UI thread. When `work` throws, or the thread cannot start, `done`
/// receives `failed(message)` instead, so that it runs once per task in every
/// case. Completions run in the order in which they were posted, and never
/// once `guard` has been destroyed.
template <class Result>
void run_in_background(QPointer<QObject> guard, std::function<Result()> work,
                       std::function<void(Result)> done,
                       std::function<Result(const std::string&)> failed) {
  // Posted to the application object, which outlives every window: posting to
  // an object that the UI thread may be destroying at that moment is a race.
  auto post = [](QPointer<QObject> guard, std::function<void(Result)> done, Result result) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard = std::move(guard), done = std::move(done), result = std::move(result)]() mutable {
          if (guard) done(std::move(result));
        },
        Qt::QueuedConnection);
  };
  auto worker = [post, guard, work = std::move(work), done, failed]() mutable {
    std::optional<Result> result;
    try {
      result.emplace(work());
    } catch (const std::exception& error) {
      result.emplace(failed(error.what()));
    } catch (...) {
      result.emplace(failed("unknown error"));
    }
    post(std::move(guard), std::move(done), std::move(*result));
  };
  try {
    std::thread(std::move(worker)).detach();
  } catch (const std::system_error& error) {
    post(std::move(guard), std::move(done), failed(error.what()));
  }
}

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
  QLabel* server_label = nullptr;
  QLabel* mount_label = nullptr;
  QProgressBar* storage_bar = nullptr;
  QLabel* storage_label = nullptr;
  QPushButton* mount_button = nullptr;
  QLabel* offline_label = nullptr;
  QLabel* sync_label = nullptr;
  /// The activity log and the conflict copies, outside the window's layout.
  std::unique_ptr<ActivityMenu> activity_menu;

  void sync_tick();
  /// The work of a sync task. Static: it uses only what it is given, which
  /// its task owns, never the controller.
  static SyncReport run_sync(SyncEngine& engine, const SystemSettings& system);
  void sync_done(const SyncReport& result);
  void open_folder();
  void tailscale_ready(const std::optional<std::string>& error);
  template <class Result>
  void in_background(std::function<Result()> work, std::function<void(Result)> done,
                     std::function<Result(const std::string&)> failed) {
    run_in_background<Result>(context_, std::move(work), std::move(done), std::move(failed));
  }
  void refresh();
  void show_status(const StatusSnapshot& status);
  void toggle_mount();
  /// The work of a mount task.
  static MountResult work(const MountJob& job);
  void mount_finished(const std::string& action, const MountResult& result);

  /// The work of a status probe.
  static StatusSnapshot probe(const SystemSettings& system);

 private:
  void build_widgets();
  /// How many rows of its font fit in the sync label: the window is fixed, so
  /// the label has what the column leaves.
  int sync_rows() const;
  void start_up();
  void start_probe();
  /// Shows a modal box without blocking the UI thread; `then` runs once the
  /// user has dismissed it.
  void show_box(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                std::function<void()> then);

  AppSettings settings_;
  /// A child of the window: timers, connections and completions are tied to
  /// it, so none of them runs once the window or the controller is gone.
  QPointer<QObject> context_;
};

}  // namespace brenvo
