// Copying a file between the trees, as the file actions do it.
#include "brenvo_sync/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/progress.h"
#include "brenvo_sync/scan.h"

#ifdef __APPLE__
#include <copyfile.h>
#include <sys/clonefile.h>
#endif

namespace brenvo {

namespace {

/// Removes a temporary copy on every way out unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dir_fd, std::string name, std::string path)
      : dir_fd_(dir_fd), name_(std::move(name)), path_(std::move(path)) {}
  ~TempFile() {
    if (!kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }
  /// Gives the file the name `name` in the same folder; false on failure.
  bool rename(std::string name) {
    if (::renameat(dir_fd_, name_.c_str(), dir_fd_, name.c_str()) != 0) return false;
    path_.replace(path_.size() - name_.size(), name_.size(), name);
    name_ = std::move(name);
    return true;
  }

 private:
  int dir_fd_;
  std::string name_;
  std::string path_;
  bool kept_ = false;
};

/// Copies the first `size` bytes of `src`, the size its status gave, or
/// fewer when it ends sooner: stopping there spares the call that would only
/// find the end. A source that grew meanwhile fails the check after the copy.
/// Looks at `stop` between pieces, so that a large file does not hold up
/// the end of a pass.
void copy_content(int src, int dst, off_t size, const std::string& src_path,
                  const std::string& dst_path, const std::atomic<bool>* stop) {
  off_t copied = 0;
#ifdef __linux__
  // The kernel copies without passing the bytes through us, and clones where
  // the file system can; in pieces of a few seconds' work on a slow drive.
  constexpr off_t kPiece = off_t{16} << 20;
  while (copied < size) {
    check_stop(stop);
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr,
                                  static_cast<size_t>(std::min(size - copied, kPiece)), 0);
    if (n == 0) return;
    if (n > 0) {
      copied += n;
      count_copied(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF) {
      // Nothing was written by the failed call; go on where the offsets stand.
      break;
    }
    throw_failed("copy", errno == ENOSPC || errno == EDQUOT || errno == EIO ? dst_path : src_path);
  }
#elif defined(__APPLE__)
  // fcopyfile copies the whole file in one call: a stop lands before it or after it.
  check_stop(stop);
  if (::fcopyfile(src, dst, nullptr, COPYFILE_DATA) == 0) {
    count_copied(size);
    return;
  }
  if (::lseek(src, 0, SEEK_SET) < 0 || ::ftruncate(dst, 0) != 0 || ::lseek(dst, 0, SEEK_SET) < 0)
    throw_failed("copy", dst_path);
#endif
  if (copied >= size) return;
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  while (copied < size) {
    check_stop(stop);
    ssize_t n =
        ::read(src, buffer.get(), static_cast<size_t>(std::min<off_t>(size - copied, 1 << 20)));
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_failed("read", src_path);
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_failed("write", dst_path);
      }
      done += w;
    }
    copied += n;
    count_copied(n);
  }
}

/// Swaps the names `a` and `b` in `dir` in one step. Fails with EINVAL,
/// ENOSYS, ENOTSUP or EOPNOTSUPP where the file system cannot (NFS).
int rename_swap(int dir, const char* a, const char* b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(dir, a, dir, b, RENAME_EXCHANGE);
#elif defined(__APPLE__)
  return ::renameatx_np(dir, a, dir, b, RENAME_SWAP);
#else
  errno = ENOSYS;
  return -1;
#endif
}

/// Gives the version under the temporary name of `tmp`, which another
/// writer put in place, a conflict copy's name beside `leaf`: under a
/// temporary name it would be taken for a leftover and removed.
void keep_aside(int dir, TempFile& tmp, const std::string& leaf, const std::string& path) {
  tmp.keep();
  if (rename_to_conflict_copy(dir, tmp.name(), leaf)) return;
  throw SystemError(errno, tmp.path(), path, "Another computer's version was kept here", "rename");
}

/// Whether the drive at `root` was found unable to swap two names; asked by
/// the copies of every thread.
bool swaps_unsupported(const std::string& root, bool found_now = false) {
  static std::mutex mutex;
  static std::set<std::string> roots;
  std::lock_guard<std::mutex> lock(mutex);
  if (found_now) roots.insert(root);
  return roots.count(root) > 0;
}

