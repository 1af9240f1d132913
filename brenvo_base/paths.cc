/*
 * Answers questions about paths, `parent_of` from the text alone and the others by asking the
 * system. Failed lookups give a fallback or no value, not an exception.
 */
#include "brenvo_base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brenvo {

std::string home_dir() {
  // An empty HOME names no folder; the account's entry is the better guess.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // The system may give no size, as -1; a buffer that proves too small makes the lookup fail,
  // which ends in "/".
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "/";
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<dev_t> mount_point_device(const std::string& path) {
  struct stat st, parent;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (::lstat((path + "/..").c_str(), &parent) != 0) return std::nullopt;
  // The root is its own parent, so there the devices match and the equal inode numbers give it
  // away.
  if (st.st_dev != parent.st_dev || st.st_ino == parent.st_ino) return st.st_dev;
  return std::nullopt;
}

bool is_mount_point(const std::string& path) { return mount_point_device(path).has_value(); }

}  // namespace brenvo
