// The pass over a far drive, where the copies of consecutive pushes and
// pulls run several at once: each test runs the same passes on the same
// trees over brenvo-fuse-drive and over a plain folder, where the pass
// copies one file at a time, and expects the same ending. The tests need
// root and /dev/fuse, and skip without them.
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"
#include "permissions_apply.h"
#include "tests/stand_ins/fuse_mount.h"

namespace {

/// Actions that run once, on the copying thread, as a copy of content
/// begins whose source path ends with "/" and their key: a program of the
/// user's acting at that very moment.
std::mutex g_on_copy_mutex;
std::map<std::string, std::function<void()>> g_on_copy;

std::function<void()> take_on_copy(int source_fd) {
  std::lock_guard<std::mutex> lock(g_on_copy_mutex);
  if (g_on_copy.empty()) return nullptr;
  char path[PATH_MAX];
  ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(source_fd)).c_str(), path, sizeof path - 1);
  if (n < 0) return nullptr;
  std::string_view source(path, static_cast<size_t>(n));
  for (auto it = g_on_copy.begin(); it != g_on_copy.end(); ++it) {
    if (source.ends_with("/" + it->first)) {
      std::function<void()> act = std::move(it->second);
      g_on_copy.erase(it);
      return act;
    }
  }
  return nullptr;
}

}  // namespace

// Stands in for the C library's function in this test program, where the
// engine's calls reach it.
extern "C" ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset,
                                   size_t length, unsigned int flags) {
  if (std::function<void()> act = take_on_copy(in)) act();
  return ::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
}

namespace brenvo::test {
namespace {

/// A server folder, served far away by the drive or plainly near, an
/// offline folder, a state file and an engine on them.
class World {
 public:
  /// `folding_offline`: the offline folder folds names, as a Mac's does;
  /// `cache`: how long the far drive keeps statuses and listings.
  World(const std::string& root, bool far, bool folding_offline = false,
        std::chrono::milliseconds cache = {})
      : far_(far), root_(root) {
    make_dirs(backing());
    make_dirs(offline());
    if (folding_offline) {
      make_dirs(root_ + "/offline-backing");
      folding_ = std::make_unique<stand_in::FuseMount>(BRENVO_FUSE_DRIVE_PATH,
                                                       root_ + "/offline-backing", offline(),
                                                       stand_in::FuseDriveOptions{.fold = true});
    }
    if (far_) {
      make_dirs(root_ + "/drive");
      // Long enough that copies one at a time would be slow to wait for,
      // short enough for a test.
      drive_ = std::make_unique<stand_in::FuseMount>(
          BRENVO_FUSE_DRIVE_PATH, backing(), root_ + "/drive",
          stand_in::FuseDriveOptions{.delay = std::chrono::milliseconds(5), .cache = cache});
    }
  }
  ~World() {
    engine_.reset();
    if (drive_) drive_->unmount();
    if (folding_) folding_->unmount();
  }

  /// Where the server's files are: the drive's backing folder, read and
  /// written without the delay.
  std::string backing() const { return root_ + "/server"; }
  /// What the engine syncs with.
  std::string server() const { return far_ ? root_ + "/drive" : backing(); }
  std::string offline() const { return root_ + "/offline"; }
  std::string state_file() const { return root_ + "/state.json"; }
  std::string srv(std::string_view rel) const { return join(backing(), rel); }
  std::string off(std::string_view rel) const { return join(offline(), rel); }

  /// Runs a pass with `stop`, starting the engine at the first.
  PassReport sync(const std::atomic<bool>* stop = nullptr) {
    if (!engine_) {
      engine_ = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server(),
                                                         .cache_dir = offline(),
                                                         .state_file = state_file(),
                                                         .require_mount = false});
      engine_->on_action = [this](std::string_view action, std::string_view rel) {
        actions.push_back(std::string(action) + " " + std::string(rel));
      };
    }
    engine_->stop = stop;
    return engine_->sync();
  }

  /// "action rel" of every action the engine reported, in order.
  std::vector<std::string> actions;
  stand_in::FuseMount& drive() { return *drive_; }

 private:
  bool far_;
  std::string root_;
  std::unique_ptr<stand_in::FuseMount> drive_, folding_;
  std::unique_ptr<SyncEngine> engine_;
};

/// Every file below `root` with its bytes; files in the trash without the
/// time stamp of their folder, which two passes need not share.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : files_below(root)) {
    std::string name = rel;
    if (name.starts_with(std::string(TRASH_DIR) + "/"))
      name.erase(TRASH_DIR.size() + 1, name.find('/', TRASH_DIR.size() + 1) - TRASH_DIR.size());
    out[name] = read_file(join(root, rel));
  }
  return out;
}

std::vector<std::string> failure_texts(const PassReport& report) {
  std::vector<std::string> out;
  for (const PathFailure& failure : report.failures) out.push_back(failure.text());
  return out;
}

class FarPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    near_ = std::make_unique<World>(tmp_ / "near", false);
    far_ = std::make_unique<World>(tmp_ / "far", true);
  }
  void TearDown() override {
    far_.reset();
    near_.reset();
    std::lock_guard<std::mutex> lock(g_on_copy_mutex);
    g_on_copy.clear();
  }

  /// Makes the same files in both worlds.
  void both(const std::function<void(World&)>& make) {
    make(*near_);
    make(*far_);
  }

  /// Runs a pass in both worlds, and expects the far one to end as the near one.
  void sync_both() {
    near_report_ = near_->sync();
    far_report_ = far_->sync();
    EXPECT_EQ(far_->actions, near_->actions);
    EXPECT_EQ(far_report_.changes, near_report_.changes);
    EXPECT_EQ(far_report_.errors, near_report_.errors);
    EXPECT_EQ(failure_texts(far_report_), failure_texts(near_report_));
    EXPECT_EQ(read_file(far_->state_file()), read_file(near_->state_file()));
    EXPECT_EQ(contents(far_->offline()), contents(near_->offline()));
    EXPECT_EQ(contents(far_->backing()), contents(near_->backing()));
  }

  TempDir tmp_;
  std::unique_ptr<World> near_, far_;
  PassReport near_report_, far_report_;
  const int64_t old_ = now_ns() - 10 * kDay;
};

/// The files of a first sync: many on the server in new folders, a few
/// offline, and things in the way of some.
void first_sync_trees(World& w, int64_t old) {
  for (int dir = 0; dir < 8; ++dir) {
    for (int file = 0; file < 30; ++file) {
      std::string rel = "d" + std::to_string(dir) + "/sub/f" + std::to_string(file) + ".txt";
      write_file(w.srv(rel), rel + std::string(static_cast<size_t>(100 * file), 'x'),
                 old + file * kSecond);
    }
  }
  for (int file = 0; file < 20; ++file) {
    std::string rel = "up/u" + std::to_string(file) + ".txt";
    write_file(w.off(rel), "offline " + rel, old + file * kSecond);
  }
  // A folder where a file comes, and a file where a folder of files comes.
  make_dirs(w.off("d2/sub/f7.txt"));
  write_file(w.off("d5"), "a file named like a server folder", old);
}

// Where the offline folder folds names, the pulls of two server names of
// one slot run at once over the far drive: the later one must still find
// the slot taken and tell of the clash, as one copy at a time does.
TEST_F(FarPassTest, TwoServerNamesOfOneSlotPulledAtOnceClashAsOneAtATime) {
  near_ = std::make_unique<World>(tmp_ / "near-folding", false, true);
  far_ = std::make_unique<World>(tmp_ / "far-folding", true, true);
  both([&](World& w) {
    for (int file = 0; file < 40; ++file)
      write_file(w.srv("docs/f" + std::to_string(file) + ".txt"), "x", old_);
    write_file(w.srv("docs/Report.txt"), "first", old_);
    write_file(w.srv("docs/report.txt"), "second", old_);
    write_file(w.srv("docs/caf\xc3\xa9.txt"), "composed", old_);
    write_file(w.srv("docs/cafe\xcc\x81.txt"), "decomposed", old_);
  });
  for (int pass = 0; pass < 2; ++pass) {
    sync_both();
    ASSERT_EQ(near_report_.errors.size(), 2u);
    for (const std::string& error : near_report_.errors)
      EXPECT_NE(error.find(" differ only in "), std::string::npos) << error;
  }
  EXPECT_EQ(near_report_.changes, 0);
}

TEST_F(FarPassTest, AFirstSyncEndsAsOverAPlainFolder) {
  both([&](World& w) { first_sync_trees(w, old_); });
  sync_both();
  EXPECT_EQ(near_report_.changes, 240 - 1 - 30 + 20);
  // Its listing tells what spaces a watched sync's full passes.
  EXPECT_EQ(far_report_.server_files, 240);
  EXPECT_EQ(near_report_.server_files, 240);
  EXPECT_TRUE(far_report_.server_on_network);
  EXPECT_FALSE(near_report_.server_on_network);
  ASSERT_EQ(near_report_.errors.size(), 32u);
  EXPECT_EQ(near_report_.errors[0], "d2/sub/f7.txt: A folder stands in the file's place");
  EXPECT_EQ(failure_texts(near_report_)[1], "server: d5: A folder stands in the file's place");
  EXPECT_EQ(failure_texts(near_report_)[2],
            "open(offline: d5): A file stands where a folder is needed");

  // Deletions, edits on both sides and new files among them: the steps that
  // are no copies take their turns between the copies.
  both([&](World& w) {
    ::unlink(w.srv("d1/sub/f3.txt").c_str());
    ::unlink(w.off("d1/sub/f9.txt").c_str());
    for (int file = 0; file < 30; ++file)
      ::unlink(w.srv("d3/sub/f" + std::to_string(file) + ".txt").c_str());
    write_file(w.srv("d3/new.txt"), "new beside a folder that goes", old_);
    write_file(w.off("d4/sub/f1.txt"), "offline edit", old_ + kDay);
    write_file(w.srv("d4/sub/f2.txt"), "server edit", old_ + kDay);
    write_file(w.off("d6/sub/f4.txt"), "edited on both sides", old_ + kDay);
    write_file(w.srv("d6/sub/f4.txt"), "edited on both sides", old_ + kDay);
    write_file(w.srv("up/u0.txt"), "server edit of an upload", old_ + kDay);
  });
  near_->actions.clear();
  far_->actions.clear();
  sync_both();
  EXPECT_EQ(near_report_.errors.size(), 32u);  // those in the way, as before
  EXPECT_FALSE(exists(near_->off("d3/sub")));
  EXPECT_EQ(read_file(far_->off("d3/new.txt")), "new beside a folder that goes");
}

