// The file actions. Each one checks, right before it replaces or removes
// something, that the file still is what the pass saw, so that an edit saved
// meanwhile is never lost.
#include "brenvo_sync/file_actions.h"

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

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
  return text;
}

std::string stamped_conflict_name(const std::string& rel, const std::string& stamp, int number) {
  size_t slash = rel.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = rel.find_last_of('.');
  bool has_suffix = dot != std::string::npos && dot > name_start && dot + 1 < rel.size();
  std::string_view name = std::string_view(rel).substr(name_start);
  std::string_view stem = has_suffix ? name.substr(0, dot - name_start) : name;
  std::string_view suffix = has_suffix ? name.substr(dot - name_start) : "";
  // Appended piece by piece: GCC 12 at -O3 takes " " + std::to_string(...)
  // for an overlapping copy and warns (-Wrestrict).
  std::string mark = " (offline edit " + stamp;
  if (number > 1) mark.append(" ").append(std::to_string(number));
  mark.append(")");
  // A name longer than a file system holds would fail the conflict and keep
  // the offline edit from the server, so the stem gives way; a "suffix" that
  // leaves no room for a stem is none.
  const size_t room = NAME_MAX_BYTES - mark.size();
  if (stem.size() + suffix.size() > room) {
    if (suffix.size() >= room) {
      stem = name;
      suffix = "";
    }
    stem = stem.substr(0, utf8_prefix_size(stem, room - suffix.size()));
  }
  return rel.substr(0, name_start).append(stem).append(mark).append(suffix);
}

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

