// Tests of the window controller: its texts, the window's layout, and the
// start-up, status, mount and sync behaviour driven through the real
// controller with real timers and threads, stand-in programs and a loopback
// listener in place of the storage server.
#include "brenvo_app/brenvo_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "app_rig.h"
#include "tests/mount_namespace.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif
#include "brenvo_base/paths.h"
#include "brenvo_base/text.h"
#include "brenvo_base/unique_fd.h"
#include "brenvo_sync/error.h"

namespace brenvo {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string text_of(const QLabel* label) { return label->text().toStdString(); }

/// The whole sync status text, which the label's tooltip holds.
std::string status_of(const BrenvoApp& app) {
  QString plain = QTextDocumentFragment::fromHtml(app.sync_label->toolTip()).toPlainText();
  plain.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return plain.toStdString();
}

/// A controller on its own window and rig, torn down without waiting for
/// anything but a sync pass that may still write into the rig.
class Session {
 public:
  Session() = default;
  ~Session() {
    rig.hold_admin(false);
    if (app) wait_until([&] { return !app->syncing; }, 10s);
    app.reset();
    window.reset();
  }
  void start() {
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<BrenvoApp>(*window, rig.settings);
    window->show();
  }
  /// Starts offline with no pass of its own in the test's time: only the
  /// test writes the status, and nothing remakes a folder.
  void start_idle() {
    rig.settings.system.server_port = closed_port();
    rig.settings.sync_period = std::chrono::hours(1);
    start();
  }
  std::string button() const { return app->mount_button->text().toStdString(); }
  bool button_enabled() const { return app->mount_button->isEnabled(); }
  /// Idle with the button showing `text`, enabled.
  bool idle_with(const std::string& text) const {
    return !app->busy && button_enabled() && button() == text;
  }
  QPushButton* push_button(const QString& text) const {
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
      if (button->text() == text) return button;
    }
    return nullptr;
  }

  Rig rig;
  std::unique_ptr<QMainWindow> window;
  std::unique_ptr<BrenvoApp> app;
};

/// What the stand-in administrator program is given for `command`.
std::string admin_args_for(const std::string& command) {
#ifdef __APPLE__
  return "-e\n" + admin_script(command) + "\n";
#else
  return "/bin/sh\n-c\n" + command + "\n";
#endif
}

std::tm clock_at(int hour, int minute, int second) {
  std::tm time{};
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(Human, FormatsByteCountsInStepsOf1024) {
  static const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1.5, "1.5 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie goes to the even digit
      {1536, "1.5 KB"},
      {2816, "2.8 KB"},  // 2.75
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {10737418240.0, "10.0 GB"},
      {1099511627776.0, "1.0 TB"},
      {1125899906842624.0, "1.0 PB"},        // 2^50
      {1152921504606846976.0, "1024.0 PB"},  // 2^60
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.bytes), c.text) << "bytes " << c.bytes;
}

TEST(CommandLines, QuoteTheFolderOfAMountPointBelowAnUnusualHome) {
  SystemSettings system;
  system.server_ip = "100.101.102.103";
  system.mount_program = "/sbin/mount";
  system.umount_program = "/sbin/umount";
  for (const char* home : {"/Users/Ann Lee", "/Users/O'Brien"}) {
    system.mount_path = std::string(home) + "/.brenvo/remote";
    std::string folder = "cd -P -- " + shell_quote(std::string(home) + "/.brenvo") + " ";
    EXPECT_EQ(mount_command(system).rfind(folder, 0), 0u) << mount_command(system);
    EXPECT_EQ(unmount_command(system).rfind(folder, 0), 0u) << unmount_command(system);
  }
  EXPECT_EQ(shell_quote("/Users/O'Brien/.brenvo"), "'/Users/O'\"'\"'Brien/.brenvo'");

#ifndef __APPLE__
  system.mount_path = "/Users/Ann Lee/.brenvo/remote";
  std::string uid = std::to_string(::getuid());
  EXPECT_EQ(mount_command(system),
            "cd -P -- '/Users/Ann Lee/.brenvo' 2>/dev/null && "
            "[ \"$(/usr/bin/stat -c '%F %u' remote 2>/dev/null)\" = 'directory " +
                uid +
                "' ] || { printf '%s\\n' 'The drive wasn'\"'\"'t mounted: /Users/Ann "
                "Lee/.brenvo/remote must be a folder of your own, not a link.' >&2; exit 1; "
                "}; exec /sbin/mount -t nfs -o vers=4,resvport,nosuid,nodev "
                "100.101.102.103:/mnt/brenvo-storage remote");
  EXPECT_EQ(unmount_command(system),
            "cd -P -- '/Users/Ann Lee/.brenvo' 2>/dev/null && "
            "device=$(/usr/bin/stat -c %d remote 2>/dev/null) && "
            "[ \"$device\" != \"$(/usr/bin/stat -c %d .)\" ] || { printf '%s\\n' 'The drive "
            "wasn'\"'\"'t unmounted: /Users/Ann Lee/.brenvo/remote must be the folder that the "
            "drive is mounted on, not a link.' >&2; exit 1; }; exec /sbin/umount -i -c remote");
#endif
}

#ifndef __APPLE__
/// A home with a space and a quotation mark in its name, the mount point's
/// folder below it, and stand-in mount and umount programs that note the
/// folder they ran in and their arguments.
class RootCommand : public ::testing::Test {
 protected:
  RootCommand() {
    std::string pattern = "/tmp/brenvo-root-command-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    system_.mount_path = dir_ + "/Ann O'Brien/.brenvo/remote";
    system_.server_ip = "100.101.102.103";
    system_.mount_program = dir_ + "/mount";
    system_.umount_program = dir_ + "/umount";
    for (const char* name : {"mount", "umount"}) {
      write_file(
          dir_ + "/" + name,
          "#!/bin/sh\n{ pwd -P; printf '%s\\n' \"$@\"; } > '" + dir_ + "/" + name + ".call'\n",
          0755);
    }
    fs::create_directories(fs::path(system_.mount_path).parent_path());
  }
  ~RootCommand() override {
    if (!tmpfs_.empty()) ::umount2(tmpfs_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  /// Runs `command` as the administrator command does, through the shell.
  CommandResult run_root(const std::string& command) {
    RunResult result = run({"/bin/sh", "-c", command});
    return result ? *result : CommandResult{-1, "", "did not run"};
  }
  /// A tmpfs mounted at `path`, unmounted at the end.
  bool mount_tmpfs(const std::string& path) {
    fs::create_directories(path);
    if (::mount("brenvo-test", path.c_str(), "tmpfs", 0, nullptr) != 0) return false;
    tmpfs_ = path;
    return true;
  }
  std::string call(const std::string& program) const {
    return read_file(dir_ + "/" + program + ".call");
  }
  std::string folder() const { return fs::path(system_.mount_path).parent_path().string(); }

  std::string dir_;
  std::string tmpfs_;
  SystemSettings system_;
};

TEST_F(RootCommand, MountsOnlyOnAFolderOfTheUsersOwnByItsNameInItsFolder) {
  static const struct {
    const char* name;
    bool needs_root;
    void (*prepare)(const std::string& mount_path, const std::string& dir);
    bool mounts;
  } cases[] = {
      {"a folder of one's own", false,
       [](const std::string& mount_path, const std::string&) { fs::create_directory(mount_path); },
       true},
      {"a link to a folder", false,
       [](const std::string& mount_path, const std::string& dir) {
         fs::create_directory(dir + "/etc");
         fs::create_directory_symlink(dir + "/etc", mount_path);
       },
       false},
      {"another user's folder", true,
       [](const std::string& mount_path, const std::string&) {
         fs::create_directory(mount_path);
         ASSERT_EQ(::chown(mount_path.c_str(), 4242, 4242), 0);
       },
       false},
      {"a file", false,
       [](const std::string& mount_path, const std::string&) { write_file(mount_path, "x"); },
       false},
      {"nothing", false, [](const std::string&, const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(system_.mount_path);
    fs::remove_all(dir_ + "/etc");
    ::unlink((dir_ + "/mount.call").c_str());
    c.prepare(system_.mount_path, dir_);

    CommandResult result = run_root(mount_command(system_));
    if (c.mounts) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(call("mount"), folder() +
                                   "\n-t\nnfs\n-o\nvers=4,resvport,nosuid,nodev\n"
                                   "100.101.102.103:/mnt/brenvo-storage\nremote\n");
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, "The drive wasn't mounted: " + system_.mount_path +
                                " must be a folder of your own, not a link.\n");
      EXPECT_EQ(call("mount"), "");
    }
  }
  // The folder above is missing altogether.
  fs::remove_all(folder());
  EXPECT_EQ(run_root(mount_command(system_)).exit_status, 1);
  EXPECT_EQ(call("mount"), "");
}

// Forced, the command asks the mount point nothing (its server may be gone)
// and reads the kernel's mount table instead, with the same refusals.
TEST_F(RootCommand, UnmountsOnlyAMountPointByItsNameInItsFolder) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    ::unlink((dir_ + "/umount.call").c_str());
    fs::create_directories(system_.mount_path);
    system_.umount_program = dir_ + "/umount";
    CommandResult result = run_root(unmount_command(system_, force));
    EXPECT_EQ(result.exit_status, 1) << "a folder with nothing mounted on it";
    EXPECT_EQ(result.err, "The drive wasn't unmounted: " + system_.mount_path +
                              " must be the folder that the drive is mounted on, not a link.\n");
    EXPECT_EQ(call("umount"), "");

    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
    if (!mount_tmpfs(dir_ + "/boot")) GTEST_SKIP() << "this system does not let us mount a tmpfs";
    fs::remove(system_.mount_path);
    fs::create_directory_symlink(dir_ + "/boot", system_.mount_path);
    EXPECT_EQ(run_root(unmount_command(system_, force)).exit_status, 1)
        << "a link to a mount point";
    EXPECT_EQ(call("umount"), "");

    // On a real mount point the stand-in umount is called, and the real one
    // unmounts it.
    fs::remove(system_.mount_path);
    ::umount2(tmpfs_.c_str(), MNT_DETACH);
    tmpfs_.clear();
    ASSERT_TRUE(mount_tmpfs(system_.mount_path));
    result = run_root(unmount_command(system_, force));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(call("umount"),
              folder() + (force ? "\n-i\n-c\n-f\n-l\nremote\n" : "\n-i\n-c\nremote\n"));
    system_.umount_program = "/bin/umount";
    result = run_root(unmount_command(system_, force));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    struct stat mount_point, parent;
    ASSERT_EQ(::lstat(system_.mount_path.c_str(), &mount_point), 0);
    ASSERT_EQ(::lstat(folder().c_str(), &parent), 0);
    EXPECT_EQ(mount_point.st_dev, parent.st_dev) << "unmounted";
    tmpfs_.clear();
  }
}
#endif

