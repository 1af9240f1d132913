// The everyday controls of the window: the pause of syncing, the folders
// kept offline, the desktop notices and opening at login.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "app_rig.h"
#include "brenvo_app/conflicts_window.h"
#include "brenvo_app/kept_menu.h"
#include "brenvo_app/login_item.h"
#include "brenvo_app/notices.h"
#include "brenvo_app/pause.h"
#include "brenvo_sync/kept_folders.h"

namespace brenvo {
namespace {

using namespace testing;

/// The whole sync status text, which the label's tooltip holds.
std::string status_of(const BrenvoApp& app) {
  // The tooltip is rich text, so its tags and entities are turned into plain characters first. A
  // break inside a paragraph can come out as U+2028, which is made an ordinary newline for
  // comparing.
  QString plain = QTextDocumentFragment::fromHtml(app.sync_label->toolTip()).toPlainText();
  plain.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return plain.toStdString();
}

// Searching backwards from position 0 can match at the very start alone, so the rest of the text
// isn't scanned.
bool starts_with(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

/// Waits for the box titled `title`, notes what it says and clicks `button`;
/// other boxes on the way, such as the bring-up's warning, are dismissed.
std::optional<Box> answer_box(const std::string& title,
                              QMessageBox::StandardButton button = QMessageBox::Ok) {
  std::optional<Box> seen;
  bool found = wait_until([&] {
    QMessageBox* box = open_box();
    if (box == nullptr) return false;
    // Another box is closed with its OK button and the wait goes on, so a box put up in its place
    // is seen at the next poll. This counts on such boxes having an OK button.
    if (box->windowTitle().toStdString() != title) {
      box->button(QMessageBox::Ok)->click();
      return false;
    }
    // Title, text and icon are copied before the click, since closing the box may delete it.
    seen = Box{title, box->text().toStdString(), box->icon()};
    box->button(button)->click();
    return true;
  });
  // Empty when the wait ran out, so callers assert on the result before reading it.
  return found ? seen : std::nullopt;
}

/// A controller on its own window and rig; it can be started again on the
/// same rig, as the program is after a restart.
class Session {
 public:
  // Also right after an explicit stop(): with the controller gone there is nothing to wait for,
  // and the resets do nothing.
  ~Session() { stop(); }
  void start() {
    window = std::make_unique<QMainWindow>();
    app = std::make_unique<BrenvoApp>(*window, rig.settings);
    window->show();
  }
  void stop() {
    // A pass under way gets up to ten seconds to end, and the controller goes before the window it
    // was made on. The rig stays, so its files carry over to the next start().
    if (app) wait_until([&] { return !app->syncing; }, 10s);
    app.reset();
    window.reset();
  }
  /// The entry `text` of the window's menus, submenus included.
  QAction* entry(const QString& text) const {
    // Looked up afresh at each call, since entries such as a kept folder's come later and a
    // restart makes new ones. Null when there is no match.
    for (QAction* action : window->findChildren<QAction*>())
      if (action->text() == text) return action;
    return nullptr;
  }

  Rig rig;
  std::unique_ptr<QMainWindow> window;
  std::unique_ptr<BrenvoApp> app;
};

/// Sets the time zone of this test process, and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The old value is copied into a string, because setenv may invalidate the pointer getenv
    // gave. An empty optional means the variable was not set at all.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was not set is removed again, not left empty, and tzset makes the C library
  // take up the change for the tests that follow.
  ~TimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// timegm reads the fields as UTC whatever zone the test has set. The structure counts years from
// 1900 and months from 0, so December 2026 goes in as 126 and 11.
std::time_t utc(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return ::timegm(&t);
}

TEST(Pause, EndsWhenChosenAndSaysSoInPlainWords) {
  TimeZone zone("UTC0");
  // With the zone at UTC, the local times in the lines are those given to utc(). An hour from
  // 23:30 ends at 0:30 on the next date, hence "tomorrow", while a pause until tomorrow ends at
  // 0:00 and is worded as midnight.
  static const struct {
    const char* what;
    std::time_t now;
    PauseLength length;
    std::optional<std::time_t> end;
    const char* line;
  } cases[] = {
      {"an hour in the evening", utc(2026, 12, 17, 20, 15), PauseLength::kOneHour,
       utc(2026, 12, 17, 21, 15), "Sync paused by you until 9:15:00 PM"},
      {"an hour that ends after midnight", utc(2026, 12, 17, 23, 30), PauseLength::kOneHour,
       utc(2026, 12, 18, 0, 30), "Sync paused by you until 12:30:00 AM tomorrow"},
      {"until tomorrow", utc(2026, 12, 17, 20, 15), PauseLength::kUntilTomorrow,
       utc(2026, 12, 18, 0, 0), "Sync paused by you until midnight"},
      {"until tomorrow, on the last day of the year", utc(2026, 12, 31, 0, 0),
       PauseLength::kUntilTomorrow, utc(2027, 1, 1, 0, 0), "Sync paused by you until midnight"},
      {"until resumed", utc(2026, 12, 17, 20, 15), PauseLength::kUntilResumed, std::nullopt,
       "Sync paused by you until you resume it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pause_end(c.length, c.now), c.end);
    EXPECT_EQ(paused_line(pause_end(c.length, c.now), c.now), c.line);
  }
  // A pause taken up again days later, after a restart, names its day.
  EXPECT_EQ(paused_line(utc(2026, 12, 24, 9, 5), utc(2026, 12, 17, 20, 15)),
            "Sync paused by you until 9:05:00 AM on 24 Dec");
}

TEST(Pause, UntilTomorrowEndsAtLocalMidnightOverAClockChange) {
  // Berlin puts its clocks forward at 2:00 on 29 March 2026: that day has 23 hours.
  TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  std::time_t evening = utc(2026, 3, 28, 21, 0);  // 22:00 in Berlin
  // The evening before the change is still one hour ahead of UTC, so the next midnight in Berlin
  // is 23:00 UTC.
  EXPECT_EQ(pause_end(PauseLength::kUntilTomorrow, evening), utc(2026, 3, 28, 23, 0));
  std::time_t morning = utc(2026, 3, 29, 8, 0);  // 10:00 summer time
  // After the change Berlin is two hours ahead, so midnight comes at 22:00 UTC. Adding 24 hours to
  // the midnight before would give 23:00, an hour late.
  EXPECT_EQ(pause_end(PauseLength::kUntilTomorrow, morning), utc(2026, 3, 29, 22, 0));
}

TEST(Pause, OutlivesTheProgramUntilItsEndOrAResume) {
  Rig rig;
  const std::string path = rig.home + "/state/pause";
  // Read once and passed to each call, so the checks on the last second do not depend on how long
  // the test takes.
  std::time_t now = std::time(nullptr);
  {
    // The first object lives in a block of its own, so what the second one knows must come from
    // the file.
    SyncPause pause(path);
    EXPECT_FALSE(pause.active(now));
    pause.pause(PauseLength::kOneHour, now);
    EXPECT_TRUE(pause.active(now));
  }
  SyncPause again(path);
  EXPECT_TRUE(again.active(now));
  EXPECT_EQ(again.until(), now + 3600);
  // The end itself is no longer paused: 3599 seconds in is active, 3600 is not. Asking at the end
  // also removes the file, so a later start finds no pause.
  EXPECT_TRUE(again.active(now + 3599));
  EXPECT_FALSE(again.active(now + 3600)) << "the hour is over";
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(SyncPause(path).active(now));

  SyncPause(path).pause(PauseLength::kUntilResumed, now);
  SyncPause resumed(path);
  // Without an end the pause still holds a year on, until resume() removes its file.
  EXPECT_TRUE(resumed.active(now + 365 * 86400));
  resumed.resume();
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(SyncPause(path).active(now));

  // A file that says nothing readable never keeps syncing off.
  for (const char* text : {"", "soon\n", "12abc\n"}) {
    write_file(path, text);
    EXPECT_FALSE(SyncPause(path).active(now)) << text;
  }
}

TEST(PauseSyncing, StopsThePassUnderWayKeepsPassesOffOverARestartAndResumes) {
  Session session;
  Rig& rig = session.rig;
  rig.set_mounted(true);
  // The files are on the server alone, so the first pass has to pull each of them. The test counts
  // on b being pulled before c.
  for (const char* name : {"a", "b", "c", "d"}) {
    write_file(rig.server_tree + "/" + name, name);
    age(rig.server_tree + "/" + name);
  }
  session.start();
  ASSERT_NE(session.entry("Resume Syncing"), nullptr);
  EXPECT_FALSE(session.entry("Resume Syncing")->isEnabled());
  // The first pass stands still once it has pulled b, until the gate opens.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto at_b = std::make_shared<std::atomic<bool>>(false);
  // The flags are shared pointers copied into the hook, so they stay valid for as long as the
  // engine holds it. The hook that was there is called first and keeps its work. It blocks the
  // thread that runs the pass, which must not be the test's own, or nobody could open the gate.
  SyncEngine& engine = *session.app->engine;
  engine.on_action = [log = engine.on_action, gate, at_b](std::string_view action,
                                                          std::string_view rel) {
    log(action, rel);
    if (rel != "b") return;
    *at_b = true;
    while (!*gate) std::this_thread::sleep_for(1ms);
  };
  // Opens the gate when a failed assertion leaves the test early. It is declared after the session
  // and so destroyed before it; otherwise the session would wait in stop() for a pass that is
  // still held at b.
  struct Open {
    std::shared_ptr<std::atomic<bool>> gate;
    ~Open() { *gate = true; }
  } open{gate};
  ASSERT_TRUE(wait_until([&] { return at_b->load(); }));

  // The pause is chosen while the pass is held at b, so it is in force before c is reached.
  session.entry("For 1 Hour")->trigger();
  *gate = true;
  // Resuming is offered as soon as the pause is chosen, though the pass has not ended yet.
  EXPECT_TRUE(session.entry("Resume Syncing")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !session.app->syncing; }));
  EXPECT_TRUE(starts_with(status_of(*session.app), "Sync paused by you until "))
      << status_of(*session.app);
  // The pass stopped after b, with its work saved, as on Ctrl-C.
  EXPECT_TRUE(exists(rig.cache_dir + "/b"));
  EXPECT_FALSE(exists(rig.cache_dir + "/c"));
  EXPECT_NE(read_file(rig.settings.state_file).find("\"b\""), std::string::npos);

  // No pass runs while the status goes on being refreshed, over a restart too.
  write_file(rig.server_tree + "/e", "e");
  // A new file on the server gives a pass something to pull, as c and d still do, so a pass run in
  // spite of the pause would leave a trace.
  age(rig.server_tree + "/e");
  session.stop();
  session.start();
  EXPECT_TRUE(session.entry("Resume Syncing")->isEnabled());
  // The count of df calls serves as a clock: five more of them show that the status was refreshed
  // several times, which gave a pass the chance to start.
  int probes = rig.df_calls();
  ASSERT_TRUE(wait_until([&] { return rig.df_calls() >= probes + 5; }));
  EXPECT_FALSE(session.app->syncing);
  EXPECT_FALSE(exists(rig.cache_dir + "/c"));
  EXPECT_TRUE(starts_with(status_of(*session.app), "Sync paused by you until "))
      << status_of(*session.app);

  session.entry("Resume Syncing")->trigger();
  EXPECT_FALSE(session.entry("Resume Syncing")->isEnabled());
  // Both are awaited together, as the file is there before the status reports the pass as done.
  ASSERT_TRUE(wait_until([&] {
    return exists(rig.cache_dir + "/e") && starts_with(status_of(*session.app), "Synced ✓ ");
  })) << status_of(*session.app);
  EXPECT_TRUE(exists(rig.cache_dir + "/c"));
  // The pause is kept beside the state file under this ending, and resuming takes it away.
  EXPECT_FALSE(exists(rig.settings.state_file + ".paused"));
}

/// The notices that a controller showed, each with its click, and the
/// kinds it withdrew.
struct Shown {
  // The second of each pair is what a click on the notice runs; tests call it in place of the
  // user.
  std::vector<std::pair<Notice, std::function<void()>>> notices;
  std::vector<NoticeKind> withdrawn;
};

// The controller owns the sink and destroys it, so the record is held by a shared pointer and can
// still be read by the test.
class FakeNotices : public NoticeSink {
 public:
  explicit FakeNotices(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
  void show(const Notice& notice, std::function<void()> clicked) override {
    shown_->notices.emplace_back(notice, std::move(clicked));
  }
  void withdraw(NoticeKind kind) override { shown_->withdrawn.push_back(kind); }

 private:
  std::shared_ptr<Shown> shown_;
};

/// Puts `other` in front of the controller's window, as the user's work in
/// another program is.
bool bring_to_front(QWidget& other) {
  other.show();
  other.activateWindow();
  // Activating a window is a request to the window system, so the change is waited for, not
  // assumed.
  return wait_until([&] { return other.isActiveWindow(); });
}

TEST(NoticeThrottle, ShowsOneOfAKindPerQuietTimeAndTheRestAtItsEndWithTheCount) {
  using Clock = NoticeThrottle::Clock;
  // Times are handed in, so no test sleeps through a quiet time. They start an hour into the
  // clock, away from its zero.
  const Clock::time_point t0{std::chrono::hours(1)};
  NoticeThrottle throttle(std::chrono::minutes(3));
  Notice conflict{.kind = NoticeKind::kConflict, .count = 1, .subject = "a.txt", .reveal = "/a"};
  Notice held{.kind = NoticeKind::kHeldDeletions, .count = 40};

  EXPECT_EQ(throttle.note(conflict, t0), conflict);
  EXPECT_EQ(throttle.note(held, t0), held) << "each kind has a quiet time of its own";
  // Inside the quiet time a notice is gathered and nothing is returned. The next one, with c.txt,
  // joins it.
  EXPECT_EQ(throttle.note({.kind = NoticeKind::kConflict, .count = 2, .subject = "b.txt"},
                          t0 + std::chrono::minutes(1)),
            std::nullopt);
  EXPECT_EQ(throttle.note({.kind = NoticeKind::kConflict, .count = 1, .subject = "c.txt"},
                          t0 + std::chrono::minutes(2)),
            std::nullopt);
  EXPECT_EQ(throttle.note({.kind = NoticeKind::kHeldDeletions, .count = 41},
                          t0 + std::chrono::minutes(1)),
            std::nullopt);
  EXPECT_EQ(throttle.note({.kind = NoticeKind::kHeldDeletions, .count = 45},
                          t0 + std::chrono::minutes(2)),
            std::nullopt);
  // Both kinds were shown at t0, so both fall due at three minutes. At two minutes due() hands out
  // nothing and keeps what it gathered.
  EXPECT_EQ(throttle.next_due(), t0 + std::chrono::minutes(3));
  EXPECT_TRUE(throttle.due(t0 + std::chrono::minutes(2)).empty());
  std::vector<Notice> due = throttle.due(t0 + std::chrono::minutes(3));
  ASSERT_EQ(due.size(), 2u);
  // Conflicts add up, with the first file named; the newest count of held
  // deletions replaces the earlier ones.
  EXPECT_EQ(due[0], (Notice{.kind = NoticeKind::kConflict, .count = 3, .subject = "b.txt"}));
  // The counts 41 and 45 are states of the same thing, so the last one stands. For conflicts the
  // two gathered counts add up to 3, without the one shown at t0.
  EXPECT_EQ(due[1], (Notice{.kind = NoticeKind::kHeldDeletions, .count = 45}));
  EXPECT_EQ(throttle.next_due(), std::nullopt);
  // The notices handed out start a quiet time of their own.
  EXPECT_EQ(throttle.note(conflict, t0 + std::chrono::minutes(4)), std::nullopt);
  EXPECT_EQ(throttle.note(conflict, t0 + std::chrono::minutes(5)), std::nullopt);
  // Handed out at minute 3, the kind is quiet until minute 6, when the two gathered since then
  // come as one. Its subject and path to reveal are those of the first gathered.
  EXPECT_EQ(throttle.due(t0 + std::chrono::minutes(6)),
            (std::vector<Notice>{
                {.kind = NoticeKind::kConflict, .count = 2, .subject = "a.txt", .reveal = "/a"}}));
  // The quiet time that began at minute 6 is over at minute 9, and with nothing gathered the
  // notice goes out at once.
  EXPECT_EQ(throttle.note(conflict, t0 + std::chrono::minutes(9)), conflict);
}

TEST(NoticeThrottle, ANoticeNoLongerSoIsNotHandedOutLater) {
  using Clock = NoticeThrottle::Clock;
  using std::chrono::minutes;
  const Clock::time_point t0{std::chrono::hours(1)};
  NoticeThrottle throttle(minutes(3));
  Notice silent{.kind = NoticeKind::kDriveSilent, .subject = "3:04:05 PM"};
  Notice conflict{.kind = NoticeKind::kConflict, .subject = "a.txt"};
  EXPECT_EQ(throttle.note(silent, t0), silent);
  EXPECT_EQ(throttle.note(conflict, t0), conflict);
  EXPECT_EQ(throttle.note(silent, t0 + minutes(1)), std::nullopt);
  EXPECT_EQ(throttle.note(conflict, t0 + minutes(1)), std::nullopt);
  // Takes out what was gathered for this kind but leaves the time at which it may next be shown.
  throttle.drop(NoticeKind::kDriveSilent);
  EXPECT_EQ(throttle.due(t0 + minutes(3)), std::vector<Notice>{conflict}) << "the other kind stays";
  EXPECT_EQ(throttle.next_due(), std::nullopt);
  // The kind's quiet time goes on.
  EXPECT_EQ(throttle.note(silent, t0 + minutes(2)), std::nullopt);
}

TEST(NoticeText, SaysWhatHappenedWithTheCount) {
  // The count includes the file that is named, so 5 gives "4 other files" and 2 takes the
  // singular. The folder is left off the name, as in Work/report.docx.
  static const struct {
    Notice notice;
    const char* summary;
  } cases[] = {
      {{.kind = NoticeKind::kConflict, .count = 1, .subject = "Work/report.docx"},
       "Kept both versions of report.docx"},
      {{.kind = NoticeKind::kConflict, .count = 2, .subject = "report.docx"},
       "Kept both versions of report.docx and 1 other file"},
      {{.kind = NoticeKind::kConflict, .count = 5, .subject = "report.docx"},
       "Kept both versions of report.docx and 4 other files"},
      {{.kind = NoticeKind::kHeldDeletions, .count = 1}, "1 deletion held until you agree"},
      {{.kind = NoticeKind::kHeldDeletions, .count = 36}, "36 deletions held until you agree"},
      {{.kind = NoticeKind::kDriveSilent, .subject = "3:04:05 PM"}, "The drive isn't responding"},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_text(c.notice).first, c.summary);
  // The second half is the longer text, in which the subject is a time and not a file.
  EXPECT_EQ(notice_text({.kind = NoticeKind::kDriveSilent, .subject = "3:04:05 PM"}).second,
            "It hasn't answered since 3:04:05 PM. Check the server, or Disconnect in BrenvoDrive.");
}

TEST(Notices, TellOfAConflictWhoseClickOpensTheListAndOfHeldDeletionsWhoseClickAsks) {
  Session session;
  Rig& rig = session.rig;
  auto shown = std::make_shared<Shown>();
  // A factory that the controller uses to make its sink, so it must be set before start(). The
  // record is captured by value and shared with each sink made.
  rig.settings.notices = [shown] { return std::make_unique<FakeNotices>(shown); };
  rig.set_mounted(true);
  // Eight files and the report are the same on both sides, so the first pass records nine. The
  // later changes are then edits and deletions measured against a synced version.
  for (int i = 0; i < 8; ++i) {
    std::string rel = "/d/" + std::to_string(i);
    write_file(rig.server_tree + rel, "same");
    write_file(rig.cache_dir + rel, "same");
    age(rig.server_tree + rel, 900);
    age(rig.cache_dir + rel, 900);
  }
  write_file(rig.server_tree + "/report.docx", "same");
  write_file(rig.cache_dir + "/report.docx", "same");
  age(rig.server_tree + "/report.docx", 900);
  age(rig.cache_dir + "/report.docx", 900);
  session.start();
  QWidget elsewhere;
  // Notices come while another window is in front, so this is arranged before the changes are
  // made.
  ASSERT_TRUE(bring_to_front(elsewhere));
  ASSERT_TRUE(wait_until([&] { return session.app->engine->state().size() == 9; }));

  // Both sides differ from the synced version and from each other, and their ages of 600 and 700
  // seconds are newer than the synced 900. Neither side can simply replace the other.
  write_file(rig.server_tree + "/report.docx", "edited on the server");
  write_file(rig.cache_dir + "/report.docx", "edited offline");
  age(rig.server_tree + "/report.docx", 600);
  age(rig.cache_dir + "/report.docx", 700);
  ASSERT_TRUE(wait_until([&] { return !shown->notices.empty(); }));
  // Copied out of the list, because a notice arriving later may move its elements and leave a
  // reference dangling.
  auto [notice, clicked] = shown->notices.front();
  EXPECT_EQ(notice_text(notice).first, "Kept both versions of report.docx");
  ASSERT_TRUE(clicked);
  std::string copy = notice.reveal;
  EXPECT_TRUE(starts_with(copy, rig.cache_dir + "/report (offline edit ")) << copy;
  EXPECT_TRUE(exists(copy)) << copy;
  clicked();
  EXPECT_TRUE(session.app->conflicts_window->dialog->isVisible()) << "the click opens the list";
  ASSERT_TRUE(wait_until([&] { return !session.app->conflicts_window->looking(); }));
  ASSERT_EQ(session.app->conflicts_window->conflicts().size(), 1u);
  EXPECT_EQ(session.app->conflicts_window->conflicts()[0].file, "report.docx");
  // The click brought the program's own window up, so the other one goes in front again before the
  // next notice is expected.
  session.app->conflicts_window->dialog->close();
  ASSERT_TRUE(bring_to_front(elsewhere));

  // Most of the synced files deleted on the server: held, and told of once.
  for (int i = 0; i < 6; ++i) std::filesystem::remove(rig.server_tree + "/d/" + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return shown->notices.size() == 2; }));
  EXPECT_EQ(notice_text(shown->notices.back().first).first, "6 deletions held until you agree");
  // Cleared so that the comparison below sees just what answering the question withdraws.
  shown->withdrawn.clear();
  // Answering No leaves the deletions held, which is why the click below has something to ask
  // about.
  ASSERT_TRUE(answer_box("Many Deletions", QMessageBox::No));
  // Answered: the notice asked for nothing more.
  EXPECT_EQ(shown->withdrawn, std::vector<NoticeKind>{NoticeKind::kHeldDeletions});
  // The notice's click asks again, over the window brought up.
  ASSERT_TRUE(shown->notices.back().second);
  // Minimized first, so the click has to restore the window and not merely ask.
  session.window->showMinimized();
  shown->notices.back().second();
  EXPECT_FALSE(session.window->isMinimized());
  ASSERT_TRUE(answer_box("Many Deletions", QMessageBox::No));
  // Five more status probes give later passes the time to meet the same held deletions again.
  int probes = rig.df_calls();
  ASSERT_TRUE(wait_until([&] { return rig.df_calls() >= probes + 5; }));
  EXPECT_EQ(shown->notices.size(), 2u) << "the same held deletions are told of once";

