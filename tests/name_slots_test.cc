// Names that the offline folder cannot keep apart. The offline folder that
// folds is brenvo-fuse-drive --fold, which needs root and /dev/fuse; those
// cases skip without them and run on a plain folder either way, where
// nothing may change.
#include "brenvo_sync/name_slots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "tests/engine_fixture.h"
#include "tests/stand_ins/fuse_mount.h"
#include "tests/stand_ins/name_fold.h"

namespace brenvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kComposed = "caf\xc3\xa9.txt";       // é as one code point
const std::string kDecomposed = "cafe\xcc\x81.txt";    // e and a combining acute accent
const std::string kUpperComposed = "CAF\xc3\x89.txt";  // É as one code point
const std::string kDash = " \u2014 ";

TEST(SlotHint, NamesOfOneSlotShareIt) {
  static const struct {
    std::string a, b;
  } cases[] = {
      {"Report.txt", "report.txt"},  {kComposed, kDecomposed},
      {kUpperComposed, kDecomposed}, {"stra\u00dfe 2.txt", "STRASSE 2.txt"},
      {"\u212a.txt", "k.txt"},      // the Kelvin sign
      {"a\u037eb", "a;b"},          // the Greek question mark is a semicolon
      {"x\u2260y", "x=\xcc\xb8y"},  // not equal, decomposed
  };
  for (const auto& c : cases) {
    ASSERT_EQ(stand_in::fold_key(c.a), stand_in::fold_key(c.b)) << c.a << " | " << c.b;
    EXPECT_EQ(slot_hint(c.a), slot_hint(c.b)) << c.a << " | " << c.b;
    EXPECT_EQ(slot_skeleton(c.a), slot_skeleton(c.b)) << c.a << " | " << c.b;
  }
  EXPECT_NE(slot_hint("report 1.txt"), slot_hint("report 2.txt"));
  // Unlike the hint, the skeleton tells apart names that differ in letters.
  EXPECT_EQ(slot_hint("Photos"), slot_hint("Music"));
  EXPECT_NE(slot_skeleton("Photos"), slot_skeleton("Music"));
  EXPECT_NE(slot_skeleton("cafe"), slot_skeleton("cafe\xcc\x81"));
}

TEST(ClashMessage, SaysHowTheNamesDiffer) {
  static const struct {
    std::string a, b, how;
  } cases[] = {
      {"Report.txt", "report.txt", "case"},
      {kComposed, kDecomposed, "Unicode form"},
      {"Caf\xc3\xa9.txt", kDecomposed, "case and Unicode form"},
      {kUpperComposed, kComposed, "case"},                   // CAFÉ, café
      {"\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt", "case"},  // Été, été
      {"\u00c9t\u00e9.txt", "e\u0301t\u00e9.txt", "case and Unicode form"},
      {"\u0424\u043e\u0442\u043e", "\u0444\u043e\u0442\u043e", "case"},  // Фото, фото
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clash_message(c.a, c.b), c.a + " and " + c.b + " differ only in " + c.how +
                                           "; this Mac can keep one" + kDash +
                                           "rename one on the server");
  }
}

/// The relative paths of the regular files below `root`, with their contents.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
  return files;
}

