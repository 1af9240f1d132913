/*
 * Drives one sync engine over temporary server and offline folders and checks what it leaves on
 * disk: the state file, its temporary file, its lock and the record of the folders. A test usually
 * builds the engine with start(), puts recorded files in place with synced(), changes the state
 * through internals(), and calls save() where it needs the file written. The result is read back
 * from disk or from a new engine that loads it. Tests with a table of cases call relocate() under
 * a new name for each row, so that rows do not meet each other's files.
 */
#include "brenvo_sync/sync_engine.h"

#include <sys/resource.h>

#include <csignal>
#include <future>
#include <map>

#include "brenvo_sync/error.h"
#include "engine_fixture.h"

namespace brenvo::test {
namespace {

using Entries = std::vector<std::pair<std::string, StateEntry>>;

// Copies the entries in the order for_each() visits them, so comparing two results checks order as
// well as content. The paths become owned strings because callers keep the list after the engine
// it came from is gone.
Entries entries_of(const SyncState& state) {
  Entries out;
  state.for_each([&](std::string_view path, const StateEntry& entry) {
    out.emplace_back(std::string(path), entry);
  });
  return out;
}

std::vector<std::string> paths_of(const SyncState& state) {
  std::vector<std::string> out;
  for (const auto& entry : entries_of(state)) out.push_back(entry.first);
  return out;
}

/// Every file below `root` with its bytes.
std::map<std::string, std::string> contents_below(const std::string& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the folder was listed
  // in, while a file added, removed or altered makes them differ.
  std::map<std::string, std::string> out;
  for (const std::string& rel : files_below(root)) out[rel] = read_file(join(root, rel));
  return out;
}

class SyncEngineTest : public EngineTest {
 protected:
  /// Saves a state that records one synced file, runs `between_runs` with
  /// no engine, and starts a new one; the caller checks what it loaded.
  void restart_after(const std::function<void()>& between_runs) {
    start();
    synced("synced.txt", "same", old);
    internals().save();
    // The engine holds the lock on the state file and must be gone before the files change, so
    // that the second start() is a true restart and not a refused second engine.
    engine.reset();
    between_runs();
    start();
  }
};

TEST_F(SyncEngineTest, FirstStartCreatesTheOfflineFolderWithItsParents) {
  offline = tmp / "home/user/deep/BrenvoDrive";
  start();
  EXPECT_TRUE(is_dir(offline));
  EXPECT_TRUE(engine->state().empty());
  EXPECT_EQ(engine->conflicts(), 0);
  // Construction alone writes no state file. The first save does, even though the state is empty
  // and there is nothing to record.
  EXPECT_FALSE(exists(state_file));
  internals().save();
  EXPECT_EQ(read_file(state_file), "{}");
}

TEST_F(SyncEngineTest, AFileInPlaceOfTheOfflineFolderFailsConstruction) {
  write_file(offline, "not a folder");
  EXPECT_THROW(start(), SystemError);
  EXPECT_EQ(read_file(offline), "not a folder");
}

TEST_F(SyncEngineTest, SavedStateComesBackInTheNextEngine) {
  start();
  synced("b.txt", "b", old);
  // One name is valid UTF-8 beyond ASCII and the next holds the byte 0xff, which is not UTF-8 at
  // all. Both have to come back byte for byte, since a changed name would point at a different
  // file.
  synced("dir/\xc3\xa9t\xc3\xa9.txt", "e", old);
  synced("raw\xff.bin", "r", old);
  Entries before = entries_of(engine->state());
  internals().save();
  start();
  EXPECT_EQ(entries_of(engine->state()), before);
}

TEST_F(SyncEngineTest, DamagedStateFileLoadsEmptyAndIsReplacedAtTheNextSave) {
  // In order: the outer closing brace is missing, a name holds a raw byte that is not UTF-8, the
  // top level is an array, and the file is empty. Each spoils the text as a whole, so the
  // sound-looking entry "a" is not salvaged.
  static const char* const texts[] = {
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}",
      "{\"a\xff\": {\"local\": [1, 2], \"remote\": [3, 4]}}",
      "[{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}}]",
      "",
  };
  int row = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    relocate("row" + std::to_string(row++));
    // The file held one good record until this overwrites it, so an empty state after the restart
    // shows that the text was rejected.
    restart_after([&] { write_file(state_file, text); });
    EXPECT_TRUE(engine->state().empty());
    internals().save();
    EXPECT_EQ(read_file(state_file), "{}");
  }
}

