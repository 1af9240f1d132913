#include "brenvo_sync/scan.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

#include "brenvo_sync/error.h"
#include "engine_fixture.h"
#include "permissions_apply.h"

namespace brenvo::test {
namespace {

std::vector<std::string> paths_of(const ScanResult& result) {
  std::vector<std::string> paths;
  for (const ScanResult::Entry& entry : result) paths.emplace_back(entry.path);
  return paths;
}

std::map<std::string, Signature> map_of(const ScanResult& result) {
  std::map<std::string, Signature> out;
  for (const ScanResult::Entry& entry : result) out[std::string(entry.path)] = entry.sig;
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct NameCase {
  const char* name;
  bool ignored;
};

const NameCase kNames[] = {
    // Every member of the rules, each on its own.
    {".DS_Store", true},
    {".Trashes", true},
    {".Spotlight-V100", true},
    {".fseventsd", true},
    {".TemporaryItems", true},
    {"lost+found", true},
    {".brenvo-trash", true},
    {"._Report.docx", true},
    {"._", true},
    {".brenvo-tmp-budget.xlsx", true},
    {"~$budget.xlsx", true},
    {".~lock.budget.xlsx#", true},
    {"notes.swp", true},
    {"download.tmp", true},
    {".tmp", true},
    {"movie.crdownload", true},
    {"movie.part", true},
    // Exact names count only whole and in their own letter case.
    {"my.DS_Store", false},
    {".DS_Store.bak", false},
    {".ds_store", false},
    {"Lost+Found", false},
    {"lost+found2", false},
    {".brenvo-trash-old", false},
    {".Trashes ", false},
    // Prefixes only at the start, suffixes only at the end, case-sensitive.
    {"a._b", false},
    {".brenvo-tmp", false},
    {"x.brenvo-tmp-y", false},
    {"a~$b", false},
    {".~loc", false},
    {"notes.swp.txt", false},
    {"download.TMP", false},
    {"tmp", false},
    {"movie.parts", false},
    {"movie.part.mp4", false},
    {"crdownload", false},
    // The hidden names of open files that an NFS client removes on close:
    // Linux's 24 hex digits, macOS's 8 and 4; a user's look-alike syncs.
    {".nfs0000000000a721030000000f", true},
    {".nfs.1a2b3c4d.00ff", true},
    {".nfsrc", false},
    {".nfs", false},
    {".nfs.", false},
    {".nfs0000000000a72103000000", false},     // 22 digits
    {".nfs0000000000a721030000000f0", false},  // 25
    {".nfs0000000000A721030000000F", false},   // not as the client writes them
    {".nfs0000000000a72103000000xy", false},
    {"a.nfs0000000000a721030000000f", false},
    {".nfs.1a2b3c4d.00f", false},
    {".nfs.1a2b3c4d-00ff", false},
    {".nfs.conf", false},
};

TEST(Ignored, FollowsEachRuleWholeNameAndCase) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ignored(c.name), c.ignored);
  }
}

// A temporary copy's name fits wherever its file's name fits, the scan skips
// it, and the engine tells it from a user's file that merely begins alike.
TEST(TemporaryName, FitsIsIgnoredAndIsKnownAsTheEngines) {
  std::string wide;  // 254 bytes: 127 characters of two bytes
  for (int i = 0; i < 127; ++i) wide += "\xc3\xa9";
  const std::string names[] = {"budget.xlsx",
                               "a",
                               std::string(234, 'x'),  // the longest kept whole
                               std::string(235, 'x'),
                               std::string(255, 'x'),
                               std::string(254, 'x') + "y",
                               wide};
  std::set<std::string> made;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string tmp = temporary_name(name);
    made.insert(tmp);
    EXPECT_LE(tmp.size(), 255u);
    EXPECT_TRUE(tmp.starts_with(TMP_PREFIX));
    EXPECT_TRUE(ignored(tmp));
    EXPECT_TRUE(is_temporary_copy(tmp));
    EXPECT_EQ(tmp.find(name) != std::string::npos, name.size() <= 234) << tmp;
  }
  // Cut where a character begins: the name's start that is kept, between the
  // check digits of the temporary name and those of the whole name.
  std::string kept = temporary_name(wide).substr(TMP_PREFIX.size() + 9);
  kept.resize(kept.size() - 9);
  EXPECT_EQ(kept, wide.substr(0, 224));
  EXPECT_EQ(made.size(), std::size(names)) << "each file has a temporary copy of its own";

  // A copy in progress: the writer's mark makes two writers' copies of one
  // file two names, and reads back from either.
  const std::string mark = new_writer_mark(), other = new_writer_mark();
  ASSERT_NE(mark, other);
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string mine = temporary_name(name, mark), theirs = temporary_name(name, other);
    EXPECT_NE(mine, theirs);
    EXPECT_LE(mine.size(), 255u);
    EXPECT_TRUE(ignored(mine));
    EXPECT_TRUE(is_temporary_copy(mine));
    std::optional<CopyWriter> writer = copy_writer(mine);
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(writer->host, this_host());
    EXPECT_EQ(writer->process, static_cast<uint32_t>(::getpid()));
    EXPECT_FALSE(writer->swapping);
    std::optional<CopyWriter> swapping = copy_writer(swap_name(name, mark));
    ASSERT_TRUE(swapping.has_value());
    EXPECT_TRUE(swapping->swapping);
    EXPECT_NE(swap_name(name, mark), mine);
    EXPECT_LE(swap_name(name, mark).size(), 255u);
  }
  EXPECT_FALSE(copy_writer(temporary_name("notes.txt")).has_value()) << "an earlier version's";
  EXPECT_FALSE(copy_writer(".brenvo-tmp-" + mark + "-notes.txt").has_value()) << "a user's";

  for (const std::string& name :
       {std::string(".brenvo-tmp-notes.txt"), std::string(".brenvo-tmp-"),
        std::string(".brenvo-tmp-0123abcd-notes.txt"), std::string(".brenvo-tmp-") + wide,
        "x" + temporary_name("notes.txt"), temporary_name("notes.txt") + "x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_temporary_copy(name));
  }
}

