// The sync pass: the decision table, its guards and the safety of each step.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "brenvo_sync/decision.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/kept_folders.h"
#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"
#include "permissions_apply.h"

#ifdef __linux__
/// When set, runs once as the engine next copies file content: a program of
/// the user's saving the source at that very moment.
static std::function<void()> g_on_copy;

// Stands in for the C library's function in this test program, where the
// engine's calls reach it.
extern "C" ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset,
                                   size_t length, unsigned int flags) {
  // The exchange empties the hook before the act runs, so it fires for one copy only, and a copy
  // made by the act itself finds no hook and cannot recurse. The act finishes before the kernel
  // copies a byte, which puts the user's save between the engine's look at the source and the
  // reading of its content.
  if (std::function<void()> act = std::exchange(g_on_copy, nullptr)) act();
  // Goes to the kernel by number, because calling copy_file_range by its name here would come
  // straight back into this function and never end.
  return ::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
}

/// When set, runs once as the engine next creates a folder: a program of
/// the user's acting at that very moment.
static std::function<void()> g_on_mkdirat;

// Calls by this name in the test program land here too, open_below's among them, not just the
// engine's. A test therefore sets g_on_mkdirat right before the pass it is meant for, after its
// own folders are made.
extern "C" int mkdirat(int dir_fd, const char* path, mode_t mode) {
  // The act writes a file and may need a folder for it; with the hook already emptied, such a
  // nested call goes straight to the kernel instead of running the act again.
  if (std::function<void()> act = std::exchange(g_on_mkdirat, nullptr)) act();
  return static_cast<int>(::syscall(SYS_mkdirat, dir_fd, path, mode));
}
#endif

namespace brenvo::test {
namespace {

// Each test lays out files on both sides with fixture helpers, calls sync() and compares the
// files, the reported actions, the report in `last` and the state. These helpers look at what a
// pass leaves behind: the copy it named itself, the entry the engine holds in memory, and the
// paths in the state it saved.
class PassTest : public EngineTest {
 public:
  /// The one file below `dir` whose name is not `name`: a conflict copy.
  std::string other_than(const std::string& dir, const std::string& name) {
    // The engine stamps the conflict copy's name with the clock, so a test cannot spell it out; it
    // is found as the name that is not the expected one. Two names are required, or the one
    // returned might be a leftover rather than the copy.
    std::vector<std::string> names = list_dir(dir);
    EXPECT_EQ(names.size(), 2u) << dir;
    for (const std::string& n : names)
      if (n != name) return n;
    // Reached when the folder is empty or holds nothing but `name`; the count above has then
    // already failed the test, and the empty name only lets it run on.
    return {};
  }

  std::optional<StateEntry> entry(const std::string& rel) const {
    // Hands out a copy instead of the pointer into the engine's state, so that an entry taken
    // before a pass can still be compared after the pass has changed or dropped the original.
    const StateEntry* found = engine->state().find(rel);
    return found ? std::optional<StateEntry>(*found) : std::nullopt;
  }