TEST_F(SyncEngineTest, APipeInPlaceOfTheStateFileLoadsEmptyWithoutWaiting) {
  start();
  synced("a", "a", old);
  internals().save();
  engine.reset();
  // The saved file has to go first, because mkfifo() fails on a path that exists.
  ASSERT_EQ(::unlink(state_file.c_str()), 0);
  ASSERT_EQ(::mkfifo(state_file.c_str(), 0644), 0);
  // Opening a pipe for reading normally blocks until a writer appears. The load therefore runs on
  // its own thread, which leaves this one free to notice a hang.
  auto loading = std::async(std::launch::async, [&] { start(); });
  // Only to catch a hang: a load that waits for a writer is let go again.
  if (loading.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "the load waits for someone to write into the pipe";
    // O_NONBLOCK keeps this open from getting stuck in turn: with no reader on the pipe it fails
    // at once.
    UniqueFd writer(::open(state_file.c_str(), O_WRONLY | O_NONBLOCK));
  }
  // Waits for the loading thread and rethrows what start() threw. It has to come before `engine`
  // is used, because that thread sets it.
  loading.get();
  EXPECT_TRUE(engine->state().empty());
  ASSERT_EQ(::unlink(state_file.c_str()), 0);
  internals().save();
  EXPECT_EQ(read_file(state_file), "{}");
}

TEST_F(SyncEngineTest, AHugeSparseStateFileLoadsEmptyAtOnce) {
  // Tens of GiB of nothing, before or after a valid start: damage found at
  // its first byte, neither reserved for nor read to its end.
  static const char* const starts[] = {
      "",
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}}",
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}, \"b",
  };
  int row = 0;
  for (const char* text : starts) {
    SCOPED_TRACE(text);
    relocate("row" + std::to_string(row++));
    EXPECT_NO_THROW(restart_after([&] {
      write_file(state_file, text);
      // Extends the file to 64 GiB with a hole, which reads as zero bytes but takes almost no disk
      // space. Row by row, the first zero byte falls at the very start, after a complete object,
      // and inside a member name.
      EXPECT_EQ(::truncate(state_file.c_str(), off_t{64} << 30), 0);
    }));
    // EXPECT_NO_THROW lets the test run on after a failure, so this stops it before a missing
    // engine is dereferenced.
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->state().empty());
    internals().save();
    EXPECT_EQ(read_file(state_file), "{}");
  }
}

TEST_F(SyncEngineTest, RecordKeepsAPathsPlaceAndForgetThenRecordMovesItLast) {
  start();
  for (const char* rel : {"a", "b", "c"}) synced(rel, rel, old);
  // Size goes from 1 to 8 bytes and the time moves by a second, so the entry compared at the end
  // differs from the one first recorded. Recording "a" again replaces its values but keeps it
  // first, while "b", forgotten and recorded anew, goes behind "c".
  write_file(off("a"), "a edited", old + kSecond);
  internals().record("a");
  internals().forget("b");
  internals().record("b");
  internals().save();
  EXPECT_EQ(paths_of(saved_state()), (std::vector<std::string>{"a", "c", "b"}));
  ASSERT_NE(saved_state().find("a"), nullptr);
  EXPECT_EQ(*saved_state().find("a"), current_entry("a"));
}

TEST_F(SyncEngineTest, RecordWithACopyMissingFailsAndForgetOfAnUnknownPathIsNoError) {
  start();
  synced("kept", "k", old);
  write_file(off("only-offline"), "x", old);
  write_file(srv("only-server"), "y", old);
  Entries before = entries_of(engine->state());
  // The first path has no server copy, the second no offline copy, the third neither. Comparing
  // with the snapshot after both calls shows that a failed record() leaves no half-made entry and
  // that forget() of an unknown path changes nothing.
  for (const char* rel : {"only-offline", "only-server", "nowhere"}) {
    SCOPED_TRACE(rel);
    EXPECT_THROW(internals().record(rel), SystemError);
    internals().forget(rel);
    EXPECT_EQ(entries_of(engine->state()), before);
  }
}

