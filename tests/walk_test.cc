// The walk with several listings in flight against the walk of one listing
// at a time: the same calls in the same order and the same first error, on
// trees of many shapes, and on the far drive the listings overlap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/scan.h"
#include "engine_fixture.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace brenvo {
namespace {

using test::is_dir;
using test::make_parents;
using test::TempDir;
using test::write_file;

/// One call of a walk, or the error that ended it.
struct Call {
  std::string what;  ///< "file", "temporary", "folder" or "error"
  std::string rel;   ///< or the error's text
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << call.what << ' ' << call.rel << ' ' << call.size;
}

using OnUnlisted = std::function<void(std::string_view, const SystemError&)>;
using Walk = std::function<void(int, const std::string&,
                                std::function<void(std::string_view, const struct stat&)>,
                                std::function<void(std::string_view)>,
                                std::function<void(std::string_view)>, OnUnlisted)>;

/// The calls of `walk` below `root`; a folder that cannot be listed ends
/// the walk, or with `go_on` is an "unlisted" call and the walk goes on.
std::vector<Call> calls_of(const Walk& walk, const std::string& root, bool go_on) {
  std::vector<Call> calls;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno(root);
  try {
    walk(
        fd.get(), root,
        [&](std::string_view rel, const struct stat& st) {
          calls.push_back({"file", std::string(rel), st.st_size,
                           st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec});
        },
        [&](std::string_view rel) {
          calls.push_back({"temporary", std::string(rel)});
        },
        [&](std::string_view rel) { calls.push_back({"folder", std::string(rel)}); },
        [&](std::string_view rel, const SystemError& error) {
          if (!go_on) throw error;
          calls.push_back({"unlisted", std::string(rel) + " " + error.what()});
        });
  } catch (const SystemError& error) {
    calls.push_back({"error", error.what()});
  }
  return calls;
}

std::vector<Call> sequential(const std::string& root, bool go_on = false) {
  return calls_of(
      [](int fd, const std::string& name, auto on_file, auto on_temporary, auto on_folder,
         auto on_unlisted) { walk_tree(fd, name, on_file, on_temporary, on_folder, on_unlisted); },
      root, go_on);
}

std::vector<Call> parallel(const std::string& root, bool go_on = false) {
  return calls_of(
      [](int fd, const std::string& name, auto on_file, auto on_temporary, auto on_folder,
         auto on_unlisted) {
        walk_tree_parallel(fd, name, on_file, on_temporary, on_folder, on_unlisted);
      },
      root, go_on);
}

void make_file(const std::string& path, const std::string& content = "x") {
  make_parents(path);
  write_file(path, content);
}

/// Below `rel` in `root`, `width` folders per level down to `depth` levels,
/// each with `files` files.
void make_bushy(const std::string& root, const std::string& rel, int depth, int width, int files) {
  make_dirs(join(root, rel));
  for (int f = 0; f < files; ++f)
    make_file(join(root, rel + "/f" + std::to_string(f)), std::string(f + 1, 'x'));
  if (depth == 0) return;
  for (int w = 0; w < width; ++w)
    make_bushy(root, rel + "/d" + std::to_string(w), depth - 1, width, files);
}

/// A chain of `depth` folders named `name`, opened one below the other, so
/// that the chain may be longer than any path; each holds a file "f".
void make_chain(const std::string& root, int depth, const std::string& name) {
  UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0) << "level " << i;
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << "level " << i;
    UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
  }
}

struct Shape {
  const char* name;
  std::function<void(const std::string& root)> make;
  size_t files;  ///< calls expected, so that a case cannot pass by finding nothing
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"empty root", [](const std::string&) {}, 0},
      {"empty folders only",
       [](const std::string& root) {
         for (const char* rel : {"a", "a/b", "a/b/c", "d", "e/f"}) make_dirs(join(root, rel));
       },
       0},
      {"files at the root only",
       [](const std::string& root) {
         for (int i = 0; i < 300; ++i) make_file(join(root, "file" + std::to_string(i)));
       },
       300},
      {"many folders of one level",
       [](const std::string& root) { make_bushy(root, "top", 1, 400, 2); }, 802},
      {"bushy, four levels", [](const std::string& root) { make_bushy(root, "b", 4, 5, 3); }, 2343},
      {"empty folders between full ones",
       [](const std::string& root) {
         make_bushy(root, "x", 2, 6, 1);
         for (int i = 0; i < 20; ++i) make_dirs(join(root, "x/d1/empty" + std::to_string(i)));
         make_dirs(join(root, "e/e/e/e"));
       },
       43},
      {"temporaries and ignored names",
       [](const std::string& root) {
         make_file(join(root, "a/" + temporary_name("doc.txt")));
         make_file(join(root, "a/doc.txt"));
         make_file(join(root, "a/.DS_Store"));
         make_file(join(root, "a/._doc.txt"));
         make_file(join(root, "a/b/note.swp"));
         make_file(join(root, "a/b/" + temporary_name("x") + "/inside.txt"));  // a folder
         make_file(join(root, "a/b/c/" + temporary_name("deep.bin")));
         make_file(join(root, "a/@eaDir/doc.txt/SYNOFILE_THUMB_M.jpg"));  // a server's own
         make_file(join(root, "#recycle/old.doc"));
         ::symlink("doc.txt", join(root, "a/link").c_str());
         ::mkfifo(join(root, "a/fifo").c_str(), 0644);
       },
       3},
      {"deeper than paths may be",
       [](const std::string& root) { make_chain(root, 60, std::string(100, 'd')); }, 60},
      {"a thousand levels", [](const std::string& root) { make_chain(root, 1000, "d"); }, 1000},
      // Many levels with folders still to list: more than the walk holds open.
      {"deep and branching",
       [](const std::string& root) {
         make_chain(root, 100, std::string(30, 'a'));
         std::string rel;
         for (int i = 0; i < 100; ++i) {
           rel += (rel.empty() ? "" : "/") + std::string(30, 'a');
           if (i % 2 == 0) make_bushy(root, rel + "/side", 1, 2, 1);
         }
       },
       250},
  };
  return all;
}

