/*
 * Walks a tree depth first with a stack of relative paths and gathers the regular files whose
 * names carry the conflict mark. Each folder is opened from the root's descriptor and closed
 * before the next. Passing the entry bound ends both loops but keeps the paths found so far.
 */
#include "brenvo_sync/conflict_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <utility>

#include "brenvo_sync/scan.h"

namespace brenvo {

bool is_conflict_copy_name(std::string_view name) {
  // Only digits are checked, so a month of 99 passes too. The pattern is compiled once, on the
  // first call.
  static const std::regex shape(
      R"(.* \(offline edit \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}( [0-9]+)?\)(\.[^.]+)?)");
  return std::regex_match(name.begin(), name.end(), shape);
}

ConflictCopies find_conflict_copies(const std::string& root, size_t max_entries) {
  ConflictCopies found;
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return found;
  size_t seen = 0;
  // Folders still to read, by relative path: a wide tree must not hold a
  // descriptor open for every folder waiting its turn.
  std::vector<std::string> pending = {""};
  while (!pending.empty() && found.complete) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    int fd = rel.empty()
                 ? ::dup(root_fd)
                 : ::openat(root_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // On success the stream owns fd and closedir closes it; after a failure it must be closed
    // here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Counted before the skips below, so ignored names use up the bound too: with a bound of 3,
      // the fourth entry stops the walk.
      if (++seen > max_entries) {
        found.complete = false;
        break;
      }
      if (ignored(name) || is_temporary_copy(name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode))
        pending.push_back(std::move(path));
      else if (S_ISREG(st.st_mode) && is_conflict_copy_name(name))
        found.paths.push_back(std::move(path));
    }
    ::closedir(dir);
  }
  ::close(root_fd);
  std::sort(found.paths.begin(), found.paths.end());
  return found;
}

}  // namespace brenvo
