// Tests of the program's start-up: the development run and its companion,
// the window's first moments, the close request, the quit event and the
// reopen handler, and a controller that cannot be built.
#include "brenvo_app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <filesystem>

#include "app_rig.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace brenvo {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

QMainWindow* main_window() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<QMainWindow*>(widget); window && window->isVisible()) {
      return window;
    }
  }
  return nullptr;
}

/// Runs the program with `script` called from inside its main loop once the
/// loop runs; the program is quit when the script returns, if it has not
/// ended by then, and after 30 seconds whatever happens.
int run_with(const AppSettings& settings, const std::optional<Companion>& companion,
             const std::function<void()>& script) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(30s);
  // A timer, not a posted call: a script that runs inside the delivery of
  // posted events would hold back the completions that it waits for.
  QTimer::singleShot(1ms, &watchdog, [&] {
    script();
    quit_all();
  });
  return run_program(settings, companion);
}

/// A rig whose server answers and whose drive is mounted: a quiet start, with
/// neither a box nor a mount.
Rig& quiet(Rig& rig) {
  rig.set_mounted(true);
  return rig;
}

TEST(DevelopmentRun, FindsTheCompanionOnlyInABuildTree) {
  Rig rig;
  const std::string root = rig.dir;
  auto executable = [](const std::string& path) { write_file(path, "#!/bin/sh\n", 0755); };
  const std::string build_exe_dir = root + "/build/brenvo_app";
  const std::string bundle_exe_dir = root + "/build/brenvo_app/BrenvoDrive.app/Contents/MacOS";
  const std::string installed = root + "/Applications/BrenvoDrive.app/Contents/MacOS";
  fs::create_directories(bundle_exe_dir);
  fs::create_directories(installed);
  write_file(root + "/build/CMakeCache.txt", "");
  executable(build_exe_dir + "/brenvo_menu");
  executable(root + "/Applications/brenvo_menu");
  executable(installed + "/brenvo_menu");
  const std::string bare_build = root + "/other-build";
  fs::create_directories(bare_build);
  write_file(bare_build + "/CMakeCache.txt", "");
  write_file(bare_build + "/brenvo_menu", "not executable", 0644);

  const struct {
    const char* name;
    std::string exe_dir;
    bool development;
    std::string companion_dir;  // empty: none
  } cases[] = {
      {"beside the program in the build tree", build_exe_dir, true, build_exe_dir},
      {"beside the bundle in the build tree", bundle_exe_dir, true, build_exe_dir},
      {"installed bundle", installed, false, ""},
      {"build tree, companion not executable", bare_build, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(development_run(c.exe_dir), c.development);
    std::optional<Companion> companion = find_companion(c.exe_dir);
    if (c.companion_dir.empty()) {
      EXPECT_FALSE(companion);
    } else {
      ASSERT_TRUE(companion);
      EXPECT_EQ(companion->directory, c.companion_dir);
      EXPECT_EQ(companion->program, c.companion_dir + "/brenvo_menu");
    }
  }
}

// Qt hides a window whose stay-on-top flag changes: after its first moments
// the window must be back on screen, no longer on top.
TEST(Program, KeepsTheWindowOnTopForItsFirstMomentsOnly) {
  Rig rig;
  quiet(rig).settings.on_top_period = 300ms;
  bool on_top_at_start = false, visible_at_start = false;
  bool released = false, visible_after = false;
  int status = run_with(rig.settings, std::nullopt, [&] {
    QMainWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    on_top_at_start = window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    visible_at_start = window->isVisible();
    released =
        wait_until([&] { return !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }, 5s);
    pump(100ms);
    visible_after = window->isVisible() && !window->isMinimized();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(on_top_at_start);
  EXPECT_TRUE(visible_at_start);
  EXPECT_TRUE(released);
  EXPECT_TRUE(visible_after);
}

// Leaving the top must not take the native window away from under an open
// box: a box whose owner is gone is no longer kept over the window it blocks.
TEST(Program, ABoxOpenWhenTheWindowLeavesTheTopStaysOwnedByIt) {
  Rig rig;
  rig.settings.system.server_port = closed_port();  // the bring-up fails at once
  rig.settings.on_top_period = 1s;
  bool box_before_release = false, released = false, same_native = false;
  QWindow* owner = nullptr;
  QWindow* native = nullptr;
  QPoint box_centre, window_centre;
  int status = run_with(rig.settings, std::nullopt, [&] {
    QMainWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    QWindow* native_at_start = window->windowHandle();
    ASSERT_TRUE(wait_until([] { return open_box() != nullptr; }));
    box_before_release = window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    released =
        wait_until([&] { return !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }, 5s);
    pump(100ms);
    QMessageBox* box = open_box();
    ASSERT_NE(box, nullptr);
    native = window->windowHandle();
    same_native = native == native_at_start;
    owner = box->windowHandle()->transientParent();
    box_centre = box->geometry().center();
    window_centre = window->geometry().center();
    EXPECT_EQ(dismiss_box()->title, "Tailscale");
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(box_before_release);
  EXPECT_TRUE(released);
  EXPECT_TRUE(same_native);
  EXPECT_NE(owner, nullptr);
  EXPECT_EQ(owner, native);
  EXPECT_LE((box_centre - window_centre).manhattanLength(), 2)
      << "box centre " << box_centre.x() << "," << box_centre.y() << ", window centre "
      << window_centre.x() << "," << window_centre.y();
}

TEST(Program, ClosingTheWindowEndsItWithoutWaitingForTasks) {
  Rig rig;
  quiet(rig);
  rig.settings.system.command_timeout = 6s;
  Clock::time_point closed;
  bool task_running = false;
  int status = run_with(rig.settings, std::nullopt, [&] {
    QMainWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return rig.listing_log().find("end") != std::string::npos; }));
    // From now on every listing hangs, so the next sync task and probes hang in it.
    rig.set_listing_delay(8);
    task_running = wait_until([&] {
      std::string log = rig.listing_log();
      return log.size() >= 6 && log.substr(log.size() - 6) == "start\n";
    });
    closed = Clock::now();
    window->close();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(task_running);
  // Only a hang is caught here: the hanging listing would take 6 seconds.
  EXPECT_LT(Clock::now() - closed, 4s);
  EXPECT_EQ(main_window(), nullptr);
}

#ifdef BRENVO_FUSE_DRIVE_PATH
TEST(Program, QuitsWhileAPassWaitsForADriveThatDoesNotAnswer) {
  if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  Rig rig;
  quiet(rig);
  fs::create_directories(rig.mount_path);
  stand_in::FuseMount drive(BRENVO_FUSE_DRIVE_PATH, rig.server_tree, rig.mount_path,
                            {.stop_file = rig.dir + "/drive.stop"});
  rig.settings.remote_root = rig.mount_path;
  bool held = false;
  int status = 0;
  {
    Watchdog watchdog([&] { drive.answer_again(); }, 30s);
    status = run_with(rig.settings, std::nullopt, [&] {
      drive.stop_answering();
      held = wait_until([] { return threads_waiting_for_fuse() > 0; });
    });
    EXPECT_FALSE(watchdog.fired()) << "the quit waited for the drive";
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(held) << "a pass waited for the drive when the program quit";
  EXPECT_EQ(main_window(), nullptr);
  // The abandoned pass goes on once the drive answers, before it is unmounted.
  drive.answer_again();
  EXPECT_TRUE(wait_until([] { return threads_waiting_for_fuse() == 0; }));
}
#endif

TEST(Program, QuitEndsItAndAsksTheCompanionToEnd) {
  Rig rig;
  quiet(rig);
  const std::string dir = rig.dir + "/dev build";
  fs::create_directories(dir);
  write_file(dir + "/brenvo_menu", "#!/bin/sh\nD='" + rig.dir + "'\n" + R"sh(
trap 'echo terminated > "$D/companion.term"; exit 0' TERM
pwd > "$D/companion.cwd"
echo $# > "$D/companion.argc.new"
mv "$D/companion.argc.new" "$D/companion.argc"
while :; do sleep 0.05; done
)sh",
             0755);
  bool started = false, ended_by_quit = false;
  int status = run_with(rig.settings, Companion{dir + "/brenvo_menu", dir}, [&] {
    started = wait_until([&] { return exists(rig.dir + "/companion.argc"); });
    EXPECT_FALSE(exists(rig.dir + "/companion.term"));
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
    ended_by_quit = wait_until([] { return main_window() == nullptr; }, 10s);
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(ended_by_quit);
  EXPECT_EQ(read_file(rig.dir + "/companion.cwd"), dir + "\n");
  EXPECT_EQ(read_file(rig.dir + "/companion.argc"), "0\n");
  auto deadline = Clock::now() + 10s;
  while (!exists(rig.dir + "/companion.term") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(exists(rig.dir + "/companion.term"));
}

TEST(Program, ReopenRestoresAMinimisedWindow) {
  Rig rig;
  quiet(rig).settings.on_top_period = 10ms;
  bool minimised = false, restored = false;
  int status = run_with(rig.settings, std::nullopt, [&] {
    QMainWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    wait_until([&] { return !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }, 5s);
    window->showMinimized();
    minimised = wait_until([&] { return window->isMinimized(); }, 5s);
    show_window();
    // The offscreen platform does not act on activation requests, so the
    // keyboard focus cannot be seen here.
    restored = wait_until([&] { return !window->isMinimized() && window->isVisible(); }, 5s);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(minimised);
  EXPECT_TRUE(restored);
}

TEST(Program, WithoutItsEngineTellsTheUserAndFails) {
  Rig rig;
  write_file(rig.dir + "/file", "in the way");
  rig.settings.cache_dir = rig.dir + "/file/BrenvoDrive";
  std::optional<Box> box;
  QTimer::singleShot(0, QCoreApplication::instance(), [&] { box = dismiss_box(10s); });
  int status = run_program(rig.settings, std::nullopt);
  EXPECT_NE(status, 0);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "BrenvoDrive");
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  EXPECT_NE(box->text.find("can't start"), std::string::npos) << box->text;
  EXPECT_NE(box->text.find(rig.dir + "/file"), std::string::npos) << box->text;
  EXPECT_EQ(main_window(), nullptr);
}

}  // namespace
}  // namespace brenvo