  std::vector<std::string> paths_in_saved_state() const {
    std::vector<std::string> out;
    // The views point into the state being walked, so each path is copied into a string that
    // outlives it. The order is that of the walk, which tests comparing whole lists rely on.
    saved_state().for_each(
        [&](std::string_view path, const StateEntry&) { out.emplace_back(path); });
    return out;
  }
};

// What one side holds when the pass begins. kBase means untouched since the last sync, so it makes
// sense only in rows that have an entry; kEdited is a new content with a new date, with or without
// an entry.
enum class Side { kAbsent, kBase, kEdited };
// What the state must hold for the path afterwards: no entry, the very entry from before the pass,
// or one that matches both files as they now stand.
enum class After { kNone, kKept, kCurrent };

const char kBase[] = "base";
const char kOfflineEdit[] = "offline edit";
// The exclamation mark makes this exactly as long as kOfflineEdit, 12 bytes each. The size
// therefore cannot tell the two edits apart, and a conflict has to be found from the content.
const char kServerEdit[] = "server edit!";
const char kTwin[] = "twin edit";

// Calls the decision alone, without files or an engine, so the table can be checked for
// combinations that a real pass would pass through only briefly, such as kCompare, which comes
// before the contents have been read.
TEST(Decide, EveryRowOfTheTableFromWhatThePassSaw) {
  // The sizes are those of the contents used below, 4 for the base and 12 for either edit. The two
  // edits differ only in their times, so nothing in the signatures says whether the contents are
  // equal.
  const Signature base{100, 4}, offline_edit{200, 12}, server_edit{300, 12};
  const StateEntry entry{base, base};
  // Contents not compared yet. Where both sides changed, this yields kCompare, and asking again
  // with the answer gives kRecord for equal contents or kConflict for different ones, as the two
  // entries of row 12 and the one of row 13 show.
  const std::optional<bool> unknown;
  // A row of the table can appear more than once, with `recent` or `same_content` varied, to show
  // that the value does not matter there. Row 3, for example, pushes a new offline file whether or
  // not it is recent, while rows 4 and 5 pull or leave a server file on that flag alone.
  static const struct {
    int row;
    bool has_entry;
    std::optional<Signature> offline, server;
    bool recent;
    std::optional<bool> same_content;
    Action action;
  } cases[] = {
      {1, false, offline_edit, server_edit, false, unknown, Action::kCompare},
      {1, false, offline_edit, server_edit, false, true, Action::kRecord},
      {2, false, offline_edit, server_edit, true, false, Action::kConflict},
      {3, false, offline_edit, std::nullopt, false, unknown, Action::kPush},
      {3, false, offline_edit, std::nullopt, true, unknown, Action::kPush},
      {4, false, std::nullopt, server_edit, true, unknown, Action::kPull},
      {5, false, std::nullopt, server_edit, false, unknown, Action::kNone},
      {6, true, base, base, true, unknown, Action::kNone},
      {7, true, base, base, false, unknown, Action::kEvict},
      {8, true, offline_edit, base, false, unknown, Action::kPush},
      {9, true, std::nullopt, base, true, unknown, Action::kTrashRemote},
      {10, true, base, server_edit, false, unknown, Action::kPull},
      {11, true, base, std::nullopt, true, unknown, Action::kDeleteLocal},
      {12, true, offline_edit, server_edit, true, unknown, Action::kCompare},
      {12, true, offline_edit, server_edit, false, true, Action::kRecord},
      {13, true, offline_edit, server_edit, true, false, Action::kConflict},
      {14, true, offline_edit, std::nullopt, false, unknown, Action::kPush},
      {15, true, std::nullopt, server_edit, false, unknown, Action::kPull},
      {16, true, std::nullopt, std::nullopt, true, unknown, Action::kForget},
      // Only presence counts without an entry: equal signatures decide nothing.
      {1, false, base, base, true, unknown, Action::kCompare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    // A null pointer stands for a side without the file, or for a path without an entry; the
    // optionals are turned into pointers only for the length of the call.
    EXPECT_EQ(decide(c.offline ? &*c.offline : nullptr, c.server ? &*c.server : nullptr,
                     c.has_entry ? &entry : nullptr, c.recent, c.same_content),
              c.action);
  }
}

TEST(Settled, AgainstTheClockOfThePass) {
  // A fixed clock makes the boundaries exact to the nanosecond. With a settle time of 2 seconds, a
  // file dated 998 s is still too fresh, and one dated a single nanosecond earlier is settled.
  const int64_t now = 1'000 * kSecond;
  static const struct {
    const char* what;
    std::optional<int64_t> mtime;
    bool settled;
  } cases[] = {
      {"an absent side", std::nullopt, true},
      {"older than the settle time", now - 2 * kSecond - 1, true},
      {"exactly the settle time old", now - 2 * kSecond, false},
      {"a second old", now - kSecond, false},
      {"a little ahead of the clock", now + kMinute, false},
      {"far ahead of the clock: a wrong clock", now + kHour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Signature> sig;
    if (c.mtime) sig = Signature{*c.mtime, 1};
    // Time ahead of the clock works in two steps: a minute ahead counts as ordinary clock drift
    // and waits, while an hour ahead counts as a wrong clock and is settled. Without the second
    // step such a file would wait until the clock caught up with its date.
    EXPECT_EQ(settled(sig ? &*sig : nullptr, now, 2), c.settled);
  }
}

// Takes the table through real passes. For each row it builds the two sides and the entry, runs
// one pass, and checks the returned count, the reported action, both files, the entry in memory,
// any conflict copy, the trash and the saved state.
TEST_F(PassTest, DecisionTableRows) {
  static const struct {
    int row;
    bool entry;
    Side local, remote;
    bool recent;
    bool same;  // both sides hold equal edits
    const char* action;
    int adds;
    const char* local_after;  // nullptr: no offline file
    const char* remote_after;
    After after;
    bool conflict_copy;
    bool trashed;
  } rows[] = {
      {1, false, Side::kEdited, Side::kEdited, true, true, "record", 0, kTwin, kTwin,
       After::kCurrent, false, false},
      {2, false, Side::kEdited, Side::kEdited, true, false, "conflict", 2, kServerEdit, kServerEdit,
       After::kCurrent, true, false},
      {3, false, Side::kEdited, Side::kAbsent, false, false, "push", 1, kOfflineEdit, kOfflineEdit,
       After::kCurrent, false, false},
      {4, false, Side::kAbsent, Side::kEdited, true, false, "pull", 1, kServerEdit, kServerEdit,
       After::kCurrent, false, false},
      {5, false, Side::kAbsent, Side::kEdited, false, false, nullptr, 0, nullptr, kServerEdit,
       After::kNone, false, false},
      {6, true, Side::kBase, Side::kBase, true, false, nullptr, 0, kBase, kBase, After::kKept,
       false, false},
      {7, true, Side::kBase, Side::kBase, false, false, "evict", 1, nullptr, kBase, After::kNone,
       false, false},
      {8, true, Side::kEdited, Side::kBase, false, false, "push", 1, kOfflineEdit, kOfflineEdit,
       After::kCurrent, false, false},
      {9, true, Side::kAbsent, Side::kBase, true, false, "trash", 1, nullptr, nullptr, After::kNone,
       false, true},
      {10, true, Side::kBase, Side::kEdited, true, false, "pull", 1, kServerEdit, kServerEdit,
       After::kCurrent, false, false},
      {11, true, Side::kBase, Side::kAbsent, true, false, "delete", 1, nullptr, nullptr,
       After::kNone, false, false},
      {12, true, Side::kEdited, Side::kEdited, true, true, "record", 0, kTwin, kTwin,
       After::kCurrent, false, false},
      {13, true, Side::kEdited, Side::kEdited, true, false, "conflict", 2, kServerEdit, kServerEdit,
       After::kCurrent, true, false},
      {14, true, Side::kEdited, Side::kAbsent, false, false, "push", 1, kOfflineEdit, kOfflineEdit,
       After::kCurrent, false, false},
      {15, true, Side::kAbsent, Side::kEdited, true, false, "pull", 1, kServerEdit, kServerEdit,
       After::kCurrent, false, false},
      {16, true, Side::kAbsent, Side::kAbsent, true, false, "forget", 0, nullptr, nullptr,
       After::kNone, false, false},
  };
  const std::string rel = "docs/file.txt";
  for (const auto& r : rows) {
    SCOPED_TRACE("row " + std::to_string(r.row));
    // Folders and a state of its own for each row: the rows share one relative path, and a file or
    // entry left by one would change the decision of the next.
    relocate("row" + std::to_string(r.row));
    start();
    // A path leaves the recent set by being older than the recent days.
    const int64_t base_time = r.recent ? old : ancient;
    if (r.entry) synced(rel, kBase, base_time);
    // Taken before the edits below, because row 6 must leave exactly this entry in place.
    std::optional<StateEntry> before = entry(rel);
    if (r.local == Side::kAbsent) ::unlink(off(rel).c_str());
    if (r.local == Side::kEdited)
      write_file(off(rel), r.same ? kTwin : kOfflineEdit, base_time + kDay);
    if (r.remote == Side::kAbsent) ::unlink(srv(rel).c_str());
    // The server edit is dated a day after the offline one, even in the rows where both hold the
    // twin text. The signatures of the two sides thus differ in rows 1 and 12, and "record" can
    // only come from comparing the contents.
    if (r.remote == Side::kEdited)
      write_file(srv(rel), r.same ? kTwin : kServerEdit, base_time + 2 * kDay);

    // The pass returns how many file changes it made. A push, pull, eviction, deletion or move to
    // the trash counts one; a conflict counts two; "record" and "forget" touch only the state and
    // count nothing.
    EXPECT_EQ(sync(), r.adds);
    EXPECT_EQ(actions, r.action ? std::vector<std::string>{std::string(r.action) + " " + rel}
                                : std::vector<std::string>{});
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(last.errors.empty()) << last.errors.front();
    if (r.local_after)
      EXPECT_EQ(read_file(off(rel)), r.local_after);
    else
      EXPECT_FALSE(exists(off(rel)));
    if (r.remote_after)
      EXPECT_EQ(read_file(srv(rel)), r.remote_after);
    else
      EXPECT_FALSE(exists(srv(rel)));
    // Row 6 is the one that keeps its entry unchanged; wherever content moved or was found equal,
    // the entry has to be renewed, or the next pass would see the same difference again.
    switch (r.after) {
      case After::kNone:
        EXPECT_FALSE(entry(rel));
        break;
      case After::kKept:
        EXPECT_EQ(entry(rel), before);
        break;
      case After::kCurrent:
        EXPECT_EQ(entry(rel), current_entry(rel));
        break;
    }
    // In a conflict the server's version keeps the path on both sides, and the offline edit moves
    // to the stamped name, also on both sides and with its own entry. Neither version is lost, and
    // the copy is not taken for a new file by the next pass.
    if (r.conflict_copy) {
      std::string copy = "docs/" + other_than(off("docs"), "file.txt");
      EXPECT_EQ(read_file(off(copy)), kOfflineEdit);
      EXPECT_EQ(read_file(srv(copy)), kOfflineEdit);
      EXPECT_EQ(entry(copy), current_entry(copy));
      EXPECT_EQ(last.conflicts, 1);
    }
    EXPECT_EQ(trashed(), r.trashed ? std::vector<std::string>{rel} : std::vector<std::string>{});
    std::vector<std::string> saved = paths_in_saved_state();
    // Checks the state on disk as well as the one in memory, and that the path was not saved
    // twice: exactly one line if the engine holds an entry, none otherwise.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), rel), entry(rel) ? 1 : 0)
        << "the saved state agrees with the engine";
  }
}

TEST_F(PassTest, UnmountedDriveIsRefusedAndNothingChanges) {
  // With require_mount the server folder must be a mount point. The fixture's is a plain folder,
  // which is just what an unmounted drive leaves behind.
  start({.require_mount = true});
  write_file(off("new.txt"), "n", old);
  // Planted to tell a refused pass from one that ran: a refusal must leave the report as it was,
  // so this line has to be there still at the end.
  last.errors = {"a line of the pass before"};
  // The first round finds a plain folder, the second no folder at all, since the loop removes it
  // after the first refusal. Both must give the same message.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      sync();
      ADD_FAILURE() << "a plain folder is no mounted drive";
    } catch (const SyncRefused& refusal) {
      EXPECT_STREQ(refusal.what(), "The drive isn't mounted, so there's nothing to sync with.");
    }
    remove_tree(server);  // a missing folder is no mount point either
  }
  EXPECT_FALSE(exists(srv("new.txt")));
  EXPECT_FALSE(exists(state_file));
  EXPECT_EQ(last.errors, std::vector<std::string>{"a line of the pass before"});

  // The same waiting file goes up once the folder is back and no mount is demanded, which shows
  // that the refusals left nothing behind that blocks a later pass.
  make_dirs(server);
  start();
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(read_file(srv("new.txt")), "n");
}

TEST_F(PassTest, OverlappingFoldersAreRefusedBeforeAnythingIsTouched) {
  // Each row makes the folders in the fixture's temporary folder and
  // returns the server folder and the offline folder to give the engine.
  static const struct {
    const char* what;
    std::function<std::pair<std::string, std::string>(const std::string& row)> folders;
    const char* refusal;
  } cases[] = {
      {"the same folder",
       [](const std::string& row) {
         return std::pair{row + "/a", row + "/a"};
       },
       "the same folder"},
      {"the same folder spelled otherwise",
       [](const std::string& row) {
         return std::pair{row + "/a", row + "//a/./"};
       },
       "the same folder"},
      {"the same folder through a link",
       [](const std::string& row) {
         make_dirs(row + "/a");
         // The link's target is relative, so it leads to the "a" beside it in this row's folder.
         // Comparing the two paths as text would miss that they are one folder.
         EXPECT_EQ(::symlink("a", (row + "/link").c_str()), 0);
         return std::pair{row + "/a", row + "/link"};
       },
       "the same folder"},
      {"offline folder inside the server folder",
       [](const std::string& row) {
         return std::pair{row + "/a", row + "/a/offline"};
       },
       "is inside the server folder"},
      {"server folder inside the offline folder",
       [](const std::string& row) {
         return std::pair{row + "/a/server", row + "/a"};
       },
       "is inside the offline folder"},
      {"offline folder inside the server folder through a link",
       [](const std::string& row) {
         make_dirs(row + "/a");
         EXPECT_EQ(::symlink("a", (row + "/link").c_str()), 0);
         return std::pair{row + "/a", row + "/link/offline"};
       },
       "is inside the server folder"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string row_dir = tmp / ("row" + std::to_string(row++));
    // relocate takes a path below the temporary folder, hence the cut of its name and the slash
    // after it.
    relocate(row_dir.substr(tmp.path().size() + 1));
    // Replaces the two folders that relocate has just set, so this must come after it and before
    // start(), which gives them to the engine.
    std::tie(server, offline) = c.folders(row_dir);
    make_dirs(server);
    make_dirs(offline);
    // Two server files, one unused for long and one recent: a pass that went ahead would have had
    // something to pull, and the listing below would show it.
    write_file(srv("old.txt"), "not used lately", ancient);
    write_file(srv("recent.txt"), "recent", old);
    start();
    // Listed after start(), so that whatever the engine's creation may add is not blamed on the
    // pass.
    std::vector<std::string> before = files_below(row_dir);
    try {
      sync();
      ADD_FAILURE() << "the pass went ahead";
    } catch (const SyncRefused& refusal) {
      std::string message = refusal.what();
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      // The message has to name both folders as the user gave them, not as resolved, so that a
      // link or an odd spelling can be recognised in it.
      EXPECT_NE(message.find("server folder " + server), std::string::npos) << message;
      EXPECT_NE(message.find("offline folder " + offline), std::string::npos) << message;
    }
    EXPECT_EQ(files_below(row_dir), before);
    EXPECT_FALSE(exists(state_file));
  }
}

TEST_F(PassTest, EmptyServerIsRefusedOnlyWithMoreThanFiveEntries) {
  // Six entries and an empty server are refused; five are taken at their word. The guard is a
  // threshold, so both sides of it are tried.
  for (int entries : {6, 5}) {
    SCOPED_TRACE(entries);
    relocate("entries" + std::to_string(entries));
    start();
    for (int i = 0; i < entries; ++i) synced("f" + std::to_string(i), "x", old);
    // One of the files has an edit that exists only offline. In the round that goes ahead, the
    // server's deletion must not take it along.
    write_file(off("f0"), "edited offline", old + kSecond);
    internals().save();
    std::string saved = read_file(state_file);
    last.errors = {"a line of the pass before"};
    // Removed and made again: the server folder is there but holds nothing. It is an empty drive,
    // not an absent one, that this guard has to recognise.
    remove_tree(server);
    make_dirs(server);
    if (entries == 6) {
      try {
        sync();
        ADD_FAILURE() << "an empty server must not empty the offline folder";
      } catch (const SyncRefused& refusal) {
        EXPECT_STREQ(refusal.what(),
                     "The server drive looks empty, so sync was skipped to protect your offline "
                     "files.");
      }
      EXPECT_EQ(files_below(offline).size(), 6u);
      EXPECT_EQ(read_file(state_file), saved);
      EXPECT_EQ(last.errors, std::vector<std::string>{"a line of the pass before"});
    } else {
      // Of the five files gone from the server, f1 to f4 are deleted offline and the edited f0 is
      // pushed back: 4 + 1 = 5 changes. Four deletions also stay below the number from which a
      // pass holds them back.
      EXPECT_EQ(sync(), 5);
      EXPECT_EQ(files_below(offline), std::vector<std::string>{"f0"});
      EXPECT_EQ(files_below(server), std::vector<std::string>{"f0"});
      EXPECT_EQ(read_file(srv("f0")), "edited offline");
      // A pass that runs starts its report afresh, so the planted line is gone here although it
      // survives the refusal above.
      EXPECT_TRUE(last.errors.empty());
    }
  }
}

TEST_F(PassTest, PathsWaitUntilBothSidesSettle) {
  static const struct {
    const char* what;
    int settle_seconds;
    bool offline_side;
    int64_t offset;  // the edited side's time relative to now
    bool handled;
  } cases[] = {
      {"offline edited a second ago", 2, true, -kSecond, false},
      {"offline edited just under the settle time ago", 2, true, -kSecond * 3 / 2, false},
      {"offline edited just under a long settle time ago", 60, true, -59 * kSecond, false},
      {"offline edited just over a long settle time ago", 60, true, -61 * kSecond, true},
      {"offline edited ten seconds ago", 2, true, -10 * kSecond, true},
      {"server edited a second ago", 2, false, -kSecond, false},
      {"server clock a second ahead", 2, false, kSecond, false},
      {"server clock four minutes ahead", 2, false, 4 * kMinute, false},
      {"server clock a day ahead", 2, false, kDay, true},
      {"offline clock a day ahead", 2, true, kDay, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    start({.settle_seconds = c.settle_seconds});
    synced("f.txt", kBase, old);
    // The other side needs an action too, so a skipped path shows as untouched.
    std::string edited = c.offline_side ? off("f.txt") : srv("f.txt");
    // This side's file is removed, so a settled edit must be copied to it: a push if the edit is
    // offline, a pull if it is on the server. Either is one change, whichever side the row edits.
    std::string other = c.offline_side ? srv("f.txt") : off("f.txt");
    ::unlink(other.c_str());
    std::optional<StateEntry> before = entry("f.txt");
    // Dated against the clock at this moment. The rows near a limit keep at least half a second
    // from it, 1.5 s against 2 or 59 s and 61 s against 60, because the clock runs on between this
    // write and the pass.
    write_file(edited, "edited", now_ns() + c.offset);
    EXPECT_EQ(sync(), c.handled ? 1 : 0);
    // A path that waits is counted as settling and is not an error. Its entry stays untouched, so
    // the next pass finds the same situation and decides then.
    EXPECT_EQ(last.settling, c.handled ? 0 : 1);
    if (c.handled) {
      EXPECT_EQ(read_file(other), "edited");
      EXPECT_EQ(entry("f.txt"), current_entry("f.txt"));
    } else {
      EXPECT_FALSE(exists(other));
      EXPECT_EQ(entry("f.txt"), before);
      EXPECT_TRUE(actions.empty());
    }
  }
}

TEST_F(PassTest, AServerFileDatedAfter2262IsRecentSettledAndPulledOnce) {
  start();
  write_file(srv("future.txt"), "from a wrong clock");
  // 2300-01-01: beyond 64 bits of nanoseconds since 1970.
  struct timespec times[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
  // 10,413,792,000 seconds are about 1.04e19 nanoseconds, more than the 9.22e18 that a signed
  // 64-bit number holds. A plain conversion would overflow and could turn the future date into one
  // of the distant past.
  ASSERT_EQ(::utimensat(AT_FDCWD, srv("future.txt").c_str(), times, 0), 0);
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(read_file(off("future.txt")), "from a wrong clock");
  EXPECT_EQ(stat_of(off("future.txt")).st_mtim.tv_sec, 10'413'792'000) << "the date travels";
  EXPECT_EQ(entry("future.txt"), current_entry("future.txt"));
  actions.clear();
  // The engine has to arrive at the same signature for this date in each scan. If it did not, the
  // entry would never match the file and every pass would pull it again.
  EXPECT_EQ(sync(), 0);
  EXPECT_TRUE(actions.empty());
}

TEST_F(PassTest, PathsAreHandledInCodePointOrder) {
  start();
  // Chosen so that other orders give another result. The bytes after the first "a" are '.', '/'
  // and '0', which follow each other in ASCII, so walking folder by folder would misplace a/b.txt;
  // ignoring case would mix "Notes" with "notes".
  for (const char* rel : {"notes/a", "Notes/a", "a0.txt", "a/b.txt", "a.txt", "z.txt",
                          "\xf0\x9f\x98\x80.txt", "\xef\xbd\x81.txt", "\xc3\xa9.txt"})
    write_file(off(rel), rel, old);
  write_file(srv("b.txt"), "b", old);
  sync();
  // The last two names tell code points from UTF-16 units: U+FF41 comes before U+1F600, but the
  // surrogate that starts the latter in UTF-16 is the smaller unit. The pull of b.txt stands among
  // the pushes, since both sides are handled in one order.
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "push Notes/a", "push a.txt", "push a/b.txt", "push a0.txt", "pull b.txt",
                         "push notes/a", "push z.txt", "push \xc3\xa9.txt", "push \xef\xbd\x81.txt",
                         "push \xf0\x9f\x98\x80.txt"}));
}

TEST_F(PassTest, NamesOfAnyBytesSyncAndSurviveARestart) {
  start();
  // A name that is not valid UTF-8, one outside the basic plane, a folder with an accent, a tab
  // and a quotation mark. Names are bytes to the file system, and each of these could break a
  // state file that stored them carelessly.
  const std::vector<std::string> names = {"bad\xff\xfe.txt", "emoji \xf0\x9f\x98\x80.txt",
                                          "Caf\xc3\xa9/\xc3\xbc (1).txt", "tab\there", "q\"uote"};
  for (const std::string& name : names) write_file(off(name), name, old);
  EXPECT_EQ(sync(), 5);
  for (const std::string& name : names) EXPECT_EQ(read_file(srv(name)), name);
  // A new engine has only the saved state to go by. If a name came back from it changed by one
  // byte, that file would look new and the entry orphaned, and the pass below would report
  // actions.
  start();
  actions.clear();
  EXPECT_EQ(engine->state().size(), 5u);
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(actions, std::vector<std::string>{});
}

/// The folder `dirs` below `root`, reached and made one level at a time: a
/// path longer than the system allows cannot be spelt out whole.
UniqueFd open_below(const std::string& root, const std::string& dirs) {
  UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each step names a single folder relative to the one already open, so no call sees the whole
  // path. The loop ends early if a folder cannot be opened, and empty `dirs` returns the root
  // itself.
  for (size_t start = 0; at && start < dirs.size();) {
    // For the last name find() gives npos, which min() turns into the length of the text, so that
    // the name runs to the end.
    size_t slash = std::min(dirs.find('/', start), dirs.size());
    std::string name = dirs.substr(start, slash - start);
    ::mkdirat(at.get(), name.c_str(), 0755);
    // The argument is evaluated before reset() closes the old descriptor, so the parent is still
    // open while its child is opened from it. The result of making the folder is not looked at,
    // because it may well exist; a real failure shows here.
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // After the last name this lies one past the end of the text, which ends the loop.
    start = slash + 1;
  }
  EXPECT_TRUE(at) << dirs;
  return at;
}

void write_below(const std::string& root, const std::string& dirs, const std::string& name,
                 std::string_view bytes, int64_t mtime) {
  UniqueFd dir = open_below(root, dirs);
  UniqueFd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The ASSERT macros return from the function they stand in, which must return void. They leave
  // this helper and not the calling test, which goes on and fails at its own checks.
  ASSERT_TRUE(out) << name;
  // One write for the whole text; a short write counts as a failure instead of being continued,
  // which is enough for the few bytes used here.
  ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  struct timespec times[2] = {to_timespec(mtime), to_timespec(mtime)};
  // Dated after the write, because writing sets the modification time to now and the file would
  // then still be settling when the pass looks.
  ASSERT_EQ(::futimens(out.get(), times), 0);
}

std::string read_below(const std::string& root, const std::string& dirs, const std::string& name) {
  // open_below makes the folders it does not find, so looking for a file in a tree without them
  // leaves empty folders there.
  UniqueFd dir = open_below(root, dirs);
  UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  // A text that no test writes, so that a file that is not there reads differently from an empty
  // one.
  if (!in) return "(missing)";
  std::string bytes(4096, '\0');
  ssize_t n = ::read(in.get(), bytes.data(), bytes.size());
  // Cuts the buffer to what was read; a failed read gives an empty text. One read of at most 4096
  // bytes is made, so a longer file would come back cut short.
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

TEST_F(PassTest, PathsLongerThanTheSystemAllowsSyncBothWays) {
  // Twenty folders of 250 bytes each: over 5,000 bytes below either root.
  std::string deep;
  // Twenty names of 250 bytes and 19 slashes make 5,019 bytes, over the 4,096 that Linux takes in
  // one path, while each single name stays within the 255 bytes a file system allows.
  for (char c = 'a'; c < 'a' + 20; ++c) deep += (deep.empty() ? "" : "/") + std::string(250, c);
  start();
  write_below(offline, deep, "up.txt", "from offline", old);
  write_below(server, deep, "down.txt", "from the server", old);
  EXPECT_EQ(sync(), 2);
  EXPECT_EQ(last.errors, std::vector<std::string>{});
  EXPECT_EQ(read_below(server, deep, "up.txt"), "from offline");
  EXPECT_EQ(read_below(offline, deep, "down.txt"), "from the server");
  EXPECT_EQ(sync(), 0) << "both recorded";
  EXPECT_EQ(engine->pending_changes(), 0);
  // Two files and 27 bytes: 12 of "from offline" and 15 of "from the server". The count has to
  // reach down the long path too.
  EXPECT_EQ(engine->cache_summary(), (std::pair<int64_t, int64_t>{2, 27}));
}

// Names of up to 255 bytes, the most a file system holds, sync both ways and
// keep both versions in a conflict, with the conflict copy's stem cut short
// on a character boundary.
TEST_F(PassTest, LongestNamesSyncAndKeepBothVersionsOfAConflict) {
  const std::string cjk = "\xe6\x97\xa5";  // one character, three bytes
  std::string wide;
  // 83 characters of three bytes are 249 bytes, and the suffix brings the name to 253.
  for (int i = 0; i < 83; ++i) wide += cjk;
  const std::vector<std::string> names = {
      std::string(255, 'n'),                  // the longest
      std::string(240, 'm') + ".txt",         // 244 bytes
      wide + ".pdf",                          // 253 bytes, cut inside a character
      "dir/" + std::string(251, 'd') + ".md"  // 254 bytes below a folder
  };
  start();
  for (size_t i = 0; i < names.size(); ++i) {
    // Names with an even index start offline and the others on the server, so long names are tried
    // both as pushes and as pulls.
    if (i % 2 == 0)
      write_file(off(names[i]), "offline " + std::to_string(i), old);
    else
      write_file(srv(names[i]), "server " + std::to_string(i), old);
  }
  EXPECT_EQ(sync(), 4);
  EXPECT_EQ(last.errors, std::vector<std::string>{});
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(read_file(off(name)), read_file(srv(name)));
    EXPECT_TRUE(entry(name).has_value());
  }

  for (const std::string& name : names) {
    // Both sides now differ from the entry, and from each other in content, which makes each of
    // the four names a conflict.
    write_file(off(name), "offline edit of " + name, old + kDay);
    write_file(srv(name), "server edit of " + name, old + kDay + kSecond);
  }
  // Four conflicts of two changes each. The first round above was four plain copies.
  EXPECT_EQ(sync(), 8);
  EXPECT_EQ(last.errors, std::vector<std::string>{});
  EXPECT_EQ(last.conflicts, 4);
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string dir = name.starts_with("dir/") ? "dir" : "";
    // Leaves out the four bytes of "dir/", because the names listed below are those inside that
    // folder.
    std::string leaf = name.substr(dir.empty() ? 0 : 4);
    EXPECT_EQ(read_file(srv(name)), "server edit of " + name);
    EXPECT_EQ(read_file(off(name)), "server edit of " + name);
    int copies = 0;
    for (const std::string& copy : list_dir(srv(dir))) {
      if (copy.find(" (offline edit ") == std::string::npos) continue;
      size_t stem = copy.find(" (offline edit ");
      // Several long names share the root folder, so its listing holds the copies of all of them.
      // A copy belongs to this name if the part before the stamp is a beginning of it.
      if (leaf.compare(0, stem, copy, 0, stem) != 0) continue;  // another name's copy
      ++copies;
      EXPECT_LE(copy.size(), 255u) << copy;
      // The stamp with its brackets and words takes 35 bytes, which leaves 220 of 255 for stem and
      // suffix together. A stem of 200 or less would mean that more was cut than the limit asks
      // for.
      EXPECT_GT(stem, 200u) << "only as much of the stem as needed is cut: " << copy;
      // For the name made of three-byte characters the stem's length must be a multiple of three,
      // or its last character would be torn apart. For the other names the divisor is 1 and the
      // check always holds.
      EXPECT_EQ(copy.substr(0, stem).size() % (leaf.starts_with(cjk) ? 3 : 1), 0u)
          << "cut on a character boundary: " << copy;
      std::string rel = dir.empty() ? copy : dir + "/" + copy;
      EXPECT_EQ(read_file(srv(rel)), "offline edit of " + name);
      EXPECT_EQ(read_file(off(rel)), "offline edit of " + name);
    }
    EXPECT_EQ(copies, 1);
  }
  EXPECT_EQ(sync(), 0) << "the conflict copies are in sync";
}

TEST_F(PassTest, RecentSetIsNewestFirstWithinTheLimitAndTheRecentDays) {
  // Ages rather than dates, counted back from the clock at the time the file is written. An access
  // age left out follows the modification age; a given offline access age also means that an
  // offline copy exists before the pass.
  struct File {
    const char* rel;
    int size;
    int64_t mtime_age;
    std::optional<int64_t> server_atime_age = std::nullopt;
    std::optional<int64_t> offline_atime_age = std::nullopt;
  };
  // In the first case f60 takes 60 of 100 bytes, f50 does not fit into the remaining 40 and is
  // passed over, and the older f40 fills them exactly. The walk goes on past a file that is too
  // big, but it ends at the first one older than the cutoff.
  static const struct {
    const char* what;
    int64_t limit;
    std::vector<File> files;
    std::set<std::string> recent;
  } cases[] = {
      {"a file too big for what is left is passed over",
       100,
       {{"f60", 60, 1 * kDay}, {"f50", 50, 2 * kDay}, {"f40", 40, 3 * kDay}},
       {"f60", "f40"}},
      {"files that fill the limit exactly", 100, {{"a", 100, kDay}}, {"a"}},
      {"files that fill the limit exactly together, one past the cutoff",
       100,
       {{"a", 60, 2 * kDay}, {"b", 40, kDay}, {"c", 10, 40 * kDay}},
       {"a", "b"}},
      {"one byte over the limit", 100, {{"a", 101, kDay}, {"b", 5, 2 * kDay}}, {"b"}},
      {"recent through the offline copy's access time",
       1000,
       {{"old", 10, 40 * kDay, std::nullopt, kDay}},
       {"old"}},
      {"recent through the server file's access time",
       1000,
       {{"old", 10, 40 * kDay, kDay}},
       {"old"}},
      {"the cutoff ends the walk with room left",
       1000,
       {{"new", 10, 10 * kDay}, {"older", 10, 31 * kDay}, {"oldest", 10, 60 * kDay}},
       {"new"}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    start({.cache_limit = c.limit});
    for (const File& f : c.files) {
      int64_t mtime = now_ns() - f.mtime_age;
      write_file(srv(f.rel), std::string(f.size, 'x'), mtime);
      // The access time is always set explicitly, since creating the file just now has given it a
      // fresh one, which would make any file look used today.
      set_times(srv(f.rel), now_ns() - f.server_atime_age.value_or(f.mtime_age), std::nullopt);
      if (f.offline_atime_age) {
        write_file(off(f.rel), std::string(f.size, 'x'), mtime);
        set_times(off(f.rel), now_ns() - *f.offline_atime_age, std::nullopt);
      }
    }
    // The set alone, from the times of last use that the files give.
    const int64_t now = now_ns();
    std::vector<RecentCandidate> candidates;
    for (const File& f : c.files) {
      // The smallest age is the latest use, whichever of the three times gives it. The pass has to
      // come to the same answer from the files themselves.
      int64_t age = std::min({f.mtime_age, f.server_atime_age.value_or(f.mtime_age),
                              f.offline_atime_age.value_or(f.mtime_age)});
      // Times of last use are seconds in floating point here, while the file times are whole
      // nanoseconds, hence the division in the candidate and again in the cutoff.
      candidates.push_back({f.size, static_cast<double>(now - age) / kSecond});
    }
    std::vector<bool> flags =
        recent_set(candidates, static_cast<double>(now - RECENT_DAYS * kDay) / kSecond, c.limit);
    std::set<std::string> recent;
    for (size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) recent.insert(c.files[i].rel);
    EXPECT_EQ(recent, c.recent);
    // The pass pulls exactly the recent files that are not offline yet.
    sync();
    // An offline copy that stood there before the pass stays in any case, so only files without
    // one show whether the pass pulled them.
    for (const File& f : c.files)
      EXPECT_EQ(exists(off(f.rel)), c.recent.count(f.rel) > 0 || f.offline_atime_age) << f.rel;
  }
}

TEST(RecentSet, KeepsTheEarlierFileAmongEqualTimes) {
  const std::vector<RecentCandidate> files(5, {60, 1000.0});
  // The first file leaves 40 of 100 bytes, too little for any of the others; 300 bytes hold all
  // five exactly. With equal times the order of the list decides, so the result does not depend on
  // how a sort treats ties.
  EXPECT_EQ(recent_set(files, 0, 100), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(recent_set(files, 0, 300), (std::vector<bool>{true, true, true, true, true}));
  // The cutoff lies half a second after the files' time of 1000.0, so none is recent although all
  // would fit.
  EXPECT_EQ(recent_set(files, 1000.5, 300), std::vector<bool>(5, false));
  EXPECT_EQ(recent_set({}, 0, 0), std::vector<bool>{});
}

TEST(RecentSet, KeptFilesGoFirstWhateverTheirAgeAndPastTheLimit) {
  // The third member of a candidate marks it as kept. In the second case the kept 50 bytes are
  // taken first, so the newest file of 60 no longer fits into the other 50 but the older one of 40
  // does. In the last, 100 - 40 leaves 60, enough for the files used at 950 and 900 and not for
  // the one at 800.
  static const struct {
    const char* what;
    std::vector<RecentCandidate> files;
    int64_t limit;
    std::vector<bool> recent;
  } cases[] = {
      {"an old kept file is kept", {{10, 0, true}, {10, 900}}, 100, {true, true}},
      {"kept files take their room first",
       {{60, 950}, {50, 0, true}, {40, 900}},
       100,
       {false, true, true}},
      {"kept files past the limit stay, and leave no room",
       {{60, 0, true}, {60, 0, true}, {1, 999}},
       100,
       {true, true, false}},
      {"room left to the others is walked newest first",
       {{30, 900}, {40, 0, true}, {30, 950}, {30, 800}},
       100,
       {true, true, true, false}},
  };
  // The cutoff is 500, and the kept files were last used at 0: their mark alone brings them in.
  for (const auto& c : cases) EXPECT_EQ(recent_set(c.files, 500, c.limit), c.recent) << c.what;
}

// The list beside the state is read by every pass: a folder added to it
// between two passes brings its old files back offline, and a folder taken
// off lets them go again.
TEST_F(PassTest, FoldersKeptOfflineAreNeverEvictedAndCountAgainstTheLimitFirst) {
  start({.cache_limit = 100});
  for (int i = 0; i < 3; ++i)
    write_file(srv("Projects/p" + std::to_string(i)), std::string(30, 'p'), ancient);
  // Shares its first letters with the kept folder. A comparison by prefix that does not look for
  // the slash would bring it offline as well.
  write_file(srv("Projects.txt"), std::string(10, 't'), ancient);  // beside, not below
  write_file(srv("new"), std::string(10, 'n'), old);
  write_file(srv("newer"), std::string(10, 'n'), old + kSecond);
  // Without a list the old files stay on the server and only the two recent ones come down, 20 of
  // 100 bytes.
  sync();
  EXPECT_EQ(files_below(offline), (std::vector<std::string>{"new", "newer"}));
  EXPECT_EQ(last.kept_offline_bytes, 0);

  // The list's place is derived from the state file's, which is how this test and the engine meet
  // at the same file without the engine being told of it.
  const std::string list = kept_folders_file(state_file);
  save_kept_folders(list, {"Projects"});
  sync();
  // 90 kept bytes leave room for one of the two recent files, the newer one.
  EXPECT_EQ(files_below(offline),
            (std::vector<std::string>{"Projects/p0", "Projects/p1", "Projects/p2", "newer"}));
  // Three files of 30 bytes. The remaining 10 hold exactly one recent file, so "new" was evicted
  // in favour of "newer", which was used a second later.
  EXPECT_EQ(last.kept_offline_bytes, 90);
  // Another 50 bytes bring the kept files to 140, past the limit of 100. They all stay, and it is
  // the last recent file that has to go.
  write_file(srv("Projects/big"), std::string(50, 'b'), ancient);
  sync();
  EXPECT_EQ(last.kept_offline_bytes, 140);
  EXPECT_EQ(files_below(offline), (std::vector<std::string>{"Projects/big", "Projects/p0",
                                                            "Projects/p1", "Projects/p2"}));
  sync();
  EXPECT_EQ(files_below(offline).size(), 4u) << "one more pass evicts no kept file";

  save_kept_folders(list, {});
  // Off the list, the four files are judged by their age again and evicted, which makes room for
  // the two recent files to be pulled back.
  sync();
  EXPECT_EQ(files_below(offline), (std::vector<std::string>{"new", "newer"}));
}

TEST(KeptFolders, TakeAFolderInsideEitherRootOrRelativeToBoth) {
  const std::string base = ::testing::TempDir() + "kept-folders";
  std::filesystem::create_directories(base + "/offline/A/B");
  std::filesystem::create_directories(base + "/server/S");
  const std::string offline = base + "/offline", server = base + "/server";
  // An absolute path is cleaned up first, so "server/offline/../S" is S even though no such
  // "offline" is made here. A relative path is taken only if it is already plain: "..", "." and
  // doubled slashes are turned down. So is a root itself, and a line feed, which would split the
  // entry in a list of one folder per line.
  static const struct {
    std::string path;
    std::optional<std::string> rel;
  } cases[] = {
      {base + "/offline/A/B", "A/B"},
      {base + "/offline/A/B/", "A/B"},
      {base + "/server/S", "S"},
      {base + "/server/offline/../S", "S"},
      {"Photos/2026", "Photos/2026"},
      {base + "/offline", std::nullopt},
      {base + "/elsewhere/A", std::nullopt},
      {"../A", std::nullopt},
      {"A//B", std::nullopt},
      {"A/./B", std::nullopt},
      {"line\nfeed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_folder_rel(c.path, offline, server), c.rel) << c.path;

  // Any folder of the list may match, not just the first, and the match covers files at any depth
  // below it.
  EXPECT_TRUE(kept_offline("A/B/c.txt", {"X", "A/B"}));
  EXPECT_FALSE(kept_offline("A/Bc.txt", {"A/B"}));
  // The folder's own path is not below itself, so a file of exactly that name is not kept by the
  // entry.
  EXPECT_FALSE(kept_offline("A/B", {"A/B"}));

  const std::string list = base + "/list";
  save_kept_folders(list, {"A/B", "S"});
  EXPECT_EQ(load_kept_folders(list), (std::vector<std::string>{"A/B", "S"}));
  // A list edited by hand: the empty line, the absolute path and the one that climbs out are
  // dropped one by one, and the good lines around them still count.
  std::ofstream(list) << "A\n\n/abs\n../up\nB/C\n";
  EXPECT_EQ(load_kept_folders(list), (std::vector<std::string>{"A", "B/C"}));
  // No list file means that no folder is kept, not an error.
  EXPECT_EQ(load_kept_folders(base + "/missing"), std::vector<std::string>{});
}

TEST_F(PassTest, RecentSetOfAPassKeepsDiscoveryOrderAmongEqualTimes) {
  start({.cache_limit = 100});
  for (const char* rel : {"m", "c", "x", "a", "q"}) write_file(srv(rel), std::string(60, 'x'), old);
  // The scan of its own, made before the pass, tells in which order the files are found. The file
  // system decides that order, so the test cannot write it down.
  ScanResult remote = scan(server);
  sync();
  // At 60 bytes each only one file fits into 100, and with equal times it has to be the first one
  // found.
  EXPECT_EQ(files_below(offline), std::vector<std::string>{std::string(remote[0].path)});
}

// The pass keeps its totals while it works instead of scanning the offline folder again at the
// end. Each file here takes another way through the pass, so a way that forgets to adjust the
// totals shows up as a difference from a fresh count.
TEST_F(PassTest, TheReportCountsTheOfflineFolderAsAFreshScanWould) {
  start();
  const std::string outside = tmp / "outside";
  make_dirs(outside);
  synced("kept.txt", "in sync", old);
  synced("evicted.txt", "unused for long", ancient);
  synced("deleted.txt", "deleted on the server", old);
  ASSERT_EQ(::unlink(srv("deleted.txt").c_str()), 0);
  synced("edited.txt", "base", old);
  write_file(off("edited.txt"), "edited offline", old + kDay);
  write_file(srv("pulled/new.txt"), "recent on the server", old);
  write_file(off("conflict.txt"), "offline version", old);
  write_file(srv("conflict.txt"), "the server's version", old);
  // Written without a date, so it carries the current time and is not settled when the pass looks.
  write_file(off("settling.txt"), "being written");  // dated now
  write_file(off("blocked/x.txt"), "cannot go up", old);
  // On the server, "blocked" is a link to a folder outside. The engine does not follow links, so
  // blocked/x.txt cannot go up and gives the one error expected below.
  ASSERT_EQ(::symlink(outside.c_str(), srv("blocked").c_str()), 0);

  sync();

  ASSERT_EQ(last.errors.size(), 1u) << last.errors.front();
  EXPECT_EQ(last.settling, 1);
  // Counted from the folder as it is now, independent of what the pass noted.
  auto [files, bytes] = engine->cache_summary();
  EXPECT_EQ(last.offline_files, files);
  EXPECT_EQ(last.offline_bytes, bytes);
  EXPECT_EQ(last.pending, engine->pending_changes());
  EXPECT_EQ(last.pending, 2) << "the settling file and the one that could not go up";
}

TEST_F(PassTest, OneFailingPathCostsOneLineAndTheOthersAreStillHandled) {
  start();
  const std::string outside = tmp / "outside";
  make_dirs(outside);
  for (const char* rel : {"a.txt", "b/x.txt", "c/y.txt", "d.txt"}) write_file(off(rel), rel, old);
  ASSERT_EQ(::symlink(outside.c_str(), srv("b").c_str()), 0);
  // A file where the path c/y.txt needs a folder. It is dated long ago so that it is not pulled
  // itself and adds no action or error of its own.
  write_file(srv("c"), "a file where the offline side has a folder", ancient);
  write_file(srv("e/z.txt"), "recent on the server", old);
  // The same obstacle on the offline side, so that a pull is refused as a push is: the file would
  // otherwise be written wherever the link leads.
  ASSERT_EQ(::symlink(outside.c_str(), off("e").c_str()), 0);

  // Only a.txt and d.txt go through. d.txt comes after two failures in the order of paths, so it
  // shows that the pass went on.
  EXPECT_EQ(sync(), 2);
  EXPECT_EQ(last.errors,
            (std::vector<std::string>{"b/x.txt: Symbolic link in the path, not followed",
                                      "c/y.txt: A file stands where a folder is needed",
                                      "e/z.txt: Symbolic link in the path, not followed"}));
  // The same failures with the call and the side where each one failed.
  std::vector<std::string> texts;
  // The same three failures, now naming the call and the folder that stopped it rather than the
  // file that could not be synced.
  for (const PathFailure& failure : last.failures) texts.push_back(failure.text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "open(server: b): Symbolic link in the path, not followed",
                       "open(server: c): A file stands where a folder is needed",
                       "open(offline: e): Symbolic link in the path, not followed"}));
  EXPECT_EQ(read_file(srv("a.txt")), "a.txt");
  EXPECT_EQ(read_file(srv("d.txt")), "d.txt");
  EXPECT_TRUE(list_dir(outside).empty()) << "nothing written through a link";
  EXPECT_FALSE(entry("b/x.txt"));

  ASSERT_EQ(::unlink(srv("b").c_str()), 0);
  ASSERT_EQ(::unlink(srv("c").c_str()), 0);
  ASSERT_EQ(::unlink(off("e").c_str()), 0);
  // With the obstacles gone the three paths succeed without further help. A failed path leaves no
  // entry behind that would make the next pass decide differently.
  EXPECT_EQ(sync(), 3);
  EXPECT_TRUE(last.errors.empty());
}

TEST_F(PassTest, AFolderThatCannotBeReadHoldsBackOnlyItself) {
  // As a user: on a server, often a folder of another user's; offline, one
  // that a program locked. Its files are synced and in the state, and its
  // readable side has a new file and has lost one: nothing of it may move.
  static const struct {
    const char* side;  ///< where the folder cannot be read
    const char* folder;
    mode_t mode;  ///< 0: nothing; 0444: names only, no file's status
  } cases[] = {
      {"server", "locked", 0},  {"server", "a/b/locked", 0},  {"server", "a/b/locked", 0444},
      {"offline", "locked", 0}, {"offline", "a/b/locked", 0}, {"offline", "locked", 0444},
  };
  for (const auto& c : cases) {
    const bool on_server = std::string(c.side) == "server";
    const std::string folder = c.folder;
    SCOPED_TRACE(std::string(c.side) + " " + folder + " " + std::to_string(c.mode));
    // The side, the mode and the length of the folder's name together differ for every case, which
    // gives each its own folders.
    relocate(std::string(c.side) + "-" + std::to_string(c.mode) + "-" +
             std::to_string(folder.size()));
    start();
    for (const std::string rel : {folder + "/kept.txt", folder + "/sub/deep.txt",
                                  folder + "/gone.txt", std::string("a/b/beside.txt")})
      synced(rel, "synced " + rel, old);
    internals().save();
    // Named for the side whose folder can still be read. If the server's is locked, that is the
    // offline side, and the other way round, so one set of checks serves both.
    auto readable = [&](std::string_view rel) { return on_server ? off(rel) : srv(rel); };
    auto unreadable = [&](std::string_view rel) { return on_server ? srv(rel) : off(rel); };
    write_file(readable(folder + "/new.txt"), "new beside the unreadable side", old);
    // The dangerous part: on the readable side this looks like a deletion, while the other side
    // cannot be seen. It must wait and not be carried out or undone.
    ASSERT_EQ(::unlink(readable(folder + "/gone.txt").c_str()), 0);
    write_file(srv("from the server.txt"), "pulled", old);
    write_file(off("a/b/from offline.txt"), "pushed", old);
    // With mode 0444 the names can be listed, but no file below can be looked at. A pass that took
    // such files for absent would delete their counterparts.
    ASSERT_EQ(::chmod(unreadable(folder).c_str(), c.mode), 0);
    {
      // Root reads past permission bits, so the pass has to run within the life of this object for
      // the mode above to mean anything.
      PermissionsApply as_a_user;
      // One pull and one push elsewhere in the tree. The pushed file lies in a/b, right beside the
      // locked folder in the deeper cases, which shows that the folder's parent is still synced.
      EXPECT_EQ(sync(), 2);
      // What waits for upload: the new and the deleted file offline, and
      // nothing behind an offline folder that could not be read.
      EXPECT_EQ(last.pending, on_server ? 2 : 0);
      EXPECT_EQ(engine->offline_status().pending, on_server ? 2 : 0);
    }
    // Access is given back before the checks, which read the files in the folder, and so that the
    // temporary tree can be removed at the end.
    ASSERT_EQ(::chmod(unreadable(folder).c_str(), 0755), 0);

    // The rest of the tree synced; the folder failed once, on its side.
    EXPECT_EQ(read_file(off("from the server.txt")), "pulled");
    EXPECT_EQ(read_file(srv("a/b/from offline.txt")), "pushed");
    // One line for the folder, not one for each file below it; its path, side and kind are
    // recorded so that the message can name them.
    ASSERT_EQ(last.failures.size(), 1u) << ::testing::PrintToString(last.errors);
    EXPECT_EQ(last.failures[0].rel, folder);
    EXPECT_EQ(last.failures[0].side, c.side);
    EXPECT_TRUE(last.failures[0].folder);
    EXPECT_EQ(last.errors[0], folder + ": Couldn't read this folder " +
                                  (on_server ? "on the server" : "offline") +
                                  " (Permission denied), so nothing in it synced");
    // Nothing below it was deleted, trashed, pulled back or pushed.
    EXPECT_FALSE(exists(srv(TRASH_DIR)));
    for (const char* name : {"/kept.txt", "/sub/deep.txt", "/gone.txt"})
      EXPECT_EQ(read_file(unreadable(folder + name)), "synced " + folder + name);
    for (const char* name : {"/kept.txt", "/sub/deep.txt"})
      EXPECT_EQ(read_file(readable(folder + name)), "synced " + folder + name);
    EXPECT_FALSE(exists(readable(folder + "/gone.txt")));
    EXPECT_FALSE(exists(unreadable(folder + "/new.txt")));
    // The entries below the folder have to be saved as they were, gone.txt's too. Without its
    // entry the deletion would be forgotten, and the next pass would take the file on the other
    // side for a new one.
    std::vector<std::string> in_state = paths_in_saved_state();
    for (const char* name : {"/kept.txt", "/sub/deep.txt", "/gone.txt"})
      EXPECT_NE(std::find(in_state.begin(), in_state.end(), folder + name), in_state.end()) << name;

    // Readable again, the next pass syncs it as though nothing had been in the way.
    sync();
    EXPECT_TRUE(last.errors.empty()) << ::testing::PrintToString(last.errors);
    EXPECT_EQ(read_file(unreadable(folder + "/new.txt")), "new beside the unreadable side");
    EXPECT_FALSE(exists(unreadable(folder + "/gone.txt")));
    // Deleted offline, it went to the server trash; deleted on the server, it just went.
    EXPECT_EQ(trashed().size(), on_server ? 1u : 0u);
  }
}

TEST_F(PassTest, AServerWhoseFilesAllLieInAFolderThatCannotBeReadIsNotEmpty) {
  start();
  // Six entries, one more than the guard against an empty server lets pass. The scan finds none of
  // these files, so only the note that a folder could not be read keeps the pass from being
  // refused.
  for (int i = 0; i < 6; ++i) synced("locked/f" + std::to_string(i), "x", old);
  internals().save();
  ASSERT_EQ(::chmod(srv("locked").c_str(), 0), 0);
  {
    PermissionsApply as_a_user;
    EXPECT_NO_THROW(sync());
  }
  ASSERT_EQ(::chmod(srv("locked").c_str(), 0755), 0);
  ASSERT_EQ(last.failures.size(), 1u) << ::testing::PrintToString(last.errors);
  EXPECT_TRUE(last.failures[0].folder);
  // Nor are the offline copies deleted because their server files could not be seen.
  EXPECT_EQ(files_below(offline).size(), 6u);
  EXPECT_EQ(paths_in_saved_state().size(), 6u);
}

TEST_F(PassTest, AFolderOfTheServersOwnIsNeverSynced) {
  start();
  // The rule goes by the whole name of a folder at any depth, with its case. A longer or shorter
  // name, another case, or a plain file of the same name, as in the last row, belongs to the user
  // and syncs.
  static const struct {
    const char* rel;
    bool syncs;
  } cases[] = {
      {"@eaDir/x/thumb.jpg", false},
      {"Photos/@eaDir/beach.jpg/SYNOPHOTO_THUMB_M.jpg", false},
      {"#recycle/old.doc", false},
      {"#snapshot/GMT+01_2026-12-01/a.txt", false},
      {"@Recycle/old.doc", false},
      {"@Recently-Snapshot/GMT+01_2026-12-01/a.txt", false},
      {".@__thumb/default.jpg", false},
      {"@__thumb/default.jpg", false},
      {".snapshot/hourly.0/a.txt", false},
      {".zfs/snapshot/daily/a.txt", false},
      // Near misses: the user's own.
      {"@eaDir2/a.txt", true},
      {"eaDir/a.txt", true},
      {"@EADIR/a.txt", true},
      {"#recycled/a.txt", true},
      {"recycle/a.txt", true},
      {"x@eaDir/a.txt", true},
      {".snapshots/a.txt", true},
      {"zfs/a.txt", true},
      {"Photos/.zfs.txt", true},
      {"Notes/@eaDir", true},  // a file of that name
  };
  for (const auto& c : cases) write_file(srv(c.rel), c.rel, old);
  sync();
  EXPECT_TRUE(last.errors.empty()) << ::testing::PrintToString(last.errors);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(exists(off(c.rel)), c.syncs);
    EXPECT_EQ(read_file(srv(c.rel)), c.rel);
  }
  // Deleting the user's copies offline trashes only theirs; the server's
  // own folders stay whole.
  for (const auto& c : cases)
    if (c.syncs) ASSERT_EQ(::unlink(off(c.rel).c_str()), 0) << c.rel;
  // All ten synced files are deleted at once, more than half of what is in the state and more than
  // a handful, so the pass would hold the deletions back. Allowing ten lets them through.
  sync(10);
  EXPECT_TRUE(last.errors.empty()) << ::testing::PrintToString(last.errors);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Reversed against the first round: the user's files have left for the trash, while the
    // server's own are still where they were.
    EXPECT_EQ(exists(srv(c.rel)), !c.syncs);
  }
  EXPECT_EQ(trashed().size(), 10u);
}

TEST_F(PassTest, SomethingOtherThanAFileInTheWayIsNamedInTheErrorLine) {
  start();
  // The same name is a file on the server and a folder offline, so both directions fail: the file
  // cannot be pulled onto the folder, and the file inside the folder cannot be pushed below the
  // file.
  write_file(srv("report"), "a server file whose offline place holds a folder", old);
  write_file(off("report/inside.txt"), "kept", old);
  write_file(srv("link.txt"), "a server file whose offline place holds a link", old);
  ASSERT_EQ(::symlink("report/inside.txt", off("link.txt").c_str()), 0);

  sync();
  EXPECT_EQ(last.errors, (std::vector<std::string>{
                             "link.txt: A symbolic link stands in the file's place",
                             "report: A folder stands in the file's place",
                             "report/inside.txt: A file stands where a folder is needed"}));
  EXPECT_EQ(read_file(off("report/inside.txt")), "kept");
}

TEST_F(PassTest, LostOfflineFolderComesBackWithoutTrashingAnything) {
  // The folder can be lost while an engine runs or between two runs, and a new empty one may
  // already stand in its place. That last form is the hardest to notice, because the folder exists
  // and simply seems to have had every file deleted.
  static const struct {
    const char* what;
    bool made_again;
    bool restart;
  } cases[] = {
      {"deleted while running", false, false},
      {"deleted and made again while running", true, false},
      {"deleted while closed", false, true},
      {"deleted and made again while closed", true, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    start();
    synced("recent.txt", "r", old);
    synced("dir/also.txt", "a", old);
    write_file(srv("online-only.txt"), "o", ancient);
    // Shows that the pair is in sync before the loss, so the two changes counted later come from
    // the loss alone.
    EXPECT_EQ(sync(), 0);
    // By the decision table, an entry without its offline file and with an unchanged server file
    // is a deletion made offline. Taken that way, both server files would go to the trash here.
    remove_tree(offline);
    if (c.made_again) make_dirs(offline);
    if (c.restart) start();

    // The two recent files are pulled again. The third is too old to be pulled and stays on the
    // server only, as before.
    EXPECT_EQ(sync(), 2);
    EXPECT_FALSE(exists(srv(TRASH_DIR)));
    EXPECT_EQ(files_below(offline), (std::vector<std::string>{"dir/also.txt", "recent.txt"}));
    EXPECT_EQ(files_below(server),
              (std::vector<std::string>{"dir/also.txt", "online-only.txt", "recent.txt"}));
    std::vector<std::string> saved = paths_in_saved_state();
    EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()),
              (std::set<std::string>{"dir/also.txt", "recent.txt"}));
  }
}

TEST_F(PassTest, OfflineFolderMovedAwayDuringAPassIsMadeAnewByTheNext) {
  start();
  write_file(srv("a.txt"), "a", old);
  write_file(srv("b/c.txt"), "c", old);
  // The hook runs as the engine reports an action, so the folder is exchanged between the first
  // pull and the second, in the middle of the pass.
  hook = [&](std::string_view action, std::string_view rel) {
    if (action != "pull" || rel != "a.txt") return;
    ASSERT_EQ(::rename(offline.c_str(), (offline + ".moved").c_str()), 0);
    make_dirs(offline);
  };
  sync();
  hook = nullptr;

  // What that pass recorded belongs to the folder that moved away: the next
  // pass starts afresh in the new folder and moves nothing to the trash.
  EXPECT_EQ(sync(), 2);
  EXPECT_TRUE(last.errors.empty());
  EXPECT_FALSE(exists(srv(TRASH_DIR)));
  EXPECT_EQ(files_below(offline), (std::vector<std::string>{"a.txt", "b/c.txt"}));
  EXPECT_EQ(files_below(server), (std::vector<std::string>{"a.txt", "b/c.txt"}));
  EXPECT_EQ(read_file(off("b/c.txt")), "c");
  EXPECT_EQ(sync(), 0);
}

TEST_F(PassTest, AFileInPlaceOfTheOfflineFolderEndsThePassWithTheStateKept) {
  start();
  synced("a.txt", "a", old);
  sync();
  std::string saved = read_file(state_file);
  remove_tree(offline);
  // A plain file now bears the offline folder's name, so the folder can be neither read nor made.
  write_file(offline, "in the way");
  // This is a failed system call and not a refusal, and it ends the pass as a whole. Treating the
  // folder as empty instead would read as the deletion of every file in it.
  EXPECT_THROW(sync(), SystemError);
  EXPECT_TRUE(entry("a.txt"));
  EXPECT_EQ(read_file(state_file), saved);
  EXPECT_EQ(read_file(srv("a.txt")), "a");
}

TEST_F(PassTest, ConflictsAddUpAcrossPassesAndNoCopyReplacesAnother) {
  start();
  synced("a.txt", kBase, old);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    // Both sides get an edit in each round, the server's dated a second later, so each round is a
    // conflict on the same path.
    write_file(off("a.txt"), "offline " + std::to_string(pass), old + pass * kDay);
    write_file(srv("a.txt"), "server! " + std::to_string(pass), old + pass * kDay + kSecond);
    EXPECT_EQ(sync(), 2);
    // The number runs on from pass to pass, unlike the changes returned by sync(), which are those
    // of one pass.
    EXPECT_EQ(last.conflicts, pass);
  }
  // Both offline edits survive, even when both conflicts fell in one second.
  std::set<std::string> contents;
  for (const std::string& name : list_dir(offline)) {
    EXPECT_EQ(read_file(off(name)), read_file(srv(name))) << name;
    contents.insert(read_file(off(name)));
  }
  // The first server edit is the one text that goes: the second round replaced it by a newer edit
  // on the server itself. Both offline edits must have names of their own.
  EXPECT_EQ(contents, (std::set<std::string>{"server! 2", "offline 1", "offline 2"}));
  EXPECT_EQ(sync(), 0) << "both conflict copies are already in sync";
  EXPECT_EQ(last.conflicts, 2);
}