TEST(ClockText, UsesTheTwelveHourClockWithoutALeadingZero) {
  static const struct {
    int hour, minute, second;
    const char* text;
  } cases[] = {
      {0, 0, 7, "12:00:07 AM"},    {9, 5, 3, "9:05:03 AM"},  {10, 15, 0, "10:15:00 AM"},
      {12, 0, 0, "12:00:00 PM"},   {15, 4, 5, "3:04:05 PM"}, {22, 0, 0, "10:00:00 PM"},
      {23, 59, 59, "11:59:59 PM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock_text(clock_at(c.hour, c.minute, c.second)), c.text);
  }
}

SyncReport report_of(bool online, int pending, std::optional<std::string> error = {}) {
  SyncReport report;
  report.online = online;
  report.pending = pending;
  report.error = std::move(error);
  return report;
}

TEST(SyncStatusText, JoinsTheStatusFailuresAndConflictsLines) {
  const std::tm afternoon = clock_at(15, 4, 5);
  const std::string conflicts_line = "conflicting edit(s) kept as \"(offline edit …)\" copies";
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"a.txt: Permission denied"};
  const std::vector<std::string> three = {"b: Input/output error", "c: x", "d: y"};
  const struct {
    SyncReport report;
    const std::vector<std::string>& errors;
    int64_t conflicts;
    std::string text;
  } cases[] = {
      {report_of(true, 0), none, 0, "Synced ✓ 3:04:05 PM"},
      {report_of(true, 0), one, 0,
       "Synced ✓ 3:04:05 PM\n1 file couldn't sync (will retry): a.txt: Permission denied"},
      {report_of(true, 0), three, 1,
       "Synced ✓ 3:04:05 PM\n3 files couldn't sync (will retry): b: Input/output error\n1 " +
           conflicts_line},
      // A failed task shows no failures line, but the conflicts line stays.
      {report_of(true, 0, "[Errno 13] Permission denied: '/x'"), three, 2,
       "Sync paused: [Errno 13] Permission denied: '/x'\n2 " + conflicts_line},
      {report_of(false, 1), none, 0, "Offline — 1 change will upload when you reconnect"},
      {report_of(false, 2), one, 0,
       "Offline — 2 changes will upload when you reconnect\n1 file couldn't sync (will retry): "
       "a.txt: Permission denied"},
      {report_of(false, 0), none, 0, "Offline — your offline copy is ready to use"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_status_text(c.report, c.errors, c.conflicts, afternoon), c.text);
  }
}

TEST(StorageSteps, GiveTheUsedFractionInThousandths) {
  static const struct {
    long long used, total;
    int steps;
  } cases[] = {
      {0, 1000, 0},       {250, 1000, 250},
      {1536, 4096, 375},  {1, 3, 333},
      {2, 3, 667},        {1, 2000, 1},
      {1, 2001, 0},       {999999, 1000000, 1000},
      {1000, 1000, 1000}, {5, 0, 0},
      {0, 0, 0},          {2000, 1000, 1000},
      {-5, 1000, 0},      {1LL << 62, 1LL << 62, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage_steps(c.used, c.total), c.steps) << c.used << " of " << c.total;
  }
}

// A status text laid out for the label: what it shows must be readable in
// full rows, and the lines that matter most must not be pushed out.
TEST(FitRows, BreaksLongWordsAndKeepsEveryLineInItsRows) {
  const QFont font = QApplication::font();
  const QFontMetrics metrics(font);
  const int width = 360;
  const QString long_name = "Photos/" + QString("IMG").repeated(60) + ".jpg";
  const QString conflicts = "2 conflicting edit(s) kept as \"(offline edit …)\" copies";
  const QString many_words = QString("word ").repeated(150).trimmed();
  const struct {
    const char* name;
    QString text;
    int rows;
    QString first_row;  // how the first row shown begins
    QString last_row;   // the last row shown
    bool whole;         // nothing is left out
  } cases[] = {
      {"fits", "Synced ✓ 3:04:05 PM", 5, "Synced ✓ 3:04:05 PM", "Synced ✓ 3:04:05 PM", true},
      {"a long name broken in rows", "1 file couldn't sync (will retry): " + long_name, 8,
       "1 file couldn't sync (will retry):", "", true},
      {"a long name between two lines",
       "Synced ✓ 3:04:05 PM\n1 file couldn't sync (will retry): " + long_name +
           ": Permission denied\n" + conflicts,
       5, "Synced ✓ 3:04:05 PM", conflicts, false},
      {"a long failure line squeezed",
       "Synced ✓ 3:04:05 PM\n3 files couldn't sync (will retry): " + many_words + "\n" + conflicts,
       5, "Synced ✓ 3:04:05 PM", conflicts, false},
      {"a long first line",
       "Sync paused: [Errno 13] Permission denied: '/home/ann/BrenvoDrive/" + long_name + "'\n" +
           conflicts,
       4, "Sync paused: [Errno 13] Permission denied:", conflicts, false},
      {"fewer rows than lines", "Synced ✓ 3:04:05 PM\n" + conflicts, 1, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString fitted = fit_rows(c.text, font, width, c.rows);
    QStringList rows = fitted.split('\n');
    EXPECT_LE(rows.size(), c.rows) << fitted.toStdString();
    for (const QString& row : rows) {
      EXPECT_LE(metrics.horizontalAdvance(row), width) << row.toStdString();
    }
    EXPECT_TRUE(rows.front().startsWith(c.first_row)) << rows.front().toStdString();
    if (!c.last_row.isEmpty()) {
      EXPECT_EQ(rows.back().toStdString(), c.last_row.toStdString());
    }
    if (c.whole) {
      // Only the breaks differ: every character is still there.
      QString joined = fitted;
      joined.remove('\n').remove(' ');
      EXPECT_EQ(joined.toStdString(), QString(c.text).remove('\n').remove(' ').toStdString());
    } else {
      EXPECT_EQ(rows.size(), c.rows);
      EXPECT_TRUE(fitted.contains(QString("…"))) << fitted.toStdString();
    }
  }
}

TEST(SyncLabel, ShowsALongStatusInTheRowsItHasAndTheWholeTextInItsTooltip) {
  const std::string long_name = "Photos/" + std::string(180, 'x') + ".jpg";
  const std::string conflicts = "2 conflicting edit(s) kept as \"(offline edit …)\" copies";
  const struct {
    const char* name;
    std::optional<std::string> error;
    std::vector<std::string> errors;
    const char* first_row_start;
  } cases[] = {
      {"a long name without spaces",
       std::nullopt,
       {long_name + ": [Errno 13] Permission denied"},
       "Synced ✓ "},
      {"a long failure line",
       std::nullopt,
       {"Reports/" + std::string(40, 'q') + ".pdf: " +
        [] {
          std::string words;
          for (int i = 0; i < 60; ++i) words += "Input/output error ";
          return words;
        }()},
       "Synced ✓ "},
      {"a refused pass with a long path",
       "[Errno 13] Permission denied: '/home/ann/" + long_name + "'",
       {},
       "Sync paused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.start_idle();
    ASSERT_TRUE(dismiss_box());
    BrenvoApp& app = *session.app;
    SyncReport report;
    report.online = true;
    report.error = c.error;
    report.errors = c.errors;
    report.conflicts = 2;
    app.sync_done(report);
    session.window->centralWidget()->layout()->activate();

    QStringList rows = app.sync_label->text().split('\n');
    EXPECT_TRUE(rows.front().startsWith(c.first_row_start)) << rows.front().toStdString();
    EXPECT_EQ(rows.back().toStdString(), conflicts);
    for (const QString& row : rows) {
      EXPECT_LE(app.sync_label->fontMetrics().horizontalAdvance(row), 360) << row.toStdString();
    }
    // The label has the height that its rows need, and the note still fits below it.
    EXPECT_GE(app.sync_label->height(), app.sync_label->heightForWidth(360));
    QLabel* note = nullptr;
    for (QLabel* label : session.window->findChildren<QLabel*>()) {
      if (label->text().startsWith("Keeps files")) note = label;
    }
    ASSERT_NE(note, nullptr);
    EXPECT_GE(note->geometry().top(), app.sync_label->geometry().bottom());
    EXPECT_LE(note->geometry().bottom(), 420 - 20);

    std::string whole = status_of(app);
    EXPECT_EQ(whole.rfind(c.first_row_start, 0), 0u) << whole;
    if (!c.errors.empty()) {
      EXPECT_NE(whole.find("\n1 file couldn't sync (will retry): " + c.errors.front() + "\n"),
                std::string::npos)
          << whole;
    } else {
      EXPECT_NE(whole.find(*c.error), std::string::npos) << whole;
    }
    EXPECT_EQ(whole.substr(whole.size() - conflicts.size()), conflicts);
  }
}

// What a user sees of the layout: the texts in their order, the fixed size,
// the fonts that stand out, and the label that wraps. Gaps and margins are
// left to the layout.
TEST(Window, ShowsItsTextsInOrderInAWindowOfFixedSize) {
  Session session;
  session.start();
  QMainWindow& window = *session.window;
  BrenvoApp& app = *session.app;
  window.centralWidget()->layout()->activate();

  EXPECT_EQ(window.windowTitle(), "BrenvoDrive");
  EXPECT_EQ(window.size(), QSize(400, 420));
  window.resize(600, 700);
  EXPECT_EQ(window.size(), QSize(400, 420));
  // Its own icon, drawn; and no maximise button, as nothing can grow.
  QPixmap icon = window.windowIcon().pixmap(64, 64);
  ASSERT_FALSE(icon.isNull());
  EXPECT_NE(icon.toImage().pixelColor(32, 32).alpha(), 0) << "the icon's middle is drawn";
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowCloseButtonHint));

  auto* title = window.centralWidget()->findChildren<QLabel*>()[0];
  QPushButton* folder_button = session.push_button("Open Folder");
  ASSERT_NE(folder_button, nullptr);
  QLabel* heading = nullptr;
  QLabel* note = nullptr;
  for (QLabel* label : window.centralWidget()->findChildren<QLabel*>()) {
    if (label->text() == "Your Files") heading = label;
    if (label->text().startsWith("Keeps files")) note = label;
  }
  ASSERT_NE(heading, nullptr);
  ASSERT_NE(note, nullptr);

  // The column, top to bottom.
  const struct {
    QWidget* widget;
    const char* text;
  } column[] = {
      {title, "BrenvoDrive"},
      {app.server_label, "Server: starting Tailscale…"},
      {app.mount_label, "Drive: checking…"},
      {app.storage_bar, nullptr},
      {app.storage_label, "Storage: —"},
      {app.mount_button, "Connect"},
      {heading, "Your Files"},
      {app.offline_label, "Files: —"},
      {app.sync_label, "Sync: waiting…"},
      {note, "Keeps files used in the last 30 days, up to 10.0 GB."},
  };
  QWidget* above = nullptr;
  for (const auto& row : column) {
    SCOPED_TRACE(row.text ? row.text : row.widget->metaObject()->className());
    if (auto* label = qobject_cast<QLabel*>(row.widget)) {
      EXPECT_EQ(text_of(label), row.text);
      // File names in the status must never be read as markup.
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_EQ(label->wordWrap(), label == app.sync_label);
    }
    if (above != nullptr) {
      EXPECT_GT(row.widget->geometry().top(), above->geometry().bottom());
    }
    EXPECT_LE(row.widget->geometry().bottom(), 420);
    above = row.widget;
  }

  EXPECT_TRUE(title->font().bold());
  EXPECT_GT(title->font().pointSize(), heading->font().pointSize());
  EXPECT_TRUE(heading->font().bold());
  EXPECT_GT(heading->font().pointSize(), app.server_label->font().pointSize());
  EXPECT_EQ(note->palette().color(QPalette::WindowText), QColor(190, 190, 190));

  EXPECT_EQ(app.storage_bar->minimum(), 0);
  EXPECT_EQ(app.storage_bar->maximum(), 1000);
  EXPECT_EQ(app.storage_bar->value(), 0);

  // Two buttons of the same width side by side, room for 16 digits.
  EXPECT_EQ(app.mount_button->width(), folder_button->width());
  EXPECT_GE(app.mount_button->width(),
            app.mount_button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 16);
  EXPECT_EQ(folder_button->geometry().top(), app.mount_button->geometry().top());
  EXPECT_GT(folder_button->geometry().left(), app.mount_button->geometry().right());

  // A long status wraps within its width instead of widening the window.
  EXPECT_EQ(app.sync_label->width(), 360);
  app.sync_label->setText(QString("word ").repeated(40));
  EXPECT_EQ(app.sync_label->width(), 360);
  EXPECT_GT(app.sync_label->heightForWidth(360), app.sync_label->fontMetrics().height() * 2);
}