/// A server folder and an offline folder, the latter folding names as a
/// Mac's does (GetParam() true) or a plain folder.
class FoldingPass : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (folds() && !stand_in::can_mount_fuse())
      GTEST_SKIP() << "a folding offline folder needs root and /dev/fuse";
    ASSERT_EQ(::mkdir(server_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(offline_.c_str(), 0755), 0);
    if (folds()) {
      ASSERT_EQ(::mkdir(backing_.c_str(), 0755), 0);
      mount_ = std::make_unique<stand_in::FuseMount>(BRENVO_FUSE_DRIVE_PATH, backing_, offline_,
                                                     stand_in::FuseDriveOptions{.fold = true});
    }
    options_.remote_root = server_;
    options_.cache_dir = offline_;
    options_.state_file = root_ / "state.json";
    options_.require_mount = false;
    engine_ = std::make_unique<SyncEngine>(options_);
  }

  void TearDown() override {
    engine_.reset();
    if (mount_) mount_->unmount();
  }

  bool folds() const { return GetParam(); }
  /// A file old enough for a pass to take it.
  void put(const std::string& path, const std::string& content) {
    write_file(path, content, now_ns() - kHour);
  }
  std::string server(const std::string& rel) const { return join(server_, rel); }
  std::string offline(const std::string& rel) const { return join(offline_, rel); }
  PassReport pass() { return engine_->sync(); }
  /// The actions that a dry run, by an engine of its own, tells of.
  std::vector<std::string> dry_run() {
    engine_.reset();  // one engine at a time works on the state
    SyncOptions options = options_;
    options.dry_run = true;
    std::vector<std::string> actions;
    {
      SyncEngine dry(options);
      dry.on_action = [&](std::string_view action, std::string_view rel) {
        actions.push_back(std::string(action).append(" ").append(rel));
      };
      dry.sync();
    }
    engine_ = std::make_unique<SyncEngine>(options_);
    return actions;
  }
  /// Both sides agree on `rel`, and one more pass does nothing.
  void expect_settled(const std::string& rel, const std::string& content) {
    EXPECT_EQ(files_below(server_), (std::map<std::string, std::string>{{rel, content}}));
    EXPECT_EQ(files_below(offline_), (std::map<std::string, std::string>{{rel, content}}));
    PassReport again = pass();
    EXPECT_EQ(again.changes, 0);
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
  }

  /// Renames `from` to `to` on one side. Where the offline folder folds,
  /// a dry run then tells of that one rename, and takes none.
  void rename_and_preview(bool on_server, const std::string& from, const std::string& to) {
    const std::string& side = on_server ? server_ : offline_;
    ASSERT_EQ(::rename(join(side, from).c_str(), join(side, to).c_str()), 0);
    if (!folds()) return;
    const std::map<std::string, std::string> offline_then = files_below(offline_),
                                             server_then = files_below(server_);
    EXPECT_EQ(dry_run(), std::vector<std::string>{"rename " + to});
    EXPECT_EQ(files_below(offline_), offline_then);
    EXPECT_EQ(files_below(server_), server_then);
  }
  /// Empties both sides, and lets a pass forget what it synced.
  void start_over() {
    remove_tree(server_);
    ASSERT_EQ(::mkdir(server_.c_str(), 0755), 0);
    for (const std::string& name : list_dir(offline_)) remove_tree(offline(name));
    pass();
  }

  TempDir root_;
  SyncOptions options_;
  std::string server_ = root_ / "server";
  std::string offline_ = root_ / "offline";
  std::string backing_ = root_ / "backing";
  std::unique_ptr<stand_in::FuseMount> mount_;
  std::unique_ptr<SyncEngine> engine_;
};