// Evictions wait for the end of the pass and a save of the state without
// them: a pass cut off right after an eviction must not leave an entry whose
// offline copy is gone, which the next pass would take for a deletion made
// offline and answer by trashing the server file.
TEST_F(PassTest, EvictionCutOffBeforeSaveNeverTrashes) {
  start();
  synced("gone/evicted.txt", "e", ancient);
  internals().save();
  write_file(off("zzz.txt"), "new", old);
  std::string state_at_eviction, identity_at_eviction;
  // Keeps the state file and the file beside it that identifies the offline folder as they are at
  // the moment the eviction is reported, which is what a program killed right then would leave on
  // disk.
  hook = [&](std::string_view action, std::string_view) {
    if (action != "evict") return;
    state_at_eviction = read_file(state_file);
    identity_at_eviction = read_file(state_file + ".folder-id");
  };
  EXPECT_EQ(sync(), 2);
  // "gone" sorts before "zzz", yet its eviction comes last: evictions are put off until the other
  // paths are done.
  EXPECT_EQ(actions, (std::vector<std::string>{"push zzz.txt", "evict gone/evicted.txt"}));

  // The program ends right after the eviction: the next start finds the
  // state file as it was at that moment.
  engine.reset();
  write_file(state_file, state_at_eviction);
  write_file(state_file + ".folder-id", identity_at_eviction);
  start();
  sync();
  // If the state saved before the eviction still had the entry, this pass would find the offline
  // copy absent and the server file unchanged, and would move that file to the trash.
  EXPECT_FALSE(exists(srv(TRASH_DIR)));
  EXPECT_EQ(read_file(srv("gone/evicted.txt")), "e");
  EXPECT_FALSE(exists(off("gone/evicted.txt")));
}

