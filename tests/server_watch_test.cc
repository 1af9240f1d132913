// How soon a watching engine sees the server change over a drive that keeps
// statuses in the kernel as an NFS client does: a folder check asks the
// server around that cache, and a file saved through the drive on this
// computer is reported by the system and read at the next tick. The drive's
// backing folder is another computer's way to the same server. The tests
// need root and /dev/fuse, and skip without them.
#include "brenvo_sync/server_watch.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"
#include "tests/stand_ins/fuse_mount.h"

namespace brenvo::test {
namespace {

using namespace std::chrono_literals;

/// An engine whose server is the stand-in, mounted with statuses kept in the
/// kernel for longer than any test runs, and a clock that stands still.
class DriveWatchTest : public EngineTest {
 protected:
  void SetUp() override {
    if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    server = tmp / "drive";
    make_dirs(server);
    make_dirs(backing(""));
    mount();
  }

  void TearDown() override {
    engine.reset();
    if (drive_) drive_->unmount();
  }

  void mount() {
    drive_ =
        std::make_unique<stand_in::FuseMount>(BRENVO_FUSE_DRIVE_PATH, backing(""), server,
                                              stand_in::FuseDriveOptions{.kernel_cache = 600s});
  }

  /// Starts the engine and runs its first tick, a full pass; `seam` may
  /// change how it watches before that.
  void settle_in(const std::function<void(IdleSettings&)>& seam = {}) {
    start();
    engine->idle_settings.offline.now = [this] { return clock; };
    if (seam) seam(engine->idle_settings);
    synced("d/b.txt", "b", old);
    internals().save();
    ASSERT_EQ(tick(), NextPass::kFull) << "the first tick lists both trees";
    sync();
    wait_for_the_watch();
    ASSERT_EQ(tick(), NextPass::kNone) << "nothing changed since the pass";
  }

  /// No folder check comes while the clock stands still: only a report of
  /// the drive's watch can bring a pass.
  static void checks_never_due(IdleSettings& settings) {
    // A read comes after as long as the thing has been quiet, an hour at most.
    settings.folders = {1, std::chrono::hours(1), 0};
    settings.held_files = {1, std::chrono::hours(1), 0};
  }

  NextPass tick() { return engine->next_pass(false); }

  /// Whether the ticks come to rest, running what they ask for, with
  /// passes that do nothing: a folder that a pass made on the server is
  /// learnt by a listing of the one above it, and a folder that a pull
  /// made offline by a listing of it.
  bool comes_to_rest() {
    for (int ticks = 0; ticks < 4; ++ticks) {
      NextPass next = tick();
      if (next == NextPass::kNone) return true;
      if (next == NextPass::kFull) sync();
      if (next == NextPass::kQuick) last = engine->quick_sync();
      EXPECT_EQ(last.changes, 0) << "a pass of " << name_of(next) << " for nothing did something";
    }
    return false;
  }

  /// Until the watch of the server tree, set up on a thread of its own,
  /// reports. The bound only catches a hang.
  void wait_for_the_watch() {
    ServerWatch* watch = internals().server_watch();
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(watch->wait_until_set_up(60s));
  }

  /// The server as another computer writes it: straight, past this
  /// computer's kernel and its cache.
  std::string backing(std::string_view rel) const { return join(tmp / "backing", rel); }