  // The conflict settled in the list: its notice is taken back.
  session.app->conflicts_window->open();
  ASSERT_TRUE(wait_until([&] { return !session.app->conflicts_window->looking(); }));
  shown->withdrawn.clear();
  // The name freed of its mark ends the conflict without dropping either version, and the notice
  // goes with it.
  session.app->conflicts_window->keep_both->click();
  ASSERT_TRUE(wait_until([&] { return !session.app->conflicts_window->settling(); }));
  EXPECT_EQ(shown->withdrawn, std::vector<NoticeKind>{NoticeKind::kConflict});
}

// The window in front shows what a notice would tell: no notice then, and
// none gathered to come later; with the window behind another, they come.
TEST(Notices, NoneWhileTheWindowIsInFront) {
  Session session;
  Rig& rig = session.rig;
  auto shown = std::make_shared<Shown>();
  rig.settings.notices = [shown] { return std::make_unique<FakeNotices>(shown); };
  rig.set_mounted(true);
  for (const char* name : {"/a.txt", "/b.txt"}) {
    write_file(rig.server_tree + name, "same");
    write_file(rig.cache_dir + name, "same");
    age(rig.server_tree + name, 900);
    age(rig.cache_dir + name, 900);
  }
  session.start();
  // The conflict is made after the window is really in front; made earlier, it could bring a
  // notice.
  ASSERT_TRUE(wait_until([&] { return session.window->isActiveWindow(); }));
  ASSERT_TRUE(wait_until([&] { return session.app->engine->state().size() == 2; }));

  // Makes a conflict out of a synced file by editing both sides differently. The first pass must
  // have recorded the file before.
  auto conflict = [&](const char* name) {
    write_file(rig.server_tree + name, "edited on the server");
    write_file(rig.cache_dir + name, "edited offline");
    age(rig.server_tree + name, 600);
    age(rig.cache_dir + name, 700);
  };
  conflict("/a.txt");
  // The controller's own count shows the conflict was found, and the pass is then let finish.
  // Without both waits the empty list below could just mean that it was checked too early.
  ASSERT_TRUE(wait_until([&] { return session.app->conflicts == 1; }));
  ASSERT_TRUE(wait_until([&] { return !session.app->syncing; }));
  EXPECT_TRUE(shown->notices.empty());

  QWidget elsewhere;
  ASSERT_TRUE(bring_to_front(elsewhere));
  conflict("/b.txt");
  // Had the first been shown, this one would wait out its quiet time; had it
  // been gathered, this one would add to its count.
  ASSERT_TRUE(wait_until([&] { return !shown->notices.empty(); }));
  ASSERT_EQ(shown->notices.size(), 1u);
  // The exact text matters: with a.txt gathered too, it would end in "and 1 other file".
  EXPECT_EQ(notice_text(shown->notices.front().first).first, "Kept both versions of b.txt");
}

TEST(KeepOffline, AFolderPickedStaysOfflineWhateverItsAgeAndTheWindowSaysOnceWhenItIsTooBig) {
  Session session;
  Rig& rig = session.rig;
  // Short passes, so that the waits below for files to come and go end soon.
  rig.settings.sync_period = 50ms;
  rig.set_mounted(true);
  write_file(rig.server_tree + "/Projects/plan.txt", std::string(100, 'p'));
  // By its age alone the file would not be kept in the offline folder, so its arrival below is due
  // to the folder being picked.
  age(rig.server_tree + "/Projects/plan.txt", 90 * 86400);  // long unused
  // The folder itself must be there to pick, as the dialog opens in the offline folder; the file
  // in it is still missing.
  std::filesystem::create_directories(rig.cache_dir + "/Projects");
  session.start();
  ASSERT_NE(session.entry("Keep Offline"), nullptr);
  ASSERT_NE(session.entry("Add Folder…"), nullptr);
  session.entry("Add Folder…")->trigger();
  QFileDialog* picker = session.app->kept_menu->picker;
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->directory().absolutePath().toStdString(), rig.cache_dir);
  // Stands in for the user's choice by sending the dialog's own signal, and the dialog is then
  // closed by hand.
  emit picker->fileSelected(QString::fromStdString(rig.cache_dir + "/Projects"));
  picker->close();
  // The choice is saved by the time the signal returns, relative to the root and not as a full
  // path. The pull and the menu entry follow later and are waited for.
  EXPECT_EQ(load_kept_folders(kept_folders_file(rig.settings.state_file)),
            std::vector<std::string>{"Projects"});
  ASSERT_TRUE(wait_until([&] { return exists(rig.cache_dir + "/Projects/plan.txt"); }));
  ASSERT_TRUE(wait_until([&] { return session.entry("Projects") != nullptr; }));
  EXPECT_TRUE(session.entry("Projects")->isChecked());

