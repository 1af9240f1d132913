// End-to-end runs of the brenvo-sync command on two plain folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenvo_sync/sync_engine.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text, int age_seconds = 600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Dated in the past, so that the pass takes the file as settled.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class BrenvoSyncCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenvo-cli-XXXXXX";
    root_ = mkdtemp(pattern);
    server_ = root_ / "server";
    offline_ = root_ / "offline";
    state_ = root_ / "state" / "sync_state.json";
    fs::create_directories(server_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome run(const std::vector<std::string>& args) {
    std::string command = BRENVO_SYNC_BINARY;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >" + (root_ / "out").string() + " 2>" + (root_ / "err").string() + " </dev/null";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(root_ / "out"),
            read_text(root_ / "err")};
  }

  /// One pass over the two plain folders of the fixture.
  Outcome pass(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--no-require-mount", "--state", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.string());
    args.push_back(offline_.string());
    return run(args);
  }

  fs::path root_, server_, offline_, state_;
};

TEST_F(BrenvoSyncCommand, KeepsTwoFoldersInSyncAcrossPasses) {
  write_text(server_ / "Reports" / "budget.xlsx", "server");
  write_text(server_ / "notes.txt", "notes v1");
  write_text(offline_ / "draft (1).txt", "written offline");

  Outcome first = pass({"-v"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "pull Reports/budget.xlsx\npush draft (1).txt\npull notes.txt\n"
            "3 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(read_text(offline_ / "Reports" / "budget.xlsx"), "server");
  EXPECT_EQ(read_text(server_ / "draft (1).txt"), "written offline");

  write_text(offline_ / "notes.txt", "notes v2, edited offline");
  fs::remove(offline_ / "draft (1).txt");
  Outcome second = pass({"--verbose"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "trash draft (1).txt\npush notes.txt\n2 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(read_text(server_ / "notes.txt"), "notes v2, edited offline");
  EXPECT_FALSE(fs::exists(server_ / "draft (1).txt"));
  EXPECT_TRUE(fs::exists(server_ / ".brenvo-trash"));

  Outcome quiet = pass();
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "0 changes, 0 failed, 0 conflicts\n");
}

TEST_F(BrenvoSyncCommand, CountsConflictsAndReportsFailedPaths) {
  write_text(server_ / "shared.txt", "same start");
  ASSERT_EQ(pass().status, 0);
  write_text(server_ / "shared.txt", "edited on the server");
  write_text(offline_ / "shared.txt", "edited offline");
  // A link on the server side where a folder should be: the push must not
  // write through it.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", server_ / "linked");
  write_text(offline_ / "linked" / "new.txt", "new");

  Outcome outcome = pass();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "2 changes, 1 failed, 1 conflicts\n");
  EXPECT_EQ(outcome.err, "linked/new.txt: Symbolic link in the path, not followed\n");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(read_text(offline_ / "shared.txt"), "edited on the server");
}

TEST_F(BrenvoSyncCommand, PendingAndSummaryDescribeTheOfflineFolder) {
  write_text(offline_ / "a.txt", "12345");
  write_text(offline_ / "b" / "c.txt", "123");
  Outcome pending =
      run({"--pending", "--state", state_.string(), server_.string(), offline_.string()});
  EXPECT_EQ(pending.status, 0);
  EXPECT_EQ(pending.out, "2\n");
  Outcome summary =
      run({"--summary", "--state", state_.string(), server_.string(), offline_.string()});
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.out, "2 8\n");
}

TEST_F(BrenvoSyncCommand, RefusesAPlainFolderUnlessToldNotToRequireAMount) {
  Outcome outcome = run({"--state", state_.string(), server_.string(), offline_.string()});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err,
            "brenvo-sync: The drive isn't mounted, so there's nothing to sync with.\n");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(BrenvoSyncCommand, RefusesASecondEngineOnTheSameState) {
  brenvo::SyncEngine running(server_.string(), offline_.string(), state_.string());
  Outcome outcome = pass();
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("already using"), std::string::npos) << outcome.err;
}

TEST_F(BrenvoSyncCommand, RejectsBadInputWithoutCrashing) {
  fs::create_directories(root_ / "a-directory");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 64, "expected REMOTE_DIR and OFFLINE_DIR"},
      {{"only-one"}, 64, "expected REMOTE_DIR and OFFLINE_DIR"},
      {{"a", "b", "c"}, 64, "expected REMOTE_DIR and OFFLINE_DIR"},
      {{"--cache-limit", "ten", "a", "b"}, 64, "--cache-limit needs a whole number"},
      {{"--cache-limit", "-1", "a", "b"}, 64, "--cache-limit needs a whole number"},
      {{"--recent-days", "1.5", "a", "b"}, 64, "--recent-days needs a whole number"},
      {{"--watch", "0", "a", "b"}, 64, "--watch needs a whole number of at least 1"},
      {{"--frobnicate", "a", "b"}, 64, "unknown option"},
      {{"--state"}, 64, "missing value"},
      {{(root_ / "missing").string(), offline_.string()}, 2, "REMOTE_DIR is not a directory"},
      {{"--state", (root_ / "a-directory").string(), server_.string(), offline_.string()},
       2,
       "--state names a directory"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    if (c.status == 64) {
      EXPECT_NE(outcome.err.find("usage: brenvo-sync"), std::string::npos);
    }
  }
  EXPECT_EQ(run({"--help"}).status, 0);
}

}  // namespace
