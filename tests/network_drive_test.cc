// The pass over a far drive that behaves as an NFS client does: it answers
// status reads and listings from a cache, hands out stale handles, keeps
// open files that were removed under hidden names, and fails requests when
// the server or the network falters. The drive's backing folder is another
// computer's way to the same server. The tests need root and /dev/fuse, and
// skip without them.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"
#include "tests/stand_ins/fuse_mount.h"

namespace brenvo::test {
namespace {

using namespace std::chrono_literals;

class NetworkDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    make_dirs(backing());
    make_dirs(offline());
    make_dirs(mount_point());
    // A cache longer than any test, expired only on the test's word; and
    // renames as NFS has them, with neither an exclusive rename nor a swap.
    drive_ = std::make_unique<stand_in::FuseMount>(
        BRENVO_FUSE_DRIVE_PATH, backing(), mount_point(),
        stand_in::FuseDriveOptions{.delay = 1ms,
                                   .plain_rename = true,
                                   .cache = 600s,
                                   .silly_names = stand_in::FuseDriveOptions::SillyNames::kLinux});
    engine_ = std::make_unique<SyncEngine>(SyncOptions{.remote_root = mount_point(),
                                                       .cache_dir = offline(),
                                                       .state_file = state_file(),
                                                       .require_mount = false});
  }
  void TearDown() override {
    engine_.reset();
    if (drive_) drive_->unmount();
  }

  /// The server as another computer writes it: straight, past this
  /// computer's client and its cache.
  std::string backing() const { return tmp_ / "server"; }
  std::string mount_point() const { return tmp_ / "drive"; }
  std::string offline() const { return tmp_ / "offline"; }
  std::string state_file() const { return tmp_ / "state.json"; }
  std::string srv(std::string_view rel) const { return join(backing(), rel); }
  std::string off(std::string_view rel) const { return join(offline(), rel); }
  std::string on_drive(std::string_view rel) const { return join(mount_point(), rel); }

  PassReport sync() { return engine_->sync(); }

  /// The versions in the server trash.
  std::vector<std::string> trashed() const {
    std::vector<std::string> out;
    const std::string trash = srv(TRASH_DIR);
    if (!is_dir(trash)) return out;
    for (const std::string& rel : files_below(trash)) out.push_back(read_file(join(trash, rel)));
    return out;
  }