  // A folder outside both roots cannot be kept.
  session.app->kept_menu->add(rig.dir);
  std::optional<Box> refused = answer_box("Keep Offline");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title, "Keep Offline");

  // More kept than the offline folder may hold: said once, and kept anyway.
  session.stop();
  // With the 100 bytes of plan.txt this makes 300 kept against a limit of 150, the two numbers
  // expected in the text. File and limit are set while no controller runs, so the new one starts
  // with both.
  write_file(rig.server_tree + "/Projects/big.bin", std::string(200, 'b'));
  age(rig.server_tree + "/Projects/big.bin", 90 * 86400);
  rig.settings.cache_limit = 150;
  session.start();
  std::optional<Box> told = answer_box("Folders Kept Offline");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->title, "Folders Kept Offline");
  EXPECT_EQ(told->text, kept_over_limit_text(300, 150));
  EXPECT_TRUE(exists(rig.cache_dir + "/Projects/big.bin"));
  // Several passes may run over these five probes, and the same excess must not bring the box
  // back.
  int probes = rig.df_calls();
  ASSERT_TRUE(wait_until([&] { return rig.df_calls() >= probes + 5; }));
  EXPECT_FALSE(open_box() != nullptr && open_box()->windowTitle() == "Folders Kept Offline")
      << "said once";

  // Unchecked, the folder's old files leave the offline folder again.
  session.entry("Projects")->setChecked(false);
  ASSERT_TRUE(wait_until([&] { return !exists(rig.cache_dir + "/Projects/plan.txt"); }));
  EXPECT_EQ(load_kept_folders(kept_folders_file(rig.settings.state_file)),
            std::vector<std::string>{});
}

