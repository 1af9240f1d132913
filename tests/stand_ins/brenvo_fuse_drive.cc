// brenvo-fuse-drive: a FUSE pass-through of a local folder, the stand-in of
// tests and measurements for two drives that this machine does not have.
// With --delay-ms it is a far network drive: each request that costs a
// network client a round trip to the server waits, many requests at once,
// while status reads are free (a client has the attributes from its
// listings). With --fold it is the offline folder of a Mac: names ignore
// case and Unicode normalisation, as APFS does by default, and keep the
// spelling that they were created or renamed with.
// With --stop-file, while that file exists it does not answer, as a server
// that went away behind a hard NFS mount: every request waits, and the
// program that made it waits in the kernel beyond the reach of any signal.
// Once the file is removed, the waiting requests go on.
// With --cache-ms it keeps what a network client keeps: each path's status
// (or its absence) and each folder's listing, for that long, unless its own
// requests changed them; an open looks again (close-to-open), so a file's
// status read through an open descriptor is fresh. What another computer
// writes straight into the backing folder shows once the cache expires.
// With --attr-cache-ms it keeps statuses as the kernel's NFS client does:
// the kernel itself keeps each status and each name's look-up that long
// (FUSE's attribute and entry timeouts) and answers a plain stat() from
// them, while a status read that asks the server (statx with
// AT_STATX_FORCE_SYNC) reaches the drive, as it reaches an NFS server. An
// open reaches the drive too, but the kernel keeps the status it had: FUSE
// does not look again at an open, as an NFS client does (close-to-open).
// Listings are read anew each time.
// With --names-ms beside it, the kernel keeps names that long instead: an
// NFS client keeps the names it looked up for as long as their folder's
// attributes, which it reads again once they are 30-60 s old, say that the
// folder did not change, so a name costs no look-up of its own, and the
// drive (which the kernel asks for permissions too) sees the folder's
// status read in its place. A name looked up again before it reaches the
// drive still resolves by its path here, so a file that another computer
// replaced or removed in the backing folder shows as it is now.
// With --count-file PATH, the number of requests served so far is kept in
// PATH, in the foreground or the background alike.
// With --control PATH, the file PATH.faults makes requests fail on demand
// (a line "fail ERRNO OP PATH TIMES", OP and PATH "*" for any, TIMES -1 for
// every time) and a change of PATH.expire drops the whole cache.
// With --silly-names linux|mac, a file removed or replaced while it is open
// through the drive stays in its folder under a hidden name until it is
// closed, as an NFS client keeps it: ".nfs" and 24 hex digits, or ".nfs.",
// 8 hex digits, "." and 4 hex digits.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/stand_ins/name_fold.h"

namespace brenvo::stand_in {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

constexpr char kUsage[] =
    "usage: brenvo-fuse-drive [--delay-ms N] [--fold] [--plain-rename] [--stop-file PATH] "
    "[--cache-ms N] [--attr-cache-ms N [--names-ms N]] [--control PATH] [--silly-names linux|mac] "
    "[--count-file PATH] BACKING_DIR MOUNT_POINT "
    "[FUSE options]\n"
    "Serves BACKING_DIR at MOUNT_POINT.\n"
    "  --delay-ms N   each listing, open, create, rename, removal, folder creation,\n"
    "                 link and truncation waits N milliseconds; status reads do not\n"
    "  --fold         names ignore case and Unicode normalisation, as on APFS\n"
    "  --plain-rename a rename that must not replace, or that swaps, fails with\n"
    "                 EINVAL, as on an NFS mount\n"
    "  --stop-file PATH  while PATH (outside the drive) exists, no request is\n"
    "                 answered, as by a server that went away\n"
    "  --cache-ms N   statuses and listings are kept N milliseconds, as a network\n"
    "                 client keeps them; an open looks again\n"
    "  --attr-cache-ms N  the kernel keeps statuses and look-ups N milliseconds\n"
    "                 and answers stat() from them; statx with\n"
    "                 AT_STATX_FORCE_SYNC reaches the drive\n"
    "  --names-ms N   with --attr-cache-ms, the kernel keeps look-ups N milliseconds\n"
    "                 instead, as an NFS client keeps names while their folder's\n"
    "                 attributes say it did not change\n"
    "  --control PATH PATH.faults lists requests that fail (\"fail ERRNO OP PATH\n"
    "                 TIMES\"); a change of PATH.expire drops the cache\n"
    "  --silly-names linux|mac  an open file removed or replaced is kept under\n"
    "                 a hidden name until closed, as an NFS client keeps it\n"
    "  --count-file PATH  keeps the number of requests served so far in PATH\n"
    "                 (outside the drive), written anew within a second\n"
    "FUSE options: -f stays in the foreground, -d also prints each request,\n"
    "-s serves one request at a time, -o max_threads=N. Unmount with umount or\n"
    "fusermount3 -u.\n";

struct Drive {
  int root = -1;  ///< the backing folder
  std::chrono::milliseconds delay{0};
  bool fold = false;
  /// A rename with flags (RENAME_NOREPLACE, RENAME_EXCHANGE) fails with
  /// EINVAL, as the NFS client answers: the protocol has neither.
  bool plain_rename = false;
  /// While this file exists, no request is answered.
  std::string stop_file;
  /// Folding looks a name up before creating or renaming under it; held
  /// from look-up to change, so that two spellings of one new name cannot
  /// both be created.
  std::mutex names;

