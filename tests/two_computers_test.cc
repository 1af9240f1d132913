// Two computers, each with its own offline folder and state file, syncing
// one server folder with brenvo-sync: passes that meet on the server at the
// same file keep every version that either computer's user kept.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brenvo_sync/conflict_copies.h"
#include "brenvo_sync/conflict_resolve.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/server_trash.h"
#include "tests/model/shim_control.h"
#include "tests/pass_process.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace fs = std::filesystem;

namespace {

using brenvo::model::temporary_copy_pattern;
using brenvo::test::PassProcess;
using brenvo::test::read_text;
using brenvo::test::write_text;

/// What each file below a root holds, by relative path, leaving out the
/// trash, the change journal and the engine's temporary copies.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().filename();
    if (name == ".brenvo-trash" || name == brenvo::JOURNAL_DIR) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !brenvo::is_temporary_copy(name))
      files[fs::relative(it->path(), root)] = read_text(it->path());
  }
  return files;
}

/// The contents of every file below `root`, whatever its name.
std::multiset<std::string> versions(const fs::path& root) {
  std::multiset<std::string> held;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) held.insert(read_text(entry.path()));
  return held;
}

/// The server folder is a plain folder, or a far drive that renames as NFS
/// does: with neither an exclusive rename nor a swap.
class TwoComputers : public ::testing::TestWithParam<bool> {
 protected:
  struct Computer {
    fs::path dir;
    fs::path offline() const { return dir / "offline"; }
    fs::path state() const { return dir / "state" / "sync_state.json"; }
  };

