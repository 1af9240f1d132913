// End-to-end runs of the brenvo-sync command on two plain folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brenvo_base/text.h"
#include "brenvo_sync/byte_size.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/state_codec.h"
#include "brenvo_sync/sync_engine.h"
#include "tests/model/shim_control.h"
#include "tests/pass_process.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace fs = std::filesystem;

namespace {

// Runs the built command as a child process against a temporary server folder, offline folder and
// state file, then checks its exit status, its exact output and what is left on disk. Plain runs
// go through run() or pass(), which build a shell command, wait for it and read back the captured
// output. Tests that send signals, hold a pass midway or watch start a PassProcess and poll its
// output files. Folders and state carry over from one pass to the next within a test, so the first
// pass usually sets the baseline against which later edits and deletions are judged.
struct Outcome {
  // The exit code as the shell reports it, or -1 when the shell itself did not exit normally, a
  // value that no test expects.
  int status;
  std::string out;
  std::string err;
};

using brenvo::model::ShimControl;
using brenvo::model::temporary_copy_pattern;
using brenvo::test::eventually;
using brenvo::test::PassProcess;
using brenvo::test::read_text;
using brenvo::test::shared;
using brenvo::test::write_text;

// Everything a test touches lies below a root_ of its own: both synced folders, the state, the
// home and the captured output. TearDown can therefore remove it all in one call.
class BrenvoSyncCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char pattern[] = "/tmp/brenvo-cli-XXXXXX";
    root_ = mkdtemp(pattern);
    server_ = root_ / "server";
    offline_ = root_ / "offline";
    state_ = root_ / "state" / "sync_state.json";
    // Only the server folder is made here. offline_ stays absent until a command or a test makes
    // it, which lets tests assert that a refused or dry run did not create it.
    fs::create_directories(server_);
    fs::create_directories(state_.parent_path());  // --state must name a file in a folder
  }
  void TearDown() override { fs::remove_all(root_); }

  /// Runs the command with a home of its own, so that no run reaches the
  /// user's state; `environment` adds assignments such as "XDG_STATE_HOME=/x".
  Outcome run(const std::vector<std::string>& args, const std::string& environment = {},
              const fs::path& cwd = ".") {
    // env drops the caller's XDG_STATE_HOME first and then applies `environment`, so an assignment
    // given there still takes effect. `environment` may also end in a program with its options,
    // such as setpriv: env then runs that program, which starts the binary. The cd comes first so
    // that relative folder arguments are resolved from `cwd`.
    std::string command = "cd '" + cwd.string() + "' && env -u XDG_STATE_HOME HOME='" +
                          home().string() + "' " + environment + " " + BRENVO_SYNC_BINARY;
    // Single quotes carry spaces and parentheses through the shell unchanged. An argument must not
    // contain a single quote itself, since that would end the quoting.
    for (const std::string& arg : args) command += " '" + arg + "'";
    // Each run truncates both capture files, so they hold the last run only. With standard input
    // from /dev/null the command cannot wait for someone to type.
    command += " >" + (root_ / "out").string() + " 2>" + (root_ / "err").string() + " </dev/null";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(root_ / "out"),
            read_text(root_ / "err")};
  }

  /// One pass over the two plain folders of the fixture.
  Outcome pass(std::vector<std::string> extra = {}) { return run(pass_args(std::move(extra))); }

  // SetUp does not create this folder. A test that finds it missing has shown that the command
  // wrote no state below its home.
  fs::path home() const { return root_ / "home"; }

  /// The arguments of one pass over the fixture's folders.
  std::vector<std::string> pass_args(std::vector<std::string> extra = {}) const {
    // Without --no-require-mount the plain server folder would be refused as a drive that isn't
    // mounted. `extra` goes in before the two folders, so an option and its value stay next to
    // each other.
    std::vector<std::string> args = {"--no-require-mount", "--state", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.string());
    args.push_back(offline_.string());
    return args;
  }

  /// The paths that the saved state file records.
  std::vector<std::string> saved_paths() const {
    std::optional<brenvo::SyncState> state = brenvo::decode_state(read_text(state_));
    // A non-fatal check, because ASSERT macros only work in functions that return void. A state
    // that cannot be decoded is recorded as a failure and gives an empty list.
    EXPECT_TRUE(state.has_value());
    std::vector<std::string> paths;
    if (state)
      state->for_each(
          [&](std::string_view path, const brenvo::StateEntry&) { paths.emplace_back(path); });
    return paths;
  }

  /// A synced file edited on both sides, and a new offline file below a
  /// server link where a folder should be: the next pass makes one conflict
  /// copy and fails one path, which must not be written through the link.
  void edit_both_sides_and_link_a_folder() {
    write_text(server_ / "shared.txt", "same start");
    // This pass records the common start. Without it the two texts written next would not be two
    // edits of one synced file. A failing ASSERT leaves only this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(pass().status, 0);
    write_text(server_ / "shared.txt", "edited on the server");
    write_text(offline_ / "shared.txt", "edited offline");
    fs::create_directories(root_ / "elsewhere");
    // The link leads out of the server folder to root_/elsewhere, so a write that followed it
    // would show up there as a file.
    fs::create_directory_symlink(root_ / "elsewhere", server_ / "linked");
    write_text(offline_ / "linked" / "new.txt", "new");
  }

  fs::path root_, server_, offline_, state_;
};

/// Every file below `root` with its bytes; links are listed, not followed.
std::map<std::string, std::string> contents_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives the same empty map as an empty folder. A test that must tell the two
  // apart has to check for existence as well.
  if (!fs::exists(root)) return out;
  // The iterator does not descend into links by default, but is_directory() does follow them. The
  // extra is_symlink() test below is what keeps a link to a folder in the listing.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory() || entry.is_symlink())
      out[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  return out;
}

