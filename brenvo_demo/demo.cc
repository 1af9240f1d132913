// brenvo-demo: the real BrenvoDrive window, run against stand-ins, that plays
// through connecting, mounting, a long first sync, two-way sync, an outage
// and a conflict on its own. Built beside BrenvoDrive and never installed; everything it
// changes lives in a throw-away folder that it removes at the end.
//
// Usage: brenvo-demo [--seconds N] [--screenshot FILE]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTextDocumentFragment>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_app/startup.h"
#include "brenvo_demo/demo_rig.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] = "Usage: brenvo-demo [--seconds N] [--screenshot FILE]\n";
constexpr char kBindfs[] = "/usr/bin/bindfs";
// Faster loops than the shipped program's, so that the whole story fits in
// half a minute; the engine's settle time stays as shipped.
constexpr auto kLoopPeriod = 1000ms;
constexpr auto kStepPoll = 200ms;

struct Options {
  std::optional<int> seconds;  ///< the longest run; none: until the window is closed
  std::string screenshot;
};

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
  unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
}

std::optional<Options> parse(int argc, char** argv, const std::string& default_shot) {
  Options options{std::nullopt, default_shot};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--seconds") {
      char* end = nullptr;
      long seconds = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 24 * 3600) return std::nullopt;
      options.seconds = static_cast<int>(seconds);
    } else if (arg == "--screenshot") {
      options.screenshot = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::string elapsed_text(Clock::time_point since) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "[%5.1fs]",
                std::chrono::duration<double>(Clock::now() - since).count());
  return buffer;
}

std::string text_of(const QLabel* label) { return label->text().toStdString(); }

/// The whole sync status: the label shows what fits, its tooltip all of it.
std::string whole_status(const QLabel* sync_label) {
  QString plain = QTextDocumentFragment::fromHtml(sync_label->toolTip()).toPlainText();
  return plain.replace(QChar::LineSeparator, QLatin1Char('\n')).toStdString();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// One scene of the story: a change to make, then what the window or the two
/// folders must show before the next scene begins.
struct Scene {
  std::string title;
  std::function<void()> act;
  std::function<bool()> shown;
  /// How long the scene stays on screen once it is shown.
  std::chrono::milliseconds hold{0};
  enum class Picture { kNone, kSide, kMain };
  /// Taken when the scene has been held: the picture of the story (kMain),
  /// or one beside it whose name ends in "-offline".
  Picture picture = Picture::kNone;
};

class Demo {
 public:
  Demo(const Options& options, DemoFolder folder)
      : options_(options), folder_(std::move(folder)), started_(Clock::now()) {}

  /// Builds the controller and starts the story; false when the controller
  /// could not be built.
  bool start();
  /// Ends the story: drops the controller, waits for its sync pass, unmounts
  /// and removes everything. Prints the outcome; answers the exit status.
  int finish(int signal_number);

  QMainWindow window;

 private:
  void add_scenes();
  void step();
  void take_screenshot(const std::string& path, const std::string& why);
  /// Pictures the window while it shows a pass's progress, during the
  /// first second of it, so that the figures have moved.
  void picture_progress();
  /// The main screenshot's path with `suffix`, such as "-offline", before
  /// its extension.
  std::string picture_beside(const std::string& suffix) const;
  void print_window(const std::string& indent) const;
  std::string cached(const std::string& rel) const { return join(folder_.cache_dir, rel); }
  std::string served(const std::string& rel) const { return join(folder_.server_dir, rel); }
  bool same_on_both_sides(const std::string& rel, const std::string& line) const;
  /// True when `rel` holds the server's version on both sides and its
  /// conflict copy holds the offline version on both sides.
  bool both_versions_kept(const std::string& rel, const std::string& server_line,
                          const std::string& offline_line) const;
  void log(const std::string& text) const {
    std::printf("%s %s\n", elapsed_text(started_).c_str(), text.c_str());
    std::fflush(stdout);
  }

  Options options_;
  DemoFolder folder_;
  StandInServer server_;
  Clock::time_point started_;
  std::unique_ptr<BrenvoApp> app_;
  QTimer stepper_;
  std::vector<Scene> scenes_;
  size_t scene_ = 0;
  std::optional<Clock::time_point> shown_at_;
  bool mounted_seen_ = false;
  bool screenshot_taken_ = false;
  /// When the window first showed a pass's progress.
  std::optional<Clock::time_point> progress_seen_;
};

bool Demo::same_on_both_sides(const std::string& rel, const std::string& line) const {
  std::string offline = read_text(cached(rel));
  return contains(offline, line) && offline == read_text(served(rel));
}

bool Demo::both_versions_kept(const std::string& rel, const std::string& server_line,
                              const std::string& offline_line) const {
  if (!same_on_both_sides(rel, server_line)) return false;
  std::filesystem::path path(rel);
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(served(path.parent_path().string()), error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(path.stem().string() + " (offline edit ", 0) != 0) continue;
    std::string copy = (path.parent_path() / name).string();
    if (same_on_both_sides(copy, offline_line)) return true;
  }
  return false;
}