  /// How long statuses and listings are kept; zero: not at all.
  std::chrono::milliseconds cache_for{0};
  /// How long the kernel keeps statuses and look-ups; zero: not at all.
  std::chrono::milliseconds kernel_cache_for{0};
  /// How long the kernel keeps look-ups, when not as long as statuses.
  std::optional<std::chrono::milliseconds> kernel_names_for;
  enum class Silly { kNone, kLinux, kMac } silly = Silly::kNone;
  /// PATH.faults and PATH.expire; empty: no control.
  std::string control;

  /// Everything below, under one lock: the client's cache, its open files
  /// and the requests that are to fail.
  std::mutex client;
  struct Status {
    std::chrono::steady_clock::time_point at;
    int error = 0;  ///< the status read failed with this (ENOENT: nothing there)
    struct stat st {};
  };
  std::unordered_map<std::string, Status> statuses;  ///< by drive path
  struct Listing {
    std::chrono::steady_clock::time_point at;
    std::vector<std::pair<std::string, struct stat>> entries;
  };
  std::unordered_map<std::string, Listing> listings;  ///< by drive path
  struct Open {
    std::string path;  ///< the drive path it now has
    bool dir = false;
    bool hidden = false;  ///< renamed to a hidden name, removed at the last close
  };
  std::unordered_map<uint64_t, Open> open_files;  ///< by file handle
  struct Fault {
    int error = EIO;
    std::string op = "*";
    std::string path = "*";
    long times = -1;
  };
  std::vector<Fault> faults;
  /// What the control files looked like when last read.
  std::pair<ino_t, int64_t> faults_seen{0, 0}, expire_seen{0, 0};
  uint32_t silly_count = 0;

  /// Requests served, of every kind, and the file that tells their number.
  std::atomic<uint64_t> served{0};
  std::string count_file;
};

Drive& drive() { return *static_cast<Drive*>(fuse_get_context()->private_data); }

using SteadyClock = std::chrono::steady_clock;

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

/// The identity of a control file, or {0, 0} when there is none.
std::pair<ino_t, int64_t> identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

/// Reads the control files again where they changed. Under `client`.
void read_control(Drive& d) {
  if (d.control.empty()) return;
  auto faults_now = identity_of(d.control + ".faults");
  if (faults_now != d.faults_seen) {
    d.faults_seen = faults_now;
    d.faults.clear();
    std::ifstream in(d.control + ".faults");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string word;
      Drive::Fault fault;
      if (fields >> word >> fault.error >> fault.op >> fault.path >> fault.times && word == "fail")
        d.faults.push_back(fault);
    }
  }
  auto expire_now = identity_of(d.control + ".expire");
  if (expire_now != d.expire_seen) {
    d.expire_seen = expire_now;
    d.statuses.clear();
    d.listings.clear();
  }
}

/// The drive path of an open file, when known.
std::optional<std::string> open_path(const Drive& d, uint64_t handle) {
  auto it = d.open_files.find(handle);
  if (it == d.open_files.end()) return std::nullopt;
  return it->second.path;
}

/// The error that the request `op` on `path` fails with on demand, or 0.
int fault_for(const char* op, const std::optional<std::string>& path) {
  Drive& d = drive();
  if (d.control.empty()) return 0;
  std::lock_guard lock(d.client);
  read_control(d);
  for (Drive::Fault& fault : d.faults) {
    if (fault.times == 0) continue;
    if (fault.op != "*" && fault.op != op) continue;
    if (fault.path != "*" && (!path || *path != fault.path)) continue;
    if (fault.times > 0) --fault.times;
    return fault.error;
  }
  return 0;
}

/// The client's own change to `path`: what it kept of it and of its folder
/// is read again; for a folder, also what lies below. Under `client`.
void forget(Drive& d, const std::string& path, bool with_below = false) {
  d.statuses.erase(path);
  d.listings.erase(path);
  d.listings.erase(parent_of(path));
  if (!with_below) return;
  std::erase_if(d.statuses, [&](const auto& entry) { return below(entry.first, path); });
  std::erase_if(d.listings, [&](const auto& entry) { return below(entry.first, path); });
}

