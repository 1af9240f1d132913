// Faults of the engine that the model test found, each pinned down by the
// smallest history that shows it.
#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "brenvo_sync/sync_engine.h"

#ifdef __linux__
/// When set, runs once as the engine next creates a folder: a program of
/// the user's acting at that very moment.
static std::function<void()> g_on_mkdirat;

// Stands in for the C library's function in this test program, where the
// engine's calls reach it.
extern "C" int mkdirat(int dir_fd, const char* path, mode_t mode) {
  if (std::function<void()> act = std::exchange(g_on_mkdirat, nullptr)) act();
  return static_cast<int>(::syscall(SYS_mkdirat, dir_fd, path, mode));
}
#endif

namespace brenvo {
namespace {

namespace fs = std::filesystem;

class EngineRegression : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenvo-regression-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    remote_ = dir_ + "/remote";
    offline_ = dir_ + "/offline";
    state_ = dir_ + "/state/sync_state.json";
    fs::create_directories(remote_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<SyncEngine> engine() {
    return std::make_unique<SyncEngine>(remote_, offline_, state_, CACHE_LIMIT_BYTES, RECENT_DAYS,
                                        0, false);
  }

  /// Writes `text` at `path`, dated `age_seconds` in the past.
  static void write(const std::string& path, const std::string& text, int age_seconds = 600) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{now.tv_sec - age_seconds, 0}, {now.tv_sec - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// Every regular file below `root`, relative path to content.
  static std::map<std::string, std::string> files(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file())
        out[fs::relative(entry.path(), root).string()] = read(entry.path().string());
    return out;
  }

  std::string dir_, remote_, offline_, state_;
};

/// While it lives, file permissions apply to this thread even when it runs as
/// root, as they apply to a user. Threads started meanwhile inherit that.
class PermissionsApply {
 public:
  PermissionsApply() {
#ifdef __linux__
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
#endif
  }
  ~PermissionsApply() {
#ifdef __linux__
    if (active_) ::syscall(SYS_capset, &header_, saved_);
#endif
  }
  PermissionsApply(const PermissionsApply&) = delete;
  PermissionsApply& operator=(const PermissionsApply&) = delete;