TEST_F(PassTest, AStopRequestEndsThePassAtTheNextFileWithTheWorkDoneSaved) {
  start();
  synced("0-left.txt", "left the recent set", ancient);  // due for eviction, first in order
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) write_file(srv(rel), rel, old);
  std::atomic<bool> stop{false};
  engine->stop = &stop;
  hook = [&](std::string_view, std::string_view rel) {
    // Set while a.txt is being reported. The path in hand is finished, and the request is noticed
    // before b.txt is begun.
    if (rel == "a.txt") stop = true;  // from another thread or a signal handler alike
  };
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(actions, std::vector<std::string>{"pull a.txt"});
  EXPECT_EQ(read_file(off("a.txt")), "a.txt");
  EXPECT_FALSE(exists(off("b.txt")));
  EXPECT_TRUE(exists(off("0-left.txt"))) << "evictions wait";  // not read: that is a use
  // The file due for eviction still has both its copy and its entry, and the pull that was done is
  // recorded, so nothing has to be repeated or guessed.
  EXPECT_EQ(paths_in_saved_state(), (std::vector<std::string>{"0-left.txt", "a.txt"}));

  stop = false;
  actions.clear();
  EXPECT_EQ(sync(), 3);
  // The work left over is exactly the two pulls and then the eviction.
  EXPECT_EQ(actions, (std::vector<std::string>{"pull b.txt", "pull c.txt", "evict 0-left.txt"}));
}

