// The window's activity entries, driven through the real controller: the
// log that its passes write, "Open Activity Log", and the conflict copies
// listed and revealed in the file manager.
#include "brenvo_app/activity_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <functional>

#include "app_rig.h"
#include "brenvo_app/brenvo_app.h"
#include "brenvo_app/kept_menu.h"

namespace brenvo {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kStamp = " (offline edit 2024-03-05 14.07.09)";

/// A controller on a mounted, reachable stand-in drive.
class Online {
 public:
  /// `prepare` readies the rig before the controller starts.
  explicit Online(const std::function<void(Rig&)>& prepare = {}) {
    if (prepare) prepare(rig);
    rig.set_mounted(true);
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<BrenvoApp>(*window, rig.settings);
    window->show();
  }
  ~Online() {
    if (app) wait_until([&] { return !app->syncing; }, 10s);
    app.reset();
    window.reset();
  }
  std::string log_path() const { return rig.settings.activity_log; }
  std::string opened() const { return read_file(rig.dir + "/open.args"); }
  /// The texts of the conflict copies' submenu, one a line.
  std::string listed() const {
    std::string text;
    for (QAction* action : app->activity_menu->conflicts->actions())
      text += action->text().toStdString() + (action->isEnabled() ? "\n" : " (note)\n");
    return text;
  }
  /// Looks for conflict copies afresh and waits until the menu lists them.
  std::string look() {
    app->activity_menu->look_for_conflicts();
    EXPECT_TRUE(wait_until([&] { return !app->activity_menu->looking(); }));
    return listed();
  }

  Rig rig;
  std::unique_ptr<QMainWindow> window;
  std::unique_ptr<BrenvoApp> app;
};

TEST(ActivityMenu, TheWindowsContextMenuHoldsTheEntriesAndNoMenuBarIsAdded) {
  Online session;
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the entries are in the application menu";
#endif
  EXPECT_EQ(session.window->contextMenuPolicy(), Qt::ActionsContextMenu);
  QList<QAction*> entries = session.window->actions();
  ASSERT_EQ(entries.size(), 10);
  EXPECT_EQ(entries[0]->text(), "Open Activity Log");
  EXPECT_EQ(entries[1]->text(), "Conflict Copies");
  EXPECT_EQ(entries[1]->menu(), session.app->activity_menu->conflicts);
  EXPECT_EQ(entries[2], session.app->recently_deleted);
  EXPECT_EQ(entries[3], session.app->resolve_conflicts);
  EXPECT_EQ(entries[4], session.app->review_deletions);
  EXPECT_EQ(entries[5]->menu(), session.app->problems_menu);
  EXPECT_EQ(entries[6]->menu(), session.app->kept_menu->menu);
  EXPECT_EQ(entries[7]->menu(), session.app->pause_menu);
  EXPECT_EQ(entries[8], session.app->resume_action);
  EXPECT_EQ(entries[9], session.app->open_at_login);
  // The window's column keeps its place: no menu bar takes room above it.
  EXPECT_EQ(session.window->menuWidget(), nullptr);
}

TEST(ActivityMenu, ARightClickAnywhereInTheWindowShowsTheEntries) {
  Online session;
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the entries are in the application menu";
#endif
  QPushButton* folder_button = nullptr;
  for (QPushButton* button : session.window->findChildren<QPushButton*>())
    if (button->text() == "Open Folder") folder_button = button;
  ASSERT_NE(folder_button, nullptr);
  for (QWidget* target : std::vector<QWidget*>{session.app->sync_label, folder_button,
                                               session.window->centralWidget()}) {
    SCOPED_TRACE(target->metaObject()->className());
    std::vector<std::string> shown;
    // The menu runs an event loop of its own; this reads it from there.
    QTimer::singleShot(0, [&] {
      auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (popup == nullptr) return;
      for (QAction* action : popup->actions()) shown.push_back(action->text().toStdString());
      popup->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2),
                            target->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(target, &event);
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Open Activity Log", "Conflict Copies", "Recently Deleted…",
                         "Resolve Conflicts…", "Review Held Deletions…", "Sync Problems",
                         "Keep Offline", "Pause Syncing", "Resume Syncing", "Open at Login"}));
  }
}

TEST(ActivityMenu, AButtonInTheWindowShowsTheSameEntries) {
  Online session;
  QToolButton* more = session.app->more_button;
  ASSERT_NE(more, nullptr);
  EXPECT_TRUE(more->isVisible());
  EXPECT_FALSE(more->toolTip().isEmpty());
  std::vector<std::string> shown;
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (popup == nullptr) return;
    for (QAction* action : popup->actions()) shown.push_back(action->text().toStdString());
    popup->close();
  });
  more->showMenu();
  std::vector<std::string> entries;
  for (QAction* action : session.window->actions()) entries.push_back(action->text().toStdString());
  EXPECT_EQ(shown, entries);
  EXPECT_EQ(entries.size(), 10u);
}

