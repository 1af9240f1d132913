// The quick pass: offline changes carried to the server from a fresh status
// of their server paths alone, never acting where a full pass would not.
#include "brenvo_sync/quick_pass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "brenvo_sync/decision.h"
#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"
#include "permissions_apply.h"

namespace brenvo::test {
namespace {

enum class Side { kAbsent, kBase, kEdited, kTwin };

const char kBase[] = "base";
const char kOfflineEdit[] = "offline edit";
const char kServerEdit[] = "server edit!";
const char kTwin[] = "twin edit";

/// Every file below `root` with its bytes, conflict copies under one name
/// whatever second they were made in.
std::map<std::string, std::string> contents(const std::string& root) {
  static const std::regex stamp(R"( \(offline edit [^)]*\))");
  std::map<std::string, std::string> out;
  for (const std::string& rel : files_below(root)) {
    if (rel.starts_with(TRASH_DIR)) {
      out[std::regex_replace(rel.substr(rel.find('/', TRASH_DIR.size() + 1) + 1), stamp, "")] +=
          "(trashed) " + read_file(join(root, rel));
      continue;
    }
    out[std::regex_replace(rel, stamp, " (copy)")] = read_file(join(root, rel));
  }
  return out;
}

class QuickPassTest : public EngineTest {
 public:
  int quick() {
    last = engine->quick_sync();
    return last.changes;
  }

  std::optional<StateEntry> entry(const std::string& rel) const {
    const StateEntry* found = engine->state().find(rel);
    return found ? std::optional<StateEntry>(*found) : std::nullopt;
  }