TEST(StartUp, WithoutTailscaleWarnsThenShowsTheStatus) {
  Session session;
  session.rig.settings.system.server_port = closed_port();
  // Only the probe that follows the warning may change the labels.
  session.rig.settings.refresh_period = std::chrono::hours(1);
  session.start();
  EXPECT_EQ(text_of(session.app->server_label), "Server: starting Tailscale…");
  EXPECT_EQ(session.button(), "Connect");
  EXPECT_FALSE(session.button_enabled());

  ASSERT_TRUE(wait_until([] { return open_box() != nullptr; }));
  pump(300ms);
  EXPECT_EQ(text_of(session.app->server_label), "Server: starting Tailscale…");
  EXPECT_FALSE(session.button_enabled());
  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Tailscale");
  EXPECT_EQ(box->icon, QMessageBox::Warning);
  EXPECT_EQ(box->text.rfind("Tailscale isn't installed. Install it from ", 0), 0u) << box->text;

  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));
  EXPECT_EQ(text_of(session.app->server_label), "Server: Unreachable ✗ (is Tailscale on?)");
  EXPECT_EQ(text_of(session.app->mount_label), "Drive: Not mounted");
  EXPECT_EQ(text_of(session.app->storage_label), "Storage: —");
  EXPECT_EQ(session.rig.admin_calls(), 0);
}

TEST(StartUp, MountsAnUnmountedDriveAtOnceAndACancelShowsNoBox) {
  Session session;
  Rig& rig = session.rig;
  rig.hold_admin(true);
  rig.set_admin_reply(1, "0:145: execution error: User canceled. (-128)\n");
  session.start();

  ASSERT_TRUE(wait_until([&] { return rig.admin_calls() == 1; }));
  EXPECT_EQ(session.button(), "Mounting…");
  EXPECT_FALSE(session.button_enabled());
  EXPECT_EQ(rig.admin_args(), admin_args_for(mount_command(rig.settings.system)));
  EXPECT_TRUE(fs::is_directory(rig.mount_path));

  rig.hold_admin(false);
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));
  EXPECT_EQ(open_box(), nullptr);
  EXPECT_EQ(text_of(session.app->server_label), "Server: Connected ✓");
  EXPECT_EQ(text_of(session.app->mount_label), "Drive: Not mounted");
  EXPECT_EQ(rig.admin_calls(), 1);
}

TEST(StartUp, AlreadyMountedShowsTheStorageAndDisconnect) {
  const long long kGiB = 1LL << 30;
  static const struct {
    long long used, total;
    int df_status;
    int bar;
    const char* storage;
  } cases[] = {
      {250 * kGiB, 1000 * kGiB, 0, 250, "Storage: 250.0 GB used of 1000.0 GB (750.0 GB free)"},
      {1536 * kGiB, 4096 * kGiB, 0, 375, "Storage: 1.5 TB used of 4.0 TB (2.5 TB free)"},
      {3 * kGiB, 1000 * kGiB, 0, 3, "Storage: 3.0 GB used of 1000.0 GB (997.0 GB free)"},
      {0, 0, 0, 0, "Storage: 0.0 B used of 0.0 B (0.0 B free)"},
      {kGiB, 4 * kGiB, 1, 0, "Storage: —"},  // df failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    Session session;
    session.rig.set_mounted(true);
    session.rig.set_df_bytes(c.used, c.total);
    if (c.df_status != 0) session.rig.set_df("df: no such file system\n", c.df_status);
    session.start();
    ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));
    EXPECT_EQ(text_of(session.app->server_label), "Server: Connected ✓");
    EXPECT_EQ(text_of(session.app->mount_label), "Drive: Mounted ✓");
    EXPECT_EQ(text_of(session.app->storage_label), c.storage);
    EXPECT_EQ(session.app->storage_bar->value(), c.bar);
    EXPECT_EQ(session.rig.admin_calls(), 0);
  }
}

