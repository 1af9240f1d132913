// Construction, the state file and the two questions about the offline folder.
#include "brenvo_sync/sync_engine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "brenvo_sync/tree.h"

namespace brenvo {
namespace {

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// The path with the suffix of its last component replaced by `suffix`, or
/// `suffix` appended when the name has none (a leading dot is no suffix).
std::string with_suffix(const std::string& path, std::string_view suffix) {
  size_t slash = path.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  std::string out = (dot != std::string::npos && dot > name_start && dot + 1 < path.size())
                        ? path.substr(0, dot)
                        : path;
  out += suffix;
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DirIdentity identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  DirIdentity id{st.st_dev, st.st_ino, 0};
#ifdef __APPLE__
  id.birth_ns = to_ns(st.st_birthtimespec);
#elif defined(STATX_BTIME)
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME))
    id.birth_ns =
        static_cast<int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
#endif
  return id;
}

std::optional<DirIdentity> read_identity(const std::string& path) {
  // Read as the state file is: a regular file only, without waiting on a pipe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char text[128];
  ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  unsigned long long device, inode;
  long long birth;
  if (std::sscanf(text, "%llu %llu %lld", &device, &inode, &birth) != 3) return std::nullopt;
  return DirIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode), birth};
}

bool same_file_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         mtime_ns(a) == mtime_ns(b);
}

}  // namespace

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir)
    return account->pw_dir;
  return "/";
}

const std::string CACHE_DIR = home_dir() + "/BrenvoDrive";
const std::string STATE_FILE =
    home_dir() + "/Library/Application Support/BrenvoDrive/sync_state.json";

SyncEngine::SyncEngine(std::string remote_root_arg, std::string cache_dir_arg,
                       std::string state_file_arg, int64_t cache_limit_arg, int recent_days_arg,
                       int settle_seconds_arg, bool require_mount_arg)
    : remote_root(std::move(remote_root_arg)),
      require_mount(require_mount_arg),
      cache_dir(std::move(cache_dir_arg)),
      state_file(std::move(state_file_arg)),
      cache_limit(cache_limit_arg),
      recent_days(recent_days_arg),
      settle_seconds(settle_seconds_arg) {
  // Two engines on one state file would each take the other's evictions for
  // deletions made offline, and their saves would race.
  make_dirs(parent_dir(state_file));
  std::string lock_path = state_file + ".lock";
  lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_fd_) throw_errno(lock_path);
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw SyncRefused("Another BrenvoDrive sync is already using " + state_file +
                        ". Quit it first.");
    throw_errno(lock_path);
  }

  bool created = !is_directory(cache_dir);
  make_dirs(cache_dir);
  state = _load();
  // A state that belongs to another offline folder (deleted while the program
  // was closed, or made anew) would read every synced file as deleted offline.
  DirIdentity current = identity_of(cache_dir);
  std::optional<DirIdentity> recorded = read_identity(identity_file());
  if (created || (recorded ? *recorded != current : !state.empty())) state.clear();
  if (created || recorded != current) identity_unsaved_ = true;
  cache_identity_ = current;
}

std::string SyncEngine::identity_file() const { return state_file + ".folder-id"; }

void SyncEngine::check_cache_identity() {
  if (!is_directory(cache_dir)) {
    make_dirs(cache_dir);
    state.clear();
  }
  DirIdentity current = identity_of(cache_dir);
  if (cache_identity_ && *cache_identity_ == current) return;
  state.clear();
  cache_identity_ = current;
  identity_unsaved_ = true;
}

SyncState SyncEngine::_load() {
  // Without O_NONBLOCK, opening a pipe put in the file's place would wait
  // for a writer for ever; only a regular file is read at all.
  UniqueFd fd(::open(state_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Read and parsed a piece at a time: the text, about a hundred bytes per
  // synced path, is never whole in memory beside the state it gives.
  StateReader reader(static_cast<size_t>(st.st_size));
  constexpr size_t kPiece = 256 * 1024;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  // A damaged file is left at its first byte that no state holds.
  while (!reader.failed()) {
    ssize_t n = ::read(fd.get(), piece.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    reader.feed({piece.get(), static_cast<size_t>(n)});
  }
  std::optional<SyncState> loaded = reader.finish();
  return loaded ? std::move(*loaded) : SyncState{};
}

void SyncEngine::_save() {
  make_dirs(parent_dir(state_file));
  struct stat st;
  bool unchanged_on_disk = saved_file_stat_ && ::stat(state_file.c_str(), &st) == 0 &&
                           same_file_status(st, *saved_file_stat_);
  // Rewriting identical bytes every 3 seconds costs a disk flush and gains nothing.
  if (!unchanged_on_disk || state.version() != saved_version_ || identity_unsaved_) {
    std::string tmp = with_suffix(state_file, ".tmp");
    if (tmp == state_file) tmp += ".tmp";
    state.compact();
    write_file_atomic(state_file, tmp, [&](const ByteSink& sink) { encode_state(state, sink); });
    saved_version_ = state.version();
    saved_file_stat_.reset();
    if (::stat(state_file.c_str(), &st) == 0) saved_file_stat_ = st;
  }
  // The identity is written after the state it belongs to: a crash in
  // between leaves an identity that differs, which empties the state again.
  if (identity_unsaved_ && cache_identity_) {
    std::ostringstream text;
    text << cache_identity_->device << ' ' << cache_identity_->inode << ' '
         << cache_identity_->birth_ns << '\n';
    write_file_atomic(identity_file(), identity_file() + ".tmp", text.str());
    identity_unsaved_ = false;
  }
}

int SyncEngine::_record(const std::string& rel) {
  Signature local = signature(join(cache_dir, rel));
  Signature remote = signature(join(remote_root, rel));
  return _record(rel, local, remote);
}

int SyncEngine::_record(const std::string& rel, const Signature& local, const Signature& remote) {
  state.set(rel, {local, remote});
  return 0;
}

int SyncEngine::_forget(const std::string& rel) {
  state.erase(rel);
  return 0;
}

int SyncEngine::pending_changes() {
  ScanResult local = scan(cache_dir);
  int pending = 0;
  size_t known = 0;
  for (const ScanResult::Entry& entry : local) {
    const StateEntry* recorded = state.find(entry.path);
    if (recorded != nullptr) ++known;
    if (recorded == nullptr || recorded->local != entry.sig) ++pending;
  }
  return pending + static_cast<int>(state.size() - known);
}

std::pair<int64_t, int64_t> SyncEngine::cache_summary() {
  ScanResult local = scan(cache_dir);
  int64_t bytes = 0;
  for (const ScanResult::Entry& entry : local) bytes += entry.sig.size;
  return {static_cast<int64_t>(local.size()), bytes};
}

}  // namespace brenvo