  /// Sets up one path as a row describes it: synced first when `entry`,
  /// then each side made absent, left, edited, or edited to equal bytes.
  void set_up(const std::string& rel, bool with_entry, Side offline_side, Side server_side) {
    if (with_entry) synced(rel, kBase, old);
    internals().save();
    auto apply = [&](Side side, const std::string& path, const char* edit, int64_t when) {
      if (side == Side::kAbsent) ::unlink(path.c_str());
      if (side == Side::kEdited) write_file(path, edit, when);
      if (side == Side::kTwin) write_file(path, kTwin, when);
      if (!with_entry && side == Side::kBase) write_file(path, kBase, when);
    };
    apply(offline_side, off(rel), kOfflineEdit, old + kDay);
    apply(server_side, srv(rel), kServerEdit, old + 2 * kDay);
  }
};

// Every row of the table that an offline change can meet. A quick pass
// takes the action that a full pass would take, or leaves the path for the
// full pass; a full pass afterwards leaves both trees as a full pass alone
// would have.
TEST_F(QuickPassTest, TakesWhatAFullPassWouldTakeOrLeavesItForThatPass) {
  static const struct {
    const char* what;
    bool entry;
    Side offline, server;
    const char* quick_action;  // nullptr: the quick pass leaves the path alone
    bool deferred;             // and counts it as left for the full pass
  } rows[] = {
      {"new offline file", false, Side::kEdited, Side::kAbsent, "push", false},
      {"new offline file, the same on the server", false, Side::kTwin, Side::kTwin, "record",
       false},
      {"new offline file, another one on the server", false, Side::kEdited, Side::kEdited,
       "conflict", false},
      {"edited offline", true, Side::kEdited, Side::kBase, "push", false},
      {"edited offline and on the server since the full pass", true, Side::kEdited, Side::kEdited,
       "conflict", false},
      {"edited to equal bytes on both sides", true, Side::kTwin, Side::kTwin, "record", false},
      {"edited offline, deleted on the server", true, Side::kEdited, Side::kAbsent, "push", false},
      {"deleted offline", true, Side::kAbsent, Side::kBase, "trash", false},
      {"deleted offline, edited on the server since", true, Side::kAbsent, Side::kEdited, nullptr,
       true},
      {"deleted on both sides", true, Side::kAbsent, Side::kAbsent, nullptr, true},
      {"edited on the server only", true, Side::kBase, Side::kEdited, nullptr, false},
      {"deleted on the server only", true, Side::kBase, Side::kAbsent, nullptr, false},
      {"new on the server", false, Side::kAbsent, Side::kEdited, nullptr, false},
  };
  const std::string rel = "docs/file.txt";
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The same history twice: a full pass alone, and a quick pass then a full one.
    relocate("full" + std::to_string(n));
    start();
    set_up(rel, r.entry, r.offline, r.server);
    sync();
    std::vector<std::string> full_actions = actions;
    std::map<std::string, std::string> full_offline = contents(offline),
                                       full_server = contents(server);

    relocate("quick" + std::to_string(n++));
    start();
    set_up(rel, r.entry, r.offline, r.server);
    std::map<std::string, std::string> server_before = contents(server);
    quick();
    std::vector<std::string> expected;
    if (r.quick_action) expected.push_back(std::string(r.quick_action) + " " + rel);
    EXPECT_EQ(actions, expected);
    EXPECT_TRUE(last.quick);
    EXPECT_EQ(last.deferred, r.deferred ? 1 : 0);
    EXPECT_TRUE(last.errors.empty());
    if (r.quick_action) {
      EXPECT_EQ(full_actions, expected) << "a full pass takes the same action";
    } else {
      EXPECT_EQ(contents(server), server_before) << "the server is left as it was";
    }
    // Saved as a full pass saves: a new engine finds what the pass recorded.
    std::optional<StateEntry> recorded = entry(rel);
    start();
    EXPECT_EQ(entry(rel), recorded);

    sync();
    EXPECT_EQ(contents(offline), full_offline);
    EXPECT_EQ(contents(server), full_server);
  }
}

// Whatever the recent set would say, an offline change meets only rows
// that do not read it, so the quick pass, which does not compute it, decides
// as a full pass does.
TEST(QuickPassDecide, NoOfflineChangeMeetsARowThatReadsTheRecentSet) {
  const Signature base{100, 4}, edited{200, 5};
  const StateEntry entry{base, base};
  const std::optional<Signature> offline_sides[] = {edited, std::nullopt};
  const std::optional<Signature> server_sides[] = {base, edited, std::nullopt};
  for (bool with_entry : {true, false}) {
    for (const auto& l : offline_sides) {
      // Without an entry, only an offline file is an offline change.
      if (!with_entry && !l) continue;
      for (const auto& r : server_sides) {
        for (std::optional<bool> same :
             {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
          const Signature* lp = l ? &*l : nullptr;
          const Signature* rp = r ? &*r : nullptr;
          const StateEntry* e = with_entry ? &entry : nullptr;
          EXPECT_EQ(decide(lp, rp, e, true, same), decide(lp, rp, e, false, same))
              << "entry " << with_entry << ", offline " << l.has_value() << ", server "
              << r.has_value();
        }
      }
    }
  }
}

TEST_F(QuickPassTest, NeverListsTheServerNorActsOnPathsUnchangedOffline) {
  start();
  synced("kept.txt", kBase, old);
  synced("gone-on-server.txt", kBase, old);
  synced("edited.txt", kBase, old);
  internals().save();
  write_file(srv("kept.txt"), kServerEdit, old + kDay);
  ::unlink(srv("gone-on-server.txt").c_str());
  write_file(srv("new-on-server.txt"), kServerEdit, old);
  write_file(off("edited.txt"), kOfflineEdit, old + kDay);

  EXPECT_EQ(quick(), 1);
  EXPECT_EQ(actions, std::vector<std::string>{"push edited.txt"});
  EXPECT_EQ(read_file(srv("edited.txt")), kOfflineEdit);
  EXPECT_EQ(read_file(off("kept.txt")), kBase);
  EXPECT_TRUE(exists(off("gone-on-server.txt")));
  EXPECT_FALSE(exists(off("new-on-server.txt")));
  EXPECT_EQ(last.pending, 0);
  EXPECT_EQ(last.offline_files, 3);
}

TEST_F(QuickPassTest, AServerFileChangedAfterItsStatusWasReadIsNeverReplacedNorTrashed) {
  for (bool deleted_offline : {false, true}) {
    SCOPED_TRACE(deleted_offline ? "deleted offline" : "edited offline");
    relocate(deleted_offline ? "deleted" : "edited");
    start();
    synced("a.txt", kBase, old);
    synced("b.txt", kBase, old);
    internals().save();
    if (deleted_offline) {
      ::unlink(off("a.txt").c_str());
      ::unlink(off("b.txt").c_str());
    } else {
      write_file(off("a.txt"), kOfflineEdit, old + kDay);
      write_file(off("b.txt"), kOfflineEdit, old + kDay);
    }
    // Another computer saves b.txt on the server while the pass handles a.txt.
    hook = [&](std::string_view, std::string_view rel) {
      if (rel == "a.txt") write_file(srv("b.txt"), kServerEdit, old + 2 * kDay);
    };
    quick();
    EXPECT_EQ(actions.size(), 1u);
    EXPECT_EQ(read_file(srv("b.txt")), kServerEdit);
    ASSERT_EQ(last.errors.size(), 1u);
    EXPECT_TRUE(last.errors[0].starts_with("b.txt: ")) << last.errors[0];
  }
}

// The quick pass lists the offline folder whole: one of its folders that
// cannot be read is no deletion, and the changes beside it still go up.
TEST_F(QuickPassTest, AnOfflineFolderThatCannotBeReadIsNoDeletion) {
  for (const char* locked : {"locked", "a/b/locked"}) {
    SCOPED_TRACE(locked);
    relocate(std::to_string(std::string(locked).size()));
    start();
    const std::string folder = locked;
    synced(folder + "/kept.txt", kBase, old);
    synced(folder + "/sub/deep.txt", kBase, old);
    synced("a/b/beside.txt", kBase, old);
    internals().save();
    write_file(off("a/b/beside.txt"), kOfflineEdit, old + kDay);
    ASSERT_EQ(::chmod(off(folder).c_str(), 0), 0);
    {
      PermissionsApply as_a_user;
      EXPECT_EQ(quick(), 1);
    }
    ASSERT_EQ(::chmod(off(folder).c_str(), 0755), 0);
    EXPECT_EQ(actions, std::vector<std::string>{"push a/b/beside.txt"});
    ASSERT_EQ(last.failures.size(), 1u) << ::testing::PrintToString(last.errors);
    EXPECT_EQ(last.failures[0].rel, folder);
    EXPECT_EQ(last.failures[0].side, "offline");
    EXPECT_TRUE(last.failures[0].folder);
    EXPECT_EQ(last.deferred, 0);
    EXPECT_EQ(last.pending, 0);
    EXPECT_EQ(read_file(srv(folder + "/kept.txt")), kBase);
    EXPECT_EQ(read_file(srv(folder + "/sub/deep.txt")), kBase);
    EXPECT_FALSE(exists(srv(TRASH_DIR)));
    EXPECT_TRUE(entry(folder + "/kept.txt"));
    EXPECT_TRUE(entry(folder + "/sub/deep.txt"));
  }
}

TEST_F(QuickPassTest, AnUnmountedDriveIsRefusedAndNothingChanges) {
  start({.require_mount = true});
  write_file(off("new.txt"), "n", old);
  EXPECT_THROW(quick(), SyncRefused);
  EXPECT_TRUE(files_below(server).empty());
  EXPECT_FALSE(exists(state_file));
}

TEST_F(QuickPassTest, AServerWithoutFilesGetsNothingWithMoreThanFiveEntries) {
  for (int entries : {6, 5}) {
    SCOPED_TRACE(entries);
    relocate("entries" + std::to_string(entries));
    start();
    for (int i = 0; i < entries; ++i) synced("f" + std::to_string(i), "x", old);
    internals().save();
    write_file(off("f0"), kOfflineEdit, old + kDay);
    write_file(off("new.txt"), "new", old);
    ::unlink(off("f1").c_str());
    remove_tree(server);
    make_dirs(server);
    quick();
    if (entries == 6) {
      // Left for the full pass, which refuses.
      EXPECT_TRUE(files_below(server).empty());
      EXPECT_EQ(last.deferred, 3);
      EXPECT_EQ(engine->state().size(), 6u);
      EXPECT_THROW(sync(), SyncRefused);
    } else {
      EXPECT_EQ(actions, (std::vector<std::string>{"push f0", "push new.txt"}));
      EXPECT_EQ(last.deferred, 1);  // f1, gone from both sides
    }
  }
}

TEST_F(QuickPassTest, AServerFileElsewhereShowsTheServerIsNotEmpty) {
  start();
  for (int i = 0; i < 6; ++i) synced("f" + std::to_string(i), "x", old);
  internals().save();
  write_file(off("new.txt"), "new", old);
  EXPECT_EQ(quick(), 1);
  EXPECT_EQ(actions, std::vector<std::string>{"push new.txt"});
}

TEST_F(QuickPassTest, DeletionsOverTheLimitAreLeftForTheFullPassWhichHoldsThem) {
  for (int deleted : {3, 2}) {
    SCOPED_TRACE(deleted);
    relocate("deleted" + std::to_string(deleted));
    start({.max_delete = 2});
    for (int i = 0; i < 3; ++i) synced("d" + std::to_string(i), "x", old);
    internals().save();
    for (int i = 0; i < deleted; ++i) ::unlink(off("d" + std::to_string(i)).c_str());
    write_file(off("new.txt"), "new", old);
    quick();
    EXPECT_TRUE(last.held_deletions.empty());
    if (deleted == 3) {
      EXPECT_EQ(actions, std::vector<std::string>{"push new.txt"});
      EXPECT_EQ(last.deferred, 3);
      EXPECT_TRUE(trashed().empty());
      sync();
      EXPECT_EQ(last.held_on("offline"), 3);
      EXPECT_TRUE(trashed().empty());
    } else {
      EXPECT_EQ(actions, (std::vector<std::string>{"trash d0", "trash d1", "push new.txt"}));
      EXPECT_EQ(trashed(), (std::vector<std::string>{"d0", "d1"}));
    }
  }
}

TEST_F(QuickPassTest, PathsWaitUntilBothSidesSettle) {
  start();
  synced("a.txt", kBase, old);
  synced("b.txt", kBase, old);
  internals().save();
  write_file(off("a.txt"), kOfflineEdit);  // written just now
  write_file(off("b.txt"), kOfflineEdit, old + kDay);
  write_file(srv("b.txt"), kServerEdit);  // and its server copy just now
  EXPECT_EQ(quick(), 0);
  EXPECT_EQ(last.settling, 2);
  EXPECT_EQ(read_file(srv("a.txt")), kBase);
  EXPECT_EQ(read_file(srv("b.txt")), kServerEdit);
}

TEST_F(QuickPassTest, AServerFolderThatChangedIsMetAsAFullPassMeetsIt) {
  start();
  synced("moved/a.txt", kBase, old);
  synced("filed/b.txt", kBase, old);
  synced("linked/c.txt", kBase, old);
  synced("plain.txt", kBase, old);
  internals().save();
  for (const char* rel : {"moved/a.txt", "filed/b.txt", "linked/c.txt", "plain.txt"})
    write_file(off(rel), kOfflineEdit, old + kDay);
  // The server's folders were renamed, replaced by a file, and by a link.
  ASSERT_EQ(::rename(srv("moved").c_str(), srv("renamed").c_str()), 0);
  remove_tree(srv("filed"));
  write_file(srv("filed"), "a file now", old);
  remove_tree(srv("linked"));
  make_dirs(srv("elsewhere"));
  ASSERT_EQ(::symlink(srv("elsewhere").c_str(), srv("linked").c_str()), 0);

  quick();
  // The edit goes back up where it was; the renamed folder is untouched.
  EXPECT_EQ(read_file(srv("moved/a.txt")), kOfflineEdit);
  EXPECT_EQ(read_file(srv("renamed/a.txt")), kBase);
  EXPECT_EQ(read_file(srv("plain.txt")), kOfflineEdit);
  // Through a file or a link nothing is written; each path fails on its own.
  EXPECT_EQ(read_file(srv("filed")), "a file now");
  EXPECT_TRUE(list_dir(srv("elsewhere")).empty());
  ASSERT_EQ(last.errors.size(), 2u);
  EXPECT_TRUE(last.errors[0].starts_with("filed/b.txt: ")) << last.errors[0];
  EXPECT_TRUE(last.errors[1].starts_with("linked/c.txt: ")) << last.errors[1];
  EXPECT_TRUE(entry("filed/b.txt").has_value());
  EXPECT_TRUE(entry("linked/c.txt").has_value());
}

TEST_F(QuickPassTest, ADryRunChangesNothing) {
  start();
  synced("a.txt", kBase, old);
  synced("b.txt", kBase, old);
  internals().save();
  write_file(off("a.txt"), kOfflineEdit, old + kDay);
  ::unlink(off("b.txt").c_str());
  std::string saved = read_file(state_file);
  engine.reset();
  engine = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server,
                                                    .cache_dir = offline,
                                                    .state_file = state_file,
                                                    .require_mount = false,
                                                    .dry_run = true});
  std::vector<std::string> planned;
  engine->on_action = [&](std::string_view action, std::string_view rel) {
    planned.push_back(std::string(action) + " " + std::string(rel));
  };
  std::map<std::string, std::string> before_offline = contents(offline),
                                     before_server = contents(server);
  PassReport report = engine->quick_sync();
  // A dry run makes no probe of whether the offline folder takes two
  // spellings for one name, so it takes it for one that does, where a
  // deletion may be a rename that only a full pass tells; the edit of a
  // file under its synced name is no rename.
  EXPECT_EQ(planned, std::vector<std::string>{"push a.txt"});
  EXPECT_EQ(report.deferred, 1);
  EXPECT_EQ(contents(offline), before_offline);
  EXPECT_EQ(contents(server), before_server);
  EXPECT_EQ(read_file(state_file), saved);
}