TEST(ParallelWalk, CallsAsTheSequentialWalkDoesOnEveryShape) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    TempDir root(is_dir("/dev/shm") ? "/dev/shm" : "");
    shape.make(root.path());
    std::vector<Call> expected = sequential(root.path());
    size_t files = 0;
    for (const Call& call : expected) files += call.what == "file" || call.what == "temporary";
    EXPECT_EQ(files, shape.files);
    // Several times, as listings end in a different order each time.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(parallel(root.path()), expected);
  }
}

// Each folder listed is told once its listing was read, empty ones too, and
// neither an ignored folder nor a temporary copy's.
TEST(Walk, TellsEveryFolderItListedAfterItsFiles) {
  TempDir root;
  for (const char* rel : {"a/b/c", "a/e", "d"}) make_dirs(join(root.path(), rel));
  make_file(join(root.path(), "a/b/f.txt"));
  make_file(join(root.path(), "a/b/" + temporary_name("x") + "/inside.txt"));
  make_file(join(root.path(), "a/.DS_Store/inside.txt"));
  std::vector<Call> calls = sequential(root.path());
  std::vector<std::string> folders;
  size_t file_at = calls.size(), folder_at = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].what == "folder") folders.push_back(calls[i].rel);
    if (calls[i].what == "folder" && calls[i].rel == "a/b") folder_at = i;
    if (calls[i].what == "file" && calls[i].rel == "a/b/f.txt") file_at = i;
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"", "a", "a/b", "a/b/c", "a/e", "d"}));
  EXPECT_LT(file_at, folder_at) << "a folder is told after its files";
}

/// The limit of descriptor numbers under which `free` of them are not in use.
rlim_t limit_leaving(size_t free) {
  std::vector<int> open;
  for (const std::string& name : test::list_dir("/proc/self/fd")) open.push_back(std::stoi(name));
  std::sort(open.begin(), open.end());
  size_t limit = 0;
  for (size_t used = 0; limit - used < free; ++limit)
    if (std::binary_search(open.begin(), open.end(), static_cast<int>(limit))) ++used;
  return static_cast<rlim_t>(limit);
}

