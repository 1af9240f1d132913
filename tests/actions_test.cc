// The file actions, called one at a time as a pass would call them.
#include <atomic>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "brenvo_sync/error.h"
#include "brenvo_sync/file_actions.h"
#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"

namespace brenvo::test {
namespace {

// Matches the shape of a stamp such as "2024-05-06 07.08.09": 10 characters of date, a space and 8
// of time, 19 in all, the length that the tests below cut out of a name. Only digits and
// separators are checked here, so month 99 would match; stamp_age checks the value. The tests use
// it with regex_match, which must cover the whole string.
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)");

/// Seconds between a stamp and the local clock now.
double stamp_age(const std::string& stamp) {
  std::tm local{};
  // Lets mktime work out whether daylight saving holds on that date, which strptime does not read
  // from the stamp. With the 0 left by the initialiser, a summer stamp would come out an hour off
  // and fail a check that allows five seconds.
  local.tm_isdst = -1;
  EXPECT_NE(::strptime(stamp.c_str(), "%Y-%m-%d %H.%M.%S", &local), nullptr) << stamp;
  // Positive for a stamp in the past, negative for one in the future.
  return std::difftime(std::time(nullptr), std::mktime(&local));
}

// The suffix starts at the last dot of the last path component, unless that dot is the component's
// first or last character. "archive.tar.gz" thus becomes "archive.tar (offline edit <stamp>).gz",
// while ".profile" and "notes." get the stamp at their end, and a dot in a folder name, as in
// "v1.2/Makefile", plays no part.
TEST(ConflictName, StampsTheStemAndKeepsTheLastSuffixAndTheFolder) {
  static const struct {
    const char* rel;
    const char* stem;
    const char* suffix;
  } cases[] = {
      {"Reports/Q1 summary.docx", "Reports/Q1 summary", ".docx"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".profile", ".profile", ""},
      {".config.json", ".config", ".json"},
      {"Makefile", "Makefile", ""},
      {"notes.", "notes.", ""},
      {"v1.2/Makefile", "v1.2/Makefile", ""},
      {"a.b/.hidden", "a.b/.hidden", ""},
      {"dir.x/file.txt", "dir.x/file", ".txt"},
      {"a/b/c/\xc3\xa9t\xc3\xa9.pdf", "a/b/c/\xc3\xa9t\xc3\xa9", ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string name = conflict_name(c.rel);
    std::string head = std::string(c.stem) + " (offline edit ";
    std::string tail = std::string(")") + c.suffix;
    // This has to stop the test on failure: the substr calls below count from both ends of the
    // name, and on a name shorter than the tail the subtraction would wrap round and substr would
    // throw.
    ASSERT_EQ(name.size(), head.size() + 19 + tail.size()) << name;
    EXPECT_EQ(name.substr(0, head.size()), head);
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    std::string stamp = name.substr(head.size(), 19);
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
    // The five seconds cover the time between making the name and checking it, and the absolute
    // value refuses a stamp too far ahead as well as one too old.
    EXPECT_LE(std::abs(stamp_age(stamp)), 5.0) << "the stamp is the local time now";
  }
}

// A conflict copy's name must fit in the 255 bytes a file system holds, or
// the offline edit it keeps would be lost: the stem gives way, cut on a
// character boundary, and a "suffix" too long for any stem is cut with it.
TEST(ConflictName, CutsTheStemOfALongNameOnACharacterBoundary) {
  std::string wide, wide_kept;
  for (int i = 0; i < 84; ++i) wide += "\xe6\x97\xa5";  // 252 bytes, three per character
  for (int i = 0; i < 72; ++i) wide_kept += "\xe6\x97\xa5";
  // The fixed part takes 15 bytes for " (offline edit ", 19 for the stamp and 1 for ")", which
  // leaves 255 - 35 = 220 for stem and suffix. With ".txt" the stem keeps 216. In the last row the
  // part after the dot takes 251 bytes with its dot, more than 220, so the whole name is cut as
  // one stem: "a." and 218 letters. Folders do not count towards the limit.
  const struct {
    std::string rel;
    std::string stem;
    std::string suffix;
  } cases[] = {
      {std::string(220, 'a'), std::string(220, 'a'), ""},  // fits exactly
      {"x/" + std::string(255, 'a'), "x/" + std::string(220, 'a'), ""},
      {std::string(240, 'm') + ".txt", std::string(216, 'm'), ".txt"},
      {"Docs/" + wide + ".md", "Docs/" + wide_kept, ".md"},  // 217 bytes left: 72 characters
      {"a." + std::string(250, 's'), "a." + std::string(218, 's'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.size());
    std::string name = conflict_name(c.rel);
    std::string head = c.stem + " (offline edit ";
    std::string tail = ")" + c.suffix;
    ASSERT_EQ(name.size(), head.size() + 19 + tail.size()) << name;
    EXPECT_EQ(name.substr(0, head.size()), head);
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    // Measures the last component only. Without a "/" find_last_of gives npos, and the unsigned
    // arithmetic wraps round to the full length of the name, which is right for a file at the
    // root.
    EXPECT_LE(name.size() - name.find_last_of('/') - 1, 255u);
  }
}

// Lets a test call one action directly: it writes files into the two trees, calls the action
// through file_actions() and checks both the trees and the returned Change. A test that moves a
// root or respells its path calls start() again afterwards, before it uses the actions.
class ActionsTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    start();
  }

  /// Names of leftover temporary copies anywhere in either tree.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // The paths come back relative to their root, so the result does not tell which of the two
    // trees holds a leftover.
    for (const std::string& root : {server, offline})
      for (const std::string& path : files_below(root))
        if (path.find(TMP_PREFIX) != std::string::npos) out.push_back(path);
    return out;
  }
};