TEST_F(PassTest, AStopRequestCutsTheCopyUnderWayShortWithoutATrace) {
  start();
  synced("kept.txt", "synced version", old);
  // 40 MiB, large enough that the copy is not done in one short step.
  write_file(srv("kept.txt"), std::string(40 << 20, 's'), old + kSecond);
  write_file(off("new.txt"), "new", old);
  // Set before the actions begin. They are called directly, not through a pass, which would stop
  // before reaching them; so it is the copy itself that has to notice the request.
  std::atomic<bool> stop{true};
  engine->stop = &stop;
  EXPECT_THROW(file_actions().pull("kept.txt"), PassStopped);
  EXPECT_THROW(file_actions().push("new.txt"), PassStopped);
  EXPECT_EQ(read_file(off("kept.txt")), "synced version");
  // The listings include names the engine ignores, so a temporary file left by either broken copy
  // would appear here.
  EXPECT_EQ(files_below(offline), (std::vector<std::string>{"kept.txt", "new.txt"}));
  EXPECT_EQ(files_below(server), std::vector<std::string>{"kept.txt"});
}

TEST_F(PassTest, EvictionOfAFileDeletedMeanwhileFailsAndTheNextPassTrashesIt) {
  start();
  synced("gone/evicted.txt", "e", ancient);
  write_file(off("zzz.txt"), "new", old);
  // The hook fires on the push of zzz.txt, which comes before the evictions. By the time the
  // eviction runs, the user has deleted the copy.
  hook = [&](std::string_view action, std::string_view) {
    if (action == "push") ::unlink(off("gone/evicted.txt").c_str());
  };
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(last.errors, std::vector<std::string>{"gone/evicted.txt: No such file or directory"});
  std::vector<std::string> saved = paths_in_saved_state();
  // The entry must outlive the failed eviction: it is what lets the next pass see that the file
  // was deleted offline.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), "gone/evicted.txt"), 1);
  hook = nullptr;
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(trashed(), std::vector<std::string>{"gone/evicted.txt"});
}