TEST(OpenAtLogin, QuotesTheProgramsPathAsDesktopEntriesAsk) {
  // Two rules apply one after the other. Inside the quotes a quote, dollar, backtick or backslash
  // gets a backslash, and then each backslash is doubled as in any string of the entry. So one
  // backslash in the path becomes four, and a quote gets two before it. A percent sign is doubled,
  // as a single one would start a field code.
  static const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/opt/BrenvoDrive", R"("/opt/BrenvoDrive")"},
      {"/home/u/my build/BrenvoDrive", R"("/home/u/my build/BrenvoDrive")"},
      {"/a\"b/$x`y`/100%", R"("/a\\"b/\\$x\\`y\\`/100%%")"},
      {"/back\\slash", R"("/back\\\\slash")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.program), c.exec) << c.program;
}

TEST(OpenAtLogin, WritesTheInstalledDesktopEntryIntoTheAutostartFolderAndTakesItAway) {
  EXPECT_EQ(default_autostart_dir("/home/u", nullptr), "/home/u/.config/autostart");
  EXPECT_EQ(default_autostart_dir("/home/u", "/cfg"), "/cfg/autostart");
  // A relative path for the configuration folder is ignored, the same as none given.
  EXPECT_EQ(default_autostart_dir("/home/u", "relative"), "/home/u/.config/autostart");

  Session session;
  Rig& rig = session.rig;
  session.start();
  // This pointer is good until stop() destroys the window, so the entry is looked up again after
  // each restart.
  QAction* entry = session.entry("Open at Login");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isCheckable());
  EXPECT_FALSE(entry->isChecked()) << "off until the user turns it on";
  const std::string autostart = rig.home + "/.config/autostart/brenvodrive.desktop";
  EXPECT_FALSE(exists(autostart));

  // Checking the entry writes the file before the call returns, so no wait is needed.
  entry->setChecked(true);
  ASSERT_TRUE(exists(autostart));
  // The running program is the test itself, so the entry must name the test's path.
  const std::string program = QCoreApplication::applicationFilePath().toStdString();
  EXPECT_EQ(read_file(autostart), autostart_entry(read_file(BRENVO_DESKTOP_ENTRY), program));
  // The newline in front ties the match to the start of a line, or Exec= would also be found
  // inside TryExec=. Exec takes the path quoted, TryExec takes it plain.
  EXPECT_NE(read_file(autostart).find("\nExec=\"" + program + "\"\n"), std::string::npos)
      << read_file(autostart);
  EXPECT_NE(read_file(autostart).find("\nTryExec=" + program + "\n"), std::string::npos);
  EXPECT_NE(read_file(autostart).find("\nIcon=brenvodrive\n"), std::string::npos);
  session.stop();
  session.start();
  EXPECT_TRUE(session.entry("Open at Login")->isChecked()) << "as the folder holds it";

  session.entry("Open at Login")->setChecked(false);
  EXPECT_FALSE(exists(autostart));

  // A folder that cannot be made: the entry stays off and the window says why.
  session.stop();
  // A plain file takes the folder's name, so the folder can't be made and turning the entry on
  // must fail.
  std::filesystem::remove_all(rig.home + "/.config/autostart");
  write_file(rig.home + "/.config/autostart", "a file, not a folder");
  session.start();
  session.entry("Open at Login")->setChecked(true);
  std::optional<Box> refused = answer_box("Open at Login");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title, "Open at Login");
  // The check mark is taken back, so the menu shows what is on the disk and not what was asked
  // for.
  EXPECT_FALSE(session.entry("Open at Login")->isChecked());
}

}  // namespace
}  // namespace brenvo