TEST_F(ActionsTest, CopyCreatesFoldersAndCarriesContentTimesAndMode) {
  // Besides plain permissions the list has a read-only file, set-user-ID with set-group-ID, and
  // the sticky bit. That is why the check below masks with 07777; 0777 would hide the loss of
  // those extra bits.
  static const mode_t modes[] = {0644, 0400, 0751, 06755, 01600};
  // The two times differ, so a copy that swapped them would fail. They lie 1,111,111,110 ns apart,
  // which is no whole number of microseconds, so a copy that rounded to microseconds would change
  // at least one of them, whatever the value of old.
  const int64_t atime = old + 123456789, mtime = old - 987654321;
  int row = 0;
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const std::string rel = "new/deeper/file" + std::to_string(row++);
    std::string src = off(rel);
    std::string dst = srv(rel);
    write_file(src, "content " + std::to_string(mode));
    // The order matters: a file of mode 0400 could not be opened for writing by an ordinary user,
    // writing can clear the set-user-ID bit, and writing moves the modification time. So content
    // comes first, then mode, then times.
    ASSERT_EQ(::chmod(src.c_str(), mode), 0);
    set_times(src, atime, mtime);
    EXPECT_EQ(file_actions().push(rel).count, 1);
    struct stat st = stat_of(dst);  // before reading it moves the access time
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(to_ns(st.st_mtim), mtime);
    EXPECT_EQ(to_ns(st.st_atim), atime);
    EXPECT_EQ(read_file(dst), read_file(src));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ActionsTest, CopyReplacesTheDestinationAndLeavesOtherCopiesInProgressAlone) {
  // Another computer's copies to the same file, under their own names: one
  // from an earlier version of the program, one of today's.
  write_file(off("a.txt"), "new version");
  write_file(srv("a.txt"), "old");
  std::vector<std::string> theirs = {temporary_name("a.txt"),
                                     temporary_name("a.txt", new_writer_mark())};
  // Both lists are sorted before they are compared, since the order in which a folder is read is
  // not what this test is about. Equality shows two things at once: the other computer's copies
  // survive, and the push leaves none of its own.
  std::sort(theirs.begin(), theirs.end());
  for (const std::string& name : theirs) write_file(srv(name), "half of another computer's copy");
  EXPECT_EQ(file_actions().push("a.txt").count, 1);
  EXPECT_EQ(read_file(srv("a.txt")), "new version");
  std::vector<std::string> left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, theirs);
  for (const std::string& name : theirs)
    EXPECT_EQ(read_file(srv(name)), "half of another computer's copy");
}