  ChangeWatchSettings::Clock::time_point clock = ChangeWatchSettings::Clock::now();
  std::unique_ptr<stand_in::FuseMount> drive_;
};

TEST_F(DriveWatchTest, AFolderCheckSeesAnotherComputersNewFileThatTheCacheHides) {
  settle_in();
  const int64_t folder_time = mtime_ns(stat_of(srv("d")));
  write_file(backing("d/n.txt"), "new elsewhere", old);
  ASSERT_EQ(mtime_ns(stat_of(srv("d"))), folder_time)
      << "a plain status read still shows the folder as it was";
  // Every folder is due for a read after the longest spacing.
  clock += IdleSettings{}.folders.longest;
  EXPECT_STREQ(name_of(tick()), "full") << "one check sees the change";
  sync();
  EXPECT_EQ(read_file(off("d/n.txt")), "new elsewhere");
  EXPECT_EQ(tick(), NextPass::kNone);
}

TEST_F(DriveWatchTest, AFileSavedOnTheDriveIsReadAtTheNextTick) {
  settle_in(checks_never_due);
  static const struct {
    const char* name;
    std::function<void(DriveWatchTest&)> save;
    const char* offline_path;
    const char* content;
  } cases[] = {
      {"a new file", [](DriveWatchTest& t) { write_file(t.srv("d/n.txt"), "new", t.old); },
       "d/n.txt", "new"},
      {"an edit in place",
       [](DriveWatchTest& t) { write_file(t.srv("d/b.txt"), "edited on the drive", t.old + kDay); },
       "d/b.txt", "edited on the drive"},
      {"a new folder with a file",
       [](DriveWatchTest& t) { write_file(t.srv("e/f/n.txt"), "deep", t.old); }, "e/f/n.txt",
       "deep"},
      {"a file renamed",
       [](DriveWatchTest& t) {
         ASSERT_EQ(std::rename(t.srv("d/n.txt").c_str(), t.srv("d/renamed.txt").c_str()), 0);
       },
       "d/renamed.txt", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.save(*this);
    // The system reports the change before the call that made it returns.
    EXPECT_STREQ(name_of(tick()), "full");
    sync();
    EXPECT_EQ(read_file(off(c.offline_path)), c.content);
    EXPECT_TRUE(comes_to_rest()) << "the pull's own writes offline";
  }
}

TEST_F(DriveWatchTest, TheEnginesOwnWritesToTheDriveBringNoPass) {
  settle_in(checks_never_due);
  static const struct {
    const char* name;
    std::function<void(DriveWatchTest&)> change;
  } cases[] = {
      {"an offline edit pushed",
       [](DriveWatchTest& t) { write_file(t.off("d/b.txt"), "edited offline", t.old + kDay); }},
      {"a new file pushed", [](DriveWatchTest& t) { write_file(t.off("d/o.txt"), "o", t.old); }},
      {"a new folder pushed",
       [](DriveWatchTest& t) { write_file(t.off("g/h/o.txt"), "deep", t.old); }},
      {"a deletion moved to the trash",
       [](DriveWatchTest& t) { ASSERT_EQ(::unlink(t.off("d/o.txt").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    NextPass next = tick();
    ASSERT_EQ(next, NextPass::kQuick);
    last = engine->quick_sync();
    ASSERT_EQ(last.failures.size(), 0u);
    // The quick pass leaves nothing for later that does anything.
    EXPECT_TRUE(comes_to_rest());
  }
  EXPECT_EQ(read_file(backing("g/h/o.txt")), "deep");
  EXPECT_EQ(trashed(), std::vector<std::string>{"d/o.txt"});
}

TEST_F(DriveWatchTest, TheDriveUnmountsUnderTheWatchAndIsWatchedAgainOnceBack) {
  settle_in(checks_never_due);
  // The watch holds nothing open on the drive: a plain unmount, which
  // fails while anything is in use, goes through.
  ASSERT_EQ(::umount2(server.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_NE(drive_->wait_for_exit(10s), -1) << "the drive's program ends with its unmount";
  drive_.reset();
  EXPECT_EQ(tick(), NextPass::kNone) << "the empty mount point is no news";

  mount();
  EXPECT_EQ(tick(), NextPass::kNone) << "the drive back, watched anew";
  wait_for_the_watch();
  write_file(srv("d/n.txt"), "saved after the remount", old);
  EXPECT_STREQ(name_of(tick()), "full");
  sync();
  EXPECT_EQ(read_file(off("d/n.txt")), "saved after the remount");
}

// What the watch hands over, on a server folder of this computer: a change
// that someone else made through it, and none of the engine's own.
TEST(ServerWatchTest, ReportsWhatOthersChangeAndLeavesOutTheEnginesOwn) {
  TempDir tmp;
  const std::string root = tmp / "server";
  make_dirs(join(root, "d"));
  write_file(join(root, "d/synced.txt"), "s");
  SyncState state;
  state.set("d/synced.txt", {{}, signature(join(root, "d/synced.txt"))});
  bool probed = false;
  ServerWatch watch(root, {.make_probe = [&](const std::string&) { probed = true; }});
  ASSERT_TRUE(watch.wait_until_set_up(60s));
  EXPECT_EQ(watch.take(state), std::vector<std::string>{}) << "the start is no change";

  static const struct {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::vector<std::string> wrote;  ///< what the engine says it wrote meanwhile
    std::vector<std::string> reported;
  } cases[] = {
      {"a new file",
       [](const std::string& r) { write_file(join(r, "d/n.txt"), "n"); },
       {},
       {"d/n.txt"}},
      {"a synced file edited",
       [](const std::string& r) { write_file(join(r, "d/synced.txt"), "edited"); },
       {},
       {"d/synced.txt"}},
      {"a new folder", [](const std::string& r) { make_dirs(join(r, "e")); }, {}, {"e"}},
      {"a folder the engine made for its push",
       [](const std::string& r) { write_file(join(r, "f/g/pushed.txt"), "p"); },
       {"f/g/pushed.txt"},
       {}},
      {"a file made and removed again",
       [](const std::string& r) {
         write_file(join(r, "d/gone.txt"), "g");
         ::unlink(join(r, "d/gone.txt").c_str());
       },
       {},
       {}},
      {"a temporary of the engine's",
       [](const std::string& r) { write_file(join(r, "d/" + std::string(TMP_PREFIX) + "x"), "t"); },
       {},
       {}},
      {"the trash",
       [](const std::string& r) { write_file(join(r, TRASH_DIR) + "/x", "t"); },
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(root);
    watch.wrote(c.wrote);
    std::vector<std::string> reported = watch.take(state);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, c.reported);
    EXPECT_TRUE(watch.trusted());
    // What changed and changed back to what the state recorded is the
    // engine's own, as a push leaves it.
    state.set("d/synced.txt", {{}, signature(join(root, "d/synced.txt"))});
  }
  EXPECT_FALSE(probed) << "the watch makes no test file on the server";
  std::vector<std::string> left = list_dir(root);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::string(TRASH_DIR), "d", "e", "f"}));
}

// The system's limit of watched folders turns the watch off: it then says
// nothing, and the folder checks find what it would have reported.
TEST(ServerWatchTest, AWatchThatTheLimitStopsReportsNothing) {
  TempDir tmp;
  const std::string root = tmp / "server";
  make_dirs(join(root, "d"));
  ServerWatch watch(root, {.max_watches = 1, .make_probe = {}});
  ASSERT_TRUE(watch.wait_until_set_up(60s));
  EXPECT_FALSE(watch.trusted());
  write_file(join(root, "n.txt"), "n");
  EXPECT_EQ(watch.take(SyncState{}), std::vector<std::string>{});
}

}  // namespace
}  // namespace brenvo::test