TEST_F(SyncEngineTest, SaveWritesThroughATemporaryFileBesideTheStateFile) {
  // The last extension is replaced by ".tmp", so "state.v2.json" gives "state.v2.tmp". A name
  // without an extension gets it appended, and so does ".state", whose leading dot does not begin
  // an extension. "state.tmp" becomes "state.tmp.tmp", because a temporary file with the target's
  // own name would overwrite the state in place.
  static const struct {
    const char* name;
    const char* tmp;
  } cases[] = {
      {"sync_state.json", "sync_state.tmp"}, {"sync_state", "sync_state.tmp"},
      {"state.v2.json", "state.v2.tmp"},     {".state", ".state.tmp"},
      {"state.tmp", "state.tmp.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relocate(c.name);
    state_file = tmp / (std::string(c.name) + "/support/") + c.name;
    start();
    // Puts "{}" on disk before anything is recorded, so that old and new content can be told apart
    // after the failed save.
    internals().save();
    synced("a", "a", old);
    // A folder in the temporary file's place makes the save fail on that name.
    std::string tmp_path = tmp / (std::string(c.name) + "/support/") + c.tmp;
    make_dirs(tmp_path);
    try {
      internals().save();
      ADD_FAILURE() << "the save must go through " << c.tmp;
    } catch (const SystemError& error) {
      EXPECT_EQ(error.path(), tmp_path);
    }
    EXPECT_EQ(read_file(state_file), "{}") << "a failed save keeps the file as it was";
    ASSERT_EQ(::rmdir(tmp_path.c_str()), 0);
    // The state has not changed since the failed save. This one writes only if that failure did
    // not mark the state as saved.
    internals().save();
    EXPECT_EQ(paths_of(saved_state()), std::vector<std::string>{"a"});
    EXPECT_FALSE(exists(tmp_path));
  }
}

TEST_F(SyncEngineTest, AFailedSaveLeavesNoTemporaryFileAndTheOldStateInPlace) {
  start();
  synced("a", "a", old);
  internals().save();
  const std::string saved = read_file(state_file);
  // Each entry takes more than 40 bytes of text, so 200 of them need over 8000, well past the
  // limit of 4096 set below.
  for (int i = 0; i < 200; ++i) synced("file-" + std::to_string(i), "x", old);
  const std::string tmp_path = tmp / "support/sync_state.tmp";

  // A write that fails halfway, as on a full disk: here the file size limit.
  struct rlimit limit_before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit_before), 0);
  // Copies the hard limit along and lowers only the soft one, which a process may raise again
  // without privileges.
  struct rlimit small = limit_before;
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
  // EFBIG, which the save can report.
  sighandler_t xfsz_before = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so it is lifted straight after this block, before other
  // files are written.
  try {
    internals().save();
    ADD_FAILURE() << "the save cannot write past the limit";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), EFBIG);
    EXPECT_EQ(error.path(), tmp_path);
  }
  ::setrlimit(RLIMIT_FSIZE, &limit_before);
  ::signal(SIGXFSZ, xfsz_before);
  EXPECT_FALSE(exists(tmp_path)) << "the torn temporary file is removed";
  EXPECT_EQ(read_file(state_file), saved);

  // A rename that fails: a folder with something in it stands at the target.
  std::string target = tmp / "blocked/state.json";
  write_file(target + "/inside", "x");
  EXPECT_THROW(write_file_atomic(target, tmp / "blocked/state.tmp", "{}"), SystemError);
  // Only the folder is left, so the temporary file was removed after the failed rename too.
  EXPECT_EQ(list_dir(tmp / "blocked"), std::vector<std::string>{"state.json"});

  // Expect 201 entries: "a" and the 200 files. As above, a failed save must not count as done, or
  // this one would find nothing to write.
  internals().save();
  EXPECT_EQ(saved_state().size(), 201u) << "the next save succeeds";
  EXPECT_FALSE(exists(tmp_path));
}

