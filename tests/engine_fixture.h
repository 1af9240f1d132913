// Helpers shared by the engine's tests: temporary trees that clean up after
// themselves, files with chosen bytes and times, and an engine on two such trees.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/file_actions.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/state_codec.h"
#include "brenvo_sync/sync_engine.h"
#include "brenvo_sync/sync_store.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// The tests' one way to the engine's internals.
class SyncEngineForTest {
 public:
  explicit SyncEngineForTest(SyncEngine& engine) : engine_(engine) {}

  /// Records both copies as they are now; throws SystemError when one is missing.
  void record(const std::string& rel) {
    StateEntry entry{signature(join(engine_.cache_dir, rel)),
                     signature(join(engine_.remote_root, rel))};
    engine_.store_->state.set(rel, entry);
  }
  void forget(const std::string& rel) { engine_.store_->state.erase(rel); }
  void save() { engine_.store_->save(); }
  SyncState& state() { return engine_.store_->state; }
  /// What the full pass that the last tick asked for reads of the server.
  ServerPatch idle_patch() { return engine_.idle_->patch().value_or(ServerPatch{}); }
  /// The watch of the server tree, once next_pass() set it up; else null.
  ServerWatch* server_watch() { return engine_.server_watch_.get(); }

 private:
  SyncEngine& engine_;
};

/// The file actions over two folders. Each runs on the files as they are
/// now, as a pass that had just scanned them would.
class ActionsForTest {
 public:
  ActionsForTest(const std::string& offline, const std::string& server,
                 const std::atomic<bool>* stop = nullptr)
      : actions_(Tree(offline), Tree(server), stop) {}

  /// What a scan would see of `rel` on both sides now.
  Seen seen_now(const std::string& rel) const {
    return {regular(actions_.offline().path(rel)), regular(actions_.server().path(rel))};
  }
  Change push(const std::string& rel) { return push(rel, seen_now(rel)); }
  Change pull(const std::string& rel) { return pull(rel, seen_now(rel)); }
  /// The same, for a pass that saw `seen` earlier.
  Change push(const std::string& rel, const Seen& seen) { return actions_.push(rel, seen); }
  Change pull(const std::string& rel, const Seen& seen) { return actions_.pull(rel, seen); }
  /// Keeps the offline edit under `copy_rel`, by default the first conflict
  /// copy's name of this second.
  Change conflict(const std::string& rel, const std::string& copy_rel) {
    return actions_.conflict(rel, seen_now(rel), copy_rel);
  }
  Change conflict(const std::string& rel) { return conflict(rel, conflict_name(rel)); }
  Change evict(const std::string& rel) { return actions_.remove_offline(rel, seen_now(rel), true); }
  Change delete_local(const std::string& rel) {
    return actions_.remove_offline(rel, seen_now(rel), false);
  }
  Change trash(const std::string& rel) { return actions_.trash(rel, seen_now(rel)); }
  bool same_content(const std::string& rel) { return actions_.same_content(rel, seen_now(rel)); }
  void prune(const std::string& rel) { actions_.prune(rel); }

  /// The entry that `change` records for `rel`, if any.
  static std::optional<StateEntry> recorded(const Change& change, const std::string& rel) {
    for (const auto& [path, entry] : change.recorded)
      if (path == rel) return entry;
    return std::nullopt;
  }
  /// Throws what cut `change` short, if anything did.
  static void rethrow(const Change& change) {
    if (change.cut_short) std::rethrow_exception(change.cut_short);
  }

 private:
  static std::optional<Signature> regular(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return signature_of(st);
  }

  FileActions actions_;
};

}  // namespace brenvo

namespace brenvo::test {

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

inline int64_t now_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

/// The stamp that a conflict copy made at `ns` carries.
inline std::string conflict_stamp(int64_t ns) {
  const std::time_t when = static_cast<std::time_t>(ns / kSecond);
  std::tm local;
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
  return stamp;
}

/// What a tick decided, as a word, so that a failed check names it.
inline const char* name_of(NextPass pass) {
  switch (pass) {
    case NextPass::kNone:
      return "none";
    case NextPass::kQuick:
      return "quick";
    case NextPass::kFull:
      return "full";
  }
  return "?";
}

inline struct timespec to_timespec(int64_t ns) {
  struct timespec t;
  t.tv_sec = ns / kSecond;
  t.tv_nsec = ns % kSecond;
  if (t.tv_nsec < 0) {
    t.tv_nsec += kSecond;
    t.tv_sec -= 1;
  }
  return t;
}

inline std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

/// Removes a tree of any depth: subdirectories are emptied by moving their
/// entries up one level, so no path ever grows longer than root/dir/entry.
inline void remove_tree(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(root.c_str());
    return;
  }
  ::chmod(root.c_str(), 0700);
  int counter = 0;
  for (bool had_dir = true; had_dir;) {
    had_dir = false;
    for (const std::string& name : list_dir(root)) {
      std::string full = root + "/" + name;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        ::unlink(full.c_str());
        continue;
      }
      had_dir = true;
      ::chmod(full.c_str(), 0700);
      for (const std::string& inner : list_dir(full)) {
        std::string moved;
        do moved = root + "/.rm" + std::to_string(counter++);
        while (::lstat(moved.c_str(), &st) == 0);
        ::rename((full + "/" + inner).c_str(), moved.c_str());
      }
      ::rmdir(full.c_str());
    }
  }
  ::rmdir(root.c_str());
}

/// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  /// In `base` when given, else in TMPDIR or /tmp.
  explicit TempDir(std::string base = {}) {
    const char* tmpdir = std::getenv("TMPDIR");
    if (base.empty()) base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string pattern = base + "/brenvo-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return join(path_, rel); }

 private:
  std::string path_;
};

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline void make_parents(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
}

/// Sets the access and modification times; UTIME_OMIT keeps one as it is.
inline void set_times(const std::string& path, std::optional<int64_t> atime,
                      std::optional<int64_t> mtime) {
  struct timespec times[2];
  times[0] = atime ? to_timespec(*atime) : timespec{0, UTIME_OMIT};
  times[1] = mtime ? to_timespec(*mtime) : timespec{0, UTIME_OMIT};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// Writes `bytes` to `path`, creating its directories; both times are set to
/// `mtime` when given.
inline void write_file(const std::string& path, std::string_view bytes,
                       std::optional<int64_t> mtime = std::nullopt) {
  make_parents(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  if (mtime) set_times(path, *mtime, *mtime);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

/// Every entry below `root` that is not a directory, as sorted relative
/// paths, ignored names included: what really is on the disk.
inline std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    for (const std::string& name : list_dir(join(root, rel))) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      if (is_dir(join(root, child)))
        stack.push_back(child);
      else
        out.push_back(child);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// Two trees and a state file in one temporary directory, and an engine on
/// them that needs no mount and keeps the default limits unless told.
class EngineTest : public ::testing::Test {
 public:
  struct Options {
    int64_t cache_limit = CACHE_LIMIT_BYTES;
    int recent_days = RECENT_DAYS;
    int settle_seconds = SETTLE_SECONDS;
    int leftover_seconds = LEFTOVER_SECONDS;
    int max_delete = MAX_DELETE;
    bool hold_share = true;
    bool require_mount = false;
  };

  void SetUp() override { make_dirs(server); }

  SyncEngine& start(Options options) {
    engine.reset();  // releases the state file's lock first
    engine = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server,
                                                      .cache_dir = offline,
                                                      .state_file = state_file,
                                                      .cache_limit = options.cache_limit,
                                                      .recent_days = options.recent_days,
                                                      .settle_seconds = options.settle_seconds,
                                                      .leftover_seconds = options.leftover_seconds,
                                                      .max_delete = options.max_delete,
                                                      .hold_share = options.hold_share,
                                                      .require_mount = options.require_mount});
    engine->on_action = [this](std::string_view action, std::string_view rel) {
      actions.push_back(std::string(action) + " " + std::string(rel));
      if (hook) hook(action, rel);
    };
    return *engine;
  }
  SyncEngine& start() { return start(Options{}); }

  SyncEngineForTest internals() { return SyncEngineForTest(*engine); }
  /// The file actions over the two folders, with the engine's stop flag.
  ActionsForTest file_actions() { return ActionsForTest(offline, server, engine->stop); }

  /// Runs a pass and keeps its report in `last`; returns its count.
  int sync(int allow_deletions = 0) {
    last = engine->sync(allow_deletions);
    return last.changes;
  }

  /// Moves the trees and the state file to a fresh subfolder, for tables
  /// whose rows each need trees of their own.
  void relocate(const std::string& name) {
    engine.reset();
    actions.clear();
    hook = nullptr;
    server = tmp / (name + "/server");
    offline = tmp / (name + "/offline");
    state_file = tmp / (name + "/support/sync_state.json");
    make_dirs(server);
  }

  /// Writes `bytes` on both sides, dated `mtime`, and records the path as synced.
  void synced(const std::string& rel, std::string_view bytes, int64_t mtime) {
    write_file(off(rel), bytes, mtime);
    write_file(srv(rel), bytes, mtime);
    internals().record(rel);
  }

  std::string off(std::string_view rel) const { return join(offline, rel); }
  std::string srv(std::string_view rel) const { return join(server, rel); }

  /// The saved state, as the next engine would load it.
  SyncState saved_state() const {
    std::optional<SyncState> state = decode_state(read_file(state_file));
    EXPECT_TRUE(state.has_value()) << read_file(state_file);
    return state ? std::move(*state) : SyncState{};
  }

  /// The entry that both copies' current signatures make.
  StateEntry current_entry(const std::string& rel) const {
    return {signature(off(rel)), signature(srv(rel))};
  }

  /// The relative paths below the server trash, without their stamp folder.
  std::vector<std::string> trashed() const {
    std::vector<std::string> out;
    for (const std::string& path : files_below(srv(TRASH_DIR)))
      out.push_back(path.substr(path.find('/') + 1));
    return out;
  }

  TempDir tmp;
  std::string server = tmp / "server";
  std::string offline = tmp / "offline";
  std::string state_file = tmp / "support/sync_state.json";
  std::unique_ptr<SyncEngine> engine;
  /// The report of the latest pass that `sync` ran to its end.
  PassReport last;
  /// "action rel" for every action the engine reported, in order.
  std::vector<std::string> actions;
  /// Runs inside the engine's report of each action, to change files mid-pass.
  std::function<void(std::string_view action, std::string_view rel)> hook;
  /// A time well in the past that every recent-set and settle test passes.
  const int64_t old = now_ns() - 10 * kDay;
  /// A time that no longer counts as recent with the default 30 days.
  const int64_t ancient = now_ns() - 40 * kDay;
};

}  // namespace brenvo::test
