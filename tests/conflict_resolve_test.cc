// Settling a conflict on the server: the version not kept goes to the
// trash, nothing replaces a file, and a version changed meanwhile stays.
#include "brenvo_sync/conflict_resolve.h"

#include "brenvo_sync/server_trash.h"
#include "engine_fixture.h"

namespace brenvo::test {
namespace {

// The mark stands between the stem and the extension, so taking it out gives Docs/report.txt, the
// other file the fixture writes. The two names must stay a pair, or standing_conflicts finds no
// conflict here.
const std::string kCopy = "Docs/report (offline edit 2024-03-05 14.07.09).txt";

TEST(ConflictOriginal, TakesTheMarkOutOfTheName) {
  // The mark may end in a number after the time, may close a name without an extension, and may be
  // followed by the last extension alone, as in archive.tar.gz. A dot in a folder name such as a.b
  // plays no part.
  static const struct {
    const char* copy;
    const char* file;
  } cases[] = {
      {"Docs/report (offline edit 2024-03-05 14.07.09).txt", "Docs/report.txt"},
      {"notes (offline edit 2024-03-05 14.07.09 2).md", "notes.md"},
      {"Makefile (offline edit 2024-03-05 14.07.09)", "Makefile"},
      {"a.b/archive.tar (offline edit 2024-03-05 14.07.09).gz", "a.b/archive.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_original(c.copy), c.file) << c.copy;
  EXPECT_EQ(conflict_original("Docs/report.txt"), std::nullopt);
  // A date cut short is not the mark, so the name counts as an ordinary one.
  EXPECT_EQ(conflict_original("report (offline edit 2024).txt"), std::nullopt);
}

class SettleConflict : public ::testing::Test {
 public:
  // The texts are 20 and 16 bytes long, sizes a test below checks. Tests that loop call this again
  // after removing Docs, to start each round from the same pair.
  void SetUp() override {
    write_file(server / "Docs/report.txt", "the server's version");
    write_file(server / kCopy, "the offline edit");
  }
  // The result describes the files as they are at the call, so take it before making a change that
  // settling should notice. If nothing is found, the expectation fails and an empty value is
  // returned instead of indexing an empty vector.
  StandingConflict standing() {
    std::vector<StandingConflict> found = standing_conflicts(server.path(), {kCopy});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? StandingConflict{} : found[0];
  }
  /// The bytes of every file in the server trash.
  std::multiset<std::string> trashed() {
    // Trashed files are compared by content, which leaves their names in the trash out of the
    // tests; a multiset still shows the same bytes trashed twice.
    std::multiset<std::string> bytes;
    list_trash(server.path(), [&](std::vector<TrashItem>&& items) {
      for (const TrashItem& item : items)
        bytes.insert(read_file(server / (".brenvo-trash/" + item.item)));
      return true;
    });
    return bytes;
  }
  std::vector<std::string> files() {
    std::vector<std::string> all;
    for (const std::string& rel : files_below(server.path()))
      if (!rel.starts_with(".brenvo-trash/")) all.push_back(rel);
    return all;
  }
  TempDir server;
};

TEST_F(SettleConflict, ListsBothVersionsAndLeavesOutACopyWhoseFileIsGone) {
  write_file(server / "alone (offline edit 2024-03-05 14.07.09).txt", "x");
  // Of the three names, one lacks its original and one has no mark, so a single conflict is left.
  std::vector<StandingConflict> found = standing_conflicts(
      server.path(), {kCopy, "alone (offline edit 2024-03-05 14.07.09).txt", "plain.txt"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "Docs/report.txt");
  EXPECT_EQ(found[0].copy, kCopy);
  EXPECT_EQ(found[0].file_version->size, 20);
  EXPECT_EQ(found[0].copy_version->size, 16);
}

TEST_F(SettleConflict, KeepingOneSendsTheOtherToTheTrashAndKeepingBothRenamesTheCopy) {
  static const struct {
    KeepVersion keep;
    const char* at_name;
    const char* kept_as;
    const char* in_trash;
  } cases[] = {
      {KeepVersion::kFile, "the server's version", "Docs/report.txt", "the offline edit"},
      {KeepVersion::kCopy, "the offline edit", "Docs/report.txt", "the server's version"},
      {KeepVersion::kBoth, "the server's version", "Docs/report 2.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept_as);
    // The trash is emptied as well, or the version dropped in the first case would be counted in
    // the second.
    remove_tree(server / ".brenvo-trash");
    remove_tree(server / "Docs");
    SetUp();
    EXPECT_EQ(settle_conflict(server.path(), standing(), c.keep), c.kept_as);
    EXPECT_EQ(read_file(server / "Docs/report.txt"), c.at_name);
    if (c.in_trash != nullptr) {
      EXPECT_EQ(files(), std::vector<std::string>{"Docs/report.txt"});
      EXPECT_EQ(trashed(), std::multiset<std::string>{c.in_trash});
    } else {
      // A space sorts before a dot, so the numbered name comes first.
      EXPECT_EQ(files(), (std::vector<std::string>{"Docs/report 2.txt", "Docs/report.txt"}));
      EXPECT_EQ(read_file(server / "Docs/report 2.txt"), "the offline edit");
      EXPECT_TRUE(trashed().empty());
    }
  }
}

TEST_F(SettleConflict, AVersionChangedMeanwhileLeavesBothWhereTheyAre) {
  for (KeepVersion keep : {KeepVersion::kFile, KeepVersion::kCopy, KeepVersion::kBoth}) {
    remove_tree(server / "Docs");
    SetUp();
    StandingConflict seen = standing();
    // The copy grows from 16 to 20 bytes, so its size tells the change even if both writes carry
    // the same time.
    write_file(server / kCopy, "edited again, longer");
    EXPECT_THROW(settle_conflict(server.path(), seen, keep), FileChanged);
    EXPECT_EQ(read_file(server / "Docs/report.txt"), "the server's version");
    EXPECT_EQ(read_file(server / kCopy), "edited again, longer");
    EXPECT_TRUE(trashed().empty());
  }
}

TEST_F(SettleConflict, KeepingBothTakesTheNextFreeNumber) {
  // The number 2 is taken, so the copy becomes 3 and the file holding 2 keeps its bytes.
  write_file(server / "Docs/report 2.txt", "another file");
  EXPECT_EQ(settle_conflict(server.path(), standing(), KeepVersion::kBoth), "Docs/report 3.txt");
  EXPECT_EQ(read_file(server / "Docs/report 2.txt"), "another file");
  EXPECT_EQ(read_file(server / "Docs/report 3.txt"), "the offline edit");
}

}  // namespace
}  // namespace brenvo::test