// The inode number shows whether a save wrote. A real save renames a new file over the old one,
// and as both exist for a moment their numbers must differ; a skipped save leaves the number
// alone.
TEST_F(SyncEngineTest, UnchangedStateIsNotRewrittenUnlessTheFileChangedOnDisk) {
  start();
  synced("a", "a", old);
  internals().save();
  ino_t first = stat_of(state_file).st_ino;
  internals().save();
  EXPECT_EQ(stat_of(state_file).st_ino, first) << "nothing changed, nothing written";

  // This is valid JSON, but not what the engine last wrote. Its own state is unchanged, so it has
  // to notice the difference on disk.
  write_file(state_file, "{}");
  internals().save();
  EXPECT_EQ(paths_of(saved_state()), std::vector<std::string>{"a"}) << "damage on disk is mended";

  ino_t second = stat_of(state_file).st_ino;
  internals().forget("a");
  internals().save();
  EXPECT_NE(stat_of(state_file).st_ino, second);
  EXPECT_EQ(read_file(state_file), "{}");

  ino_t third = stat_of(state_file).st_ino;
  // The state is empty and the file already holds "{}", yet the new engine has made no save of its
  // own to rely on, so it writes.
  start();
  internals().save();
  EXPECT_NE(stat_of(state_file).st_ino, third) << "a new engine writes its first save";
}

TEST_F(SyncEngineTest, PendingChangesCountsOfflineChangesOnly) {
  // Each change meets two synced files. In the time row the time moves by 1, far less than
  // kSecond, so times must be compared exactly. In the size row the time stays the same and only
  // the length, 6 bytes instead of 4, gives the edit away. The last row adds up to 3: one new
  // file, one edited, one gone.
  static const struct {
    const char* what;
    // The table is static, so a change cannot capture the running test and gets the fixture as an
    // argument.
    std::function<void(EngineTest&)> change;
    int pending;
  } cases[] = {
      {"nothing changed", [](EngineTest&) {}, 0},
      {"new offline file", [](EngineTest& t) { write_file(t.off("new.txt"), "n", t.old); }, 1},
      {"new file in a new folder",
       [](EngineTest& t) { write_file(t.off("x/y/new.txt"), "n", t.old); }, 1},
      {"offline time differs",
       [](EngineTest& t) { set_times(t.off("synced.txt"), std::nullopt, t.old + 1); }, 1},
      {"offline size differs",
       [](EngineTest& t) { write_file(t.off("synced.txt"), "longer", t.old); }, 1},
      {"offline copy gone", [](EngineTest& t) { ::unlink(t.off("synced.txt").c_str()); }, 1},
      {"ignored names",
       [](EngineTest& t) {
         write_file(t.off(".DS_Store"), "d", t.old);
         write_file(t.off("draft.tmp"), "d", t.old);
         write_file(t.off(".brenvo-trash/x"), "d", t.old);
       },
       0},
      {"changed on the server only",
       [](EngineTest& t) { write_file(t.srv("synced.txt"), "server edit", t.old + kSecond); }, 0},
      {"everything at once",
       [](EngineTest& t) {
         write_file(t.off("new.txt"), "n", t.old);
         write_file(t.off("synced.txt"), "longer", t.old);
         ::unlink(t.off("other.txt").c_str());
       },
       3},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    start();
    synced("synced.txt", "same", old);
    synced("other.txt", "other", old);
    c.change(*this);
    EXPECT_EQ(engine->pending_changes(), c.pending);
    EXPECT_EQ(engine->offline_status().pending, c.pending);
  }
}

TEST_F(SyncEngineTest, CacheSummaryCountsListedFilesAndBytes) {
  start();
  EXPECT_EQ(engine->cache_summary(), (std::pair<int64_t, int64_t>{0, 0}));
  write_file(off("a.txt"), "12345");
  write_file(off("d/e/b.bin"), std::string(1000, 'b'));
  write_file(off("empty"), "");
  write_file(off(".DS_Store"), "ignored");
  write_file(off("~$lock.docx"), "ignored");
  // The bytes are 5 + 1000 + 0. The empty file still counts as a file, and the two ignored names
  // add nothing to either number.
  EXPECT_EQ(engine->cache_summary(), (std::pair<int64_t, int64_t>{3, 1005}));
  // Never synced, all three wait for upload: the one walk counts both.
  EXPECT_EQ(engine->offline_status(), (OfflineStatus{.pending = 3, .files = 3, .bytes = 1005}));
  remove_tree(offline);
  // A missing offline folder has to be an error: a count of zero would look the same as an empty
  // folder.
  EXPECT_THROW(engine->cache_summary(), SystemError);
  EXPECT_THROW(engine->pending_changes(), SystemError);
  EXPECT_THROW(engine->offline_status(), SystemError);
}