TEST_F(ActionsTest, ACopyNeverReplacesAVersionPutInPlaceAfterThePassLooked) {
  // Another computer, or a program offline, saves a version between the
  // pass's look and the copy: it stays, and the path waits for a later pass.
  for (bool push : {true, false}) {
    // In the "-edit" rows the destination exists when the pass looks and is then changed; in the
    // "-new" rows it does not exist yet and appears afterwards. Both must count as a change.
    for (bool seen_one : {true, false}) {
      const std::string rel = std::string(push ? "up" : "down") + (seen_one ? "-edit" : "-new");
      SCOPED_TRACE(rel);
      const std::string source = push ? off(rel) : srv(rel);
      const std::string destination = push ? srv(rel) : off(rel);
      write_file(source, "the version to copy", old);
      if (seen_one) write_file(destination, "the version the pass saw", old - kSecond);
      // Must be taken between the two writes to the destination: it holds the older version, or
      // its absence, and the next write makes that out of date. Taken after that write, it would
      // agree with the file and the copy would be allowed.
      const Seen seen = file_actions().seen_now(rel);
      write_file(destination, "saved meanwhile", old + kSecond);

      EXPECT_THROW(push ? file_actions().push(rel, seen) : file_actions().pull(rel, seen),
                   FileChanged);
      EXPECT_EQ(read_file(destination), "saved meanwhile");
      EXPECT_EQ(read_file(source), "the version to copy");
      EXPECT_TRUE(leftovers().empty());
    }
  }
}

TEST_F(ActionsTest, FailedCopyLeavesTheDestinationAndNoTemporary) {
  write_file(off("a.txt"), "source");
  // Makes "a.txt" a folder with a file in it on the server, which a plain file cannot replace. The
  // push therefore fails whatever the user's rights, even for root, whom a read-only folder would
  // not stop.
  write_file(srv("a.txt/inside.txt"), "a folder stands at the destination");
  EXPECT_THROW(file_actions().push("a.txt"), SystemError);
  EXPECT_EQ(read_file(srv("a.txt/inside.txt")), "a folder stands at the destination");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ActionsTest, CopyOfAMissingSourceDoesNothing) {
  // Neither the source nor its parent folders exist in either tree, so a push that made the
  // destination's folders before looking at the source would leave "new" behind on the server.
  EXPECT_THROW(file_actions().push("new/folder/missing.txt"), SystemError);
  EXPECT_FALSE(exists(srv("new"))) << "no folder is made for a copy that cannot start";
}

/// Keeps changing a file's modification time from another thread, so that
/// any copy of it sees it change while it runs.
class Toucher {
 public:
  // Returns only after 100 touches, so the thread is surely running when the test starts its copy.
  // The descriptor stays open for the whole life of the object, and the thread starts in the body,
  // once all the members it uses have been initialised.
  explicit Toucher(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY)) {
    thread_ = std::thread([this] {
      for (int64_t i = 1; !stop_; ++i) {
        // The access time is left alone. The modification time is set about a day back, and the
        // rising i keeps successive values apart even when two readings of the clock are equal.
        struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(now_ns() - kDay + i)};
        ::futimens(fd_, times);
        ++touches_;
      }
    });
    while (touches_ < 100) std::this_thread::yield();
  }
  // The thread has to be joined before the descriptor is closed, or it could call futimens on a
  // number that has since been given to another file.
  ~Toucher() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> touches_{0};
  std::thread thread_;
};