// df on a drive whose server is gone can hang for good; the figures are only
// shown for a reachable, mounted drive, so df must run in that case alone.
TEST(StatusProbe, RunsDfOnlyForAReachableMountedDrive) {
  static const struct {
    bool reachable, mounted, df_runs;
  } cases[] = {
      {false, true, false}, {true, false, false}, {false, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reachable " << c.reachable << ", mounted " << c.mounted);
    Session session;
    Rig& rig = session.rig;
    rig.set_mounted(c.mounted);
    rig.set_admin_reply(1, "User canceled\n");
    if (!c.reachable) rig.settings.system.server_port = closed_port();
    session.start();
    if (!c.reachable) {
      ASSERT_TRUE(dismiss_box());
    }
    std::string label = c.mounted ? "Drive: Mounted ✓" : "Drive: Not mounted";
    ASSERT_TRUE(wait_until([&] {
      return !session.app->busy && session.button_enabled() &&
             text_of(session.app->mount_label) == label;
    }));
    pump(500ms);  // several probe periods
    EXPECT_EQ(rig.df_calls() > 0, c.df_runs);
    if (!c.df_runs) {
      EXPECT_EQ(text_of(session.app->storage_label), "Storage: —");
    }
  }
}

#ifdef __linux__
// A window left open all day must not start programs every few seconds: the
// mount listing runs again once the mount table changed, df once the drive
// was written to (or a minute passed), while the server is still asked.
TEST(StatusProbe, RunsNoProgramWhileNothingChanges) {
  if (!own_mount_namespace()) GTEST_SKIP() << "a mount namespace of its own takes root";
  Session session;
  Rig& rig = session.rig;
  rig.settings.system.watch_mount_table = true;
  rig.set_mounted(true);
  auto listings = [&] {
    std::string log = rig.listing_log();
    return std::count(log.begin(), log.end(), 's');  // one "start" a run
  };
  session.start();
  ASSERT_TRUE(wait_until([&] {
    return session.idle_with("Disconnect") && status_of(*session.app).starts_with("Synced ✓");
  }));
  // A drive of another test that goes while this one runs can still change
  // the table that this process sees: a window in which the test saw the
  // table change proves nothing, and another is watched.
  UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(table);
  auto table_changed = [&] {
    pollfd look{.fd = table.get(), .events = POLLPRI, .revents = 0};
    return ::poll(&look, 1, 0) > 0 && (look.revents & (POLLPRI | POLLERR)) != 0;
  };
  auto probes_after = [&](int more) {
    int looks = rig.server.accepted();
    return wait_until([&] { return rig.server.accepted() >= looks + more; });
  };
  bool quiet = false;
  for (int window = 0; window < 5 && !quiet; ++window) {
    table_changed();
    // The controller takes a change made before the window in its next look.
    ASSERT_TRUE(probes_after(4));
    auto listed = listings();
    int asked_df = rig.df_calls();
    ASSERT_TRUE(probes_after(20));
    if (table_changed()) continue;
    quiet = true;
    EXPECT_EQ(listings(), listed);
    EXPECT_EQ(rig.df_calls(), asked_df);
  }
  ASSERT_TRUE(quiet) << "the mount table never stood still";

  int asked_df = rig.df_calls();
  write_file(rig.cache_dir + "/notes.txt", "saved offline\n");
  age(rig.cache_dir + "/notes.txt");
  ASSERT_TRUE(wait_until([&] { return exists(rig.server_tree + "/notes.txt"); }));
  EXPECT_TRUE(wait_until([&] { return rig.df_calls() > asked_df; }))
      << "the figures of a drive written to were not asked again";

  rig.set_mounted(false);
  std::string elsewhere = rig.dir + "/elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::mount("brenvo-test", elsewhere.c_str(), "tmpfs", 0, nullptr), 0)
      << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] { return text_of(session.app->mount_label) == "Drive: Not mounted"; }))
      << "a change of the mount table was not looked at";
  ::umount2(elsewhere.c_str(), MNT_DETACH);
}
#endif

TEST(MountButton, ReportsHowTheMountCommandEnded) {
  static const struct {
    const char* name;
    int status;
    const char* err;
    bool times_out;
    const char* box;  // null: no box
  } cases[] = {
      {"empty standard error", 1, "", false, "Unknown error"},
      {"only white space", 1, " \n\t\n", false, "Unknown error"},
      {"trailing line feed", 32, "mount_nfs: can't mount /mnt/brenvo-storage: Permission denied\n",
       false, "mount_nfs: can't mount /mnt/brenvo-storage: Permission denied"},
      {"cancelled prompt", 1, "0:145: execution error: User canceled. (-128)\n", false, nullptr},
      {"success with warnings", 0, "mount: warning: using vers=4\n", false, nullptr},
      {"prompt left open", 0, "", true,
       "The command timed out. Check that Tailscale is connected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    Rig& rig = session.rig;
    rig.hold_admin(true);
    if (c.times_out) rig.settings.system.admin_timeout = 1s;
    session.start();
    ASSERT_TRUE(wait_until([&] { return rig.admin_calls() == 1; }));
    rig.set_admin_reply(c.status, c.err);
    if (c.status == 0 && !c.times_out) rig.set_mounted(true);
    if (!c.times_out) rig.hold_admin(false);

    std::string final_button = c.status == 0 && !c.times_out ? "Disconnect" : "Connect";
    if (c.box != nullptr) {
      std::optional<Box> box = dismiss_box();
      ASSERT_TRUE(box);
      EXPECT_EQ(box->title, "Mount Failed");
      EXPECT_EQ(box->icon, QMessageBox::Critical);
      EXPECT_EQ(box->text, c.box);
    }
    ASSERT_TRUE(wait_until([&] { return session.idle_with(final_button); }));
    // A due box opens before any later status result enables the button.
    EXPECT_EQ(open_box(), nullptr);
    rig.hold_admin(false);
  }
}

TEST(MountButton, AnAdminProgramThatCannotStartIsNotReportedAsATimeOut) {
  Session session;
  Rig& rig = session.rig;
  rig.settings.system.admin_program = rig.dir + "/no-such-admin";
  session.start();
  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Mount Failed");
  EXPECT_EQ(box->text, "The command couldn't start: [Errno 2] No such file or directory: '" +
                           rig.dir + "/no-such-admin'");
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));
}

TEST(MountButton, UnmountOfADriveInUseFailsAndTheDriveStaysMounted) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  session.start();
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));

  // With the server gone a bring-up would fail at once: an unmount runs none.
  rig.server_down();
  rig.hold_admin(true);
  rig.set_admin_reply(16, "umount: " + rig.mount_path + ": Resource busy\n");
  session.app->mount_button->click();
  EXPECT_EQ(session.button(), "Unmounting…");
  EXPECT_FALSE(session.button_enabled());
  ASSERT_TRUE(wait_until([&] { return rig.admin_calls() == 1; }));
  EXPECT_EQ(rig.admin_args(), admin_args_for(unmount_command(rig.settings.system)));
  rig.hold_admin(false);

  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Unmount Failed");
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  EXPECT_EQ(box->text, "umount: " + rig.mount_path + ": Resource busy");
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));
  EXPECT_EQ(text_of(session.app->mount_label), "Drive: Mounted ✓");
}

// An unmount that outlasts its time-out waits on the drive when the server
// answers; only when it does not is Tailscale the one to check.
TEST(MountButton, AnUnmountThatTimesOutNamesTheDriveWhenTheServerAnswers) {
  for (bool server_answers : {true, false}) {
    SCOPED_TRACE(server_answers ? "server answers" : "server gone");
    Session session;
    Rig& rig = session.rig;
    rig.set_mounted(true);
    rig.settings.system.admin_timeout = 500ms;
    session.start();
    ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));
    if (!server_answers) rig.server_down();
    rig.hold_admin(true);
    session.app->mount_button->click();
    std::optional<Box> box = dismiss_box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Unmount Failed");
    EXPECT_EQ(box->text, server_answers ? "The command timed out: the drive at " + rig.mount_path +
                                              " doesn't answer. Click Disconnect again to force "
                                              "it off."
                                        : "The command timed out. Check that Tailscale is "
                                          "connected.");
    rig.hold_admin(false);
  }
}

TEST(MountButton, ConnectWhileTheServerIsUnreachableShowsTheBringUpFailure) {
  Session session;
  session.rig.settings.system.server_port = closed_port();
  session.start();
  ASSERT_EQ(dismiss_box()->title, "Tailscale");
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));

  session.app->mount_button->click();
  EXPECT_EQ(session.button(), "Mounting…");
  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Mount Failed");
  EXPECT_EQ(box->text.rfind("Tailscale isn't installed.", 0), 0u) << box->text;
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));
  EXPECT_EQ(session.rig.admin_calls(), 0);
}

TEST(MountButton, AStatusResultDuringAMountLeavesTheButtonAlone) {
  Session session;
  Rig& rig = session.rig;
  rig.set_admin_reply(1, "User canceled\n");
  session.start();
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));

  // Slow listings keep probes in flight across the click.
  rig.set_listing_delay(0.5);
  pump(300ms);
  rig.hold_admin(true);
  rig.set_admin_reply(0, "");
  session.app->mount_button->click();
  rig.set_mounted(true);
  ASSERT_TRUE(wait_until([&] { return text_of(session.app->mount_label) == "Drive: Mounted ✓"; }));
  EXPECT_TRUE(session.app->busy);
  EXPECT_TRUE(session.app->mounted);
  EXPECT_EQ(session.button(), "Mounting…");
  EXPECT_FALSE(session.button_enabled());

  rig.set_listing_delay(0);
  rig.hold_admin(false);
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));
  EXPECT_EQ(open_box(), nullptr);
}

// The mount runs as root: a mount point that is a link, or not the user's
// own, could carry it over any folder of the system.
TEST(MountButton, RefusesAMountPointThatIsNotTheUsersOwnFolder) {
  static const struct {
    const char* name;
    bool needs_root;
    void (*prepare)(Rig&);
    const char* message_part;
  } cases[] = {
      {"a link to a folder", false,
       [](Rig& rig) {
         fs::create_directories(rig.dir + "/elsewhere");
         fs::create_directories(fs::path(rig.mount_path).parent_path());
         fs::create_directory_symlink(rig.dir + "/elsewhere", rig.mount_path);
       },
       "must be a folder of your own, not a link"},
      {"another user's folder", true,
       [](Rig& rig) {
         fs::create_directories(rig.mount_path);
         ASSERT_EQ(::chown(rig.mount_path.c_str(), 4242, 4242), 0);
       },
       "must be a folder of your own, not a link"},
      {"a file in the way", false, [](Rig& rig) { write_file(rig.mount_path, "not a folder"); },
       "[Errno 17] File exists: '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    Session session;
    c.prepare(session.rig);
    session.start();
    std::optional<Box> box = dismiss_box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Mount Failed");
    EXPECT_NE(box->text.find(c.message_part), std::string::npos) << box->text;
    EXPECT_NE(box->text.find(session.rig.mount_path), std::string::npos) << box->text;
    ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));
    EXPECT_EQ(session.rig.admin_calls(), 0);
  }
}