void forget(const char* path, bool with_below = false) {
  Drive& d = drive();
  if (d.cache_for.count() == 0 || path == nullptr) return;
  std::lock_guard lock(d.client);
  forget(d, path, with_below);
}

/// Forgets what the client kept of the open file `handle`, which it changed.
void forget_open(uint64_t handle) {
  Drive& d = drive();
  if (d.cache_for.count() == 0) return;
  std::lock_guard lock(d.client);
  if (auto path = open_path(d, handle)) forget(d, *path);
}

bool fresh(const Drive& d, SteadyClock::time_point at) {
  return SteadyClock::now() - at < d.cache_for;
}

/// Notes what an open found: the client asks the server each time a file is
/// opened, and keeps the answer.
void opened(const char* path, uint64_t handle, int fd, bool dir) {
  Drive& d = drive();
  if (path == nullptr) return;
  std::lock_guard lock(d.client);
  d.open_files[handle] = {path, dir, false};
  if (d.cache_for.count() == 0 || dir) return;
  Drive::Status status{SteadyClock::now(), 0, {}};
  if (::fstat(fd, &status.st) != 0) return;
  d.statuses[path] = status;
}

/// The hidden name that the client gives a removed open file in its folder.
std::string silly_name(Drive& d, ino_t ino) {
  char name[40];
  ++d.silly_count;
  if (d.silly == Drive::Silly::kMac) {
    static std::mt19937 draw{std::random_device{}()};
    std::snprintf(name, sizeof name, ".nfs.%08x.%04x", static_cast<unsigned>(draw()),
                  d.silly_count & 0xffffu);
  } else {
    std::snprintf(name, sizeof name, ".nfs%016llx%08x", static_cast<unsigned long long>(ino),
                  d.silly_count);
  }
  return name;
}