TEST_F(ActionsTest, SourceChangingDuringTheCopyLeavesDestinationAndEntryAlone) {
  synced("big.bin", "synced version", old);
  // 8 << 20 is 8,388,608 bytes, enough to make the content copy last a while and so give a touch a
  // good chance of falling within it.
  write_file(off("big.bin"), std::string(8 << 20, 'x'), old + kSecond);
  bool untouched_seen = false;
  // A copy that runs between two touches is stable, and one touched only
  // after its last check may still land; try until a touch falls within the
  // content copy, which must leave the destination as it was.
  for (int attempt = 0; attempt < 50 && !untouched_seen; ++attempt) {
    // An earlier attempt may have landed and replaced the file, so each attempt starts again from
    // the synced version.
    write_file(srv("big.bin"), "synced version", old);
    Toucher toucher(off("big.bin"));
    // Declared outside the try block so that it stays empty when the push throws; recorded() then
    // finds no entry, just as for a copy that landed but was not recorded.
    Change change;
    try {
      change = file_actions().push("big.bin");
      EXPECT_EQ(change.count, 1);
    } catch (const FileChanged&) {
      // Changed before or while it was read: the push failed the path.
    }
    if (ActionsForTest::recorded(change, "big.bin")) continue;  // stable: recorded
    EXPECT_TRUE(leftovers().empty());
    // A push without an entry either failed or landed just before a touch. The destination's
    // content tells the two apart, and only the untouched one ends the loop.
    untouched_seen = read_file(srv("big.bin")) == "synced version";
  }
  EXPECT_TRUE(untouched_seen) << "every unstable copy replaced its destination";
}

TEST_F(ActionsTest, PushAndPullMakeFoldersAndRecordBothSides) {
  write_file(off("up/deep/a.txt"), "offline", old);
  write_file(srv("down/deep/b.txt"), "server", old);
  const Change pushed = file_actions().push("up/deep/a.txt");
  const Change pulled = file_actions().pull("down/deep/b.txt");
  EXPECT_EQ(pushed.count, 1);
  EXPECT_EQ(pulled.count, 1);
  EXPECT_EQ(read_file(srv("up/deep/a.txt")), "offline");
  EXPECT_EQ(read_file(off("down/deep/b.txt")), "server");
  for (const auto& [rel, change] :
       {std::pair{"up/deep/a.txt", &pushed}, std::pair{"down/deep/b.txt", &pulled}}) {
    SCOPED_TRACE(rel);
    // The entry comes from the returned Change and is compared with one built from the files as
    // they now stand.
    EXPECT_EQ(ActionsForTest::recorded(*change, rel), current_entry(rel));
    EXPECT_EQ(current_entry(rel).local, current_entry(rel).remote);
  }
}

TEST_F(ActionsTest, ConflictKeepsBothVersionsUnderTheCopysNameOnBothSides) {
  // Both versions are 12 bytes long, so sizes alone would not tell them apart; the contents and
  // times do.
  write_file(off("dir/sub/report.docx"), "offline edit", old);
  write_file(srv("dir/sub/report.docx"), "server edit!", old + kSecond);
  const Change change = file_actions().conflict("dir/sub/report.docx");
  EXPECT_EQ(change.count, 2);

  std::vector<std::string> names = list_dir(off("dir/sub"));
  ASSERT_EQ(names.size(), 2u);
  // Picks the name that is not the original, whichever order the listing has.
  std::string copy = names[0] == "report.docx" ? names[1] : names[0];
  std::smatch match;
  const std::regex pattern(R"(report \(offline edit (.{19})\)\.docx)");
  ASSERT_TRUE(std::regex_match(copy, match, pattern)) << copy;
  EXPECT_TRUE(std::regex_match(match[1].str(), kStamp));
  std::string copy_rel = "dir/sub/" + copy;
  EXPECT_EQ(change.conflict_copy, copy_rel);
  EXPECT_EQ(read_file(off("dir/sub/report.docx")), "server edit!");
  EXPECT_EQ(read_file(srv("dir/sub/report.docx")), "server edit!");
  EXPECT_EQ(read_file(off(copy_rel)), "offline edit");
  EXPECT_EQ(read_file(srv(copy_rel)), "offline edit");
  for (const std::string& rel : {std::string("dir/sub/report.docx"), copy_rel}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ActionsForTest::recorded(change, rel), current_entry(rel));
  }

  // Same size and same time, no suffix and no folder: conflict() still keeps both versions, as it
  // leaves the question of whether they differ to its caller.
  write_file(off("x"), "1", old);
  write_file(srv("x"), "2", old);
  const Change second = file_actions().conflict("x");
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(read_file(off(second.conflict_copy)), "1");
  EXPECT_EQ(read_file(srv(second.conflict_copy)), "1");
}