TEST(ActivityMenu, ThePassesOfTheWindowWriteTheActivityLog) {
  Online session;
  write_file(session.rig.cache_dir + "/Documents/a.txt", "offline");
  age(session.rig.cache_dir + "/Documents/a.txt");
  ASSERT_TRUE(wait_until([&] { return exists(session.rig.server_tree + "/Documents/a.txt"); }));
  ASSERT_TRUE(wait_until([&] { return !session.app->syncing; }));
  std::string log = read_file(session.log_path());
  EXPECT_NE(log.find(" uploaded Documents/a.txt\n"), std::string::npos) << log;
}

TEST(ActivityMenu, OpenActivityLogOpensTheLogMadeEmptyWhenNothingWasLogged) {
  Online session;
  fs::remove_all(fs::path(session.log_path()).parent_path());
  session.app->activity_menu->open_log->trigger();
  EXPECT_TRUE(fs::is_regular_file(session.log_path()));
  EXPECT_TRUE(wait_until([&] { return session.opened() == session.log_path() + "\n"; }))
      << session.opened();
}

TEST(ActivityMenu, ListsTheConflictCopiesStillThereAndRevealsEach) {
  Online session;
  const std::string& cache = session.rig.cache_dir;
  EXPECT_EQ(session.look(), "No conflict copies (note)\n");

  write_file(cache + "/Reports/q1" + kStamp + ".docx", "offline edit");
  write_file(cache + "/notes" + kStamp + ".txt", "offline edit");
  write_file(cache + "/notes.txt", "server version");
  EXPECT_EQ(session.look(), "Reports/q1" + kStamp + ".docx\nnotes" + kStamp + ".txt\n");

  QList<QAction*> entries = session.app->activity_menu->conflicts->actions();
  entries[0]->trigger();
#ifdef __APPLE__
  std::string expected = "-R\n" + cache + "/Reports/q1" + kStamp + ".docx\n";
#else
  std::string expected = cache + "/Reports\n";
#endif
  EXPECT_TRUE(wait_until([&] { return session.opened() == expected; })) << session.opened();

  // A copy the user has removed is no longer listed at the next look.
  fs::remove(cache + "/notes" + kStamp + ".txt");
  EXPECT_EQ(session.look(), "Reports/q1" + kStamp + ".docx\n");
}

TEST(ActivityMenu, AShortListNamesHowManyCopiesItLeavesOut) {
  Online session;
  for (size_t i = 0; i < CONFLICT_MENU_ITEMS + 3; ++i)
    write_file(session.rig.cache_dir + "/f" + std::to_string(100 + i) + kStamp, "x");
  std::string listed = session.look();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), CONFLICT_MENU_ITEMS + 1);
  EXPECT_TRUE(listed.ends_with("…and 3 more (note)\n")) << listed;
}

TEST(ActivityMenu, OpeningTheSubmenuLooksAgain) {
  Online session;
  write_file(session.rig.cache_dir + "/a" + kStamp, "x");
  emit session.app->activity_menu->conflicts->aboutToShow();
  EXPECT_TRUE(wait_until([&] { return session.listed() == "a" + kStamp + "\n"; }))
      << session.listed();
}

// Filled only once open, the submenu was placed with its one line and grew
// past the screen's edge. Opened the way the user does, through the window's
// menu button, it holds the copies when it shows and lies on the screen.
TEST(ActivityMenu, TheConflictCopiesOpenFilledAndOnTheScreen) {
  const std::string folder = "/Household Papers/Taxes 2026";
  Online session([&](Rig& rig) {
    for (int i = 0; i < 12; ++i)
      write_file(rig.cache_dir + folder + "/letter " + std::to_string(10 + i) + kStamp + ".pdf",
                 "x");
  });
  ActivityMenu& menu = *session.app->activity_menu;
  ASSERT_TRUE(wait_until([&] { return !menu.looking(); }));
  std::vector<std::string> when_shown;
  QObject::connect(menu.conflicts, &QMenu::aboutToShow, menu.conflicts, [&] {
    for (QAction* action : menu.conflicts->actions())
      when_shown.push_back(action->text().toStdString());
  });
  QRect placed, screen;
  // The menus run event loops of their own; this works them from there.
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (popup == nullptr) return;
    popup->setActiveAction(menu.conflicts->menuAction());
    if (wait_until([&] { return menu.conflicts->isVisible() && !menu.looking(); })) {
      placed = menu.conflicts->geometry();
      screen = menu.conflicts->screen()->availableGeometry();
    }
    menu.conflicts->close();
    popup->close();
  });
  session.app->more_button->showMenu();
  EXPECT_EQ(when_shown.size(), 12u);
  EXPECT_EQ(when_shown.empty() ? "" : when_shown[0],
            folder.substr(1) + "/letter 10" + kStamp + ".pdf");
  ASSERT_FALSE(placed.isEmpty());
  EXPECT_TRUE(screen.contains(placed))
      << "placed at " << placed.x() << "," << placed.y() << " " << placed.width() << "x"
      << placed.height() << " on a screen of " << screen.width() << "x" << screen.height();
}