// Folders that cannot be read, found among many listed at once: each fails
// alone and holds back what lies below it, as over a plain folder.
TEST_F(FarPassTest, FoldersThatCannotBeReadFailAloneAsOverAPlainFolder) {
  both([&](World& w) {
    for (int dir = 0; dir < 8; ++dir)
      for (int file = 0; file < 10; ++file)
        write_file(w.srv("d" + std::to_string(dir) + "/sub/f" + std::to_string(file) + ".txt"), "x",
                   old_);
  });
  sync_both();
  const std::vector<std::string> locked = {"d1", "d4/sub", "d6/sub"};
  both([&](World& w) {
    for (const std::string& folder : {"d1", "d4", "d6"})
      ::unlink(w.off(folder + "/sub/f3.txt").c_str());
    write_file(w.srv("d0/sub/new.txt"), "new beside", old_);
    for (const std::string& folder : locked) ASSERT_EQ(::chmod(w.srv(folder).c_str(), 0), 0);
  });
  {
    PermissionsApply as_a_user;
    near_report_ = near_->sync();
    far_report_ = far_->sync();
  }
  both([&](World& w) {
    for (const std::string& folder : locked) ASSERT_EQ(::chmod(w.srv(folder).c_str(), 0755), 0);
  });
  EXPECT_EQ(failure_texts(far_report_), failure_texts(near_report_));
  EXPECT_EQ(far_->actions, near_->actions);
  EXPECT_EQ(read_file(far_->state_file()), read_file(near_->state_file()));
  EXPECT_EQ(contents(far_->backing()), contents(near_->backing()));
  ASSERT_EQ(near_report_.failures.size(), 3u) << ::testing::PrintToString(near_report_.errors);
  for (size_t i = 0; i < locked.size(); ++i) {
    EXPECT_EQ(near_report_.failures[i].rel, locked[i]);
    EXPECT_TRUE(near_report_.failures[i].folder);
  }
  EXPECT_EQ(read_file(far_->off("d0/sub/new.txt")), "new beside");
  for (const std::string& folder : {"d1", "d4", "d6"})
    EXPECT_TRUE(exists(far_->srv(folder + "/sub/f3.txt"))) << folder;
  // Readable again, the deletions go to the trash.
  sync_both();
  EXPECT_TRUE(near_report_.errors.empty()) << ::testing::PrintToString(near_report_.errors);
  EXPECT_EQ(near_report_.changes, 3);
}

// A network client may list a folder as it kept it from before another
// computer made a folder there. A synced file below that folder, deleted
// offline, is then missing from both listings: forgetting its entry would
// leave the server copy for good. The entry stays until a listing shows the
// file, whose deletion then goes to the server's trash.
TEST_F(FarPassTest, AFileThatAKeptListingMissesIsNotForgotten) {
  World w(tmp_ / "kept", true, false, std::chrono::minutes(10));
  write_file(w.srv("a.txt"), "a", old_);
  w.sync();                 // the drive keeps the listing of the top folder
  make_dirs(w.srv("new"));  // by another computer
  write_file(w.off("new/f.txt"), "made here", old_);
  w.sync();
  ASSERT_EQ(read_file(w.srv("new/f.txt")), "made here");
  ::unlink(w.off("new/f.txt").c_str());
  w.actions.clear();
  PassReport stale = w.sync();
  EXPECT_TRUE(w.actions.empty()) << w.actions.front();
  EXPECT_EQ(stale.changes, 0);
  w.drive().expire_cache();
  w.sync();
  EXPECT_EQ(w.actions, (std::vector<std::string>{"trash new/f.txt"}));
  EXPECT_FALSE(exists(w.srv("new/f.txt")));
}

