// The server trash: its listing, a restore that never replaces a file, two
// restores of one file at once, and emptying what is older than a time.
#include "brenvo_sync/server_trash.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include "brenvo_sync/conflict_copies.h"
#include "engine_fixture.h"

namespace brenvo::test {
namespace {

// Both stamps parse as times and kOld is the earlier one; the checks on order, on the newest match
// and on emptying rest on that.
const std::string kOld = "2024-01-02 03.04.05";
const std::string kNew = "2025-06-07 08.09.10";

// GoogleTest builds a new fixture for each test, so each one starts with its own root and no trash
// from another.
class ServerTrash : public ::testing::Test {
 public:
  // Gives the full path on disk. The item names that restore and find take leave out the root and
  // the trash folder: stamp, slash, relative path.
  std::string trashed(const std::string& stamp, const std::string& rel) const {
    return join(join(root.path(), ".brenvo-trash/" + stamp), rel);
  }
  std::vector<TrashItem> list(size_t batch_size = 1000) const {
    std::vector<TrashItem> all;
    list_trash(
        root.path(),
        [&](std::vector<TrashItem>&& items) {
          // Batches are appended as they arrive, so an index into the result reflects the
          // listing's own order, which the tests check.
          all.insert(all.end(), items.begin(), items.end());
          return true;
        },
        batch_size);
    return all;
  }
  TempDir root;
};

TEST_F(ServerTrash, ListsEachFileWithItsPathTimeAndSizeNewestStampFirst) {
  write_file(trashed(kOld, "Docs/old.txt"), "12345");
  write_file(trashed(kNew, "Photos/2025/b.jpg"), "abc");
  write_file(trashed(kNew, "top.txt"), "");
  // What a pass was writing when it went there is no file of the user's.
  write_file(trashed(kNew, temporary_name("c.txt", new_writer_mark())), "half");
  write_file(trashed("not a stamp", "x.txt"), "x");

  std::vector<TrashItem> items = list();
  // Five files were written and the temporary one must be missing. The assertion is fatal because
  // the indexing below needs four entries.
  ASSERT_EQ(items.size(), 4u);
  // The two files under kNew may come in either order, so they are looked up by path; only the
  // places of the later two are pinned.
  std::map<std::string, TrashItem> by_path;
  for (const TrashItem& item : items) by_path[item.path] = item;
  EXPECT_EQ(items[2].path, "Docs/old.txt");
  // A folder that names no time comes after those that do.
  EXPECT_EQ(items[3].path, "x.txt");
  EXPECT_EQ(by_path["Docs/old.txt"].item, kOld + "/Docs/old.txt");
  EXPECT_EQ(by_path["Docs/old.txt"].size, 5);
  EXPECT_EQ(by_path["Docs/old.txt"].deleted_ns, *trash_stamp_ns(kOld));
  EXPECT_EQ(by_path["Photos/2025/b.jpg"].item, kNew + "/Photos/2025/b.jpg");
  EXPECT_EQ(by_path["Photos/2025/b.jpg"].deleted_ns, *trash_stamp_ns(kNew));
  EXPECT_EQ(by_path["top.txt"].size, 0);
  // A folder that names no time tells it by its file's change.
  EXPECT_LE(std::abs(by_path["x.txt"].deleted_ns - now_ns()), 60 * kSecond);
}

TEST_F(ServerTrash, HandsTheListingOverInBatchesAndStopsWhenAsked) {
  for (int i = 0; i < 25; ++i) write_file(trashed(kNew, "f" + std::to_string(i)), "x");
  std::vector<size_t> sizes;
  TrashSummary summary = list_trash(
      root.path(),
      [&](std::vector<TrashItem>&& items) {
        sizes.push_back(items.size());
        return true;
      },
      10);
  // 25 files in batches of 10 leave a last one of 5, which is handed over although it isn't full.
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(summary.files, 25);
  EXPECT_EQ(summary.bytes, 25);

  int batches = 0;
  // The first call returns 1 < 2, true, and goes on; the second returns 2 < 2, false, so the
  // remaining 5 files are never handed over.
  list_trash(
      root.path(), [&](std::vector<TrashItem>&&) { return ++batches < 2; }, 10);
  EXPECT_EQ(batches, 2);
}

TEST_F(ServerTrash, NoTrashListsNothing) {
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(find_trash_item(root.path(), "a.txt"), std::nullopt);
}

TEST_F(ServerTrash, RestorePutsTheFileBackWithItsFoldersAndTidiesTheTrash) {
  write_file(trashed(kOld, "Docs/2024/report.txt"), "report");
  Restored restored = restore_from_trash(root.path(), kOld + "/Docs/2024/report.txt");
  EXPECT_EQ(restored.path, "Docs/2024/report.txt");
  EXPECT_FALSE(restored.beside);
  EXPECT_EQ(read_file(root / "Docs/2024/report.txt"), "report");
  // The restored file was the only one under its stamp, so the emptied folders go up to and
  // including the stamp, while the trash folder itself stays.
  EXPECT_FALSE(exists(root / (".brenvo-trash/" + kOld)));
  EXPECT_TRUE(is_dir(root / ".brenvo-trash"));
}

TEST_F(ServerTrash, RestoreOverAFileThatStandsThereGoesBesideItUnderAConflictCopysName) {
  write_file(trashed(kOld, "Docs/a.txt"), "deleted version");
  write_file(trashed(kNew, "Docs/a.txt"), "later deleted version");
  write_file(root / "Docs/a.txt", "the file there now");

  Restored first = restore_from_trash(root.path(), kOld + "/Docs/a.txt");
  Restored second = restore_from_trash(root.path(), kNew + "/Docs/a.txt");
  for (const Restored* restored : {&first, &second}) {
    EXPECT_TRUE(restored->beside);
    EXPECT_TRUE(restored->path.starts_with("Docs/a (offline edit ")) << restored->path;
    EXPECT_TRUE(is_conflict_copy_name(leaf_of(restored->path))) << restored->path;
  }
  // The second restore must avoid the first one's copy as well as the standing file, even when
  // both run within the same moment.
  EXPECT_NE(first.path, second.path);
  EXPECT_EQ(read_file(root / "Docs/a.txt"), "the file there now");
  EXPECT_EQ(read_file(root / first.path), "deleted version");
  EXPECT_EQ(read_file(root / second.path), "later deleted version");
  EXPECT_FALSE(exists(root / ".brenvo-trash/" + kOld));
}

TEST_F(ServerTrash, RestoreOfAFileGoneFromTheTrashFailsAndChangesNothing) {
  write_file(root / "a.txt", "there");
  try {
    restore_from_trash(root.path(), kOld + "/a.txt");
    // Reached only if nothing was thrown; without it a restore that wrongly succeeds would pass
    // the test.
    FAIL() << "restored a file that is not in the trash";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  EXPECT_EQ(files_below(root.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(ServerTrash, RestoreRefusesAnItemThatReachesOutsideTheTrash) {
  write_file(root / "secret/x", "x");
  write_file(trashed(kOld, "a"), "a");
  // The first two resolve to the existing secret/x if simply joined to the trash folder, so a
  // missing file can't be what refuses them. The others are a stamp with no file, a leading slash,
  // a doubled slash and an empty name.
  for (const std::string& item :
       std::vector<std::string>{"../secret/x", kOld + "/../../secret/x", kOld, "/" + kOld + "/a",
                                kOld + "//a", std::string()}) {
    SCOPED_TRACE(item);
    EXPECT_THROW(restore_from_trash(root.path(), item), SystemError);
  }
  EXPECT_TRUE(exists(root / "secret/x"));
  EXPECT_TRUE(exists(trashed(kOld, "a")));
}

TEST_F(ServerTrash, RestoreWhereAFolderOnTheWayIsAFileLeavesTheFileInTheTrash) {
  write_file(trashed(kOld, "Docs/a.txt"), "deleted");
  write_file(root / "Docs", "a file where the folder was");
  EXPECT_THROW(restore_from_trash(root.path(), kOld + "/Docs/a.txt"), SystemError);
  // The failure has to come before the trash copy is given up, or the only copy of the content
  // would be lost.
  EXPECT_EQ(read_file(trashed(kOld, "Docs/a.txt")), "deleted");
  EXPECT_EQ(read_file(root / "Docs"), "a file where the folder was");
}

// Two computers restore the same file at the same moment: one puts it back,
// the other finds it gone; never two copies, never none.
TEST_F(ServerTrash, OfTwoRestoresOfOneFileAtOnceExactlyOneWins) {
  // The outcome depends on timing, so the race is run many times, each round in a folder of its
  // own so that results don't mix.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::string rel = "r" + std::to_string(round) + "/a.txt";
    write_file(trashed(kOld, rel), "version " + std::to_string(round));
    // Odd rounds have a file in the way, so the winner must go beside it; even rounds restore to
    // the original path.
    if (round % 2 == 1) write_file(root / rel, "standing");
    std::atomic<int> ready = 0;
    std::atomic<int> won = 0, gone = 0;
    auto restore = [&] {
      ++ready;
      // Each thread spins until both have counted themselves in, so that the two restores overlap
      // as closely as possible.
      while (ready.load() < 2) {
      }
      try {
        restore_from_trash(root.path(), kOld + "/" + rel);
        ++won;
      } catch (const SystemError& error) {
        // Any other error number raises neither counter, so the check that one restore found the
        // file gone then fails.
        if (error.error_number() == ENOENT) ++gone;
      }
    };
    std::thread a(restore), b(restore);
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(gone.load(), 1);
    std::vector<std::string> files = files_below(root / ("r" + std::to_string(round)));
    // An odd round leaves the standing file and the restored one, an even round just the restored
    // one.
    ASSERT_EQ(files.size(), round % 2 == 1 ? 2u : 1u);
    int copies = 0;
    // Counting by content catches a restore that replaced the standing file or made two copies,
    // which the number of files alone could miss.
    for (const std::string& file : files)
      copies += read_file(root / ("r" + std::to_string(round) + "/" + file)) ==
                "version " + std::to_string(round);
    EXPECT_EQ(copies, 1);
  }
  EXPECT_TRUE(list().empty());
}

TEST_F(ServerTrash, ALeftoverOfARestoreCutShortIsListedAndRestoredUnderItsName) {
  // Unlike a name from temporary_name, which the listing skips, one from swap_name holds a user's
  // file, so it is listed under the plain name.
  write_file(trashed(kOld, "Docs/" + swap_name("a.txt", new_writer_mark())), "kept");
  std::vector<TrashItem> items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "Docs/a.txt");
  // The item is passed on as the listing gave it, since its path no longer tells the name the file
  // has in the trash.
  Restored restored = restore_from_trash(root.path(), items[0].item);
  EXPECT_EQ(restored.path, "Docs/a.txt");
  EXPECT_EQ(read_file(root / "Docs/a.txt"), "kept");
}

TEST_F(ServerTrash, FindsAnItemByItsPlaceInTheTrashOrTheNewestByItsPath) {
  write_file(trashed(kOld, "Docs/a.txt"), "old");
  write_file(trashed(kNew, "Docs/a.txt"), "new");
  EXPECT_EQ(find_trash_item(root.path(), kOld + "/Docs/a.txt"), kOld + "/Docs/a.txt");
  EXPECT_EQ(find_trash_item(root.path(), ".brenvo-trash/" + kOld + "/Docs/a.txt"),
            kOld + "/Docs/a.txt");
  // A path without a stamp matches under both stamps, and the later one wins.
  EXPECT_EQ(find_trash_item(root.path(), "Docs/a.txt"), kNew + "/Docs/a.txt");
  EXPECT_EQ(find_trash_item(root.path(), "Docs/b.txt"), std::nullopt);
  EXPECT_EQ(find_trash_item(root.path(), "../Docs/a.txt"), std::nullopt);
}

TEST_F(ServerTrash, EmptiesOnlyWhatWentToTheTrashBeforeTheTime) {
  write_file(trashed(kOld, "Docs/a.txt"), "12345");
  write_file(trashed(kOld, "b.txt"), "123");
  write_file(trashed(kNew, "c.txt"), "new");
  // The limit equals the time of kNew itself and c.txt survives, so the comparison is strict. The
  // two files under kOld make 5 + 3 = 8 bytes.
  TrashSummary removed = empty_trash_before(root.path(), *trash_stamp_ns(kNew));
  EXPECT_EQ(removed.files, 2);
  EXPECT_EQ(removed.bytes, 8);
  EXPECT_FALSE(exists(root / ".brenvo-trash/" + kOld));
  EXPECT_EQ(files_below(root.path()), std::vector<std::string>{".brenvo-trash/" + kNew + "/c.txt"});
}

TEST(TrashStamp, ReadsTheLocalTimeOfAStampAndNothingElse) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  // A negative value lets mktime work out whether daylight saving time applies, so the expected
  // value holds in whatever zone the test runs.
  local.tm_isdst = -1;
  EXPECT_EQ(trash_stamp_ns(kOld), static_cast<int64_t>(std::mktime(&local)) * kSecond);
  // The whole text must match: trailing characters, a date alone, a plain folder name and colons
  // in place of dots each give no time.
  for (const char* other : {"2024-01-02 03.04.05 x", "2024-01-02", "Docs", "2024-01-02 03:04:05"})
    EXPECT_EQ(trash_stamp_ns(other), std::nullopt) << other;
}

}  // namespace
}  // namespace brenvo::test
