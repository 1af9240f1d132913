#include "brenvo_sync/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

constexpr std::array<std::string_view, 4> kIgnoredPrefixes = {"._", TMP_PREFIX, "~$", ".~lock"};
constexpr std::array<std::string_view, 4> kIgnoredSuffixes = {".swp", ".tmp", ".crdownload",
                                                              ".part"};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class Kind { kDirectory, kFile, kOther };

/// The entry's kind from the listing, or from a status read relative to the
/// open directory when the listing does not say. Fills `st` for files only
/// when it had to read it.
Kind kind_of(DIR* dir, const dirent* entry, struct stat& st, bool& have_stat) {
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

}  // namespace

bool ignored(std::string_view name) {
  for (std::string_view exact : IGNORED_NAMES)
    if (name == exact) return true;
  for (std::string_view prefix : kIgnoredPrefixes)
    if (name.starts_with(prefix)) return true;
  for (std::string_view suffix : kIgnoredSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

Signature signature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return signature_of(st);
}

ScanResult scan(const std::string& root) {
  ScanResult result;
  // Relative paths of the directories still to list; "" is the root itself.
  std::vector<std::string> stack{""};
  std::string full;
  std::string rel;
  while (!stack.empty()) {
    std::string dir_rel = std::move(stack.back());
    stack.pop_back();
    full = dir_rel.empty() ? root : join(root, dir_rel);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(full.c_str()));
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
      bool temporary = name.starts_with(TMP_PREFIX);
      if (ignored(name) && !temporary) continue;
      struct stat st;
      bool have_stat;
      Kind kind = kind_of(dir.get(), entry, st, have_stat);
      if (kind == Kind::kOther) continue;
      rel.assign(dir_rel);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      if (temporary) {
        if (kind == Kind::kFile) result.add_temporary(rel);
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
      result.add(rel, signature_of(st), atime_ns(st));
    }
  }
  return result;
}

}  // namespace brenvo