/// Before `path` is removed or replaced: while it is open through the drive,
/// it moves to a hidden name in its folder instead, and true is returned,
/// with `error` set when the move failed. Under `client`.
bool hide_if_open(Drive& d, const std::string& path, const std::string& backing_path, int& error) {
  if (d.silly == Drive::Silly::kNone) return false;
  bool open = false;
  for (const auto& [handle, file] : d.open_files)
    if (!file.dir && file.path == path) open = true;
  if (!open) return false;
  struct stat st;
  if (::fstatat(d.root, backing_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return true;
  }
  const std::string name = silly_name(d, st.st_ino);
  const std::string parent = parent_of(path);
  const std::string hidden = parent == "/" ? "/" + name : parent + "/" + name;
  size_t slash = backing_path.rfind('/');
  const std::string hidden_backing =
      slash == std::string::npos ? name : backing_path.substr(0, slash + 1) + name;
  error = ::renameat(d.root, backing_path.c_str(), d.root, hidden_backing.c_str()) == 0 ? 0 : errno;
  if (error != 0) return true;
  for (auto& [handle, file] : d.open_files) {
    if (!file.dir && file.path == path) {
      file.path = hidden;
      file.hidden = true;
    }
  }
  forget(d, path);
  forget(d, hidden);
  return true;
}

/// Renames what the open files know under `from` to `to`. Under `client`.
void moved(Drive& d, const std::string& from, const std::string& to) {
  for (auto& [handle, file] : d.open_files) {
    if (file.path == from)
      file.path = to;
    else if (below(file.path, from))
      file.path = to + file.path.substr(from.size());
  }
}

/// While the drive's stop file exists, it does not answer. It still gives
/// way once the program is asked to end, so that it can unmount; meanwhile
/// the thread cannot be cancelled, which would unwind through the library.
void wait_while_stopped() {
  const std::string& stop_file = drive().stop_file;
  if (stop_file.empty()) return;
  struct stat st;
  if (::stat(stop_file.c_str(), &st) != 0) return;
  int cancel_state;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
  while (::stat(stop_file.c_str(), &st) == 0 && !fuse_session_exited(session)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::pthread_setcancelstate(cancel_state, nullptr);
}

/// The drive path that a request names: its first argument, or the path
/// of the open file or folder that it is made on.
template <class First, class... Rest>
std::optional<std::string> request_path(First first, Rest... rest) {
  if constexpr (std::is_same_v<First, const char*>) {
    if (first != nullptr) return std::string(first);
  }
  std::optional<std::string> found;
  auto look = [&](auto arg) {
    if constexpr (std::is_same_v<decltype(arg), fuse_file_info*>) {
      if (!found && arg != nullptr) {
        Drive& d = drive();
        std::lock_guard lock(d.client);
        found = open_path(d, arg->fh);
      }
    }
  };
  (look(rest), ...);
  static_cast<void>(look);  // for requests of one argument
  return found;
}

/// `Op`, the request `Name`, behind the stop file and the faults: while the
/// drive does not answer, each request waits; a request that is to fail
/// fails without reaching the backing folder. Closing never fails.
template <auto Op, const char* Name>
struct Gated;
template <class R, class... Args, R (*Op)(Args...), const char* Name>
struct Gated<Op, Name> {
  static R call(Args... args) {
    drive().served.fetch_add(1, std::memory_order_relaxed);
    wait_while_stopped();
    if (!drive().control.empty() && std::string_view(Name) != "release" &&
        std::string_view(Name) != "releasedir") {
      if (int error = fault_for(Name, request_path(args...))) return -error;
    }
    return Op(args...);
  }
};

/// The request costs a network client one round trip to its server. Each
/// request waits on its own thread, so that requests in flight overlap.
void round_trip() {
  const Drive& d = drive();
  if (d.delay.count() > 0) std::this_thread::sleep_for(d.delay);
}

/// Held while a name is looked up and then created, removed or renamed.
std::unique_lock<std::mutex> lock_names(Drive& d) {
  return d.fold ? std::unique_lock<std::mutex>(d.names) : std::unique_lock<std::mutex>();
}

/// What FUSE wants from a system call that returns -1 and sets errno.
int status(int rc) { return rc < 0 ? -errno : 0; }

std::string join(const std::string& dir, std::string_view name) {
  return dir == "." ? std::string(name) : dir + "/" + std::string(name);
}

/// The entry of the backing directory `dir` that `name` names: `name` when
/// it is there, else the entry whose name folds alike, else `name` itself,
/// as a new entry keeps the spelling that it is created with.
std::string stored_name(const Drive& d, const std::string& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(d.root, join(dir, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  int fd = ::openat(d.root, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return name;
  }
  const std::string key = fold_key(name);
  std::string found = name;
  while (const dirent* entry = ::readdir(listing)) {
    if (fold_key(entry->d_name) == key) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

/// The parent of the drive's `path` and its last name, both as given.
std::pair<std::string, std::string> split(const char* path) {
  std::string_view whole(path);
  size_t slash = whole.rfind('/');
  std::string parent(whole.substr(0, slash));
  return {parent.empty() ? "/" : parent, std::string(whole.substr(slash + 1))};
}

/// The path, relative to the backing folder, of the drive's `path` ("/a/b").
std::string backing(const char* path) {
  const Drive& d = drive();
  if (path[1] == '\0') return ".";
  if (!d.fold) return path + 1;
  std::string resolved = ".";
  std::string_view rest(path + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    resolved = join(resolved, stored_name(d, resolved, name));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return resolved;
}

/// Writes the count of requests served to `drive.count_file` while it grows.
/// Ends with the program; a count a second late is as good for a measurement.
void start_counting(const Drive& drive) {
  std::thread([&drive] {
    uint64_t written = UINT64_MAX;
    for (;;) {
      uint64_t now = drive.served.load(std::memory_order_relaxed);
      if (now != written) {
        std::string tmp = drive.count_file + ".tmp";
        if (FILE* out = std::fopen(tmp.c_str(), "w")) {
          std::fprintf(out, "%llu\n", static_cast<unsigned long long>(now));
          std::fclose(out);
          std::rename(tmp.c_str(), drive.count_file.c_str());
          written = now;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

void* drive_init(fuse_conn_info*, fuse_config* config) {
  Drive& d = *static_cast<Drive*>(fuse_get_context()->private_data);
  // The st_ino of the backing files, as tools compare them.
  config->use_ino = 1;
  // Unless asked to keep statuses as a client's kernel does, nothing is
  // cached in the kernel, so that a name that folds onto another is looked
  // up again each time, and changes made straight in the backing folder
  // show at once, or when the drive's own cache says. Names found missing
  // are never kept: a client that keeps them drops them once it reads the
  // folder's time, which it does here each time.
  const double kept_seconds = std::chrono::duration<double>(d.kernel_cache_for).count();
  config->entry_timeout = d.kernel_names_for
                              ? std::chrono::duration<double>(*d.kernel_names_for).count()
                              : kept_seconds;
  config->attr_timeout = kept_seconds;
  config->negative_timeout = 0;
  // An open file that is removed is gone at once, as on a local disk,
  // instead of being renamed to a hidden name that listings would show.
  // Reads, writes and truncation through its descriptor still work; its
  // status and its times fail with ESTALE, as the kernel asks for those by
  // node, and the library no longer has a path for the node.
  config->hard_remove = 1;
  config->nullpath_ok = 1;
  // Here and not before fuse_main: a drive that goes into the background
  // forks first, and a thread does not survive the fork.
  if (!d.count_file.empty()) start_counting(d);
  return &d;
}

int drive_getattr(const char* path, struct stat* st, fuse_file_info* file) {
  if (file != nullptr) return status(::fstat(static_cast<int>(file->fh), st));
  Drive& d = drive();
  if (d.cache_for.count() == 0 || path == nullptr)
    return status(::fstatat(d.root, backing(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
  {
    std::lock_guard lock(d.client);
    auto it = d.statuses.find(path);
    if (it != d.statuses.end() && fresh(d, it->second.at)) {
      *st = it->second.st;
      return -it->second.error;
    }
  }
  Drive::Status found{SteadyClock::now(), 0, {}};
  if (::fstatat(d.root, backing(path).c_str(), &found.st, AT_SYMLINK_NOFOLLOW) != 0)
    found.error = errno;
  // Only what the server said is kept: a missing name, or a status.
  if (found.error == 0 || found.error == ENOENT) {
    std::lock_guard lock(d.client);
    d.statuses[path] = found;
  }
  *st = found.st;
  return -found.error;
}

int drive_readlink(const char* path, char* buffer, size_t size) {
  ssize_t length = ::readlinkat(drive().root, backing(path).c_str(), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

int drive_mknod(const char* path, mode_t mode, dev_t device) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  forget(path);
  return status(::mknodat(d.root, backing(path).c_str(), mode, device));
}

int drive_mkdir(const char* path, mode_t mode) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  forget(path);
  return status(::mkdirat(d.root, backing(path).c_str(), mode));
}

int drive_unlink(const char* path) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  const std::string backing_path = backing(path);
  std::lock_guard client(d.client);
  int error = 0;
  if (hide_if_open(d, path, backing_path, error)) return -error;
  forget(d, path);
  return status(::unlinkat(d.root, backing_path.c_str(), 0));
}

int drive_rmdir(const char* path) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  forget(path, true);
  return status(::unlinkat(d.root, backing(path).c_str(), AT_REMOVEDIR));
}

int drive_symlink(const char* target, const char* path) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  forget(path);
  return status(::symlinkat(target, d.root, backing(path).c_str()));
}

int drive_link(const char* from, const char* to) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  forget(from);
  forget(to);
  return status(::linkat(d.root, backing(from).c_str(), d.root, backing(to).c_str(), 0));
}

/// A rename on a folding drive whose new name folds onto `standing`, an
/// entry with another spelling of it.
int rename_onto_other_spelling(const Drive& d, const std::string& source,
                               const std::string& standing, const std::string& target,
                               unsigned int flags) {
  if (standing == source) {
    // Only the spelling changes: there is nothing to replace or exchange.
    if (flags & RENAME_EXCHANGE) return 0;
    return status(::renameat(d.root, source.c_str(), d.root, target.c_str()));
  }
  if (flags & RENAME_NOREPLACE) return -EEXIST;
  if (flags & RENAME_EXCHANGE)
    return status(::renameat2(d.root, source.c_str(), d.root, standing.c_str(), RENAME_EXCHANGE));
  // The entry replaces the one that stands there, atomically, and then
  // takes the spelling that it was renamed to.
  if (::renameat(d.root, source.c_str(), d.root, standing.c_str()) != 0) return -errno;
  return status(::renameat(d.root, standing.c_str(), d.root, target.c_str()));
}

int drive_rename(const char* from, const char* to, unsigned int flags) {
  Drive& d = drive();
  // The client refuses without asking the server.
  if (d.plain_rename && flags != 0) return -EINVAL;
  round_trip();
  auto lock = lock_names(d);
  const std::string source = backing(from);
  if (!d.fold) {
    const std::string target = backing(to);
    std::lock_guard client(d.client);
    // A file that stands at the new name and is open goes aside first.
    int error = 0;
    if (flags == 0 && hide_if_open(d, to, target, error) && error != 0 && error != ENOENT)
      return -error;
    forget(d, from, true);
    forget(d, to, true);
    if (::renameat2(d.root, source.c_str(), d.root, target.c_str(), flags) != 0) return -errno;
    if (flags & RENAME_EXCHANGE) {
      moved(d, from, "\n");
      moved(d, to, from);
      moved(d, "\n", to);
    } else {
      moved(d, from, to);
    }
    return 0;
  }
  const auto [parent, name] = split(to);
  const std::string dir = backing(parent.c_str());
  const std::string target = join(dir, name);
  const std::string standing = join(dir, stored_name(d, dir, name));
  if (standing != target) return rename_onto_other_spelling(d, source, standing, target, flags);
  return status(::renameat2(d.root, source.c_str(), d.root, target.c_str(), flags));
}

int drive_chmod(const char* path, mode_t mode, fuse_file_info* file) {
  if (file != nullptr) {
    forget_open(file->fh);
    return status(::fchmod(static_cast<int>(file->fh), mode));
  }
  forget(path);
  return status(::fchmodat(drive().root, backing(path).c_str(), mode, 0));
}

int drive_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* file) {
  if (file != nullptr) {
    forget_open(file->fh);
    return status(::fchown(static_cast<int>(file->fh), uid, gid));
  }
  forget(path);
  return status(::fchownat(drive().root, backing(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int drive_truncate(const char* path, off_t size, fuse_file_info* file) {
  round_trip();
  if (file != nullptr) {
    forget_open(file->fh);
    return status(::ftruncate(static_cast<int>(file->fh), size));
  }
  forget(path);
  int fd = ::openat(drive().root, backing(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = status(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int drive_utimens(const char* path, const struct timespec times[2], fuse_file_info* file) {
  if (file != nullptr) {
    forget_open(file->fh);
    return status(::futimens(static_cast<int>(file->fh), times));
  }
  forget(path);
  return status(::utimensat(drive().root, backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int drive_open(const char* path, fuse_file_info* file) {
  round_trip();
  int fd = ::openat(drive().root, backing(path).c_str(), file->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  if (file->flags & O_TRUNC) forget(path);
  opened(path, file->fh, fd, false);
  return 0;
}

int drive_create(const char* path, mode_t mode, fuse_file_info* file) {
  round_trip();
  Drive& d = drive();
  auto lock = lock_names(d);
  forget(path);
  int fd = ::openat(d.root, backing(path).c_str(), file->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  opened(path, file->fh, fd, false);
  return 0;
}

int drive_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  ssize_t n = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int drive_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* file) {
  forget_open(file->fh);
  ssize_t n = ::pwrite(static_cast<int>(file->fh), data, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int drive_statfs(const char*, struct statvfs* st) { return status(::fstatvfs(drive().root, st)); }

/// Forgets the open file or folder `handle`; a hidden file goes with its
/// last close.
void closed(uint64_t handle) {
  Drive& d = drive();
  std::lock_guard lock(d.client);
  auto it = d.open_files.find(handle);
  if (it == d.open_files.end()) return;
  Drive::Open file = std::move(it->second);
  d.open_files.erase(it);
  if (!file.hidden) return;
  for (const auto& [other, open] : d.open_files)
    if (open.path == file.path) return;
  ::unlinkat(d.root, backing(file.path.c_str()).c_str(), 0);
  forget(d, file.path);
}

int drive_release(const char*, fuse_file_info* file) {
  closed(file->fh);
  ::close(static_cast<int>(file->fh));
  return 0;
}

int drive_fsync(const char*, int data_only, fuse_file_info* file) {
  int fd = static_cast<int>(file->fh);
  return status(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int drive_opendir(const char* path, fuse_file_info* file) {
  int fd = ::openat(drive().root, backing(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    int error = errno;
    ::close(fd);
    return -error;
  }
  file->fh = reinterpret_cast<uintptr_t>(listing);
  opened(path, file->fh, fd, true);
  return 0;
}

/// Hands the whole listing over at once: the library keeps it and serves
/// the kernel's further reads of it, so that one listing is one round trip.
/// A listing that the client keeps costs no round trip, and shows the
/// folder as it was when it was read.
int drive_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file,
                  fuse_readdir_flags flags) {
  Drive& d = drive();
  const bool caching = d.cache_for.count() > 0;
  std::optional<std::string> path;
  if (caching) {
    std::vector<std::pair<std::string, struct stat>> kept;
    {
      std::lock_guard lock(d.client);
      path = open_path(d, file->fh);
      auto it = path ? d.listings.find(*path) : d.listings.end();
      if (it != d.listings.end() && fresh(d, it->second.at)) kept = it->second.entries;
    }
    if (!kept.empty()) {
      for (const auto& [name, st] : kept)
        if (fill(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS) != 0) break;
      return 0;
    }
  }
  round_trip();
  DIR* listing = reinterpret_cast<DIR*>(file->fh);
  ::rewinddir(listing);
  Drive::Listing read{SteadyClock::now(), {}};
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat st {};
    auto fill_flags = static_cast<fuse_fill_dir_flags>(0);
    // A client that keeps statuses has them from the listing (READDIRPLUS).
    if ((caching || (flags & FUSE_READDIR_PLUS)) &&
        ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fill_flags = FUSE_FILL_DIR_PLUS;
    } else {
      st.st_ino = entry->d_ino;
      st.st_mode = DTTOIF(entry->d_type);
    }
    if (caching) read.entries.emplace_back(entry->d_name, st);
    if (fill(buffer, entry->d_name, &st, 0, fill_flags) != 0) return 0;
    errno = 0;
  }
  if (errno != 0) return -errno;
  if (caching && path) {
    std::lock_guard lock(d.client);
    for (const auto& [name, st] : read.entries) {
      if (name == "." || name == ".." || st.st_mode == 0 || (st.st_mode & S_IFMT) == 0) continue;
      if (st.st_nlink == 0) continue;  // only the type came with the listing
      d.statuses[*path == "/" ? "/" + name : *path + "/" + name] = {read.at, 0, st};
    }
    d.listings[*path] = std::move(read);
  }
  return 0;
}

int drive_releasedir(const char*, fuse_file_info* file) {
  closed(file->fh);
  ::closedir(reinterpret_cast<DIR*>(file->fh));
  return 0;
}

int drive_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* file) {
  forget_open(file->fh);
  return status(::fallocate(static_cast<int>(file->fh), mode, offset, length));
}

ssize_t drive_copy_file_range(const char*, fuse_file_info* in, off_t in_offset, const char*,
                              fuse_file_info* out, off_t out_offset, size_t size, int flags) {
  forget_open(out->fh);
  ssize_t n = ::copy_file_range(static_cast<int>(in->fh), &in_offset, static_cast<int>(out->fh),
                                &out_offset, size, static_cast<unsigned int>(flags));
  return n < 0 ? -errno : n;
}

off_t drive_lseek(const char*, off_t offset, int whence, fuse_file_info* file) {
  off_t at = ::lseek(static_cast<int>(file->fh), offset, whence);
  return at < 0 ? -errno : at;
}

// The names by which the faults of the control file pick requests.
constexpr char k_getattr[] = "getattr";
constexpr char k_readlink[] = "readlink";
constexpr char k_mknod[] = "mknod";
constexpr char k_mkdir[] = "mkdir";
constexpr char k_unlink[] = "unlink";
constexpr char k_rmdir[] = "rmdir";
constexpr char k_symlink[] = "symlink";
constexpr char k_link[] = "link";
constexpr char k_rename[] = "rename";
constexpr char k_chmod[] = "chmod";
constexpr char k_chown[] = "chown";
constexpr char k_truncate[] = "truncate";
constexpr char k_utimens[] = "utimens";
constexpr char k_open[] = "open";
constexpr char k_create[] = "create";
constexpr char k_read[] = "read";
constexpr char k_write[] = "write";
constexpr char k_statfs[] = "statfs";
constexpr char k_release[] = "release";
constexpr char k_fsync[] = "fsync";
constexpr char k_opendir[] = "opendir";
constexpr char k_readdir[] = "readdir";
constexpr char k_releasedir[] = "releasedir";
constexpr char k_fallocate[] = "fallocate";
constexpr char k_copy_file_range[] = "copy_file_range";
constexpr char k_lseek[] = "lseek";

fuse_operations drive_operations() {
  fuse_operations ops{};
  ops.init = drive_init;
  ops.getattr = Gated<drive_getattr, k_getattr>::call;
  ops.readlink = Gated<drive_readlink, k_readlink>::call;
  ops.mknod = Gated<drive_mknod, k_mknod>::call;
  ops.mkdir = Gated<drive_mkdir, k_mkdir>::call;
  ops.unlink = Gated<drive_unlink, k_unlink>::call;
  ops.rmdir = Gated<drive_rmdir, k_rmdir>::call;
  ops.symlink = Gated<drive_symlink, k_symlink>::call;
  ops.link = Gated<drive_link, k_link>::call;
  ops.rename = Gated<drive_rename, k_rename>::call;
  ops.chmod = Gated<drive_chmod, k_chmod>::call;
  ops.chown = Gated<drive_chown, k_chown>::call;
  ops.truncate = Gated<drive_truncate, k_truncate>::call;
  ops.utimens = Gated<drive_utimens, k_utimens>::call;
  ops.open = Gated<drive_open, k_open>::call;
  ops.create = Gated<drive_create, k_create>::call;
  ops.read = Gated<drive_read, k_read>::call;
  ops.write = Gated<drive_write, k_write>::call;
  ops.statfs = Gated<drive_statfs, k_statfs>::call;
  ops.release = Gated<drive_release, k_release>::call;
  ops.fsync = Gated<drive_fsync, k_fsync>::call;
  ops.opendir = Gated<drive_opendir, k_opendir>::call;
  ops.readdir = Gated<drive_readdir, k_readdir>::call;
  ops.releasedir = Gated<drive_releasedir, k_releasedir>::call;
  ops.fallocate = Gated<drive_fallocate, k_fallocate>::call;
  ops.copy_file_range = Gated<drive_copy_file_range, k_copy_file_range>::call;
  ops.lseek = Gated<drive_lseek, k_lseek>::call;
  return ops;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brenvo-fuse-drive: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

/// The milliseconds that `option` was given as `text`, a whole number, or
/// no value after saying so.
std::optional<std::chrono::milliseconds> parse_ms(const std::string& option,
                                                  const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0) {
    usage_error(option + " wants a whole number of milliseconds: " + text);
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

/// `text` as one value of a -o option list, where "," separates values.
std::string option_value(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == ',' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

/// `path` from the folder the program started in: one that goes into the
/// background works from the root folder.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return path;
  std::string out = std::string(here) + "/" + path;
  std::free(here);
  return out;
}

/// Where the drive's files are and where it mounts, and the options for libfuse.
struct Places {
  std::vector<std::string> dirs;
  std::vector<std::string> fuse_args;
};

/// Reads the command line into `drive` and `places`; an exit status when the
/// program ends here (help, or a usage error already told).
std::optional<int> parse_args(int argc, char** argv, Drive& drive, Places& places) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    bool valued = i + 1 < argc;
    if (arg == "--fold") {
      drive.fold = true;
    } else if (arg == "--plain-rename") {
      drive.plain_rename = true;
    } else if (arg == "--delay-ms" || arg.starts_with("--delay-ms=") ||
               ((arg == "--cache-ms" || arg == "--attr-cache-ms" || arg == "--names-ms") &&
                valued)) {
      std::string option = arg.substr(0, arg.find('='));
      std::string value = arg.size() > option.size() ? arg.substr(option.size() + 1)
                          : valued                   ? argv[++i]
                                                     : "";
      std::optional<std::chrono::milliseconds> ms = parse_ms(option, value);
      if (!ms) return kExitUsage;
      if (option == "--names-ms")
        drive.kernel_names_for = *ms;
      else
        (option == "--delay-ms"   ? drive.delay
         : option == "--cache-ms" ? drive.cache_for
                                  : drive.kernel_cache_for) = *ms;
    } else if (arg == "--stop-file" && valued) {
      drive.stop_file = argv[++i];
    } else if (arg == "--control" && valued) {
      drive.control = argv[++i];
    } else if (arg == "--silly-names" && valued) {
      std::string value = argv[++i];
      if (value == "linux")
        drive.silly = Drive::Silly::kLinux;
      else if (value == "mac")
        drive.silly = Drive::Silly::kMac;
      else
        return usage_error("--silly-names wants linux or mac: " + value);
    } else if (arg == "--count-file" && valued) {
      drive.count_file = absolute(argv[++i]);
    } else if (arg == "-o" && valued) {
      places.fuse_args.push_back(arg);
      places.fuse_args.push_back(argv[++i]);
    } else if (!arg.empty() && arg[0] == '-') {
      places.fuse_args.push_back(arg);
    } else {
      places.dirs.push_back(arg);
    }
  }
  if (places.dirs.size() != 2) return usage_error("wants BACKING_DIR and MOUNT_POINT");
  // Names are looked up afresh when they fold; a cache by spelling would not.
  if (drive.fold && drive.cache_for.count() > 0)
    return usage_error("--fold and --cache-ms do not go together");
  if (drive.fold && drive.kernel_cache_for.count() > 0)
    return usage_error("--fold and --attr-cache-ms do not go together");
  if (drive.kernel_names_for && drive.kernel_cache_for.count() == 0)
    return usage_error("--names-ms goes with --attr-cache-ms");
  return std::nullopt;
}

int run(int argc, char** argv) {
  Drive drive;
  Places places;
  if (std::optional<int> status = parse_args(argc, argv, drive, places)) return *status;

  char* backing_dir = ::realpath(places.dirs[0].c_str(), nullptr);
  if (backing_dir == nullptr) {
    std::fprintf(stderr, "brenvo-fuse-drive: %s: %s\n", places.dirs[0].c_str(),
                 std::strerror(errno));
    return kExitFailed;
  }
  std::string backing_path = backing_dir;
  std::free(backing_dir);
  drive.root = ::open(backing_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (drive.root < 0) {
    std::fprintf(stderr, "brenvo-fuse-drive: %s: %s\n", backing_path.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  // The kernel has applied the caller's umask to each mode already.
  ::umask(0);

  // The kernel checks permissions from the modes, as a local disk does. A
  // network client has a few dozen requests in flight at most; naming the
  // idle threads too keeps libfuse from complaining about its own default.
  std::vector<std::string> args = {
      argv[0], places.dirs[1], "-o",
      "default_permissions,max_threads=32,max_idle_threads=32,fsname=" +
          option_value(backing_path)};
  args.insert(args.end(), places.fuse_args.begin(), places.fuse_args.end());
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  const fuse_operations ops = drive_operations();
  int rc = fuse_main(static_cast<int>(args.size()), arg_pointers.data(), &ops, &drive);
  ::close(drive.root);
  return rc;
}

}  // namespace
}  // namespace brenvo::stand_in

int main(int argc, char** argv) { return brenvo::stand_in::run(argc, argv); }
