// Tests of brenvo-fuse-drive, the stand-in for a far network drive and for
// the case-folding offline folder of a Mac, and of the helper that mounts
// it. The tests that mount need root and /dev/fuse and skip without them;
// each unmounts what it mounted. Times are only checked from below, or
// against bounds that a delay missed would exceed many times over.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "tests/stand_ins/fuse_mount.h"
#include "tests/stand_ins/name_fold.h"

namespace brenvo::stand_in {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the drive program on a temporary backing folder and checks it from both sides: a test acts
// through the mounted path and looks at the backing folder, or changes the backing folder and
// looks through the drive. DriveTest prepares the folders, and the fixtures derived from it mount
// with the options under test: plain, folding names, delayed, caching, or able to stop answering.
// Tests fill the backing folder directly where a state must exist before the drive sees it. The
// drive must be unmounted before the temporary folder is removed, which TearDown does for a drive
// held in mount_.
const std::string kCafeComposed = "caf\xc3\xa9";     // é as one code point
const std::string kCafeDecomposed = "cafe\xcc\x81";  // e and a combining acute accent

// Writes the content with a single write and treats a short one as an error. An existing file is
// emptied and rewritten in place, so it keeps its inode, its other hard links and its open
// descriptors.
void put(const std::string& path, const std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw_errno(path);
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw_errno(path);
}

// Reads until read() returns 0 instead of trusting the file's size, because process_state() and
// others read files in /proc, which report a size of 0.
std::string get(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno(path);
  std::string content;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) content.append(buffer, n);
  if (n < 0) throw_errno(path);
  return content;
}

/// The names in a folder, sorted, without "." and "..".
std::vector<std::string> names(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) throw_errno(dir);
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(listing);
  // readdir() promises no order. Sorting goes by byte value, so upper case comes before lower
  // case: "Report.txt" stands before "a.txt" in the expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

struct stat status_of(const std::string& path) {
  struct stat st;
  // lstat() reports on a link itself and not on what it points to.
  if (::lstat(path.c_str(), &st) != 0) throw_errno(path);
  return st;
}

Clock::duration time_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return Clock::now() - start;
}

TEST(FoldKeyTest, NamesThatApfsTakesForOneAreOne) {
  static const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"report.txt", "Report.txt", true},
      {"REPORT.TXT", "report.txt", true},
      {kCafeComposed, kCafeDecomposed, true},
      {"CAF\xc3\x89", kCafeDecomposed, true},                          // É composed, é decomposed
      {"stra\u00dfe", "STRASSE", true},                                // full folding: ß is ss
      {"\xe2\x84\xaa", "k", true},                                     // the Kelvin sign
      {"\xce\xb1\xcd\x85\xcc\x81", "\xce\xb1\xcc\x81\xcd\x85", true},  // iota subscript, acute
      {"cafe", kCafeComposed, false},
      {"report.txt", "report.txt ", false},
      {"a", "b", false},
      {"\xff", "\xff", true},  // not UTF-8: compared byte for byte
      {"\xff", "\xfe", false},
      {"A\xff", "a\xff", false},
  };
  for (const auto& c : cases) {
    // The test compares keys with each other and does not fix what a key looks like. In the iota
    // row the accents must be put in canonical order before folding, since folding turns the iota
    // subscript into a letter, past which an accent no longer moves. In the last row one invalid
    // byte keeps the whole name from being folded, even its "A".
    EXPECT_EQ(fold_key(c.a) == fold_key(c.b), c.same) << "'" << c.a << "' and '" << c.b << "'";
  }
}

TEST(FuseMountTest, AProgramThatCannotMountLeavesNothingMounted) {
  std::string root = std::filesystem::temp_directory_path() / "brenvo-fuse-XXXXXX";
  // mkdtemp() overwrites the X's in place, so afterwards the string holds the real name of the
  // folder.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string mount_point = root + "/drive";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);

  try {
    // The constructor has to report a failed start itself, by throwing with the error number of
    // the start. The line after it is reached only if it returned normally.
    FuseMount drive(root + "/no-such-program", root, mount_point, {});
    ADD_FAILURE() << "a missing program mounted";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT) << e.what();
  }
  // The program starts, and ends at once: its backing folder is missing.
  EXPECT_THROW(FuseMount(BRENVO_FUSE_DRIVE_PATH, root + "/no-such-folder", mount_point, {}),
               std::runtime_error);
  EXPECT_FALSE(is_mounted_at(mount_point));
  std::filesystem::remove_all(root);
}