TEST_F(ActionsTest, AConflictCopyNeverReplacesAnotherComputersCopyOfTheSameSecond) {
  // Another computer made a conflict copy of the same file in this second
  // (and, lest the clock turn over meanwhile, in the next).
  write_file(off("report.txt"), "this computer's edit", old);
  write_file(srv("report.txt"), "the server's edit", old + kSecond);
  std::set<std::string> theirs;
  for (int64_t ahead : {int64_t{0}, kSecond})
    theirs.insert("report (offline edit " + conflict_stamp(now_ns() + ahead) + ").txt");
  for (const std::string& name : theirs) write_file(srv(name), "the other computer's edit", old);

  // The pass chooses the copy's name from its listings and both trees.
  sync();
  EXPECT_EQ(last.conflicts_made, 1);
  EXPECT_EQ(last.errors, std::vector<std::string>{});

  // The name chosen for this computer's copy is not known beforehand, so it is found by
  // elimination: neither a planted name nor the original. A count of 1 shows that exactly one copy
  // was made.
  int ours = 0;
  for (const std::string& name : list_dir(server)) {
    if (theirs.count(name)) {
      EXPECT_EQ(read_file(srv(name)), "the other computer's edit") << name;
    } else if (name != "report.txt") {
      EXPECT_EQ(read_file(srv(name)), "this computer's edit") << name;
      EXPECT_EQ(read_file(off(name)), "this computer's edit") << name;
      ++ours;
    }
  }
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(read_file(srv("report.txt")), "the server's edit");
}

TEST_F(ActionsTest, EvictNeedsTheFileAndDeleteLocalDoesNot) {
  synced("a/b/evicted.txt", "e", old);
  synced("c/d/deleted.txt", "d", old);
  synced("e/f/gone.txt", "g", old);
  synced("h/missing.txt", "m", old);

  // Evicting removes the offline file and then the folders b and a, which it leaves empty. The
  // path is listed in forgotten, so the Change tells which entry is to go.
  const Change evicted = file_actions().evict("a/b/evicted.txt");
  EXPECT_EQ(evicted.count, 1);
  EXPECT_FALSE(exists(off("a")));
  EXPECT_EQ(evicted.forgotten, std::vector<std::string>{"a/b/evicted.txt"});
  EXPECT_EQ(read_file(srv("a/b/evicted.txt")), "e") << "the server keeps its copy";

  ASSERT_EQ(::unlink(off("h/missing.txt").c_str()), 0);
  // A failed eviction changes nothing, and so keeps its entry.
  EXPECT_THROW(file_actions().evict("h/missing.txt"), SystemError);

  EXPECT_EQ(file_actions().delete_local("c/d/deleted.txt").count, 1);
  EXPECT_FALSE(exists(off("c")));
  // With the file already gone, delete_local has reached its goal and still counts 1, prunes and
  // forgets, where evict threw for the same state.
  ASSERT_EQ(::unlink(off("e/f/gone.txt").c_str()), 0);
  const Change gone = file_actions().delete_local("e/f/gone.txt");
  EXPECT_EQ(gone.count, 1);
  EXPECT_FALSE(exists(off("e"))) << "pruned although the file was already gone";
  EXPECT_EQ(gone.forgotten, std::vector<std::string>{"e/f/gone.txt"});
  EXPECT_TRUE(is_dir(offline));
}

