// The state file, its lock and its folder record, and the guards that
// compare the folders with that record.
#include "brenvo_sync/sync_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/state_codec.h"

namespace brenvo {
namespace {

/// The path with the suffix of its last component replaced by `suffix`, or
/// `suffix` appended when the name has none (a leading dot is no suffix).
std::string with_suffix(const std::string& path, std::string_view suffix) {
  const size_t dot = suffix_start(path);
  std::string out = dot != std::string::npos ? path.substr(0, dot) : path;
  out += suffix;
  return out;
}

DirIdentity identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_failed("stat", path);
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

/// The folder record beside the state: the offline folder's identity on its
/// first line and, since versions that know the server folder's, the server
/// folder's on the second, so that an older reader still finds its line.
struct FolderRecord {
  std::optional<DirIdentity> offline, server;
};

FolderRecord read_folder_record(const std::string& path) {
  // Read as the state file is: a regular file only, without waiting on a pipe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char text[256];
  ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return {};
  text[n] = '\0';
  FolderRecord record;
  unsigned long long device[2], inode[2];
  long long birth[2];
  int fields = std::sscanf(text, "%llu %llu %lld %llu %llu %lld", &device[0], &inode[0], &birth[0],
                           &device[1], &inode[1], &birth[1]);
  if (fields >= 3) {
    record.offline =
        DirIdentity{static_cast<dev_t>(device[0]), static_cast<ino_t>(inode[0]), birth[0]};
  }
  if (fields == 6) {
    record.server =
        DirIdentity{static_cast<dev_t>(device[1]), static_cast<ino_t>(inode[1]), birth[1]};
  }
  return record;
}

std::string identity_line(const DirIdentity& id) {
  std::ostringstream text;
  text << id.device << ' ' << id.inode << ' ' << id.birth_ns << '\n';
  return text.str();
}

bool same_file_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         mtime_ns(a) == mtime_ns(b);
}

}  // namespace

SyncStore::SyncStore(SyncOptions settings) : options(std::move(settings)) {
  // Two engines on one state file would each take the other's evictions for
  // deletions made offline, and their saves would race.
  make_dirs(parent_of(options.state_file));
  std::string lock_path = options.state_file + ".lock";
  lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Errors name the state file: the user gave that one, not its lock.
  if (!lock_fd_) throw_failed("open", options.state_file);
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw SyncRefused("Another BrenvoDrive sync is already using " + options.state_file +
                        ". Quit it first.");
    throw_failed("flock", options.state_file);
  }

  FolderRecord recorded = read_folder_record(identity_file());
  recorded_offline_ = recorded.offline;
  recorded_server_ = server_identity_ = recorded.server;
  // Before anything is created: a swapped pair must find both folders untouched.
  check_not_swapped(std::nullopt);
  bool created = !is_directory(options.cache_dir);
  if (created && options.dry_run) {
    // What the first pass would find: an empty folder and no state of it.
    identity_unsaved_ = true;
    return;
  }
  make_dirs(options.cache_dir);
  state = load();
  // A state that belongs to another offline folder (deleted while the program
  // was closed, or made anew) would read every synced file as deleted offline.
  DirIdentity current = identity_of(options.cache_dir);
  if (created || (recorded.offline ? *recorded.offline != current : !state.empty())) state.clear();
  if (created || recorded.offline != current) identity_unsaved_ = true;
  cache_identity = current;
}

std::string SyncStore::identity_file() const { return options.state_file + ".folder-id"; }

void SyncStore::check_cache_identity() {
  if (options.dry_run && !is_directory(options.cache_dir)) {
    state.clear();
    cache_identity.reset();
    return;
  }
  if (!is_directory(options.cache_dir)) {
    make_dirs(options.cache_dir);
    state.clear();
  }
  DirIdentity current = identity_of(options.cache_dir);
  if (cache_identity && *cache_identity == current) return;
  state.clear();
  cache_identity = current;
  identity_unsaved_ = true;
}