TEST_F(BrenvoSyncCommand, KeepsTwoFoldersInSyncAcrossPasses) {
  write_text(server_ / "Reports" / "budget.xlsx", "server");
  write_text(server_ / "notes.txt", "notes v1");
  write_text(offline_ / "draft (1).txt", "written offline");

  Outcome first = pass({"-v"});
  EXPECT_EQ(first.status, 0) << first.err;
  // The lines are expected in byte order of the whole path, so the capital R of Reports comes
  // before draft and notes, whichever way each file travels.
  EXPECT_EQ(first.out,
            "pull Reports/budget.xlsx\npush draft (1).txt\npull notes.txt\n"
            "3 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(read_text(offline_ / "Reports" / "budget.xlsx"), "server");
  EXPECT_EQ(read_text(server_ / "draft (1).txt"), "written offline");

  write_text(offline_ / "notes.txt", "notes v2, edited offline");
  fs::remove(offline_ / "draft (1).txt");
  Outcome second = pass({"--verbose"});
  EXPECT_EQ(second.status, 0) << second.err;
  // The state saved by the first pass is what makes the missing draft a deletion. Without that
  // record the server's copy would look like a new file to pull.
  EXPECT_EQ(second.out, "trash draft (1).txt\npush notes.txt\n2 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(read_text(server_ / "notes.txt"), "notes v2, edited offline");
  EXPECT_FALSE(fs::exists(server_ / "draft (1).txt"));
  EXPECT_TRUE(fs::exists(server_ / ".brenvo-trash"));

  // Zero changes also shows that the second pass saved its own results; otherwise the push or the
  // deletion would be found again here. Without -v only the count line is printed.
  Outcome quiet = pass();
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "0 changes, 0 failed, 0 conflicts\n");
}

TEST_F(BrenvoSyncCommand, CountsConflictsAndReportsFailedPaths) {
  ASSERT_NO_FATAL_FAILURE(edit_both_sides_and_link_a_folder());

  Outcome outcome = pass();
  // Status 1 means that the pass ran but left something undone. Refusals before any work give 2,
  // and usage errors give 64.
  EXPECT_EQ(outcome.status, 1);
  // The conflict alone counts as two changes, one for each of its two copies. The blocked push
  // adds to the failed count and not to the changes.
  EXPECT_EQ(outcome.out, "2 changes, 1 failed, 1 conflicts\n");
  EXPECT_EQ(outcome.err, "linked/new.txt: Symbolic link in the path, not followed\n");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(read_text(offline_ / "shared.txt"), "edited on the server");
}

TEST_F(BrenvoSyncCommand, AFolderThatCannotBeReadFailsAloneAndTheRestSyncs) {
  write_text(server_ / "a.txt", "a");
  write_text(server_ / "locked" / "secret.txt", "another user's");
  fs::permissions(server_ / "locked", fs::perms::none);
  // Root reads every folder: the command runs without the powers that let it.
  const std::string as_a_user =
      ::geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search" : "";
  Outcome outcome = run(pass_args(), as_a_user);
  EXPECT_EQ(outcome.status, 1);
  // The one change is a.txt. The locked folder counts as a single failure under its own path,
  // since the files in it cannot be listed.
  EXPECT_EQ(outcome.out, "1 changes, 1 failed, 0 conflicts\n");
  EXPECT_EQ(outcome.err,
            "locked: Couldn't read this folder on the server (Permission denied), so nothing in "
            "it synced\n");
  EXPECT_EQ(read_text(offline_ / "a.txt"), "a");

  // The failure is reported again on the next pass, although a.txt has nothing left to do. The
  // JSON entry marks it as a folder on the server side, so a reader can tell it from a single
  // failed file.
  Outcome again = run(pass_args({"--json"}), as_a_user);
  nlohmann::json line = nlohmann::json::parse(again.out);
  ASSERT_EQ(line["failed"].size(), 1u) << again.out;
  EXPECT_EQ(line["failed"][0]["path"], "locked");
  EXPECT_EQ(line["failed"][0]["side"], "server");
  EXPECT_EQ(line["failed"][0]["folder"], true);
  EXPECT_EQ(line["failed"][0]["changed"], false);

  // Opening the folder again lets the last pass fetch its file. It also lets TearDown remove the
  // folder when the tests run as an ordinary user.
  fs::permissions(server_ / "locked", fs::perms::owner_all);
  Outcome readable = run(pass_args(), as_a_user);
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(readable.out, "1 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(read_text(offline_ / "locked" / "secret.txt"), "another user's");
}

TEST_F(BrenvoSyncCommand, PendingAndSummaryDescribeTheOfflineFolder) {
  write_text(offline_ / "a.txt", "12345");
  write_text(offline_ / "b" / "c.txt", "123");
  // Neither query is given --no-require-mount, and both must still succeed on a plain server
  // folder. No state exists yet, so both offline files count as waiting to be uploaded.
  Outcome pending =
      run({"--pending", "--state", state_.string(), server_.string(), offline_.string()});
  EXPECT_EQ(pending.status, 0);
  EXPECT_EQ(pending.out, "2\n");
  Outcome summary =
      run({"--summary", "--state", state_.string(), server_.string(), offline_.string()});
  EXPECT_EQ(summary.status, 0);
  // The sizes are 5 and 3 bytes, which makes 8.
  EXPECT_EQ(summary.out, "2 files, 8 bytes\n");
}

TEST_F(BrenvoSyncCommand, RefusesAPlainFolderUnlessToldNotToRequireAMount) {
  Outcome outcome = run({"--state", state_.string(), server_.string(), offline_.string()});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err,
            "brenvo-sync: The drive isn't mounted, so there's nothing to sync with. To sync two "
            "plain folders, add --no-require-mount.\n");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(BrenvoSyncCommand, RefusesASecondEngineOnTheSameState) {
  // The engine takes hold of the state file when it is constructed and must stay alive until the
  // command below has ended. No pass is run on it: its existence alone has to make the other
  // process refuse.
  brenvo::SyncEngine running({.remote_root = server_.string(),
                              .cache_dir = offline_.string(),
                              .state_file = state_.string()});
  Outcome outcome = pass();
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("already using"), std::string::npos) << outcome.err;
}

TEST_F(BrenvoSyncCommand, RejectsBadInputWithoutCrashing) {
  fs::create_directories(root_ / "a-directory");
  write_text(root_ / "a-file", "not a folder");
  // Status 64 marks a command line that is wrong in itself, and 2 a well-formed one whose folders
  // or state file cannot be used. The size 16777216T is 2^24 times 2^40, or 2^64 bytes, which
  // would wrap to 0 in 64-bit arithmetic, so it must be rejected and not taken as a limit of
  // nothing.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 64, "expected REMOTE_DIR and OFFLINE_DIR"},
      {{"only-one"}, 64, "expected REMOTE_DIR and OFFLINE_DIR"},
      {{"a", "b", "c"}, 64, "expected REMOTE_DIR and OFFLINE_DIR"},
      {{"--cache-limit", "ten", "a", "b"}, 64, "--cache-limit needs a size such as 10G"},
      {{"--cache-limit", "-1", "a", "b"}, 64, "--cache-limit needs a size such as 10G"},
      {{"--cache-limit", "16777216T", "a", "b"}, 64, "--cache-limit needs a size such as 10G"},
      {{"--recent-days", "1.5", "a", "b"}, 64, "--recent-days needs a whole number"},
      {{"--watch", "0", "a", "b"}, 64, "--watch needs a whole number of at least 1"},
      {{"--quick", "--watch", "1", "a", "b"}, 64, "--quick and --watch exclude each other"},
      {{"--max-delete", "-1", "a", "b"}, 64, "--max-delete needs a whole number of at least 0"},
      {{"--max-delete", "many", "a", "b"}, 64, "--max-delete needs a whole number"},
      {{"--max-delete", "9999999999", "a", "b"}, 64, "--max-delete is too large"},
      {{"--frobnicate", "a", "b"}, 64, "unknown option"},
      {{"--state"}, 64, "missing value"},
      {{(root_ / "missing").string(), offline_.string()}, 2, "REMOTE_DIR is not a directory"},
      {{"--state", (root_ / "a-directory").string(), server_.string(), offline_.string()},
       2,
       "--state names a directory"},
      {{(root_ / "a-file").string(), offline_.string()}, 2, "REMOTE_DIR is not a directory"},
      {{server_.string(), (root_ / "a-file").string()}, 2, "OFFLINE_DIR is not a directory"},
      {{"--state", (root_ / "no-such-folder/state.json").string(), server_.string(),
        offline_.string()},
       2,
       "--state names a file in a folder that does not exist"},
      {{"--state", "/brenvo-sync-test-no-such-folder/state.json", server_.string(),
        offline_.string()},
       2,
       "--state names a file in a folder that does not exist"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // Only usage errors have to print the usage text. The refusals with status 2 are checked for
    // their own message alone.
    if (c.status == 64) {
      EXPECT_NE(outcome.err.find("usage: brenvo-sync"), std::string::npos);
    }
  }
  EXPECT_EQ(run({"--help"}).status, 0);
  EXPECT_FALSE(fs::exists(root_ / "no-such-folder"));
  // A test run as root could really create this folder. It is removed after the failure is
  // reported, so that it does not upset the next run.
  if (fs::exists("/brenvo-sync-test-no-such-folder")) {
    ADD_FAILURE() << "a folder made below /";
    fs::remove_all("/brenvo-sync-test-no-such-folder");
  }
  EXPECT_EQ(read_text(root_ / "a-file"), "not a folder");
  EXPECT_FALSE(fs::exists(offline_)) << "a refused command makes no offline folder";
}

TEST_F(BrenvoSyncCommand, RefusesOverlappingFoldersBeforeTouchingAnything) {
  fs::create_directories(server_ / "inner");
  // A relative link target is resolved from the folder that holds the link, so root_/link leads to
  // root_/server.
  fs::create_directory_symlink("server", root_ / "link");
  // A file unused for forty days gives a pass something it might evict, should it ever take the
  // server folder for the offline one. The comparison of contents below would then show the loss.
  write_text(server_ / "old.txt", "not used lately", 40 * 86400);
  write_text(server_ / "inner" / "recent.txt", "recent");
  // Folders as the user may spell them; relative ones are run from root_.
  const struct {
    std::string server;
    std::string offline;
    std::string refusal;
  } cases[] = {
      {"server", "server", "are the same folder"},
      {"server", "./server", "are the same folder"},
      {"./server/", (root_ / "server").string() + "//", "are the same folder"},
      {"link", "server", "are the same folder"},
      {"server", "server/offline", "is inside the server folder"},
      {"server", "link/offline", "is inside the server folder"},
      {"server/inner", "server", "is inside the offline folder"},
      {"server/inner", ".", "is inside the offline folder"},
  };
  auto before = contents_below(server_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " and " + c.offline);
    // Both ways of choosing the state are tried, because without --state the command has to work
    // out a state of its own for the pair, and the refusal must come before that leaves anything
    // in the home.
    for (bool with_state : {true, false}) {
      std::vector<std::string> args = {"--no-require-mount"};
      if (with_state) args.insert(args.end(), {"--state", state_.string()});
      args.insert(args.end(), {c.server, c.offline});
      Outcome outcome = run(args, {}, root_);
      EXPECT_EQ(outcome.status, 2);
      EXPECT_NE(outcome.err.find(c.refusal), std::string::npos) << outcome.err;
      // The message has to repeat each folder as the user spelled it, such as link or ./server,
      // and not the resolved path that the comparison works on.
      EXPECT_NE(outcome.err.find("server folder " + c.server), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find("offline folder " + c.offline), std::string::npos) << outcome.err;
      // Compared after every run and not once at the end, so a failure carries the trace of the
      // spelling that caused it.
      EXPECT_EQ(contents_below(server_), before);
    }
  }
  EXPECT_FALSE(fs::exists(server_ / "offline"));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(fs::exists(home())) << "no state of the pair";
}

