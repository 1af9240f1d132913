// Tests of the demo's stand-ins: the loopback server that can pause, the
// stand-in programs, the seeded server folder and the cleanup. The test that
// really mounts needs root, bindfs and /dev/fuse and skips without them.
// Nothing here connects to any address but 127.0.0.1.
#include "brenvo_demo/demo_rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenvo_base/text.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/sync_engine.h"
#include "brenvo_system/system.h"

namespace brenvo::demo {
namespace {

using namespace std::chrono_literals;

// 86,400 seconds, which turns a seed file's `age_days` into an offset from `now`: an age of 3 days
// means 259,200 seconds earlier.
constexpr int kDaySeconds = 24 * 60 * 60;

// A demo folder in the test's temporary directory, removed afterwards.
class DemoFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = make_demo_folder(std::filesystem::temp_directory_path().string());
  }
  void TearDown() override {
    // Must come before the removal: a test that stopped halfway may leave the mirror mounted, and
    // deleting recursively through it would reach the server folder's files, then fail on the busy
    // mount point.
    unmount(folder.mount_path);
    // With an error code `remove_all` reports a failure instead of throwing, so cleanup can't fail
    // a test that passed.
    std::error_code ignored;
    std::filesystem::remove_all(folder.root, ignored);
  }

  /// A shell script that prints its arguments one per line into `log`.
  std::string argument_logger(const std::string& name, const std::string& log) {
    std::string path = join(folder.root, name);
    // `for arg` without a list walks the script's own arguments, each kept whole even with spaces
    // in it. The log comes into being only when the script runs, so a test can also take its
    // absence as proof that the program was never called.
    write_file_atomic(
        path, path + ".tmp",
        "#!/bin/sh\nfor arg; do printf '%s\\n' \"$arg\"; done > " + shell_quote(log) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Takes the port from the running server, so a test must construct its StandInServer first;
  // pausing that server later leaves these settings valid.
  SystemSettings settings_for(const StandInServer& server) const {
    SystemSettings settings;
    settings.server_ip = "127.0.0.1";
    settings.server_port = server.port();
    settings.pause = 10ms;
    settings.tailscale = folder.tailscale;
    settings.launcher_program.clear();
    return settings;
  }

  DemoFolder folder;
};

// Asks for everything the real mount and its removal need, `umount` included, so the mounting test
// skips instead of failing halfway or leaving a mount it can't undo. The bindfs path is the one
// that test hands to write_stand_in_programs.
bool can_mount() {
  return ::geteuid() == 0 && ::access("/usr/bin/bindfs", X_OK) == 0 &&
         ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access("/bin/umount", X_OK) == 0;
}

TEST(StandInServerTest, AnswersPausesAndAnswersAgainOnTheSamePort) {
  StandInServer server;
  SystemSettings settings;
  settings.server_ip = "127.0.0.1";
  // Copied once, before the pause, and never refreshed: the last probe succeeds only if resume()
  // takes the very same port again.
  settings.server_port = server.port();
  ASSERT_GT(server.port(), 0);
  EXPECT_TRUE(server_reachable(settings));

  server.pause();
  EXPECT_FALSE(server.listening());
  EXPECT_FALSE(server_reachable(settings));

  server.resume();
  EXPECT_TRUE(server.listening());
  EXPECT_EQ(server.port(), settings.server_port);
  EXPECT_TRUE(server_reachable(settings));
}

TEST(StandInServerTest, ManyProbesNeverFillTheBacklog) {
  // The application probes every second for as long as the demo runs; an
  // unaccepted backlog would turn answers into time-outs.
  StandInServer server;
  SystemSettings settings;
  settings.server_ip = "127.0.0.1";
  settings.server_port = server.port();
  // Now and then a loopback connect waits for the SYN to be sent again, a
  // second later; the shipped time-out covers that.
  settings.connect_timeout = 2000ms;
  int answered = 0;
  // Counts the answers instead of stopping at the first miss, so a failure shows how many of the
  // 150 probes got through.
  for (int probe = 0; probe < 150; ++probe) answered += server_reachable(settings) ? 1 : 0;
  EXPECT_EQ(answered, 150);
}

// The second pause meets a server that has stopped listening and the second resume one that
// already listens; neither may cost it its port or its ability to answer.
TEST(StandInServerTest, PauseAndResumeTwiceAreHarmless) {
  StandInServer server;
  server.pause();
  server.pause();
  server.resume();
  server.resume();
  SystemSettings settings;
  settings.server_ip = "127.0.0.1";
  settings.server_port = server.port();
  EXPECT_TRUE(server_reachable(settings));
}

TEST_F(DemoFolderTest, LaysOutTheHomeTheDriveAndTheServerBelowOneRoot) {
  // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means "starts with".
  EXPECT_EQ(std::filesystem::path(folder.root).filename().string().rfind("brenvo-demo-", 0), 0u);
  for (const std::string& dir : {folder.mount_path, folder.server_dir, folder.bin_dir}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    // The added slash makes this a real parent check: without it, a root `/tmp/a` would also
    // accept `/tmp/ab/server`.
    EXPECT_EQ(dir.rfind(folder.root + "/", 0), 0u) << dir;
  }
  for (const std::string& path : {folder.cache_dir, folder.state_file}) {
    EXPECT_EQ(path.rfind(folder.home + "/", 0), 0u) << path;
  }
  // The cache folder is named but not made; the engine creates it on its first sync.
  EXPECT_FALSE(std::filesystem::exists(folder.cache_dir));
}

TEST_F(DemoFolderTest, MountStandInListsThroughTheRealMount) {
  std::string real_mount = join(folder.root, "real-mount");
  write_file_atomic(real_mount, real_mount + ".tmp",
                    "#!/bin/sh\necho 'src on /somewhere type fuse (rw)'\n");
  ::chmod(real_mount.c_str(), 0755);
  // `/bin/false` takes the place of bindfs, so a listing that wrongly tried to mirror something
  // would fail.
  write_stand_in_programs(folder, "/bin/false", real_mount);

  RunResult listing = run({folder.mount_program}, 5s);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->exit_status, 0);
  EXPECT_EQ(listing->out, "src on /somewhere type fuse (rw)\n");
}

TEST_F(DemoFolderTest, MountStandInMirrorsTheServerFolderWhereNfsIsAsked) {
  std::string log = join(folder.root, "bindfs-args");
  // The logger stands in for bindfs, so the translated command line can be checked without root or
  // FUSE.
  write_stand_in_programs(folder, argument_logger("bindfs", log));

  RunResult mounted = run({folder.mount_program, "-t", "nfs", "-o", "vers=4,resvport,nosuid,nodev",
                           "127.0.0.1:/mnt/brenvo-storage", folder.mount_path},
                          5s);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->exit_status, 0) << mounted->err;
  // Of the four options only `nosuid,nodev` reach bindfs, `vers=4` and `resvport` being dropped,
  // and the remote source is replaced by the local server folder.
  EXPECT_EQ(read_text(log),
            "-o\nnosuid,nodev\n" + folder.server_dir + "\n" + folder.mount_path + "\n");
}