TEST_F(ActionsTest, TrashMovesServerFilesIntoOneStampFolderPerSecond) {
  // Two moves in one second share one stamp; try again if a second boundary fell between them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Clears the stamp folders of an earlier attempt, which would otherwise be counted below and
    // make every later attempt fail too.
    remove_tree(srv(TRASH_DIR));
    synced("Reports/budget.xlsx", "first", old);
    synced("other.txt", "other", old);
    EXPECT_EQ(file_actions().trash("Reports/budget.xlsx").count, 1);
    const Change other = file_actions().trash("other.txt");
    EXPECT_EQ(other.count, 1);
    // Puts a new file at a path already trashed, so that two moves within one second aim at the
    // same place in the trash. The later one wins, as the "second" read below shows.
    synced("Reports/budget.xlsx", "second", old);
    EXPECT_EQ(file_actions().trash("Reports/budget.xlsx").count, 1);
    std::vector<std::string> stamps = list_dir(srv(TRASH_DIR));
    if (stamps.size() != 1) continue;
    EXPECT_TRUE(std::regex_match(stamps[0], kStamp)) << stamps[0];
    std::string stamp_dir = srv(TRASH_DIR) + "/" + stamps[0];
    EXPECT_EQ(files_below(stamp_dir),
              (std::vector<std::string>{"Reports/budget.xlsx", "other.txt"}));
    EXPECT_EQ(read_file(stamp_dir + "/Reports/budget.xlsx"), "second");
    EXPECT_TRUE(is_dir(srv("Reports"))) << "folders the move empties stay";
    EXPECT_FALSE(exists(srv("other.txt")));
    EXPECT_EQ(other.forgotten, std::vector<std::string>{"other.txt"});
    return;
  }
  ADD_FAILURE() << "never got three moves within one second";
}

TEST_F(ActionsTest, TrashOfAVanishedServerFileOnlyForgetsIt) {
  synced("gone.txt", "g", old);
  ASSERT_EQ(::unlink(srv("gone.txt").c_str()), 0);
  // The missing file counts as moved, and no trash folder is made for it, so the trash gets no
  // empty stamp folders.
  const Change change = file_actions().trash("gone.txt");
  EXPECT_EQ(change.count, 1);
  EXPECT_EQ(change.forgotten, std::vector<std::string>{"gone.txt"});
  EXPECT_FALSE(exists(srv(TRASH_DIR)));
}