/// A backing folder and a mount point below one temporary folder, and the
/// drive that serves the one at the other.
class DriveTest : public ::testing::Test {
 protected:
  // GTEST_SKIP leaves this function before root_ is set, and TearDown still runs after a skip. An
  // empty root_ and a null mount_ are therefore valid states there.
  void SetUp() override {
    if (!can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    root_ = std::filesystem::temp_directory_path() / "brenvo-fuse-XXXXXX";
    ASSERT_NE(::mkdtemp(root_.data()), nullptr);
    // An empty relative name gives the folder itself with a slash at the end, which mkdir()
    // accepts for a folder.
    ASSERT_EQ(::mkdir(backing("").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(drive("").c_str(), 0755), 0);
  }

  void TearDown() override {
    // Unmounting comes before the removal below, which would otherwise delete through the drive.
    // It is also called when a test has already unmounted the drive from outside.
    if (mount_) {
      mount_->unmount();
      EXPECT_FALSE(is_mounted_at(mount_->mount_point()));
      mount_.reset();
    }
    // Passing an error code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  void mount(const FuseDriveOptions& options) {
    mount_ = std::make_unique<FuseMount>(BRENVO_FUSE_DRIVE_PATH, backing(""), drive(""), options);
  }

  // This path goes around the drive. Tests use it to see what really reached the disk, or to play
  // another computer that changes the same files.
  std::string backing(const std::string& rel) const { return root_ + "/backing/" + rel; }
  std::string drive(const std::string& rel) const { return root_ + "/drive/" + rel; }

  std::string root_;
  std::unique_ptr<FuseMount> mount_;
};

class PassThroughTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // A skip in the base class leaves only the base's SetUp, and this one goes on. Without the
    // check it would try to mount below an empty root_.
    if (!IsSkipped()) mount({});
  }
};