INSTANTIATE_TEST_SUITE_P(OfflineFolder, FoldingPass, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Folding" : "Plain"; });

TEST_P(FoldingPass, TheProbeSaysWhatTheFolderFoldsAndLeavesNothing) {
  UniqueFd dir(::open(offline_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::optional<NameFolding> folding = probe_name_folding(dir.get());
  ASSERT_TRUE(folding);
  EXPECT_EQ(folding->letter_case, folds());
  EXPECT_EQ(folding->unicode_form, folds());
  EXPECT_TRUE(list_dir(offline_).empty());
}

TEST_P(FoldingPass, TheFolderSaysWhichNamesShareASlotAndLeavesNothing) {
  UniqueFd dir(::open(offline_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::vector<std::string> names = {"Reports", "reports",   "Reports 2", kComposed,
                                          "Music",   kDecomposed, "REPORTS"};
  std::optional<std::vector<size_t>> slots = same_slots(dir.get(), names);
  ASSERT_TRUE(slots);
  const std::vector<size_t> folded = {0, 0, 2, 3, 4, 3, 0}, apart = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*slots, folds() ? folded : apart);
  EXPECT_TRUE(list_dir(offline_).empty());
}

TEST_P(FoldingPass, TheSyncedOneOfAClashStaysOffline) {
  put(server("report.txt"), "synced");
  ASSERT_EQ(pass().changes, 1);
  put(server("Report.txt"), "new on the server");  // first in byte order
  for (int round = 0; round < 2; ++round) {
    PassReport report = pass();
    if (!folds()) {
      EXPECT_EQ(files_below(offline_), files_below(server_));
      continue;
    }
    EXPECT_EQ(files_below(offline_),
              (std::map<std::string, std::string>{{"report.txt", "synced"}}));
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0],
              "Report.txt: Report.txt and report.txt differ only in case; "
              "this Mac can keep one" +
                  kDash + "rename one on the server");
  }
  EXPECT_EQ(read_file(server("Report.txt")), "new on the server");
  EXPECT_EQ(read_file(server("report.txt")), "synced");
  if (!folds()) return;

  // Renamed offline to the other server file's spelling, the offline file
  // stays the synced one's copy: neither server file moves, and an edit
  // reaches the synced one.
  ASSERT_EQ(::rename(offline("report.txt").c_str(), offline("Report.txt").c_str()), 0);
  PassReport report = pass();
  EXPECT_EQ(report.changes, 0);
  EXPECT_EQ(report.errors.size(), 1u);
  put(offline("Report.txt"), "edited offline");
  report = pass();
  EXPECT_EQ(report.changes, 1);
  EXPECT_EQ(report.conflicts_made, 0);
  EXPECT_EQ(files_below(server_),
            (std::map<std::string, std::string>{{"Report.txt", "new on the server"},
                                                {"report.txt", "edited offline"}}));
  EXPECT_EQ(list_dir(offline_), std::vector<std::string>{"Report.txt"});
}

TEST_P(FoldingPass, AServerRenameToANameNotKeptOfflineMovesTheCopyAlong) {
  // Used offline lately, so kept there, though old on the server; the new
  // name's use is reckoned without the offline copy in the pass that
  // finds the rename.
  write_file(server("notes.txt"), "content", now_ns() - 40 * kDay);
  ASSERT_EQ(pass().changes, 0) << "not recent yet";
  set_times(server("notes.txt"), now_ns() - kHour, std::nullopt);
  ASSERT_EQ(pass().changes, 1);
  set_times(server("notes.txt"), now_ns() - 40 * kDay, std::nullopt);
  set_times(offline("notes.txt"), now_ns() - kHour, std::nullopt);
  ASSERT_EQ(pass().changes, 0) << "kept offline by its offline use";
  ASSERT_EQ(::rename(server("notes.txt").c_str(), server("Notes.txt").c_str()), 0);
  PassReport report = pass();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
  if (!folds()) return;
  EXPECT_EQ(list_dir(offline_), std::vector<std::string>{"Notes.txt"});
  expect_settled("Notes.txt", "content");
}

TEST_P(FoldingPass, ARenameOfTheSpellingAloneIsCarriedOverAsARename) {
  static const struct {
    std::string from, to;
    bool on_server;
  } cases[] = {
      {"notes.txt", "Notes.txt", false},       {"notes.txt", "Notes.txt", true},
      {kComposed, kDecomposed, false},         {kDecomposed, kComposed, true},
      {"sub/Plan.txt", "sub/PLAN.TXT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + (c.on_server ? " on the server" : " offline"));
    put(server(c.from), "content");
    ASSERT_EQ(pass().changes, 1);
    rename_and_preview(c.on_server, c.from, c.to);
    PassReport report = pass();
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.conflicts_made, 0);
    if (folds()) {
      EXPECT_EQ(report.changes, 1) << "one rename";
      EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
      expect_settled(c.to, "content");
    } else {
      // Two names on a plain folder: one file gone, another new.
      EXPECT_EQ(files_below(offline_), (std::map<std::string, std::string>{{c.to, "content"}}));
    }
    start_over();
  }
}

/// A folder renamed by its spelling alone on one side, `to` under the same
/// parent as `from`, with two files in it, one a folder deeper.
struct FolderRename {
  std::string from, to;
  bool on_server;
};

std::string describe(const FolderRename& c) {
  return c.from + "/ -> " + c.to + "/" + (c.on_server ? " on the server" : " offline");
}

TEST_P(FoldingPass, AFolderRenamedByItsSpellingAloneIsCarriedOverAsOneRename) {
  static const FolderRename cases[] = {
      {"Photos", "photos", false},
      {"Photos", "photos", true},
      {"caf\xc3\xa9", "cafe\xcc\x81", false},
      {"cafe\xcc\x81", "caf\xc3\xa9", true},
      {"docs/Photos", "docs/PHOTOS", false},
      {"docs/Photos", "docs/photos", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    put(server(c.from + "/a.jpg"), "a");
    put(server(c.from + "/sub/b.txt"), "b");
    ASSERT_EQ(pass().changes, 2);
    rename_and_preview(c.on_server, c.from, c.to);
    PassReport report = pass();
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.conflicts_made, 0);
    const std::map<std::string, std::string> renamed{{c.to + "/a.jpg", "a"},
                                                     {c.to + "/sub/b.txt", "b"}};
    EXPECT_EQ(files_below(offline_), renamed);
    if (folds()) {
      EXPECT_EQ(report.changes, 1) << "one rename of the folder";
      EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
      EXPECT_EQ(files_below(server_), renamed);
      report = pass();
      EXPECT_EQ(report.changes, 0);
      EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    }
    start_over();
  }
}

TEST_P(FoldingPass, AFileEditedOfflineInAFolderRenamedByItsSpellingGoesUpUnderTheNewName) {
  static const FolderRename cases[] = {
      {"Photos", "photos", false},
      {"Photos", "photos", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    put(server(c.from + "/a.jpg"), "a");
    put(server(c.from + "/b.jpg"), "b");
    ASSERT_EQ(pass().changes, 2);
    const std::string& side = c.on_server ? server_ : offline_;
    ASSERT_EQ(::rename(join(side, c.from).c_str(), join(side, c.to).c_str()), 0);
    // The offline folder reaches the file through either spelling.
    put(offline((folds() || !c.on_server ? c.to : c.from) + "/a.jpg"), "edited offline");
    PassReport report = pass();
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.conflicts_made, 0);
    if (!folds()) {
      start_over();
      continue;
    }
    const std::map<std::string, std::string> renamed{{c.to + "/a.jpg", "edited offline"},
                                                     {c.to + "/b.jpg", "b"}};
    EXPECT_EQ(report.changes, 2) << "the rename and the push";
    EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
    EXPECT_EQ(files_below(server_), renamed);
    EXPECT_EQ(files_below(offline_), renamed);
    EXPECT_EQ(pass().changes, 0);
    start_over();
  }
}

TEST_P(FoldingPass, AFolderAndAFileInItRenamedByTheirSpellingsAreBothCarriedOver) {
  for (bool on_server : {false, true}) {
    SCOPED_TRACE(on_server ? "on the server" : "offline");
    put(server("Photos/a.jpg"), "a");
    put(server("Photos/b.jpg"), "b");
    ASSERT_EQ(pass().changes, 2);
    const std::string& side = on_server ? server_ : offline_;
    ASSERT_EQ(::rename(join(side, "Photos").c_str(), join(side, "photos").c_str()), 0);
    ASSERT_EQ(::rename(join(side, "photos/a.jpg").c_str(), join(side, "photos/A.jpg").c_str()), 0);
    for (int round = 0; round < 2; ++round) {
      PassReport report = pass();
      EXPECT_TRUE(report.errors.empty()) << report.errors.front();
      EXPECT_EQ(report.conflicts_made, 0);
    }
    const std::map<std::string, std::string> renamed{{"photos/A.jpg", "a"}, {"photos/b.jpg", "b"}};
    EXPECT_EQ(files_below(offline_), renamed);
    if (folds()) {
      EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
      EXPECT_EQ(files_below(server_), renamed);
      EXPECT_EQ(pass().changes, 0);
    }
    start_over();
  }
}

TEST_P(FoldingPass, AFolderRenameThatTheEntriesDoNotExplainGoesFileByFile) {
  // Each case renames Photos/ to photos/ on one side and does one thing
  // more that leaves the folder's story unclear.
  static const struct {
    std::string what;
    bool on_server;
    std::string offline_file, offline_content;  ///< written after the rename
    std::string server_file, server_content;
    std::vector<std::string> versions;  ///< all that must stay on the server
  } cases[] = {
      {"a server file the entries do not know",
       false,
       "",
       "",
       "Photos/new.jpg",
       "new",
       {"a", "b", "new"}},
      {"a file changed on both sides",
       true,
       "Photos/a.jpg",
       "offline edit",
       "photos/a.jpg",
       "server edit",
       {"offline edit", "server edit", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(server("Photos/a.jpg"), "a");
    put(server("Photos/b.jpg"), "b");
    ASSERT_EQ(pass().changes, 2);
    const std::string& side = c.on_server ? server_ : offline_;
    ASSERT_EQ(::rename(join(side, "Photos").c_str(), join(side, "photos").c_str()), 0);
    if (!c.offline_file.empty()) put(offline(c.offline_file), c.offline_content);
    put(server(c.server_file), c.server_content);
    for (int round = 0; round < 2; ++round) {
      PassReport report = pass();
      if (folds()) {
        // The other side's folder keeps its spelling for now, and nothing
        // repeats an error.
        if (round == 0) {
          const std::vector<std::string> names = list_dir(c.on_server ? offline_ : server_);
          EXPECT_EQ(std::count(names.begin(), names.end(), "Photos"), 1);
        } else {
          EXPECT_TRUE(report.errors.empty()) << report.errors.front();
        }
        EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
      }
      // Nothing lost: every version is on the server, if only in its trash.
      std::multiset<std::string> contents;
      for (const auto& [rel, content] : files_below(server_)) contents.insert(content);
      for (const std::string& version : c.versions)
        EXPECT_GT(contents.count(version), 0u) << version;
    }
    start_over();
  }
}

TEST_P(FoldingPass, TwoServerNamesOfOneSlotKeepOneAndLeaveTheOtherAlone) {
  const std::string composed = "d\u00e9j\u00e0 vu", decomposed = "de\u0301ja\u0300 vu";
  const struct {
    std::string what;
    std::vector<std::string> synced;  ///< server files synced before the others come
    std::vector<std::string> later;
    std::string kept, left;  ///< offline, two files or folders of one slot
    std::string how;
  } cases[] = {
      {"two files: the first in byte order",
       {},
       {"docs/Report.txt", "docs/report.txt"},
       "docs/Report.txt",
       "docs/report.txt",
       "case"},
      {"two files in Unicode form", {}, {"docs/" + kDecomposed, "docs/" + kComposed},
       "docs/" + kDecomposed, "docs/" + kComposed, "Unicode form"},
      {"two files in case and Unicode form",
       {},
       {"docs/Caf\xc3\xa9.txt", "docs/" + kDecomposed},
       "docs/Caf\xc3\xa9.txt",
       "docs/" + kDecomposed,
       "case and Unicode form"},
      {"two folders, both new: the first in byte order",
       {"top.txt"},
       {"Reports/a.txt", "reports/b.txt", "reports/sub/c.txt"},
       "Reports",
       "reports",
       "case"},
      {"the synced one, though later in byte order",
       {"reports/a.txt"},
       {"Reports/b.txt", "Reports/a.txt"},
       "reports",
       "Reports",
       "case"},
      {"Unicode form", {}, {composed + "/a.txt", decomposed + "/b.txt"}, decomposed, composed,
       "Unicode form"},
      {"in a subfolder",
       {"Team/x.txt"},
       {"Team/Reports/a.txt", "Team/REPORTS/b.txt"},
       "Team/REPORTS",
       "Team/Reports",
       "case"},
      {"a folder and a file: the synced folder", {"reports/a.txt"}, {"Reports"}, "reports",
       "Reports", "case"},
      {"a file and a folder, both new: the first in byte order",
       {},
       {"Notes", "notes/b.txt"},
       "Notes",
       "notes",
       "case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& rel : c.synced) put(server(rel), "synced " + rel);
    ASSERT_TRUE(pass().errors.empty());
    for (const std::string& rel : c.later) put(server(rel), "server " + rel);
    const std::map<std::string, std::string> on_server = files_below(server_);
    for (int round = 0; round < 2; ++round) {
      PassReport report = pass();
      EXPECT_EQ(files_below(server_), on_server) << "the server is never touched";
      if (!folds()) {
        EXPECT_EQ(files_below(offline_), on_server);
        EXPECT_TRUE(report.errors.empty()) << report.errors.front();
        continue;
      }
      std::map<std::string, std::string> expected;
      for (const auto& [rel, content] : on_server)
        if (rel != c.left && !rel.starts_with(c.left + "/")) expected[rel] = content;
      EXPECT_EQ(files_below(offline_), expected);
      const std::string left_leaf = c.left.substr(c.left.find_last_of('/') + 1);
      const std::string kept_leaf = c.kept.substr(c.kept.find_last_of('/') + 1);
      auto [first, second] = std::minmax(left_leaf, kept_leaf);
      EXPECT_EQ(report.errors, std::vector<std::string>{c.left + ": " + first + " and " + second +
                                                        " differ only in " + c.how +
                                                        "; this Mac can keep one" + kDash +
                                                        "rename one on the server"});
      const auto pulled = static_cast<int>(expected.size() - c.synced.size());
      EXPECT_EQ(report.changes, round == 0 ? pulled : 0);
    }
    if (folds()) {
      // An edit offline reaches the kept folder's file; a rename on the
      // server to a free name ends the clash.
      const std::string edited = files_below(offline_).rbegin()->first;
      put(offline(edited), "edited offline");
      ASSERT_EQ(::rename(server(c.left).c_str(), server(c.left + " 2").c_str()), 0);
      PassReport report = pass();
      EXPECT_TRUE(report.errors.empty()) << report.errors.front();
      EXPECT_EQ(read_file(server(edited)), "edited offline");
      EXPECT_EQ(files_below(offline_), files_below(server_));
      EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
    }
    start_over();
  }
}

TEST_P(FoldingPass, AFolderRenamedOfflineToTheSpellingOfANewServerFolderTrashesNothing) {
  if (!folds()) GTEST_SKIP() << "on a plain folder the rename is a deletion and a new file";
  put(server("reports/a.txt"), "a");
  ASSERT_EQ(pass().changes, 1);
  ASSERT_EQ(::rename(offline("reports").c_str(), offline("Reports").c_str()), 0);
  put(server("Reports/b.txt"), "b");
  for (int round = 0; round < 2; ++round) {
    PassReport report = pass();
    EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
    EXPECT_EQ(read_file(server("reports/a.txt")), "a");
    // The offline folder now holds the other spelling's folder: the synced
    // file goes there as a new file, and the first server folder is left.
    EXPECT_EQ(files_below(server_),
              (std::map<std::string, std::string>{
                  {"reports/a.txt", "a"}, {"Reports/a.txt", "a"}, {"Reports/b.txt", "b"}}));
    EXPECT_EQ(files_below(offline_),
              (std::map<std::string, std::string>{{"Reports/a.txt", "a"}, {"Reports/b.txt", "b"}}));
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].substr(0, 9), "reports: ");
  }
}

TEST_P(FoldingPass, AClashFolderHeldOfflineStaysKeptWhenItsParentIsRenamedByItsSpelling) {
  if (!folds()) GTEST_SKIP() << "on a plain folder the two folders are two";
  // The offline folder holds reports/, synced, and leaves the server's
  // Reports/ alone, which is first in byte order and has a file of the same
  // name; then a folder above both is renamed by its spelling alone.
  static const struct {
    std::string from, to;  ///< the renamed folder
    std::string between;   ///< the folders between it and the two
    bool on_server;
  } cases[] = {
      {"docs", "Docs", "", true},
      {"docs", "Docs", "", false},
      {"caf\xc3\xa9", "cafe\xcc\x81", "", true},
      {"Team", "TEAM", "/docs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + c.between + " -> " + c.to + c.between +
                 (c.on_server ? " on the server" : " offline"));
    put(server(c.from + c.between + "/reports/a.txt"), "synced");
    ASSERT_EQ(pass().changes, 1);
    put(server(c.from + c.between + "/Reports/a.txt"), "other");
    ASSERT_EQ(pass().errors.size(), 1u);
    const std::string& side = c.on_server ? server_ : offline_;
    ASSERT_EQ(::rename(join(side, c.from).c_str(), join(side, c.to).c_str()), 0);
    const std::map<std::string, std::string> on_server = files_below(server_);
    const std::string parent = (c.on_server ? c.to : c.from) + c.between;
    for (int round = 0; round < 2; ++round) {
      PassReport report = pass();
      EXPECT_EQ(report.conflicts_made, 0);
      EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
      if (c.on_server) {
        EXPECT_EQ(files_below(server_), on_server) << "the server is never touched";
      }
      EXPECT_EQ(read_file(server(parent + "/reports/a.txt")), "synced");
      EXPECT_EQ(read_file(server(parent + "/Reports/a.txt")), "other");
      EXPECT_EQ(
          files_below(offline_),
          (std::map<std::string, std::string>{{c.to + c.between + "/reports/a.txt", "synced"}}));
      EXPECT_EQ(report.errors,
                std::vector<std::string>{parent +
                                         "/Reports: Reports and reports differ only in "
                                         "case; this Mac can keep one" +
                                         kDash + "rename one on the server"});
    }
    // The offline file is still the synced one's copy: an edit reaches it.
    put(offline(c.to + c.between + "/reports/a.txt"), "edited offline");
    EXPECT_EQ(pass().changes, 1);
    EXPECT_EQ(read_file(server(parent + "/reports/a.txt")), "edited offline");
    EXPECT_EQ(read_file(server(parent + "/Reports/a.txt")), "other");
    EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
    start_over();
  }
}

TEST_P(FoldingPass, AFileHeldOfflineStaysKeptWhenANewSpellingComesWithItsFoldersRename) {
  if (!folds()) GTEST_SKIP() << "on a plain folder the two names are two";
  // The server renames a folder by its spelling alone, and a new file of
  // the synced file's slot comes beside it there.
  static const struct {
    std::string from, to;  ///< the renamed folder
    std::string synced, other;
  } cases[] = {
      {"docs", "Docs", "/Notes.txt", "/notes.txt"},
      {"Team", "TEAM", "/docs/" + kComposed, "/docs/" + kDecomposed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + ", " + c.other);
    put(server(c.from + c.synced), "synced");
    ASSERT_EQ(pass().changes, 1);
    ASSERT_EQ(::rename(server(c.from).c_str(), server(c.to).c_str()), 0);
    put(server(c.to + c.other), "other");
    const std::map<std::string, std::string> on_server = files_below(server_);
    for (int round = 0; round < 2; ++round) {
      PassReport report = pass();
      EXPECT_EQ(report.conflicts_made, 0);
      EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
      EXPECT_EQ(files_below(server_), on_server) << "the server is never touched";
      EXPECT_EQ(files_below(offline_),
                (std::map<std::string, std::string>{{c.to + c.synced, "synced"}}));
      ASSERT_EQ(report.errors.size(), 1u);
      EXPECT_TRUE(report.errors[0].starts_with(c.to + c.other + ": ")) << report.errors[0];
    }
    // The offline file is still the synced one's copy: an edit reaches it.
    put(offline(c.to + c.synced), "edited offline");
    EXPECT_EQ(pass().changes, 1);
    EXPECT_EQ(read_file(server(c.to + c.synced)), "edited offline");
    EXPECT_EQ(read_file(server(c.to + c.other)), "other");
    start_over();
  }
}

TEST_P(FoldingPass, AFileInAFolderSpeltOtherwiseOfflineStaysTheCopyOfOneServerName) {
  if (!folds()) GTEST_SKIP() << "on a plain folder the two folders are two";
  // The offline folder spells the folder otherwise than the server, where
  // two names share the offline file's slot.
  put(offline("reports/x.txt"), "same");
  put(server("Reports/x.txt"), "same");
  put(server("Reports/X.txt"), "other");
  const std::map<std::string, std::string> on_server = files_below(server_);
  for (int round = 0; round < 2; ++round) {
    PassReport report = pass();
    EXPECT_EQ(files_below(server_), on_server);
    EXPECT_EQ(files_below(offline_), (std::map<std::string, std::string>{{"reports/x.txt", "same"}}));
    EXPECT_EQ(report.errors, std::vector<std::string>{"Reports/X.txt: X.txt and x.txt differ only in "
                                                      "case; this Mac can keep one" +
                                                      kDash + "rename one on the server"});
    EXPECT_EQ(report.conflicts_made, 0);
  }
  // The offline file is the kept name's copy: an edit reaches it.
  put(offline("reports/x.txt"), "edited offline");
  PassReport report = pass();
  EXPECT_EQ(report.changes, 1);
  EXPECT_EQ(read_file(server("Reports/x.txt")), "edited offline");
  EXPECT_EQ(read_file(server("Reports/X.txt")), "other");
}

TEST_P(FoldingPass, AnOfflineSaveUnderAnotherFormKeepsTheFilesIdentity) {
  if (!folds()) GTEST_SKIP() << "on a plain folder the other form is another file";
  put(server(kComposed), "first version");
  ASSERT_EQ(pass().changes, 1);
  // A program saves by writing a new file and renaming it over the old one,
  // under the name as it spells it.
  put(offline(".save-in-progress"), "second version");
  ASSERT_EQ(::rename(offline(".save-in-progress").c_str(), offline(kDecomposed).c_str()), 0);
  PassReport report = pass();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.conflicts_made, 0);
  EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
  expect_settled(kDecomposed, "second version");
}

TEST_P(FoldingPass, AQuickPassTakesEditsAndLeavesSpellingsToTheFullPass) {
  if (!folds()) GTEST_SKIP() << "on a plain folder a quick pass takes every offline change";
  for (const char* name : {"notes.txt", "plan.txt", "todo.txt"}) put(server(name), "v1");
  ASSERT_EQ(pass().changes, 3);
  // An edit under the synced name; a rename of a spelling offline; an edit
  // of a file that the server renamed to another spelling meanwhile.
  put(offline("notes.txt"), "v2 notes");
  ASSERT_EQ(::rename(offline("plan.txt").c_str(), offline("Plan.txt").c_str()), 0);
  put(offline("todo.txt"), "v2 todo");
  ASSERT_EQ(::rename(server("todo.txt").c_str(), server("TODO.txt").c_str()), 0);

  PassReport quick = engine_->quick_sync();
  EXPECT_TRUE(quick.errors.empty()) << quick.errors.front();
  // plan.txt gone, Plan.txt new, and todo.txt gone from the server.
  EXPECT_EQ(quick.deferred, 3);
  EXPECT_EQ(files_below(server_), (std::map<std::string, std::string>{
                                      {"notes.txt", "v2 notes"},
                                      {"plan.txt", "v1"},
                                      {"TODO.txt", "v1"},
                                  }));

  PassReport full = pass();
  EXPECT_TRUE(full.errors.empty()) << full.errors.front();
  EXPECT_FALSE(exists(server(std::string(TRASH_DIR))));
  EXPECT_EQ(full.conflicts_made, 0);
  EXPECT_EQ(files_below(server_), (std::map<std::string, std::string>{
                                      {"notes.txt", "v2 notes"},
                                      {"Plan.txt", "v1"},
                                      {"TODO.txt", "v2 todo"},
                                  }));
  EXPECT_EQ(files_below(offline_), files_below(server_));
}

TEST_P(FoldingPass, TheCommandTellsOfAClashOnItsStandardError) {
  put(server("Report.txt"), "first");
  put(server("report.txt"), "second");
  const std::string command = std::string(BRENVO_SYNC_BINARY) + " --no-require-mount --state '" +
                              (root_ / "cli-state.json") + "' '" + server_ + "' '" + offline_ +
                              "' 2>&1 >/dev/null";
  engine_.reset();  // the command takes a lock of its own on another state
  std::FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string err;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) err.append(buffer, n);
  int status = ::pclose(out);
  const std::string line =
      "report.txt: Report.txt and report.txt differ only in case; this Mac "
      "can keep one" +
      kDash + "rename one on the server\n";
  if (folds()) {
    EXPECT_EQ(err, line);
    EXPECT_NE(status, 0);
  } else {
    EXPECT_EQ(err, "");
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace brenvo::test
