// The program's start-up: the window and its controller, the companion of a
// development run, the close, quit and reopen handlers, and the window's first
// moments on top.
#include "brenvo_app/startup.h"

#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "brenvo_base/paths.h"
#include "brenvo_system/system.h"

namespace brenvo {
namespace {

// The two values that the event handlers need; the UI thread alone uses them.
QMainWindow* main_window = nullptr;
std::optional<pid_t> menu_proc;

void stop_companion() {
  if (menu_proc) stop_program(*menu_proc);
  menu_proc.reset();
}

/// Routes the window's close request to `quit_all`.
class CloseRequest : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) quit_all();
    return QObject::eventFilter(watched, event);
  }
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// Puts an open message box back above the window that was just raised, so
/// that it can never be hidden behind the window that it blocks.
void raise_modal_box() {
  if (QWidget* box = QApplication::activeModalWidget()) {
    box->raise();
    box->activateWindow();
  }
}

/// Drops the stay-on-top setting. QWidget::setWindowFlag would destroy and
/// recreate the native window, and a message box that is open then loses its
/// owner: the window manager no longer keeps it above the window, nor centred
/// on it. So the widget only records the new flags, and the live native
/// window is told of them.
void release_on_top(QMainWindow& window) {
  Qt::WindowFlags flags = window.windowFlags() & ~Qt::WindowStaysOnTopHint;
  QWindow* native = window.windowHandle();
  if (native == nullptr) {
    window.setWindowFlags(flags);  // nothing native to lose yet
    return;
  }
  window.overrideWindowFlags(flags);
  native->setFlags(flags);
}

void report_start_failure(const std::exception& error) {
  QMessageBox box(QMessageBox::Critical, "BrenvoDrive",
                  QString::fromStdString(
                      "BrenvoDrive can't start: its offline folder or its sync state can't be "
                      "used.\n\n" +
                      std::string(error.what())),
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

bool development_run(const std::string& exe_dir) {
  // An executable in a bundle sits four levels below its build directory
  // (build/brenvo_app/BrenvoDrive.app/Contents/MacOS).
  std::string dir = exe_dir;
  for (int level = 0; level < 5 && !dir.empty(); ++level) {
    if (::access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return true;
    if (dir == "/") break;
    dir = parent_of(dir);
  }
  return false;
}

std::optional<Companion> find_companion(const std::string& exe_dir) {
  if (!development_run(exe_dir)) return std::nullopt;
  std::string dirs[] = {exe_dir, ""};
  if (ends_with(exe_dir, ".app/Contents/MacOS")) dirs[1] = parent_of(parent_of(parent_of(exe_dir)));
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string program = dir + "/brenvo_menu";
    if (::access(program.c_str(), X_OK) == 0) return Companion{program, dir};
  }
  return std::nullopt;
}

void show_window() {
  if (main_window == nullptr) return;
  if (main_window->isMinimized()) {
    main_window->setWindowState(main_window->windowState() & ~Qt::WindowMinimized);
  }
  main_window->show();
  main_window->raise();
  main_window->activateWindow();
  raise_modal_box();
}

void quit_all() {
  stop_companion();
  if (main_window != nullptr) main_window->hide();
  QCoreApplication::exit(0);
}

void end_program(int status) {
  // Quitting never waits for a background task: a sync pass over a slow
  // drive may take minutes. Such a task goes on using what outlives the
  // window: the module constants, the C and C++ runtimes' state and Qt's
  // application object. Exit-time destructors would tear those down under
  // its feet, so none may run; the process ends here instead, with the
  // output flushed. A task cut short this way loses nothing: every file it
  // writes goes through a temporary name and a rename, and the state file is
  // written only at the end of a whole pass.
  std::fflush(nullptr);
  std::_Exit(status);
}

int run_program(const AppSettings& settings, const std::optional<Companion>& companion) {
  auto window = std::make_unique<QMainWindow>();
  std::unique_ptr<BrenvoApp> app;
  try {
    app = std::make_unique<BrenvoApp>(*window, settings);
  } catch (const std::exception& error) {
    report_start_failure(error);
    return 1;
  }
  main_window = window.get();
  if (companion) {
    // Through the shell only to enter the companion's directory: `exec` hands
    // the process, and so its id, to the companion itself.
    menu_proc = start_program({settings.system.shell_program, "-c", "cd -- \"$1\" && exec \"$2\"",
                               "brenvo_menu", companion->directory, companion->program});
  }

  QObject hooks;
  CloseRequest close_request;
  window->installEventFilter(&close_request);
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &hooks, [] { stop_companion(); });
#ifdef __APPLE__
  // Qt reports the Dock icon's reopen as an activation, even when already active.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &hooks,
                   [](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) show_window();
                   });
#endif

  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  window->show();
  window->raise();
  window->activateWindow();
  QTimer::singleShot(settings.on_top_period, window.get(),
                     [target = window.get()] { release_on_top(*target); });

  int status = QApplication::exec();
  stop_companion();
  main_window = nullptr;
  return status;
}

}  // namespace brenvo