void Demo::add_scenes() {
  const QLabel* server = app_->server_label;
  const QLabel* drive = app_->mount_label;
  const QLabel* storage = app_->storage_label;
  const QLabel* files = app_->offline_label;
  const QLabel* sync = app_->sync_label;
  auto online = [=] {
    return text_of(server) == "Server: Connected ✓" && text_of(drive) == "Drive: Mounted ✓" &&
           text_of(storage).starts_with("Storage: ") && text_of(storage) != "Storage: —";
  };
  auto synced = [=] { return whole_status(sync).starts_with("Synced ✓"); };
  std::string stamp = std::to_string(std::time(nullptr));
  std::string server_line = "Server-side edit " + stamp;
  std::string offline_line = "cables,35 (offline edit " + stamp + ")";
  std::string todo_line = "Call the electrician about the rack (" + stamp + ")";
  std::string offline_conflict_line = "fans,60 (offline, while the server was down)";
  std::string server_conflict_line = "rack,300 (on the server, meanwhile)";

  scenes_.push_back(
      {"BrenvoDrive starts, reaches the stand-in server, mounts the drive and "
       "brings the recent files offline, a few hundred megabytes",
       [] {}, [=] { return online() && synced() && text_of(files) != "Files: —"; }, 1s});
  scenes_.push_back({"Notes/meeting-notes.txt is edited on the server, Plans/budget.csv offline",
                     [=, this] {
                       append_line(served("Notes/meeting-notes.txt"), server_line);
                       append_line(cached("Plans/budget.csv"), offline_line);
                     },
                     [=, this] {
                       return same_on_both_sides("Notes/meeting-notes.txt", server_line) &&
                              same_on_both_sides("Plans/budget.csv", offline_line) && synced();
                     },
                     1s});
  scenes_.push_back({"The server stops answering (its listener is paused)",
                     [this] { server_.pause(); },
                     [=] { return text_of(server).starts_with("Server: Unreachable"); }});
  scenes_.push_back({"Offline: a new note, and Plans/budget.csv edited offline and on the server",
                     [=, this] {
                       append_line(cached("Notes/todo.txt"), todo_line);
                       append_line(cached("Plans/budget.csv"), offline_conflict_line);
                       append_line(served("Plans/budget.csv"), server_conflict_line);
                     },
                     [=] { return contains(whole_status(sync), "will upload when you reconnect"); },
                     3s, Scene::Picture::kSide});
  scenes_.push_back(
      {"The server answers again: the note uploads, the conflicting edit keeps both versions",
       [this] { server_.resume(); },
       [=, this] {
         return online() && synced() && contains(whole_status(sync), "conflicting edit(s)") &&
                same_on_both_sides("Notes/todo.txt", todo_line) &&
                both_versions_kept("Plans/budget.csv", server_conflict_line, offline_conflict_line);
       },
       1500ms, Scene::Picture::kMain});
}

