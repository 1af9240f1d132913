// "Recently Deleted", driven through the real controller: the list of the
// server trash that opens at once and fills as it is read, the filter,
// Restore, and emptying what is old behind a question.
#include "brenvo_app/trash_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <filesystem>
#include <thread>

#include "app_rig.h"
#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/file_actions.h"

namespace brenvo {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A stamp in the form of the trash's folder names, far enough in the past to be older than a month
// whenever the test runs.
const std::string kOld = "2024-01-02 03.04.05";

/// A controller on a mounted, reachable stand-in drive.
class Online {
 public:
  // The drive is mounted before the app exists, and construction ends only once the app has
  // noticed it, so each test starts connected.
  Online() {
    rig.set_mounted(true);
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<BrenvoApp>(*window, rig.settings);
    window->show();
    EXPECT_TRUE(wait_until([&] { return app->mounted; }));
  }
  // A pass still syncing gets up to 10 seconds to end. The app goes before the window, because it
  // was built on a reference to that window.
  ~Online() {
    if (app) wait_until([&] { return !app->syncing; }, 10s);
    app.reset();
    window.reset();
  }
  TrashWindow& trash() { return *app->trash_window; }
  // The trash keeps one folder per stamp with the file's relative path below it, so kOld and
  // "Old/a.txt" give ".brenvo-trash/2024-01-02 03.04.05/Old/a.txt".
  std::string trashed(const std::string& stamp, const std::string& rel) const {
    return rig.server_tree + "/.brenvo-trash/" + stamp + "/" + rel;
  }
  /// Opens the list and waits until it has read the whole trash.
  void open_and_read() {
    app->recently_deleted->trigger();
    EXPECT_TRUE(wait_until([&] { return !trash().reading(); }));
  }
  /// Selects the one row that the filter `text` leaves and restores it.
  void restore_filtered(const std::string& text) {
    // An ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well. The filter text stays set afterwards.
    trash().filter->setText(QString::fromStdString(text));
    ASSERT_EQ(trash().filtered->rowCount(), 1);
    // The index comes from the filtered model, not from the full one, whose rows are numbered
    // differently. ClearAndSelect drops an earlier selection, so one file alone is restored.
    trash().view->selectionModel()->select(
        trash().filtered->index(0, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(trash().restore_button->isEnabled());
    trash().restore_button->click();
    ASSERT_TRUE(wait_until([&] { return !trash().changing(); }));
  }
  std::string result() { return trash().result_label->text().toStdString(); }

  // Declared first and so destroyed last: the app was built with this rig's settings and works on
  // its folders.
  Rig rig;
  std::unique_ptr<QMainWindow> window;
  std::unique_ptr<BrenvoApp> app;
};

TEST(RecentlyDeleted, ATrashOf100000FilesOpensAtOnceAndFillsAsItIsRead) {
  Online session;
  constexpr int kFolders = 100, kPerFolder = 1000;
  for (int folder = 0; folder < kFolders; ++folder) {
    // The remainder spreads the folders over five days, 2025-06-01 to 2025-06-05, with 20 folders
    // each; Folder 42 falls on 2025-06-03.
    std::string dir = session.trashed("2025-06-0" + std::to_string(1 + folder % 5) + " 08.09.10",
                                      "Folder " + std::to_string(folder));
    fs::create_directories(dir);
    for (int i = 0; i < kPerFolder; ++i) {
      int fd = ::open((dir + "/file " + std::to_string(i) + ".txt").c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  // Triggered directly, since open_and_read() would wait for the end of the read and miss the
  // states checked here.
  session.app->recently_deleted->trigger();
  // Shown before any of the trash is read, with the read under way.
  EXPECT_TRUE(session.trash().dialog->isVisible());
  EXPECT_TRUE(session.trash().reading());
  EXPECT_EQ(session.trash().model->rowCount(), 0);

  // While the window takes no rows, the worker reads only a few batches
  // ahead and then waits for it: the read stays bounded however large the trash.
  const int64_t ahead = static_cast<int64_t>(TRASH_BATCH) * (TRASH_BATCHES_IN_FLIGHT + 1);
  auto give_up = std::chrono::steady_clock::now() + 60s;
  // A plain sleep keeps this thread from handling events, so no rows reach the model while the
  // worker runs ahead. The deadline turns a worker that stalls early into a failed check below,
  // not a hang.
  while (session.trash().read_so_far() < ahead && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session.trash().read_so_far(), ahead);
  EXPECT_EQ(session.trash().model->rowCount(), 0);

  // From here on events are handled again. The first rows must show while the rest is still being
  // read, which the bounded read ahead makes observable.
  ASSERT_TRUE(wait_until([&] { return session.trash().model->rowCount() > 0; }, 60s));
  EXPECT_TRUE(session.trash().reading());
  EXPECT_LT(session.trash().model->rowCount(), kFolders * kPerFolder);
  EXPECT_NE(session.trash().size_label->text().toStdString().find("Reading the trash…"),
            std::string::npos);

  ASSERT_TRUE(wait_until([&] { return !session.trash().reading(); }, 120s));
  ASSERT_EQ(session.trash().model->rowCount(), kFolders * kPerFolder);
  // One byte per file makes 100000 bytes, and 100000 / 1024 is 97.66, shown as 97.7 KB.
  EXPECT_EQ(session.trash().size_label->text().toStdString(),
            "The trash holds 100000 files, 97.7 KB.");
  // Newest first.
  EXPECT_TRUE(session.trash().model->at(0).item.starts_with("2025-06-05 "));
  EXPECT_TRUE(session.trash().model->rows().back().item.starts_with("2025-06-01 "));

  // Every folder has a "file 999.txt", so one match proves that the filter looks at the folder and
  // the name together.
  session.trash().filter->setText("Folder 42/file 999.txt");
  EXPECT_EQ(session.trash().filtered->rowCount(), 1);
}

TEST(RecentlyDeleted, RestorePutsAFileBackAndBesideAFileThatStandsThere) {
  Online session;
  const std::string stamp = time_stamp();
  write_file(session.trashed(stamp, "Docs/report.txt"), "deleted report");
  write_file(session.trashed(stamp, "Docs/notes.txt"), "deleted notes");
  // Takes the place of one of the two trashed files, so that restoring notes.txt meets an occupied
  // name while report.txt finds its own free.
  write_file(session.rig.server_tree + "/Docs/notes.txt", "notes written since");
  session.open_and_read();
  EXPECT_EQ(session.trash().model->rowCount(), 2);
  // "deleted report" is 14 bytes and "deleted notes" 13, together 27; after the first restore 13
  // remain.
  EXPECT_EQ(session.trash().size_label->text().toStdString(), "The trash holds 2 files, 27.0 B.");
  EXPECT_FALSE(session.trash().restore_button->isEnabled()) << "nothing is selected";

  // Upper case on purpose: the filter must find "report.txt" regardless of case.
  ASSERT_NO_FATAL_FAILURE(session.restore_filtered("REPORT"));
  EXPECT_EQ(session.result(), "Restored Docs/report.txt.");
  EXPECT_EQ(read_file(session.rig.server_tree + "/Docs/report.txt"), "deleted report");
  EXPECT_EQ(session.trash().model->rowCount(), 1);
  EXPECT_EQ(session.trash().size_label->text().toStdString(), "The trash holds 1 file, 13.0 B.");

  ASSERT_NO_FATAL_FAILURE(session.restore_filtered("notes"));
  const std::string said = session.result();
  const std::string start =
      "Restored Docs/notes.txt beside the file that stands there now, as Docs/notes (offline edit ";
  ASSERT_TRUE(said.starts_with(start)) << said;
  // Cuts out the path between ", as " and the final full stop: 5 characters are skipped in front,
  // and the length leaves out those 5 and the full stop, hence 6.
  const std::string beside =
      said.substr(said.find(", as ") + 5, said.size() - said.find(", as ") - 6);
  EXPECT_EQ(read_file(session.rig.server_tree + "/" + beside), "deleted notes");
  EXPECT_EQ(read_file(session.rig.server_tree + "/Docs/notes.txt"), "notes written since");
  EXPECT_EQ(session.trash().size_label->text().toStdString(), "The trash is empty.");

  // The window's own passes bring the restored file to the offline folder.
  EXPECT_TRUE(wait_until([&] { return exists(session.rig.cache_dir + "/Docs/report.txt"); }));
}

TEST(RecentlyDeleted, AFileAnotherComputerRestoredFirstLeavesTheListWithoutAnError) {
  Online session;
  write_file(session.trashed(kOld, "a.txt"), "a");
  // The list must be read before the file leaves the trash, so that it still shows a row whose
  // file is gone.
  session.open_and_read();
  // Another computer puts it back before this one does.
  restore_from_trash(session.rig.server_tree, kOld + "/a.txt");
  ASSERT_NO_FATAL_FAILURE(session.restore_filtered("a.txt"));
  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->title, "Couldn't Restore");
  EXPECT_NE(
      box->text.find("a.txt is no longer in the trash: another computer may have restored it."),
      std::string::npos)
      << box->text;
  // The failed restore still takes the stale row away, and the file already put back keeps its
  // content.
  EXPECT_EQ(session.trash().model->rowCount(), 0);
  EXPECT_EQ(read_file(session.rig.server_tree + "/a.txt"), "a");
}

TEST(RecentlyDeleted, EmptiesWhatIsOlderOnlyAfterAQuestionThatNamesCountAndSize) {
  Online session;
  // These two are the old ones, 5 + 3 = 8 bytes, as the question must say; new.txt carries the
  // present time and must not be counted.
  write_file(session.trashed(kOld, "Old/a.txt"), "12345");
  write_file(session.trashed(kOld, "b.txt"), "123");
  write_file(session.trashed(time_stamp(), "new.txt"), "new");
  session.open_and_read();
  QAction* month = session.trash().empty_menu->actions()[1];
  ASSERT_EQ(month->text(), "A Month");

  // Asks for the removal and clicks the given button. The trigger returns while the question is
  // still open, so the box is waited for and answered from here.
  auto answer = [&](QMessageBox::StandardButton button) {
    month->trigger();
    ASSERT_TRUE(wait_until([] { return open_box() != nullptr; }));
    QMessageBox* box = open_box();
    EXPECT_EQ(box->windowTitle(), "Empty Trash");
    EXPECT_EQ(box->text().toStdString(),
              "Remove 2 files (8.0 B) that went to the trash more than a month ago from the "
              "server for good?\n\nThey can't be restored afterwards, on any computer.");
    EXPECT_EQ(box->button(QMessageBox::Yes)->text(), "Remove");
    box->button(button)->click();
  };
  ASSERT_NO_FATAL_FAILURE(answer(QMessageBox::Cancel));
  // Leaves time for a removal wrongly started by Cancel to show itself before the file is checked.
  pump(200ms);
  EXPECT_TRUE(exists(session.trashed(kOld, "b.txt"))) << "nothing goes unasked";

  ASSERT_NO_FATAL_FAILURE(answer(QMessageBox::Yes));
  // Both must be over, the removal and any reading of the list, before the rows are compared.
  ASSERT_TRUE(
      wait_until([&] { return !session.trash().changing() && !session.trash().reading(); }));
  EXPECT_EQ(session.result(), "Removed 2 files (8.0 B) from the trash.");
  // The stamp's folder itself goes too, not just the files in it.
  EXPECT_FALSE(exists(session.rig.server_tree + "/.brenvo-trash/" + kOld));
  EXPECT_EQ(session.trash().model->rowCount(), 1);
  EXPECT_EQ(session.trash().model->at(0).path, "new.txt");

  // The first entry stands for a week. Only new.txt is left, so the answer comes at once, with no
  // question to click away.
  session.trash().empty_menu->actions()[0]->trigger();
  EXPECT_EQ(session.result(), "Nothing went to the trash more than a week ago.");
}

TEST(RecentlyDeleted, SaysSoWhenTheDriveIsNotConnected) {
  Online session;
  session.rig.set_mounted(false);
  // The app learns of the lost drive with a delay; opening the list earlier could still start a
  // read.
  ASSERT_TRUE(wait_until([&] { return !session.app->mounted; }));
  session.app->recently_deleted->trigger();
  EXPECT_FALSE(session.trash().reading());
  EXPECT_EQ(session.trash().size_label->text().toStdString(),
            "The drive isn't connected. Connect it to see what its trash holds.");
}

}  // namespace
}  // namespace brenvo