void SyncStore::check_folders() {
  check_folders_apart(options.remote_root, options.cache_dir);
  // A server folder that cannot be read is left to the scan to report.
  std::optional<DirIdentity> server_now;
  try {
    server_now = identity_of(options.remote_root);
  } catch (const SystemError&) {
  }
  check_not_swapped(server_now);
  if (server_now && server_now != server_identity_) {
    server_identity_ = server_now;
    identity_unsaved_ = true;
  }
}

void SyncStore::check_not_swapped(std::optional<DirIdentity> server_now) const {
  // Run the other way round, the pair would take the server folder for the
  // offline one: its files would read as never synced, and those not used
  // lately would be evicted, that is deleted from the server.
  bool offline_was_server = recorded_server_ && is_directory(options.cache_dir) &&
                            identity_of(options.cache_dir) == *recorded_server_;
  // The engine touches the server folder only in a pass, but a refusal may
  // look at it to say all that is wrong.
  if (offline_was_server && !server_now) {
    try {
      server_now = identity_of(options.remote_root);
    } catch (const SystemError&) {
    }
  }
  bool server_was_offline = recorded_offline_ && server_now && *server_now == *recorded_offline_;
  if (!offline_was_server && !server_was_offline) return;
  std::string what;
  if (server_was_offline && offline_was_server)
    what = options.remote_root + " as the offline folder and " + options.cache_dir +
           " as the server folder";
  else if (server_was_offline)
    what = options.remote_root + " as the offline folder, not as the server folder";
  else
    what = options.cache_dir + " as the server folder, not as the offline folder";
  throw SyncRefused("The server folder and the offline folder look swapped: " + options.state_file +
                    " was saved with " + what + ". Nothing was synced.");
}

SyncState SyncStore::load() {
  // Without O_NONBLOCK, opening a pipe put in the file's place would wait
  // for a writer for ever; only a regular file is read at all.
  UniqueFd fd(::open(options.state_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

void SyncStore::save() {
  make_dirs(parent_of(options.state_file));
  struct stat st;
  bool unchanged_on_disk = saved_file_stat_ && ::stat(options.state_file.c_str(), &st) == 0 &&
                           same_file_status(st, *saved_file_stat_);
  // Rewriting identical bytes every 3 seconds costs a disk flush and gains nothing.
  if (!unchanged_on_disk || state.version() != saved_version_ || identity_unsaved_) {
    std::string tmp = with_suffix(options.state_file, ".tmp");
    if (tmp == options.state_file) tmp += ".tmp";
    state.compact();
    write_file_atomic(options.state_file, tmp,
                      [&](const ByteSink& sink) { encode_state(state, sink); });
    saved_version_ = state.version();
    saved_file_stat_.reset();
    if (::stat(options.state_file.c_str(), &st) == 0) saved_file_stat_ = st;
  }
  // The identity is written after the state it belongs to: a crash in
  // between leaves an identity that differs, which empties the state again.
  if (identity_unsaved_ && cache_identity) {
    std::string text = identity_line(*cache_identity);
    if (server_identity_) text += identity_line(*server_identity_);
    write_file_atomic(identity_file(), identity_file() + ".tmp", text);
    identity_unsaved_ = false;
    recorded_offline_ = cache_identity;
    recorded_server_ = server_identity_;
  }
}

void SyncStore::flush_copies() {
  if (!copied_since_flush) return;
  // One flush per pass for all its copies; a copy that the saved state
  // records must have its full content on the disk.
  for (const std::string& root : {options.cache_dir, options.remote_root}) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_failed("open", root);
#ifdef __linux__
    if (::syncfs(fd.get()) != 0) throw_failed("syncfs", root);
#else
    if (full_fsync(fd.get()) != 0) throw_failed("fsync", root);
#endif
  }
  copied_since_flush = false;
}

}  // namespace brenvo