  void SetUp() override {
    char pattern[] = "/tmp/brenvo-two-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(server_ = root_ / "server");
    for (Computer* computer : {&a_, &b_}) {
      computer->dir = root_ / (computer == &a_ ? "a" : "b");
      fs::create_directories(computer->offline());
      fs::create_directories(computer->state().parent_path());
    }
    if (GetParam()) {
#ifdef BRENVO_FUSE_DRIVE_PATH
      if (!brenvo::stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
      fs::create_directories(root_ / "backing");
      drive_ = std::make_unique<brenvo::stand_in::FuseMount>(
          BRENVO_FUSE_DRIVE_PATH, (root_ / "backing").string(), server_.string(),
          brenvo::stand_in::FuseDriveOptions{.delay = std::chrono::milliseconds(5),
                                             .plain_rename = true});
#else
      GTEST_SKIP() << "built without the far drive";
#endif
    }
  }
  void TearDown() override {
#ifdef BRENVO_FUSE_DRIVE_PATH
    drive_.reset();
#endif
    if (!HasFailure()) fs::remove_all(root_);  // a failed one is left to look at
  }

  std::vector<std::string> args(const Computer& computer) const {
    return {"--no-require-mount",      "--state",
            computer.state().string(), "-v",
            server_.string(),          computer.offline().string()};
  }

  /// Starts a pass of `computer` that stands still right after its first
  /// operation (of the kind `operation`, when given) on a path that
  /// `hold_match` matches (never, when empty).
  std::unique_ptr<PassProcess> start(const Computer& computer, const std::string& hold_match,
                                     const std::string& operation = {}) {
    return std::make_unique<PassProcess>(computer.dir, args(computer), hold_match, -1, operation);
  }

  /// One whole pass of `computer`; its exit status.
  int pass(const Computer& computer) {
    PassProcess process(computer.dir, args(computer), "");
    int status = process.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  /// Passes of both computers, by turns, until neither changes anything.
  void converge() {
    for (int round = 0; round < 6; ++round) {
      pass(a_);
      pass(b_);
    }
    EXPECT_EQ(pass(a_), 0) << read_text(a_.dir / "err");
    EXPECT_EQ(read_text(a_.dir / "out"), "0 changes, 0 failed, 0 conflicts\n");
    EXPECT_EQ(pass(b_), 0) << read_text(b_.dir / "err");
    EXPECT_EQ(read_text(b_.dir / "out"), "0 changes, 0 failed, 0 conflicts\n");
  }

  /// Every version of `kept` is in the server tree and in both offline
  /// folders, and the three trees agree.
  void expect_everywhere(const std::multiset<std::string>& kept) {
    const std::map<std::string, std::string> server = contents(server_);
    EXPECT_EQ(contents(a_.offline()), server);
    EXPECT_EQ(contents(b_.offline()), server);
    std::multiset<std::string> held;
    for (const auto& [rel, text] : server) held.insert(text);
    for (const std::string& version : kept) EXPECT_EQ(held.count(version), 1u) << version;
  }

  /// Starts a pass of each computer, holds both right after they created
  /// their copies of `rel` on the server, then lets them go on one after the
  /// other.
  void push_at_once(const std::string& rel) {
    std::unique_ptr<PassProcess> first = start(a_, temporary_copy_pattern(rel), "openat");
    ASSERT_TRUE(first->held());
    std::unique_ptr<PassProcess> second = start(b_, temporary_copy_pattern(rel), "openat");
    ASSERT_TRUE(second->held());
    first->release();
    first->wait();
    second->release();
    second->wait();
  }

  fs::path root_, server_;
  Computer a_, b_;
#ifdef BRENVO_FUSE_DRIVE_PATH
  std::unique_ptr<brenvo::stand_in::FuseMount> drive_;
#endif
};

TEST_P(TwoComputers, TwoNewFilesOfOnePathPushedAtOnceKeepBothVersions) {
  // Large enough that a real copy takes seconds; mostly holes, so cheap here.
  for (const Computer* computer : {&a_, &b_}) {
    fs::path big = computer->offline() / "big.bin";
    write_text(big, computer == &a_ ? "A's version" : "B's version");
    fs::resize_file(big, uintmax_t{32} << 20);
    fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  }
  const std::string version_a = read_text(a_.offline() / "big.bin");
  const std::string version_b = read_text(b_.offline() / "big.bin");

  push_at_once("big.bin");
  converge();

  expect_everywhere({version_a, version_b});
}

TEST_P(TwoComputers, OneFileEditedOnBothComputersAtOnceKeepsBothVersions) {
  write_text(server_ / "doc.txt", "the first version");
  ASSERT_EQ(pass(a_), 0);
  ASSERT_EQ(pass(b_), 0);
  write_text(a_.offline() / "doc.txt", "edited on A", 300);
  write_text(b_.offline() / "doc.txt", "edited on B", 200);

  push_at_once("doc.txt");
  converge();

  expect_everywhere({"edited on A", "edited on B"});
  EXPECT_EQ(contents(server_).size(), 2u) << "the file and one conflict copy";
}

TEST_P(TwoComputers, AnEditMeetingADeletionOnTheOtherComputerSurvives) {
  // Whichever reaches the server first, the edit survives everywhere; when
  // the deletion is first, the deleted version is in the server trash.
  for (bool deletion_first : {true, false}) {
    SCOPED_TRACE(deletion_first ? "the deletion first" : "the edit first");
    const std::string rel = deletion_first ? "first-deleted.txt" : "first-edited.txt";
    const std::string synced = "the synced version of " + rel, edit = "edited on B: " + rel;
    write_text(server_ / rel, synced);
    ASSERT_EQ(pass(a_), 0);
    ASSERT_EQ(pass(b_), 0);
    fs::remove(a_.offline() / rel);
    write_text(b_.offline() / rel, edit, 300);

    if (deletion_first) {
      // B's copy of the edit has begun when A trashes the file.
      std::unique_ptr<PassProcess> edit = start(b_, temporary_copy_pattern(rel));
      ASSERT_TRUE(edit->held());
      EXPECT_EQ(pass(a_), 0);
      edit->release();
      edit->wait();
    } else {
      // A is making its trash folder when B's edit lands.
      fs::remove_all(server_ / ".brenvo-trash");
      std::unique_ptr<PassProcess> deletion = start(a_, "/.brenvo-trash");
      ASSERT_TRUE(deletion->held());
      EXPECT_EQ(pass(b_), 0);
      deletion->release();
      deletion->wait();
    }
    converge();

    expect_everywhere({edit});
    std::multiset<std::string> trashed;
    if (fs::exists(server_ / ".brenvo-trash")) trashed = versions(server_ / ".brenvo-trash");
    EXPECT_EQ(trashed.count(synced), deletion_first ? 1u : 0u);
    EXPECT_EQ(trashed.count(edit), 0u);
  }
}

TEST_P(TwoComputers, ADeletionReachesTheOtherComputerAndIsTrashedOnce) {
  for (bool both_delete : {false, true}) {
    SCOPED_TRACE(both_delete ? "deleted on both" : "deleted on one");
    const std::string rel = both_delete ? "both.txt" : "one.txt";
    write_text(server_ / rel, "to delete " + rel);
    ASSERT_EQ(pass(a_), 0);
    ASSERT_EQ(pass(b_), 0);
    fs::remove(a_.offline() / rel);
    if (both_delete) fs::remove(b_.offline() / rel);

    converge();

    EXPECT_FALSE(fs::exists(server_ / rel));
    EXPECT_FALSE(fs::exists(a_.offline() / rel));
    EXPECT_FALSE(fs::exists(b_.offline() / rel));
    EXPECT_EQ(versions(server_ / ".brenvo-trash").count("to delete " + rel), 1u);
  }
}

/// Two computers on a far drive that renames as NFS does: a copy replaces
/// a file by moving the version there aside, then linking the copy in place.
class ReplacingOnNfs : public TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    if (IsSkipped()) return;
    if (brenvo::this_host() == 0) GTEST_SKIP() << "this computer has no identifier";
  }