TEST_F(PassThroughTest, ChangesReachTheBackingFolderAndComeBack) {
  ASSERT_EQ(::mkdir(drive("docs").c_str(), 0750), 0);
  EXPECT_TRUE(S_ISDIR(status_of(backing("docs")).st_mode));
  // The mode 0750 loses nothing to the common umask of 022, so it can be compared exactly.
  EXPECT_EQ(status_of(backing("docs")).st_mode & 07777, 0750u);

  put(drive("docs/a.txt"), "hello");
  EXPECT_EQ(get(backing("docs/a.txt")), "hello");
  EXPECT_EQ(get(drive("docs/a.txt")), "hello");
  put(backing("docs/straight.txt"), "written beside the drive");
  EXPECT_EQ(get(drive("docs/straight.txt")), "written beside the drive");

  ASSERT_EQ(::rename(drive("docs/a.txt").c_str(), drive("docs/b.txt").c_str()), 0);
  EXPECT_EQ(names(backing("docs")), (std::vector<std::string>{"b.txt", "straight.txt"}));
  EXPECT_EQ(names(drive("docs")), names(backing("docs")));

  ASSERT_EQ(::unlink(drive("docs/b.txt").c_str()), 0);
  ASSERT_EQ(::unlink(drive("docs/straight.txt").c_str()), 0);
  EXPECT_EQ(::rmdir(drive("docs").c_str()), 0);
  EXPECT_TRUE(names(backing("")).empty());
  EXPECT_EQ(::rmdir(drive("docs").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PassThroughTest, StatusAndTimesPassThroughToTheNanosecond) {
  put(drive("a.txt"), "twelve bytes");
  // The first entry is the access time and the second the modification time. The modification time
  // of 1'700'000'000 seconds and 987'654'321 nanoseconds must come back as
  // 1'700'000'000'987'654'321, with no digit rounded away.
  const struct timespec times[2] = {{1'000'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, drive("a.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(drive("a.txt").c_str(), 0640), 0);

  for (const std::string& path : {drive("a.txt"), backing("a.txt")}) {
    struct stat st = status_of(path);
    EXPECT_EQ(st.st_size, 12) << path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    EXPECT_EQ(atime_ns(st), 1'000'000'000'123'456'789) << path;
    EXPECT_EQ(mtime_ns(st), 1'700'000'000'987'654'321) << path;
  }
  // The drive must hand on the inode number of the backing file, and not number its files itself.
  EXPECT_EQ(status_of(drive("a.txt")).st_ino, status_of(backing("a.txt")).st_ino);

  // Through an open file, as a copy sets the times of what it wrote.
  UniqueFd fd(::open(drive("a.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The two times differ by one nanosecond, so that swapping access and modification time would
  // show.
  const struct timespec later[2] = {{1'800'000'000, 1}, {1'800'000'000, 2}};
  ASSERT_EQ(::futimens(fd.get(), later), 0);
  EXPECT_EQ(mtime_ns(status_of(backing("a.txt"))), 1'800'000'000'000'000'002);
}

TEST_F(PassThroughTest, CopiesInTheKernelAndRenamesExclusively) {
  std::string content;
  // Counting up gives "0,1,2,..." until 3'000'000 bytes are reached. The text does not repeat in
  // blocks, so a piece copied to the wrong offset or left out shows in the comparison.
  for (int i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i) + ",";
  put(drive("source"), content);
  {
    UniqueFd in(::open(drive("source").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(drive("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(in && out);
    size_t copied = 0;
    while (copied < content.size()) {
      // Null offsets make the call use and advance the position of each file. It may copy less
      // than it was asked to, hence the loop, and it stops at the end of the source, so asking for
      // the full size every time is fine. A result of 0 before the end would loop forever, so the
      // check below ends the test.
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, content.size(), 0);
      ASSERT_GT(n, 0) << std::strerror(errno);
      copied += static_cast<size_t>(n);
    }
  }
  EXPECT_EQ(get(backing("copy")), content);

  put(drive("other"), "other");
  // The flag has to reach the rename in the backing folder. If it were dropped on the way, "other"
  // would be replaced without an error.
  EXPECT_EQ(::renameat2(AT_FDCWD, drive("copy").c_str(), AT_FDCWD, drive("other").c_str(),
                        RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(get(backing("other")), "other");
  EXPECT_EQ(::renameat2(AT_FDCWD, drive("copy").c_str(), AT_FDCWD, drive("new").c_str(),
                        RENAME_NOREPLACE),
            0);
  ASSERT_EQ(::rename(drive("new").c_str(), drive("other").c_str()), 0);
  EXPECT_EQ(get(backing("other")), content);
  EXPECT_EQ(names(backing("")), (std::vector<std::string>{"other", "source"}));
}

TEST_F(PassThroughTest, AnOpenFileOutlivesItsNameAndLeavesNoHiddenName) {
  put(drive("a.txt"), "kept");
  UniqueFd fd(::open(drive("a.txt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::unlink(drive("a.txt").c_str()), 0);
  EXPECT_TRUE(names(drive("")).empty());
  // A FUSE library may keep an open file that was removed under a .fuse_hidden name. The empty
  // backing folder shows that the file is really gone by name, so what follows must work through
  // the open file alone.
  EXPECT_TRUE(names(backing("")).empty());

  // "kept" is 4 bytes long, so writing 6 bytes at offset 4 makes "kept still" with 10 bytes.
  // Cutting that to 9 leaves "kept stil".
  ASSERT_EQ(::pwrite(fd.get(), " still", 6, 4), 6);
  ASSERT_EQ(::ftruncate(fd.get(), 9), 0) << std::strerror(errno);
  char buffer[16] = {};
  EXPECT_EQ(::pread(fd.get(), buffer, sizeof buffer, 0), 9);
  EXPECT_STREQ(buffer, "kept stil");
}

TEST_F(PassThroughTest, LinksAndTruncationPassThrough) {
  put(drive("a.txt"), "0123456789");
  ASSERT_EQ(::symlink("a.txt", drive("soft").c_str()), 0);
  ASSERT_EQ(::link(drive("a.txt").c_str(), drive("hard").c_str()), 0);
  // Shortening the file by its hard link must show under the other names too: through "soft",
  // which leads to a.txt, and in the backing file.
  ASSERT_EQ(::truncate(drive("hard").c_str(), 4), 0);

  char target[16] = {};
  // readlink() adds no terminating zero. The zeroed buffer and the byte held back supply it, and
  // the result of 5 is the length of "a.txt".
  EXPECT_EQ(::readlink(backing("soft").c_str(), target, sizeof target - 1), 5);
  EXPECT_STREQ(target, "a.txt");
  EXPECT_EQ(get(drive("soft")), "0123");
  EXPECT_EQ(status_of(drive("a.txt")).st_nlink, 2u);
  EXPECT_EQ(get(backing("a.txt")), "0123");
}

TEST_F(PassThroughTest, AnUnmountFromOutsideEndsTheProgramCleanly) {
  ASSERT_EQ(::umount2(drive("").c_str(), 0), 0);
  // The unmount returns without waiting for the program, which notices it and ends by itself. It
  // gets ten seconds for that, and a result of -1 means that it has not ended.
  int wait_status = mount_->wait_for_exit(10s);
  ASSERT_NE(wait_status, -1) << "the program still runs";
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  EXPECT_FALSE(is_mounted_at(mount_->mount_point()));
}

class FoldTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    if (!IsSkipped()) mount({.fold = true});
  }
};

TEST_F(FoldTest, FindsANameWhateverItsCaseAndForm) {
  static const struct {
    std::string stored;
    std::string asked;
    bool found;
  } cases[] = {
      {"Report.txt", "report.txt", true},         {"Report.txt", "REPORT.TXT", true},
      {kCafeComposed, kCafeDecomposed, true},     {kCafeDecomposed, "CAF\xc3\x89", true},
      {"Docs/Notes.txt", "docs/NOTES.txt", true}, {"cafe", kCafeComposed, false},
      {"Report.txt", "Report.txt.old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "', asked '" + c.asked + "'");
    // For a name without a folder the parent is the backing folder itself, which exists already,
    // and that is no error here.
    std::filesystem::create_directories(std::filesystem::path(backing(c.stored)).parent_path());
    put(backing(c.stored), c.stored);
    struct stat st;
    if (c.found) {
      // Each file holds its own stored spelling, so the content tells which entry the drive found.
      EXPECT_EQ(get(drive(c.asked)), c.stored);
      ASSERT_EQ(::stat(drive(c.asked).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, status_of(backing(c.stored)).st_ino);
    } else {
      EXPECT_EQ(::stat(drive(c.asked).c_str(), &st), -1);
      EXPECT_EQ(errno, ENOENT);
    }
    // Removes the first part of the path: "Docs" for "Docs/Notes.txt", and the whole name where
    // there is no slash, since find() then gives npos. The entry must go before the next case,
    // whose name may fold to the same key.
    std::filesystem::remove_all(backing(c.stored.substr(0, c.stored.find('/'))));
  }
}

TEST_F(FoldTest, CreatingAnotherSpellingOfANameOpensTheEntryThere) {
  static const struct {
    std::string stored;
    std::string created;
  } cases[] = {
      {"Report.txt", "report.txt"},
      {"Report.txt", "REPORT.TXT"},
      {kCafeComposed, kCafeDecomposed},
      {kCafeDecomposed, kCafeComposed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "', created '" + c.created + "'");
    put(backing(c.stored), "old");
    // put() opens with O_CREAT but without O_EXCL, so the entry already there must be opened and
    // emptied. A second file beside it would show in the listings below.
    put(drive(c.created), "new");
    EXPECT_EQ(names(backing("")), std::vector<std::string>{c.stored});
    EXPECT_EQ(names(drive("")), std::vector<std::string>{c.stored});
    EXPECT_EQ(get(backing(c.stored)), "new");

    // With O_EXCL the other spelling must count as existing, and the same holds for mkdir() below.
    EXPECT_EQ(::open(drive(c.created).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::mkdir(drive(c.created).c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::unlink(drive(c.created).c_str()), 0);
    EXPECT_TRUE(names(backing("")).empty());
  }
}

TEST_F(FoldTest, NewNamesKeepTheSpellingTheyWereCreatedWith) {
  put(drive("MixedCase.TXT"), "");
  put(drive(kCafeDecomposed), "");
  ASSERT_EQ(::mkdir(drive("Some Folder").c_str(), 0755), 0);
  // The folder is found by another spelling while the file in it is new, so the existing part
  // keeps its stored name and the new part keeps the one given.
  put(drive("some folder/Inner.txt"), "");
  const std::vector<std::string> expected = {"MixedCase.TXT", "Some Folder", kCafeDecomposed};
  EXPECT_EQ(names(backing("")), expected);
  EXPECT_EQ(names(drive("")), expected);
  EXPECT_EQ(names(backing("Some Folder")), std::vector<std::string>{"Inner.txt"});
}

TEST_F(FoldTest, ARenameThatChangesOnlyTheSpellingRenamesTheEntry) {
  static const struct {
    std::string from;
    std::string to;
    bool folder;
  } cases[] = {
      {"Report.txt", "REPORT.txt", false},
      {"report.txt", "Report.txt", false},
      {kCafeComposed, kCafeDecomposed, false},
      {kCafeDecomposed, "CAF\xc3\x89", false},
      {"Docs", "DOCS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.from + "' to '" + c.to + "'");
    // A folder gets a file inside, so that the test can see its contents move along with it.
    const std::string file = c.folder ? c.from + "/inside" : c.from;
    if (c.folder) {
      ASSERT_EQ(::mkdir(backing(c.from).c_str(), 0755), 0);
    }
    put(backing(file), "content");

    // The new name folds to the entry being renamed. A drive that took it for a different entry in
    // the way, and removed that first, would lose the content.
    ASSERT_EQ(::rename(drive(c.from).c_str(), drive(c.to).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(names(drive("")), std::vector<std::string>{c.to});
    EXPECT_EQ(names(backing("")), std::vector<std::string>{c.to});
    EXPECT_EQ(get(backing(c.folder ? c.to + "/inside" : c.to)), "content");
    std::filesystem::remove_all(backing(c.to));
  }
}

TEST_F(FoldTest, ARenameOntoAnotherSpellingOfAnotherEntryReplacesIt) {
  put(backing("a.txt"), "a");
  put(backing("b.txt"), "b");
  // The target "A.TXT" matches the entry "a.txt", which has to give way. In a backing folder that
  // tells case apart, a plain rename would leave both names. The survivor has the spelling asked
  // for and the content of b.txt.
  ASSERT_EQ(::rename(drive("b.txt").c_str(), drive("A.TXT").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(names(backing("")), std::vector<std::string>{"A.TXT"});
  EXPECT_EQ(get(drive("a.txt")), "b");

  put(backing("c.txt"), "c");
  // "a.txt" is now stored as "A.TXT", so a rename that may not replace must find it by folding and
  // fail, leaving both files alone.
  EXPECT_EQ(::renameat2(AT_FDCWD, drive("c.txt").c_str(), AT_FDCWD, drive("a.txt").c_str(),
                        RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(names(backing("")), (std::vector<std::string>{"A.TXT", "c.txt"}));
}

TEST_F(FoldTest, RemovesAnEntryByAnotherSpelling) {
  ASSERT_EQ(::mkdir(backing("Docs").c_str(), 0755), 0);
  put(backing("Docs/Notes.txt"), "");
  ASSERT_EQ(::unlink(drive("DOCS/notes.TXT").c_str()), 0);
  ASSERT_EQ(::rmdir(drive("docs").c_str()), 0);
  EXPECT_TRUE(names(backing("")).empty());
}

/// A far drive: a backing folder with a few files, served with a delay.
class FarDriveTest : public DriveTest {
 protected:
  // Fills the backing folder directly, so that preparing costs no delay, and mounts last. Each
  // file holds its own name as content, which FoldsAndWaitsTogether relies on.
  void mount_far(std::chrono::milliseconds delay, bool fold = false) {
    for (const char* name : {"a.txt", "b.txt", "Report.txt"}) put(backing(name), name);
    ASSERT_EQ(::mkdir(backing("empty").c_str(), 0755), 0);
    mount({.delay = delay, .fold = fold});
  }
};

TEST_F(FarDriveTest, EachRoundTripWaitsTheDelay) {
  constexpr auto kDelay = 200ms;
  mount_far(kDelay);
  // The order of the rows matters: "create" makes the c.txt that "rename" turns into d.txt and
  // "unlink" removes, and "rmdir" removes what "mkdir" made.
  const struct {
    const char* what;
    std::function<int()> request;
  } cases[] = {
      {"listing", [this] { return static_cast<int>(names(drive("")).size()); }},
      {"open", [this] { return ::close(::open(drive("a.txt").c_str(), O_RDONLY)); }},
      {"create",
       [this] {
         return ::close(::open(drive("c.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
       }},
      {"rename", [this] { return ::rename(drive("c.txt").c_str(), drive("d.txt").c_str()); }},
      {"unlink", [this] { return ::unlink(drive("d.txt").c_str()); }},
      {"mkdir", [this] { return ::mkdir(drive("new").c_str(), 0755); }},
      {"rmdir", [this] { return ::rmdir(drive("new").c_str()); }},
      {"truncate", [this] { return ::truncate(drive("a.txt").c_str(), 1); }},
      {"symlink", [this] { return ::symlink("a.txt", drive("soft").c_str()); }},
      {"link", [this] { return ::link(drive("b.txt").c_str(), drive("hard").c_str()); }},
  };
  for (const auto& c : cases) {
    int rc = -1;
    Clock::duration took = time_of([&] { rc = c.request(); });
    EXPECT_GE(rc, 0) << c.what << ": " << std::strerror(errno);
    // Only the lower bound is checked, because a loaded machine can make any request take longer.
    EXPECT_GE(took, kDelay) << c.what;
  }
}

TEST_F(FarDriveTest, StatusReadsAreFreeAndRequestsOverlap) {
  // A delay long enough that one request that waits, where none should,
  // exceeds each bound below however loaded the machine is.
  constexpr auto kDelay = 2000ms;
  mount_far(kDelay);

  // Five rounds over five names make 25 reads. If a single one waited, the whole would take at
  // least the 2 seconds that the bound allows. An ASSERT in here leaves only the lambda, and the
  // time is still compared.
  Clock::duration statting = time_of([&] {
    for (int round = 0; round < 5; ++round) {
      for (const char* name : {"a.txt", "b.txt", "Report.txt", "empty", ""}) {
        struct stat st;
        ASSERT_EQ(::stat(drive(name).c_str(), &st), 0) << name;
      }
    }
  });
  EXPECT_LT(statting, kDelay) << "25 status reads";

  // Several opens in flight at once, as from a network client's threads.
  constexpr int kOpens = 8;
  for (int i = 0; i < kOpens; ++i) put(backing("file" + std::to_string(i)), "");
  // Each thread writes only its own element, so no lock is needed, and the joins make the results
  // visible before they are compared.
  std::vector<int> errors(kOpens, 0);
  Clock::duration opening = time_of([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpens; ++i) {
      threads.emplace_back([&, i] {
        int fd = ::open(drive("file" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
        errors[i] = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(errors, std::vector<int>(kOpens, 0));
  EXPECT_GE(opening, kDelay);
  // One after another, 8 opens would take 16 seconds. The bound is 8 / 2 * 2 = 8 seconds, while
  // opens that overlap need little more than 2, which leaves room for a slow machine.
  EXPECT_LT(opening, kOpens / 2 * kDelay) << "the opens waited one after another";
}

TEST_F(FarDriveTest, FoldsAndWaitsTogether) {
  constexpr auto kDelay = 200ms;
  mount_far(kDelay, true);
  std::string content;
  Clock::duration took = time_of([&] { content = get(drive("REPORT.TXT")); });
  EXPECT_EQ(content, "Report.txt");
  EXPECT_GE(took, kDelay);
  EXPECT_EQ(names(drive("")), (std::vector<std::string>{"Report.txt", "a.txt", "b.txt", "empty"}));
}

TEST_F(PassThroughTest, RequestsFailOnDemand) {
  ASSERT_EQ(::mkdir(drive("docs").c_str(), 0755), 0);
  put(drive("docs/a.txt"), "a");
  const struct {
    // Gives the error, the request and the path as seen from the root of the drive, with a leading
    // slash. A "*" stands for any request or any path. The number of times is left out here, so
    // the failure lasts until it is lifted.
    FailingRequests failing;
    std::function<int()> request;
  } cases[] = {
      {{ESTALE, "open", "/docs/a.txt"},
       [this] {
         int fd = ::open(drive("docs/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
         return fd < 0 ? -1 : ::close(fd);
       }},
      {{EIO, "opendir", "/docs"},
       [this] {
         DIR* listing = ::opendir(drive("docs").c_str());
         return listing == nullptr ? -1 : ::closedir(listing);
       }},
      {{ETIMEDOUT, "getattr", "/docs/a.txt"},
       [this] {
         struct stat st;
         return ::stat(drive("docs/a.txt").c_str(), &st);
       }},
      {{ENOTCONN, "rename", "*"},
       [this] { return ::rename(drive("docs/a.txt").c_str(), drive("docs/b.txt").c_str()); }},
      {{EIO, "*", "*"},
       [this] {
         struct stat st;
         return ::stat(drive("").c_str(), &st);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing.request + " " + std::strerror(c.failing.error));
    mount_->fail_requests({c.failing});
    // Asking twice shows that the failure is not used up by the first request.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.request(), -1);
      EXPECT_EQ(errno, c.failing.error);
    }
    // An empty list lifts the failure. The same request must then succeed, which for the rename
    // also shows that the failed attempts did not move the file.
    mount_->fail_requests({});
    EXPECT_EQ(c.request(), 0) << std::strerror(errno);
    // This request has now really moved the file, so it is moved back for any case that follows.
    if (c.failing.request == "rename") {
      ASSERT_EQ(::rename(drive("docs/b.txt").c_str(), drive("docs/a.txt").c_str()), 0);
    }
  }
}

TEST_F(PassThroughTest, ARequestFailsOnDemandAsOftenAsAsked) {
  for (const char* name : {"a", "b"}) put(drive(name), name);
  // Two failures are ordered for "/a" alone. The first two attempts use them up, b is removed
  // without trouble, and the third attempt on a succeeds.
  mount_->fail_requests({{.error = EIO, .request = "unlink", .path = "/a", .times = 2}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(::unlink(drive("a").c_str()), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(::unlink(drive("b").c_str()), 0) << "another path";
  EXPECT_EQ(::unlink(drive("a").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(names(backing("")).empty());
}

/// The state letter of a process ('D' waiting in the kernel, 'Z' zombie),
/// or 0 when it is gone.
char process_state(pid_t pid) {
  std::string stat;
  try {
    stat = get("/proc/" + std::to_string(pid) + "/stat");
  } catch (const SystemError&) {
    return 0;
  }
  // The line reads like "42 (name) S 1 ...", and the name may itself contain spaces and brackets.
  // The last ") " is therefore the one that ends it, and the state letter stands two characters
  // further on.
  size_t end_of_name = stat.rfind(") ");
  return end_of_name == std::string::npos ? 0 : stat[end_of_name + 2];
}

// Polls every 10 ms and stops at the first success. The condition is not called again after it was
// true, which matters for one that collects a child with waitpid(), since that works only once.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Looks once more after the deadline, so that a test thread held up during its sleep does not
  // fail although the condition has come true.
  return done();
}

/// A drive that keeps statuses and listings as a network client does, for
/// longer than any test runs; the backing folder is another computer's way
/// to the same server.
class CachingDriveTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    if (!IsSkipped()) mount({.cache = 600s, .silly_names = FuseDriveOptions::SillyNames::kLinux});
  }
};

TEST_F(CachingDriveTest, AnotherComputersChangeShowsOnOpenOrOnceTheCacheExpires) {
  put(backing("a.txt"), "one");
  // These reads fill the cache with a size of 3, a listing with one name and, below, the fact that
  // b.txt is missing. The checks after the other computer's writes depend on all three.
  EXPECT_EQ(status_of(drive("a.txt")).st_size, 3);
  EXPECT_EQ(names(drive("")), std::vector<std::string>{"a.txt"});
  struct stat st;
  EXPECT_EQ(::stat(drive("b.txt").c_str(), &st), -1);

  // Another computer writes the server.
  put(backing("a.txt"), "one, then two");
  put(backing("b.txt"), "new");
  EXPECT_EQ(status_of(drive("a.txt")).st_size, 3) << "a status read answers from the cache";
  EXPECT_EQ(names(drive("")), std::vector<std::string>{"a.txt"}) << "so does a listing";
  EXPECT_EQ(::stat(drive("b.txt").c_str(), &st), -1) << "and a name found missing";
  EXPECT_EQ(errno, ENOENT);
  {
    // An open asks the server, and what it learns is kept.
    UniqueFd fd(::open(drive("a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // "one, then two" has 13 bytes. The open has fetched the new status, and the read by path
    // after the file is closed must show it too, not the 3 kept before.
    EXPECT_EQ(st.st_size, 13);
  }
  EXPECT_EQ(status_of(drive("a.txt")).st_size, 13);

  // The client's own changes show at once.
  put(drive("c.txt"), "mine");
  // The drive's own change makes the kept listing useless, so it is read anew. That is why b.txt,
  // written by the other computer, appears along with c.txt.
  EXPECT_EQ(names(drive("")), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  ASSERT_EQ(::rename(drive("c.txt").c_str(), drive("d.txt").c_str()), 0);
  EXPECT_EQ(status_of(drive("d.txt")).st_size, 4);
  EXPECT_EQ(::stat(drive("c.txt").c_str(), &st), -1);

  put(backing("d.txt"), "theirs now");
  ASSERT_EQ(::unlink(backing("b.txt").c_str()), 0);
  EXPECT_EQ(status_of(drive("d.txt")).st_size, 4);
  // Stands in for waiting out the 600 seconds. Until then d.txt keeps the size of "mine", 4 bytes,
  // and afterwards it shows the 10 bytes of "theirs now".
  mount_->expire_cache();
  EXPECT_EQ(status_of(drive("d.txt")).st_size, 10);
  EXPECT_EQ(names(drive("")), (std::vector<std::string>{"a.txt", "d.txt"}));
}

TEST_F(CachingDriveTest, AnOpenFileRemovedOrReplacedStaysHiddenUntilClosed) {
  static const struct {
    const char* how;
    std::function<int(const std::string&)> remove;
  } cases[] = {
      {"removed", [](const std::string& path) { return ::unlink(path.c_str()); }},
      {"replaced",
       [](const std::string& path) {
         // The new content is written beside the open file and renamed over it, so the file held
         // open loses its name without an unlink() by the test.
         put(path + ".new", "replacement");
         return ::rename((path + ".new").c_str(), path.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    put(drive("held.txt"), "held open");
    UniqueFd fd(::open(drive("held.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(c.remove(drive("held.txt")), 0) << std::strerror(errno);
    std::vector<std::string> hidden;
    // Whatever is not held.txt must be the hidden file. After a replacement held.txt exists as
    // well, as the new file, and so is left out.
    for (const std::string& name : names(backing("")))
      if (name != "held.txt") hidden.push_back(name);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].starts_with(".nfs")) << hidden[0];
    // The prefix ".nfs" has 4 characters and 24 hex digits follow, 28 in all.
    EXPECT_EQ(hidden[0].size(), 4u + 24u) << hidden[0];
    EXPECT_EQ(hidden[0].find_first_not_of("0123456789abcdef", 4), std::string::npos) << hidden[0];
    EXPECT_EQ(names(drive("")), names(backing(""))) << "the drive lists it too";
    char buffer[16] = {};
    // The descriptor must still read the 9 bytes of the old file, also when a new one now bears
    // its name.
    EXPECT_EQ(::pread(fd.get(), buffer, sizeof buffer, 0), 9);
    EXPECT_STREQ(buffer, "held open");

    // The client removes it once the file is closed.
    fd.reset();
    const std::vector<std::string> left = std::string(c.how) == "removed"
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{"held.txt"};
    // Closing a file on a FUSE drive does not wait until the drive has dealt with it, so the
    // hidden name may stay for a moment and the test has to poll.
    EXPECT_TRUE(eventually([&] { return names(backing("")) == left; }));
    if (!left.empty()) {
      EXPECT_EQ(get(backing("held.txt")), "replacement");
    }
    ::unlink(backing("held.txt").c_str());
  }
}

TEST_F(DriveTest, AMacClientHidesAnOpenFileByItsOwnPattern) {
  mount({.silly_names = FuseDriveOptions::SillyNames::kMac});
  put(drive("held.txt"), "held open");
  UniqueFd fd(::open(drive("held.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::unlink(drive("held.txt").c_str()), 0);
  std::vector<std::string> hidden = names(backing(""));
  ASSERT_EQ(hidden.size(), 1u);
  // ".nfs.", 8 hex digits, ".", 4 hex digits.
  const std::string& name = hidden[0];
  // 5 characters for ".nfs.", 8 digits, a dot and 4 digits make 18. The second dot is therefore at
  // index 13 and the last group starts at 14.
  ASSERT_EQ(name.size(), 18u) << name;
  EXPECT_TRUE(name.starts_with(".nfs.")) << name;
  EXPECT_EQ(name[13], '.') << name;
  EXPECT_EQ(name.substr(5, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(name.substr(14).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  fd.reset();
  EXPECT_TRUE(eventually([&] { return names(backing("")).empty(); }));
}

/// The number of requests that a drive mounted with `count_file` says it
/// served; 0 before it first says.
uint64_t served(const std::string& count_file) {
  try {
    // Throws if the file is missing or does not start with a number. Both count as nothing served
    // yet, so callers can simply poll.
    return std::stoull(get(count_file));
  } catch (const std::exception&) {
    return 0;  // not written yet, or replaced while read
  }
}

/// A drive whose statuses the kernel keeps, as an NFS client's kernel keeps
/// them, for longer than any test runs; the backing folder is another
/// computer's way to the same server.
class KernelCachingDriveTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::mkdir(backing("d").c_str(), 0755), 0);
    put(backing("d/a.txt"), "one");
    // The count file lies beside the backing folder and not in it, so it does not turn up in the
    // listings of the drive.
    mount({.kernel_cache = 600s, .count_file = root_ + "/served"});
  }
};

TEST_F(KernelCachingDriveTest, APlainStatusReadAnswersFromTheKernelAndAFreshOneAsksTheDrive) {
  // This read and the next put the folder's and the file's status into the kernel's cache. Without
  // them the later reads would have nothing old to answer with.
  const int64_t folder_before = to_ns(status_of(drive("d")).st_mtim);
  EXPECT_EQ(status_of(drive("d/a.txt")).st_size, 3);

  // Another computer writes the server: an edit in place, and a new file
  // that changes the folder's time.
  put(backing("d/a.txt"), "one, then two");
  put(backing("d/new.txt"), "new");
  // A fixed time far in the past is sure to differ from the one the kernel holds, however coarse
  // the clock of the file system is.
  struct timespec later[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, backing("d").c_str(), later, 0), 0);

  EXPECT_EQ(status_of(drive("d/a.txt")).st_size, 3) << "stat() answers from the kernel";
  EXPECT_EQ(to_ns(status_of(drive("d")).st_mtim), folder_before) << "for a folder too";

  UniqueFd root(::open(drive("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  struct stat st;
  // Unlike status_of(), this must get past what the kernel keeps, and so it sees the 13 bytes now
  // in the backing file.
  ASSERT_EQ(fresh_stat_at(root.get(), "d/a.txt", &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 13) << "a fresh read asks the drive";
  ASSERT_EQ(fresh_stat_at(root.get(), "d", &st), 0) << std::strerror(errno);
  EXPECT_EQ(to_ns(st.st_mtim), int64_t{1'000'000'000} * 1'000'000'000);
  EXPECT_EQ(status_of(drive("d/a.txt")).st_size, 13) << "and the kernel keeps what it learnt";
  // A listing is read anew: the new file shows at once.
  EXPECT_EQ(names(drive("d")), (std::vector<std::string>{"a.txt", "new.txt"}));

  // The kernel's own changes show at once.
  put(drive("d/a.txt"), "mine");
  EXPECT_EQ(status_of(drive("d/a.txt")).st_size, 4);
  // The count reaches its file some time after the requests, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return served(root_ + "/served") > 0; }))
      << "the requests are counted";
}

TEST_F(DriveTest, CountsRequestsInTheBackgroundToo) {
  // Run as a user runs it, without -f: the program goes into the
  // background once the drive is mounted, and the first process ends.
  const std::string count_file = "served";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The count file is given by a relative name, so the program has to start in root_. The exit
    // codes 126 and 127 tell a failed chdir() from a failed start, and _exit() keeps the child
    // from running the test program's own cleanup.
    if (::chdir(root_.c_str()) != 0) ::_exit(126);
    ::execl(BRENVO_FUSE_DRIVE_PATH, BRENVO_FUSE_DRIVE_PATH, "--count-file", count_file.c_str(),
            backing("").c_str(), drive("").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int wait_status = 0;
  // The first process ends once the drive is mounted, so after a status of 0 the drive can be used
  // without further waiting.
  ASSERT_EQ(::waitpid(starter, &wait_status, 0), starter);
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  // Unmounted however the test ends; the program then ends by itself.
  std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
      new std::string(drive("")), [](const std::string* path) {
        ::umount2(path->c_str(), MNT_DETACH);
        // mount_ is empty in this test, so TearDown would not unmount this drive. The pointer goes
        // out of scope at the end of the test body, before TearDown removes the folders, and
        // detaching works even while the drive is in use.
        delete path;
      });

  // The write and the read give the drive requests to count, and at least 4 must show up in the
  // file below.
  put(drive("a.txt"), "a");
  EXPECT_EQ(get(drive("a.txt")), "a");
  // Kept in the folder it was named from, though the program now works
  // from the root folder.
  EXPECT_TRUE(eventually([&] { return served(root_ + "/" + count_file) >= 4; }))
      << "the count a program in the background keeps";
}

class DeadServerTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    if (IsSkipped()) return;
    put(backing("a.txt"), "a");
    mount({.stop_file = root_ + "/stop"});
  }
};

TEST_F(DeadServerTest, RequestsWaitUnkillableUntilTheDriveAnswersAgain) {
  // From here on requests get no answer, so the test itself must not touch the drive before
  // answer_again(), or it would hang.
  mount_->stop_answering();
  // A program that reads the drive, as df or a sync pass does.
  pid_t reader = ::fork();
  // The read happens in a process of its own, because whoever asks the drive now is stuck until it
  // answers.
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    struct stat st;
    ::_exit(::stat(drive("a.txt").c_str(), &st) == 0 ? 0 : 1);
  }
  auto waits_for_the_drive = [&] {
    try {
      // wchan names the kernel function in which the process sleeps, here the one where FUSE waits
      // for an answer. The kill must not come earlier: before the request is out, it would simply
      // end the process.
      return get("/proc/" + std::to_string(reader) + "/wchan") == "request_wait_answer";
    } catch (const SystemError&) {
      return false;
    }
  };
  EXPECT_TRUE(eventually(waits_for_the_drive)) << "its request waits for an answer";
  ::kill(reader, SIGKILL);
  // Once its request is out, the kill only turns the wait uninterruptible.
  EXPECT_TRUE(eventually([&] { return process_state(reader) == 'D'; }));
  // A second look after a pause shows that the process stays in this state and was not merely
  // caught passing through it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(process_state(reader), 'D') << "a dead server's hard mount holds even SIGKILL";

  // Has to come before the child is collected, since the child cannot end while its request waits.
  mount_->answer_again();
  int wait_status = 0;
  // WNOHANG makes waitpid() return 0 while the child still runs, so a child that never ends fails
  // the test instead of blocking it.
  ASSERT_TRUE(eventually([&] { return ::waitpid(reader, &wait_status, WNOHANG) == reader; }));
  // The signal sent earlier was still pending and takes effect as soon as the wait ends, so the
  // child dies of it and does not reach its own exit code.
  EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
  EXPECT_EQ(get(drive("a.txt")), "a") << "answers again";
}

}  // namespace
}  // namespace brenvo::stand_in