TEST(PassSchedule, FullPassesAreSpacedByAFactorOfTheirCost) {
  using Clock = PassSchedule::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  static const struct {
    int took_ms;   // the last full pass
    int after_ms;  // from its end to the next pass
    bool full;
    int shortest_ms = 0;  // the schedule's shortest spacing
    int factor = PassSchedule::kSpacingFactor;
    int64_t network_files = 0;  // what the last full pass listed on a network drive
  } cases[] = {
      {100, 999, false},
      {100, 1000, true},
      {500, 4999, false},
      {500, 5000, true},
      {3000, 29999, false},
      {3000, 30000, true},
      // A watched sync: at least the shortest spacing, ten times the cost beyond it.
      {100, 59999, false, 60000},
      {100, 60000, true, 60000},
      {8000, 79999, false, 60000},
      {8000, 80000, true, 60000},
      // A sync that watches the server's folders: a thousand times the cost.
      {100, 99999, false, 60000, PassSchedule::kWatchedFactor},
      {100, 100000, true, 60000, PassSchedule::kWatchedFactor},
      {8000, 7999999, false, 60000, PassSchedule::kWatchedFactor},
      {8000, 8000000, true, 60000, PassSchedule::kWatchedFactor},
      // On a network drive, also a second for each file listed, however
      // fast the drive's client answered.
      {6000, 99999999, false, 60000, PassSchedule::kWatchedFactor, 100000},
      {6000, 100000000, true, 60000, PassSchedule::kWatchedFactor, 100000},
      {8000, 7999999, false, 60000, PassSchedule::kWatchedFactor, 1000},
      {8000, 8000000, true, 60000, PassSchedule::kWatchedFactor, 1000},
      {10, 59999, false, 60000, PassSchedule::kWatchedFactor, 10},
      {10, 60000, true, 60000, PassSchedule::kWatchedFactor, 10},
  };
  for (const auto& c : cases) {
    PassSchedule schedule{milliseconds(c.shortest_ms), c.factor,
                          PassSchedule::kWatchedNetworkFileSpacing};
    EXPECT_TRUE(schedule.full_due(t0)) << "the first pass is full";
    schedule.pass_done({.full = true,
                        .ran_to_end = true,
                        .network_files = c.network_files,
                        .started = t0,
                        .ended = t0 + milliseconds(c.took_ms)});
    EXPECT_EQ(schedule.full_due(t0 + milliseconds(c.took_ms + c.after_ms)), c.full)
        << c.took_ms << " ms, then " << c.after_ms << " ms";
  }
}