#ifndef __APPLE__
// The password prompt may stay open a minute, time enough for the user's
// programs to put a link in place of the mount point after the window has
// checked it. The check that runs as root, after the prompt, refuses.
TEST(MountButton, ALinkPutInPlaceDuringThePromptIsNotMountedOn) {
  Session session;
  Rig& rig = session.rig;
  fs::create_directories(rig.dir + "/elsewhere");
  rig.run_admin_commands(true);
  session.start();  // the drive is not mounted: a mount starts at once

  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Mount Failed");
  EXPECT_EQ(box->text, "The drive wasn't mounted: " + rig.mount_path +
                           " must be a folder of your own, not a link.");
  EXPECT_EQ(rig.admin_calls(), 1);
  EXPECT_TRUE(fs::is_symlink(rig.mount_path)) << "the link was put in place";
  EXPECT_EQ(rig.mount_calls(), "");
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Connect"); }));
}

/// A tmpfs mounted for the length of a test.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("brenvo-test", path.c_str(), "tmpfs", 0, nullptr) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  /// Whether something is mounted there still: it lies on another device
  /// than the folder that holds it.
  bool still_mounted() const {
    struct stat self, parent;
    return ::lstat(path_.c_str(), &self) == 0 &&
           ::lstat(fs::path(path_).parent_path().c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// With the real umount, the link leads to a real mount point, as /boot
// would be.
TEST(MountButton, ALinkPutInPlaceDuringThePromptIsNotUnmountedThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  Session session;
  Rig& rig = session.rig;
  Tmpfs elsewhere(rig.dir + "/elsewhere");
  if (!elsewhere.mounted()) GTEST_SKIP() << "this system does not let us mount a tmpfs";
  fs::create_directories(rig.mount_path);
  rig.set_mounted(true);
  rig.settings.system.umount_program = "/bin/umount";
  session.start();
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));

  rig.run_admin_commands(true);
  session.app->mount_button->click();
  std::optional<Box> box = dismiss_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Unmount Failed");
  EXPECT_EQ(box->text, "The drive wasn't unmounted: " + rig.mount_path +
                           " must be the folder that the drive is mounted on, not a link.");
  EXPECT_TRUE(fs::is_symlink(rig.mount_path)) << "the link was put in place";
  EXPECT_TRUE(elsewhere.still_mounted());
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));
}
#endif

// The count goes on following the folder while the server stays away: a
// file added then shows at a later tick.
TEST(SyncLoop, OfflineCountsTheChangesWaitingForUpload) {
  static const struct {
    int files;
    const char* status;
    const char* count;
    const char* one_more;
  } cases[] = {
      {0, "Offline — your offline copy is ready to use", "Files: 0 (0.0 B) in ~/BrenvoDrive",
       "Offline — 1 change will upload when you reconnect"},
      {1, "Offline — 1 change will upload when you reconnect", "Files: 1 (5.0 B) in ~/BrenvoDrive",
       "Offline — 2 changes will upload when you reconnect"},
      {2, "Offline — 2 changes will upload when you reconnect",
       "Files: 2 (10.0 B) in ~/BrenvoDrive", "Offline — 3 changes will upload when you reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Session session;
    Rig& rig = session.rig;
    fs::create_directories(rig.cache_dir);
    for (int i = 0; i < c.files; ++i) write_file(rig.cache_dir + "/f" + std::to_string(i), "hello");
    rig.settings.system.server_port = closed_port();
    session.start();
    EXPECT_EQ(text_of(session.app->offline_label), "Files: —");
    EXPECT_EQ(text_of(session.app->sync_label), "Sync: waiting…");
    ASSERT_TRUE(dismiss_box());
    ASSERT_TRUE(wait_until([&] { return status_of(*session.app) == c.status; }));
    EXPECT_EQ(text_of(session.app->offline_label), c.count);
    write_file(rig.cache_dir + "/added later", "hello");
    ASSERT_TRUE(wait_until([&] { return status_of(*session.app) == c.one_more; }))
        << status_of(*session.app);
  }
}

TEST(SyncLoop, ARefusedPassIsShownAndTheFilesAreStillCounted) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  // The listing says mounted, but the server tree is a plain folder.
  rig.settings.require_mount = true;
  fs::create_directories(rig.cache_dir);
  write_file(rig.cache_dir + "/a.txt", "hello");
  session.start();
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session.app) ==
           "Sync paused: The drive isn't mounted, so there's nothing to sync with.";
  }));
  EXPECT_EQ(text_of(session.app->offline_label), "Files: 1 (5.0 B) in ~/BrenvoDrive");
}

TEST(SyncLoop, APassWithFailuresShowsThemUntilARefusedPass) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  // Six files that sync, and a file on the server where the offline copy
  // holds a folder of the same name: both paths fail.
  for (int i = 0; i < 6; ++i) {
    write_file(rig.server_tree + "/doc" + std::to_string(i), "server");
    age(rig.server_tree + "/doc" + std::to_string(i));
  }
  write_file(rig.server_tree + "/x", "file");
  age(rig.server_tree + "/x");
  write_file(rig.cache_dir + "/x/y", "offline");
  age(rig.cache_dir + "/x/y");
  session.start();

  const std::regex synced_with_failures(
      "Synced ✓ (1[0-2]|[1-9]):[0-5][0-9]:[0-5][0-9] (AM|PM)\n"
      "2 files couldn't sync \\(will retry\\): x: .+");
  ASSERT_TRUE(wait_until([&] {
    return std::regex_match(status_of(*session.app), synced_with_failures);
  })) << status_of(*session.app);

  // The server drive now looks empty: the pass is refused, and the failures
  // of the earlier pass are not shown with the refusal.
  // Emptied in one step: a pass that saw some files gone would take them as
  // deleted on the server and forget them.
  fs::rename(rig.server_tree, rig.dir + "/server-gone");
  fs::create_directory(rig.server_tree);
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session.app) ==
           "Sync paused: The server drive looks empty, so sync was skipped to protect your "
           "offline files.";
  })) << status_of(*session.app);
  EXPECT_FALSE(session.app->pass_errors.empty());
}

TEST(SyncLoop, ConflictsStayInTheStatusOnceTheyHappened) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  write_file(rig.server_tree + "/a.txt", "same");
  write_file(rig.cache_dir + "/a.txt", "same");
  age(rig.server_tree + "/a.txt", 900);
  age(rig.cache_dir + "/a.txt", 900);
  session.start();
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session.app).rfind("Synced ✓ ", 0) == 0 &&
           !session.app->engine->state().empty();
  }));

  write_file(rig.server_tree + "/a.txt", "edited on the server");
  write_file(rig.cache_dir + "/a.txt", "edited offline");
  age(rig.server_tree + "/a.txt", 600);
  age(rig.cache_dir + "/a.txt", 700);
  const std::string conflicts_line = "\n1 conflicting edit(s) kept as \"(offline edit …)\" copies";
  auto shows = [&](const std::string& first_line_start) {
    std::string text = status_of(*session.app);
    return text.rfind(first_line_start, 0) == 0 && text.size() > conflicts_line.size() &&
           text.substr(text.size() - conflicts_line.size()) == conflicts_line &&
           std::count(text.begin(), text.end(), '\n') == 1;
  };
  ASSERT_TRUE(wait_until([&] { return shows("Synced ✓ "); })) << status_of(*session.app);

  rig.server_down();
  ASSERT_TRUE(wait_until([&] { return shows("Offline — "); })) << status_of(*session.app);
}

