// The activity log: its words for each action of a real pass, its lines,
// its bound, its survival across restarts and where it lies; and the search
// for the conflict copies still in a folder.
#include "brenvo_sync/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "brenvo_sync/conflict_copies.h"
#include "engine_fixture.h"

namespace brenvo::test {
namespace {

/// The lines of a log file, each without its time stamp, which the check
/// of the stamp's shape takes off.
std::vector<std::string> logged(const std::string& path) {
  // Group 1 is the stamp and group 2 the words, so "2024-03-05 14:07:09 uploaded a.txt" gives
  // "uploaded a.txt". regex_match() must cover the whole line.
  static const std::regex stamped(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) (.*))");
  std::vector<std::string> lines;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamped)) << "not a stamped line: " << line;
    // A full match has three entries: the line, the stamp and the words. A failed one has none, so
    // the raw line is kept and shows up in the caller's comparison.
    lines.push_back(match.size() == 3 ? match[2].str() : line);
  }
  return lines;
}

class ActivityLogTest : public EngineTest {
 public:
  // Its folders don't exist yet, so the log has to make them; a test can block that by putting a
  // plain file at "logs".
  std::string log_path = tmp / "logs/BrenvoDrive/activity.log";
};

TEST_F(ActivityLogTest, APassLogsEveryFileItChangedInPlainWords) {
  start(Options{.recent_days = 30});
  const int64_t hour_ago = now_ns() - kHour;
  write_file(off("new.txt"), "offline only", hour_ago);
  write_file(srv("Docs/from server.txt"), "server only", hour_ago);
  // Both texts are 15 bytes long and carry the same time, so only their content shows that the two
  // sides differ.
  write_file(off("both.txt"), "offline version", hour_ago);
  write_file(srv("both.txt"), "server version!", hour_ago);
  write_file(off("same.txt"), "equal", hour_ago);
  write_file(srv("same.txt"), "equal", hour_ago);
  synced("gone on server.txt", "x", hour_ago);
  ::unlink(srv("gone on server.txt").c_str());
  synced("Photos/deleted offline.jpg", "y", hour_ago);
  ::unlink(off("Photos/deleted offline.jpg").c_str());
  // At 40 days this file is past the 30 recent days set above, while the others are an hour old;
  // that alone makes the pass drop its offline copy.
  synced("stale.txt", "z", now_ns() - 40 * kDay);
  synced("both gone.txt", "w", hour_ago);
  ::unlink(off("both gone.txt").c_str());
  ::unlink(srv("both gone.txt").c_str());
  // This log object is destroyed at the end of the statement, before the pass runs, so what
  // attach() leaves in the engine must not refer back to it.
  ActivityLog(log_path).attach(*engine);

  sync();

  ASSERT_TRUE(last.errors.empty()) << last.errors.front();
  std::vector<std::string> lines = logged(log_path);
  // The conflict copy's name carries the time of the pass.
  std::regex conflict_line(
      R"(kept both versions of both\.txt: both \(offline edit \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}\)\.txt)");
  // This line can't be compared as fixed text, so it is matched by its shape and taken out before
  // the remaining lines are compared.
  auto conflict = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::regex_match(line, conflict_line);
  });
  ASSERT_NE(conflict, lines.end()) << ::testing::PrintToString(lines);
  // The name starts after the first ": ". The time in it is written with dots, so the name can be
  // cut out whole and used to read the copy.
  std::string copy = conflict->substr(conflict->find(": ") + 2);
  EXPECT_EQ(read_file(off(copy)), "offline version");
  lines.erase(conflict);
  // Sorting keeps the check independent of the order in which the pass takes its actions.
  std::sort(lines.begin(), lines.end());
  // Recording equal files and forgetting a file gone from both sides change
  // no file, and are left out.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "downloaded Docs/from server.txt",
                "moved Photos/deleted offline.jpg to the server trash",
                "removed gone on server.txt from the offline folder (deleted on the server)",
                "removed the offline copy of stale.txt (not used lately; still on the server)",
                "uploaded new.txt",
            }));
  // The hooks that were there before stay.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "push new.txt"), actions.end());
}