/// A version moved aside from `leaf` under a name of the writer's own. On
/// every way out before it is let go, it goes back to `leaf`, or, where
/// another version took that place meanwhile, beside it as a conflict copy:
/// a version that nobody replaced is never lost.
class MovedAside {
 public:
  MovedAside(int dir, std::string name, const std::string& leaf)
      : dir_(dir), name_(std::move(name)), leaf_(leaf) {}
  ~MovedAside() {
    if (moved_) put_back();
  }
  const std::string& name() const { return name_; }
  /// Moves `leaf` aside; what rename returns.
  int move() {
    moved_ = ::renameat(dir_, leaf_.c_str(), dir_, name_.c_str()) == 0;
    return moved_ ? 0 : -1;
  }
  /// Puts the version back, or keeps it as a conflict copy; a failure of
  /// both leaves it under its name, where the clean-up of leftovers keeps it.
  void put_back() {
    moved_ = false;
    // A folder takes no second link: it goes back by a plain rename.
    if (rename_into_place(dir_, name_.c_str(), dir_, leaf_.c_str(), true) == 0) return;
    if (errno == EEXIST) rename_to_conflict_copy(dir_, name_, leaf_);
  }
  /// Removes the replaced version, which the new one has succeeded.
  void remove() {
    moved_ = false;
    // Left behind, it is kept as a conflict copy by a later clean-up.
    ::unlinkat(dir_, name_.c_str(), 0);
  }

 private:
  int dir_;
  std::string name_;
  const std::string& leaf_;
  bool moved_ = false;
};

/// Replaces `leaf` of `dir`, where the pass saw `expected`, by the finished
/// copy `tmp` on a drive that can swap nothing (NFS): a look and then a
/// rename would replace a version that another computer put in place in
/// between. Instead the version there is moved aside under the swap's name
/// of this writer, where nobody else renames, looked at on the server, and
/// the copy put in place only where nothing stands. A reader may meet no
/// file at `leaf` for those round trips. A pass that ends at any step
/// leaves each version at `leaf` or under a name that the clean-up of
/// leftovers keeps (a swap's name becomes a conflict copy).
void replace_aside(int dir, TempFile& tmp, const std::string& leaf, const Signature& expected,
                   const std::string& path, const std::string& writer) {
  MovedAside aside(dir, swap_name(leaf, writer), leaf);
  if (aside.move() != 0) {
    if (errno == ENOENT) throw_changed(path);  // gone since the pass saw it
    throw_failed("rename", path, path.substr(0, path.size() - leaf.size()) + aside.name());
  }
  // What the rename moved is whatever stood there on the server. The
  // client may still take the name for the file it saw there (its cached
  // look-up, whose status a forced read asks the server for, even when
  // another computer replaced that file and holds it under a name of its
  // own): an open by name makes the server say which file it is.
  struct stat moved;
  if (look_at(dir, aside.name().c_str(), moved) != 0 || !S_ISREG(moved.st_mode) ||
      signature_of(moved) != expected) {
    aside.put_back();
    expect_at(dir, leaf, expected, path);  // names what is there
    throw_changed(path);
  }
  if (rename_exclusive(dir, tmp.name().c_str(), dir, leaf.c_str()) != 0) {
    // Another writer put a version in place since the move: it stays, and
    // the one moved aside stays beside it.
    if (errno == EEXIST) throw_changed(path);
    if (errno != ENOTSUP) throw SystemError(errno, tmp.path(), path, {}, "rename");
    // A drive that takes no second link either: a look and then a rename.
    expect_at(dir, leaf, std::nullopt, path);
    if (::renameat(dir, tmp.name().c_str(), dir, leaf.c_str()) != 0)
      throw_failed("rename", tmp.path(), path);
  }
  tmp.keep();
  aside.remove();
}