TEST(Scan, SkipsIgnoredFilesAndDirectoriesAtAnyDepth) {
  TempDir root;
  std::vector<std::string> expected;
  for (const NameCase& c : kNames) {
    std::string as_file = std::string("deep/files/") + c.name;
    std::string as_dir = std::string("deep/dirs/") + c.name + "/inner/file.txt";
    write_file(root / as_file, "x");
    write_file(root / as_dir, "y");
    if (!c.ignored) {
      expected.push_back(as_file);
      expected.push_back(as_dir);
    }
  }
  EXPECT_EQ(sorted(paths_of(scan(root.path()))), sorted(expected));
}

TEST(Scan, RootItsOwnNameIsNeverTested) {
  TempDir base;
  std::string root = base / "lost+found";
  write_file(root + "/a.txt", "a");
  EXPECT_EQ(paths_of(scan(root)), std::vector<std::string>{"a.txt"});
}

/// The order the scan must find files in, worked out from the listings of
/// the same directories: a directory's files in listing order, then its
/// subdirectories, the last one listed first, each finished before the next.
std::vector<std::string> discovery_order(const std::string& root) {
  std::vector<std::string> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    for (const std::string& name : list_dir(join(root, rel))) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st = stat_of(join(root, child));
      if (S_ISDIR(st.st_mode))
        stack.push_back(child);
      else
        out.push_back(child);
    }
  }
  return out;
}

TEST(Scan, FindsFilesInListingOrderBeforeSubdirectoriesLastFoundFirst) {
  TempDir root;
  for (const char* dir : {"", "b/", "m/", "z/", "m/x/", "m/a/", "m/a/q/"})
    for (const char* file : {"k.txt", "c.txt", "y.txt", "a.txt", "p.txt"})
      write_file(root / (std::string(dir) + file), dir);
  std::vector<std::string> expected = discovery_order(root.path());
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(paths_of(scan(root.path())), expected);
}

TEST(Scan, KeysAreRelativePathsWithUnchangedNames) {
  TempDir root;
  const std::vector<std::string> names = {
      "top.txt",         "a/b/deep.txt",         "with space (1).txt", "Café/Ünïcödé.txt",
      "日本語/ファイル", "bad\xff\xfe byte.bin", "\xc3(.txt"};
  for (const std::string& name : names) write_file(root / name, name);
  ScanResult result = scan(root.path());
  EXPECT_EQ(sorted(paths_of(result)), sorted(names));
  for (const ScanResult::Entry& entry : result) {
    SCOPED_TRACE(std::string(entry.path));
    EXPECT_EQ(read_file(root / entry.path), entry.path) << "the path reaches its own file";
    EXPECT_EQ(entry.sig, signature(root / entry.path));
  }
}

TEST(Scan, SignatureIsNanosecondModificationTimeAndSize) {
  TempDir root;
  const int64_t mtime = 1'700'000'000'123'456'789;
  write_file(root / "f.bin", std::string(12345, 'x'), mtime);
  ScanResult result = scan(root.path());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].sig, (Signature{mtime, 12345}));
}