TEST_F(BrenvoSyncCommand, RefusesASwappedPairAndTouchesNothing) {
  write_text(server_ / "old.txt", "not used lately", 40 * 86400);
  write_text(server_ / "recent.txt", "recent");
  for (bool with_state : {true, false}) {
    SCOPED_TRACE(with_state ? "with --state" : "with the pair's own state");
    // Each round starts as a pair that was never synced. Copies or state left by the first round
    // would otherwise decide what the second one sees.
    fs::remove_all(offline_);
    fs::remove_all(state_.parent_path());
    fs::create_directories(state_.parent_path());
    std::vector<std::string> state;
    if (with_state) state = {"--state", state_.string()};
    // `state` is empty in the second round, so the command picks the pair's own state below the
    // home. The folders are parameters, so the same lambda runs the pair in either order.
    auto pass_of = [&](const fs::path& server, const fs::path& offline) {
      std::vector<std::string> args = {"--no-require-mount"};
      args.insert(args.end(), state.begin(), state.end());
      args.insert(args.end(), {server.string(), offline.string()});
      return run(args);
    };
    ASSERT_EQ(pass_of(server_, offline_).status, 0);
    ASSERT_EQ(read_text(offline_ / "recent.txt"), "recent");
    auto server_before = contents_below(server_), offline_before = contents_below(offline_);
    // Taken after the first good pass, since that pass writes the state and its folder record.
    // What must not change from here on is this state of a synced pair.
    auto states_before = contents_below(with_state ? state_.parent_path() : home());
    // The second attempt shows that the first refusal left nothing behind that would make the
    // swapped order acceptable.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Outcome outcome = pass_of(offline_, server_);
      EXPECT_EQ(outcome.status, 2);
      EXPECT_NE(outcome.err.find("look swapped"), std::string::npos) << outcome.err;
      EXPECT_EQ(contents_below(server_), server_before);
      EXPECT_EQ(contents_below(offline_), offline_before);
      EXPECT_EQ(contents_below(with_state ? state_.parent_path() : home()), states_before);
    }
    EXPECT_EQ(pass_of(server_, offline_).status, 0) << "the pair in its own order still syncs";
  }
}