  /// `rel` synced on both computers, then edited on A: A's next pass
  /// replaces it on the server. Returns the edit.
  std::string edited_on_a(const std::string& rel) {
    write_text(server_ / rel, synced(rel));
    EXPECT_EQ(pass(a_), 0);
    EXPECT_EQ(pass(b_), 0);
    write_text(a_.offline() / rel, "edited on A: " + rel, 300);
    return "edited on A: " + rel;
  }
  static std::string synced(const std::string& rel) { return "synced: " + rel; }

  /// The engine's names left on the server.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "backing"))
      if (brenvo::is_temporary_copy(entry.path().filename().string()))
        names.push_back(entry.path().filename());
    return names;
  }
};

TEST_P(ReplacingOnNfs, APassKilledAtAnyStepLeavesEveryVersionWhereTheCleanUpKeepsIt) {
  static const struct {
    const char* step;  ///< the pass is killed right after it
    const char* operation;
    const char* held_name;  ///< the name it acted on: the file's, the copy's or the swap's
    bool replaced_kept;     ///< the version replaced stands aside still
  } steps[] = {
      {"moved aside", "renameat", "", true},
      {"linked into place", "linkat", "-", true},
      {"copy's own name removed", "unlinkat", "-", true},
      {"version replaced removed", "unlinkat", "+", false},
  };
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    const std::string rel = "doc" + std::to_string(++round) + ".txt";
    const std::string edit = edited_on_a(rel);
    // Each step is the first of its kind on a name that this pattern matches.
    const std::string match = round == 3   ? temporary_copy_pattern(rel)
                              : round == 4 ? ".brenvo-tmp-*+" + rel
                                           : rel + "*";
    {
      std::unique_ptr<PassProcess> replacing = start(a_, match, step.operation);
      ASSERT_TRUE(replacing->held());
      const std::string held = fs::path(replacing->held_path()).filename();
      EXPECT_TRUE(held.ends_with(step.held_name + rel)) << held;
      EXPECT_EQ(brenvo::is_temporary_copy(held), *step.held_name != '\0') << held;
      replacing->signal(SIGKILL);
      replacing->wait();
    }
    EXPECT_EQ(versions(root_ / "backing").count(synced(rel)), step.replaced_kept ? 1u : 0u);
    EXPECT_EQ(read_text(a_.offline() / rel), edit);

    converge();

    // What a killed pass left aside is a whole version: a conflict copy.
    std::multiset<std::string> kept = {edit};
    if (step.replaced_kept) kept.insert(synced(rel));
    expect_everywhere(kept);
    EXPECT_EQ(read_text(server_ / rel), edit);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_P(ReplacingOnNfs, AVersionThatAnotherWriterPutInPlaceMeanwhileIsKept) {
  static const struct {
    const char* when;
    const char* operation;
    bool aside_kept;  ///< the version that A moved aside could not go back
  } moments[] = {
      // After A's look, and before its move aside, which then moves a
      // version that A did not see: back it goes.
      {"before A moves the version aside", "renameat", false},
      // The place is free for a round trip: A's copy takes it only if free.
      {"between the move aside and the link", "renameat", true},
  };
  int round = 0;
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.when);
    const std::string rel = "doc" + std::to_string(++round) + ".txt";
    const std::string edit = edited_on_a(rel);
    const std::string other = "another writer's, " + std::string(moment.when) + ": " + rel;
    // The first replacement of a pass learns that the drive cannot swap:
    // its copy takes the swap's name, the swap fails, and the copy takes its
    // own name back before the move aside.
    const std::string match = round == 1 ? ".brenvo-tmp-*+" + rel : rel + "*";
    std::unique_ptr<PassProcess> replacing = start(a_, match, moment.operation);
    ASSERT_TRUE(replacing->held());
    write_text(root_ / "backing" / rel, other, 100);
    replacing->release();
    int status = replacing->wait();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_text(a_.dir / "err").find(rel + ": Changed while syncing, will retry"),
              std::string::npos)
        << read_text(a_.dir / "err");
    EXPECT_EQ(read_text(root_ / "backing" / rel), other);

    converge();

    std::multiset<std::string> kept = {edit, other};
    if (moment.aside_kept) kept.insert(synced(rel));
    expect_everywhere(kept);
    EXPECT_EQ(read_text(server_ / rel), other);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_P(ReplacingOnNfs, AFolderThatTookTheFilesPlaceGoesBackAndStays) {
  const std::string edit = edited_on_a("doc.txt");
  // Held after the look, before the move aside (see above).
  std::unique_ptr<PassProcess> replacing = start(a_, ".brenvo-tmp-*+doc.txt", "renameat");
  ASSERT_TRUE(replacing->held());
  fs::remove(root_ / "backing" / "doc.txt");
  write_text(root_ / "backing" / "doc.txt" / "inner.txt", "in another writer's folder");
  replacing->release();
  EXPECT_EQ(WEXITSTATUS(replacing->wait()), 1);
  EXPECT_NE(read_text(a_.dir / "err").find("doc.txt: A folder stands in the file's place"),
            std::string::npos)
      << read_text(a_.dir / "err");
  EXPECT_EQ(read_text(root_ / "backing" / "doc.txt" / "inner.txt"), "in another writer's folder");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(read_text(a_.offline() / "doc.txt"), edit);
}

