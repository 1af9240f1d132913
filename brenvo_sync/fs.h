// Small POSIX helpers shared by the scan, the state file and the file actions.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvo_base/unique_fd.h"
#include "brenvo_sync/signature.h"

namespace brenvo {

/// Nanoseconds since the Unix epoch. Times beyond what 64 bits of
/// nanoseconds hold (before 1677, after 2262) are clamped to the range's
/// ends, so that they still compare in the right order: a file dated 2300
/// counts as newer than any other, not as one of 1715.
inline int64_t to_ns(const struct timespec& t) {
  __int128 ns = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

#ifdef __APPLE__
inline int64_t mtime_ns(const struct stat& st) { return to_ns(st.st_mtimespec); }
inline int64_t ctime_ns(const struct stat& st) { return to_ns(st.st_ctimespec); }
inline int64_t atime_ns(const struct stat& st) { return to_ns(st.st_atimespec); }
inline struct timespec mtime_spec(const struct stat& st) { return st.st_mtimespec; }
inline struct timespec atime_spec(const struct stat& st) { return st.st_atimespec; }
#else
inline int64_t mtime_ns(const struct stat& st) { return to_ns(st.st_mtim); }
inline int64_t ctime_ns(const struct stat& st) { return to_ns(st.st_ctim); }
inline int64_t atime_ns(const struct stat& st) { return to_ns(st.st_atim); }
inline struct timespec mtime_spec(const struct stat& st) { return st.st_mtim; }
inline struct timespec atime_spec(const struct stat& st) { return st.st_atim; }
#endif

inline Signature signature_of(const struct stat& st) {
  return {mtime_ns(st), static_cast<int64_t>(st.st_size)};
}

/// `base` and `rel` joined by "/"; `rel` alone when `base` is empty.
inline std::string join(std::string_view base, std::string_view rel) {
  std::string out;
  out.reserve(base.size() + 1 + rel.size());
  out.append(base);
  if (!base.empty() && base.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

/// The relative path `rel` cut after its last slash: the folder part with
/// its slash (empty at the top) and the last name.
inline std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  const size_t leaf = rel.find_last_of('/') + 1;  // npos + 1 is 0
  return {rel.substr(0, leaf), rel.substr(leaf)};
}
inline std::string_view folder_part(std::string_view rel) { return split_rel(rel).first; }
inline std::string_view leaf_of(std::string_view rel) { return split_rel(rel).second; }

/// Where the suffix of the last name of `path` begins (at its dot), or npos
/// when that name has none: a leading dot or a dot at the end is no suffix.
inline size_t suffix_start(std::string_view path) {
  const size_t name_start = path.find_last_of('/') + 1;  // npos + 1 is 0
  const size_t dot = path.find_last_of('.');
  return dot != std::string_view::npos && dot > name_start && dot + 1 < path.size()
             ? dot
             : std::string_view::npos;
}

/// Whether `rel` is a relative path of named components: no empty, "." or
/// ".." component, which would reach outside the place it is joined to.
bool plain_relative(std::string_view rel);

/// Whether the relative path `path` lies below the folder `folder`.
inline bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

/// Now, as nanoseconds since the Unix epoch.
inline int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return to_ns(now);
}

/// The status of `name` in the folder open at `dir_fd`, asked of the server
/// itself rather than a network client's attribute cache, which may be a
/// minute old: on Linux one `statx` with AT_STATX_FORCE_SYNC (one request);
/// elsewhere an open, which a client revalidates (close-to-open), and an
/// `fstat`. Never follows a link at the end. Returns 0, or -1 with errno
/// set (ENOENT when nothing is there), as fstatat does.
int fresh_stat_at(int dir_fd, const char* name, struct stat* st);

/// Whether `path` is a folder, or a link to one.
bool is_directory(const std::string& path);

/// Creates `path` and its missing parents; an existing directory is no error.
/// Follows links, as the roots may be links. Throws SystemError.
void make_dirs(const std::string& path);

/// Takes the pieces of a file's content, in order.
using ByteSink = std::function<void(std::string_view)>;

/// Writes `data` to `path` through a temporary file that is flushed to stable
/// storage before it is renamed over `path`; then flushes the folder, so the
/// new name is on the disk too when the call returns. When the write or the
/// rename fails, the temporary file is removed and `path` is as it was.
/// Throws SystemError.
void write_file_atomic(const std::string& path, const std::string& tmp_path, std::string_view data);
/// The same, with the content handed piece by piece to the sink that
/// `produce` is given, so that it never has to be whole in memory.
void write_file_atomic(const std::string& path, const std::string& tmp_path,
                       const std::function<void(const ByteSink&)>& produce);

/// The names in the directory open at `dir_fd`, "." and ".." left out;
/// none when it cannot be read.
std::vector<std::string> names_in(int dir_fd);

/// Flushes a file's data to stable storage (F_FULLFSYNC on macOS).
int full_fsync(int fd);

/// Whether a rename failed with `error` because the file system does not
/// know the kind asked for (EINVAL, ENOSYS, ENOTSUP, EOPNOTSUPP).
bool rename_unsupported(int error);

/// Renames `from` in `from_dir` to `to` in `to_dir` unless something stands
/// at `to`, which fails with EEXIST. Where the file system cannot rename so
/// (NFS cannot), a file takes the new name as a second link, which is
/// refused as well, and then loses the old one. Fails with ENOTSUP where
/// neither serves (a folder on such a drive): the caller checks and renames
/// in two steps.
int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace brenvo
