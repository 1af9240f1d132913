/*
 * Builds a tree of files from a seed: first the folders, breadth first, then each folder's share
 * of the files, with names, sizes, contents and ages drawn from one Random. Because the draws
 * share one sequence, adding, dropping or moving one changes what comes after it for the same
 * seed. Ages are counted back from the time of the run. Times are set last, on a file after its
 * bytes and on a folder after its files, since writing and creating would reset them.
 */
#include "bench/trees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo::bench {
namespace {

constexpr int kFilesPerFolder = 50;
constexpr int kMaxDepth = 4;
constexpr int64_t kNsPerSecond = 1'000'000'000;

/// splitmix64: fast, and the same tree for the same seed on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [low, high].
  int64_t between(int64_t low, int64_t high) {
    // Needs low <= high. between(0, 3) takes the remainder by 4 and gives 0 to 3; equal bounds
    // give that value.
    return low + static_cast<int64_t>(next() % static_cast<uint64_t>(high - low + 1));
  }

 private:
  uint64_t state_;
};

std::string random_name(Random& random, int min_length, int max_length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789_-";
  int length = static_cast<int>(random.between(min_length, max_length));
  std::string name;
  for (int i = 0; i < length; ++i) name.push_back(kLetters[random.next() % (sizeof kLetters - 1)]);
  return name;
}

std::string file_name(Random& random) {
  static constexpr const char* kExtensions[] = {".txt", ".pdf", ".docx", ".jpg", ".xlsx", ".md"};
  return random_name(random, 7, 14) + kExtensions[random.next() % std::size(kExtensions)];
}

/// Folder paths relative to the root, breadth first, with the smallest
/// branching that reaches `count` folders within the depth limit.
std::vector<std::string> folder_paths(int64_t count, Random& random) {
  int64_t branching = 1;
  // For 20 folders, a branching of 1 gives 1 + 1 + 1 + 1 = 4 and is too small; 2 gives 2 + 4 + 8 +
  // 16 = 30 and is taken. The first three levels then hold 14 folders and the fourth the other 6.
  for (;; ++branching) {
    int64_t total = 0, level = 1;
    for (int depth = 1; depth <= kMaxDepth; ++depth) total += (level *= branching);
    if (total >= count) break;
  }
  std::vector<std::string> folders;
  std::vector<std::string> parents{""};
  while (static_cast<int64_t>(folders.size()) < count) {
    std::vector<std::string> children;
    for (const std::string& parent : parents) {
      std::set<std::string> names;
      while (static_cast<int64_t>(names.size()) < branching)
        names.insert(random_name(random, 6, 12));
      for (const std::string& name : names) {
        // Ends this parent's names only: parents left on the level still draw theirs without
        // adding folders, and those draws are part of the seed's sequence.
        if (static_cast<int64_t>(folders.size()) == count) break;
        // A parent is listed before its children, so make_tree() can create the folders in this
        // order with plain mkdir().
        children.push_back(parent.empty() ? name : parent + "/" + name);
        folders.push_back(children.back());
      }
    }
    parents = std::move(children);
  }
  return folders;
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    // write() may take fewer bytes than asked; the loop goes on with the rest.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void make_tree(const std::string& root, const TreeShape& shape) {
  Random random(shape.seed);
  if (::mkdir(root.c_str(), 0755) != 0) throw_errno(root);
  int64_t folder_count = std::max<int64_t>(1, shape.files / kFilesPerFolder);
  std::vector<std::string> folders = folder_paths(folder_count, random);
  for (const std::string& folder : folders)
    if (::mkdir(join(root, folder).c_str(), 0755) != 0) throw_errno(join(root, folder));

  // Slices of one random pool, at random offsets: different enough per file.
  constexpr size_t kPool = 4 << 20;
  // An offset is below kPool and a size at most max_bytes, so a slice cannot run past the end.
  std::vector<char> pool(kPool + static_cast<size_t>(shape.max_bytes));
  for (size_t i = 0; i + 8 <= pool.size(); i += 8) {
    uint64_t word = random.next();
    std::copy_n(reinterpret_cast<const char*>(&word), 8, pool.data() + i);
  }
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t now_ns = to_ns(now);

  for (size_t f = 0; f < folders.size(); ++f) {
    // Bounds computed this way join without gaps: 101 files in 2 folders give 0 to 50 and 50 to
    // 101, so each file is placed once.
    int64_t first = shape.files * static_cast<int64_t>(f) / static_cast<int64_t>(folders.size());
    int64_t last = shape.files * static_cast<int64_t>(f + 1) / static_cast<int64_t>(folders.size());
    std::set<std::string> names;
    while (static_cast<int64_t>(names.size()) < last - first) names.insert(file_name(random));
    int64_t newest = 0, made = 0;
    for (const std::string& name : names) {
      std::string path = join(root, folders[f] + "/" + name);
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd) throw_errno(path);
      size_t size = static_cast<size_t>(random.between(shape.min_bytes, shape.max_bytes));
      write_all(fd.get(), pool.data() + random.next() % kPool, size, path);
      int64_t stamp = now_ns - random.between(kNsPerSecond * 86400, kNsPerSecond * 2 * 86400);
      int64_t changed = stamp;
      if (shape.recent > 0) {
        // Every files / recent-th file, so that the recent ones lie all over.
        const int64_t index = first + made;
        // While recent is not above files, the quotient steps up exactly recent times over the
        // tree. With 10 files and 3 recent ones it steps at indexes 3, 6 and 9, where 9 / 10
        // becomes 12 / 10, 18 / 10 becomes 21 / 10 and 27 / 10 becomes 30 / 10.
        const bool recent =
            (index + 1) * shape.recent / shape.files != index * shape.recent / shape.files;
        stamp =
            recent ? now_ns - random.between(kNsPerSecond * 3600, kNsPerSecond * 30 * 86400)
                   : now_ns - random.between(kNsPerSecond * 60 * 86400, kNsPerSecond * 730 * 86400);
        // A quarter of the files used lately were changed then; the others
        // were only opened, and changed one to twelve months before.
        changed =
            !recent || random.between(0, 3) == 0
                ? stamp
                : stamp - random.between(kNsPerSecond * 30 * 86400, kNsPerSecond * 365 * 86400);
        newest = std::max(newest, changed);
      }
      struct timespec times[2];
      times[0] = {static_cast<time_t>(stamp / kNsPerSecond),
                  static_cast<long>(stamp % kNsPerSecond)};
      times[1] = {static_cast<time_t>(changed / kNsPerSecond),
                  static_cast<long>(changed % kNsPerSecond)};
      if (::futimens(fd.get(), times) != 0) throw_errno(path);
      ++made;
    }
    // newest stays 0 when recent is 0 or the folder got no file. The subfolders were all made
    // before the first file, so nothing created later moves the time set here.
    if (newest != 0) {
      const std::string path = join(root, folders[f]);
      struct timespec times[2];
      times[0] = {static_cast<time_t>(newest / kNsPerSecond),
                  static_cast<long>(newest % kNsPerSecond)};
      times[1] = times[0];
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno(path);
    }
  }
}

}  // namespace brenvo::bench