bool Demo::start() {
  AppSettings settings;
  SystemSettings& system = settings.system;
  system.mount_path = folder_.mount_path;
  system.server_ip = "127.0.0.1";
  system.server_port = server_.port();
  system.pause = 200ms;
  system.mount_program = folder_.mount_program;
  system.umount_program = "/bin/umount";
  system.tailscale = folder_.tailscale;
  system.launcher_program.clear();
  // The demo runs as root, so the mount line goes straight to the shell.
  system.already_root = true;
  settings.remote_root = folder_.mount_path;
  settings.cache_dir = folder_.cache_dir;
  settings.state_file = folder_.state_file;
  settings.activity_log = join(folder_.home, ".local/state/BrenvoDrive/activity.log");
  settings.autostart_dir = join(folder_.home, ".config/autostart");
  settings.refresh_period = kLoopPeriod;
  settings.sync_period = kLoopPeriod;
  // The story's server edit is made in place by another program, which only
  // the turn of reads of the offline files' server copies finds: within 45
  // seconds for a file changed the day before, as shipped. The demo's
  // minute is a second.
  settings.idle.folders.age_divisor *= 60;
  settings.idle.held_files.age_divisor *= 60;
  settings.idle.held_files.recent_longest /= 60;

  std::printf("Stand-in server: 127.0.0.1:%d, exporting %s\n", server_.port(),
              folder_.server_dir.c_str());
  std::printf("Throw-away home: %s (drive at %s)\n\n", folder_.home.c_str(),
              folder_.mount_path.c_str());
  try {
    app_ = std::make_unique<BrenvoApp>(window, settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brenvo-demo: the controller could not be built: %s\n", error.what());
    return false;
  }
  window.show();
  add_scenes();
  log(scenes_[0].title);
  QObject::connect(&stepper_, &QTimer::timeout, [this] { step(); });
  stepper_.start(kStepPoll);
  if (options_.seconds) {
    QTimer::singleShot(std::chrono::seconds(*options_.seconds), &window, [this] {
      if (!screenshot_taken_) {
        take_screenshot(options_.screenshot, "the story did not finish in time; this is how far");
      }
      QCoreApplication::exit(0);
    });
  }
  return true;
}

void Demo::step() {
  if (text_of(app_->mount_label) == "Drive: Mounted ✓") mounted_seen_ = true;
  picture_progress();
  if (scene_ >= scenes_.size()) return;
  Scene& scene = scenes_[scene_];
  if (!shown_at_) {
    if (!scene.shown()) return;
    shown_at_ = Clock::now();
    print_window("    ");
  }
  if (Clock::now() - *shown_at_ < scene.hold) return;
  if (scene.picture == Scene::Picture::kMain) {
    take_screenshot(options_.screenshot, "the mounted, syncing window");
  } else if (scene.picture == Scene::Picture::kSide) {
    take_screenshot(picture_beside("-offline"), "the window while the server was down");
  }
  shown_at_.reset();
  if (++scene_ == scenes_.size()) {
    log("The story is complete.");
    // A run with a time limit is watched by nobody: it ends with its story.
    // Without one, the window stays until the user closes it.
    if (options_.seconds) QCoreApplication::exit(0);
    return;
  }
  log(scenes_[scene_].title);
  try {
    scenes_[scene_].act();
  } catch (const std::exception& error) {
    log(std::string("could not make the change: ") + error.what());
  }
}

void Demo::print_window(const std::string& indent) const {
  std::string sync = whole_status(app_->sync_label);
  std::string continued = "\n" + indent + "  ";
  for (size_t newline = sync.find('\n'); newline != std::string::npos;
       newline = sync.find('\n', newline + continued.size())) {
    sync.replace(newline, 1, continued);
  }
  std::printf("%s%s | %s | %s\n%s%s\n%s%s\n", indent.c_str(), text_of(app_->server_label).c_str(),
              text_of(app_->mount_label).c_str(), text_of(app_->storage_label).c_str(),
              indent.c_str(), text_of(app_->offline_label).c_str(), indent.c_str(), sync.c_str());
  std::fflush(stdout);
}

std::string Demo::picture_beside(const std::string& suffix) const {
  std::filesystem::path main(options_.screenshot);
  std::string extension = main.has_extension() ? main.extension().string() : ".png";
  return (main.parent_path() / (main.stem().string() + suffix + extension)).string();
}

void Demo::picture_progress() {
  if (!whole_status(app_->sync_label).starts_with("Syncing ")) return;
  Clock::time_point now = Clock::now();
  if (!progress_seen_) {
    progress_seen_ = now;
    log("The window shows the progress of the pass:");
    print_window("    ");
    take_screenshot(picture_beside("-progress"), "the window during the first sync");
  } else if (now - *progress_seen_ < 1s) {
    // Taken again while the figures move; the last one stays.
    window.grab().save(QString::fromStdString(picture_beside("-progress")), "PNG");
  }
}

void Demo::take_screenshot(const std::string& path, const std::string& why) {
  if (path == options_.screenshot) screenshot_taken_ = true;
  if (window.grab().save(QString::fromStdString(path), "PNG")) {
    log("Screenshot of " + why + ": " + path);
  } else {
    log("could not save the screenshot to " + path);
  }
}

int Demo::finish(int signal_number) {
  stepper_.stop();
  bool story_complete = scene_ >= scenes_.size();
  std::shared_ptr<SyncEngine> engine = app_ ? app_->engine : nullptr;
  app_.reset();
  // A sync task holds the engine while its pass runs; unmounting under it
  // would only make the unmount wait or the pass fail.
  for (auto deadline = Clock::now() + 10s; engine && engine.use_count() > 1;) {
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  engine.reset();

  std::printf("\n");
  struct Check {
    const char* what;
    bool passed;
  };
  const Check checks[] = {
      {"the window reached \"Drive: Mounted ✓\"", mounted_seen_},
      {"the server's edit arrived offline and the offline edit on the server", scene_ > 1},
      {"the change made while the server was down uploaded on reconnect, and the edit made on "
       "both sides kept both versions",
       story_complete},
  };
  bool passed = true;
  for (const Check& check : checks) {
    std::printf("%s %s\n", check.passed ? "✓" : "✗", check.what);
    passed = passed && check.passed;
  }
  // Not a check: a fast enough machine syncs the files within the second
  // after which the window shows progress.
  if (!progress_seen_) std::printf("- the first sync was over too soon to show its progress\n");

  server_.pause();
  bool unmounted = unmount(folder_.mount_path);
  bool removed = unmounted && remove_demo_folder(folder_);
  if (!unmounted) {
    std::fprintf(stderr, "brenvo-demo: %s is still mounted; unmount it with: umount -l %s\n",
                 folder_.mount_path.c_str(), folder_.mount_path.c_str());
  } else if (!removed) {
    std::fprintf(stderr, "brenvo-demo: could not remove %s\n", folder_.root.c_str());
  } else {
    std::printf("Cleaned up: the drive is unmounted and %s is removed.\n", folder_.root.c_str());
  }
  if (signal_number != 0) return 128 + signal_number;
  return passed && removed ? 0 : 1;
}

/// The cleanup of last resort, for an exit that skips `finish` (Qt ends the
/// process when the display goes away first).
std::optional<DemoFolder> leftover;

void clean_leftover() {
  if (!leftover) return;
  if (unmount(leftover->mount_path)) remove_demo_folder(*leftover);
  leftover.reset();
}

/// Why the demo cannot run on this machine, or nothing when it can.
std::optional<std::string> missing_prerequisite() {
  if (::geteuid() != 0)
    return "brenvo-demo needs root: it mounts a FUSE mirror of a stand-in server folder at the "
           "drive's mount point, as the real program mounts the NFS export. Run it as root, for "
           "instance: sudo scripts/demo";
  if (::access(kBindfs, X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
    return "brenvo-demo needs bindfs and /dev/fuse: scripts/install-deps demo installs them";
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    return "brenvo-demo: no display; scripts/demo runs it under a virtual one";
  return std::nullopt;
}

/// The throw-away folder with the stand-in programs and the server's files,
/// removed at exit whatever happens next.
DemoFolder prepare_folder() {
  const char* tmp = std::getenv("TMPDIR");
  DemoFolder folder = make_demo_folder(tmp && *tmp ? tmp : "/tmp");
  leftover = folder;
  std::atexit(clean_leftover);
  write_stand_in_programs(folder, kBindfs);
  seed(folder.server_dir, seed_files(), std::time(nullptr));
  seed(folder.server_dir, large_seed_files(), std::time(nullptr));
  make_dirs(join(folder.root, "run"));
  ::chmod(join(folder.root, "run").c_str(), 0700);
  return folder;
}

int run_demo(int argc, char** argv) {
  std::string exe_dir = std::filesystem::path(argv[0]).parent_path().string();
  std::optional<Options> options =
      parse(argc, argv, join(exe_dir.empty() ? "." : exe_dir, "brenvo-demo.png"));
  if (!options) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  if (std::optional<std::string> missing = missing_prerequisite()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 2;
  }
  DemoFolder folder;
  try {
    folder = prepare_folder();
  } catch (const SystemError& error) {
    std::fprintf(stderr, "brenvo-demo: %s\n", error.what());
    clean_leftover();
    return 1;
  }
  // Nothing of the real home is touched, and Qt keeps its runtime files here.
  ::setenv("HOME", folder.home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", join(folder.root, "run").c_str(), 1);

  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);

  QApplication application(argc, argv);
  int status = 1;
  {
    int signal_number = 0;
    std::optional<Demo> demo;
    try {
      demo.emplace(*options, folder);
    } catch (const SystemError& error) {
      std::fprintf(stderr, "brenvo-demo: the stand-in server could not listen: %s\n", error.what());
      clean_leftover();
      return 1;
    }
    QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, [&signal_number] {
      unsigned char byte = 0;
      if (::read(signal_pipe[0], &byte, 1) == 1) signal_number = byte;
      QCoreApplication::exit(0);
    });
    if (demo->start()) QApplication::exec();
    if (signal_number != 0) std::printf("\nInterrupted by signal %d.\n", signal_number);
    demo->window.hide();
    status = demo->finish(signal_number);
  }
  leftover.reset();
  return status;
}

}  // namespace
}  // namespace brenvo::demo

int main(int argc, char** argv) {
  int status = brenvo::demo::run_demo(argc, argv);
  brenvo::end_program(status);
}