INSTANTIATE_TEST_SUITE_P(FarDrive, ReplacingOnNfs, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) {
                           return "WithoutExclusiveRenames";
                         });


// A conflict settled on one computer reaches the other as any change does:
// the version kept at the file's name everywhere, the copy gone everywhere,
// and the version not kept in the server trash.
TEST_P(TwoComputers, ASettledConflictReachesTheOtherComputer) {
  static const struct {
    brenvo::KeepVersion keep;
    const char* kept;
    const char* dropped;
  } cases[] = {
      {brenvo::KeepVersion::kCopy, "edited on B", "edited on A"},
      {brenvo::KeepVersion::kFile, "edited on A", "edited on B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    const std::string rel =
        std::string("doc ") + (c.keep == brenvo::KeepVersion::kCopy ? "1" : "2") + ".txt";
    write_text(server_ / rel, "the first version");
    ASSERT_EQ(pass(a_), 0);
    ASSERT_EQ(pass(b_), 0);
    write_text(a_.offline() / rel, "edited on A", 300);
    write_text(b_.offline() / rel, "edited on B", 200);
    pass(a_);
    pass(b_);  // B's edit meets A's on the server: B keeps both
    converge();
    brenvo::ConflictCopies copies = brenvo::find_conflict_copies(a_.offline().string(), 1000);
    std::vector<brenvo::StandingConflict> standing =
        brenvo::standing_conflicts(server_.string(), copies.paths);
    ASSERT_EQ(standing.size(), 1u);
    ASSERT_EQ(standing[0].file, rel);
    EXPECT_EQ(read_text(a_.offline() / standing[0].copy), "edited on B");

    brenvo::settle_conflict(server_.string(), standing[0], c.keep);
    converge();

    std::map<std::string, std::string> everywhere = contents(server_);
    EXPECT_EQ(everywhere.count(standing[0].copy), 0u);
    EXPECT_EQ(everywhere[rel], c.kept);
    expect_everywhere({c.kept});
    std::multiset<std::string> trashed;
    brenvo::list_trash(server_.string(), [&](std::vector<brenvo::TrashItem>&& items) {
      for (const brenvo::TrashItem& item : items)
        if (item.path == rel || item.path == standing[0].copy)
          trashed.insert(read_text(server_ / ".brenvo-trash" / item.item));
      return true;
    });
    EXPECT_EQ(trashed.count(c.dropped), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Server, TwoComputers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FarDriveWithoutExclusiveRenames" : "PlainFolder";
                         });

}  // namespace