/// Moves the finished copy `tmp` into place as `leaf` of `dir` below the
/// tree at `root`, where the pass saw `expected` (absent: nothing). Another
/// computer may put its own copy there at the same moment: a version that
/// the pass did not see is never replaced, or is put back at once, and the
/// path fails as changed.
void put_in_place(const std::string& root, int dir, TempFile& tmp, const std::string& leaf,
                  const std::optional<Signature>& expected, const std::string& path,
                  const std::string& writer) {
  const char* to = leaf.c_str();
  if (!expected) {
    if (rename_exclusive(dir, tmp.name().c_str(), dir, to) == 0) return tmp.keep();
    const int error = errno;
    if (error == EEXIST) {
      expect_at(dir, leaf, std::nullopt, path);  // names what is there
      throw_changed(path);
    }
    if (error != ENOTSUP) throw SystemError(error, tmp.path(), path, {}, "rename");
  } else if (!swaps_unsupported(root)) {
    expect_at(dir, leaf, expected, path);
    // Swapped in, the version that stood there comes out under the copy's
    // name, where nobody else writes. That name changes first to one of the
    // swap's own: should the pass end right after the swap, what it left
    // under that name is a whole version, kept, never a leftover copy.
    const std::string swapping = swap_name(leaf, writer);
    const std::string folder = tmp.path().substr(0, tmp.path().size() - tmp.name().size());
    if (!tmp.rename(swapping)) throw_failed("rename", tmp.path(), folder + swapping);
    if (rename_swap(dir, tmp.name().c_str(), to) == 0) {
      // It goes with that name if it is the version the pass saw, and back
      // into place if another writer put it there since the look.
      struct stat out;
      if (::fstatat(dir, tmp.name().c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(out.st_mode) && signature_of(out) == *expected)
        return;
      if (rename_swap(dir, tmp.name().c_str(), to) != 0) keep_aside(dir, tmp, leaf, path);
      expect_at(dir, leaf, expected, path);  // names what is there
      throw_changed(path);
    }
    const int error = errno;
    if (!rename_unsupported(error)) {
      if (error == ENOENT) expect_at(dir, leaf, expected, path);  // the file went meanwhile
      throw SystemError(error, tmp.path(), path, {}, "rename");
    }
    swaps_unsupported(root, true);
    // The swap's name is the one that the version moved aside takes now.
    const std::string copying = temporary_name(leaf, writer);
    if (!tmp.rename(copying)) throw_failed("rename", tmp.path(), folder + copying);
  }
  if (expected) return replace_aside(dir, tmp, leaf, *expected, path, writer);
  // A new file where neither an exclusive rename nor a second link serves:
  // the look and the rename are two requests.
  expect_at(dir, leaf, expected, path);
  if (::renameat(dir, tmp.name().c_str(), dir, to) != 0) throw_failed("rename", tmp.path(), path);
  tmp.keep();
}

}  // namespace

/// Throws PassStopped when the caller asked the pass to end.
void check_stop(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw PassStopped{};
}