TEST(SyncLoop, ShowsTheProgressOfALongPassThenItsOwnTexts) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  write_file(rig.server_tree + "/a.txt", std::string(1000, 'a'));
  write_file(rig.server_tree + "/b.txt", std::string(2000, 'b'));
  write_file(rig.server_tree + "/c.txt", std::string(3000, 'c'));
  // A file on the server where the offline copy holds a folder of the same
  // name: both paths fail in every pass.
  write_file(rig.server_tree + "/x", "file");
  write_file(rig.cache_dir + "/x/y", "offline");
  for (const char* name : {"/a.txt", "/b.txt", "/c.txt", "/x"}) age(rig.server_tree + name);
  age(rig.cache_dir + "/x/y");
  session.start();
  // Set before the first pass, which starts only once the bring-up is over.
  SyncEngine& engine = *session.app->engine;
  // Each reading of the clock a second later: every file and piece counted
  // is due for a report.
  auto readings = std::make_shared<std::atomic<int64_t>>(0);
  engine.progress_clock = [readings] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(readings->fetch_add(1)));
  };
  // A pass stands still once it has pulled b.txt, or d.txt, until that
  // file's gate opens; both open at the end of the test in any case.
  struct Gates {
    std::shared_ptr<std::atomic<bool>> b = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> d = std::make_shared<std::atomic<bool>>(false);
    ~Gates() { *b = *d = true; }
  } gates;
  engine.on_action = [log = engine.on_action, b = gates.b, d = gates.d](std::string_view action,
                                                                        std::string_view rel) {
    log(action, rel);
    while ((rel == "b.txt" && !*b) || (rel == "d.txt" && !*d)) std::this_thread::sleep_for(1ms);
  };
  const std::string synced = "Synced ✓ (1[0-2]|[1-9]):[0-5][0-9]:[0-5][0-9] (AM|PM)";
  const std::string failures = "\n2 files couldn't sync \\(will retry\\): x: .+";

  // The first pass: a.txt and b.txt are done, of five files.
  const std::string first = "Syncing 1 of 5 files (2.9 KB of 5.9 KB)…";
  ASSERT_TRUE(wait_until([&] { return status_of(*session.app) == first; }))
      << status_of(*session.app);
  EXPECT_EQ(text_of(session.app->sync_label), first);
  *gates.b = true;
  ASSERT_TRUE(wait_until([&] {
    return !session.app->syncing &&
           std::regex_match(status_of(*session.app), std::regex(synced + failures));
  })) << status_of(*session.app);
  EXPECT_EQ(text_of(session.app->offline_label), "Files: 4 (5.9 KB) in ~/BrenvoDrive");

  // A later pass: the progress takes the status line's place, and the
  // failures of the last pass stay below it until this one is over.
  write_file(rig.server_tree + "/d.txt", std::string(1000, 'd'));
  age(rig.server_tree + "/d.txt");
  // A pass over the kept server view fails x/y when it reads the server
  // there, before it counts it; a whole listing counts it first.
  ASSERT_TRUE(wait_until([&] {
    return std::regex_match(
        status_of(*session.app),
        std::regex("Syncing 0 of [23] files \\(1000\\.0 B of 10(04|11)\\.0 B\\)…" + failures));
  })) << status_of(*session.app);
  *gates.d = true;
  ASSERT_TRUE(wait_until([&] {
    return !session.app->syncing &&
           std::regex_match(status_of(*session.app), std::regex(synced + failures));
  })) << status_of(*session.app);
  EXPECT_EQ(text_of(session.app->offline_label), "Files: 5 (6.8 KB) in ~/BrenvoDrive");
}

/// The open box that asks about held deletions, if any; any other box, such
/// as the bring-up's warning, is dismissed.
QMessageBox* deletions_box() {
  QMessageBox* box = open_box();
  if (box == nullptr || box->windowTitle() == "Many Deletions") return box;
  box->button(QMessageBox::Ok)->click();
  return nullptr;
}

/// Waits for the box that asks about held deletions, notes what it says
/// and clicks `button`.
std::optional<Box> answer_box(QMessageBox::StandardButton button) {
  if (!wait_until([] { return deletions_box() != nullptr; })) return std::nullopt;
  QMessageBox* box = deletions_box();
  Box seen{box->windowTitle().toStdString(), box->text().toStdString(), box->icon()};
  box->button(button)->click();
  return seen;
}

TEST(SyncLoop, AsksOnceBeforeCarryingOutManyDeletions) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  const int count = MAX_DELETE + 2;
  auto name = [](int i) { return "/d/" + std::to_string(i); };
  for (int i = 0; i < count; ++i) {
    write_file(rig.server_tree + name(i), "server");
    age(rig.server_tree + name(i));
  }
  session.start();
  ASSERT_TRUE(wait_until([&] {
    deletions_box();
    return session.app->engine->state().size() == size_t(count);
  }));
  auto on_server = [&] {
    int n = 0;
    for (int i = 0; i < count; ++i) n += exists(rig.server_tree + name(i));
    return n;
  };

  // All but the last file go in one step: deleted one at a time, a pass
  // could run between two removals and see fewer deletions than the guard
  // holds.
  const std::string kept = rig.dir + "/kept";
  fs::create_directory(kept);
  fs::create_hard_link(rig.cache_dir + name(count - 1), kept + "/" + std::to_string(count - 1));
  const std::string folder = rig.cache_dir + "/d";
#ifdef __APPLE__
  const int swapped = ::renamex_np(kept.c_str(), folder.c_str(), RENAME_SWAP);
#else
  const int swapped =
      ::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE);
#endif
  ASSERT_EQ(swapped, 0) << std::strerror(errno);
  fs::remove_all(kept);
  EXPECT_FALSE(session.app->review_deletions->isEnabled());
  std::optional<Box> asked = answer_box(QMessageBox::No);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Many Deletions");
  EXPECT_EQ(asked->icon, QMessageBox::Question);
  EXPECT_EQ(asked->text, std::to_string(count - 1) +
                             " files deleted offline would be moved to the server trash:\n"
                             "    d/0\n    d/1\n    d/10\n    …and " +
                             std::to_string(count - 4) +
                             " more\n\nCarry out these deletions? Until you agree, these files "
                             "stay on the server.");
  // Declined: later passes hold the same files without asking again, and
  // copy none of them back; the window says that they are held.
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session.app)
               .find("\n" + std::to_string(count - 1) + " deletions held until you agree") !=
           std::string::npos;
  })) << status_of(*session.app);
  pump(1000ms);
  EXPECT_EQ(deletions_box(), nullptr);
  EXPECT_EQ(on_server(), count);
  EXPECT_FALSE(exists(rig.cache_dir + name(0)));
  EXPECT_TRUE(session.app->pass_errors.empty());

  // One more deletion joins the held set without a question of its own.
  fs::remove(rig.cache_dir + name(count - 1));
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session.app)
               .find("\n" + std::to_string(count) + " deletions held until you agree") !=
           std::string::npos;
  })) << status_of(*session.app);
  EXPECT_EQ(deletions_box(), nullptr);

  // Asked again from the menu and agreed, the next pass carries them out.
  ASSERT_TRUE(session.app->review_deletions->isEnabled());
  session.app->review_deletions->trigger();
  asked = answer_box(QMessageBox::Yes);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text.rfind(std::to_string(count) + " files deleted offline", 0), 0u)
      << asked->text;
  ASSERT_TRUE(wait_until([&] { return on_server() == 0; }));
  EXPECT_TRUE(session.app->engine->state().empty());
  EXPECT_EQ(deletions_box(), nullptr);
  EXPECT_TRUE(wait_until([&] { return !session.app->review_deletions->isEnabled(); }));
  EXPECT_EQ(status_of(*session.app).find("held until you agree"), std::string::npos);
}