TEST_F(SyncEngineTest, ASecondEngineOnTheSameStateFileIsRefused) {
  start();
  std::unique_ptr<SyncEngine> second;
  // Both folders differ from the first engine's, so the shared state file is the one thing left to
  // refuse.
  EXPECT_THROW(
      second = std::make_unique<SyncEngine>(SyncOptions{.remote_root = tmp / "other-server",
                                                        .cache_dir = tmp / "other-offline",
                                                        .state_file = state_file,
                                                        .require_mount = false}),
      SyncRefused);
  // Another state file is another engine's business.
  EXPECT_NO_THROW(
      second = std::make_unique<SyncEngine>(SyncOptions{.remote_root = tmp / "other-server",
                                                        .cache_dir = tmp / "other-offline",
                                                        .state_file = tmp / "other/state.json",
                                                        .require_mount = false}));
  engine.reset();
  EXPECT_NO_THROW(start()) << "the lock goes with its engine";
}

TEST_F(SyncEngineTest, StateOfAnotherOfflineFolderIsDropped) {
  // A state kept for a new, empty folder would make its recorded files look deleted offline, which
  // counts as a change to carry to the server. It is therefore kept only if the record beside the
  // state file matches the folder.
  static const struct {
    const char* what;
    std::function<void(EngineTest&)> between_runs;
    bool kept;
  } cases[] = {
      {"same folder", [](EngineTest&) {}, true},
      {"folder deleted", [](EngineTest& t) { remove_tree(t.offline); }, false},
      {"folder deleted and made again",
       [](EngineTest& t) {
         // The new folder has the old path and an equal file, and a file system may even reuse the
         // inode number, so none of these alone proves it to be the same folder.
         remove_tree(t.offline);
         make_dirs(t.offline);
         write_file(t.off("synced.txt"), "same", t.old);
       },
       false},
      {"no record of the folder",
       [](EngineTest& t) { ::unlink((t.state_file + ".folder-id").c_str()); }, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relocate("row" + std::to_string(row++));
    restart_after([&] { c.between_runs(*this); });
    EXPECT_EQ(engine->state().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(SyncEngineTest, SwappedFoldersAreRefusedAndNothingIsTouched) {
  // The folders of a row, named within the row's folder, where the first
  // engine synced "server" with "offline".
  static const struct {
    const char* what;
    const char* server_given;
    const char* offline_given;
    bool older_record;  ///< the folder record as versions without the server's identity wrote it
    bool refused;
  } cases[] = {
      {"swapped", "offline", "server", false, true},
      {"swapped, record of an older version", "offline", "server", true, true},
      {"old offline folder given as the server folder", "offline", "new-offline", false, true},
      {"the same, record of an older version", "offline", "new-offline", true, true},
      {"old server folder given as the offline folder", "new-server", "server", false, true},
      {"the pair in its own order", "server", "offline", false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string row_name = "row" + std::to_string(row++);
    relocate(row_name);
    start();
    write_file(srv("recent.txt"), "recent", old);
    write_file(srv("online only.txt"), "kept on the server only", ancient);
    // The pass handles one file, the recent one, and the other stays on the server. The two
    // folders now differ, so a pass run the wrong way round would have something to change.
    ASSERT_EQ(sync(), 1);
    engine.reset();
    std::string record = state_file + ".folder-id";
    // Keeps the first line with its newline. That line describes the offline folder; the server
    // folder's numbers, which follow it, are cut off.
    if (c.older_record)
      write_file(record, read_file(record).substr(0, read_file(record).find('\n') + 1));

    std::string first_server = server, first_offline = offline;
    server = tmp / (row_name + "/" + c.server_given);
    offline = tmp / (row_name + "/" + c.offline_given);
    make_dirs(server);
    // The snapshots follow the folders of the first run, not the roles given now, so they show
    // damage on either side whichever way round the pair is.
    auto server_before = contents_below(first_server);
    auto offline_before = contents_below(first_offline);
    std::string state_before = read_file(state_file), record_before = read_file(record);
    try {
      // Either call may refuse: the test accepts a refusal at construction as well as one at the
      // start of the pass.
      start();
      sync();
      EXPECT_FALSE(c.refused) << "a swapped pair was synced";
    } catch (const SyncRefused& refusal) {
      EXPECT_TRUE(c.refused) << refusal.what();
      std::string message = refusal.what();
      EXPECT_NE(message.find("swapped"), std::string::npos) << message;
      // The message has to name the folder given in the wrong role, here the old offline folder
      // given as the server.
      if (server == first_offline) {
        EXPECT_NE(message.find(server), std::string::npos) << message;
      }
      // An older record knows no server folder to name.
      if (offline == first_server && !c.older_record) {
        EXPECT_NE(message.find(offline), std::string::npos) << message;
      }
    }
    // A pair in its right order is really synced, so its files and record are free to change.
    if (!c.refused) continue;
    EXPECT_EQ(contents_below(first_server), server_before);
    EXPECT_EQ(contents_below(first_offline), offline_before);
    EXPECT_EQ(read_file(state_file), state_before);
    // With state and record as they were, the user can put the folders in the right order and
    // carry on.
    EXPECT_EQ(read_file(record), record_before);
  }
}

TEST_F(SyncEngineTest, APassRecordsTheServerFolderBesideTheOfflineFolder) {
  start();
  sync();
  struct stat offline_st = stat_of(offline), server_st = stat_of(server);
  std::istringstream record(read_file(state_file + ".folder-id"));
  // The record is six numbers separated by white space: device, inode and birth of the offline
  // folder, then the same three for the server folder.
  unsigned long long device[2], inode[2];
  long long birth[2];
  ASSERT_TRUE(record >> device[0] >> inode[0] >> birth[0] >> device[1] >> inode[1] >> birth[1]);
  EXPECT_EQ(device[0], offline_st.st_dev);
  EXPECT_EQ(inode[0], offline_st.st_ino);
  EXPECT_EQ(device[1], server_st.st_dev);
  EXPECT_EQ(inode[1], server_st.st_ino);

  // The server folder made anew, or mounted again on another device, is no swap.
  remove_tree(server);
  make_dirs(server);
  // Unlike a new offline folder, which drops the state, a new server folder is accepted, and the
  // pass writes its identity into the record.
  EXPECT_NO_THROW(sync());
  std::istringstream updated(read_file(state_file + ".folder-id"));
  ASSERT_TRUE(updated >> device[0] >> inode[0] >> birth[0] >> device[1] >> inode[1] >> birth[1]);
  EXPECT_EQ(inode[1], stat_of(server).st_ino);
}

TEST_F(SyncEngineTest, ErrorsOfTheStateFilesLockNameTheStateFile) {
  // A folder in this place makes taking the lock fail. The error has to speak of the state file,
  // the path the caller gave, and not of the lock beside it.
  make_dirs(state_file + ".lock");
  try {
    start();
    ADD_FAILURE() << "a folder in place of the lock";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.path(), state_file);
    EXPECT_EQ(std::string(error.what()).find(".lock"), std::string::npos) << error.what();
  }
}

TEST(StateFile, LiesInTheUsersStateFolder) {
  // getenv() gives null when the variable is unset, so default_state_dir() is called with null on
  // such systems.
  EXPECT_EQ(STATE_DIR, default_state_dir(home_dir(), std::getenv("XDG_STATE_HOME")));
  EXPECT_EQ(STATE_FILE, STATE_DIR + "/sync_state.json");
#ifndef __APPLE__
  // macOS keeps application data below ~/Library, so such a path is wrong only on other systems.
  EXPECT_EQ(STATE_FILE.find("/Library/"), std::string::npos) << STATE_FILE;
#endif
}

}  // namespace
}  // namespace brenvo::test