// A file that fails is logged once with its message, and again only after
// it synced in between; "Sync Problems" lists the failures of now, each
// showing where the file is, or would be, offline.
TEST(ActivityMenu, FailuresAreLoggedOnceUntilTheySyncAndListedAsSyncProblems) {
  Online session;
  const std::string& cache = session.rig.cache_dir;
  const std::string& server = session.rig.server_tree;
  // A file on the server where the offline folder holds a folder: the path fails.
  write_file(server + "/Plans/x", "file");
  age(server + "/Plans/x");
  write_file(cache + "/Plans/x/y", "offline");
  age(cache + "/Plans/x/y");
  auto failure_lines = [&] {
    std::string log = read_file(session.log_path());
    std::vector<std::string> lines;
    for (size_t at = log.find("couldn't sync "); at != std::string::npos;
         at = log.find("couldn't sync ", at + 1))
      lines.push_back(log.substr(at, log.find('\n', at) - at));
    return lines;
  };
  // Both the file and the one offline below the folder fail.
  ASSERT_TRUE(wait_until([&] { return failure_lines().size() == 2; }))
      << read_file(session.log_path());
  std::vector<std::string> first = failure_lines();
  EXPECT_EQ(first[0], "couldn't sync Plans/x: A folder stands in the file's place");
  EXPECT_EQ(first[1].rfind("couldn't sync Plans/x/y: ", 0), 0u) << first[1];
  // Later passes fail them again, and log nothing more.
  pump(800ms);
  EXPECT_EQ(failure_lines(), first);

  // Listed, and revealed where they are, or would be, offline.
  emit session.app->problems_menu->aboutToShow();
  QList<QAction*> listed = session.app->problems_menu->actions();
  ASSERT_EQ(listed.size(), 2);
  // Each entry says on which side the file failed.
  EXPECT_EQ(listed[0]->text().toStdString(), "In the offline folder: " + first[0].substr(14));
  EXPECT_EQ(listed[1]->text().toStdString(), "On the server: " + first[1].substr(14));
  listed[1]->trigger();
#ifdef __APPLE__
  std::string shown = "-R\n" + cache + "/Plans/x/y\n";
#else
  std::string shown = cache + "/Plans/x\n";
#endif
  EXPECT_TRUE(wait_until([&] { return session.opened() == shown; })) << session.opened();
  fs::remove_all(cache + "/Plans/x");
  listed[0]->trigger();
  EXPECT_TRUE(wait_until([&] { return session.opened() == cache + "/Plans\n"; }))
      << session.opened();

  // Synced (the folder offline is gone): no problem is listed any more.
  ASSERT_TRUE(wait_until([&] { return session.app->pass_errors.empty(); }));
  EXPECT_EQ(read_file(cache + "/Plans/x"), "file");
  emit session.app->problems_menu->aboutToShow();
  ASSERT_EQ(session.app->problems_menu->actions().size(), 1);
  EXPECT_EQ(session.app->problems_menu->actions()[0]->text(), "No sync problems");
}

// Opening the log or showing a file says so when the opening program is
// missing, naming the program and the path.
TEST(ActivityMenu, OpeningWithAMissingProgramSaysSo) {
  Rig rig;
  rig.set_mounted(true);
  rig.settings.system.open_folder_program = rig.dir + "/no-such-opener";
  QMainWindow window;
  BrenvoApp app(window, rig.settings);
  window.show();
  app.activity_menu->open_log->trigger();
  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Couldn't Open");
  EXPECT_EQ(
      box->text.rfind("BrenvoDrive couldn't open " + rig.settings.activity_log + ": " + rig.dir +
                          "/no-such-opener, the program that opens files and folders, isn't there.",
                      0),
      0u)
      << box->text;
  app.activity_menu->reveal("a" + kStamp);
  box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_NE(box->text.find(rig.cache_dir + "/a" + kStamp), std::string::npos) << box->text;
  wait_until([&] { return !app.syncing; }, 10s);
}

TEST(RevealCommand, ShowsTheFileInTheFileManager) {
#ifdef __APPLE__
  EXPECT_EQ(reveal_command("/usr/bin/open", "/Users/ann/BrenvoDrive/a b.txt"),
            (std::vector<std::string>{"/usr/bin/open", "-R", "/Users/ann/BrenvoDrive/a b.txt"}));
#else
  EXPECT_EQ(reveal_command("/usr/bin/xdg-open", "/home/ann/BrenvoDrive/Docs/a b.txt"),
            (std::vector<std::string>{"/usr/bin/xdg-open", "/home/ann/BrenvoDrive/Docs"}));
#endif
}

}  // namespace
}  // namespace brenvo
