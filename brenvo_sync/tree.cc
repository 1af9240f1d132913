/*
 * Turns a relative path into an open descriptor of its parent folder and a name inside it, so that
 * the calls that follow act on that descriptor instead of resolving the whole path again.
 * open_parent() does this from the held root or a freshly opened one, and the status reads and
 * open_regular() start from its result. A missing folder comes back as an invalid descriptor,
 * which the status reads turn into no value and open_regular() into ENOENT; other failures on the
 * way are thrown.
 */
#include "brenvo_sync/tree.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>

#include "brenvo_sync/error.h"
#include "brenvo_sync/sync_options.h"

namespace brenvo {

void throw_changed(const std::string& path) { throw FileChanged(path); }

void throw_not_regular(const std::string& path) {
  throw SystemError(EINVAL, path, {}, "Not a regular file");
}

UniqueFd Tree::open_root() const {
  UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (device_) {
    struct stat st;
    // With a device to keep to, a root that cannot be opened is refused just like one on another
    // device; only without one does the failure become the SystemError below.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != *device_)
      throw SyncRefused(kNotMountedMessage);
  }
  if (!fd) throw_failed("open", root_);
  return fd;
}

Tree::Parent Tree::open_parent(std::string_view rel, bool create) const {
  // `at` is the folder reached so far: the held root, or one opened here.
  Parent parent;
  // A held root skips open_root() and with it the device check, which check_device() still makes.
  if (held_root_ < 0) parent.fd = open_root();
  int at = held_root_ < 0 ? parent.fd.get() : held_root_;
  size_t last_slash = rel.find_last_of('/');
  if (last_slash == std::string_view::npos) {
    if (!parent.fd) {
      // The result owns its descriptor and closes it, so it gets a duplicate and the caller's root
      // stays open.
      parent.fd.reset(::fcntl(held_root_, F_DUPFD_CLOEXEC, 0));
      if (!parent.fd) throw_failed("open", root_);
    }
    parent.leaf = std::string(rel);
    return parent;
  }
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  // The kernel walks all folders in one call when it refuses links on the
  // way itself, as the walk below does; whatever it cannot open (a missing
  // folder, a link, an older kernel) is left to that walk, for its answer.
  {
    std::string dirs(rel.substr(0, last_slash));
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    int fd = static_cast<int>(::syscall(SYS_openat2, at, dirs.c_str(), &how, sizeof how));
    if (fd >= 0) {
      parent.fd.reset(fd);
      parent.leaf = std::string(rel.substr(last_slash + 1));
      return parent;
    }
  }
#endif
  // For "a/b/c.txt" the loop opens "a", then "b" inside it, and ends with `start` at 4, which
  // leaves "c.txt" as the leaf.
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    std::string name(rel.substr(start, slash - start));
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means that something took the name since the failed open; the second open finds out
      // whether it is a folder.
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
        throw_failed("mkdir", path(rel.substr(0, slash)));
      fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Kept now because building the path may change errno.
      int error = errno;
      std::string dir = path(rel.substr(0, slash));
      // The leaf is all that remains here, "b/c.txt" when "a" is missing, so it is no single name
      // unless the descriptor is valid.
      if (error == ENOENT) return {UniqueFd(), std::string(rel.substr(slash + 1))};
      struct stat st;
      if ((error == ELOOP || error == ENOTDIR) &&
          ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          throw SystemError(ELOOP, dir, {}, "Symbolic link in the path, not followed", "open");
        throw SystemError(ENOTDIR, dir, {}, "A file stands where a folder is needed", "open");
      }
      throw SystemError(error, dir, {}, {}, "open");
    }
    // Closes the folder above only now that its child is open; a held root is not owned here and
    // stays open.
    parent.fd.reset(fd);
    at = fd;
  }
  parent.leaf = std::string(rel.substr(start));
  return parent;
}

std::optional<struct stat> Tree::status(std::string_view rel) const {
  Parent parent = open_parent(rel, false);
  struct stat st;
  if (!parent.fd) return std::nullopt;
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_failed("stat", path(rel));
  }
  return st;
}

std::optional<struct stat> Tree::fresh_status(std::string_view rel) const {
  Parent parent = open_parent(rel, false);
  struct stat st;
  if (!parent.fd) return std::nullopt;
  if (fresh_stat_at(parent.fd.get(), parent.leaf.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_failed("statx", path(rel));
  }
  return st;
}

UniqueFd open_regular(const Tree& tree, const Tree::Parent& parent, std::string_view rel,
                      struct stat& st) {
  if (!parent.fd) throw SystemError(ENOENT, tree.path(rel), {}, {}, "open");
  // O_NONBLOCK keeps the open from waiting on a pipe, which the S_ISREG check then rejects.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
#ifdef O_NOATIME
  // Reading a file to sync it is no use of the file: its access time decides
  // whether it stays offline. Only the owner (or root) may ask for this.
  UniqueFd fd(::openat(parent.fd.get(), parent.leaf.c_str(), flags | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::openat(parent.fd.get(), parent.leaf.c_str(), flags));
#else
  UniqueFd fd(::openat(parent.fd.get(), parent.leaf.c_str(), flags));
#endif
  if (!fd) {
    if (errno == ELOOP) throw_not_regular(tree.path(rel));
    throw_failed("open", tree.path(rel));
  }
  // Read from the descriptor, so `st` describes the file that was opened even if its name has
  // since been given to another.
  if (::fstat(fd.get(), &st) != 0) throw_failed("stat", tree.path(rel));
  if (!S_ISREG(st.st_mode)) throw_not_regular(tree.path(rel));
  return fd;
}

}  // namespace brenvo
