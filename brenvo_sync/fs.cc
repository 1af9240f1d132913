#include "brenvo_sync/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"

namespace brenvo {

int fresh_stat_at(int dir_fd, const char* name, struct stat* st) {
#if defined(__linux__) && defined(AT_STATX_FORCE_SYNC)
  struct statx sx;
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0)
    return -1;
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = sx.stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return 0;
#else
  // Close-to-open: an open asks the server again, for folders too on NFS v4.
  // O_NONBLOCK keeps a FIFO from holding the open; a link at the end fails
  // the open and is read as it stands, since a link is never synced anyway.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO)
      return ::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW);
    return -1;
  }
  int result = ::fstat(fd, st);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
#endif
}

bool plain_relative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw SystemError(EEXIST, path, {}, {}, "mkdir");
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (parent.find_first_not_of('/') != std::string::npos) make_dirs(parent);
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw_failed("mkdir", path);
  if (::stat(path.c_str(), &st) != 0) throw_failed("stat", path);
  if (!S_ISDIR(st.st_mode)) throw SystemError(EEXIST, path, {}, {}, "mkdir");
}

int full_fsync(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

void write_file_atomic(const std::string& path, const std::string& tmp_path,
                       std::string_view data) {
  write_file_atomic(path, tmp_path, [&](const ByteSink& sink) { sink(data); });
}

namespace {

/// Makes a rename in `dir` survive a power cut: until the folder itself is
/// flushed, the new name may exist only in memory.
void flush_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_failed("open", dir);
  // A file system that cannot flush a folder says so with EINVAL; it has
  // nothing to flush then.
  if (full_fsync(fd.get()) != 0 && errno != EINVAL) throw_failed("fsync", dir);
}

}  // namespace

void write_file_atomic(const std::string& path, const std::string& tmp_path,
                       const std::function<void(const ByteSink&)>& produce) {
  UniqueFd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw_failed("open", tmp_path);
  try {
    produce([&](std::string_view data) {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_failed("write", tmp_path);
        }
        done += static_cast<size_t>(n);
      }
    });
    // A power cut after the rename must not leave an empty or torn file under
    // the final name, so the data reaches the disk first.
    if (full_fsync(fd.get()) != 0) throw_failed("fsync", tmp_path);
    fd.reset();
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) throw_failed("rename", tmp_path, path);
  } catch (...) {
    // A torn temporary file would stay beside the target until the next
    // save, taking the space of a whole state on a disk that may be full.
    fd.reset();
    ::unlink(tmp_path.c_str());
    throw;
  }
  flush_dir(parent_of(path));
}

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

bool rename_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  int done = ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  if (done == 0 || !rename_unsupported(errno)) return done;
#elif defined(__APPLE__)
  int done = ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
  if (done == 0 || !rename_unsupported(errno)) return done;
#endif
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    // A second name left behind is a leftover copy or a duplicate that the
    // next pass sees, never a lost file.
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  // Folders take no second link (EPERM), nor do some file systems' files.
  if (errno == EPERM || errno == EMLINK || rename_unsupported(errno)) errno = ENOTSUP;
  return -1;
}

}  // namespace brenvo
