// Ticks with nothing to do: the offline folder's change reports and the
// server folders' times decide whether a tick runs a pass, and which.
#include "brenvo_sync/idle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "brenvo_sync/change_watch.h"
#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"
#include "permissions_apply.h"

namespace brenvo::test {
namespace {

/// Sets a folder's times, so that a change made later, even within the
/// same tick of the kernel's clock, moves them.
void age_folder(const std::string& path, int64_t when) {
  struct timespec times[2] = {to_timespec(when), to_timespec(when)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class IdleWatchTest : public EngineTest {
 public:
  /// Two synced files, one in a folder, and an empty folder on the server,
  /// the folders aged; then the first tick, which is a full pass, and a
  /// tick that has nothing to do.
  void settle_in(const std::string& name, std::function<void(IdleSettings&)> seam = {}) {
    relocate(name);
    start();
    // A clock that stands still: every folder check takes no time, so every
    // tick checks, whatever the machine's load.
    engine->idle_settings.offline.now = [this] { return clock; };
    engine->idle_settings.seed = 1;
    // The test's writes to the server folder stand for another computer's,
    // which no watch on this one reports.
    engine->idle_settings.watch_server = false;
    if (seam) seam(engine->idle_settings);
    synced("a.txt", "a", old);
    synced("d/b.txt", "b", old);
    internals().save();
    make_dirs(srv("empty"));
    for (const char* folder : {"d", "empty", ""}) age_folder(srv(folder), old);
    ASSERT_EQ(tick(), NextPass::kFull) << "the first tick lists both trees";
    sync();
    ASSERT_EQ(tick(), NextPass::kNone) << "nothing changed since the pass";
  }

  NextPass tick(bool full_due = false) { return engine->next_pass(full_due); }
  /// The offline folder's status as a fresh walk finds it.
  OfflineStatus walk() { return walk_offline_status(offline, engine->state()); }

  ChangeWatchSettings::Clock::time_point clock = ChangeWatchSettings::Clock::now();

  /// Runs what a tick asks for, as the watching command does.
  void run(NextPass pass) {
    if (pass == NextPass::kFull) sync();
    if (pass == NextPass::kQuick) last = engine->quick_sync();
  }
};

TEST_F(IdleWatchTest, AServerChangeShowsInItsFoldersTimeExceptAnEditInPlace) {
  static const struct {
    const char* name;
    std::function<void(IdleWatchTest&)> change;
    NextPass next;
  } cases[] = {
      {"nothing", [](IdleWatchTest&) {}, NextPass::kNone},
      {"a new file at the top", [](IdleWatchTest& t) { write_file(t.srv("n.txt"), "n", t.old); },
       NextPass::kFull},
      {"a new file in a folder", [](IdleWatchTest& t) { write_file(t.srv("d/n.txt"), "n", t.old); },
       NextPass::kFull},
      {"a file removed", [](IdleWatchTest& t) { ::unlink(t.srv("d/b.txt").c_str()); },
       NextPass::kFull},
      {"a file renamed",
       [](IdleWatchTest& t) { std::rename(t.srv("d/b.txt").c_str(), t.srv("d/c.txt").c_str()); },
       NextPass::kFull},
      {"a new file in a folder that was empty",
       [](IdleWatchTest& t) { write_file(t.srv("empty/n.txt"), "n", t.old); }, NextPass::kFull},
      {"a new folder with a file",
       [](IdleWatchTest& t) { write_file(t.srv("e/f/n.txt"), "n", t.old); }, NextPass::kFull},
      {"the folder of synced files gone",
       [](IdleWatchTest& t) {
         ::unlink(t.srv("d/b.txt").c_str());
         ::rmdir(t.srv("d").c_str());
       },
       NextPass::kFull},
      // Only the reads of the server copies in turn, or a whole listing,
      // see it (AnEditInPlaceOfAnOfflineFileIsFoundByItsTurnOfReads).
      {"a file edited in place",
       [](IdleWatchTest& t) { write_file(t.srv("d/b.txt"), "edited", t.old + kDay); },
       NextPass::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle_in(std::string("server, ") + c.name);
    c.change(*this);
    // Every folder is read within the longest spacing; no server copy is
    // read in turn so soon (the fixture's files changed ten days ago).
    clock += IdleSettings{}.folders.longest;
    EXPECT_STREQ(name_of(tick()), name_of(c.next));
    // The schedule's full pass comes whatever the folders say.
    EXPECT_EQ(tick(true), NextPass::kFull);
  }
}

TEST_F(IdleWatchTest, AnOfflineChangeAsksForAQuickPassAndOnlyThat) {
  static const struct {
    const char* name;
    std::function<void(IdleWatchTest&)> change;
    NextPass next;
  } cases[] = {
      {"an edit", [](IdleWatchTest& t) { write_file(t.off("d/b.txt"), "edit", t.old + kDay); },
       NextPass::kQuick},
      {"times changed alone",
       [](IdleWatchTest& t) { set_times(t.off("a.txt"), t.old + kDay, t.old + kDay); },
       NextPass::kQuick},
      {"a deletion", [](IdleWatchTest& t) { ::unlink(t.off("a.txt").c_str()); }, NextPass::kQuick},
      {"a new file", [](IdleWatchTest& t) { write_file(t.off("d/n.txt"), "n", t.old); },
       NextPass::kQuick},
      {"a file renamed",
       [](IdleWatchTest& t) { std::rename(t.off("d/b.txt").c_str(), t.off("d/c.txt").c_str()); },
       NextPass::kQuick},
      // Files made in a folder before its watch begins carry no report.
      {"a new folder", [](IdleWatchTest& t) { make_dirs(t.off("e")); }, NextPass::kQuick},
      {"a folder moved in",
       [](IdleWatchTest& t) {
         write_file(t.tmp / "elsewhere/x.txt", "x", t.old);
         std::rename((t.tmp / "elsewhere").c_str(), t.off("moved").c_str());
       },
       NextPass::kQuick},
      {"a temporary of the engine's",
       [](IdleWatchTest& t) { write_file(t.off("d/" + std::string(TMP_PREFIX) + "b.txt"), "t"); },
       NextPass::kNone},
      {"an ignored name", [](IdleWatchTest& t) { write_file(t.off(".DS_Store"), "x"); },
       NextPass::kNone},
      {"written back as it was", [](IdleWatchTest& t) { write_file(t.off("a.txt"), "a", t.old); },
       NextPass::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle_in(std::string("offline, ") + c.name);
    c.change(*this);
    NextPass next = tick();
    EXPECT_STREQ(name_of(next), name_of(c.next));
    // Once the change is carried up, the ticks are quiet again: the
    // engine's own writes on both sides are no reason for a pass.
    run(next);
    if (next == NextPass::kQuick && last.pending == 0) {
      const size_t carried = actions.size();
      NextPass after = tick();
      // A folder that the push made on the server is learnt by listing the
      // folder above it, and listed once more, now that its time was read
      // before: neither finds anything to do.
      for (int listings = 0; std::string_view(c.name) == "a folder moved in" &&
                             after == NextPass::kFull && listings < 2;
           ++listings) {
        sync();
        EXPECT_TRUE(last.patched);
        EXPECT_EQ(actions.size(), carried);
        after = tick();
      }
      EXPECT_EQ(after, NextPass::kNone) << actions.size() << " actions";
    }
  }
}

TEST_F(IdleWatchTest, TheEnginesOwnPullsAndPushesBringNoPass) {
  settle_in("own");
  write_file(srv("d/n.txt"), "new on the server", old + kDay);
  clock += IdleSettings{}.folders.longest;
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  ASSERT_EQ(actions.back(), "pull d/n.txt");
  EXPECT_EQ(tick(), NextPass::kNone) << "the pull's own writes offline";
  write_file(off("d/n.txt"), "edited offline", old + 2 * kDay);
  ASSERT_EQ(tick(), NextPass::kQuick);
  run(NextPass::kQuick);
  ASSERT_EQ(actions.back(), "push d/n.txt");
  EXPECT_EQ(tick(), NextPass::kNone) << "the push's own change of the server folder";
}

// A folder that cannot be read fails every pass until someone changes it,
// most often where no report comes from: the schedule's passes try it
// again, and the ticks between them stay quiet.
TEST_F(IdleWatchTest, AFolderThatCannotBeReadBringsNoPassOfItsOwn) {
  for (const bool on_server : {true, false}) {
    SCOPED_TRACE(on_server ? "server" : "offline");
    settle_in(on_server ? "locked on the server" : "locked offline");
    const std::string locked = on_server ? srv("d") : off("d");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(tick(true), NextPass::kFull);
    {
      PermissionsApply as_a_user;
      run(NextPass::kFull);
      ASSERT_EQ(last.failures.size(), 1u) << ::testing::PrintToString(last.errors);
      EXPECT_TRUE(last.failures[0].folder);
      EXPECT_EQ(tick(), NextPass::kNone);
      EXPECT_EQ(tick(), NextPass::kNone);
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    // Offline, the change of the folder's mode is reported; on the server
    // the next full pass of the schedule finds it readable.
    NextPass next = tick(on_server);
    EXPECT_NE(next, NextPass::kNone);
    run(next);
    EXPECT_TRUE(last.failures.empty()) << ::testing::PrintToString(last.errors);
    EXPECT_EQ(read_file(off("d/b.txt")), "b");
    EXPECT_EQ(read_file(srv("d/b.txt")), "b");
  }
}

// A pass over the kept view holds back a server folder that the listing
// left out as that listing did: its files, missing from the view, are not
// taken for deleted. Each patched pass tries it again from the folder above.
TEST_F(IdleWatchTest, APatchedPassHoldsBackAFolderThatCannotBeReadAndTriesItAgain) {
  settle_in("held in the view");
  ASSERT_EQ(::chmod(srv("d").c_str(), 0), 0);
  {
    PermissionsApply as_a_user;
    ASSERT_EQ(tick(true), NextPass::kFull);
    sync();
    ASSERT_EQ(last.failures.size(), 1u) << ::testing::PrintToString(last.errors);
    write_file(srv("new.txt"), "new", old);
    clock += IdleSettings{}.folders.longest;
    ASSERT_EQ(tick(), NextPass::kFull);
    sync();
    EXPECT_TRUE(last.patched);
    EXPECT_EQ(read_file(off("new.txt")), "new");
    ASSERT_EQ(last.failures.size(), 1u) << ::testing::PrintToString(last.errors);
    EXPECT_TRUE(last.failures[0].folder);
    EXPECT_EQ(read_file(off("d/b.txt")), "b") << "nothing below it is taken for deleted";
    EXPECT_NE(internals().state().find("d/b.txt"), nullptr);
  }
  ASSERT_EQ(::chmod(srv("d").c_str(), 0755), 0);
  write_file(srv("d/c.txt"), "c", old);
  write_file(srv("other.txt"), "other", old);
  clock += IdleSettings{}.folders.longest;
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_TRUE(last.patched);
  EXPECT_TRUE(last.failures.empty()) << ::testing::PrintToString(last.errors);
  EXPECT_EQ(read_file(off("d/c.txt")), "c");
}

// Between full listings an edit made in place on the server is unseen; an
// offline edit of the same file must then not replace it: the quick pass
// reads the server file's status before it acts, and keeps both versions.
TEST_F(IdleWatchTest, AnEditInPlaceOnTheServerThatNoTickSawIsNeverOverwritten) {
  settle_in("in place");
  write_file(srv("d/b.txt"), "server edit", old + kDay);
  ASSERT_EQ(tick(), NextPass::kNone);
  write_file(off("d/b.txt"), "offline edit", old + 2 * kDay);
  NextPass next = tick();
  ASSERT_EQ(next, NextPass::kQuick);
  run(next);
  EXPECT_EQ(read_file(srv("d/b.txt")), "server edit");
  std::vector<std::string> offline_files = files_below(offline);
  bool copy_kept = false;
  for (const std::string& rel : offline_files)
    if (rel.find("(offline edit") != std::string::npos)
      copy_kept = read_file(off(rel)) == "offline edit";
  EXPECT_TRUE(copy_kept) << ::testing::PrintToString(offline_files);
  EXPECT_EQ(read_file(off("d/b.txt")), "server edit");
}

// A folder unchanged for long is read at the longest spacing; once it
// changed it is read at every tick, and the full pass that follows lists it
// alone. The schedule's whole listing finds what no reading saw yet.
TEST_F(IdleWatchTest, AQuietFolderWaitsForItsSpacingAndAChangedOneIsReadEveryTick) {
  settle_in("spaced");
  const auto longest = IdleSettings{}.folders.longest;
  write_file(srv("d/n.txt"), "n", old);
  EXPECT_EQ(tick(), NextPass::kNone) << "a quiet folder read at once";
  clock += longest;
  ASSERT_EQ(tick(), NextPass::kFull) << "not read within the longest spacing";
  sync();
  EXPECT_EQ(actions.back(), "pull d/n.txt");
  EXPECT_TRUE(last.patched);
  EXPECT_EQ(last.listed_folders, std::vector<std::string>{"d"});
  EXPECT_EQ(tick(), NextPass::kNone) << "its own listing is no change";
  // Read again at the very next tick now.
  write_file(srv("d/m.txt"), "m", old);
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_EQ(actions.back(), "pull d/m.txt");
  EXPECT_TRUE(last.patched);
  // The quiet folder above it is left to its spacing, or to a whole listing.
  write_file(srv("n.txt"), "n", old);
  ASSERT_EQ(tick(), NextPass::kNone);
  ASSERT_EQ(tick(true), NextPass::kFull);
  sync();
  EXPECT_FALSE(last.patched);
  EXPECT_EQ(actions.back(), "pull n.txt");
  EXPECT_EQ(tick(), NextPass::kNone) << "the times read before that listing are kept";
}

// A change in one folder, listed alone and patched into the view, gives the
// same actions and the same trees as a whole listing of the server would.
TEST_F(IdleWatchTest, APatchedPassDoesWhatAWholeListingWould) {
  static const struct {
    const char* name;
    std::function<void(IdleWatchTest&)> change;
  } cases[] = {
      {"a new file", [](IdleWatchTest& t) { write_file(t.srv("d/n.txt"), "n", t.old); }},
      {"a file removed", [](IdleWatchTest& t) { ::unlink(t.srv("d/b.txt").c_str()); }},
      {"a file renamed",
       [](IdleWatchTest& t) { std::rename(t.srv("d/b.txt").c_str(), t.srv("d/c.txt").c_str()); }},
      {"a new folder with folders and files",
       [](IdleWatchTest& t) {
         write_file(t.srv("d/e/f/n.txt"), "n", t.old);
         write_file(t.srv("d/e/m.txt"), "m", t.old);
       }},
      {"the folder of synced files gone",
       [](IdleWatchTest& t) {
         ::unlink(t.srv("d/b.txt").c_str());
         ::rmdir(t.srv("d").c_str());
       }},
      {"a folder replaced by a file",
       [](IdleWatchTest& t) {
         ::rmdir(t.srv("empty").c_str());
         write_file(t.srv("empty"), "now a file", t.old);
       }},
      {"a file replaced by a folder",
       [](IdleWatchTest& t) {
         ::unlink(t.srv("a.txt").c_str());
         write_file(t.srv("a.txt/inside.txt"), "inside", t.old);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> done[2];
    std::vector<std::string> trees[2];
    for (bool whole : {false, true}) {
      settle_in(std::string(c.name) + (whole ? ", whole" : ", patched"));
      c.change(*this);
      clock += IdleSettings{}.folders.longest;
      ASSERT_EQ(tick(whole), NextPass::kFull);
      actions.clear();
      sync();
      EXPECT_EQ(last.patched, !whole);
      done[whole] = actions;
      trees[whole] = files_below(offline);
      for (const std::string& rel : files_below(server)) trees[whole].push_back("server " + rel);
      // Nothing is left to the next tick.
      while (tick() == NextPass::kFull) sync();
      EXPECT_EQ(actions, done[whole]);
    }
    EXPECT_EQ(done[0], done[1]);
    EXPECT_EQ(trees[0], trees[1]);
  }
}

// A file edited in place changes no folder's time: the reads of the offline
// files' server copies find it, around the client's cache, and the pass
// reads and pulls it alone; until then an offline edit keeps both versions.
TEST_F(IdleWatchTest, AnEditInPlaceOfAnOfflineFileIsFoundByItsTurnOfReads) {
  settle_in("in place, turn");
  write_file(srv("d/b.txt"), "edited", old + kDay);
  EXPECT_EQ(tick(), NextPass::kNone);
  clock += IdleSettings{}.held_files.longest;
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_TRUE(last.patched);
  EXPECT_EQ(actions.back(), "pull d/b.txt");
  EXPECT_EQ(read_file(off("d/b.txt")), "edited");
  EXPECT_EQ(tick(), NextPass::kNone);
}

// A hint lists the hinted path's folder and reads the file afresh at the
// next tick, whatever the schedule says; a hint that names nothing new
// changes nothing, and one of a path never seen lists its nearest folder.
TEST_F(IdleWatchTest, AHintIsReadAtTheNextTickAndActedOnOnlyAsRead) {
  settle_in("hinted");
  write_file(srv("d/n.txt"), "n", old);
  engine->hint_server({"d/n.txt"});
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_TRUE(last.patched);
  EXPECT_EQ(last.listed_folders, std::vector<std::string>{"d"});
  EXPECT_EQ(actions.back(), "pull d/n.txt");
  // A lie: the file named is as synced.
  const size_t before = actions.size();
  engine->hint_server({"a.txt"});
  run(tick());
  EXPECT_EQ(actions.size(), before);
  EXPECT_EQ(read_file(srv("a.txt")), "a");
  // A new folder below a quiet one, named by a file in it.
  write_file(srv("empty/x/y/z.txt"), "z", old);
  engine->hint_server({"empty/x/y/z.txt"});
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_EQ(actions.back(), "pull empty/x/y/z.txt");
  // And one that went.
  ::unlink(srv("d/n.txt").c_str());
  engine->hint_server({"d/n.txt"});
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_EQ(actions.back(), "delete d/n.txt");
  // Names that a listing leaves out stay out when a hint names them.
  const size_t then = actions.size();
  write_file(srv("d/.n.txt.swp"), "swap", old);
  write_file(srv("d/draft.tmp"), "draft", old);
  engine->hint_server({"d/.n.txt.swp", "d/draft.tmp"});
  run(tick());
  EXPECT_EQ(actions.size(), then) << actions.back();
  EXPECT_FALSE(exists(off("d/.n.txt.swp")));
  EXPECT_FALSE(exists(off("d/draft.tmp")));
}

// The view may be behind the server: a full pass over it reads afresh every
// server file it would act on, so an edit that no listing saw is never
// taken for the version the view holds.
TEST_F(IdleWatchTest, APatchedPassActsOnNoServerFileItDidNotRead) {
  settle_in("confirmed");
  // Pulled by a patched pass, then edited in place on the server and
  // offline, with no turn of reads in between.
  write_file(srv("d/n.txt"), "n", old);
  engine->hint_server({"d/n.txt"});
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  ASSERT_EQ(actions.back(), "pull d/n.txt");
  write_file(srv("d/n.txt"), "server edit", old + kDay);
  write_file(off("d/n.txt"), "offline edit", old + 2 * kDay);
  // Another folder changes: the pass plans over the whole view.
  write_file(srv("n.txt"), "top", old);
  engine->hint_server({"n.txt"});
  ASSERT_EQ(tick(), NextPass::kFull);
  sync();
  EXPECT_TRUE(last.patched);
  EXPECT_EQ(read_file(srv("d/n.txt")), "server edit");
  bool copy_kept = false;
  for (const std::string& rel : files_below(offline))
    if (rel.find("(offline edit") != std::string::npos) copy_kept = true;
  for (const std::string& rel : files_below(server))
    if (rel.find("(offline edit") != std::string::npos) copy_kept = true;
  EXPECT_TRUE(copy_kept) << ::testing::PrintToString(files_below(offline));
}

// Where the watch cannot be trusted, every tick lists the offline folder,
// and a change that no report told of is carried up all the same.
TEST_F(IdleWatchTest, AnUntrustedWatchListsEveryTickAndMissesNothing) {
  static const struct {
    const char* name;
    std::function<void(IdleSettings&)> seam;
  } cases[] = {
      // The root is watched, "d" is not: its changes bring no report.
      {"the watch limit", [](IdleSettings& s) { s.offline.max_watches = 1; }},
      {"a self-test never reported",
       [](IdleSettings& s) { s.offline.make_probe = [](const std::string&) {}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relocate(std::string("untrusted, ") + c.name);
    start();
    synced("a.txt", "a", old);
    synced("d/b.txt", "b", old);
    internals().save();
    engine->idle_settings.offline.now = [this] { return clock; };
    c.seam(engine->idle_settings);
    ASSERT_EQ(tick(), NextPass::kFull);
    sync();
    clock += engine->idle_settings.offline.self_test_limit;
    for (int i = 0; i < 2; ++i) {
      NextPass next = tick();
      EXPECT_STREQ(name_of(next), "quick") << "tick " << i << ": nothing changed, yet it lists";
      run(next);
    }
    write_file(off("d/b.txt"), "edited offline", old + kDay);
    NextPass next = tick();
    ASSERT_EQ(next, NextPass::kQuick);
    run(next);
    EXPECT_EQ(read_file(srv("d/b.txt")), "edited offline");
  }
}

TEST_F(IdleWatchTest, ADryRunNeitherWatchesNorWritesAndTicksAsTheScheduleSays) {
  relocate("dry");
  engine = std::make_unique<SyncEngine>(SyncOptions{
      .remote_root = server, .cache_dir = offline, .state_file = state_file, .dry_run = true});
  make_dirs(offline);
  EXPECT_EQ(engine->next_pass(true), NextPass::kFull);
  EXPECT_EQ(engine->next_pass(false), NextPass::kQuick);
  EXPECT_TRUE(files_below(offline).empty());
}

// While the server is away the window counts the offline folder every tick.
// Each change made meanwhile shows in the next count, exactly as a fresh
// walk finds it, and still goes up once the server is back: the count
// reads the watch's reports without taking them from the next tick.
TEST_F(IdleWatchTest, AnOfflineCountFollowsEveryChangeAndLeavesItToTheNextPass) {
  static const struct {
    const char* name;
    std::function<void(IdleWatchTest&)> change;
  } cases[] = {
      {"an edit", [](IdleWatchTest& t) { write_file(t.off("d/b.txt"), "edit", t.old + kDay); }},
      {"a new file", [](IdleWatchTest& t) { write_file(t.off("d/n.txt"), "n", t.old); }},
      {"a deletion", [](IdleWatchTest& t) { ::unlink(t.off("a.txt").c_str()); }},
      {"a file renamed",
       [](IdleWatchTest& t) { std::rename(t.off("d/b.txt").c_str(), t.off("d/c.txt").c_str()); }},
      {"a new folder with a file",
       [](IdleWatchTest& t) { write_file(t.off("e/n.txt"), "n", t.old); }},
      // Reported again while the first report waits for the next tick.
      {"the same file edited on two ticks",
       [](IdleWatchTest& t) {
         write_file(t.off("a.txt"), "once", t.old + kDay);
         t.engine->offline_status();
         write_file(t.off("a.txt"), "and twice", t.old + 2 * kDay);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle_in(std::string("counted, ") + c.name);
    OfflineStatus before = engine->offline_status();
    ASSERT_EQ(before, walk());
    c.change(*this);
    OfflineStatus after = engine->offline_status();
    EXPECT_EQ(after, walk());
    EXPECT_NE(after, before);
    // The server is back: the change goes up with the next tick's pass.
    NextPass next = tick();
    EXPECT_STREQ(name_of(next), "quick");
    run(next);
    EXPECT_EQ(engine->offline_status(), walk());
    EXPECT_EQ(walk().pending, 0) << "every change went up";
  }
}

// A count over a folder of which the watch told nothing, and a state that
// did not change, is the last count: no walk. A change that no report tells
// of (a write through a link from outside the folder) shows that: it is
// counted only at the long interval where the watch is trusted, at once
// where it is not, and so is every change the state makes.
TEST_F(IdleWatchTest, AnOfflineCountWalksOnlyWhenSomethingMayHaveChanged) {
  static const struct {
    const char* name;
    std::function<void(IdleSettings&)> seam;
    std::function<void(IdleWatchTest&)> change;
    bool counted_at_once;
  } cases[] = {
      {"written through a link from outside", [](IdleSettings&) {},
       [](IdleWatchTest& t) { write_file(t.tmp / "link", "written elsewhere"); }, false},
      {"written through a link, the watch over its limit",
       [](IdleSettings& s) { s.offline.max_watches = 1; },
       [](IdleWatchTest& t) { write_file(t.tmp / "link", "written elsewhere"); }, true},
      {"written through a link, a self-test never reported",
       [](IdleSettings& s) { s.offline.make_probe = [](const std::string&) {}; },
       [](IdleWatchTest& t) { write_file(t.tmp / "link", "written elsewhere"); }, true},
      {"the state changed", [](IdleSettings&) {},
       [](IdleWatchTest& t) { t.internals().forget("a.txt"); }, true},
      // Reported, then taken by a tick whose pass never ran (the server
      // went away in between).
      {"an edit taken by a tick", [](IdleSettings&) {},
       [](IdleWatchTest& t) {
         write_file(t.off("a.txt"), "edited", t.old + kDay);
         EXPECT_EQ(t.tick(), NextPass::kQuick);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relocate(std::string("walks, ") + c.name);
    start();
    synced("a.txt", "a", old);
    synced("d/b.txt", "b", old);
    internals().save();
    ::unlink((tmp / "link").c_str());
    ASSERT_EQ(::link(off("d/b.txt").c_str(), (tmp / "link").c_str()), 0);
    engine->idle_settings.offline.now = [this] { return clock; };
    c.seam(engine->idle_settings);
    ASSERT_EQ(tick(), NextPass::kFull);
    sync();
    // Long enough for an unanswered self-test to fail.
    clock += engine->idle_settings.offline.self_test_limit;
    OfflineStatus before = engine->offline_status();
    ASSERT_EQ(before, walk());
    ASSERT_EQ(engine->offline_status(), before);
    c.change(*this);
    ASSERT_NE(walk(), before) << "the change is one that the count shows";
    if (c.counted_at_once) {
      EXPECT_EQ(engine->offline_status(), walk());
      continue;
    }
    EXPECT_EQ(engine->offline_status(), before) << "a walk ran, though nothing was reported";
    clock += engine->idle_settings.offline.full_listing_every;
    EXPECT_EQ(engine->offline_status(), walk()) << "the long interval passed";
  }
}

// The folder check reads each folder from its parent, holding the parents
// only while it reads: a change at any depth shows, and so does a folder
// that went or became something else, in a tree whose levels are wider
// than the parents it holds at once.
TEST(ServerFoldersTest, AChangeAtAnyDepthShowsAndNothingStaysOpen) {
  static const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    bool changed;
  } cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"a new file at the bottom",
       [](const std::string& s) { write_file(s + "/a/b/c/n.txt", "n"); }, true},
      // Below the last parent of that level, which is not held.
      {"a new file in a folder of a wide level",
       [](const std::string& s) { write_file(s + "/w/w99/x/n.txt", "n"); }, true},
      {"a folder removed", [](const std::string& s) { remove_tree(s + "/a/b/c"); }, true},
      {"a folder on the way replaced by a link to its copy",
       [](const std::string& s) {
         ASSERT_EQ(std::rename((s + "/a/b").c_str(), (s + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink("../moved", (s + "/a/b").c_str()), 0);
         // Only the link tells, not the times of the folders around it.
         age_folder(s + "/a", kDay);
         age_folder(s, kDay);
       },
       true},
      // Only a full listing sees it.
      {"a file edited in place", [](const std::string& s) { write_file(s + "/a/b/c/f.txt", "e"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string server = tmp / "server";
    std::vector<std::string> files = {"f.txt", "a/b/c/f.txt", "a/g/f.txt"};
    // More parents on one level than a check holds open at once.
    for (int i = 0; i < 140; ++i) files.push_back("w/w" + std::to_string(i) + "/x/f.txt");
    std::vector<std::string> folders = {""};
    for (const std::string& rel : files) {
      write_file(server + "/" + rel, "f");
      for (size_t slash = rel.find('/'); slash != std::string::npos;
           slash = rel.find('/', slash + 1))
        folders.push_back(rel.substr(0, slash));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) age_folder(server + "/" + folder, kDay);
    const size_t open_before = list_dir("/proc/self/fd").size();

    ServerFolders known;
    known.listed(Tree(server), folders);
    ASSERT_FALSE(known.changed(Tree(server)));
    c.change(server);
    EXPECT_EQ(known.changed(Tree(server)), c.changed);
    EXPECT_EQ(list_dir("/proc/self/fd").size(), open_before) << "a folder of the drive left open";
  }
}

// A thing is read again after its age over the divisor, at each tick while
// that is shorter, never longer apart than the longest spacing, each
// spacing shortened by up to an eighth; the budget bounds the reads of any
// minute, however many things there are.
TEST(ReadScheduleTest, ReadsWhereChangeCameLatelyWithinABudgetAMinute) {
  using Clock = ReadSchedule::Clock;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Clock::time_point t0 = Clock::now();
  ReadSpacing spacing{240, minutes(4), 0};
  static const struct {
    Clock::duration age;
    Clock::duration spaced;
  } ages[] = {
      {seconds(0), seconds(0)},         {minutes(10), Clock::duration(seconds(10)) / 4},
      {minutes(60), seconds(15)},       {minutes(16 * 60), minutes(4)},
      {minutes(1000 * 60), minutes(4)},
  };
  for (const auto& a : ages) {
    ReadSchedule schedule(spacing, 3);
    EXPECT_EQ(schedule.spacing(t0 - a.age, t0), a.spaced);
    // Read now, then again within seven eighths to all of its spacing.
    schedule.changed("x", t0 - a.age);
    ASSERT_EQ(schedule.due(t0).size(), 1u);
    const auto spaced = schedule.spacing(t0 - a.age, t0);
    EXPECT_TRUE(schedule.due(t0 + spaced * 7 / 8 - Clock::duration(1)).empty() ||
                spaced == Clock::duration::zero());
    EXPECT_EQ(schedule.due(t0 + spaced).size(), 1u);
  }
  // Many schedules of the same thing, seeded apart, read it first at
  // moments spread over the whole spacing, not in step, and never later.
  std::set<Clock::time_point> firsts;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    ReadSchedule schedule(spacing, seed);
    schedule.add("x", t0 - minutes(24 * 60), t0);
    for (Clock::time_point t = t0; t <= t0 + minutes(4); t += seconds(1))
      if (!schedule.due(t).empty()) {
        firsts.insert(t);
        break;
      }
  }
  EXPECT_GT(firsts.size(), 4u);
  EXPECT_LT(*firsts.begin(), t0 + minutes(2)) << "the first reads bunch at the end";
  EXPECT_GE(*firsts.rbegin(), t0 + minutes(2)) << "the first reads bunch at the start";
  EXPECT_LE(*firsts.rbegin(), t0 + minutes(4));
  // 10,000 things due at once, 600 reads a minute: a quarter of a minute's
  // reads at first, then never more than the minute's, and every thing
  // read in turn.
  ReadSchedule budgeted({240, minutes(4), 600}, 5);
  for (int i = 0; i < 10000; ++i) budgeted.changed("f" + std::to_string(i), t0 - minutes(60 * 24));
  std::map<std::string, int> reads;
  size_t total = 0;
  for (int tick = 0; tick <= 20 * 60 / 3; ++tick) {
    std::vector<std::string> due = budgeted.due(t0 + seconds(3 * tick));
    if (tick == 0) EXPECT_EQ(due.size(), 150u);
    total += due.size();
    for (const std::string& key : due) ++reads[key];
  }
  EXPECT_LE(total, 150u + 600u * 20);
  EXPECT_GE(total, 600u * 19);
  EXPECT_EQ(reads.size(), 10000u) << "some thing was never read in 20 minutes";
}

// The budget is counted in requests: a read costs one, and the folder it is
// read from one more unless the tick already paid for it (as a folder read
// beside it); what else in that folder is due comes along at one each, so
// the files of one folder are read together and share its request.
TEST(ReadScheduleTest, TheBudgetCountsTheFoldersReadFromAndReadsTheirThingsTogether) {
  using Clock = ReadSchedule::Clock;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Clock::time_point t0 = Clock::now();
  auto folder_of = [](const std::string& key) { return key.substr(0, key.rfind('/')); };
  auto requests = [&](const std::vector<std::string>& keys,
                      const std::unordered_set<std::string>& paid_before) {
    std::set<std::string> folders;
    for (const std::string& key : keys)
      if (paid_before.count(folder_of(key)) == 0) folders.insert(folder_of(key));
    return keys.size() + folders.size();
  };
  // 40 folders of 5 things, all due at once; 120 requests a minute.
  ReadSchedule schedule({240, minutes(4), 120}, 9);
  for (int f = 0; f < 40; ++f)
    for (int k = 0; k < 5; ++k)
      schedule.changed("d" + std::to_string(f) + "/k" + std::to_string(k), t0 - minutes(60 * 24));
  std::map<std::string, int> reads;
  size_t spent = 0;
  for (int tick = 0; tick <= 5 * 60 / 3; ++tick) {
    const Clock::time_point now = t0 + seconds(3 * tick);
    // A tick in three also reads the folder d0 itself, which pays for it.
    std::unordered_set<std::string> paid;
    if (tick % 3 == 0) paid.insert("d0");
    const std::unordered_set<std::string> before = paid;
    std::vector<std::string> due = schedule.due(now, &paid);
    const size_t cost = requests(due, before);
    // A quarter of a minute's requests at first, less what buys no read.
    if (tick == 0) {
      EXPECT_LE(cost, 30u);
      EXPECT_GE(cost, 29u);
    }
    spent += cost;
    // Read a folder at a time: each folder it opened, it read whole.
    std::map<std::string, int> per_folder;
    for (const std::string& key : due) ++per_folder[folder_of(key)];
    int partial = 0;
    for (const auto& [folder, count] : per_folder) partial += count != 5 ? 1 : 0;
    EXPECT_LE(partial, 1) << "tick " << tick << ": the things of one folder read apart";
    for (const std::string& key : due) ++reads[key];
  }
  EXPECT_LE(spent, 30u + 120u * 5);
  EXPECT_EQ(reads.size(), 200u) << "some thing was never read";
}

class ChangeWatchTest : public ::testing::Test {
 public:
  TempDir tmp;
  std::string root = tmp / "root";
  ChangeWatchSettings::Clock::time_point now = ChangeWatchSettings::Clock::now();

  ChangeWatchSettings settings() {
    ChangeWatchSettings out;
    out.now = [this] { return now; };
    return out;
  }
  void SetUp() override { make_dirs(root); }
};

TEST_F(ChangeWatchTest, TheFirstLookListsAndThenOnlyChangesAreTold) {
  ChangeWatch watch(root, settings());
  EXPECT_EQ(watch.take().listing, ListingReason::kStart);
  EXPECT_TRUE(watch.take().quiet());
  write_file(root + "/x.txt", "x");
  WatchedChanges changes = watch.take();
  EXPECT_EQ(changes.listing, ListingReason::kNone);
  EXPECT_EQ(changes.paths, (std::set<std::string>{"x.txt"}));
  EXPECT_TRUE(watch.take().quiet());
}

TEST_F(ChangeWatchTest, LostReportsAskForAListing) {
  ChangeWatch watch(root, settings());
  watch.take();
  // Each new file costs two reports, made and closed: more than the queue holds.
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  for (int i = 0; i < queued / 2 + 10; ++i)
    ::close(
        ::open((root + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  EXPECT_EQ(watch.take().listing, ListingReason::kLost);
  EXPECT_TRUE(watch.take().quiet()) << "the queue is read empty";
}

TEST_F(ChangeWatchTest, AFolderMovedAwayAndBackIsWatchedUnderItsNewName) {
  make_dirs(root + "/a");
  ChangeWatch watch(root, settings());
  watch.take();
  ASSERT_EQ(std::rename((root + "/a").c_str(), (root + "/b").c_str()), 0);
  EXPECT_EQ(watch.take().listing, ListingReason::kFolderMoved);
  write_file(root + "/b/y.txt", "y");
  EXPECT_EQ(watch.take().paths, (std::set<std::string>{"b/y.txt"}));
}

TEST_F(ChangeWatchTest, TheRootReplacedIsWatchedAgain) {
  ChangeWatch watch(root, settings());
  watch.take();
  ASSERT_EQ(std::rename(root.c_str(), (tmp / "old").c_str()), 0);
  make_dirs(root);
  EXPECT_EQ(watch.take().listing, ListingReason::kRootChanged);
  write_file(root + "/z.txt", "z");
  EXPECT_EQ(watch.take().paths, (std::set<std::string>{"z.txt"}));
}

TEST_F(ChangeWatchTest, TheWholeFolderIsListedAtTheLongIntervalWhateverTheReports) {
  ChangeWatchSettings s = settings();
  ChangeWatch watch(root, s);
  watch.take();
  now += s.full_listing_every - std::chrono::seconds(1);
  EXPECT_TRUE(watch.take().quiet());
  now += std::chrono::seconds(1);
  EXPECT_EQ(watch.take().listing, ListingReason::kLongInterval);
  watch.listed();
  EXPECT_TRUE(watch.take().quiet());
  EXPECT_TRUE(watch.trusted()) << "the self-tests on the way were reported";
}

// A peek reads the reports and leaves them to take(); its number stays put
// only while nothing new was reported, a path reported again included.
TEST_F(ChangeWatchTest, APeekLeavesTheReportsToTakeAndMovesOnlyOnNews) {
  ChangeWatchSettings s = settings();
  ChangeWatch watch(root, s);
  watch.take();
  const uint64_t quiet = watch.peek();
  EXPECT_EQ(watch.peek(), quiet) << "nothing reported";
  write_file(root + "/x.txt", "x");
  const uint64_t told = watch.peek();
  EXPECT_NE(told, quiet);
  write_file(root + "/x.txt", "xx");
  const uint64_t again = watch.peek();
  EXPECT_NE(again, told) << "the held path reported again";
  EXPECT_EQ(watch.peek(), again);
  WatchedChanges changes = watch.take();
  EXPECT_EQ(changes.listing, ListingReason::kNone);
  EXPECT_EQ(changes.paths, (std::set<std::string>{"x.txt"}));
  EXPECT_EQ(watch.peek(), again) << "handing the reports over is no news";
  EXPECT_TRUE(watch.take().quiet());
  now += s.full_listing_every;
  EXPECT_NE(watch.peek(), again) << "no view outlives the long interval";
}

// A watch that cannot be trusted asks for a whole listing at every look,
// and says why, until a later self-test passes.
TEST_F(ChangeWatchTest, AWatchThatCannotBeTrustedAsksForAListingEveryTime) {
  static const struct {
    const char* name;
    size_t max_watches;
    bool probe_made;
    ListingReason why;
  } cases[] = {
      // The root and "a" fit, "a/b" does not.
      {"the watch limit", 2, true, ListingReason::kWatchLimit},
      {"a folder that appears beyond the limit", 3, true, ListingReason::kWatchLimit},
      {"a self-test never reported", 0, false, ListingReason::kSelfTest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string top = dir / "top";
    make_dirs(top + "/a/b");
    ChangeWatchSettings s = settings();
    s.max_watches = c.max_watches;
    if (!c.probe_made) s.make_probe = [](const std::string&) {};
    ChangeWatch watch(top, s);
    WatchedChanges first = watch.take();
    if (c.max_watches == 3) {
      // Within the limit at first; a new folder passes it.
      EXPECT_EQ(first.listing, ListingReason::kStart);
      make_dirs(top + "/a/c");
    }
    if (!c.probe_made) {
      EXPECT_EQ(first.listing, ListingReason::kStart);
      const uint64_t unanswered = watch.peek();
      EXPECT_NE(watch.peek(), unanswered) << "a watch not yet shown to report anything";
      EXPECT_TRUE(watch.take().quiet()) << "within the time the report may take";
      now += s.self_test_limit;
    }
    for (int look = 0; look < 3; ++look) {
      const uint64_t peeked = watch.peek();
      EXPECT_NE(watch.peek(), peeked) << "look " << look << ": every peek is news";
      WatchedChanges changes = watch.take();
      EXPECT_EQ(changes.listing, c.why) << "look " << look;
    }
    EXPECT_FALSE(watch.trusted());
    // At the next self-test time it is set up afresh, and stays off while
    // the same cause holds.
    now += s.self_test_every;
    watch.take();
    now += s.self_test_limit;
    EXPECT_EQ(watch.take().listing, c.why);
  }
}

}  // namespace
}  // namespace brenvo::test
