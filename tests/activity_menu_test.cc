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
#include <QTimer>
#include <filesystem>

#include "app_rig.h"
#include "brenvo_app/brenvo_app.h"

namespace brenvo {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kStamp = " (offline edit 2024-03-05 14.07.09)";

/// A controller on a mounted, reachable stand-in drive.
class Online {
 public:
  Online() {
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
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0]->text(), "Open Activity Log");
  EXPECT_EQ(entries[1]->text(), "Conflict Copies");
  EXPECT_EQ(entries[1]->menu(), session.app->activity_menu->conflicts);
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
    EXPECT_EQ(shown, (std::vector<std::string>{"Open Activity Log", "Conflict Copies"}));
  }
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