/// Renames `from` in `from_dir` over `to` in `to_dir`; with `must_be_absent`,
/// fails with EEXIST rather than replace a file that appeared since it was
/// checked.
int rename_into_place(int from_dir, const char* from, int to_dir, const char* to,
                      bool must_be_absent) {
  if (must_be_absent) {
    if (rename_exclusive(from_dir, from, to_dir, to) == 0) return 0;
    if (errno != ENOTSUP) return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

/// The status of `leaf` in `dir`, without following a link, as the file's
/// server has it now. A network client answers a bare status read from its
/// cache, which may be a minute old and miss the version another computer
/// put there since; an open makes it ask the server (close-to-open), and the
/// status of the open file is the server's. What cannot be opened for
/// reading (a link, a file without read permission) is looked at plainly.
/// Returns what fstatat returns.
int look_at(int dir, const char* leaf, struct stat& st) {
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#ifdef O_NOATIME
  // A look is no use of the file: its access time decides what stays offline.
  UniqueFd fd(::openat(dir, leaf, flags | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::openat(dir, leaf, flags));
#else
  UniqueFd fd(::openat(dir, leaf, flags));
#endif
  if (!fd) {
    if (errno == ENOENT || drive_trouble(errno) || errno == ESTALE) return -1;
    return ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW);
  }
  return ::fstat(fd.get(), &st);
}

/// Throws unless the file `leaf` in `dir` is what `expected` says: that
/// version, or nothing when no version is expected.
void expect_at(int dir_fd, const std::string& leaf, const std::optional<Signature>& expected,
               const std::string& path) {
  struct stat st;
  if (look_at(dir_fd, leaf.c_str(), st) != 0) {
    if (errno == ENOENT && !expected) return;
    if (errno != ENOENT) throw_failed("stat", path);
    throw_changed(path);
  }
  // Something that is no file never goes away by waiting; say what it is.
  if (S_ISDIR(st.st_mode))
    throw SystemError(EISDIR, path, {}, "A folder stands in the file's place");
  if (S_ISLNK(st.st_mode))
    throw SystemError(ELOOP, path, {}, "A symbolic link stands in the file's place");
  if (!S_ISREG(st.st_mode)) throw_not_regular(path);
  if (!expected || signature_of(st) != *expected) throw_changed(path);
}

/// Copies `from`/`src_rel` to `to`/`dst_rel` through a temporary file beside
/// the destination. The source must be `expect_src` and the destination
/// `expect_dst` (absent: nothing there), as the pass saw them, or the path fails.
CopyOutcome copy_between(const Tree& from, const std::string& src_rel, const Tree& to,
                         const std::string& dst_rel, const std::optional<Signature>& expect_src,
                         const std::optional<Signature>& expect_dst,
                         const std::atomic<bool>* stop) {
  std::string src_path = from.path(src_rel);
  std::string dst_path = to.path(dst_rel);
  Tree::Parent src_dir = from.open_parent(src_rel, false);
  struct stat src_st;
  UniqueFd src = open_regular(from, src_dir, src_rel, src_st);
  CopyOutcome outcome;
  outcome.source = signature_of(src_st);
  // A file that a program began to save after the scan may stand half
  // written now; the pass decided on the version it saw.
  if (!expect_src || outcome.source != *expect_src) throw_changed(src_path);

  Tree::Parent dst_dir = to.open_parent(dst_rel, true);
  // A name of this copy's own: another computer may copy to the same file
  // at the same moment, and each must rename only what it wrote itself.
  const std::string writer = new_writer_mark();
  std::string tmp_name = temporary_name(dst_dir.leaf, writer);
  TempFile tmp(dst_dir.fd.get(), tmp_name,
               to.path(dst_rel.substr(0, dst_rel.size() - dst_dir.leaf.size()) + tmp_name));
  // Created with the source's permissions (and writable by us while it is
  // written), so that only a mode the umask cuts costs a change afterwards.
  const mode_t mode = src_st.st_mode & 07777;
  UniqueFd out(::openat(dst_dir.fd.get(), tmp.name().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        (mode & 0777) | S_IRUSR | S_IWUSR));
  if (!out) throw_failed("create", tmp.path());
  copy_content(src.get(), out.get(), src_st.st_size, src_path, tmp.path(), stop);
  struct timespec times[2] = {atime_spec(src_st), mtime_spec(src_st)};
  if (::futimens(out.get(), times) != 0) throw_failed("utimes", tmp.path());
#ifdef __APPLE__
  ::fchflags(out.get(), src_st.st_flags);  // a file system without flags is no error
  // Each copy reaches the drive's cache now; the pass flushes the cache once.
  if (::fsync(out.get()) != 0) throw_failed("fsync", tmp.path());
#endif

  // A source written while it was read gave a mixture of two versions: keep
  // the destination as it is and let a later pass copy the settled file:
  // the path has failed, and nothing was copied. The status comes from the
  // server, by name: a network client answers a status read, even of the
  // open file, from its cache, which may still hold the size and time of
  // the version that the copy began with.
  struct stat now_st;
  if (::fstat(src.get(), &now_st) != 0 || signature_of(now_st) != outcome.source)
    throw_changed(src_path);
  if (look_at(src_dir.fd.get(), src_dir.leaf.c_str(), now_st) != 0) {
    if (errno != ENOENT && errno != ESTALE) throw_failed("stat", src_path);
    throw_changed(src_path);
  }
  if (signature_of(now_st) != outcome.source) throw_changed(src_path);

  struct stat tmp_st;
  if (::fstat(out.get(), &tmp_st) != 0) throw_failed("stat", tmp.path());
  if ((tmp_st.st_mode & 07777) != mode && ::fchmod(out.get(), mode) != 0)
    throw_failed("chmod", tmp.path());
  outcome.destination = signature_of(tmp_st);
  // A network drive writes back at the close, and says there whether all of
  // it arrived; closed, the copy also leaves no trace when its name goes.
  if (::close(out.release()) != 0) throw_failed("close", tmp.path());
  to.check_device();
  put_in_place(to.root(), dst_dir.fd.get(), tmp, dst_dir.leaf, expect_dst, dst_path, writer);

  struct stat after;
  if (::fstatat(src_dir.fd.get(), src_dir.leaf.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0)
    throw_failed("stat", src_path);
  outcome.stable = signature_of(after) == outcome.source;
  return outcome;
}

}  // namespace brenvo