 private:
#ifdef __linux__
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
#endif
};

/// The conflict copy's name as the engine stamps it, `offset` seconds from now.
std::string conflict_copy_at(const std::string& stem, const std::string& suffix, int offset) {
  std::time_t when = std::time(nullptr) + offset;
  std::tm local;
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
  return stem + " (offline edit " + stamp + ")" + suffix;
}

TEST_F(EngineRegression, ConflictKeepsAnEarlierConflictCopyOfTheSameSecond) {
  // Two conflicts on one path within a second: the earlier conflict copy,
  // synced to both sides, must survive the later one.
  write(offline_ + "/a.txt", "second offline edit");
  write(remote_ + "/a.txt", "second server edit");
  std::map<std::string, std::string> earlier;
  for (int offset = -1; offset <= 3; ++offset) {
    std::string name = conflict_copy_at("a", ".txt", offset);
    earlier[name] = "first offline edit, copy " + std::to_string(offset);
    write(offline_ + "/" + name, earlier[name]);
    write(remote_ + "/" + name, earlier[name]);
  }

  auto sync = engine();
  sync->sync();

  EXPECT_EQ(sync->errors, std::vector<std::string>{});
  EXPECT_EQ(sync->conflicts, 1);
  for (const std::string& root : {offline_, remote_}) {
    std::map<std::string, std::string> held = files(root);
    for (const auto& [name, text] : earlier) EXPECT_EQ(held[name], text) << root << "/" << name;
    EXPECT_EQ(held["a.txt"], "second server edit") << root;
    int copies = 0;
    for (const auto& [name, text] : held)
      copies += name.starts_with("a (offline edit ") && text == "second offline edit";
    EXPECT_EQ(copies, 1) << "the second offline edit in " << root;
  }
}

TEST_F(EngineRegression, PassRemovesTemporaryCopiesLeftByACutOffPass) {
  // A pass killed in the middle of a copy leaves the copy's temporary file;
  // when the destination is never copied again, nothing else removes it.
  write(offline_ + "/notes.txt", "synced");
  write(remote_ + "/notes.txt", "synced");
  write(offline_ + "/Reports/" + temporary_name("gone.txt"), "half of a pull");
  write(remote_ + "/" + temporary_name("notes.txt"), "half of a push");
  write(remote_ + "/deep/er/" + temporary_name("empty"), "");
  write(remote_ + "/" + temporary_name(std::string(255, 'n')), "half of a long name");
  // Only files are copies; a folder of that name is nobody's temporary copy.
  const std::string folder = temporary_name("folder");
  write(offline_ + "/" + folder + "/kept.txt", "not a copy");

  auto sync = engine();
  sync->sync();

  EXPECT_EQ(sync->errors, std::vector<std::string>{});
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(files(offline_),
            (Files{{folder + "/kept.txt", "not a copy"}, {"notes.txt", "synced"}}));
  EXPECT_EQ(files(remote_), (Files{{"notes.txt", "synced"}}));
}

TEST_F(EngineRegression, PassLeavesATemporaryCopyThatIsStillBeingWritten) {
  // Another computer may be writing this copy to the server right now; it is
  // left alone until nothing has changed it for the settle time.
  const std::string copy = remote_ + "/" + temporary_name("big.mov");
  write(copy, "the first megabytes");
  auto sync = engine();
  sync->settle_seconds = 3600;
  sync->sync();
  EXPECT_EQ(read(copy), "the first megabytes");
  sync->settle_seconds = 0;
  sync->sync();
  EXPECT_FALSE(fs::exists(copy));
}

// The ignore rule keeps names that begin like a temporary copy out of
// syncing; the clean-up removes only the copies that the engine made itself.
TEST_F(EngineRegression, FilesThatOnlyLookLikeTemporaryCopiesStay) {
  write(offline_ + "/notes.txt", "synced");
  write(remote_ + "/notes.txt", "synced");
  using Files = std::map<std::string, std::string>;
  const Files users = {
      {"notes.txt", "synced"},
      {".brenvo-tmp-notes.txt", "the user's own"},
      {"Reports/.brenvo-tmp-", "the user's own"},
      {".brenvo-tmp-0123abcd-notes.txt", "the user's own"},
      {".brenvo-tmp-" + std::string(243, 'x'), "the user's own"},  // 255 bytes
  };
  for (const auto& [rel, text] : users) {
    write(offline_ + "/" + rel, text);
    write(remote_ + "/" + rel, text);
  }

  auto sync = engine();
  sync->sync();

  EXPECT_EQ(sync->errors, std::vector<std::string>{});
  EXPECT_EQ(files(offline_), users);
  EXPECT_EQ(files(remote_), users);
}

TEST_F(EngineRegression, EvictionThatCannotPruneItsFolderNeverTrashes) {
  // Two days unused and over the cache limit of 0 bytes: due for eviction.
  write(offline_ + "/Photos/beach.jpg", "waves", 2 * 86400);
  write(remote_ + "/Photos/beach.jpg", "waves", 2 * 86400);
  auto sync = engine();
  sync->cache_limit = 0;
  sync->sync();  // the same bytes on both sides: recorded
  ASSERT_TRUE(fs::exists(offline_ + "/Photos/beach.jpg"));

  // The offline folder cannot lose its emptied "Photos": the copy goes, the
  // folder stays, and the eviction reports the failure.
  ASSERT_EQ(::chmod(offline_.c_str(), 0555), 0);
  {
    PermissionsApply as_a_user;
    sync->sync();
  }
  ASSERT_EQ(::chmod(offline_.c_str(), 0755), 0);
  EXPECT_FALSE(fs::exists(offline_ + "/Photos/beach.jpg"));
  EXPECT_EQ(sync->errors.size(), 1u);

  // The next pass must not take the evicted copy for a deletion.
  sync->sync();
  EXPECT_EQ(sync->errors, std::vector<std::string>{});
  EXPECT_EQ(read(remote_ + "/Photos/beach.jpg"), "waves");
  EXPECT_FALSE(fs::exists(remote_ + "/.brenvo-trash"));
}

TEST_F(EngineRegression, SaveWhileTheTrashFolderIsMadeStaysOutOfTheTrash) {
#ifndef __linux__
  GTEST_SKIP() << "needs the hook on folder creation";
#else
  write(offline_ + "/Reports/plan.txt", "first plan");
  write(remote_ + "/Reports/plan.txt", "first plan");
  auto sync = engine();
  sync->sync();  // the same bytes on both sides: recorded
  fs::remove(offline_ + "/Reports/plan.txt");

  // Deleted offline, so the server copy is due in the trash; while the pass
  // makes the dated trash folder, the user saves the server copy anew.
  const std::string edit = "second plan, saved on the server";
  g_on_mkdirat = [&] { write(remote_ + "/Reports/plan.txt", edit, 60); };
  sync->sync();
  g_on_mkdirat = nullptr;
  EXPECT_EQ(read(remote_ + "/Reports/plan.txt"), edit);
  EXPECT_EQ(sync->errors.size(), 1u);

  // Deleted offline and edited on the server: the edit comes back offline.
  sync->sync();
  EXPECT_EQ(sync->errors, std::vector<std::string>{});
  EXPECT_EQ(read(offline_ + "/Reports/plan.txt"), edit);
  for (const auto& [name, text] : files(remote_))
    EXPECT_FALSE(name.starts_with(".brenvo-trash/") && text == edit) << name;
#endif
}

}  // namespace
}  // namespace brenvo