TEST(Scan, TimesBeyondSixtyFourBitsOfNanosecondsClampToTheRangesEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static const struct {
    const char* what;
    struct timespec time;
    int64_t ns;
  } cases[] = {
      {"2023", {1'700'000'000, 123'456'789}, 1'700'000'000'123'456'789},
      {"1969", {-1, 999'999'999}, -1},
      {"the last nanosecond that fits", {9'223'372'036, 854'775'807}, kMax},
      {"one nanosecond later", {9'223'372'036, 854'775'808}, kMax},
      {"2300", {10'413'792'000, 0}, kMax},
      {"the first nanosecond that fits", {-9'223'372'037, 145'224'192}, kMin},
      {"one nanosecond earlier", {-9'223'372'037, 145'224'191}, kMin},
      {"1600", {-11'676'096'000, 0}, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_ns(c.time), c.ns);
  }
  // As the scan reads it from a file dated 2300: newer than any file of today.
  TempDir root;
  write_file(root / "future.txt", "f");
  struct timespec times[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "future.txt").c_str(), times, 0), 0);
  ScanResult result = scan(root.path());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].sig, (Signature{kMax, 1}));
  EXPECT_EQ(result[0].atime_ns, kMax);
}

TEST(Scan, EmptyRootGivesNothingAndBadRootsFail) {
  TempDir root;
  EXPECT_TRUE(scan(root.path()).empty());

  try {
    scan(root / "missing");
    ADD_FAILURE() << "a missing root must fail";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(error.path(), root / "missing");
  }
  write_file(root / "file", "x");
  try {
    scan(root / "file");
    ADD_FAILURE() << "a file as root must fail";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOTDIR);
  }
}

TEST(Scan, NeverListsOrFollowsLinksBelowTheRoot) {
  TempDir base;
  std::string root = base / "tree";
  write_file(root + "/a.txt", "a");
  write_file(root + "/sub/inner.txt", "i");
  write_file(base / "outside/secret.txt", "s");
  ASSERT_EQ(::symlink("a.txt", (root + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/sub/parent-link").c_str()), 0);
  ASSERT_EQ(::symlink((base / "outside").c_str(), (root + "/away").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  EXPECT_EQ(sorted(paths_of(scan(root))), (std::vector<std::string>{"a.txt", "sub/inner.txt"}));
}

TEST(Scan, RootThatIsALinkIsListedThroughIt) {
  TempDir base;
  write_file(base / "real/x/y.txt", "y");
  ASSERT_EQ(::symlink((base / "real").c_str(), (base / "link").c_str()), 0);
  EXPECT_EQ(paths_of(scan(base / "link")), std::vector<std::string>{"x/y.txt"});
}

TEST(Scan, SkipsPipesAndSockets) {
  TempDir root;
  write_file(root / "plain.txt", "p");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sock_path = root / "sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ScanResult result = scan(root.path());
  ::close(sock);
  EXPECT_EQ(paths_of(result), std::vector<std::string>{"plain.txt"});
}

/// Builds a chain of `depth` directories named `name` below `root`, with one
/// file at the bottom, one level at a time so no path is ever spelt out.
void make_chain(const std::string& root, int depth, const std::string& name = "d") {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i;
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(child, 0) << "level " << i;
    fd = child;
  }
  int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

/// Where thousands of directories are cheap to make: memory when there is
/// such a file system, so the deep tests do not wait on a busy disk.
std::string fast_base() { return is_dir("/dev/shm") ? "/dev/shm" : ""; }

TEST(Scan, WalksTwoThousandLevelsDeep) {
  TempDir root(fast_base());
  make_chain(root.path(), 2000);
  ScanResult result = scan(root.path());
  ASSERT_EQ(result.size(), 1u);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "d/";
  EXPECT_EQ(result[0].path, expected + "leaf");
}

TEST(Scan, PathsLongerThanTheSystemAllowsAreListed) {
  TempDir root(fast_base());
  const std::string name(100, 'd');
  make_chain(root.path(), 50, name);  // 5,050 bytes of path below the root
  ScanResult result = scan(root.path());
  ASSERT_EQ(result.size(), 1u);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += name + "/";
  EXPECT_EQ(result[0].path, expected + "leaf");
}

/// Below the folder `fd`, whose relative path is `rel`, a chain of `depth`
/// folders named `name` with a file "f" in each, whose paths go to `files`.
/// `branch` may add more below each level of the chain.
void grow(int fd, std::string rel, const std::string& name, int depth,
          std::vector<std::string>& files,
          const std::function<void(int fd, const std::string& rel, int level)>& branch = {}) {
  UniqueFd at(::dup(fd));
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0) << "level " << level;
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << "level " << level;
    rel = join(rel, name);
    UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file) << "level " << level;
    files.push_back(rel + "/f");
    if (branch) branch(at.get(), rel, level);
  }
}

/// The limit of descriptor numbers under which `free` of them are not in use.
rlim_t limit_leaving(int free) {
  std::vector<int> open;
  for (const std::string& name : list_dir("/proc/self/fd")) open.push_back(std::stoi(name));
  std::sort(open.begin(), open.end());
  int limit = 0;
  for (int used = 0; limit - used < free; ++limit)
    if (std::binary_search(open.begin(), open.end(), limit)) ++used;
  return static_cast<rlim_t>(limit);
}

// A walk comes back to folders far above the one it lists last, at every
// level of these chains; it holds a few of them open, not one per level, and
// opens the others again when it needs them.
TEST(Scan, DeepBranchingTreeIsListedWithFewDescriptors) {
  if (!is_dir("/proc/self/fd")) GTEST_SKIP() << "needs /proc to count descriptors";
  TempDir root(fast_base());
  const std::string a(50, 'a'), b(50, 'b'), c(50, 'c');
  std::vector<std::string> files;
  ASSERT_EQ(::mkdir((root / "top").c_str(), 0755), 0);
  UniqueFd top(::open((root / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  grow(top.get(), "top", a, 100, files, [&](int fd, const std::string& rel, int level) {
    if (level == 40) grow(fd, rel, c, 60, files);
  });
  grow(top.get(), "top", b, 100, files);
  top.reset();

  // Forty descriptors more than are open now, where one per level needs 101.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = limit_leaving(40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::string> found;
  try {
    found = paths_of(scan(root.path()));
  } catch (const SystemError& error) {
    ADD_FAILURE() << error.what();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(sorted(found), sorted(files));
  EXPECT_EQ(found.size(), 260u);
}

TEST(Scan, UnlistableDirectoryFailsTheScan) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir root;
  write_file(root / "locked/file.txt", "x");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
  try {
    scan(root.path());
    ADD_FAILURE() << "an unlistable directory must fail the scan";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), EACCES);
    EXPECT_EQ(error.path(), root / "locked");
  }
  ::chmod((root / "locked").c_str(), 0700);
}

TEST(Scan, AskedForThemItLeavesOutTheFoldersItCannotList) {
  TempDir root;
  for (const char* rel : {"a.txt", "locked/file.txt", "locked/sub/deep.txt", "b/names/only.txt",
                          "b/names/z/inner.txt", "b/c.txt"})
    write_file(root / rel, rel);
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root / "b/names").c_str(), 0444), 0);
  std::vector<std::string> unlisted;
  ScanResult result;
  {
    test::PermissionsApply as_a_user;
    result = scan(root.path(), &unlisted);
  }
  ::chmod((root / "locked").c_str(), 0755);
  ::chmod((root / "b/names").c_str(), 0755);
  EXPECT_EQ(sorted(paths_of(result)), (std::vector<std::string>{"a.txt", "b/c.txt"}));
  std::sort(unlisted.begin(), unlisted.end());
  EXPECT_EQ(unlisted, (std::vector<std::string>{"b/names", "locked"}));
}

TEST(Scan, RepeatsOnAnUnchangedTreeAndDropsADeletedFile) {
  TempDir root;
  for (const char* rel : {"a.txt", "b/c.txt", "b/d/e.txt"}) write_file(root / rel, rel);
  ScanResult first = scan(root.path());
  ScanResult second = scan(root.path());
  EXPECT_EQ(paths_of(first), paths_of(second));
  EXPECT_EQ(map_of(first), map_of(second));

  ASSERT_EQ(::unlink((root / "b/c.txt").c_str()), 0);
  std::map<std::string, Signature> after = map_of(scan(root.path()));
  EXPECT_EQ(after.count("b/c.txt"), 0u);
  EXPECT_EQ(after.size(), 2u);
}

TEST(Signature, FollowsLinksAndFailsOnAMissingPath) {
  TempDir root;
  write_file(root / "target.txt", "twelve bytes", 1'600'000'000'000'000'007);
  ASSERT_EQ(::symlink("target.txt", (root / "link").c_str()), 0);
  EXPECT_EQ(signature(root / "link"), (Signature{1'600'000'000'000'000'007, 12}));
  try {
    signature(root / "missing");
    ADD_FAILURE() << "a missing path has no signature";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: '" + root / "missing" + "'");
  }
}

}  // namespace
}  // namespace brenvo::test