TEST(DeletionsQuestion, SaysPerSideWhatStaysWhereAndNamesAFewFiles) {
  auto held = [](int offline, int server) {
    std::vector<HeldDeletion> out;
    for (int i = 0; i < offline; ++i) out.push_back({"Notes/o" + std::to_string(i), "offline"});
    for (int i = 0; i < server; ++i) out.push_back({"Photos/s" + std::to_string(i), "server"});
    return out;
  };
  static const struct {
    int offline, server;
    const char* text;
  } cases[] = {
      {2, 0,
       "2 files deleted offline would be moved to the server trash:\n    Notes/o0\n    Notes/o1\n"
       "\nCarry out these deletions? Until you agree, these files stay on the server."},
      {0, 1,
       "1 file deleted on the server would be removed from the offline folder:\n    Photos/s0\n"
       "\nCarry out these deletions? Until you agree, these files stay in the offline folder."},
      {1, 5,
       "1 file deleted offline would be moved to the server trash:\n    Notes/o0\n"
       "5 files deleted on the server would be removed from the offline folder:\n"
       "    Photos/s0\n    Photos/s1\n    Photos/s2\n    …and 2 more\n"
       "\nCarry out these deletions? Until you agree, the files deleted offline stay on the "
       "server, and those deleted on the server stay in the offline folder."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deletions_question(held(c.offline, c.server)), c.text)
        << c.offline << " offline, " << c.server << " on the server";
}

TEST(DeletionsQuestion, AsksByItselfOnlyAboutManyDeletionsNotYetAnswered) {
  auto on_server = [](int from, int to) {
    std::vector<HeldDeletion> out;
    for (int i = from; i < to; ++i) out.push_back({"d/" + std::to_string(i), "offline"});
    return out;
  };
  static const struct {
    const char* name;
    int answered_to, held_from, held_to;
    int64_t synced;
    bool asks;
  } cases[] = {
      {"never answered", 0, 0, 51, 1000, true},
      {"the same set", 60, 0, 60, 1000, false},
      {"grown by two", 60, 0, 62, 1000, false},
      {"shrunk", 60, 10, 60, 1000, false},
      {"grown by more than a pass deletes unasked", 60, 0, 111, 1000, true},
      {"another set altogether", 60, 100, 151, 1000, true},
      {"most of a small tree, never answered", 0, 0, 36, 40, true},
      {"half of a small tree", 0, 0, 20, 40, false},
      {"most of a tiny tree", 0, 0, 5, 6, false},
      {"the same share again", 36, 0, 36, 40, false},
      {"a new share on top of the answered one", 6, 0, 18, 20, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(asks_by_itself(on_server(c.held_from, c.held_to), on_server(0, c.answered_to), 50,
                             c.synced),
              c.asks)
        << c.name;
}

// A quick pass sees only the offline changes: the failures that the full
// pass before it found stand beside its own, and the question about the
// deletions that a full pass held, with the user's answer, waits for the
// next full pass.
TEST(SyncLoop, AQuickPassKeepsTheFullPassesFailuresAndTheDeletionsAnswer) {
  Session session;
  session.start_idle();
  ASSERT_TRUE(dismiss_box());
  BrenvoApp& app = *session.app;
  auto pass = [&](bool quick, std::vector<std::string> errors) {
    SyncReport report;
    report.online = true;
    report.quick = quick;
    report.errors = std::move(errors);
    report.conflicts = 0;
    app.sync_done(report);
  };
  pass(false, {"a.txt: Permission denied"});
  const std::vector<HeldDeletion> held = {{"d/1", "offline"}};
  app.answered_deletions = held;
  app.allow_deletions = 1;

  pass(true, {"b.txt: Changed while syncing, will retry", "a.txt: Permission denied"});
  EXPECT_EQ(app.pass_errors,
            (std::vector<std::string>{"a.txt: Permission denied",
                                      "b.txt: Changed while syncing, will retry"}));
  pass(true, {});
  EXPECT_EQ(app.pass_errors, std::vector<std::string>{"a.txt: Permission denied"});
  EXPECT_EQ(app.answered_deletions, held);
  EXPECT_EQ(app.allow_deletions, 1);

  pass(false, {});
  EXPECT_TRUE(app.pass_errors.empty());
  EXPECT_TRUE(app.answered_deletions.empty());
}

// Every run of the mount listing is logged as "start" ... "end"; with the
// status loop slowed down, only sync tasks run it, so overlapping runs would
// mean two sync tasks at once.
TEST(SyncLoop, RunsOneTaskAtATimeAndNoneWhileBusy) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  rig.set_listing_delay(0.2);
  rig.settings.refresh_period = std::chrono::hours(1);
  rig.settings.sync_period = 20ms;
  session.start();
  ASSERT_TRUE(wait_until([&] { return session.idle_with("Disconnect"); }));

  auto runs_since = [&](size_t offset) {
    std::string log = rig.listing_log().substr(offset);
    if (log.rfind("end\n", 0) == 0) log.erase(0, 4);  // a run already under way
    return log;
  };
  size_t offset = rig.listing_log().size();
  auto starts = [](const std::string& runs) { return std::count(runs.begin(), runs.end(), 's'); };
  ASSERT_TRUE(wait_until([&] { return starts(runs_since(offset)) >= 4; })) << runs_since(offset);
  std::string runs = runs_since(offset);
  EXPECT_EQ(runs.find("start\nstart\n"), std::string::npos) << runs;

  // Busy with an unmount: no sync task starts until it has ended.
  rig.hold_admin(true);
  rig.set_admin_reply(1, "umount: busy\n");
  session.app->mount_button->click();
  ASSERT_TRUE(wait_until([&] { return !session.app->syncing; }));
  offset = rig.listing_log().size();
  pump(800ms);
  EXPECT_EQ(rig.listing_log().substr(offset), "");
  EXPECT_FALSE(session.app->syncing);
  rig.hold_admin(false);
  ASSERT_EQ(dismiss_box()->title, "Unmount Failed");
  ASSERT_TRUE(wait_until([&] { return session.app->syncing; }));
}

TEST(OpenFolder, MakesTheOfflineFolderAgainAndOpensIt) {
  Session session;
  Rig& rig = session.rig;
  session.start_idle();
  ASSERT_TRUE(dismiss_box());
  fs::remove_all(rig.cache_dir);

  session.push_button("Open Folder")->click();
  EXPECT_TRUE(fs::is_directory(rig.cache_dir));
  EXPECT_TRUE(fs::is_empty(rig.cache_dir));
  EXPECT_TRUE(wait_until([&] { return read_file(rig.dir + "/open.args") == rig.cache_dir + "\n"; }))
      << read_file(rig.dir + "/open.args");
}

// The opening program may be missing (it is only recommended by the
// package), fail, or run on as the viewer it opened: the user hears of the
// first two, naming the program and the path.
TEST(OpenFolder, SaysWhenTheProgramThatOpensItIsMissingOrFails) {
  static const struct {
    const char* name;
    const char* script;  // null: no program there
    const char* says;    // after "BrenvoDrive couldn't open {folder}: "; null: no box
  } cases[] = {
      {"missing", nullptr, "{program}, the program that opens files and folders, isn't there."},
      {"failing", "exit 4\n",
       "the application set up to open folders failed ({program} ended with exit status 4)."},
#ifndef __APPLE__
      {"no application for folders", "exit 3\n",
       "no application is set up to open folders. Choose one in your desktop's settings (for "
       "folders, a file manager), then try again."},
#endif
      {"opened", "exit 0\n", nullptr},
      {"running on as the viewer", "sleep 30\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    Rig& rig = session.rig;
    std::string program = rig.dir + "/opener";
    if (c.script != nullptr) write_file(program, std::string("#!/bin/sh\n") + c.script, 0755);
    rig.settings.system.open_folder_program = program;
    rig.settings.open_wait = 200ms;
    session.start_idle();
    ASSERT_TRUE(dismiss_box());  // Tailscale
    session.push_button("Open Folder")->click();
    if (c.says == nullptr) {
      pump(600ms);  // past the wait for the program's answer
      EXPECT_EQ(open_box(), nullptr);
      continue;
    }
    std::optional<Box> box = dismiss_box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Couldn't Open");
    std::string says = c.says;
    if (size_t at = says.find("{program}"); at != std::string::npos) says.replace(at, 9, program);
#ifndef __APPLE__
    if (c.script == nullptr) says += " Installing xdg-utils provides it.";
#endif
    EXPECT_EQ(box->text, "BrenvoDrive couldn't open " + rig.cache_dir + ": " + says);
  }
}

#ifdef BRENVO_FUSE_DRIVE_PATH
constexpr char kNotResponding[] = "Drive: Not responding — check the server, or Disconnect";

/// The rig's server tree served at its mount point by the far drive's
/// stand-in, which can stop answering as a server behind a hard NFS mount
/// that went away: whatever touches the drive then waits in the kernel.
class HungDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    Rig& rig = session_.rig;
    fs::create_directories(rig.mount_path);
    drive_ = std::make_unique<stand_in::FuseMount>(
        BRENVO_FUSE_DRIVE_PATH, rig.server_tree, rig.mount_path,
        stand_in::FuseDriveOptions{.stop_file = rig.dir + "/drive.stop"});
    rig.settings.remote_root = rig.mount_path;
    rig.settings.drive_answer_limit = 300ms;
  }
  void TearDown() override {
    if (!drive_) return;
    drive_->answer_again();
    if (session_.app) wait_until([&] { return !session_.app->syncing; }, 20s);
    session_.app.reset();
    session_.window.reset();
    drive_.reset();
  }
  std::string drive_state() const { return text_of(session_.app->mount_label); }

  Session session_;
  std::unique_ptr<stand_in::FuseMount> drive_;
};

/// Notes the notices shown, for the window's cases that expect one; a
/// notice withdrawn leaves the list.
class NoticeLog : public NoticeSink {
 public:
  explicit NoticeLog(std::shared_ptr<std::vector<Notice>> shown) : shown_(std::move(shown)) {}
  void show(const Notice& notice, std::function<void()>) override { shown_->push_back(notice); }
  void withdraw(NoticeKind kind) override {
    std::erase_if(*shown_, [&](const Notice& notice) { return notice.kind == kind; });
  }

 private:
  std::shared_ptr<std::vector<Notice>> shown_;
};

TEST_F(HungDrive, TheWindowSaysSoWithoutPilingUpTasksAndSyncsOnceItAnswers) {
  Rig& rig = session_.rig;
  rig.set_mounted(true);
  auto notices = std::make_shared<std::vector<Notice>>();
  rig.settings.notices = [notices] { return std::make_unique<NoticeLog>(notices); };
  rig.settings.drive_notice_after = 600ms;
  session_.start();
  // The user works in another program: the window is behind it.
  QWidget elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  ASSERT_TRUE(wait_until([&] { return elsewhere.isActiveWindow(); }));
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session_.app).rfind("Synced ✓", 0) == 0 &&
           drive_state() == "Drive: Mounted ✓";
  }));

  Watchdog watchdog([&] { drive_->answer_again(); }, 60s);
  drive_->stop_answering();
  write_file(rig.server_tree + "/while-hung.txt", "new on the server");
  age(rig.server_tree + "/while-hung.txt");
  // The label is written by a timer on the UI thread, which therefore runs.
  ASSERT_TRUE(wait_until([&] { return drive_state() == kNotResponding; }, 30s));
  EXPECT_FALSE(session_.app->mount_label->toolTip().isEmpty()) << "what the user can do";
  ASSERT_TRUE(wait_until([&] { return session_.app->syncing; }));
  EXPECT_TRUE(wait_until([&] { return threads_waiting_for_fuse() >= 2; }))
      << "the sync's look at the drive (its pass, or the pass's look at the server's "
         "folders before it) and the window's check of the drive wait";
  int waiting = threads_waiting_for_fuse();
  pump(1s);  // ten periods of each loop
  EXPECT_TRUE(session_.app->syncing) << "the one pass still waits";
  EXPECT_EQ(drive_state(), kNotResponding);
  EXPECT_LE(threads_waiting_for_fuse(), waiting) << "no second pass or check waits beside them";
  EXPECT_FALSE(exists(rig.cache_dir + "/while-hung.txt"));
  EXPECT_TRUE(std::regex_match(
      status_of(*session_.app),
      std::regex(
          "Sync waits for the drive, which hasn't answered since [0-9]{1,2}:[0-9]{2}:[0-9]{2} "
          "[AP]M")))
      << status_of(*session_.app);
  // Still silent past the notice's time: the desktop hears of it once.
  ASSERT_TRUE(wait_until([&] { return !notices->empty(); }));
  EXPECT_EQ(notices->front().kind, NoticeKind::kDriveSilent);
  EXPECT_NE(status_of(*session_.app).find(notices->front().subject), std::string::npos)
      << "the same time as the sync line: " << notices->front().subject;
  pump(1s);
  EXPECT_EQ(notices->size(), 1u);

  drive_->answer_again();
  EXPECT_TRUE(wait_until([&] { return drive_state() == "Drive: Mounted ✓"; }));
  EXPECT_TRUE(session_.app->mount_label->toolTip().isEmpty());
  EXPECT_TRUE(notices->empty()) << "the notice is taken back once the drive answers";
  EXPECT_TRUE(wait_until([&] { return exists(rig.cache_dir + "/while-hung.txt"); }))
      << "syncing resumed by itself";
  EXPECT_TRUE(wait_until([&] { return status_of(*session_.app).rfind("Synced ✓", 0) == 0; }))
      << status_of(*session_.app);
  EXPECT_FALSE(watchdog.fired()) << "the UI thread was held by the drive";
}