// Each copy keeps every check of a copy made alone: one whose source is
// saved while it runs, and one whose destination a program creates while
// it runs, fail their own paths only, in their places among the others.
TEST_F(FarPassTest, CopiesThatFailAmongOthersFailOnlyTheirPathsInOrder) {
  both([&](World& w) {
    for (int file = 0; file < 40; ++file)
      write_file(w.srv("in/f" + std::to_string(100 + file) + ".txt"),
                 "server " + std::to_string(file), old_);
    for (int file = 0; file < 40; ++file)
      write_file(w.off("out/f" + std::to_string(100 + file) + ".txt"),
                 "offline " + std::to_string(file), old_);
  });
  for (World* w : {near_.get(), far_.get()}) {
    {
      std::lock_guard<std::mutex> lock(g_on_copy_mutex);
      g_on_copy["in/f110.txt"] = [w, this] {
        write_file(w->srv("in/f110.txt"), "saved meanwhile", old_ + kDay);
      };
      g_on_copy["in/f125.txt"] = [w, this] {
        write_file(w->off("in/f125.txt"), "made meanwhile", old_);
      };
      g_on_copy["out/f107.txt"] = [w, this] {
        write_file(w->off("out/f107.txt"), "saved meanwhile", old_ + kDay);
      };
      g_on_copy["out/f133.txt"] = [w, this] {
        write_file(w->srv("out/f133.txt"), "made meanwhile", old_);
      };
    }
    if (w == near_.get())
      near_report_ = near_->sync();
    else
      far_report_ = far_->sync();
    std::lock_guard<std::mutex> lock(g_on_copy_mutex);
    EXPECT_TRUE(g_on_copy.empty()) << "each copy met its program";
  }
  std::vector<std::string> changed;
  for (const char* rel : {"in/f110.txt", "in/f125.txt", "out/f107.txt", "out/f133.txt"})
    changed.push_back(std::string(rel) + ": Changed while syncing, will retry");
  for (const PassReport* report : {&near_report_, &far_report_}) {
    EXPECT_EQ(report->errors, changed);
    EXPECT_EQ(report->changes, 76);
  }
  EXPECT_EQ(far_->actions, near_->actions);
  EXPECT_EQ(read_file(far_->state_file()), read_file(near_->state_file()));
  EXPECT_EQ(contents(far_->offline()), contents(near_->offline()));
  EXPECT_EQ(contents(far_->backing()), contents(near_->backing()));
  EXPECT_EQ(read_file(far_->off("in/f125.txt")), "made meanwhile");
  EXPECT_EQ(read_file(far_->srv("out/f133.txt")), "made meanwhile");
}

// A stop ends every copy under way, each without a trace, and the state
// saved holds exactly the copies that got into place.
TEST_F(FarPassTest, AStopDuringCopiesLeavesNoTemporaryCopyAndSavesTheCopiesDone) {
  constexpr int kFiles = 200;
  for (int file = 0; file < kFiles; ++file)
    write_file(far_->srv("s/f" + std::to_string(1000 + file) + ".txt"),
               std::string(256 << 10, 'a' + file % 26), old_);
  std::atomic<bool> stop{false};
  {
    std::lock_guard<std::mutex> lock(g_on_copy_mutex);
    g_on_copy["s/f1020.txt"] = [&] { stop = true; };
  }
  PassReport stopped = far_->sync(&stop);
  EXPECT_TRUE(stopped.errors.empty());
  std::vector<std::string> offline_files = files_below(far_->offline());
  for (const std::string& rel : offline_files)
    EXPECT_FALSE(is_temporary_copy(rel.substr(rel.find_last_of('/') + 1))) << rel;
  EXPECT_LT(offline_files.size(), static_cast<size_t>(kFiles)) << "the stop came in time";
  std::vector<std::string> recorded, pulled;
  SyncState saved = *decode_state(read_file(far_->state_file()));
  saved.for_each([&](std::string_view path, const StateEntry& entry) {
    recorded.emplace_back(path);
    EXPECT_EQ(entry.local, signature(far_->off(path))) << path;
    EXPECT_EQ(read_file(far_->off(path)), read_file(far_->srv(path))) << path;
  });
  for (const std::string& action : far_->actions) pulled.push_back(action.substr(5));
  EXPECT_EQ(recorded, offline_files) << "every copy in place is recorded, and only those";
  EXPECT_EQ(pulled, offline_files);
  EXPECT_EQ(stopped.changes, static_cast<int>(offline_files.size()));

  stop = false;
  far_->actions.clear();
  PassReport rest = far_->sync(&stop);
  EXPECT_TRUE(rest.errors.empty());
  EXPECT_EQ(rest.changes, kFiles - static_cast<int>(offline_files.size()));
  EXPECT_EQ(files_below(far_->offline()).size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace brenvo::test