// Only the work of listing the server spaces full passes: not a wait on a
// drive that did not answer, nor a pass that never got to its end.
TEST(PassSchedule, OnlyAFullPassThatRanToItsEndOnAnAnsweringDriveSpacesTheNext) {
  using Clock = PassSchedule::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  static const struct {
    const char* pass;
    bool full, ran_to_end, drive_stalled;
    bool next_full_at_once;
  } cases[] = {
      {"a full pass", true, true, false, false},
      {"a full pass that waited on the drive", true, true, true, true},
      {"a full pass refused, stopped or failed", true, false, false, true},
      {"a quick pass", false, true, false, false},
      {"a quick pass that waited on the drive", false, true, true, true},
      {"a quick pass cut short by the drive", false, false, true, true},
  };
  for (const auto& c : cases) {
    PassSchedule schedule;
    // Quick passes run while a full pass of ten seconds keeps the next away.
    if (!c.full) schedule.full_done(t0, t0 + milliseconds(10000));
    const Clock::time_point started = t0 + milliseconds(11000);
    const Clock::time_point ended = started + milliseconds(1000);
    schedule.pass_done({.full = c.full,
                        .ran_to_end = c.ran_to_end,
                        .drive_stalled = c.drive_stalled,
                        .started = started,
                        .ended = ended});
    EXPECT_EQ(schedule.full_due(ended + milliseconds(1)), c.next_full_at_once) << c.pass;
  }
}