TEST_F(BrenvoSyncCommand, WithoutStateEachPairKeepsAStateOfItsOwn) {
  // The window's state where this system keeps it, and where macOS keeps it.
  const fs::path window_states[] = {
      home() / ".local/state/BrenvoDrive/sync_state.json",
      home() / "Library/Application Support/BrenvoDrive/sync_state.json"};
  // Both files are planted with known bytes before any run. A command that used the window's state
  // for its own would overwrite one of them and be caught below.
  for (const fs::path& path : window_states) write_text(path, "{\"window.txt\": 1}");
  auto homes_before = contents_below(home());
  write_text(server_ / "a.txt", "a");

  Outcome first = run({"--no-require-mount", server_.string(), offline_.string()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_text(offline_ / "a.txt"), "a");
  fs::path pair_dir = home() / ".local/state/BrenvoDrive/brenvo-sync";
  auto states = contents_below(pair_dir);
  ASSERT_EQ(states.size(), 3u) << "a state file, its lock and its folder record";
  // The state is named after the last parts of the two paths, the offline folder first. The map is
  // sorted, so its first key is the shortest of the three names that share this beginning.
  EXPECT_NE(states.begin()->first.find("offline-server-"), std::string::npos);
  for (const auto& [path, bytes] : homes_before) EXPECT_EQ(read_text(home() / path), bytes) << path;
  // The two planted files and the three new ones make five, so a stray file anywhere in the home
  // fails this check.
  EXPECT_EQ(contents_below(home()).size(), homes_before.size() + 3) << "nothing else in the home";

  // Another pair gets another state; the same pair spelled otherwise, the same.
  fs::create_directories(root_ / "other");
  EXPECT_EQ(run({"--no-require-mount", server_.string(), (root_ / "other").string()}).status, 0);
  // Two pairs with three files each. The count must stay at 6 after the next run, whose trailing
  // slash and /. name the first pair again.
  EXPECT_EQ(contents_below(pair_dir).size(), 6u);
  EXPECT_EQ(run({"--no-require-mount", server_.string() + "/", offline_.string() + "/."}).status,
            0);
  EXPECT_EQ(contents_below(pair_dir).size(), 6u);

  // XDG_STATE_HOME, when set, is where the states go.
  fs::path xdg = root_ / "xdg";
  // The pair has no state under this new root, so the pass starts without a record. It still has
  // to succeed on two folders that already hold the same file.
  EXPECT_EQ(run({"--no-require-mount", server_.string(), offline_.string()},
                "XDG_STATE_HOME='" + xdg.string() + "'")
                .status,
            0);
  EXPECT_EQ(contents_below(xdg / "BrenvoDrive/brenvo-sync").size(), 3u);

  Outcome help = run({"--help"});
  EXPECT_NE(help.out.find(pair_dir.string()), std::string::npos) << help.out;
}

TEST_F(BrenvoSyncCommand, ErrorsNameTheStateFileNotItsLock) {
  // A folder at the lock's path makes opening the lock fail, even for root, whom file permissions
  // would not stop.
  fs::create_directories(state_.string() + ".lock");
  Outcome outcome = pass();
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("'" + state_.string() + "'"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find(".lock"), std::string::npos) << outcome.err;
}

TEST_F(BrenvoSyncCommand, VerboseCountsTheFilesLeftToSettle) {
  write_text(server_ / "settled.txt", "old enough", 7200);
  write_text(server_ / "being written.txt", "just now", 0);
  write_text(offline_ / "also being written.txt", "just now", 0);
  Outcome outcome = pass({"-v", "--settle-seconds", "3600"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The file aged 7200 seconds is past the 3600 second limit and is pulled. The two fresh ones,
  // one on each side, are counted together and do not change the exit status.
  EXPECT_EQ(outcome.out,
            "pull settled.txt\n"
            "2 files changed within the last 3600 seconds, left for a later pass\n"
            "1 changes, 0 failed, 0 conflicts\n");
  Outcome quiet = pass({"--settle-seconds", "3600"});
  EXPECT_EQ(quiet.out, "0 changes, 0 failed, 0 conflicts\n") << "said only with -v";
}

TEST_F(BrenvoSyncCommand, AStopSignalEndsThePassAtTheNextFileWithTheWorkDoneSaved) {
  // The statuses follow the shell's rule of 128 plus the signal number: 128 + 2 = 130 for SIGINT
  // and 128 + 15 = 143 for SIGTERM. The program must exit with them by itself, as the WIFEXITED
  // check demands, and not die from the signal.
  static const struct {
    int signal_number;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    fs::remove_all(offline_);
    fs::remove_all(state_.parent_path());
    fs::create_directories(state_.parent_path());
    write_text(server_ / "a.txt", "first");
    write_text(server_ / "b.txt", "second");
    {
      // Held right after the first file is renamed into place.
      PassProcess held(root_, pass_args({"-v"}), (offline_ / "a.txt").string());
      ASSERT_TRUE(held.held());
      // The signal goes out while the pass is held and before the release. In the other order the
      // pass might reach b.txt before the signal arrived.
      held.signal(c.signal_number);
      held.release();
      int status = held.wait();
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    EXPECT_EQ(read_text(root_ / "out"), "pull a.txt\n1 changes, 0 failed, 0 conflicts\n");
    EXPECT_NE(read_text(root_ / "err").find("stopped"), std::string::npos);
    EXPECT_EQ(read_text(offline_ / "a.txt"), "first");
    EXPECT_FALSE(fs::exists(offline_ / "b.txt"));
    // The state must name the file that was finished and no other. With a.txt missing from it the
    // next pass would have to look at that file again; with b.txt in it, its absence offline would
    // look like a deletion.
    EXPECT_EQ(saved_paths(), std::vector<std::string>{"a.txt"});

    Outcome next = pass({"-v"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "pull b.txt\n1 changes, 0 failed, 0 conflicts\n") << "nothing done twice";
  }
}

TEST_F(BrenvoSyncCommand, AStopSignalCutsTheCopyUnderWayShortAndRemovesItsTemporaryFile) {
  write_text(server_ / "a.txt", "first");
  // A large file, mostly a hole, so that it costs little disk.
  write_text(server_ / "big.bin", "start");
  fs::resize_file(server_ / "big.bin", uintmax_t{64} << 20);
  // resize_file has just set the modification time to now. Both times are moved ten minutes back
  // so that the file doesn't look as if it were still being written.
  struct timespec past[2];
  clock_gettime(CLOCK_REALTIME, &past[0]);
  past[0].tv_sec -= 600;
  past[1] = past[0];
  ASSERT_EQ(utimensat(AT_FDCWD, (server_ / "big.bin").c_str(), past, 0), 0);
  std::string temporary;
  {
    // Held right after the temporary copy of big.bin is created.
    PassProcess held(root_, pass_args({"-v"}), temporary_copy_pattern("big.bin"));
    ASSERT_TRUE(held.held());
    // The temporary name is only known once the pass has made the file. It is kept outside the
    // block so that its removal can be checked after the process has ended.
    temporary = fs::path(held.held_path()).filename();
    EXPECT_TRUE(brenvo::is_temporary_copy(temporary)) << temporary;
    EXPECT_TRUE(fs::exists(offline_ / temporary));
    held.signal(SIGINT);
    held.release();
    int status = held.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130);
  }
  // Neither the temporary file nor a partial big.bin may remain. a.txt sorts first and was
  // finished before the hold, so it stays and is the only path in the state.
  EXPECT_FALSE(fs::exists(offline_ / temporary));
  EXPECT_FALSE(fs::exists(offline_ / "big.bin"));
  EXPECT_EQ(read_text(offline_ / "a.txt"), "first");
  EXPECT_EQ(saved_paths(), std::vector<std::string>{"a.txt"});

  Outcome next = pass({"-v"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "pull big.bin\n1 changes, 0 failed, 0 conflicts\n");
  // The full 64 MiB (67108864 bytes) must arrive, which shows that the pass after the interruption
  // copied the file from the start to the end.
  EXPECT_EQ(fs::file_size(offline_ / "big.bin"), uintmax_t{64} << 20);
}

TEST_F(BrenvoSyncCommand, ASecondStopSignalEndsTheProgramAtOnce) {
  write_text(server_ / "a.txt", "first");
  PassProcess held(root_, pass_args(), temporary_copy_pattern("a.txt"));
  ASSERT_TRUE(held.held());
  held.signal(SIGINT);
  held.signal(SIGINT);
  // There is no release before this wait. The process stands in the middle of a copy and cannot
  // reach the next file, so only the second signal can end it, and it then dies by SIGINT instead
  // of exiting with 130.
  int status = held.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST_F(BrenvoSyncCommand, AStopSignalEndsWatchingWithTheSignalsStatus) {
  write_text(server_ / "a.txt", "first");
  // No path matches this pattern, so the process runs without a hold. With an hour between passes,
  // the signal below meets a watch that is waiting and not one that is copying.
  PassProcess watching(root_, pass_args({"--watch", "3600"}), "never-met");
  // Between two passes, while it waits.
  ASSERT_TRUE(
      eventually([&] { return read_text(root_ / "out").find("changes") != std::string::npos; }));
  watching.signal(SIGTERM);
  int status = watching.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(read_text(root_ / "out"), "1 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(saved_paths(), std::vector<std::string>{"a.txt"});
}

// Ctrl-Z under --watch: the pass stops between two files with its work
// saved, the program then stands stopped, and fg goes on watching.
TEST_F(BrenvoSyncCommand, SuspendingAWatchStopsThePassAtTheNextFileAndContinuingGoesOn) {
  write_text(server_ / "a.txt", "first");
  write_text(server_ / "b.txt", "second");
  // The hour between passes matters for the rest of the test: b.txt can only arrive in time if
  // continuing starts a new pass at once instead of waiting out the interval.
  PassProcess watching(root_, pass_args({"--watch", "3600", "-v"}), (offline_ / "a.txt").string());
  ASSERT_TRUE(watching.held());
  watching.signal(SIGTSTP);
  watching.release();
  ASSERT_TRUE(eventually([&] { return watching.stopped(); })) << read_text(root_ / "err");
  EXPECT_EQ(read_text(root_ / "out"), "pull a.txt\n1 changes, 0 failed, 0 conflicts\n");
  EXPECT_NE(read_text(root_ / "err").find("brenvo-sync: suspended; the work done is saved"),
            std::string::npos)
      << read_text(root_ / "err");
  EXPECT_FALSE(fs::exists(offline_ / "b.txt"));
  EXPECT_EQ(saved_paths(), std::vector<std::string>{"a.txt"});

  watching.signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return fs::exists(offline_ / "b.txt"); }))
      << read_text(root_ / "err");
  // Suspended while it waits between passes, too, and continued again.
  ASSERT_TRUE(eventually(
      [&] { return read_text(root_ / "out").find("pull b.txt\n1 changes") != std::string::npos; }));
  // Sent only after the count line of the second pass has been printed, so this suspension falls
  // into the wait and not into a copy.
  watching.signal(SIGTSTP);
  ASSERT_TRUE(eventually([&] { return watching.stopped(); }));
  // A stopped process does not act on SIGTERM until it is continued, so SIGCONT has to come first.
  watching.signal(SIGCONT);
  watching.signal(SIGTERM);
  int status = watching.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(saved_paths(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(BrenvoSyncCommand, TheStateFilesFolderIsFlushedAfterTheRename) {
  write_text(server_ / "a.txt", "first");
  PassProcess held(root_, pass_args(), "never-met");
  int status = held.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(root_ / "err");
  // The log of the pass's file operations: the flush of the folder must
  // come after the rename that puts the new state in place.
  std::string log = read_text(root_ / "shim.log");
  // The line end in the search text keeps a rename to a longer name that merely begins with the
  // state's path from matching.
  size_t rename = log.find(" -> " + state_.string() + "\n");
  ASSERT_NE(rename, std::string::npos) << log;
  // The search starts at the rename, so a flush of the folder logged earlier does not count.
  // Without a later one, a power cut could lose the new directory entry even though the file's own
  // data had been written.
  EXPECT_NE(log.find("- fsync " + state_.parent_path().string() + "\n", rename), std::string::npos)
      << log;
}

}  // namespace

namespace {

TEST(ByteSize, ReadsCountsWithUnitsInStepsOf1024) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The table fixes the grammar: digits, then optionally B, or one of K, M, G and T alone or
  // followed by B or iB, in either case, with no sign, fraction or blank. At the upper edge
  // 8388607T is 2^63 - 2^40 and still fits, while 8388608T is exactly 2^63, one more than the
  // largest signed 64-bit value.
  static const struct {
    const char* text;
    std::optional<int64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"12B", 12},
      {"1024K", 1048576},
      {"1k", 1024},
      {"500M", 524288000},
      {"500MiB", 524288000},
      {"500mb", 524288000},
      {"10G", 10737418240},
      {"10GB", 10737418240},
      {"10GiB", 10737418240},
      {"2T", 2199023255552},
      {"8388607T", 8388607LL << 40},
      {"9223372036854775807", kMax},
      // Past the largest 64-bit count, by the number or by its unit.
      {"9223372036854775808", std::nullopt},
      {"8388608T", std::nullopt},
      {"99999999999999999999G", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1", std::nullopt},
      {"-1G", std::nullopt},
      {"+5", std::nullopt},
      {"1.5G", std::nullopt},
      {"10 G", std::nullopt},
      {" 10G", std::nullopt},
      {"10G ", std::nullopt},
      {"10X", std::nullopt},
      {"10GG", std::nullopt},
      {"10iB", std::nullopt},
      {"10GIBS", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(brenvo::parse_byte_size(c.text), c.bytes) << c.text;
}

TEST_F(BrenvoSyncCommand, TheCacheLimitTakesASizeWithAUnit) {
  // The newer file is too big for one KiB; the older one fits.
  write_text(server_ / "older.txt", std::string(1000, 'o'), 900);
  write_text(server_ / "newer.txt", std::string(1100, 'n'), 600);
  // The 1100 byte file exceeds the limit of 1024 and is passed over, but that must not end the
  // selection: the older file of 1000 bytes still comes.
  Outcome outcome = pass({"-v", "--cache-limit", "1KiB"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "pull older.txt\n1 changes, 0 failed, 0 conflicts\n");
  // The new limit is 3 * 1024 = 3072 bytes and the two files need 2100, so the newer one now fits
  // beside the older one, which is already there.
  Outcome bigger = pass({"-v", "--cache-limit", "3k"});
  EXPECT_EQ(bigger.out, "pull newer.txt\n1 changes, 0 failed, 0 conflicts\n");
}

TEST_F(BrenvoSyncCommand, VersionPrintsTheVersionAndTouchesNothing) {
  Outcome outcome = run({"--version", server_.string(), offline_.string()});
  EXPECT_EQ(outcome.status, 0);
  // BRENVO_VERSION has to be a string literal, because it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(outcome.out, "brenvo-sync " BRENVO_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(fs::exists(offline_));
  EXPECT_FALSE(fs::exists(home()));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search moves on by one character after each match, so overlapping matches are counted too:
  // "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(BrenvoSyncCommand, WatchingPrintsOnlyThePassesThatDidSomething) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    fs::remove_all(offline_);
    fs::remove_all(server_);
    fs::remove_all(state_.parent_path());
    fs::create_directories(state_.parent_path());
    write_text(server_ / "a.txt", "settled");
    // The two seconds of settling are longer than the one second between passes, so at least one
    // pass is likely to meet b.txt while it is still too new to copy.
    std::vector<std::string> extra = {"--watch", "1", "--settle-seconds", "2"};
    if (verbose) extra.push_back("-v");
    PassProcess watching(root_, pass_args(extra), "never-met");
    // The first pass pulls a.txt. The ticks after it run no pass at all,
    // with -v too: nothing changed.
    ASSERT_TRUE(eventually([&] {
      std::string out = read_text(root_ / "out");
      return out.find("1 changes, 0 failed, 0 conflicts\n") != std::string::npos;
    })) << read_text(root_ / "out");
    // Written just now: its folder's time brings a pass, which leaves it
    // alone while it settles, and with -v prints that it did nothing; a
    // later one pulls it.
    write_text(server_ / "b.txt", "settling", 0);
    // Until the pass that pulled b.txt has printed its count.
    ASSERT_TRUE(eventually([&] {
      std::string out = read_text(root_ / "out");
      // The quiet run prints no file names, so its second line is taken as the sign that b.txt was
      // pulled. This works only because passes without changes stay silent, and the exact
      // comparison further down confirms it.
      return verbose ? out.find("pull b.txt\n1 changes") != std::string::npos
                     : std::count(out.begin(), out.end(), '\n') >= 2;
    })) << read_text(root_ / "out");
    watching.signal(SIGTERM);
    int status = watching.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    std::string out = read_text(root_ / "out");
    if (!verbose) {
      EXPECT_EQ(out, "1 changes, 0 failed, 0 conflicts\n1 changes, 0 failed, 0 conflicts\n");
    } else {
      // Passes come about a second apart and the file settles after two, which leaves room for
      // three idle ones at the most. More would mean that the watch runs passes although nothing
      // has changed.
      EXPECT_TRUE(out.starts_with("pull a.txt\n")) << out;
      // Only the passes over b.txt while it settled did nothing.
      EXPECT_LE(count_of(out, "0 changes, 0 failed, 0 conflicts\n"), 3u) << out;
    }
  }
}

/// Every entry below `root` with its type, bytes, mode and modification
/// time, to show that nothing below it changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // The inode number is included so that a file replaced by a new one with the same bytes and
    // time still shows up. The access time is left out because merely reading a file may move it.
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) text += " " + read_text(entry.path());
    out[fs::relative(entry.path(), root).string()] = text;
  }
  return out;
}

TEST_F(BrenvoSyncCommand, ADryRunChangesNothingAndPrintsWhatThePassThenDoes) {
  for (const char* name : {"offline edit.txt", "server edit.txt", "both.txt", "same.txt",
                           "gone offline.txt", "gone on server.txt", "kept.txt"})
    write_text(server_ / name, std::string("start of ") + name);
  // All seven files are recorded as in sync here. Each change made below is then an edit or a
  // deletion relative to that record, one for each kind of action.
  ASSERT_EQ(pass().status, 0);
  write_text(offline_ / "offline edit.txt", "edited offline");
  write_text(server_ / "server edit.txt", "edited on the server");
  write_text(offline_ / "both.txt", "offline side");
  write_text(server_ / "both.txt", "server side, longer");
  write_text(offline_ / "same.txt", "the same edit");
  write_text(server_ / "same.txt", "the same edit");
  fs::remove(offline_ / "gone offline.txt");
  fs::remove(server_ / "gone on server.txt");
  write_text(offline_ / "new" / "made offline.txt", "new");
  write_text(server_ / "new on server.txt", "new");

  // The state's folder is part of the snapshot, so a dry run that saved its plan, or left a lock
  // or a temporary file there, would be noticed.
  auto everything = [&] {
    return std::vector{snapshot(server_), snapshot(offline_), snapshot(state_.parent_path())};
  };
  const auto before = everything();
  Outcome dry = pass({"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(everything(), before);
  // A second dry run plans the same: the first left nothing behind.
  EXPECT_EQ(pass({"--dry-run"}).out, dry.out);

  Outcome real = pass({"-v"});
  EXPECT_EQ(real.status, 0) << real.err;
  // The conflict counts as two changes, and the other six lines that move or remove a file as one
  // each, which makes 8. The record line counts as none: both sides already hold the same edit and
  // only the state is updated. kept.txt has no line at all.
  EXPECT_EQ(real.out,
            "conflict both.txt\ntrash gone offline.txt\ndelete gone on server.txt\n"
            "pull new on server.txt\npush new/made offline.txt\npush offline edit.txt\n"
            "record same.txt\npull server edit.txt\n8 changes, 0 failed, 1 conflicts\n");
  std::string planned = real.out;
  // The insertion point is one before the end, just ahead of the final line feed. The dry run's
  // output must otherwise equal that of the real pass with -v, although it was not given -v
  // itself.
  planned.insert(planned.size() - 1, " planned");
  EXPECT_EQ(dry.out, planned);
}

TEST_F(BrenvoSyncCommand, ADryRunOfANewPairMakesNeitherTheOfflineFolderNorAState) {
  write_text(server_ / "a.txt", "a");
  Outcome dry = pass({"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "pull a.txt\n1 changes, 0 failed, 0 conflicts planned\n");
  EXPECT_FALSE(fs::exists(offline_));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(fs::exists(state_.string() + ".folder-id"));
  // The real pass still does everything from the beginning, which shows that the dry run left no
  // record of having planned it.
  EXPECT_EQ(pass({"-v"}).out, "pull a.txt\n1 changes, 0 failed, 0 conflicts\n");
}

TEST_F(BrenvoSyncCommand, ADryRunLeavesOutTheEvictionsThatThePassPutsOff) {
  write_text(server_ / "idle.txt", "idle", 7200);
  write_text(server_ / "in use.txt", "in use", 7200);
  ASSERT_EQ(pass().status, 0);
  // Only the access times move: the idle copy was last read two hours ago,
  // the other one just now, which keeps it offline for the time being.
  for (const auto& [name, age] : {std::pair{"idle.txt", 7200}, std::pair{"in use.txt", 0}}) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    // UTIME_OMIT leaves the modification time as it is. Setting it would make the offline copies
    // look edited, and the pass would then deal with an edit instead of an eviction.
    times[1].tv_nsec = UTIME_OMIT;
    ASSERT_EQ(utimensat(AT_FDCWD, (offline_ / name).c_str(), times, 0), 0);
  }
  // With zero recent days neither file is kept for its age. Only the fresh access time protects
  // "in use.txt", and the plan must leave that file out just as the real pass does.
  Outcome dry = pass({"--dry-run", "--recent-days", "0"});
  EXPECT_EQ(dry.out, "evict idle.txt\n1 changes, 0 failed, 0 conflicts planned\n");
  EXPECT_TRUE(fs::exists(offline_ / "idle.txt"));
  Outcome real = pass({"-v", "--recent-days", "0"});
  EXPECT_EQ(real.out, "evict idle.txt\n1 changes, 0 failed, 0 conflicts\n");
  EXPECT_FALSE(fs::exists(offline_ / "idle.txt"));
  EXPECT_TRUE(fs::exists(offline_ / "in use.txt"));
}

using nlohmann::json;

TEST_F(BrenvoSyncCommand, JsonPrintsOnePassAsOneObjectWithItsFailuresAndConflicts) {
  ASSERT_NO_FATAL_FAILURE(edit_both_sides_and_link_a_folder());

  Outcome outcome = pass({"--json", "-v"});
  EXPECT_EQ(outcome.status, 1);
  // One line feed in the whole output: even with -v, no action lines or count line may be mixed in
  // with the JSON object.
  ASSERT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
  json line = json::parse(outcome.out);
  EXPECT_EQ(line["dry_run"], false);
  EXPECT_EQ(line["counts"]["changes"], 2);
  EXPECT_EQ(line["counts"]["failed"], 1);
  EXPECT_EQ(line["counts"]["conflicts"], 1);
  EXPECT_EQ(line["actions"], json::parse(R"([{"action": "conflict", "path": "shared.txt"}])"));
  ASSERT_EQ(line["failed"].size(), 1u);
  EXPECT_EQ(line["failed"][0]["path"], "linked/new.txt");
  EXPECT_EQ(line["failed"][0]["message"], "Symbolic link in the path, not followed");
  ASSERT_EQ(line["conflicts"].size(), 1u);
  EXPECT_EQ(line["conflicts"][0]["path"], "shared.txt");
  std::string copy = line["conflicts"][0]["copy"];
  // The server's version keeps the name shared.txt, and the offline edit lives on under the copy's
  // name. The reported path is relative to the offline folder.
  EXPECT_EQ(read_text(offline_ / copy), "edited offline");
  EXPECT_EQ(line["held_deletions"], json::array());
  EXPECT_EQ(line["counts"]["offline_files"], 3);  // shared.txt, its copy, linked/new.txt
  EXPECT_EQ(line["counts"]["pending"], 1);        // linked/new.txt
}

TEST_F(BrenvoSyncCommand, ADryRunsJsonListsItsPlannedConflictsWithoutACopy) {
  ASSERT_NO_FATAL_FAILURE(edit_both_sides_and_link_a_folder());

  Outcome outcome = pass({"--json", "--dry-run"});
  json line = json::parse(outcome.out);
  EXPECT_EQ(line["dry_run"], true);
  EXPECT_EQ(line["counts"]["conflicts"], 1);
  // The conflict's two copies, and the push that only the real run finds
  // blocked by the link.
  EXPECT_EQ(line["counts"]["changes"], 3);
  // The copy is null because a dry run makes none and so has no file to name.
  EXPECT_EQ(line["conflicts"], json::parse(R"([{"path": "shared.txt", "copy": null}])"));
  EXPECT_EQ(read_text(offline_ / "shared.txt"), "edited offline");
}

TEST_F(BrenvoSyncCommand, JsonCarriesANameThatIsNotUtf8AsValidJson) {
  write_text(server_ / "caf\xe9 menu.txt", "latin-1 name");
  Outcome outcome = pass({"--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  json line = json::parse(outcome.out);  // throws on bytes that are not UTF-8
  // The byte E9 is no valid UTF-8 before a space, so the JSON holds U+FFFD in its place, written
  // here as EF BF BD. The printed path can therefore differ from the name on disk, which must keep
  // its original byte, as the next check shows.
  EXPECT_EQ(line["actions"][0]["path"], "caf\xef\xbf\xbd menu.txt");
  EXPECT_TRUE(fs::exists(offline_ / "caf\xe9 menu.txt"));
}

TEST_F(BrenvoSyncCommand, WatchingWithJsonPrintsALineForEachPassThatDidSomething) {
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "--dry-run" : "real");
    fs::remove_all(offline_);
    fs::remove_all(state_.parent_path());
    fs::create_directories(state_.parent_path());
    write_text(server_ / "a.txt", "a");
    fs::remove(root_ / "out");  // the last run's lines are not this one's
    std::vector<std::string> extra = {"--json", "--watch", "1"};
    if (dry_run) extra.push_back("--dry-run");
    PassProcess watching(root_, pass_args(extra), "never-met");
    // Two lines from a dry run, which plans the pull again each pass; one
    // from a real run, whose second pass has nothing to say.
    ASSERT_TRUE(eventually([&] {
      // Two lines are a lower bound for the dry run, which may print another before the signal
      // arrives. That is why the exact number of lines is checked for the real run only.
      std::string out = read_text(root_ / "out");
      return std::count(out.begin(), out.end(), '\n') >= (dry_run ? 2 : 1);
    }));
    watching.signal(SIGTERM);
    int status = watching.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    std::istringstream out(read_text(root_ / "out"));
    int lines = 0;
    for (std::string text; std::getline(out, text); ++lines) {
      json line = json::parse(text);
      EXPECT_EQ(line["dry_run"], dry_run);
      EXPECT_EQ(line["actions"], json::parse(R"([{"action": "pull", "path": "a.txt"}])"));
      EXPECT_EQ(line["counts"]["changes"], 1);
    }
    if (!dry_run) {
      EXPECT_EQ(lines, 1);
    }
    EXPECT_EQ(fs::exists(offline_ / "a.txt"), !dry_run);
    EXPECT_EQ(fs::exists(state_), !dry_run);
  }
}

TEST_F(BrenvoSyncCommand, AQuickPassUploadsOfflineChangesAndLeavesTheServersToAFullPass) {
  write_text(server_ / "a.txt", "a");
  write_text(server_ / "b.txt", "b");
  ASSERT_EQ(pass().status, 0);
  write_text(offline_ / "a.txt", "edited offline");
  fs::remove(offline_ / "b.txt");
  write_text(server_ / "new on the server.txt", "n");
  Outcome quick = pass({"--quick", "-v"});
  EXPECT_EQ(quick.status, 0) << quick.err;
  // The quick pass must not mention the new file on the server, but it does act on both offline
  // changes, the edit and the deletion.
  EXPECT_EQ(quick.out, "push a.txt\ntrash b.txt\n2 changes, 0 failed, 0 conflicts (quick pass)\n");
  EXPECT_EQ(read_text(server_ / "a.txt"), "edited offline");
  EXPECT_FALSE(fs::exists(server_ / "b.txt"));
  EXPECT_FALSE(fs::exists(offline_ / "new on the server.txt"));
  Outcome full = pass({"-v"});
  // Only the new file is left, so the quick pass also saved its push and its deletion for the full
  // pass to build on.
  EXPECT_EQ(full.out, "pull new on the server.txt\n1 changes, 0 failed, 0 conflicts\n");
}

#ifdef BRENVO_FUSE_DRIVE_PATH
/// The threads of this process's children whose request waits for a FUSE
/// drive's answer.
int children_waiting_for_fuse() {
  int waiting = 0;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    std::ifstream stat(process.path() / "stat");
    std::string line;
    // The second field of a stat line is the command's name in parentheses, which may itself
    // contain blanks or a closing parenthesis. Searching for the last one and skipping two
    // characters leads to the state, followed by the parent's id. Entries of /proc that are no
    // processes have no such file and are skipped here.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent != ::getpid()) continue;
    for (const auto& task : fs::directory_iterator(process.path() / "task", error)) {
      // wchan names the kernel function in which a thread sleeps, and request_wait_answer is the
      // one where a FUSE request waits for its reply. Each thread is looked at by itself, since
      // the one that does the copying need not be the main one.
      std::ifstream file(task.path() / "wchan");
      std::string wchan;
      if (std::getline(file, wchan) && wchan == "request_wait_answer") ++waiting;
    }
  }
  return waiting;
}

/// The JSON objects of a watch's standard output, one a line.
std::vector<json> json_lines(const fs::path& out) {
  std::vector<json> objects;
  std::istringstream text(read_text(out));
  for (std::string line; std::getline(text, line);) objects.push_back(json::parse(line));
  return objects;
}

// On a far drive a full pass lists the whole server tree; the passes of a
// watch between two full ones are quick, and carry an offline edit up.
TEST_F(BrenvoSyncCommand, WatchingAFarDriveUploadsAnOfflineEditBeforeTheNextFullPass) {
  if (!brenvo::stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  for (const char* rel : {"a/x/1.txt", "b/y/2.txt", "c/z/3.txt"}) write_text(server_ / rel, rel);
  fs::path drive = root_ / "drive";
  fs::create_directories(drive);
  // Each listing and open waits as long as this: a full pass, which lists
  // the three levels of folders and opens each file it pulls, takes well
  // over a second, so the next full pass is ten seconds or more away.
  brenvo::stand_in::FuseMount mount(BRENVO_FUSE_DRIVE_PATH, server_.string(), drive.string(),
                                    {.delay = std::chrono::milliseconds(300)});
  // There is no --no-require-mount here: the FUSE mount has to satisfy the check for a mounted
  // drive. With a settle time of 0 the offline edit may be uploaded by the very next pass.
  PassProcess watching(root_,
                       {"--state", state_.string(), "--json", "-v", "--watch", "1",
                        "--settle-seconds", "0", drive.string(), offline_.string()},
                       "never-met");
  auto lines = [&] { return json_lines(root_ / "out"); };
  ASSERT_TRUE(eventually([&] { return !lines().empty(); })) << read_text(root_ / "err");
  ASSERT_EQ(lines()[0]["quick"], false);
  ASSERT_EQ(lines()[0]["counts"]["changes"], 3);
  write_text(offline_ / "b/y/2.txt", "edited offline");
  size_t pushed = 0;
  ASSERT_TRUE(eventually([&] {
    std::vector<json> seen = lines();
    // Index 0 is the first full pass, so the search begins at 1. The assignment keeps the index
    // found for the loop further down, and as that index is never 0 the comparison is true.
    for (size_t i = 1; i < seen.size(); ++i)
      if (seen[i]["actions"] == json::parse(R"([{"action": "push", "path": "b/y/2.txt"}])"))
        return (pushed = i) != 0;
    return false;
  })) << read_text(root_ / "out")
      << read_text(root_ / "err");
  watching.signal(SIGTERM);
  watching.wait();
  std::vector<json> seen = lines();
  // Checks every line from the second up to the push. If a full pass had come in between, the
  // upload would prove nothing about the quick ones.
  for (size_t i = 1; i <= pushed; ++i) EXPECT_EQ(seen[i]["quick"], true) << seen[i].dump();
  EXPECT_EQ(read_text(server_ / "b/y/2.txt"), "edited offline");
  EXPECT_EQ(saved_paths().size(), 3u);
}

// A full pass held by a drive that stops answering lasts as long as the
// drive is gone. That wait is no work of listing the server: once the drive
// answers, the next pass is full at once, and brings the server's news.
TEST_F(BrenvoSyncCommand, AfterTheDriveHungTheNextPassIsFullAtOnce) {
  if (!brenvo::stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  for (const char* rel : {"a/x/1.txt", "b/y/2.txt", "c/z/3.txt"}) write_text(server_ / rel, rel);
  fs::path drive = root_ / "drive";
  fs::create_directories(drive);
  brenvo::stand_in::FuseMount mount(
      BRENVO_FUSE_DRIVE_PATH, server_.string(), drive.string(),
      {.delay = std::chrono::milliseconds(100), .stop_file = (root_ / "drive.stop").string()});
  // Held at its first pull, the first pass (a full one) has listed the
  // server; the drive stops answering before the pull reads the server file.
  PassProcess watching(root_,
                       {"--state", state_.string(), "--json", "-v", "--watch", "1",
                        "--settle-seconds", "0", drive.string(), offline_.string()},
                       "b/y");
  ASSERT_TRUE(watching.held()) << read_text(root_ / "err");
  // The drive has to fall silent before the release; otherwise the pull might read its file while
  // requests are still answered.
  mount.stop_answering();
  watching.release();
  // Waits until a thread of the command is really stuck in a request. Without this, the long sleep
  // below might measure a pass that had not yet reached the drive.
  ASSERT_TRUE(eventually([&] { return children_waiting_for_fuse() > 0; }));
  // Far longer than a full pass of this tree takes: ten times it would keep
  // the next full pass away for minutes.
  constexpr auto kHang = std::chrono::seconds(30);
  std::this_thread::sleep_for(kHang);
  EXPECT_EQ(read_text(root_ / "out"), "") << "the pass still waits";
  mount.answer_again();

  auto lines = [&] { return json_lines(root_ / "out"); };
  ASSERT_TRUE(eventually([&] { return !lines().empty(); })) << read_text(root_ / "err");
  ASSERT_EQ(lines()[0]["quick"], false);
  ASSERT_EQ(lines()[0]["counts"]["changes"], 3) << "the held pass ended its work";
  write_text(server_ / "d/new on the server.txt", "news");
  const json pulled = json::parse(R"([{"action": "pull", "path": "d/new on the server.txt"}])");
  EXPECT_TRUE(eventually([&] {
    std::vector<json> seen = lines();
    return std::any_of(seen.begin(), seen.end(),
                       [&](const json& l) { return l["actions"] == pulled; });
  })) << read_text(root_ / "out")
      << read_text(root_ / "err");
  // Finding the new file is not enough, since a later full pass could also have brought it. The
  // second line printed has to belong to a full pass.
  EXPECT_EQ(lines().at(1)["quick"], false) << "the pass after the hang lists the server";
  watching.signal(SIGTERM);
  watching.wait();
}
#endif

}  // namespace

TEST_F(BrenvoSyncCommand, HoldsTooManyDeletionsUntilMaxDeleteAllowsThem) {
  for (int i = 0; i < 3; ++i) write_text(server_ / "old" / std::to_string(i), "o");
  for (int i = 0; i < 2; ++i) write_text(server_ / "gone" / std::to_string(i), "g");
  ASSERT_EQ(pass().status, 0);
  fs::remove_all(offline_ / "old");
  fs::remove_all(server_ / "gone");
  write_text(offline_ / "new.txt", "new");

  // Each side's deletions are measured against the limit separately. The three made offline exceed
  // 2 and are held, while the two made on the server are within it and carried out. Together with
  // the push that gives three changes.
  Outcome held = pass({"--max-delete", "2"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "3 changes, 0 failed, 0 conflicts\n");  // the push and the two deletions
  EXPECT_EQ(held.err,
            "brenvo-sync: held: 3 files deleted offline would be moved to the server trash\n"
            "brenvo-sync: to carry them out, run again with --max-delete 3; until then both "
            "copies stay\n");
  EXPECT_EQ(contents_below(server_ / "old").size(), 3u);
  EXPECT_EQ(read_text(server_ / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(offline_ / "gone"));

  // A held deletion stays undecided and is reported again by every pass until it is allowed. The
  // side listed is the one where the file was deleted, not the one that would lose its copy.
  Outcome as_json = pass({"--max-delete", "2", "--json"});
  EXPECT_EQ(as_json.status, 1);
  json object = json::parse(as_json.out);
  std::set<std::pair<std::string, std::string>> listed;
  for (const json& deletion : object["held_deletions"])
    listed.emplace(deletion["path"].get<std::string>(), deletion["side"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::pair<std::string, std::string>>{
                        {"old/0", "offline"}, {"old/1", "offline"}, {"old/2", "offline"}}));

  fs::remove(server_ / "new.txt");
  // With a limit of 0 even one deletion is held, so both directions are now reported, each with
  // its own count and with the right form for a single file.
  Outcome both = pass({"--max-delete", "0"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("held: 3 files deleted offline would be moved to the server trash\n"
                          "brenvo-sync: held: 1 file deleted on the server would be removed "
                          "from the offline folder\n"),
            std::string::npos)
      << both.err;
  EXPECT_TRUE(fs::exists(offline_ / "new.txt"));

  // Three is enough for both sides, because the three deletions and the one are not added
  // together.
  Outcome allowed = pass({"--max-delete", "3", "-v"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.err, "");
  EXPECT_TRUE(contents_below(server_ / "old").empty());  // nothing prunes the server
  EXPECT_FALSE(fs::exists(offline_ / "new.txt"));
  EXPECT_EQ(pass().status, 0);
}

// Without a named --max-delete, most of a tree gone is held although it is
// far below the count; naming a --max-delete is the user's word on it.
TEST_F(BrenvoSyncCommand, HoldsMostOfTheSyncedFilesGoneUntilMaxDeleteIsNamed) {
  for (int i = 0; i < 10; ++i) write_text(server_ / "f" / std::to_string(i), "f");
  ASSERT_EQ(pass().status, 0);
  for (int i = 0; i < 9; ++i) fs::remove(server_ / "f" / std::to_string(i));

  Outcome held = pass();
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.err,
            "brenvo-sync: held: 9 files deleted on the server would be removed from the offline "
            "folder\n"
            "brenvo-sync: to carry them out, run again with --max-delete 9; until then both "
            "copies stay\n");
  EXPECT_EQ(contents_below(offline_ / "f").size(), 10u);

  // The limit named equals the number of deletions, so a count that just reaches the limit is
  // allowed, and the share of the tree that is gone no longer matters.
  Outcome allowed = pass({"--max-delete", "9"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "9 changes, 0 failed, 0 conflicts\n");
  EXPECT_EQ(contents_below(offline_ / "f").size(), 1u);
}

namespace {

/// The rows that a terminal shows after it was sent `bytes`: a carriage
/// return goes back to the start of the row, a line feed ends the row, and
/// blanks at the end of a row are not seen.
std::vector<std::string> terminal_rows(const std::string& bytes) {
  std::vector<std::string> rows;
  // The row holds code points and not bytes, so the ellipsis of the progress line takes one column
  // instead of three. Every code point is treated as one column wide.
  std::u32string row;
  size_t column = 0;
  auto end_row = [&] {
    while (!row.empty() && row.back() == U' ') row.pop_back();
    std::string text;
    for (char32_t cp : row) brenvo::append_utf8(text, cp);
    rows.push_back(text);
    row.clear();
    column = 0;
  };
  char32_t cp;
  for (size_t i = 0, n; i < bytes.size(); i += n) {
    // A return of 0 is raised to 1, so that bytes which form no valid sequence still move the loop
    // forward.
    n = std::max<size_t>(brenvo::utf8_sequence(bytes, i, cp), 1);
    if (cp == U'\r') {
      // Going back to the start erases nothing: "abc", a carriage return and "x" leave "xbc" on
      // the row. A progress line that was not fully blanked out therefore shows up as leftover
      // characters.
      column = 0;
    } else if (cp == U'\n') {
      end_row();
    } else {
      if (column < row.size())
        row[column] = cp;
      else
        row.push_back(cp);
      ++column;
    }
  }
  // Output that does not end in a line feed still gives a last row, and if that row holds only
  // blanks it is an empty string.
  if (!row.empty()) end_row();
  return rows;
}

/// Everything written to the terminal whose other end is `master` by
/// processes that have all ended.
std::string drain(int master) {
  // The caller must have closed its own copy of the slave end and waited for the child. As long as
  // anyone holds that end open, read would block instead of reporting the end.
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // EIO: no process holds the terminal any more
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

TEST_F(BrenvoSyncCommand, ProgressIsOneLineOfATerminalClearedBeforeEveryOtherLine) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "into files");
    fs::remove_all(offline_);
    fs::remove_all(state_.parent_path());
    fs::create_directories(state_.parent_path());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(server_ / name, "12345");
    int master = -1, slave = -1;
    if (terminal) {
      // The child is given the slave end only. The master is marked close-on-exec on the next
      // line, so the child does not keep a copy of it.
      ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    int status;
    {
      // The pass stands still once the copy of b.txt has begun, until the
      // progress is due; what follows it is then reported.
      PassProcess held(root_, pass_args({"-v", "--progress"}), temporary_copy_pattern("b.txt"),
                       slave);
      // The child has its own copy by now. Keeping this one open would make drain() wait forever
      // after the child has ended.
      if (slave >= 0) ::close(slave);
      ASSERT_TRUE(held.held());
      std::this_thread::sleep_for(std::chrono::milliseconds(brenvo::PROGRESS_DELAY_MS + 100));
      held.release();
      status = held.wait();
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> lines = {"pull a.txt", "pull b.txt", "pull c.txt",
                                            "3 changes, 0 failed, 0 conflicts"};
    if (terminal) {
      std::string bytes = drain(master);
      ::close(master);
      // Three files of 5 bytes make the 15.0 B of the pattern. How many are done when the line
      // appears depends on timing, so any number from 0 to 3 is accepted.
      EXPECT_TRUE(std::regex_search(
          bytes, std::regex("\rSyncing [0-3] of 3 files \\([0-9.]+ B of 15\\.0 B\\)…")))
          << bytes;
      // Taken away before each line that follows it, and at the end.
      EXPECT_EQ(terminal_rows(bytes), lines) << bytes;
    } else {
      // In the second round no terminal is passed and the output goes to files. Progress must then
      // stay silent although --progress was given, so no carriage return may appear either.
      EXPECT_EQ(read_text(root_ / "err"), "");
      std::string out = read_text(root_ / "out");
      EXPECT_EQ(terminal_rows(out), lines) << out;
      EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    }
  }
}

/// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file deleted offline goes to the server trash, is listed there, and a
// restore brings it back to both sides; a file standing at its path by then
// stays, and the restored one comes back beside it.
TEST_F(BrenvoSyncCommand, ListsTheServerTrashAndRestoresBesideAFileThatStandsThere) {
  write_text(server_ / "Docs" / "a.txt", "first version");
  ASSERT_EQ(pass().status, 0);
  fs::remove(offline_ / "Docs" / "a.txt");
  ASSERT_EQ(pass().status, 0);
  ASSERT_FALSE(fs::exists(server_ / "Docs" / "a.txt"));

  Outcome listed = run({"--no-require-mount", "--list-trash", server_.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  // The fields are separated by tabs: the time of deletion, the size, the original path and the
  // item's name in the trash. "first version" is 13 bytes long. The last field is captured because
  // it is what --restore is given later.
  std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\t13\tDocs/a\.txt\t(.+/Docs/a\.txt))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, line)) << lines[0];
  const std::string item = match[2];
  EXPECT_EQ(lines[1], "1 file, 13 bytes in the trash");

  Outcome as_json = run({"--no-require-mount", "--list-trash", "--json", server_.string()});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  json object = json::parse(as_json.out);
  EXPECT_EQ(object["path"], "Docs/a.txt");
  EXPECT_EQ(object["item"], item);
  EXPECT_EQ(object["size"], 13);
  // The JSON time differs from the printed one: it has a T between date and time and ends with the
  // offset from UTC.
  EXPECT_TRUE(std::regex_match(object["deleted"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")))
      << object["deleted"];

  // Meanwhile a new file took the path, on the server.
  write_text(server_ / "Docs" / "a.txt", "the new file");
  Outcome restored = run({"--no-require-mount", "--restore", server_.string(), item});
  EXPECT_EQ(restored.status, 0) << restored.err;
  std::smatch beside;
  // The item's name becomes part of a regular expression, so its dots and parentheses are escaped
  // first, for example a.txt to a\.txt. The name chosen for the restored file holds a part that
  // can't be foreseen and is captured for the checks that follow.
  ASSERT_TRUE(std::regex_match(
      restored.out, beside,
      std::regex(
          "restored " + std::regex_replace(item, std::regex(R"([.()])"), R"(\$&)") +
          R"( as (Docs/a \(offline edit [^)]+\)\.txt), beside the file that stands at its path\n)")))
      << restored.out;
  EXPECT_EQ(read_text(server_ / "Docs" / "a.txt"), "the new file");
  EXPECT_EQ(read_text(server_ / std::string(beside[1])), "first version");
  // The restore moves the item out of the trash and does not copy it, so the listing is empty
  // afterwards.
  EXPECT_EQ(run({"--no-require-mount", "--list-trash", server_.string()}).out,
            "0 files, 0 bytes in the trash\n");

  // The next pass brings both to the offline folder.
  ASSERT_EQ(pass().status, 0);
  EXPECT_EQ(read_text(offline_ / "Docs" / "a.txt"), "the new file");
  EXPECT_EQ(read_text(offline_ / std::string(beside[1])), "first version");

  // Restored by its path as it was, the newest version comes back there.
  fs::remove(offline_ / "Docs" / "a.txt");
  ASSERT_EQ(pass().status, 0);
  restored =
      run({"--no-require-mount", "--restore", server_.string(), "Docs/a.txt", "nowhere.txt"});
  // One of the two paths is unknown, so the status is 1, yet the other is restored all the same. A
  // wrong name does not undo or prevent the rest.
  EXPECT_EQ(restored.status, 1);
  EXPECT_TRUE(restored.out.starts_with("restored ")) << restored.out;
  EXPECT_TRUE(restored.out.ends_with(" to Docs/a.txt\n")) << restored.out;
  EXPECT_EQ(restored.err, "brenvo-sync: nowhere.txt: not in the trash\n");
  EXPECT_EQ(read_text(server_ / "Docs" / "a.txt"), "the new file");
}

// Two computers restore one file at the same moment: exactly one of them
// puts it back, the other says that it is no longer in the trash.
TEST_F(BrenvoSyncCommand, OfTwoRestoresOfOneFileAtOnceExactlyOneWins) {
  // Which command gets there first is up to the scheduler. Ten rounds, each with a file of its
  // own, give the two a better chance of really colliding.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string stamp = "2024-01-02 03.04.05";
    const std::string rel = "r" + std::to_string(round) + ".txt";
    // The file is put straight into the trash below a folder named after a time, so no pass is
    // needed to get it there.
    write_text(server_ / ".brenvo-trash" / stamp / rel, "deleted " + rel);
    std::vector<std::string> commands;
    for (int which = 0; which < 2; ++which)
      commands.push_back(std::string(BRENVO_SYNC_BINARY) + " --no-require-mount --restore '" +
                         server_.string() + "' '" + stamp + "/" + rel + "' >" +
                         (root_ / ("out" + std::to_string(which))).string() + " 2>&1");
    // Both start together from one shell, as two computers' commands would.
    std::string both = "(" + commands[0] + "; echo $? >" + (root_ / "status0").string() + ") & (" +
                       commands[1] + "; echo $? >" + (root_ / "status1").string() + ") & wait";
    // The shell ends with wait, which returns 0 whatever the two commands return. Their own
    // results are therefore written to the two status files.
    ASSERT_EQ(std::system(both.c_str()), 0);
    // A multiset compares the results without regard to order, since either command may win. The
    // line feeds come from echo.
    std::multiset<std::string> statuses = {read_text(root_ / "status0"),
                                           read_text(root_ / "status1")};
    EXPECT_EQ(statuses, (std::multiset<std::string>{"0\n", "1\n"}))
        << read_text(root_ / "out0") << read_text(root_ / "out1");
    EXPECT_EQ(read_text(server_ / rel), "deleted " + rel);
  }
  // Each file is back once, and nothing else is left.
  std::map<std::string, std::string> left = contents_below(server_);
  // The listing includes the trash folder, so exactly ten files means that no item stayed there
  // and that no round left a second copy.
  EXPECT_EQ(left.size(), 10u);
  for (const auto& [path, bytes] : left) EXPECT_EQ(bytes, "deleted " + path);
}

TEST_F(BrenvoSyncCommand, TheTrashCommandsRefuseBadUsageAndAPlainFolder) {
  // The text SERVER stands for the fixture's server folder, whose path is not known when this
  // static table is set up. The loop fills it in on a copy of the arguments.
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--list-trash", "--no-require-mount", "a", "b"},
       64,
       "--list-trash expects REMOTE_DIR alone"},
      {{"--restore", "--no-require-mount", "a"},
       64,
       "--restore expects REMOTE_DIR and at least one PATH"},
      {{"--restore", "--list-trash", "a", "b"}, 64, "exclude each other"},
      {{"--list-trash", "SERVER"}, 2, "isn't mounted"},
      {{"--list-trash", "--no-require-mount", "/nonexistent/x"},
       2,
       "REMOTE_DIR is not a directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
      if (arg == "SERVER") arg = server_.string();
    Outcome outcome = run(args);
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    // Even --list-trash, whose result goes to standard output, must print nothing there when it is
    // refused.
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