TEST(ActivityWords, BookkeepingIsLeftOutAndANameStaysOnOneLine) {
  EXPECT_EQ(action_words("record", "a.txt"), std::nullopt);
  EXPECT_EQ(action_words("forget", "a.txt"), std::nullopt);
  // A conflict gets no words here because its line has to name the copy as well; conflict_words()
  // builds it from both names.
  EXPECT_EQ(action_words("conflict", "a.txt"), std::nullopt);
  // The line feed and the carriage return each become one "?", so a file name can't break a log
  // entry in two.
  EXPECT_EQ(action_words("push", "odd\nname\r.txt"), "uploaded odd?name?.txt");
  EXPECT_EQ(action_words("rename", "Notes.txt"), "renamed the other side's copy to Notes.txt");
  EXPECT_EQ(conflict_words("c.txt", "c (offline edit 2024-03-05 14.07.09).txt"),
            "kept both versions of c.txt: c (offline edit 2024-03-05 14.07.09).txt");
}

TEST(ActivityLog, LinesCarryTheLocalTimeAndANewLogAppendsAfterTheOld) {
  TempDir tmp;
  std::string path = tmp / "state/BrenvoDrive/activity.log";
  // std::tm counts years from 1900 and months from 0, so tm_mon = 2 is March. The braces zero the
  // fields that aren't set below.
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  when.tm_sec = 9;
  EXPECT_TRUE(ActivityLog(path).append("uploaded a.txt", when));
  // A restart: a new log object on the same file.
  EXPECT_TRUE(ActivityLog(path).append("downloaded b\nc.txt", when));
  EXPECT_EQ(read_file(path),
            "2024-03-05 14:07:09 uploaded a.txt\n2024-03-05 14:07:09 downloaded b?c.txt\n");
}

TEST(ActivityLog, AtItsBoundTheLogBecomesTheOlderFileAndStartsAfresh) {
  TempDir tmp;
  std::string path = tmp / "activity.log";
  // Each line is the 20-byte stamp, 10 bytes of words and a line feed.
  constexpr int64_t kLine = 31;
  // The bound is 93 bytes, room for exactly three lines: a log may reach its bound but not pass
  // it.
  ActivityLog log(path, 3 * kLine);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(log.append("line " + std::to_string(i) + "0000"));
  std::vector<std::string> current = logged(path), older = logged(log.older_path());
  EXPECT_EQ(current, (std::vector<std::string>{"line 60000"}));
  EXPECT_EQ(older, (std::vector<std::string>{"line 30000", "line 40000", "line 50000"}));
  EXPECT_LE(stat_of(path).st_size, 3 * kLine);
  EXPECT_EQ(stat_of(log.older_path()).st_size, 3 * kLine);

  // A line longer than the bound still goes in whole, into a log of its own.
  std::string long_words(200, 'x');
  ASSERT_TRUE(log.append(long_words));
  EXPECT_EQ(logged(path), (std::vector<std::string>{long_words}));
  EXPECT_EQ(logged(log.older_path()), current);
}

TEST_F(ActivityLogTest, ALogThatCannotBeWrittenFailsNoAction) {
  // With a plain file at this path, the log's folder can't be made below it.
  write_file(tmp / "logs", "a file where the log's folder should be");
  start();
  write_file(off("new.txt"), "offline only", now_ns() - kHour);
  ActivityLog log(log_path);
  // append() reports the failure by its result, while create() throws. The pass below must upload
  // its file and report no error all the same.
  EXPECT_FALSE(log.append("uploaded x"));
  EXPECT_THROW(log.create(), SystemError);
  log.attach(*engine);

  EXPECT_EQ(sync(), 1);
  EXPECT_TRUE(last.errors.empty());
  EXPECT_EQ(read_file(srv("new.txt")), "offline only");
}

TEST(ActivityLog, CreateMakesAnEmptyLogAndKeepsAnExistingOne) {
  TempDir tmp;
  ActivityLog log(tmp / "a/b/activity.log");
  log.create();
  EXPECT_EQ(read_file(log.path()), "");
  ASSERT_TRUE(log.append("uploaded x"));
  // A second create() must leave the content alone, not truncate it.
  log.create();
  EXPECT_EQ(logged(log.path()), (std::vector<std::string>{"uploaded x"}));
}