// A soft mount whose server or network falters fails every request instead
// of holding it: the window says the drive is not responding, as for a hang,
// and the offline folder keeps every file.
TEST_F(HungDrive, ADriveThatFailsEveryRequestIsNotRespondingAndKeepsTheOfflineFiles) {
  Rig& rig = session_.rig;
  rig.set_mounted(true);
  write_file(rig.server_tree + "/kept.txt", "on the server");
  age(rig.server_tree + "/kept.txt");
  session_.start();
  ASSERT_TRUE(wait_until([&] {
    return status_of(*session_.app).rfind("Synced ✓", 0) == 0 &&
           exists(rig.cache_dir + "/kept.txt") && drive_state() == "Drive: Mounted ✓";
  }));
  for (int error : {EIO, ETIMEDOUT, ENOTCONN}) {
    SCOPED_TRACE(std::strerror(error));
    drive_->fail_requests({{.error = error}});
    EXPECT_TRUE(wait_until([&] { return drive_state() == kNotResponding; }, 30s));
    EXPECT_TRUE(wait_until([&] { return !session_.app->syncing; }));
    EXPECT_EQ(read_file(rig.cache_dir + "/kept.txt"), "on the server");
    drive_->fail_requests({});
    EXPECT_TRUE(wait_until([&] { return drive_state() == "Drive: Mounted ✓"; }));
    EXPECT_TRUE(wait_until([&] { return status_of(*session_.app).rfind("Synced ✓", 0) == 0; }))
        << status_of(*session_.app);
    EXPECT_EQ(read_file(rig.cache_dir + "/kept.txt"), "on the server");
  }
}

// A hard mount whose server went away holds every program that touches it
// until it is gone: Disconnect offers to force it off, with the same check
// of the mount point, which asks the dead drive nothing.
TEST_F(HungDrive, DisconnectForcesADriveThatDoesNotAnswerOff) {
  Rig& rig = session_.rig;
  rig.set_mounted(true);
  rig.run_admin_commands(false);
  rig.settings.system.umount_program = "/bin/umount";
  session_.start();
  ASSERT_TRUE(wait_until([&] { return session_.idle_with("Disconnect"); }));

  Watchdog watchdog([&] { drive_->answer_again(); }, 60s);
  drive_->stop_answering();
  ASSERT_TRUE(wait_until([&] { return drive_state() == kNotResponding; }, 30s));
  // Cancelled, nothing runs.
  session_.app->mount_button->click();
  QMessageBox* asked = nullptr;
  ASSERT_TRUE(wait_until([&] { return (asked = open_box()) != nullptr; }));
  EXPECT_EQ(asked->windowTitle(), "Drive Not Responding");
  EXPECT_NE(asked->text().indexOf("Force the drive off?"), -1) << asked->text().toStdString();
  asked->button(QMessageBox::Cancel)->click();
  pump(300ms);
  EXPECT_EQ(rig.admin_calls(), 0);
  EXPECT_TRUE(session_.idle_with("Disconnect"));

  session_.app->mount_button->click();
  ASSERT_TRUE(wait_until([&] { return (asked = open_box()) != nullptr; }));
  QAbstractButton* force = nullptr;
  for (QAbstractButton* button : asked->buttons())
    if (button->text() == "Force Disconnect") force = button;
  ASSERT_NE(force, nullptr);
  force->click();
  EXPECT_EQ(session_.button(), "Unmounting…");
  ASSERT_TRUE(wait_until([&] { return !stand_in::is_mounted_at(rig.mount_path); }, 30s))
      << "forced off while it still does not answer";
  EXPECT_EQ(rig.admin_args(), admin_args_for(unmount_command(rig.settings.system, /*force=*/true)));
  rig.set_mounted(false);
  EXPECT_TRUE(wait_until([&] { return session_.idle_with("Connect"); }));
  EXPECT_EQ(open_box(), nullptr) << "no failure to report";
  EXPECT_EQ(drive_state(), "Drive: Not mounted");
  EXPECT_FALSE(watchdog.fired()) << "the forced unmount waited on the drive";
}

TEST_F(HungDrive, ConnectLeavesTheWindowAnsweringAndMountsOnceTheDriveAnswers) {
  Rig& rig = session_.rig;
  // The mount listing has lost the drive that still hangs at the mount point.
  rig.set_mounted(false);
  rig.set_admin_reply(1, "User canceled\n");
  session_.start();
  // The start's own mount, cancelled at the prompt.
  ASSERT_TRUE(wait_until([&] { return rig.admin_calls() == 1 && session_.idle_with("Connect"); }));

  Watchdog watchdog([&] { drive_->answer_again(); }, 30s);
  drive_->stop_answering();
  session_.app->mount_button->click();
  EXPECT_FALSE(watchdog.fired()) << "the click was held by the drive";
  bool timer_ran = false;
  QTimer::singleShot(0, [&] { timer_ran = true; });
  EXPECT_TRUE(wait_until([&] { return timer_ran; }));
  EXPECT_EQ(session_.button(), "Mounting…");
  EXPECT_EQ(rig.admin_calls(), 1) << "the mount waits for the mount point";

  drive_->answer_again();
  EXPECT_TRUE(wait_until([&] { return rig.admin_calls() == 2 && session_.idle_with("Connect"); }));
  EXPECT_FALSE(watchdog.fired());
}
#endif

TEST(Controller, CannotBeBuiltWithoutItsEngine) {
  Rig rig;
  write_file(rig.dir + "/file", "in the way");
  rig.settings.cache_dir = rig.dir + "/file/BrenvoDrive";
  QMainWindow window;
  EXPECT_THROW(BrenvoApp(window, rig.settings), SystemError);
  EXPECT_EQ(window.centralWidget(), nullptr);
}

TEST(Worker, AFailingWorkStillCompletesOnTheUiThread) {
  auto guard = std::make_unique<QObject>();
  Worker worker;
  std::vector<std::string> done;
  for (int i = 0; i < 3; ++i) {
    worker.run<std::string>(
        guard.get(),
        [i]() -> std::string {
          if (i == 1) throw std::runtime_error("disk on fire");
          return "ok " + std::to_string(i);
        },
        [&](std::string result) {
          EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
          done.push_back(result);
        },
        [](const std::string& message) { return "failed: " + message; });
  }
  ASSERT_TRUE(wait_until([&] { return done.size() == 3; }));
  EXPECT_EQ(done, (std::vector<std::string>{"ok 0", "failed: disk on fire", "ok 2"}));
}

TEST(Worker, RunsItsTasksOneAtATimeInTheOrderGiven) {
  auto guard = std::make_unique<QObject>();
  Worker worker;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> started_order;  // written by the worker thread only
  std::vector<int> done;
  for (int i = 0; i < 5; ++i) {
    worker.run<int>(
        guard.get(),
        [&, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          started_order.push_back(i);
          std::this_thread::sleep_for(10ms);
          running.fetch_sub(1);
          return i;
        },
        [&](int i) { done.push_back(i); }, [](const std::string&) { return -1; });
  }
  ASSERT_TRUE(wait_until([&] { return done.size() == 5; }));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(started_order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Worker, NoCompletionRunsOnceItsGuardIsGone) {
  auto guard = std::make_unique<QObject>();
  Worker worker;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool completed = false;
  worker.run<int>(
      guard.get(),
      [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
        return 1;
      },
      [&](int) { completed = true; }, [](const std::string&) { return 0; });
  guard.reset();
  release = true;
  ASSERT_TRUE(wait_until([&] { return finished.load(); }));
  pump(100ms);
  EXPECT_FALSE(completed);
}

TEST(Worker, GoesWithoutWaitingForItsRunningTaskAndDropsTheRest) {
  auto guard = std::make_unique<QObject>();
  auto worker = std::make_unique<Worker>();
  std::atomic<bool> release{false};
  std::atomic<bool> first_started{false};
  std::atomic<bool> second_started{false};
  int completions = 0;
  worker->run<int>(
      guard.get(),
      [&] {
        first_started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return 1;
      },
      [&](int) { ++completions; }, [](const std::string&) { return 0; });
  worker->run<int>(
      guard.get(),
      [&] {
        second_started = true;
        return 2;
      },
      [&](int) { ++completions; }, [](const std::string&) { return 0; });
  ASSERT_TRUE(wait_until([&] { return first_started.load(); }));
  worker.reset();  // returns while the first task still runs
  release = true;
  pump(200ms);
  EXPECT_FALSE(second_started);
  // The running task's result still reaches a guard that lives on.
  EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace brenvo
