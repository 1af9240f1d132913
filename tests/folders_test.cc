// Where the engine's folders and state lie, and the test that the folders are apart.
#include "brenvo_sync/folders.h"

#include <sys/mount.h>
#include <unistd.h>

#include "brenvo_sync/error.h"
#include "engine_fixture.h"

namespace brenvo::test {
namespace {

// Checks the folder rules on real directories: how a path resolves, which pairs of folders are
// refused, where state lies by default and which state file a pair gets. The tests that touch the
// disk build their folders below a TempDir of their own, so no test depends on another. Tables of
// cases are traced row by row, so that a failure names its row.
TEST(ResolvedPath, FollowsLinksAndKeepsWhatDoesNotExistYet) {
  TempDir tmp;
  // The temporary folder may itself lie behind a link, so the expected paths are joined to its
  // resolved form.
  std::string real_tmp = resolved_path(tmp.path());
  make_dirs(tmp / "a/b");
  ASSERT_EQ(::symlink("a/b", (tmp / "link").c_str()), 0);
  static const struct {
    const char* given;
    const char* resolved;
  } cases[] = {
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/b/..", "a"},
      {"link", "a/b"},
      {"link/..", "a"},  // the parent of where the link leads
      {"link/new/deeper", "a/b/new/deeper"},
      {"missing/./x/../y/", "missing/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // In "link/.." the link is followed before the step up: it leads to a/b, whose parent is a.
    // Cancelling the two parts as text would give the temporary folder instead.
    EXPECT_EQ(resolved_path(tmp / c.given), join(real_tmp, c.resolved));
  }
  EXPECT_EQ(resolved_path("/"), "/");
  // With a null buffer getcwd allocates the result, so it has to be freed below.
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(resolved_path("."), resolved_path(cwd));
  std::free(cwd);
}

TEST(CheckFoldersApart, RefusesOneFolderTwiceOrOneInsideTheOther) {
  TempDir tmp;
  make_dirs(tmp / "server/inner");
  make_dirs(tmp / "offline");
  make_dirs(tmp / "server2");
  ASSERT_EQ(::symlink("server", (tmp / "link").c_str()), 0);
  static const struct {
    const char* server;
    const char* offline;
    const char* refusal;  ///< null when the pair is apart
  } cases[] = {
      {"server", "offline", nullptr},
      {"server", "server2", nullptr},  // a common beginning of the names is no nesting
      {"server", "missing", nullptr},
      {"server", "server", "are the same folder"},
      {"server", "server//", "are the same folder"},
      {"server", "./server/.", "are the same folder"},
      {"server", "link", "are the same folder"},
      {"link/inner", "server/inner", "are the same folder"},
      {"server", "server/inner", "is inside the server folder"},
      {"server", "server/not yet made", "is inside the server folder"},
      {"server", "link/not yet made", "is inside the server folder"},
      {"server/inner", "server", "is inside the offline folder"},
      {"link/inner", "server", "is inside the offline folder"},
      {"server/inner", "/", "is inside the offline folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " and " + c.offline);
    std::string server = tmp / c.server;
    // A row that starts with a slash is used as it stands, so "/" means the root folder, which
    // contains the server folder.
    std::string offline = c.offline[0] == '/' ? c.offline : tmp / c.offline;
    try {
      check_folders_apart(server, offline);
      // Reached when nothing was thrown, so a row that expects a refusal fails here. A refusal
      // that no row expects fails in the handler.
      EXPECT_EQ(c.refusal, nullptr) << "not refused";
    } catch (const SyncRefused& refusal) {
      std::string message = refusal.what();
      ASSERT_NE(c.refusal, nullptr) << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      // The message must name the folders as they were passed in, such as "link" or "server//",
      // not as they resolve.
      EXPECT_NE(message.find("server folder " + server), std::string::npos) << message;
      EXPECT_NE(message.find("offline folder " + offline), std::string::npos) << message;
    }
  }
}

TEST(CheckFoldersApart, SeesTheSameFolderMountedElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  TempDir tmp;
  make_dirs(tmp / "server/offline");
  make_dirs(tmp / "mounted");
  if (::mount((tmp / "server").c_str(), (tmp / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here";
  // A bind mount shows one directory under two paths with no link between them, so comparing
  // resolved paths alone would miss it.
  EXPECT_THROW(check_folders_apart(tmp / "server", tmp / "mounted"), SyncRefused);
  EXPECT_THROW(check_folders_apart(tmp / "server", tmp / "mounted/offline"), SyncRefused);
  EXPECT_THROW(check_folders_apart(tmp / "mounted/offline", tmp / "server"), SyncRefused);
  // The checks above are EXPECTs, so this unmount is reached even if one of them fails.
  EXPECT_EQ(::umount((tmp / "mounted").c_str()), 0);
}

TEST(DefaultStateDir, FollowsTheRulesOfTheSystem) {
#ifdef __APPLE__
  EXPECT_EQ(default_state_dir("/Users/ann", "/elsewhere"),
            "/Users/ann/Library/Application Support/BrenvoDrive");
#else
  static const struct {
    const char* xdg_state_home;
    const char* dir;
  } cases[] = {
      {nullptr, "/home/ann/.local/state/BrenvoDrive"},
      {"", "/home/ann/.local/state/BrenvoDrive"},
      {"relative/state", "/home/ann/.local/state/BrenvoDrive"},
      {"/var/ann-state", "/var/ann-state/BrenvoDrive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_state_home ? c.xdg_state_home : "unset");
    // Only an absolute value counts: unset, empty and relative ones fall back to .local/state
    // below the home folder.
    EXPECT_EQ(default_state_dir("/home/ann", c.xdg_state_home), c.dir);
  }
#endif
}

TEST(PairStateFile, OneForEachPairWhicheverTheOrder) {
  TempDir tmp;
  make_dirs(tmp / "Server Files");
  make_dirs(tmp / "offline");
  make_dirs(tmp / "other");
  std::string state_dir = tmp / "state";
  std::string pair = pair_state_file(state_dir, tmp / "Server Files", tmp / "offline");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(pair.rfind(state_dir + "/brenvo-sync/", 0), 0u) << pair;
  EXPECT_NE(pair.find("Server_Files"), std::string::npos) << pair;
  EXPECT_EQ(pair.substr(pair.size() - 5), ".json");
  EXPECT_EQ(pair_state_file(state_dir, tmp / "offline", tmp / "Server Files"), pair);
  EXPECT_EQ(pair_state_file(state_dir, tmp / "Server Files/", tmp / "./offline"), pair);
  EXPECT_NE(pair_state_file(state_dir, tmp / "Server Files", tmp / "other"), pair);
  // The folder "sub" was never made, yet the pair still gets a name, and one that differs from its
  // parent's.
  EXPECT_NE(pair_state_file(state_dir, tmp / "Server Files", tmp / "offline/sub"), pair);
}

}  // namespace
}  // namespace brenvo::test