// Folders wait to be listed at each of 150 levels; the walk holds a bounded
// number of them open, and opens the others again from above.
TEST(ParallelWalk, HoldsBoundedDescriptorsOnADeepBranchingTree) {
  if (!is_dir("/proc/self/fd")) GTEST_SKIP() << "needs /proc to count descriptors";
  TempDir root(is_dir("/dev/shm") ? "/dev/shm" : "");
  const std::string name(20, 'a');
  make_chain(root.path(), 150, name);
  std::string rel;
  for (int i = 0; i < 150; ++i) {
    rel += (rel.empty() ? "" : "/") + name;
    make_bushy(root.path(), rel + "/side", 1, 2, 1);
  }
  std::vector<Call> expected = sequential(root.path());
  ASSERT_EQ(expected.size(), 1201u) << "600 files and 601 folders";

  using walk_detail::ParallelWalk;
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // The walk's own bound and the caller's descriptor of the root.
  tight.rlim_cur =
      limit_leaving(ParallelWalk::kHeldDirectories + 2 * ParallelWalk::kListingsInFlight + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<Call> found = parallel(root.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(found, expected);
}

/// Runs `work` with the effective user of nobody, who cannot list a folder
/// of mode 0, and back as root after.
void as_nobody(const std::function<void()>& work) {
  ASSERT_EQ(::seteuid(65534), 0);
  work();
  ASSERT_EQ(::seteuid(0), 0);
}

TEST(ParallelWalk, TheFirstUnlistableFolderFailsTheWalkAsSequentially) {
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  make_bushy(root.path(), "t", 2, 8, 2);
  // Two folders that cannot be listed: the walk stops at the one that the
  // sequential walk meets first, after the same calls.
  for (const char* rel : {"t/d2/d5", "t/d6", "t/d1/d1"}) {
    std::string path = join(root.path(), rel);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  }
  std::vector<Call> expected, found;
  auto walk_both = [&] {
    expected = sequential(root.path());
    found = parallel(root.path());
  };
  if (::geteuid() == 0)
    as_nobody(walk_both);
  else
    walk_both();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.back().what, "error");
  EXPECT_NE(expected.back().rel.find("Permission denied"), std::string::npos) << expected.back();
  EXPECT_EQ(found, expected);
  for (const char* rel : {"t/d2/d5", "t/d6", "t/d1/d1"})
    ::chmod(join(root.path(), rel).c_str(), 0755);
}

TEST(ParallelWalk, AFolderThatCannotBeListedIsToldAndTheWalkGoesOnAsSequentially) {
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  make_bushy(root.path(), "t", 2, 4, 2);
  // Mode 0 cannot be opened; mode 0444 lists its names but not one file's
  // status, after it found the folders before that file.
  const std::vector<std::pair<const char*, mode_t>> locked = {
      {"t/d2/d1", 0}, {"t/d3", 0}, {"t/d0", 0444}};
  for (const auto& [rel, mode] : locked)
    ASSERT_EQ(::chmod(join(root.path(), rel).c_str(), mode), 0);
  std::vector<Call> expected, found;
  auto walk_both = [&] {
    expected = sequential(root.path(), true);
    found = parallel(root.path(), true);
  };
  if (::geteuid() == 0)
    as_nobody(walk_both);
  else
    walk_both();
  for (const auto& [rel, mode] : locked) ::chmod(join(root.path(), rel).c_str(), 0755);
  EXPECT_EQ(found, expected);
  std::vector<std::string> unlisted;
  for (const Call& call : expected) {
    SCOPED_TRACE(call.rel);
    if (call.what == "unlisted") {
      EXPECT_NE(call.rel.find("Permission denied"), std::string::npos);
      unlisted.push_back(call.rel.substr(0, call.rel.find(' ')));
    }
    // Nothing below a folder that was not listed whole: no folder found in
    // it before the failure, and no file but those read before it.
    for (const char* below : {"t/d2/d1/", "t/d3/", "t/d0/d"})
      EXPECT_FALSE(call.rel.starts_with(below) && call.what != "unlisted");
    EXPECT_NE(call.what, "error");
  }
  std::sort(unlisted.begin(), unlisted.end());
  EXPECT_EQ(unlisted, (std::vector<std::string>{"t/d0", "t/d2/d1", "t/d3"}));
  // The rest of the tree, all of it.
  EXPECT_NE(std::find(expected.begin(), expected.end(), Call{"folder", "t/d2/d0"}), expected.end());
  EXPECT_NE(std::find(expected.begin(), expected.end(), Call{"folder", "t/d1/d3"}), expected.end());
}

#ifdef BRENVO_FUSE_DRIVE_PATH
// The far drive: each listing and open waits, and the walk waits for several
// at once. Bounds that only a walk of one listing at a time could miss.
TEST(ParallelWalk, ListingsOverlapOnTheFarDrive) {
  if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  TempDir root;
  make_bushy(root / "backing", "top", 1, 16, 1);
  make_dirs(root / "drive");
  std::vector<Call> expected, found;
  std::chrono::steady_clock::duration one_at_a_time, overlapped;
  {
    stand_in::FuseMount drive(BRENVO_FUSE_DRIVE_PATH, root / "backing", root / "drive",
                              {.delay = std::chrono::milliseconds(200)});
    auto start = std::chrono::steady_clock::now();
    expected = sequential(drive.mount_point());
    one_at_a_time = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    found = parallel(drive.mount_point());
    overlapped = std::chrono::steady_clock::now() - start;
    UniqueFd fd(::open(drive.mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(walk_detail::on_network_drive(fd.get()));
  }
  EXPECT_EQ(expected.size(), 35u) << "17 files and 18 folders";
  EXPECT_EQ(found, expected);
  EXPECT_GE(one_at_a_time, 16 * std::chrono::milliseconds(200));
  EXPECT_LT(overlapped, one_at_a_time / 2);
}
#endif

TEST(ParallelWalk, ALocalDiskIsNotANetworkDrive) {
  TempDir root;
  UniqueFd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(walk_detail::on_network_drive(fd.get()));
}

}  // namespace
}  // namespace brenvo