// A full pass that copied files took the time of its copies, which the next
// one will not spend: a first sync of a few gigabytes must not put off the
// next look at the server by hundreds of times its length.
TEST(PassSchedule, APassThatMovedFilesIsSpacedByTheLastListingAlone) {
  using Clock = PassSchedule::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  PassSchedule schedule = PassSchedule::watched();
  auto pass = [&](int start_ms, int took_ms, bool moved_files) {
    schedule.pass_done({.full = true,
                        .ran_to_end = true,
                        .moved_files = moved_files,
                        .started = t0 + milliseconds(start_ms),
                        .ended = t0 + milliseconds(start_ms + took_ms)});
  };
  pass(0, 600000, true);  // ten minutes of copies
  EXPECT_TRUE(schedule.full_due(t0 + milliseconds(660000)))
      << "no listing measured yet: the shortest spacing";
  pass(660000, 1000, false);  // a listing of a second
  EXPECT_FALSE(schedule.full_due(t0 + milliseconds(661000 + 999999)));
  EXPECT_TRUE(schedule.full_due(t0 + milliseconds(661000 + 1000000)));
  pass(1661000, 300000, true);  // five minutes of copies
  EXPECT_FALSE(schedule.full_due(t0 + milliseconds(1961000 + 999999)));
  EXPECT_TRUE(schedule.full_due(t0 + milliseconds(1961000 + 1000000)))
      << "spaced by the last listing, not by the copies";
}

}  // namespace
}  // namespace brenvo::test