TEST_F(ActionsTest, SameContentComparesSizesAndEveryByte) {
  // 600 * 1024 is 614,400 bytes. The variants differ from it in one byte, at offset 614,399 or
  // 307,200, so a comparison that stopped early would call them equal.
  const std::string big(600 * 1024, 'z');
  std::string big_late = big;
  big_late[big.size() - 1] = 'y';
  std::string big_mid = big;
  big_mid[300 * 1024] = 'y';
  const struct {
    const char* what;
    std::string offline, server;
    bool same;
  } cases[] = {
      {"equal", "same bytes", "same bytes", true},
      {"last byte differs", "abcd", "abce", false},
      {"sizes differ", "abc", "abcd", false},
      {"both empty", "", "", true},
      {"large and equal", big, big, true},
      {"large, last byte differs", big, big_late, false},
      {"large, differs past the first chunk", big, big_mid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(off("f"), c.offline, old);
    // The times always differ by a second, even in the rows expected to be equal, so the answer
    // has to come from the contents.
    write_file(srv("f"), c.server, old + kSecond);
    EXPECT_EQ(file_actions().same_content("f"), c.same);
  }
  // A file that cannot be read raises an error instead of answering false, so a caller cannot
  // mistake it for a difference.
  EXPECT_THROW(file_actions().same_content("missing"), SystemError);
}

TEST_F(ActionsTest, PruneRemovesOnlyTheFoldersLeftEmpty) {
  // Any entry keeps a folder, even an empty hidden file. The walk goes upwards: it removes c, then
  // b, and stops at a.
  write_file(off("a/.DS_Store"), "");
  make_dirs(off("a/b/c"));
  file_actions().prune("a/b/c/file.txt");
  EXPECT_FALSE(exists(off("a/b")));
  EXPECT_TRUE(exists(off("a/.DS_Store")));

  make_dirs(off("p/q"));  // the file's own folder r is gone; the walk stops there
  file_actions().prune("p/q/r/file.txt");
  EXPECT_TRUE(is_dir(off("p/q")));

  // A temporary copy counts as content too, so prune neither deletes it nor removes its folder.
  write_file(off("t/u/" + temporary_name("x")), "leftover");
  file_actions().prune("t/u/x");
  EXPECT_TRUE(exists(off("t/u/" + temporary_name("x"))));

  remove_tree(offline);
  make_dirs(offline);
  file_actions().prune("file.txt");
  EXPECT_TRUE(is_dir(offline)) << "the offline folder itself always stays";
}

TEST_F(ActionsTest, OfflineFolderNamedWithATrailingSlashIsPrunedAlike) {
  relocate("slash");
  // The slash is added before start(), so the actions get the root in this form. Pruning must
  // still recognise the root and stop there: after both removals the offline folder is empty, and
  // a walk that missed it would delete it as well.
  offline += "/";
  start();
  synced("a/b/evicted.txt", "e", old);
  synced("c/deleted.txt", "d", old);
  EXPECT_EQ(file_actions().evict("a/b/evicted.txt").count, 1);
  EXPECT_EQ(file_actions().delete_local("c/deleted.txt").count, 1);
  EXPECT_TRUE(list_dir(offline).empty());
  EXPECT_TRUE(is_dir(offline));
}

TEST_F(ActionsTest, ActionsNeverWorkThroughALinkBelowARoot) {
  struct Case {
    const char* what;
    // Names the tree that gets the link, which is the one the action writes to or removes from:
    // the server for push and trash, the offline folder for the rest.
    bool link_on_server;
    std::function<void(ActionsForTest&)> act;
  };
  const Case cases[] = {
      {"push", true, [](ActionsForTest& a) { a.push("link/x.txt"); }},
      {"pull", false, [](ActionsForTest& a) { a.pull("link/x.txt"); }},
      {"evict", false, [](ActionsForTest& a) { a.evict("link/x.txt"); }},
      {"delete", false, [](ActionsForTest& a) { a.delete_local("link/x.txt"); }},
      {"trash", true, [](ActionsForTest& a) { a.trash("link/x.txt"); }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets trees of its own, so the link made for one row does not stand in the way of
    // the next.
    relocate("row" + std::to_string(row++));
    start();
    std::string outside = tmp / ("outside" + std::to_string(row));
    write_file(outside + "/x.txt", "outside the tree", old);
    // The other side holds a real file, so the action has something to do.
    write_file(c.link_on_server ? off("link/x.txt") : srv("link/x.txt"), "in the tree", old);
    std::string link = c.link_on_server ? srv("link") : off("link");
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    try {
      // Kept in a named variable because act takes a non-const reference, which cannot bind to a
      // temporary.
      ActionsForTest actions_on_trees = file_actions();
      c.act(actions_on_trees);
      ADD_FAILURE() << "went through the link";
    } catch (const SystemError& error) {
      EXPECT_EQ(error.description(), "Symbolic link in the path, not followed");
    }
    // The list shows that nothing was added to or taken from the folder behind the link, and the
    // next check that its file was not overwritten.
    EXPECT_EQ(files_below(outside), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(read_file(outside + "/x.txt"), "outside the tree");
  }
}

TEST_F(ActionsTest, RootsThatAreLinksAreUsedThroughTheLink) {
  std::string real_server = tmp / "real-server", real_offline = tmp / "real-offline";
  make_dirs(real_server);
  make_dirs(real_offline);
  relocate("linked");
  // symlink fails when its path already exists, so the server folder has to go before a link can
  // take its place.
  remove_tree(server);
  ASSERT_EQ(::symlink(real_server.c_str(), server.c_str()), 0);
  ASSERT_EQ(::symlink(real_offline.c_str(), offline.c_str()), 0);
  start();
  write_file(real_offline + "/up/a.txt", "a", old);
  write_file(real_server + "/down/b.txt", "b", old);
  EXPECT_EQ(file_actions().push("up/a.txt").count, 1);
  EXPECT_EQ(file_actions().pull("down/b.txt").count, 1);
  EXPECT_EQ(read_file(real_server + "/up/a.txt"), "a");
  EXPECT_EQ(read_file(real_offline + "/down/b.txt"), "b");
  // Deletes and prunes through the linked root: "down" disappears from the real folder behind it.
  EXPECT_EQ(file_actions().delete_local("down/b.txt").count, 1);
  EXPECT_FALSE(exists(real_offline + "/down"));
}

}  // namespace
}  // namespace brenvo::test
