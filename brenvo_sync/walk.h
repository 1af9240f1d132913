// The walk under the scan: each directory of a tree listed once, each regular
// file's status read once. The scan keeps every path it meets; the sync pass
// keeps only what it needs of each file, so both walk the same way here.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"

namespace brenvo {
namespace walk_detail {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class Kind { kDirectory, kFile, kOther };

/// The entry's kind from the listing, or from a status read relative to the
/// open directory when the listing does not say. Fills `st` for files only
/// when it had to read it.
inline Kind kind_of(DIR* dir, const dirent* entry, struct stat& st, bool& have_stat) {
  have_stat = false;
#ifdef _DIRENT_HAVE_D_TYPE
  if (entry->d_type == DT_DIR) return Kind::kDirectory;
  if (entry->d_type == DT_REG) return Kind::kFile;
  if (entry->d_type != DT_UNKNOWN) return Kind::kOther;
#endif
  // An entry gone by now, or unreadable, is neither a directory nor a file.
  if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
  have_stat = true;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  return Kind::kOther;
}

}  // namespace walk_detail

/// Walks the tree below `root` in the scan's order. Calls `on_file(rel, st)`
/// for every regular file whose path has no ignored component, with its
/// status read without following a link, and `on_temporary(rel)` for every
/// temporary copy of the engine's own met on the way; `rel` is valid during
/// the call only.
/// Throws SystemError for the first directory that cannot be listed or file
/// whose status cannot be read.
template <class OnFile, class OnTemporary>
void walk_tree(const std::string& root, OnFile&& on_file, OnTemporary&& on_temporary) {
  using walk_detail::Kind;
  // Relative paths of the directories still to list; "" is the root itself.
  std::vector<std::string> stack{""};
  std::string full;
  std::string rel;
  while (!stack.empty()) {
    std::string dir_rel = std::move(stack.back());
    stack.pop_back();
    full = dir_rel.empty() ? root : join(root, dir_rel);
    std::unique_ptr<DIR, walk_detail::DirCloser> dir(::opendir(full.c_str()));
    if (!dir) throw_errno(full);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) throw_errno(full);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool temporary = is_temporary_copy(name);
      if (ignored(name) && !temporary) continue;
      struct stat st;
      bool have_stat;
      Kind kind = walk_detail::kind_of(dir.get(), entry, st, have_stat);
      if (kind == Kind::kOther) continue;
      rel.assign(dir_rel);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      if (temporary) {
        if (kind == Kind::kFile) on_temporary(std::string_view(rel));
        continue;
      }
      if (kind == Kind::kDirectory) {
        stack.push_back(rel);
        continue;
      }
      if (!have_stat && ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw_errno(join(root, rel));
      // A file replaced by something else since the listing is no longer a file.
      if (!S_ISREG(st.st_mode)) continue;
      on_file(std::string_view(rel), st);
    }
  }
}

}  // namespace brenvo