TEST_F(DemoFolderTest, MountStandInRefusesAnythingButAnNfsMount) {
  std::string log = join(folder.root, "bindfs-args");
  write_stand_in_programs(folder, argument_logger("bindfs", log));
  // Another file system type, a call with no type at all, and an NFS call that lacks its options
  // and source.
  static const std::vector<std::string> cases[] = {
      {"-t", "cifs", "-o", "x", "//server/share", "/mnt"},
      {"-a"},
      {"-t", "nfs", "/mnt"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> cmd = {folder.mount_program};
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunResult refused = run(cmd, 5s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->exit_status, 0) << args[0];
    EXPECT_NE(refused->err.find("cannot mount"), std::string::npos) << refused->err;
  }
  // No log means that none of the refused calls got as far as starting bindfs.
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(DemoFolderTest, TailscaleStandInPassesTheBringUpChecks) {
  write_stand_in_programs(folder, "/bin/false");
  StandInServer server;
  server.pause();
  // With the client accepted as started and logged in, what is left to fail
  // is the server itself.
  EXPECT_EQ(ensure_tailscale(settings_for(server)),
            std::optional<std::string>(
                "Tailscale is on, but the Brenvo server isn't responding. Check that the server is "
                "running."));
  server.resume();
  // An empty optional is the success answer. Only the server's state differs from the check above,
  // so the earlier message came from the pause alone.
  EXPECT_EQ(ensure_tailscale(settings_for(server)), std::nullopt);
}

TEST_F(DemoFolderTest, SeedSetsEachFileTimesAndContent) {
  // One clock reading serves both seed() and the checks, which is why the times can be compared
  // exactly.
  std::time_t now = std::time(nullptr);
  std::vector<SeedFile> files = seed_files();
  std::vector<SeedFile> large = large_seed_files();
  files.insert(files.end(), large.begin(), large.end());
  seed(folder.server_dir, files, now);
  for (const SeedFile& file : files) {
    std::string path = join(folder.server_dir, file.rel);
    struct stat st;
    // Taken before the content is read, since reading may move the access time that is checked
    // below.
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtime, now - file.age_days * kDaySeconds) << file.rel;
    EXPECT_EQ(st.st_atime, now - file.age_days * kDaySeconds) << file.rel;
    // The text sets the least length and `size` can only extend it: 20 bytes of text with a size
    // of 1,000 give a 1,000-byte file, with a size of 0 a 20-byte one.
    EXPECT_EQ(st.st_size, std::max<int64_t>(file.size, file.text.size())) << file.rel;
    std::string start(file.text.size(), '\0');
    std::ifstream(path, std::ios::binary).read(start.data(), std::streamsize(start.size()));
    EXPECT_EQ(start, file.text);
    // A hole, that costs the server folder no disk.
    EXPECT_LT(int64_t{st.st_blocks} * 512, 1 << 20) << file.rel;
  }
  // Long enough to copy that the window shows the first sync's progress.
  int64_t large_bytes = 0;
  for (const SeedFile& file : large) {
    // An older file would not be sent offline, and so would add nothing to the first sync's
    // progress.
    EXPECT_LE(file.age_days, RECENT_DAYS) << file.rel;
    large_bytes += file.size;
  }
  EXPECT_GE(large_bytes, int64_t{200} << 20);
}

TEST_F(DemoFolderTest, SeededServerSendsOnlyTheRecentFilesOffline) {
  std::vector<SeedFile> files = seed_files();
  // Without at least one file past the limit, the loop below would never check that old files stay
  // on the server.
  ASSERT_TRUE(std::any_of(files.begin(), files.end(),
                          [](const SeedFile& f) { return f.age_days > RECENT_DAYS; }));
  seed(folder.server_dir, files, std::time(nullptr));
  // The engine reads the server folder directly here, with no mount in between, so the mount
  // requirement has to be off.
  SyncEngine engine({.remote_root = folder.server_dir,
                     .cache_dir = folder.cache_dir,
                     .state_file = folder.state_file,
                     .require_mount = false});
  EXPECT_TRUE(engine.sync().errors.empty());
  for (const SeedFile& file : files) {
    bool offline = std::filesystem::exists(join(folder.cache_dir, file.rel));
    // Checks both directions, with the limit itself included: at 30 days, a file aged 30 goes
    // offline and one aged 31 does not.
    EXPECT_EQ(offline, file.age_days <= RECENT_DAYS) << file.rel;
  }
}

TEST_F(DemoFolderTest, AppendLineAddsToTheEndAndCreatesWhatIsMissing) {
  std::string path = join(folder.root, "new/dir/notes.txt");
  append_line(path, "first");
  append_line(path, "second");
  EXPECT_EQ(read_text(path), "first\nsecond\n");
  // A missing file reads as empty text rather than raising an error, so an empty result alone
  // doesn't prove that a file exists.
  EXPECT_EQ(read_text(join(folder.root, "missing")), "");
}

TEST_F(DemoFolderTest, RemovingTakesEverythingAndLeavesNoMountBehind) {
  seed(folder.server_dir, seed_files(), std::time(nullptr));
  write_stand_in_programs(folder, "/bin/false");
  EXPECT_TRUE(unmount(folder.mount_path));  // nothing mounted: nothing to do
  EXPECT_TRUE(remove_demo_folder(folder));
  EXPECT_FALSE(std::filesystem::exists(folder.root));
}

TEST_F(DemoFolderTest, FuseMirrorPassesTheMountGuardAndItsFilesOutliveAnUnmount) {
  // The skip leaves the test body at once, but TearDown still runs and removes the folder.
  if (!can_mount()) GTEST_SKIP() << "needs root, bindfs and /dev/fuse";
  write_stand_in_programs(folder, "/usr/bin/bindfs");
  seed(folder.server_dir, seed_files(), std::time(nullptr));
  RunResult mounted = run({folder.mount_program, "-t", "nfs", "-o", "vers=4",
                           "127.0.0.1:/mnt/brenvo-storage", folder.mount_path},
                          10s);
  ASSERT_TRUE(mounted);
  ASSERT_EQ(mounted->exit_status, 0) << mounted->err;
  // Checked apart from the exit status, because everything below relies on a mount really being
  // there.
  ASSERT_TRUE(is_mount_point(folder.mount_path));

  SystemSettings settings;
  settings.mount_path = folder.mount_path;
  settings.mount_program = folder.mount_program;
  EXPECT_TRUE(is_mounted(settings));
  EXPECT_TRUE(storage_info(settings).has_value());
  EXPECT_FALSE(remove_demo_folder(folder)) << "must refuse while mounted";
  // The refusal has to come before any deletion, so the server folder must still be whole.
  EXPECT_TRUE(std::filesystem::exists(folder.server_dir));

  // `require_mount` keeps its default here, unlike in the seeded server test, and the engine works
  // through the mirror instead of the server folder.
  SyncEngine engine({.remote_root = folder.mount_path,
                     .cache_dir = folder.cache_dir,
                     .state_file = folder.state_file});
  EXPECT_TRUE(engine.sync().errors.empty());
  EXPECT_TRUE(std::filesystem::exists(join(folder.cache_dir, "Notes/meeting-notes.txt")));

  ASSERT_TRUE(unmount(folder.mount_path));
  EXPECT_FALSE(is_mounted(settings));
  for (const SeedFile& file : seed_files()) {
    // Read from the server folder itself, now that the mirror is gone: neither the sync nor the
    // unmount may have changed a file.
    EXPECT_EQ(read_text(join(folder.server_dir, file.rel)), file.text) << file.rel;
  }
  EXPECT_TRUE(remove_demo_folder(folder));
}

}  // namespace
}  // namespace brenvo::demo