/// Throws PassStopped when the caller asked the pass to end.
void check_stop(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw PassStopped{};
}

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
  }
  // Without either (NFS has neither), the look and the rename are two
  // requests: a version that another computer puts in place between them is
  // replaced. The look is the last request before the rename.
  expect_at(dir, leaf, expected, path);
  if (::renameat(dir, tmp.name().c_str(), dir, to) != 0) throw_failed("rename", tmp.path(), path);
  tmp.keep();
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
  // the path has failed, and nothing was copied.
  struct stat now_st;
  if (::fstat(src.get(), &now_st) != 0 || signature_of(now_st) != outcome.source ||
      ::fstatat(src_dir.fd.get(), src_dir.leaf.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      signature_of(now_st) != outcome.source)
    throw_changed(src_path);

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

bool is_empty_dir(int parent_fd, const std::string& name) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

std::string conflict_name(const std::string& rel) {
  return stamped_conflict_name(rel, time_stamp(), 1);
}

bool rename_to_conflict_copy(int dir_fd, const std::string& name, const std::string& leaf) {
  const std::string stamp = time_stamp();
  for (int number = 1; number < 100; ++number) {
    std::string copy = stamped_conflict_name(leaf, stamp, number);
    if (rename_into_place(dir_fd, name.c_str(), dir_fd, copy.c_str(), true) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

CopyOutcome FileActions::copy(bool push, const std::string& rel, const Seen& seen) const {
  const Tree& from = push ? offline_ : server_;
  const Tree& to = push ? server_ : offline_;
  CopyOutcome outcome =
      copy_between(from, rel, to, rel, seen.source(push), seen.destination(push), stop_);
  // The drive that the entry will speak for is still the one copied to or from.
  if (outcome.stable) server_.check_device();
  return outcome;
}

Change FileActions::copied(bool push, const std::string& rel, const CopyOutcome& outcome) {
  Change change{.count = 1, .word = push ? "push" : "pull", .rel = rel};
  change.copied = true;
  if (!push) change.offline_now.emplace_back(rel, outcome.destination);
  // The entry holds what the copy saw and wrote; a fresh status read here
  // would take an edit saved a moment later for the synced version.
  if (outcome.stable)
    change.recorded.emplace_back(rel, push ? StateEntry{outcome.source, outcome.destination}
                                           : StateEntry{outcome.destination, outcome.source});
  return change;
}

Change FileActions::push(const std::string& rel, const Seen& seen) const {
  return copied(true, rel, copy(true, rel, seen));
}

Change FileActions::pull(const std::string& rel, const Seen& seen) const {
  return copied(false, rel, copy(false, rel, seen));
}

Change FileActions::conflict(const std::string& rel, const Seen& seen,
                             const std::string& copy_rel) const {
  Tree::Parent dir = offline_.open_parent(rel, false);
  if (!dir.fd) throw SystemError(ENOENT, offline_.path(rel), {}, {}, "open");
  std::string copy_leaf = copy_rel.substr(copy_rel.find_last_of('/') + 1);
  expect_at(dir.fd.get(), dir.leaf, seen.offline, offline_.path(rel));
  if (rename_into_place(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), copy_leaf.c_str(), true) !=
      0) {
    if (errno == EEXIST) throw_changed(offline_.path(copy_rel));
    throw_failed("rename", offline_.path(rel), offline_.path(copy_rel));
  }
  Change change;
  change.offline_now = {{rel, std::nullopt}, {copy_rel, seen.offline}};
  // The offline edit goes up under the conflict copy's name, where nothing
  // stands; the server's version comes down under the path itself, where
  // nothing stands now either. What each copy did stands when the next fails.
  try {
    for (bool push : {true, false}) {
      const std::string& target = push ? copy_rel : rel;
      Seen from_scratch = push ? Seen{seen.offline, std::nullopt} : Seen{std::nullopt, seen.server};
      Change copy_change = copied(push, target, copy(push, target, from_scratch));
      change.copied = true;
      for (auto& now : copy_change.offline_now) change.offline_now.push_back(std::move(now));
      for (auto& entry : copy_change.recorded) change.recorded.push_back(std::move(entry));
    }
  } catch (...) {
    change.cut_short = std::current_exception();
    return change;
  }
  change.count = 2;
  change.word = "conflict";
  change.rel = rel;
  change.conflict_copy = copy_rel;
  return change;
}

Change FileActions::remove_offline(const std::string& rel, const Seen& seen,
                                   bool must_exist) const {
  std::string path = offline_.path(rel);
  Tree::Parent dir = offline_.open_parent(rel, false);
  struct stat st;
  bool exists = false;
  if (dir.fd) {
    exists = ::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) throw_failed("stat", path);
  }
  if (!exists && must_exist) throw SystemError(ENOENT, path, {}, {}, "unlink");
  Change change{.count = 1, .rel = rel};
  if (exists) {
    if (!seen.offline || !S_ISREG(st.st_mode) || signature_of(st) != *seen.offline)
      throw_changed(path);
    if (::unlinkat(dir.fd.get(), dir.leaf.c_str(), 0) != 0) throw_failed("unlink", path);
    change.offline_now.emplace_back(rel, std::nullopt);
  }
  // The entry goes with the file, before a folder above may fail to go: an
  // entry without its offline copy reads as a deletion made offline.
  change.forgotten.push_back(rel);
  try {
    prune(rel);
  } catch (...) {
    change.cut_short = std::current_exception();
  }
  return change;
}

Change FileActions::trash(const std::string& rel, const Seen& seen) const {
  Tree::Parent dir = server_.open_parent(rel, false);
  struct stat st;
  bool exists = false;
  if (dir.fd) {
    exists = look_at(dir.fd.get(), dir.leaf.c_str(), st) == 0;
    if (!exists && errno != ENOENT) throw_failed("stat", server_.path(rel));
  }
  if (exists) {
    if (!seen.server || !S_ISREG(st.st_mode) || signature_of(st) != *seen.server)
      throw_changed(server_.path(rel));
    std::string target = std::string(TRASH_DIR) + "/" + time_stamp() + "/" + rel;
    Tree::Parent target_dir = server_.open_parent(target, true);
    server_.check_device();
    // Another computer may have put a version in place since the look above,
    // which the user never deleted: what the rename moved is looked at, and
    // goes back unless it is the version the pass saw.
    if (::renameat(dir.fd.get(), dir.leaf.c_str(), target_dir.fd.get(), target_dir.leaf.c_str()) ==
        0) {
      struct stat moved;
      if (::fstatat(target_dir.fd.get(), target_dir.leaf.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
        throw_failed("stat", server_.path(target));
      if (!S_ISREG(moved.st_mode) || signature_of(moved) != *seen.server) {
        // Where something new took the name meanwhile, the version stays in
        // the trash, which nobody empties, and the next pass sees the rest.
        rename_into_place(target_dir.fd.get(), target_dir.leaf.c_str(), dir.fd.get(),
                          dir.leaf.c_str(), true);
        throw_changed(server_.path(rel));
      }
    } else if (errno != ENOENT) {
      throw_failed("rename", server_.path(rel), server_.path(target));
    }
  }
  return Change{.count = 1, .word = "trash", .rel = rel, .forgotten = {rel}};
}

Change FileActions::rename(bool on_server, const std::string& from, const std::string& to,
                           const Signature& expect) const {
  const Tree& tree = on_server ? server_ : offline_;
  Tree::Parent dir = tree.open_parent(from, false);
  if (!dir.fd) throw SystemError(ENOENT, tree.path(from), {}, {}, "rename");
  const std::string to_leaf = to.substr(to.find_last_of('/') + 1);  // npos + 1 is 0
  expect_at(dir.fd.get(), dir.leaf, expect, tree.path(from));
  Change change{.count = 1, .word = "rename", .rel = to, .moved = Change::Move{from, to}};
  if (on_server) {
    // The server keeps both names apart: the new one must be free, or the
    // rename would replace another file. The look first serves a drive
    // that cannot rename exclusively.
    expect_at(dir.fd.get(), to_leaf, std::nullopt, tree.path(to));
    tree.check_device();
    if (rename_into_place(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str(), true) !=
        0) {
      if (errno == EEXIST) throw_changed(tree.path(to));
      throw_failed("rename", tree.path(from), tree.path(to));
    }
  } else {
    // Offline both names lead to the one file, and the rename changes only
    // its spelling; a file of its own at the new name would be replaced.
    struct stat a, b;
    if (::fstatat(dir.fd.get(), dir.leaf.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0)
      throw_failed("stat", tree.path(from));
    if (::fstatat(dir.fd.get(), to_leaf.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      throw_changed(tree.path(to));
    if (::renameat(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str()) != 0)
      throw_failed("rename", tree.path(from), tree.path(to));
    change.offline_now = {{from, std::nullopt}, {to, expect}};
  }
  return change;
}

Change FileActions::rename_folder(bool on_server, const std::string& from,
                                  const std::string& to) const {
  const Tree& tree = on_server ? server_ : offline_;
  Tree::Parent dir = tree.open_parent(from, false);
  if (!dir.fd) throw SystemError(ENOENT, tree.path(from), {}, {}, "rename");
  const std::string to_leaf = to.substr(to.find_last_of('/') + 1);  // npos + 1 is 0
  struct stat st;
  if (::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw_failed("stat", tree.path(from));
    throw_changed(tree.path(from));
  }
  if (!S_ISDIR(st.st_mode)) throw_changed(tree.path(from));
  if (on_server) {
    // Another folder or file at the new name would take the old one's
    // files in, or be replaced.
    if (::fstatat(dir.fd.get(), to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      throw_changed(tree.path(to));
    if (errno != ENOENT) throw_failed("stat", tree.path(to));
    tree.check_device();
    if (rename_into_place(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str(), true) !=
        0) {
      if (errno == EEXIST || errno == ENOTEMPTY) throw_changed(tree.path(to));
      throw_failed("rename", tree.path(from), tree.path(to));
    }
  } else {
    // Both names lead to the one folder, listed under the old one.
    if (other_spelling(dir.fd.get(), to_leaf) != dir.leaf) throw_changed(tree.path(to));
    if (::renameat(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str()) != 0)
      throw_failed("rename", tree.path(from), tree.path(to));
  }
  return Change{.count = 1, .word = "rename", .rel = to, .moved = Change::Move{from, to, true}};
}

bool FileActions::same_content(const std::string& rel, const Seen& seen) const {
  Tree::Parent offline_dir = offline_.open_parent(rel, false);
  Tree::Parent server_dir = server_.open_parent(rel, false);
  struct stat offline_st, server_st;
  UniqueFd offline_file = open_regular(offline_, offline_dir, rel, offline_st);
  UniqueFd server_file = open_regular(server_, server_dir, rel, server_st);
  // The pass records the signatures it compared, so they must be the ones read.
  if (!seen.offline || signature_of(offline_st) != *seen.offline) throw_changed(offline_.path(rel));
  if (!seen.server || signature_of(server_st) != *seen.server) throw_changed(server_.path(rel));
  if (offline_st.st_size != server_st.st_size) return false;
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
  auto read_full = [](int fd, char* buffer, const std::string& path) {
    size_t got = 0;
    while (got < kChunk) {
      ssize_t n = ::read(fd, buffer + got, kChunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_failed("read", path);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  for (;;) {
    check_stop(stop_);
    size_t n = read_full(offline_file.get(), a.get(), offline_.path(rel));
    size_t m = read_full(server_file.get(), b.get(), server_.path(rel));
    count_copied(static_cast<int64_t>(m));
    if (n != m || std::memcmp(a.get(), b.get(), n) != 0) return false;
    if (n == 0) return true;
  }
}

void FileActions::prune(const std::string& rel) const {
  std::string folder = rel;
  for (size_t slash; (slash = folder.find_last_of('/')) != std::string::npos;) {
    folder.resize(slash);
    Tree::Parent dir = offline_.open_parent(folder, false);
    if (!dir.fd || !is_empty_dir(dir.fd.get(), dir.leaf)) return;
    if (::unlinkat(dir.fd.get(), dir.leaf.c_str(), AT_REMOVEDIR) != 0)
      throw_failed("rmdir", offline_.path(folder));
  }
}

}  // namespace brenvo