TEST(ActivityLog, LiesInThePlatformsPlaceForLogs) {
#ifdef __APPLE__
  // The second argument has no effect on this platform.
  EXPECT_EQ(default_activity_log("/Users/ann", "/elsewhere"),
            "/Users/ann/Library/Logs/BrenvoDrive/activity.log");
#else
  // The second argument replaces ".local/state" only when it is an absolute path; null and a
  // relative path both fall back to the home folder.
  EXPECT_EQ(default_activity_log("/home/ann", nullptr),
            "/home/ann/.local/state/BrenvoDrive/activity.log");
  EXPECT_EQ(default_activity_log("/home/ann", "/var/state"), "/var/state/BrenvoDrive/activity.log");
  EXPECT_EQ(default_activity_log("/home/ann", "relative"),
            "/home/ann/.local/state/BrenvoDrive/activity.log");
#endif
}

TEST(ConflictCopyName, TellsTheEnginesConflictCopiesFromOtherNames) {
  // The stamp has to stand before the last extension, or at the very end when there is none, as
  // for ".profile" and "notes.". A number may follow the time, but no other text, and the time
  // needs dots, not colons.
  static const struct {
    const char* name;
    bool copy;
  } cases[] = {
      {"Q1 summary (offline edit 2024-03-05 14.07.09).docx", true},
      {"archive.tar (offline edit 2024-03-05 14.07.09).gz", true},
      {".profile (offline edit 2024-03-05 14.07.09)", true},
      {"notes. (offline edit 2024-03-05 14.07.09)", true},
      {"a (offline edit 2024-03-05 14.07.09 2).txt", true},
      {"a (offline edit 2024-03-05 14.07.09).txt.bak", false},
      {"a (offline edit 2024-03-05).txt", false},
      {"a (offline edit 2024-03-05 14:07:09).txt", false},
      {"a (offline edit 2024-03-05 14.07.09) copy.txt", false},
      {"a (offline edit 2024-03-05 14.07.09 x).txt", false},
      {"plain.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_conflict_copy_name(c.name), c.copy) << c.name;
  // Names made by conflict_name() must be recognised in turn. The last one has 254 characters, so
  // the 35 of a stamp would take it past the 255 bytes that common file systems allow.
  for (const std::string& rel :
       std::vector<std::string>{"Reports/Q1 summary.docx", "archive.tar.gz", ".profile", "Makefile",
                                "notes.", std::string(250, 'n') + ".txt"}) {
    std::string copy = conflict_name(rel);
    // Without a "/" find_last_of() gives npos, and npos + 1 wraps to 0, so the whole name is
    // tested.
    EXPECT_TRUE(is_conflict_copy_name(copy.substr(copy.find_last_of('/') + 1))) << copy;
  }
}

TEST(ConflictCopies, FindsTheCopiesBelowAFolderButNotThroughLinksOrInTheTrash) {
  TempDir tmp;
  std::string root = tmp / "offline";
  const std::string stamp = " (offline edit 2024-03-05 14.07.09)";
  write_file(join(root, "a" + stamp + ".txt"), "1");
  write_file(join(root, "deep/er/b" + stamp), "2");
  write_file(join(root, "deep/plain.txt"), "3");
  // From here on nothing may be found: a copy in the trash, a temporary file, a file reached only
  // through a link, and a folder with a conflict copy's name.
  write_file(join(root, std::string(TRASH_DIR) + "/x/c" + stamp + ".txt"), "4");
  write_file(join(root, "deep/" + temporary_name("d" + stamp + ".txt")), "5");
  write_file(tmp / ("outside/e" + stamp + ".txt"), "6");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), join(root, "link").c_str()), 0);
  make_dirs(join(root, "folder" + stamp));

  ConflictCopies found = find_conflict_copies(root, 1000);
  EXPECT_TRUE(found.complete);
  EXPECT_EQ(found.paths, (std::vector<std::string>{"a" + stamp + ".txt", "deep/er/b" + stamp}));

  // The tree holds just two copies that count, yet with a bound of 2 the search must say that it
  // is incomplete.
  ConflictCopies bounded = find_conflict_copies(root, 2);
  EXPECT_FALSE(bounded.complete);
  EXPECT_LE(bounded.paths.size(), 2u);

  // A folder that doesn't exist gives an empty list, not an exception.
  ConflictCopies missing = find_conflict_copies(tmp / "no such folder", 1000);
  EXPECT_TRUE(missing.paths.empty());
}

}  // namespace
}  // namespace brenvo::test