  /// Every version of every file on the server, the trash too.
  std::multiset<std::string> server_versions() const {
    std::multiset<std::string> out;
    for (const std::string& rel : files_below(backing())) out.insert(read_file(srv(rel)));
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<stand_in::FuseMount> drive_;
  std::unique_ptr<SyncEngine> engine_;
  const int64_t old_ = now_ns() - 10 * kDay;
};

TEST_F(NetworkDriveTest, AStaleStatusNeverLosesAnotherComputersVersion) {
  // This computer's user edits or deletes the file offline; meanwhile another
  // computer writes a new version to the server, which this computer's
  // client still has the old status of.
  static const struct {
    const char* user;
    bool edits;  ///< else deletes
  } cases[] = {{"edit", true}, {"delete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string rel = std::string(c.user) + ".txt";
    write_file(srv(rel), "the synced version", old_);
    drive_->expire_cache();
    ASSERT_EQ(sync().changes, 1);
    ASSERT_EQ(read_file(off(rel)), "the synced version");

    write_file(srv(rel), "another computer's version", old_ + kDay);
    if (c.edits)
      write_file(off(rel), "this computer's edit", old_ + 2 * kDay);
    else
      ASSERT_EQ(::unlink(off(rel).c_str()), 0);

    PassReport report = sync();
    EXPECT_EQ(read_file(srv(rel)), "another computer's version") << "replaced or trashed";
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(report.failures.size(), 1u) << ::testing::PrintToString(report.errors);
    EXPECT_TRUE(report.failures[0].changed) << report.failures[0].text();

    // Once the client's cache expires, the pass sees the server's version.
    drive_->expire_cache();
    report = sync();
    EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
    EXPECT_EQ(read_file(off(rel)), "another computer's version");
    EXPECT_EQ(read_file(srv(rel)), "another computer's version");
    std::multiset<std::string> expected = {"another computer's version"};
    if (c.edits) expected.insert("this computer's edit");  // in a conflict copy
    std::multiset<std::string> versions = server_versions();
    for (const std::string& version : expected) EXPECT_EQ(versions.count(version), 1u) << version;
    for (const std::string& file : files_below(backing())) ::unlink(srv(file).c_str());
    for (const std::string& file : files_below(offline())) ::unlink(off(file).c_str());
    drive_->expire_cache();
    sync();  // forgets both
  }
}

TEST_F(NetworkDriveTest, AStaleHandleIsAChangeThatALaterPassSyncs) {
  static const struct {
    const char* request;
    const char* path;
  } cases[] = {
      {"open", "/docs/a.txt"},  // pulling it
      {"read", "/docs/a.txt"},  // while it is held open
      {"opendir", "/docs"},     // its folder, replaced while listed
  };
  write_file(srv("docs/b.txt"), "b", old_);
  ASSERT_EQ(sync().changes, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + c.path);
    write_file(srv("docs/a.txt"), std::string("new on the server, ") + c.request, old_);
    drive_->expire_cache();
    const bool listing = std::string(c.request) == "opendir";
    // A stale listing is listed again, once: that attempt fails too here.
    drive_->fail_requests(
        {{.error = ESTALE, .request = c.request, .path = c.path, .times = listing ? 1 : -1}});
    PassReport report = sync();
    drive_->fail_requests({});
    if (listing) {
      EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
      EXPECT_EQ(read_file(off("docs/a.txt")), "new on the server, opendir");
    } else {
      ASSERT_EQ(report.failures.size(), 1u) << ::testing::PrintToString(report.errors);
      EXPECT_EQ(report.failures[0].rel, "docs/a.txt");
      EXPECT_TRUE(report.failures[0].changed) << report.failures[0].text();
      EXPECT_EQ(report.errors[0], "docs/a.txt: Changed while syncing, will retry");
      EXPECT_FALSE(exists(off("docs/a.txt")));
      sync();
    }
    EXPECT_EQ(read_file(off("docs/a.txt")), std::string("new on the server, ") + c.request);
    EXPECT_EQ(read_file(off("docs/b.txt")), "b");
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(::unlink(srv("docs/a.txt").c_str()), 0);
    drive_->expire_cache();
    sync();
  }
}

TEST_F(NetworkDriveTest, ASourceSavedOverWhileItIsPulledIsNeitherPlacedNorRecorded) {
  // Another computer saves a longer version in place while this computer
  // copies the file, whose old size and time this computer's client keeps:
  // the copy holds the start of one version and the rest of the other.
  const std::string before(3 << 20, 'a'), after(4 << 20, 'b');
  write_file(srv("film.mov"), before, old_);
  drive_->expire_cache();
  bool saved_over = false;
  // Each reading of the clock a minute on: the progress of the copy is
  // told after its first piece.
  engine_->progress_clock = [minutes = std::make_shared<int>(0)] {
    return std::chrono::steady_clock::time_point(std::chrono::minutes(++*minutes));
  };
  engine_->on_progress = [&](const ProgressFigures& figures) {
    if (saved_over || figures.bytes_done == 0) return;
    saved_over = true;
    write_file(srv("film.mov"), after, old_ + kDay);
  };

  PassReport report = sync();
  ASSERT_TRUE(saved_over);
  ASSERT_EQ(report.failures.size(), 1u) << ::testing::PrintToString(report.errors);
  EXPECT_EQ(report.errors[0], "film.mov: Changed while syncing, will retry");
  EXPECT_TRUE(report.failures[0].changed);
  EXPECT_FALSE(exists(off("film.mov"))) << "a torn copy was placed";
  EXPECT_TRUE(files_below(offline()).empty());
  EXPECT_EQ(read_file(state_file()).find("film.mov"), std::string::npos) << "a torn copy recorded";

  // Once the client's cache expires, the pass pulls the whole new version.
  engine_->on_progress = nullptr;
  drive_->expire_cache();
  report = sync();
  EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
  EXPECT_TRUE(read_file(off("film.mov")) == after) << "not the whole new version";
}

TEST_F(NetworkDriveTest, AFileMissingFromAKeptListingKeepsItsOfflineCopy) {
  write_file(srv("docs/a.txt"), "the synced version", old_);
  write_file(srv("docs/b.txt"), "another file", old_);
  ASSERT_EQ(sync().changes, 2);
  // Another computer removes the file and puts a new version in place;
  // this computer's client lists the folder in between, and keeps that.
  ASSERT_EQ(::unlink(srv("docs/a.txt").c_str()), 0);
  drive_->expire_cache();
  ASSERT_EQ(list_dir(on_drive("docs")), std::vector<std::string>{"b.txt"});
  write_file(srv("docs/a.txt"), "another computer's version", old_ + kDay);

  PassReport report = sync();
  ASSERT_EQ(report.failures.size(), 1u) << ::testing::PrintToString(report.errors);
  EXPECT_EQ(report.errors[0], "docs/a.txt: Changed while syncing, will retry");
  EXPECT_EQ(read_file(off("docs/a.txt")), "the synced version");

  // Once the client's cache expires, the new version comes down.
  drive_->expire_cache();
  report = sync();
  EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
  EXPECT_EQ(read_file(off("docs/a.txt")), "another computer's version");
  EXPECT_TRUE(trashed().empty());
}

TEST_F(NetworkDriveTest, TheTrashAsksTheServerBeforeItMovesAFile) {
  write_file(srv("notes.txt"), "the synced version", old_);
  drive_->expire_cache();
  ASSERT_EQ(sync().changes, 1);
  // Another computer saves a version that this computer's client does not
  // know of, while this computer's user deletes the file.
  write_file(srv("notes.txt"), "another computer's version", old_ + kDay);
  ASSERT_EQ(::unlink(off("notes.txt").c_str()), 0);
  // A pass that moved the file to the trash now could not put it back, as
  // a pass cut off right after the move could not.
  drive_->fail_requests({{.error = EIO, .request = "link"}});
  PassReport report = sync();
  drive_->fail_requests({});

  EXPECT_TRUE(trashed().empty());
  EXPECT_EQ(read_file(srv("notes.txt")), "another computer's version");
  ASSERT_EQ(report.failures.size(), 1u) << ::testing::PrintToString(report.errors);
  EXPECT_TRUE(report.failures[0].changed) << report.failures[0].text();
}

TEST_F(NetworkDriveTest, ADriveThatTakesNoSecondLinkStillTakesReplacements) {
  write_file(srv("a.txt"), "the synced version", old_);
  drive_->expire_cache();
  ASSERT_EQ(sync().changes, 1);
  write_file(off("a.txt"), "edited offline", old_ + kDay);
  drive_->fail_requests({{.error = EPERM, .request = "link"}});
  PassReport report = sync();
  drive_->fail_requests({});

  EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
  EXPECT_EQ(read_file(srv("a.txt")), "edited offline");
  EXPECT_EQ(files_below(backing()), std::vector<std::string>{"a.txt"});
}

TEST_F(NetworkDriveTest, AnOpenFileRemovedOnTheServerIsNeitherPulledNorTrashed) {
  write_file(srv("held.txt"), "held by a program here", old_);
  write_file(srv(".nfsrc"), "a user's file of a like name", old_);
  ASSERT_EQ(sync().changes, 2);
  ASSERT_EQ(read_file(off(".nfsrc")), "a user's file of a like name");

  // A program on this computer holds the file open while another removes it
  // through the drive: the client keeps it under a hidden name.
  {
    UniqueFd held(::open(on_drive("held.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::unlink(on_drive("held.txt").c_str()), 0);
    std::vector<std::string> names = files_below(backing());
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    const std::string hidden = names[0] == ".nfsrc" ? names[1] : names[0];
    ASSERT_TRUE(nfs_hidden_name(hidden)) << hidden;
    // A stamp of now would wait for the settle time; the pass must leave
    // the name alone whatever its age.
    set_times(srv(hidden), std::nullopt, old_);

    PassReport report = sync();
    EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
    EXPECT_EQ(files_below(offline()), std::vector<std::string>{".nfsrc"});
    EXPECT_TRUE(trashed().empty());
    EXPECT_EQ(engine_->pending_changes(), 0);
  }
  // Closed, it goes; nothing is left to do.
  drive_->expire_cache();
  EXPECT_EQ(sync().changes, 0);
  EXPECT_EQ(files_below(offline()), std::vector<std::string>{".nfsrc"});
  EXPECT_TRUE(trashed().empty());
}

/// The failures of a server or network that falters, and what they say.
const struct Trouble {
  int error;
  const char* path_line;  ///< a failed path's, after "rel: "
  const char* words;      ///< within a pass's refusal
} kTroubles[] = {
    {EIO, "Input/output error", "input/output error"},
    {ETIMEDOUT, "The server didn't answer in time", "the server didn't answer in time"},
    {ENOTCONN, "The connection to the server was lost", "the connection to the server was lost"},
};

TEST_F(NetworkDriveTest, ADriveInTroubleFailsOnePathOrStopsThePass) {
  for (const Trouble& trouble : kTroubles) {
    const int error = trouble.error;
    SCOPED_TRACE(std::strerror(error));
    for (const char* rel : {"a.txt", "b.txt", "c.txt"})
      write_file(srv(rel), std::string("server ") + rel, old_);
    drive_->expire_cache();

    // One request: that path fails in plain words, the others sync.
    drive_->fail_requests({{.error = error, .request = "open", .path = "/b.txt", .times = 1}});
    PassReport report = sync();
    EXPECT_EQ(report.changes, 2);
    ASSERT_EQ(report.failures.size(), 1u) << ::testing::PrintToString(report.errors);
    EXPECT_EQ(report.errors[0], std::string("b.txt: ") + trouble.path_line);
    EXPECT_FALSE(report.failures[0].changed);
    EXPECT_EQ(sync().changes, 1);
    EXPECT_EQ(read_file(off("b.txt")), "server b.txt");

    // Every request: the pass stops at the first failure, before it acts on
    // another path, and leaves the offline folder and the state as they were.
    for (const char* rel : {"a.txt", "b.txt", "c.txt"})
      write_file(srv(rel), std::string("edited on the server ") + rel, old_ + kDay);
    drive_->expire_cache();
    const std::string state_before = read_file(state_file());
    std::vector<std::string> acted;
    engine_->on_action = [&](std::string_view action, std::string_view rel) {
      acted.push_back(std::string(action) + " " + std::string(rel));
    };
    drive_->fail_requests(
        {{.error = error, .request = "open"}, {.error = error, .request = "statfs"}});
    try {
      sync();
      ADD_FAILURE() << "the pass went on";
    } catch (const SyncRefused& refusal) {
      EXPECT_EQ(refusal.what(), std::string("The drive isn't answering (") + trouble.words +
                                    "), so sync waits for it.");
    }
    EXPECT_TRUE(acted.empty()) << ::testing::PrintToString(acted);
    EXPECT_EQ(read_file(off("a.txt")), "server a.txt");
    EXPECT_EQ(read_file(state_file()), state_before);

    // A drive that fails from the start: its listing is no empty folder.
    drive_->fail_requests({{.error = error}});
    EXPECT_THROW(sync(), SyncRefused);
    EXPECT_EQ(files_below(offline()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(read_file(state_file()), state_before);

    drive_->fail_requests({});
    engine_->on_action = nullptr;
    EXPECT_TRUE(sync().errors.empty());
    EXPECT_EQ(read_file(off("c.txt")), "edited on the server c.txt");
    for (const char* rel : {"a.txt", "b.txt", "c.txt"}) ::unlink(srv(rel).c_str());
    drive_->expire_cache();
    sync();
  }
}

TEST_F(NetworkDriveTest, AFolderThatCannotBeListedIsNoEmptyFolder) {
  for (int i = 0; i < 8; ++i)
    write_file(srv("docs/f" + std::to_string(i) + ".txt"), "synced " + std::to_string(i), old_);
  ASSERT_EQ(sync().changes, 8);
  const std::string state_before = read_file(state_file());
  ASSERT_EQ(::unlink(off("docs/f0.txt").c_str()), 0);  // the user's deletion waits

  for (const Trouble& trouble : kTroubles) {
    const int error = trouble.error;
    SCOPED_TRACE(std::strerror(error));
    drive_->expire_cache();
    drive_->fail_requests({{.error = error, .request = "readdir", .path = "/docs", .times = 1}});
    try {
      sync();
      ADD_FAILURE() << "the pass went on";
    } catch (const SyncRefused& refusal) {
      EXPECT_EQ(refusal.what(), std::string("Couldn't list the drive's folder 'docs' (") +
                                    trouble.words + "), so nothing was synced.");
    }
    EXPECT_EQ(files_below(offline()).size(), 7u);
    EXPECT_EQ(files_below(backing()).size(), 8u);
    EXPECT_TRUE(trashed().empty());
    EXPECT_EQ(read_file(state_file()), state_before);
  }
  drive_->fail_requests({});
  EXPECT_EQ(sync().changes, 1);
  EXPECT_EQ(trashed(), std::vector<std::string>{"synced 0"});
}

}  // namespace
}  // namespace brenvo::test
