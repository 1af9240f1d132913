// "Resolve Conflicts", driven through the real controller: the conflicts
// standing with both versions, opening each, and a choice that the
// window's own passes carry to the offline folder.
#include "brenvo_app/conflicts_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTreeWidget>

#include "app_rig.h"
#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/server_trash.h"

namespace brenvo {
namespace {

using namespace testing;

const std::string kCopy = "Docs/report (offline edit 2024-03-05 14.07.09).txt";

/// A controller whose offline folder and server hold a synced conflict:
/// Docs/report.txt and its offline edit's copy.
class Online {
 public:
  // Both roots get the same bytes under the same names, and the drive counts as mounted before the
  // controller is made, so the first pass has two files to record and nothing to move.
  Online() {
    for (const std::string& root : {rig.server_tree, rig.cache_dir}) {
      write_file(root + "/Docs/report.txt", "the server's version");
      write_file(root + "/" + kCopy, "the offline edit");
      age(root + "/Docs/report.txt");
      age(root + "/" + kCopy);
    }
    rig.set_mounted(true);
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<BrenvoApp>(*window, rig.settings);
    window->show();
    // The first pass records both files as synced.
    EXPECT_TRUE(wait_until([&] { return app->engine->state().size() == 2; }));
  }
  // The pass under way gets up to ten seconds to end before the controller goes. The controller
  // was made on a reference to the window, so it is destroyed first.
  ~Online() {
    if (app) wait_until([&] { return !app->syncing; }, 10s);
    app.reset();
    window.reset();
  }
  ConflictsWindow& conflicts() { return *app->conflicts_window; }
  // The list is filled by a look that may still run when the dialog shows, so rows and status are
  // read after looking() turns false.
  void open_and_look() {
    app->resolve_conflicts->trigger();
    EXPECT_TRUE(conflicts().dialog->isVisible());
    EXPECT_TRUE(wait_until([&] { return !conflicts().looking(); }));
  }
  std::string status() { return conflicts().status_label->text().toStdString(); }

  // Declared first and so destroyed last: the folders outlive the window and the controller that
  // use them.
  Rig rig;
  std::unique_ptr<QMainWindow> window;
  std::unique_ptr<BrenvoApp> app;
};

TEST(ResolveConflicts, ListsEachConflictWithBothVersionsAndOpensEither) {
  Online session;
  session.open_and_look();
  ASSERT_EQ(session.conflicts().list->topLevelItemCount(), 1);
  QTreeWidgetItem* row = session.conflicts().list->topLevelItem(0);
  EXPECT_EQ(row->text(0), "Docs/report.txt");
  EXPECT_TRUE(row->text(1).endsWith(" · 20.0 B")) << row->text(1).toStdString();
  EXPECT_TRUE(row->text(2).endsWith(" · 16.0 B")) << row->text(2).toStdString();
  EXPECT_EQ(session.status(), "1 conflict standing.");

  // No row is picked before the click, so the window must have one current by itself. The path
  // opened is the one in the offline folder, not the server's.
  session.conflicts().open_copy->click();
  EXPECT_TRUE(wait_until([&] {
    return read_file(session.rig.dir + "/open.args") == session.rig.cache_dir + "/" + kCopy + "\n";
  })) << read_file(session.rig.dir + "/open.args");
}

TEST(ResolveConflicts, KeepTheOtherReachesTheOfflineFolderWithTheDroppedVersionInTheTrash) {
  Online session;
  session.open_and_look();
  // A click on a disabled button does nothing, so this fails here instead of in the waits below.
  ASSERT_TRUE(session.conflicts().keep_copy->isEnabled());
  session.conflicts().keep_copy->click();
  // Settling is followed by a new look, and the status holds a line from each, so both must be
  // over before it is read.
  ASSERT_TRUE(wait_until(
      [&] { return !session.conflicts().settling() && !session.conflicts().looking(); }));
  EXPECT_EQ(session.status(),
            "Kept the offline edit as Docs/report.txt; the version it replaced is in the server "
            "trash.\nNo conflicts are standing.");
  // The server is changed by the time settling ends, so it is read without a wait; the offline
  // folder follows with a later pass and is polled.
  EXPECT_EQ(read_file(session.rig.server_tree + "/Docs/report.txt"), "the offline edit");
  EXPECT_FALSE(exists(session.rig.server_tree + "/" + kCopy));
  // The window's own passes carry the choice to the offline folder.
  EXPECT_TRUE(wait_until([&] {
    return !exists(session.rig.cache_dir + "/" + kCopy) &&
           read_file(session.rig.cache_dir + "/Docs/report.txt") == "the offline edit";
  })) << read_file(session.rig.settings.activity_log)
      << session.app->sync_label->text().toStdString();
  // Counted once the offline folder has caught up, so a second copy trashed by a sync pass would
  // show as 2.
  int64_t in_trash = 0;
  list_trash(session.rig.server_tree, [&](std::vector<TrashItem>&& items) {
    for (const TrashItem& item : items)
      in_trash += read_file(session.rig.server_tree + "/.brenvo-trash/" + item.item) ==
                  "the server's version";
    return true;
  });
  EXPECT_EQ(in_trash, 1);
}

TEST(ResolveConflicts, KeepBothGivesTheCopyAPlainName) {
  Online session;
  session.open_and_look();
  session.conflicts().keep_both->click();
  ASSERT_TRUE(wait_until(
      [&] { return !session.conflicts().settling() && !session.conflicts().looking(); }));
  EXPECT_EQ(session.status(),
            "Kept both: the offline edit is now Docs/report 2.txt.\nNo conflicts are standing.");
  // The rename reaches the offline folder as one name appearing and another vanishing. Both are
  // asked for in one wait, as they need not happen at the same moment.
  EXPECT_TRUE(wait_until([&] {
    return read_file(session.rig.cache_dir + "/Docs/report 2.txt") == "the offline edit" &&
           !exists(session.rig.cache_dir + "/" + kCopy);
  }));
  EXPECT_EQ(read_file(session.rig.cache_dir + "/Docs/report.txt"), "the server's version");
}

}  // namespace
}  // namespace brenvo