TEST_F(PassTest, OfflineCopiesInUseAreNotEvicted) {
  static const struct {
    const char* what;
    int64_t mtime_age, atime_age;
    bool evicted;
  } cases[] = {
      {"idle for two hours", 2 * kHour, 2 * kHour, true},
      {"modified ten minutes ago", 10 * kMinute, 2 * kHour, false},
      {"opened ten minutes ago", 2 * kHour, 10 * kMinute, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    // A limit of 5 bytes against a file of 10: the file is never in the recent set, so only its
    // being in use can save it from eviction.
    start({.cache_limit = 5});  // no file fits, so none is recent
    synced("big.txt", "ten bytes!", now_ns() - c.mtime_age);
    // Only the access time is set here; the modification time stays as synced() gave it. The
    // second and third cases thus have one fresh time each, and either is enough to keep the copy.
    set_times(off("big.txt"), now_ns() - c.atime_age, std::nullopt);
    std::optional<StateEntry> before = entry("big.txt");
    EXPECT_EQ(sync(), c.evicted ? 1 : 0);
    EXPECT_EQ(exists(off("big.txt")), !c.evicted);
    EXPECT_EQ(entry("big.txt"), c.evicted ? std::nullopt : before);
    EXPECT_TRUE(exists(srv("big.txt")));
  }
}

// Every action checks, right before it replaces or removes a file, that the
// file is still what the scan saw; an edit saved during the pass is kept.
TEST_F(PassTest, FilesChangedDuringThePassAreLeftAloneAndRetried) {
  // `setup` builds what the scan sees, and `edit` changes it after the scan but before the action
  // on b.txt. The side named in `edited_path` must then still hold the user's text; an empty name
  // means that only a date was changed and there is no such text to look for.
  struct Case {
    const char* what;
    std::function<void(PassTest&)> setup;  // b.txt as the scan will see it
    std::function<void(PassTest&)> edit;   // what a user or client does mid-pass
    std::string edited_path;               // relative to the temporary folder
  };
  const Case cases[] = {
      {"pull over a fresh offline edit",
       [](PassTest& t) {
         t.synced("b.txt", kBase, t.old);
         write_file(t.srv("b.txt"), kServerEdit, t.old + kDay);
       },
       [](PassTest& t) { write_file(t.off("b.txt"), "user edit", t.old + 2 * kDay); }, "offline"},
      {"push over a fresh server edit",
       [](PassTest& t) {
         t.synced("b.txt", kBase, t.old);
         write_file(t.off("b.txt"), kOfflineEdit, t.old + kDay);
       },
       [](PassTest& t) { write_file(t.srv("b.txt"), "user edit", t.old + 2 * kDay); }, "server"},
      {"push onto a server file that just appeared",
       [](PassTest& t) { write_file(t.off("b.txt"), kOfflineEdit, t.old); },
       [](PassTest& t) { write_file(t.srv("b.txt"), "user edit", t.old); }, "server"},
      {"pull onto an offline file that just appeared",
       [](PassTest& t) { write_file(t.srv("b.txt"), kServerEdit, t.old); },
       [](PassTest& t) { write_file(t.off("b.txt"), "user edit", t.old); }, "offline"},
      {"push of a source edited after the scan",
       [](PassTest& t) {
         t.synced("b.txt", kBase, t.old);
         write_file(t.off("b.txt"), kOfflineEdit, t.old + kDay);
       },
       [](PassTest& t) { write_file(t.off("b.txt"), "user edit", t.old + 2 * kDay); }, "offline"},
      {"delete of an offline copy edited after the scan",
       [](PassTest& t) {
         t.synced("b.txt", kBase, t.old);
         ::unlink(t.srv("b.txt").c_str());
       },
       [](PassTest& t) { write_file(t.off("b.txt"), "user edit", t.old + kDay); }, "offline"},
      {"trash of a server file edited after the scan",
       [](PassTest& t) {
         t.synced("b.txt", kBase, t.old);
         ::unlink(t.off("b.txt").c_str());
       },
       [](PassTest& t) { write_file(t.srv("b.txt"), "user edit", t.old + kDay); }, "server"},
      {"eviction of an offline copy edited after the scan",
       [](PassTest& t) { t.synced("b.txt", kBase, t.ancient); },
       [](PassTest& t) { write_file(t.off("b.txt"), "user edit", t.ancient + kDay); }, "offline"},
      {"conflict over a fresh offline edit",
       [](PassTest& t) {
         t.synced("b.txt", kBase, t.old);
         write_file(t.off("b.txt"), kOfflineEdit, t.old + kDay);
         write_file(t.srv("b.txt"), kServerEdit, t.old + kDay);
       },
       [](PassTest& t) { write_file(t.off("b.txt"), "user edit", t.old + 2 * kDay); }, "offline"},
      {"equal copies, one touched after the scan",
       [](PassTest& t) {
         // Equal contents with different dates, so the pass compares them and wants to record the
         // pair. The edit then changes one date only: recording what the scan saw would store a
         // signature that the file no longer has.
         write_file(t.off("b.txt"), kTwin, t.old);
         write_file(t.srv("b.txt"), kTwin, t.old + kDay);
       },
       [](PassTest& t) { set_times(t.off("b.txt"), std::nullopt, t.old + 2 * kDay); }, ""},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    start();
    // Sorts before b.txt and is new, so its push is reported once the scan is over and b.txt has
    // not been touched.
    write_file(off("a.txt"), "a", old);  // handled first; its report triggers the edit
    c.setup(*this);
    std::optional<StateEntry> before = entry("b.txt");
    std::string kept_path = c.edited_path == "offline" ? off("b.txt") : srv("b.txt");
    hook = [&](std::string_view action, std::string_view rel) {
      if (action == "push" && rel == "a.txt") c.edit(*this);
    };
    sync();
    EXPECT_EQ(last.errors, std::vector<std::string>{"b.txt: Changed while syncing, will retry"});
    // A change of its own kind, not a failed call, on the side where it was seen.
    ASSERT_EQ(last.failures.size(), 1u);
    EXPECT_TRUE(last.failures[0].changed);
    EXPECT_EQ(last.failures[0].operation, "");
    if (!c.edited_path.empty()) {
      EXPECT_EQ(last.failures[0].side, c.edited_path);
      EXPECT_EQ(read_file(kept_path), "user edit");
    }
    // The entry, or its absence, is as before, so the next pass weighs the new version against the
    // same base and can still tell an edit from a conflict.
    EXPECT_EQ(entry("b.txt"), before);
    EXPECT_FALSE(exists(srv(TRASH_DIR)));
    // Lists everything in both roots: a conflict copy made too early or a temporary file not
    // cleaned up would be a third name.
    for (const std::string& root : {server, offline})
      for (const std::string& name : list_dir(root))
        EXPECT_TRUE(name == "a.txt" || name == "b.txt")
            << "no conflict copy, no leftover: " << name;
  }
}

#ifdef __linux__
// A source saved while its copy runs gave the copy a mix of two versions: the
// destination stays as it was, and the path counts as failed, not as copied.
TEST_F(PassTest, CopyOfASourceSavedMeanwhileIsAFailedPathNotAChange) {
  for (bool push : {true, false}) {
    SCOPED_TRACE(push ? "push" : "pull");
    relocate(push ? "push" : "pull");
    start();
    synced("b.txt", kBase, old);
    std::string source = push ? off("b.txt") : srv("b.txt");
    std::string destination = push ? srv("b.txt") : off("b.txt");
    write_file(source, "edited", old + kDay);
    std::optional<StateEntry> before = entry("b.txt");
    // Runs inside the engine's call that copies the content, after its look at the source. The
    // length and date both change, so the check after the copy can see that the source is no
    // longer the one it began with.
    g_on_copy = [&] { write_file(source, "edited, then saved again", old + 2 * kDay); };
    EXPECT_EQ(sync(), 0);
    // Had the engine copied in another way, the hook would still be set, and a later copy would
    // run it with references to variables that are gone.
    g_on_copy = nullptr;
    EXPECT_EQ(last.errors, std::vector<std::string>{"b.txt: Changed while syncing, will retry"});
    EXPECT_EQ(actions, std::vector<std::string>{});
    // The mixed copy was never moved into place, so the destination still has its old content in
    // full.
    EXPECT_EQ(read_file(destination), kBase);
    EXPECT_EQ(entry("b.txt"), before);

    EXPECT_EQ(sync(), 1) << "the next pass copies the settled version";
    EXPECT_EQ(last.errors, std::vector<std::string>{});
    EXPECT_EQ(read_file(destination), "edited, then saved again");
  }
}
#endif

/// Mounts a small tmpfs on `path`; false when this machine does not allow it.
bool mount_tmpfs(const std::string& path) {
  // Asks for root first, so no mount is even attempted without it. A false also covers containers
  // where root may not mount; the tests then skip themselves.
  return ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m") == 0;
}

// Undoes the mounts when the test body is left by any way, a failed ASSERT included. Being a local
// object it is destroyed before the fixture, whose temporary folder could not be removed with a
// mount inside.
struct Unmount {
  std::vector<std::string> paths;
  ~Unmount() {
    // Detaching works even while something still has a file open in the mount. The result is not
    // looked at, since a test may have unmounted the path itself.
    for (const std::string& path : paths) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// A folder that cannot be removed once its last file is evicted (here a
// mount point inside the offline folder) must not keep the file's entry: an
// entry without its offline copy reads as a deletion made offline, and the
// next pass would move the server file to the trash.
TEST_F(PassTest, EvictionWhoseFolderCannotBeRemovedNeverTrashes) {
  start();
  make_dirs(off("direct"));
  make_dirs(off("pass"));
  if (!mount_tmpfs(off("direct"))) GTEST_SKIP() << "needs root and tmpfs mounts";
  Unmount unmount_at_end{{off("direct")}};
  ASSERT_TRUE(mount_tmpfs(off("pass")));
  unmount_at_end.paths.push_back(off("pass"));
  synced("direct/f.txt", "d", ancient);
  synced("pass/f.txt", "p", ancient);

  // Called directly to see what the action hands back. A failure is carried in the returned change
  // together with what was done before it, here the removal of the file.
  const Change evicted = file_actions().evict("direct/f.txt");
  try {
    ActionsForTest::rethrow(evicted);
    ADD_FAILURE() << "removing a mount point must fail";
  } catch (const SystemError& error) {
    // The file is gone and its folder now empty, but the kernel will not remove a folder that
    // something is mounted on.
    EXPECT_EQ(error.error_number(), EBUSY);
  }
  EXPECT_FALSE(exists(off("direct/f.txt")));
  // The entry goes with the file although its folder stays.
  EXPECT_EQ(evicted.forgotten, std::vector<std::string>{"direct/f.txt"});
  for (const std::string& rel : evicted.forgotten) internals().forget(rel);  // as a pass applies it

  // The copy in "pass" is evicted, but removing its folder fails, so the path counts as an error
  // and not as a change. The file in "direct" is too old to be pulled back.
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(last.errors, std::vector<std::string>{"pass/f.txt: Device or resource busy"});
  EXPECT_FALSE(exists(off("pass/f.txt")));
  // The pass that would do the damage: had an entry survived for either file, its server copy
  // would now go to the trash.
  sync();
  EXPECT_FALSE(exists(srv(TRASH_DIR)));
  EXPECT_EQ(read_file(srv("direct/f.txt")), "d");
  EXPECT_EQ(read_file(srv("pass/f.txt")), "p");
}

TEST_F(PassTest, DriveUnmountedDuringThePassEndsItWithoutWritingToTheMountPoint) {
  if (!mount_tmpfs(server)) GTEST_SKIP() << "needs root and tmpfs mounts";
  Unmount unmount_at_end{{server}};
  start({.require_mount = true});
  write_file(off("first.txt"), "1", old);
  EXPECT_EQ(sync(), 1) << "a mounted drive syncs";
  // A save that replaces the file gives it a new inode even if the text is the same, so the two
  // together show whether the state was written at all.
  ino_t state_inode = stat_of(state_file).st_ino;
  std::string state_text = read_file(state_file);

  for (const char* rel : {"a.txt", "b/c.txt", "d.txt"}) write_file(off(rel), rel, old);
  write_file(off("first.txt"), "edited", old + kSecond);
  // The drive goes away right after a.txt is pushed. The bare folder below the mount stays and can
  // be written to, so the remaining pushes would land on the local disk if each were not guarded.
  hook = [&](std::string_view action, std::string_view rel) {
    if (action == "push" && rel == "a.txt") {
      ASSERT_EQ(::umount2(server.c_str(), MNT_DETACH), 0);
    }
  };
  try {
    sync();
    ADD_FAILURE() << "the pass went on without its drive";
  } catch (const SyncRefused& refusal) {
    EXPECT_STREQ(refusal.what(), "The drive isn't mounted, so there's nothing to sync with.");
  }
  EXPECT_TRUE(list_dir(server).empty()) << "nothing lands in the bare mount point";
  EXPECT_EQ(stat_of(state_file).st_ino, state_inode);
  EXPECT_EQ(read_file(state_file), state_text);
}

TEST_F(PassTest, PathsNeedingActionAmongSyncedOnesAreHandledInCodePointOrder) {
  start();
  // Most paths here need nothing, and the ones that do lie scattered among them, so the order has
  // to hold across paths that the pass can skip quickly.
  for (const char* rel : {"a.txt", "b/x.txt", "m.txt", "q/r.txt", "z.txt"}) synced(rel, rel, old);
  EXPECT_EQ(sync(), 0);
  EXPECT_TRUE(actions.empty());

  write_file(srv("z.txt"), kServerEdit, old + kSecond);
  write_file(off("b/x.txt"), kOfflineEdit, old + kSecond);
  ASSERT_EQ(::unlink(off("m.txt").c_str()), 0);
  ASSERT_EQ(::unlink(srv("m.txt").c_str()), 0);
  write_file(off("n.txt"), kTwin, old);
  write_file(srv("n.txt"), kTwin, old);
  write_file(off("B.txt"), kOfflineEdit, old);
  write_file(srv("\xc3\xa9.txt"), kServerEdit, old);
  // Two pushes and two pulls. Forgetting m.txt, deleted on both sides, and recording n.txt, equal
  // on both, change no file and are reported but not counted.
  EXPECT_EQ(sync(), 4);
  EXPECT_EQ(actions, (std::vector<std::string>{"push B.txt", "push b/x.txt", "forget m.txt",
                                               "record n.txt", "pull z.txt", "pull \xc3\xa9.txt"}));
  // Five entries, less m.txt, plus B.txt, n.txt and the accented name: seven.
  EXPECT_EQ(engine->state().size(), 7u);
  EXPECT_EQ(sync(), 0);
}

/// The conflict copy's name as the engine stamps it, `offset` seconds from now.
std::string conflict_copy_at(const std::string& stem, const std::string& suffix, int offset) {
  // The stamp has whole seconds in local time, so a name made ahead of the pass can only hit the
  // engine's if it is made for the right second.
  std::time_t when = std::time(nullptr) + offset;
  std::tm local;
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
  return stem + " (offline edit " + stamp + ")" + suffix;
}

/// Every file below `root`, ignored names included, relative path to content.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  // Reading every file makes two trees comparable in one step, and a difference then shows the
  // name and the text.
  for (const std::string& rel : files_below(root)) out[rel] = read_file(join(root, rel));
  return out;
}

TEST_F(PassTest, ConflictKeepsAnEarlierConflictCopyOfTheSameSecond) {
  // Two conflicts on one path within a second: the earlier conflict copy,
  // synced to both sides, must survive the later one.
  start();
  write_file(off("a.txt"), "second offline edit", old);
  write_file(srv("a.txt"), "second server edit", old);
  std::map<std::string, std::string> earlier;
  // The second in which the pass will stamp its copy is not known beforehand, so five names are
  // taken, from a second ago to three seconds ahead. If the pass starts within that time, the name
  // it wants first is already in use.
  for (int offset = -1; offset <= 3; ++offset) {
    std::string name = conflict_copy_at("a", ".txt", offset);
    earlier[name] = "first offline edit, copy " + std::to_string(offset);
    write_file(off(name), earlier[name], old);
    write_file(srv(name), earlier[name], old);
  }

  sync();

  EXPECT_EQ(last.errors, std::vector<std::string>{});
  EXPECT_EQ(last.conflicts, 1);
  for (const std::string& root : {offline, server}) {
    std::map<std::string, std::string> held = contents(root);
    for (const auto& [name, text] : earlier) EXPECT_EQ(held[name], text) << root << "/" << name;
    EXPECT_EQ(held["a.txt"], "second server edit") << root;
    int copies = 0;
    // Counts by content as well as by name, because the earlier copies have names of the same
    // form. Exactly one new copy must hold the second edit, under a name that was still free.
    for (const auto& [name, text] : held)
      copies += name.starts_with("a (offline edit ") && text == "second offline edit";
    EXPECT_EQ(copies, 1) << "the second offline edit in " << root;
  }
}

TEST_F(PassTest, PassRemovesTemporaryCopiesLeftByACutOffPass) {
  // A pass killed in the middle of a copy leaves the copy's temporary file;
  // when the destination is never copied again, nothing else removes it.
  start({.leftover_seconds = 0});
  write_file(off("notes.txt"), "synced", old);
  // The same bytes on both sides without an entry are only recorded, so this file shows that a
  // real file beside the leftovers is not touched.
  write_file(srv("notes.txt"), "synced", old);
  write_file(off("Reports/" + temporary_name("gone.txt", new_writer_mark())), "half of a pull",
             old);
  write_file(srv(temporary_name("notes.txt")), "half of a push", old);  // an earlier version's
  write_file(srv("deep/er/" + temporary_name("empty", new_writer_mark())), "", old);
  // The destination's name already has the full 255 bytes, so the temporary name has to shorten it
  // to fit in its mark, and the clean-up must still know such a name for its own.
  write_file(srv(temporary_name(std::string(255, 'n'), new_writer_mark())), "half of a long name",
             old);
  // Only files are copies; a folder of that name is nobody's temporary copy.
  const std::string folder = temporary_name("folder");
  // Has the form of a temporary name but is a folder. What is inside stays offline and, as the
  // listing of the server shows, is not synced either.
  write_file(off(folder + "/kept.txt"), "not a copy", old);

  sync();

  EXPECT_EQ(last.errors, std::vector<std::string>{});
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(contents(offline),
            (Files{{folder + "/kept.txt", "not a copy"}, {"notes.txt", "synced"}}));
  EXPECT_EQ(contents(server), (Files{{"notes.txt", "synced"}}));
}

/// A writer's mark as another process would make it: this computer's or
/// another's, and the process `pid`.
std::string writer_mark(uint32_t host, pid_t pid) {
  char mark[25];
  // Three fields of eight hexadecimal digits and the closing zero fill the 25 bytes exactly. The
  // cast keeps the process number at eight digits, whatever its type.
  std::snprintf(mark, sizeof mark, "%08x%08x%08x", host, static_cast<uint32_t>(pid), 7u);
  return mark;
}

TEST_F(PassTest, ATemporaryCopyGoesOnlyOnceNobodyCanBeWritingItAnyMore) {
  // Another computer may be writing a copy to the server right now, slowly;
  // a process of this computer can be asked whether it still runs.
  pid_t ended = ::fork();
  // Leaves by _exit, so that the child does not run the exit handlers or flush the output it
  // shares with the test program.
  if (ended == 0) ::_exit(0);
  // Until it is waited for, an ended child still has its process number and would look alive.
  // Afterwards the number belongs to no process, which is what the case needs.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Adding one to an unsigned number wraps around at the top, so this differs from this computer's
  // own value in every case.
  const uint32_t other_host = this_host() + 1;
  if (this_host() == 0) GTEST_SKIP() << "this computer has no identifier to mark copies with";
  // Not static like other tables, since the names depend on process numbers known only now. The
  // third case uses the ended process's number under another computer's mark: a number means
  // nothing on a computer that did not give it out.
  const struct {
    const char* writer;
    std::string name;
    bool leftover_within_an_hour;
  } cases[] = {
      {"this computer, running", temporary_name("a.mov", writer_mark(this_host(), ::getpid())),
       false},
      {"this computer, ended", temporary_name("b.mov", writer_mark(this_host(), ended)), true},
      {"another computer", temporary_name("c.mov", writer_mark(other_host, ended)), false},
      {"an earlier version", temporary_name("d.mov"), false},
  };
  for (const auto& c : cases) write_file(srv(c.name), "the first megabytes", old);
  // Makes sure that a name built with writer_mark is read back as one that carries a writer.
  // Otherwise the marks would be ignored and the first two cases would test nothing.
  ASSERT_TRUE(copy_writer(cases[0].name).has_value());

  start({.leftover_seconds = 3600}).sync();
  for (const auto& c : cases)
    EXPECT_EQ(exists(srv(c.name)), !c.leftover_within_an_hour) << c.writer;
  // Unchanged for longer than the leftover time, every copy is a leftover.
  start({.leftover_seconds = 0}).sync();
  // Now even the copy marked with this running process goes: with no leftover time to wait for,
  // age alone decides.
  for (const auto& c : cases) EXPECT_FALSE(exists(srv(c.name))) << c.writer;
}

TEST_F(PassTest, AVersionThatASwapLeftBehindIsKeptAsAConflictCopy) {
  // A pass that ended right after swapping its copy into place left the
  // version that the swap took out under the swap's name: maybe the only
  // copy of an edit that came after its look.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  if (this_host() == 0) GTEST_SKIP() << "this computer has no identifier to mark copies with";
  start();
  write_file(srv("Reports/doc.txt"), "the version the copy put in place", old);
  // Marked with a process that has ended, so the pass need not wait to see whether the swap is
  // still going on.
  write_file(srv("Reports/" + swap_name("doc.txt", writer_mark(this_host(), ended))),
             "an edit that only the swap's leftover holds", old);
  // An ordinary temporary copy by the same writer, put beside the swap's leftover to show the
  // difference: this one is half a copy and is thrown away, the other may be somebody's only
  // version.
  write_file(srv("Reports/" + temporary_name("doc.txt", writer_mark(this_host(), ended))),
             "half of a copy", old);
  // A conflict copy of this second (and, lest the clock turn over, of the
  // next) stands there already.
  std::map<std::string, std::string> expected = {
      {"Reports/doc.txt", "the version the copy put in place"}};
  // Names for the current second and the next are taken in advance, so the kept version has to
  // find another name rather than replace an earlier copy.
  for (int64_t ahead : {int64_t{0}, kSecond}) {
    const std::string rel =
        "Reports/doc (offline edit " + conflict_stamp(now_ns() + ahead) + ").txt";
    write_file(srv(rel), "an earlier conflict copy", old);
    expected[rel] = "an earlier conflict copy";
  }

  sync();
  sync();  // the kept version reaches the offline folder

  EXPECT_EQ(last.errors, std::vector<std::string>{});
  std::map<std::string, std::string> files = contents(server);
  EXPECT_EQ(contents(offline), files);
  std::vector<std::string> kept;
  // Whatever was not there before is the version that was kept. There must be exactly one, which
  // also shows that the half copy was removed and not kept as well.
  for (const auto& [rel, text] : files)
    if (!expected.count(rel)) kept.push_back(rel);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("Reports/doc (offline edit ")) << kept[0];
  EXPECT_EQ(files[kept[0]], "an edit that only the swap's leftover holds");
  files.erase(kept[0]);
  EXPECT_EQ(files, expected);

  // Cut off between linking a version into place and removing the swap's
  // name, a pass left a second name of the file at the path: it goes, and
  // no conflict copy of the same file comes.
  const std::string second = "Reports/" + swap_name("doc.txt", writer_mark(this_host(), ended));
  // A hard link: two names for one file, so removing the swap's name loses nothing and the content
  // stays at its path.
  ASSERT_EQ(::link(srv("Reports/doc.txt").c_str(), srv(second).c_str()), 0);
  sync();
  sync();
  EXPECT_FALSE(exists(srv(second)));
  EXPECT_EQ(contents(server), contents(offline));
  // The three files expected from the start and the one version kept in the first part.
  EXPECT_EQ(contents(server).size(), expected.size() + 1) << "no new conflict copy";
  EXPECT_EQ(read_file(srv("Reports/doc.txt")), "the version the copy put in place");
}

// The ignore rule keeps names that begin like a temporary copy out of
// syncing; the clean-up removes only the copies that the engine made itself.
TEST_F(PassTest, FilesThatOnlyLookLikeTemporaryCopiesStay) {
  start({.settle_seconds = 0});
  using Files = std::map<std::string, std::string>;
  // Names that begin like a temporary copy but lack the full form of one, among them one that is
  // the bare prefix and one with too short a mark. The long name has 12 bytes of prefix and 243
  // more, so its length is no sign of an engine's copy either.
  const Files users = {
      {"notes.txt", "synced"},
      {".brenvo-tmp-notes.txt", "the user's own"},
      {"Reports/.brenvo-tmp-", "the user's own"},
      {".brenvo-tmp-0123abcd-notes.txt", "the user's own"},
      {".brenvo-tmp-" + std::string(243, 'x'), "the user's own"},  // 255 bytes
  };
  for (const auto& [rel, text] : users) {
    write_file(off(rel), text, old);
    write_file(srv(rel), text, old);
  }

  sync();

  EXPECT_EQ(last.errors, std::vector<std::string>{});
  // Neither removed nor changed on either side, although the names that start with the prefix are
  // left out of syncing.
  EXPECT_EQ(contents(offline), users);
  EXPECT_EQ(contents(server), users);
}

TEST_F(PassTest, EvictionThatCannotPruneItsFolderNeverTrashes) {
  // Two days unused and over the cache limit of 0 bytes: due for eviction.
  start({.cache_limit = 0});
  const int64_t two_days_ago = now_ns() - 2 * kDay;
  write_file(off("Photos/beach.jpg"), "waves", two_days_ago);
  write_file(srv("Photos/beach.jpg"), "waves", two_days_ago);
  sync();  // the same bytes on both sides: recorded
  // The pass that records the pair leaves the copy in place, although nothing fits into a limit of
  // 0. The eviction is left to the next pass, the one made to fail below.
  ASSERT_TRUE(exists(off("Photos/beach.jpg")));

  // The offline folder cannot lose its emptied "Photos": the copy goes, the
  // folder stays, and the eviction reports the failure.
  ASSERT_EQ(::chmod(offline.c_str(), 0555), 0);
  {
    PermissionsApply as_a_user;
    // Removing the file needs write access to "Photos", which is still given; removing "Photos"
    // itself needs it on the offline folder, which is not. So the eviction gets through its first
    // half only.
    sync();
  }
  ASSERT_EQ(::chmod(offline.c_str(), 0755), 0);
  EXPECT_FALSE(exists(off("Photos/beach.jpg")));
  EXPECT_EQ(last.errors.size(), 1u);

  // The next pass must not take the evicted copy for a deletion.
  sync();
  EXPECT_EQ(last.errors, std::vector<std::string>{});
  // An entry kept because the eviction reported an error would have sent this file to the trash.
  EXPECT_EQ(read_file(srv("Photos/beach.jpg")), "waves");
  EXPECT_FALSE(exists(srv(TRASH_DIR)));
}

TEST_F(PassTest, SaveWhileTheTrashFolderIsMadeStaysOutOfTheTrash) {
#ifndef __linux__
  GTEST_SKIP() << "needs the hook on folder creation";
#else
  start({.settle_seconds = 0});
  write_file(off("Reports/plan.txt"), "first plan", old);
  write_file(srv("Reports/plan.txt"), "first plan", old);
  sync();  // the same bytes on both sides: recorded
  ASSERT_EQ(::unlink(off("Reports/plan.txt").c_str()), 0);

  // Deleted offline, so the server copy is due in the trash; while the pass
  // makes the dated trash folder, the user saves the server copy anew.
  const std::string edit = "second plan, saved on the server";
  // Runs as the engine makes its next folder, after it has decided on the trash and before it
  // moves the file. The check made at the decision is out of date by then, so the file has to be
  // looked at again right before the move.
  g_on_mkdirat = [&] { write_file(srv("Reports/plan.txt"), edit, now_ns() - kMinute); };
  sync();
  g_on_mkdirat = nullptr;
  // The edit must still be at its own path. The failed move is reported as one error and leaves
  // the deletion to be judged anew.
  EXPECT_EQ(read_file(srv("Reports/plan.txt")), edit);
  EXPECT_EQ(last.errors.size(), 1u);

  // Deleted offline and edited on the server: the edit comes back offline.
  sync();
  EXPECT_EQ(last.errors, std::vector<std::string>{});
  EXPECT_EQ(read_file(off("Reports/plan.txt")), edit);
  for (const auto& [name, text] : contents(server))
    EXPECT_FALSE(name.starts_with(".brenvo-trash/") && text == edit) << name;
#endif
}

/// The deletions a report held, as "side rel".
std::vector<std::string> held(const PassReport& report) {
  // Keeps the order of the report, so that a comparison with an expected list checks the order as
  // well.
  std::vector<std::string> out;
  for (const HeldDeletion& h : report.held_deletions) out.push_back(h.side + " " + h.rel);
  return out;
}

TEST_F(PassTest, DeletionsOverTheLimitOnOneSideAreHeldAndTheRestOfThePassIsDone) {
  static const struct {
    const char* what;
    int deleted, max_delete, allowed;
    bool held;
  } cases[] = {
      {"more than the limit", 4, 3, 0, true},
      {"as many as the limit", 3, 3, 0, false},
      {"more than the limit but allowed", 4, 3, 4, false},
      {"more than allowed", 5, 3, 4, true},
      {"more than the default limit", MAX_DELETE + 1, MAX_DELETE, 0, true},
      {"as many as the default limit", MAX_DELETE, MAX_DELETE, 0, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    for (const char* side : {"offline", "server"}) {
      SCOPED_TRACE(std::string(c.what) + ", deleted on the " + side);
      relocate("row" + std::to_string(row++));
      start({.max_delete = c.max_delete});
      std::vector<std::string> expect_held;
      for (int i = 0; i < c.deleted; ++i) {
        // Counting from 1000 gives all names the same length, so their order as text is that of
        // the numbers and the expected list can be built as the loop runs.
        std::string rel = "d/" + std::to_string(1000 + i);
        synced(rel, "x", old);
        expect_held.push_back(std::string(side) + " " + rel);
      }
      // On the other side, as many deletions as the limit allows.
      std::string other = side == std::string("offline") ? "server" : "offline";
      // Exactly the limit on the other side, which must go through even while this side is held.
      // If the two sides were added up, both would be over.
      for (int i = 0; i < c.max_delete; ++i) synced("o/" + std::to_string(i), "o", old);
      // Five files due for eviction, which must not be counted as deletions. As further entries
      // they also keep the deletions below half of all synced files, 4 of 12 in the first case, so
      // that only the limit is tried here.
      for (int i = 0; i < 5; ++i) synced("old/" + std::to_string(i), "e", ancient);
      write_file(off("edited.txt"), "new", old);
      internals().save();
      for (int i = 0; i < c.deleted; ++i)
        ::unlink((side == std::string("offline") ? off("d/") : srv("d/"))
                     .append(std::to_string(1000 + i))
                     .c_str());
      for (int i = 0; i < c.max_delete; ++i)
        ::unlink((other == "offline" ? off("o/") : srv("o/")).append(std::to_string(i)).c_str());

      // `allowed` lifts the limit for this one pass. In the first case 4 are over 3 and held,
      // leaving 3 + 5 + 1 = 9 changes; with 4 allowed, 13.
      int changes = sync(c.allowed);
      // The other side's deletions, the five evictions and the push are done.
      int others = c.max_delete + 5 + 1;
      EXPECT_EQ(changes, c.held ? others : others + c.deleted);
      // All deletions of the side are held together, not just those above the limit: nobody could
      // say which of them were meant.
      EXPECT_EQ(held(last), c.held ? expect_held : std::vector<std::string>{});
      EXPECT_EQ(last.held_on(side), c.held ? c.deleted : 0);
      EXPECT_EQ(last.held_on(other), 0);
      for (const std::string& root : {offline, server})
        for (const std::string& path : files_below(root)) EXPECT_FALSE(path.starts_with("o/"));
      // The folder went along with the last file evicted from it.
      EXPECT_FALSE(exists(off("old")));
      EXPECT_EQ(read_file(srv("edited.txt")), "new");
      // The side that still has the files, as the deletions were made on the other one.
      std::vector<std::string> left =
          files_below(side == std::string("offline") ? server : offline);
      size_t kept = std::count_if(left.begin(), left.end(),
                                  [](const std::string& p) { return p.starts_with("d/"); });
      EXPECT_EQ(kept, c.held ? static_cast<size_t>(c.deleted) : 0u);
      if (side == std::string("offline")) {
        // A deletion made offline moves the server's file to the trash. One made on the server
        // only removes the offline copy, and nothing is put in the trash for it.
        EXPECT_EQ(trashed().size(), c.held ? 0u : static_cast<size_t>(c.deleted));
      }
    }
  }
}

// A held deletion must neither happen unasked nor be undone by copying the
// file back: each later pass, also of a new engine, finds it as it was.
TEST_F(PassTest, HeldDeletionsStayPendingOverPassesUntilAllowed) {
  for (const char* side : {"offline", "server"}) {
    SCOPED_TRACE(std::string("deleted on the ") + side);
    relocate(side);
    // Two deletions against a limit of one: the smallest number that is held.
    start({.max_delete = 1});
    synced("a.txt", "a", old);
    synced("b.txt", "b", old);
    bool offline_side = side == std::string("offline");
    ::unlink((offline_side ? off("a.txt") : srv("a.txt")).c_str());
    ::unlink((offline_side ? off("b.txt") : srv("b.txt")).c_str());
    std::vector<std::string> expect = {std::string(side) + " a.txt", std::string(side) + " b.txt"};
    std::optional<StateEntry> before = entry("a.txt");

    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      // The third pass belongs to a new engine, which knows about the deletions only because the
      // entries stayed in the saved state.
      if (pass == 2) start({.max_delete = 1});  // as the program started again finds it
      EXPECT_EQ(sync(), 0);
      EXPECT_EQ(held(last), expect);
      EXPECT_EQ(actions, std::vector<std::string>{});
      EXPECT_EQ(files_below(offline_side ? offline : server), std::vector<std::string>{});
      EXPECT_EQ(files_below(offline_side ? server : offline),
                (std::vector<std::string>{"a.txt", "b.txt"}));
      // Were the entry dropped, the remaining file would look new and be copied back; were it
      // renewed, the deletion would be lost.
      EXPECT_EQ(entry("a.txt"), before);
      EXPECT_FALSE(exists(srv(TRASH_DIR)));
    }
    // Allowing exactly the two carries both out, and the pass after it finds nothing more to do.
    EXPECT_EQ(sync(2), 2);
    EXPECT_TRUE(last.held_deletions.empty());
    for (const char* rel : {"a.txt", "b.txt"}) EXPECT_FALSE(exists(off(rel)) || exists(srv(rel)));
    if (offline_side) {
      EXPECT_EQ(trashed(), (std::vector<std::string>{"a.txt", "b.txt"}));
    }
    EXPECT_EQ(entry("a.txt"), std::nullopt);
    EXPECT_EQ(sync(), 0);
    EXPECT_TRUE(last.held_deletions.empty());
  }
}

// 36 of a user's 40 files gone is a wipe however far below MAX_DELETE it
// stays; a few files of a small tree, or under half of it, are tidying.
TEST_F(PassTest, DeletionsOfMostOfTheSyncedFilesAreHeldFromAFewUp) {
  // More than half and more than five must both be true: 21 of 40 is held and 20 is not, 6 of 8 is
  // held and 5 of 6 is not. The allowance has to cover all of them, so 35 allowed for 36 deletions
  // lets none through.
  static const struct {
    const char* what;
    int synced, deleted, allowed;
    bool share;
    bool held;
  } cases[] = {
      {"36 of 40", 40, 36, 0, true, true},
      {"21 of 40, just over half", 40, 21, 0, true, true},
      {"20 of 40, half", 40, 20, 0, true, false},
      {"6 of 8, just over the floor", 8, 6, 0, true, true},
      {"5 of 6, the floor", 6, 5, 0, true, false},
      {"36 of 40, allowed", 40, 36, 36, true, false},
      {"36 of 40, too few allowed", 40, 36, 35, true, true},
      {"36 of 40, without the share guard", 40, 36, 0, false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    for (const char* side : {"offline", "server"}) {
      SCOPED_TRACE(std::string(c.what) + ", deleted on the " + side);
      relocate("share" + std::to_string(row++));
      start({.hold_share = c.share});
      for (int i = 0; i < c.synced; ++i) synced("f/" + std::to_string(100 + i), "x", old);
      internals().save();
      bool offline_side = side == std::string("offline");
      for (int i = 0; i < c.deleted; ++i)
        ::unlink((offline_side ? off("f/") : srv("f/")).append(std::to_string(100 + i)).c_str());

      int changes = sync(c.allowed);
      // The number of files synced before the pass, deleted ones included. It is the base of the
      // share, so it must not shrink with the deletions.
      EXPECT_EQ(last.synced_files, c.synced);
      EXPECT_EQ(changes, c.held ? 0 : c.deleted);
      EXPECT_EQ(last.held_on(side), c.held ? c.deleted : 0);
      std::vector<std::string> left = files_below(offline_side ? server : offline);
      // Counting by the prefix leaves out whatever the trash on the server holds by now.
      EXPECT_EQ(std::count_if(left.begin(), left.end(),
                              [](const std::string& p) { return p.starts_with("f/"); }),
                c.held ? c.synced : c.synced - c.deleted);
      EXPECT_EQ(engine->state().size(),
                static_cast<size_t>(c.held ? c.synced : c.synced - c.deleted));
    }
  }
}

TEST(HoldsDeletions, WeighsTheCountTheShareAndTheAllowance) {
  // The rule on numbers alone. 51 is over a maximum of 50 though only a small part of 1,000; 6 of
  // 10 is over half though far below 50, and 6 of 12 is exactly half and passes. A maximum of 0
  // holds even a single deletion, and an allowance as high as the count lifts both tests.
  static const struct {
    int64_t count, synced;
    int max_delete, allowed;
    bool share, held;
  } cases[] = {
      {51, 1000, 50, 0, true, true},   {50, 1000, 50, 0, true, false},
      {51, 1000, 50, 51, true, false}, {51, 1000, 50, 51, false, false},
      {6, 10, 50, 0, true, true},      {6, 10, 50, 0, false, false},
      {6, 12, 50, 0, true, false},     {5, 5, 50, 0, true, false},
      {6, 6, 50, 6, true, false},      {1, 1, 0, 0, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holds_deletions(c.count, c.synced, c.max_delete, c.allowed, c.share), c.held)
        << c.count << " of " << c.synced << ", max " << c.max_delete << ", allowed " << c.allowed
        << (c.share ? "" : ", no share guard");
}

TEST_F(PassTest, EvictionsNeverCountAsDeletions) {
  // A limit of no deletions at all: had the evictions been counted as such, all four would be
  // held. Each file has 10 bytes against a cache of 5, so all are due.
  start({.cache_limit = 5, .max_delete = 0});  // no file fits, so none is recent
  for (int i = 0; i < 4; ++i) synced("e" + std::to_string(i), "ten bytes!", old);
  EXPECT_EQ(sync(), 4);
  EXPECT_TRUE(last.held_deletions.empty());
  EXPECT_EQ(files_below(offline), std::vector<std::string>{});
  // The server keeps every file, which is the difference between an eviction and a deletion.
  EXPECT_EQ(files_below(server).size(), 4u);
}

}  // namespace
}  // namespace brenvo::test
