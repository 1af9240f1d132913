// The layout of a history, the model of the versions the user wrote, and the
// user's actions on both trees.
#include "tests/model/model_history.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "brenvo_sync/scan.h"
#include "tests/model/model_state.h"
#ifndef BRENVO_MODEL_NO_FOLD
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace brenvo::model {
namespace {

// File and folder names never coincide, so that no file stands where the
// other tree has a folder: that is a state no engine can sync.
const std::vector<std::string> kDirs = {"",     "",    "",        "Reports",      "Reports/2024 Q1",
                                        "Фото", "a b", "déjà vu", "deep/er/still"};
const std::vector<std::string> kNames = {
    "notes.txt",   "Notes.txt",         "Café.md",  "Cafe\u0301.md", "budget 2024.xlsx",
    "résumé.pdf",  "日本語.txt",        "a",        "b.bin",         "x y z",
    "Ünïcödé.doc", "report.final.docx", ".profile", "README",        "party \U0001F389.txt"};
/// Names the engine never syncs; the user keeps such files on one side.
const std::vector<std::string> kIgnoredNames = {".DS_Store", "draft.tmp", "~$budget.xlsx", "x.swp"};

constexpr char kMagic[] = "BMV";

/// Another spelling of the last name of `rel`, a file or a folder, that a
/// folding folder takes for the same name: the accent written the other way,
/// or else the first ASCII letter in the other case; `rel` itself when it
/// has neither.
std::string other_spelling_of(const std::string& rel) {
  static const std::string composed = "\u00e9", decomposed = "e\u0301";
  size_t start = rel.find_last_of('/') + 1;  // npos + 1 is 0
  std::string out = rel;
  if (size_t at = out.find(decomposed, start); at != std::string::npos)
    return out.replace(at, decomposed.size(), composed);
  if (size_t at = out.find(composed, start); at != std::string::npos)
    return out.replace(at, composed.size(), decomposed);
  for (size_t i = start; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'a' && c <= 'z') return c = static_cast<char>(c - 'a' + 'A'), out;
    if (c >= 'A' && c <= 'Z') return c = static_cast<char>(c - 'A' + 'a'), out;
  }
  return out;
}

}  // namespace

uint64_t Figures::fault_total() const {
  uint64_t total = 0;
  for (const auto& [kind, n] : faults) total += n;
  return total;
}

void Figures::add(const Figures& other) {
  histories += other.histories;
  failed_histories += other.failed_histories;
  passes += other.passes;
  crashes += other.crashes;
  concurrent_edits += other.concurrent_edits;
  conflicts += other.conflicts;
  versions_checked += other.versions_checked;
  versions_lost += other.versions_lost;
  for (const auto& [kind, n] : other.faults) faults[kind] += n;
  for (const auto& [kind, n] : other.two) two[kind] += n;
  for (const auto& [kind, n] : other.watched) watched[kind] += n;
}

Computer::Computer() = default;
Computer::~Computer() = default;
Computer::Computer(Computer&&) noexcept = default;

History::History(const Options& options, uint64_t seed)
    : options_(options), seed_(seed), rng_(seed) {}

History::~History() { tear_down(); }

void History::log(const std::string& line) {
  log_.push_back(line);
  if (options_.verbose) std::fprintf(stderr, "[%s] %s\n", hex(seed_).c_str(), line.c_str());
}

void History::fail(const std::string& line) {
  failures_.push_back(line);
  log("FAILED: " + line);
}

std::string History::report() const {
  std::string text = "history " + hex(seed_) + "\n";
  for (const std::string& line : log_) text += "  " + line + "\n";
  text += "failed checks:\n";
  for (const std::string& line : failures_) text += "  " + line + "\n";
  return text;
}

// ---- Layout -------------------------------------------------------------------

void History::set_up() {
  std::string name = hex(seed_).substr(2);
  // Most histories keep their offline folder and state on a tmpfs, where a
  // flush costs nothing; the others on the disk, whose file system reuses
  // inode numbers.
  bool fast = !options_.fast_dir.empty() && rng_.chance(0.75);
  base_ = (fast ? options_.fast_dir : options_.work_dir) + "/h" + name;
  remove_tree(base_);
  make_dirs(base_);
  // The server tree lives on a tmpfs of its own and is mounted at each
  // drive's mount point, so that an unmount keeps its files.
  mounted_ =
      options_.root_faults && !options_.store_dir.empty() && (options_.two || rng_.chance(0.6));
  server_ =
      mounted_ ? options_.store_dir + "/" + name : base_ + (options_.two ? "/server" : "/remote");
  if (mounted_) remove_tree(server_);
  make_dirs(server_);
  computers_.resize(options_.two ? 2 : 1);
  for (size_t i = 0; i < computers_.size(); ++i) {
    Computer& computer = computers_[i];
    computer.name = options_.two ? std::string(1, static_cast<char>('A' + i)) : "";
    computer.home = options_.two ? base_ + "/" + computer.name : base_;
    set_up_computer(computer);
  }
  static const std::vector<uint32_t> pauses = {100, 300, 1000};
  settle_ = static_cast<int>(rng_.between(0, 2));
  pause_us_ = rng_.pick(pauses);
  for (const Computer& computer : computers_)
    log("layout" + (computer.name.empty() ? "" : " of " + computer.name) + ": " +
        (computer.far ? "server through the far drive" +
                            std::string(computer.plain_rename ? " with plain renames" : "") +
                            std::string(computer.cached ? " and a cache" : "") + " from " + server_
         : computer.attached ? "server bind-mounted from " + server_
                             : std::string("plain folders")) +
        ", cache limit " + std::to_string(computer.cache_limit) + ", recent days " +
        std::to_string(computer.recent_days) + ", settle " + std::to_string(settle_) + "s, pause " +
        std::to_string(pause_us_) + "us");
}

void History::expire_caches() {
#ifndef BRENVO_MODEL_NO_FOLD
  for (Computer& computer : computers_)
    if (computer.far_drive && computer.cached) computer.far_drive->expire_cache();
#endif
}

void History::set_up_computer(Computer& computer) {
  make_dirs(computer.home);
  computer.remote = mounted_ ? computer.home + "/remote" : server_;
  computer.mounted = mounted_;
  if (mounted_) {
    make_dirs(computer.remote);
    computer.far = options_.two && options_.far && rng_.chance(0.35);
    if (computer.far) {
#ifndef BRENVO_MODEL_NO_FOLD
      // A far drive answers each request after a round trip, so that the
      // other computer's operations fall between this one's.
      auto delay = std::chrono::milliseconds(rng_.pick(std::vector<int>{1, 2, 4}));
      // Each refuses renames that swap or must not replace, as NFS does. A
      // drive that swaps names while its client answers looks from a cache
      // is no drive a Mac meets; over it a pass may swap out a version that
      // another computer put there and take it for the one its stale look
      // saw. Half keep a client's cache of statuses and listings, longer
      // than a history runs.
      computer.cached = rng_.chance(0.5);
      computer.plain_rename = true;
      std::shared_lock forking(fork_gate());
      computer.far_drive = std::make_unique<stand_in::FuseMount>(
          BRENVO_FUSE_DRIVE_PATH, server_, computer.remote,
          stand_in::FuseDriveOptions{.delay = delay,
                                     .plain_rename = computer.plain_rename,
                                     .cache = computer.cached ? std::chrono::milliseconds(600'000)
                                                              : std::chrono::milliseconds(0)});
      figures_.two[computer.cached ? "far drive with plain renames and a cache"
                                   : "far drive with plain renames"]++;
#endif
    } else {
      mount_remote(computer);
    }
  }
  computer.small_offline = options_.root_faults && rng_.chance(0.15) && !options_.fold;
  if (options_.fold) {
#ifdef BRENVO_MODEL_NO_FOLD
    throw std::runtime_error("built without the folding drive");
#else
    // The offline folder is the mount point of the folding drive, which the
    // user cannot throw away as a whole.
    computer.offline = computer.home + "/offline";
    computer.offline_aside = computer.home + "/aside";
    make_dirs(computer.offline);
    make_dirs(computer.home + "/offline-backing");
    std::shared_lock forking(fork_gate());
    computer.folding_offline = std::make_unique<stand_in::FuseMount>(
        BRENVO_FUSE_DRIVE_PATH, computer.home + "/offline-backing", computer.offline,
        stand_in::FuseDriveOptions{.fold = true});
    log("offline folder folds case and Unicode form");
#endif
  } else if (computer.small_offline) {
    computer.small_dir = computer.home + "/small";
    make_dirs(computer.small_dir);
    std::string size = "size=" + std::to_string(rng_.between(96, 512)) + "k";
    if (::mount("tmpfs", computer.small_dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
      throw std::runtime_error("mount tmpfs: " + std::string(std::strerror(errno)));
    computer.offline = computer.small_dir + "/offline";
    computer.offline_aside = computer.small_dir + "/aside";
    figures_.faults["small offline disk"]++;
    log("offline folder " + computer.label() + "on a tmpfs of " + size);
  } else {
    computer.offline = computer.home + "/offline";
    computer.offline_aside = computer.home + "/aside";
  }
  make_dirs(computer.offline_aside);
  server_aside_ = server_ + "/lost+found/aside";
  make_dirs(server_aside_);
  if (rng_.chance(0.7)) make_dirs(computer.offline);
  computer.state_file = computer.home + "/state/sync_state.json";
  make_dirs(computer.home + "/state");  // the command makes no folder for a --state

  computer.control_path = computer.home + "/shim-control";
  int fd = ::open(computer.control_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  void* page = fd >= 0 && ::ftruncate(fd, sizeof(ShimControl)) == 0
                   ? ::mmap(nullptr, sizeof(ShimControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  if (fd >= 0) ::close(fd);
  if (page == MAP_FAILED)
    throw std::runtime_error("shim control file: " + std::string(std::strerror(errno)));
  computer.control = static_cast<ShimControl*>(page);

  static const std::vector<int64_t> limits = {0, 4096, 16384, 65536, 10737418240};
  static const std::vector<int> days = {0, 1, 7, 30, 30, 365};
  computer.cache_limit = rng_.pick(limits);
  computer.recent_days = rng_.pick(days);
}

void History::tear_down() {
  for (Save& save : saves_)
    if (save.fd >= 0) ::close(save.fd), save.fd = -1;
  for (Computer& computer : computers_) {
    if (computer.control != nullptr)
      ::munmap(computer.control, sizeof(ShimControl)), computer.control = nullptr;
    if (computer.attached) unmount_remote(computer);
#ifndef BRENVO_MODEL_NO_FOLD
    if (computer.far_drive) computer.far_drive->unmount(), computer.far_drive.reset();
    if (computer.folding_offline)
      computer.folding_offline->unmount(), computer.folding_offline.reset();
#endif
    if (computer.small_offline && !computer.small_dir.empty())
      ::umount2(computer.small_dir.c_str(), MNT_DETACH);
    computer.small_offline = false;
  }
  if (!base_.empty()) remove_tree(base_);
  if (mounted_ && !server_.empty()) remove_tree(server_);
  base_.clear();
}

void History::mount_remote(Computer& computer) {
  if (::mount(server_.c_str(), computer.remote.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind mount: " + std::string(std::strerror(errno)));
  computer.attached = true;
}

void History::unmount_remote(Computer& computer) {
  ::umount2(computer.remote.c_str(), MNT_DETACH);
  computer.attached = false;
}

std::string History::root(Side side) const {
  return side == Side::kOffline ? computers_[at_].offline : server_;
}

std::string History::aside(Side side) {
  return (side == Side::kOffline ? here().offline_aside : server_aside_) + "/" +
         std::to_string(++aside_counter_);
}

// ---- The model -----------------------------------------------------------------

uint32_t History::new_version(const std::string& origin, const std::string* previous) {
  auto id = static_cast<uint32_t>(versions_.size());
  size_t size;
  double r = rng_.real();
  if (r < 0.1)
    size = static_cast<size_t>(rng_.between(0, 40));
  else if (r < 0.75)
    size = static_cast<size_t>(rng_.between(40, 6000));
  else if (r < 0.95)
    size = static_cast<size_t>(rng_.between(6000, 60000));
  else if (r < 0.99)
    size = static_cast<size_t>(rng_.between(60000, 300000));
  else
    size = static_cast<size_t>(rng_.between(1'100'000, 2'600'000));
  std::string payload;
  if (previous != nullptr && previous->size() > 12 && rng_.chance(0.6)) {
    // Grow, shrink or keep the size of what the file held.
    std::string old = previous->substr(12);
    double how = rng_.real();
    if (how < 0.35)
      payload = old + rng_.bytes(static_cast<size_t>(rng_.between(1, 5000)));
    else if (how < 0.7)
      payload =
          old.substr(0, static_cast<size_t>(rng_.between(0, static_cast<int64_t>(old.size()))));
    else
      payload = rng_.bytes(old.size());
  } else {
    payload = rng_.bytes(size);
  }
  char header[16];
  std::snprintf(header, sizeof header, "%s%08x\n", kMagic, id);
  versions_.push_back({header + payload, origin});
  return id;
}

std::optional<uint32_t> History::identify(std::string_view bytes) const {
  if (bytes.size() < 12 || bytes.substr(0, 3) != kMagic || bytes[11] != '\n') return std::nullopt;
  uint32_t id = 0;
  for (char c : bytes.substr(3, 8)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    id = id * 16 + static_cast<uint32_t>(digit);
  }
  if (id >= versions_.size() || versions_[id].bytes != bytes) return std::nullopt;
  return id;
}

void History::overwritten(Side side, const std::string& rel, const std::string& old) {
  std::string where = where_of(side) + rel;
  std::optional<uint32_t> id = identify(old);
  if (!id) {
    fail("the user's save found " + std::to_string(old.size()) +
         " bytes that no version ever held in " + where);
    return;
  }
  versions_[*id].superseded = true;
  log("  overwrote v" + std::to_string(*id) + " in " + where);
}

void History::created(Side side, const std::string& rel) {
  // A file made where the user deleted one replaces it, as a save through
  // a new file and a rename does: the deleted version is superseded.
  auto it = last_deleted_.find({root(side), rel});
  if (it == last_deleted_.end()) return;
  versions_[it->second].superseded = true;
  last_deleted_.erase(it);
}

void History::void_trash_due(Side side, const std::string& rel, bool may_push) {
  for (TrashDue& due : trash_due_) {
    if (due.rel != rel) continue;
    if (side == Side::kServer || due.computer == at_)
      due.void_ = true;
    else if (may_push)
      due.raced = true;
    // Another computer's deletion sends the same server copy to the trash.
  }
}

bool History::other_copy_exists(uint32_t id) {
  const std::string& bytes = versions_[id].bytes;
  std::vector<std::string> roots = {server_};
  for (const Computer& computer : computers_) roots.push_back(computer.offline);
  for (const std::string& root : roots) {
    Files files = read_tree(root, {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"}, false);
    for (const auto& [rel, info] : files) {
      if (info.size != static_cast<int64_t>(bytes.size()) || ignored_path(rel)) continue;
      std::optional<std::string> held = read_file(root + "/" + rel);
      if (held && *held == bytes) return true;
    }
  }
  return false;
}

void History::allow_trash(const std::string& rel, uint32_t id) {
  trash_allowed_[{rel, id}] = ++order_;
  trash_acts_[{rel, id}].insert(deletion_act_);
}

bool History::offline_identity_recorded() {
  std::optional<std::string> text = read_file(here().state_file + ".folder-id");
  unsigned long long device = 0, inode = 0;
  long long birth = 0;
  struct statx stx;
  if (!text || std::sscanf(text->c_str(), "%llu %llu %lld", &device, &inode, &birth) != 3 ||
      ::statx(AT_FDCWD, here().offline.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0)
    return false;
  long long own_birth =
      stx.stx_mask & STATX_BTIME ? stx.stx_btime.tv_sec * kSecond + stx.stx_btime.tv_nsec : 0;
  return device == ::makedev(stx.stx_dev_major, stx.stx_dev_minor) && inode == stx.stx_ino &&
         birth == own_birth;
}

std::optional<std::string> History::allow_trash_of_server_copy(const std::string& rel,
                                                               std::optional<Sig>* synced_local) {
  // The server copy that the saved state records as synced goes to the trash
  // with a deletion made offline, whichever version the offline copy held.
  std::optional<StateFile> state = load_state_file(here().state_file);
  if (!state) return std::nullopt;
  auto record = state->find(rel);
  struct stat st;
  std::optional<std::string> bytes = read_file(server_ + "/" + rel);
  if (record == state->end() || !bytes || ::lstat((server_ + "/" + rel).c_str(), &st) != 0 ||
      record->second.remote !=
          Sig{static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec, st.st_size})
    return std::nullopt;
  if (std::optional<uint32_t> id = identify(*bytes)) allow_trash(rel, *id);
  *synced_local = record->second.local;
  return bytes;
}

void History::removed(Side side, const std::string& rel, const std::string& bytes, int64_t mtime_ns,
                      bool between_passes) {
  std::string where = where_of(side) + rel;
  std::optional<uint32_t> id = identify(bytes);
  if (!id) {
    fail("the user deleted " + std::to_string(bytes.size()) +
         " bytes that no version ever held in " + where);
    return;
  }
  void_trash_due(side, rel, false);
  last_deleted_[{root(side), rel}] = *id;
  Version& version = versions_[*id];
  log("  deleted v" + std::to_string(*id) + " in " + where);
  if (side == Side::kServer) {
    version.deleted = true;
    return;
  }
  allow_trash(rel, *id);
  std::optional<Sig> synced_local;
  std::optional<std::string> server_bytes = allow_trash_of_server_copy(rel, &synced_local);
  if (!other_copy_exists(*id)) {
    version.deleted = true;
    return;
  }
  // A state the engine cannot tie to this very folder is dropped by the
  // next pass, and with it the knowledge that the file was synced.
  if (!between_passes || ignored_path(rel) || here().offline_reset || !offline_identity_recorded())
    return;
  // Synced by the last saved state: the server copy must reach the trash.
  if (!server_bytes || *server_bytes != bytes ||
      synced_local != Sig{mtime_ns, static_cast<int64_t>(bytes.size())})
    return;
  trash_due_.push_back({rel, *id, ++order_, at_});
  log("  v" + std::to_string(*id) + " was synced: due in the server trash");
  // Saved on another computer first, the same path may be pushed from there
  // before this deletion reaches the server.
  if (options_.two && other_computer_may_push(rel)) trash_due_.back().raced = true;
}

// ---- The user's actions ------------------------------------------------------------

int64_t History::pick_time() {
  // Ages keep clear of whole days, where the recent set's cut-off falls, so
  // that the test's own reading of the recent set cannot differ from the
  // pass's by the few seconds between them.
  int64_t now = now_ns();
  double r = rng_.real();
  if (r < 0.12) return now - rng_.between(3 * kSecond, 50 * kMinute);
  if (r < 0.52) return now - rng_.between(2 * kHour, 20 * kHour);
  if (r < 0.84) return now - rng_.between(1, 60) * kDay - rng_.between(6 * kHour, 18 * kHour);
  if (r < 0.90) return now + rng_.between(kDay, 3 * kDay);
  return now - rng_.between(400, 800) * kDay;
}

std::vector<std::string> History::files_on(Side side) {
  std::vector<std::string> rels;
  for (const auto& [rel, info] :
       read_tree(root(side), {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"}, false)) {
    if (rel != pinned_ && !engine_temporary(rel)) rels.push_back(rel);
  }
  return rels;
}

std::vector<std::string> History::busy_files_on(Side side) {
  // Paths whose copies differ, or that one side lacks, are the ones a pass
  // copies, compares or removes: edits there meet its actions.
  Side other = side == Side::kOffline ? Side::kServer : Side::kOffline;
  Files here = read_tree(root(side), {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"}, false);
  Files there =
      read_tree(root(other), {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"}, false);
  std::vector<std::string> rels;
  for (const auto& [rel, info] : here) {
    auto it = there.find(rel);
    if (rel != pinned_ && !ignored_path(rel) && !engine_temporary(rel) &&
        (it == there.end() || it->second.mtime_ns != info.mtime_ns || it->second.size != info.size))
      rels.push_back(rel);
  }
  return rels;
}

std::string History::pick_new_rel(Side) {
  if (options_.fold && rng_.chance(0.3)) {
    // Another spelling of a name in use on either side: two names of one
    // slot offline.
    std::vector<std::string> files = files_on(rng_.chance(0.5) ? Side::kOffline : Side::kServer);
    if (!files.empty()) {
      std::string rel = other_spelling_of(rng_.pick(files));
      if (!ignored_path(rel)) return rel;
    }
  }
  std::string name = rng_.chance(0.04) ? rng_.pick(kIgnoredNames) : rng_.pick(kNames);
  std::string dir = rng_.pick(kDirs);
  // Or in another spelling of a folder: two folders of one slot offline.
  if (options_.fold && !dir.empty() && rng_.chance(0.1)) dir = other_spelling_of(dir);
  return join(dir, name);
}

void History::gated(const Child* running, const std::function<void()>& act) {
  if (running == nullptr) {
    act();
    return;
  }
  // Act only while the pass sleeps after one of its operations: between its
  // last check of a file and the rename that replaces it no program can
  // notice a save, and this test would only measure that gap.
  for (;;) {
    uint32_t expected = kShimPaused;
    if (std::atomic_ref<uint32_t>(control().state).compare_exchange_strong(expected, kShimUser)) {
      act();
      std::atomic_ref<uint32_t>(control().state).store(kShimPaused);
      return;
    }
    if (has_ended(*running)) {
      act();
      return;
    }
    timespec pause{0, 20'000};
    ::nanosleep(&pause, nullptr);
  }
}

bool History::begin_save(Save& save, const Child* running) {
  std::string path = root(save.side) + "/" + save.rel;
  const std::string& bytes = versions_[save.id].bytes;
  std::optional<std::string> old;
  bool made = false;
  int fd = -1;
  for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
    // A pass may prune an emptied folder at any moment; make it again.
    try {
      make_dirs(parent_of(path));
    } catch (const std::exception&) {
      continue;
    }
    gated(running, [&] {
      // Open without truncating, so that what the save overwrites is read
      // through the very descriptor it writes to.
      fd = ::open(path.c_str(), O_RDWR | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOATIME | O_NOFOLLOW | O_CLOEXEC,
                    0644);
        made = fd >= 0;
      }
      if (fd < 0) return;
      if (!made) old = read_fd(fd);
      if (old) save.replaced = identify(*old);
      save.failed =
          ::ftruncate(fd, 0) != 0 || !write_all(fd, std::string_view(bytes).substr(0, save.cut), 0);
    });
  }
  if (fd < 0) {
    log("  could not save " + path + ": " + std::strerror(errno));
    return false;
  }
  save.fd = fd;
  save.begun = true;
  void_trash_due(save.side, save.rel, true);
  if (made)
    created(save.side, save.rel);
  else if (old)
    overwritten(save.side, save.rel, *old);
  log("  save v" + std::to_string(save.id) + " (" + std::to_string(bytes.size()) + " bytes) to " +
      where_of(save.side) + save.rel + (save.cut < bytes.size() ? ", half written" : ""));
  return true;
}

void History::end_save(Save& save) {
  const std::string& bytes = versions_[save.id].bytes;
  bool ok =
      !save.failed &&
      write_all(save.fd, std::string_view(bytes).substr(save.cut), static_cast<off_t>(save.cut)) &&
      ::ftruncate(save.fd, static_cast<off_t>(bytes.size())) == 0;
  // A finished save is dated in the past, so that a pass sees it either in
  // progress (just modified) or settled.
  timespec times[2] = {{static_cast<time_t>(save.atime_ns / kSecond), save.atime_ns % kSecond},
                       {static_cast<time_t>(save.mtime_ns / kSecond), save.mtime_ns % kSecond}};
  ok = ok && ::futimens(save.fd, times) == 0;
  struct stat st;
  if (::fstat(save.fd, &st) == 0 && st.st_nlink == 0)
    log("  the save of v" + std::to_string(save.id) + " went into a file removed meanwhile");
  ::close(save.fd);
  save.fd = -1;
  save.ended = true;
  if (ok) return;
  // A save that failed, on a full disk say, left a broken file, which the
  // user throws away; the version never came to be.
  log("  the save of v" + std::to_string(save.id) + " failed: " + std::strerror(errno) +
      "; the user removes the broken file");
  ::unlink((root(save.side) + "/" + save.rel).c_str());
  versions_[save.id].deleted = true;
  void_trash_due(save.side, save.rel, false);
  std::optional<Sig> synced_local;
  if (save.side == Side::kOffline) {
    // The broken file is gone offline: the server copy of what it held may
    // go to the trash.
    ++deletion_act_;
    if (save.replaced) allow_trash(save.rel, *save.replaced);
    allow_trash_of_server_copy(save.rel, &synced_local);
  }
}

void History::save_now(Side side, const std::string& rel, uint32_t id) {
  Save save{side, rel, id};
  save.cut = versions_[id].bytes.size();
  save.mtime_ns = pick_time();
  save.atime_ns = rng_.chance(0.7) ? save.mtime_ns : pick_time();
  if (begin_save(save, nullptr)) end_save(save);
}

void History::edit(Side side, const std::string& rel) {
  std::optional<std::string> previous = read_file(root(side) + "/" + rel);
  uint32_t id = new_version(rel, previous ? &*previous : nullptr);
  save_now(side, rel, id);
}

void History::create(Side side, const std::string& rel) {
  uint32_t id = new_version(rel, nullptr);
  save_now(side, rel, id);
}

void History::remove(Side side, const std::string& rel, bool between_passes) {
  ++deletion_act_;
  std::string from = root(side) + "/" + rel;
  std::string to = aside(side);
  // A pass may move the synced server copy to the trash as soon as the
  // offline copy is gone: which copy that is is read before.
  std::optional<Sig> synced_local;
  if (side == Side::kOffline) allow_trash_of_server_copy(rel, &synced_local);
  // Moved aside first, so that what the deletion removes is read whole even
  // while a pass acts on the same path.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    log("  nothing to delete at " + from);
    return;
  }
  struct stat st;
  ::lstat(to.c_str(), &st);
  std::optional<std::string> bytes = read_file(to);
  remove_tree(to);
  if (bytes)
    removed(side, rel, *bytes,
            static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec, between_passes);
}

void History::remove_folder(Side side, const std::string& dir) {
  ++deletion_act_;
  std::string to = aside(side);
  std::optional<Sig> synced_local;
  if (side == Side::kOffline)
    for (const auto& [rel, info] : read_tree(root(side) + "/" + dir, {}, false))
      allow_trash_of_server_copy(join(dir, rel), &synced_local);
  if (::rename((root(side) + "/" + dir).c_str(), to.c_str()) != 0) return;
  log("delete folder " + where_of(side) + dir);
  Files gone = read_tree(to);
  for (const auto& [rel, info] : gone) {
    std::string path = rel;
    if (engine_temporary(rel)) {
      // A replacement that died after moving the version it replaced aside
      // and before putting its copy in place leaves that version, the one
      // the path holds for the user, under the swap's name: it goes with
      // the folder as it would have at its own name. Any other copy of the
      // engine's is not the user's.
      std::optional<CopyWriter> writer = copy_writer(rel.substr(rel.find_last_of('/') + 1));
      if (!writer || !writer->swapping) continue;
      path = join(parent_of(rel), writer->name);
      if (gone.count(path)) continue;
    }
    removed(side, join(dir, path), info.bytes, info.mtime_ns, true);
  }
  remove_tree(to);
}

void History::touch_atime(Side side, const std::string& rel) {
  int64_t t = pick_time();
  timespec times[2] = {{static_cast<time_t>(t / kSecond), t % kSecond}, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, (root(side) + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0)
    log("touch atime of " + where_of(side) + rel);
  // A time of use alone gives another computer's pass nothing to push.
  void_trash_due(side, rel, false);
}

void History::touch_mtime(Side side, const std::string& rel) {
  int64_t t = pick_time();
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t / kSecond), t % kSecond}};
  if (::utimensat(AT_FDCWD, (root(side) + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0)
    log("touch mtime of " + where_of(side) + rel);
  void_trash_due(side, rel, true);
}

void History::throw_away_offline() {
  std::string to = aside(Side::kOffline);
  if (::rename(here().offline.c_str(), to.c_str()) != 0) return;
  log("throw away the offline folder" + (here().name.empty() ? "" : " of " + here().name));
  here().offline_reset = true;
  figures_.faults["offline folder thrown away"]++;
  for (TrashDue& due : trash_due_)
    if (due.computer == at_) due.void_ = true;
  for (const auto& [rel, info] : read_tree(to)) {
    if (engine_temporary(rel)) continue;
    std::optional<uint32_t> id = identify(info.bytes);
    if (!id) {
      fail("the offline folder held " + std::to_string(info.bytes.size()) +
           " bytes of no version in " + rel);
      continue;
    }
    // The server's copy stays the user's file; a version held offline only is gone.
    if (!other_copy_exists(*id)) versions_[*id].deleted = true;
  }
  remove_tree(to);
  if (rng_.chance(0.5)) {
    make_dirs(here().offline);
    log("  and make it anew");
  }
}

void History::rename_spelling(Side side, const std::string& rel) {
  std::string to = other_spelling_of(rel);
  // A permission fault is lifted by its path, which must stay. A rename to
  // a name that is never synced takes the file out of the sync, as a
  // deletion does, which this step does not mean to make.
  if (to == rel || !permission_faults_.empty() || ignored_path(to)) return;
  std::string from_path = root(side) + "/" + rel, to_path = root(side) + "/" + to;
  // On the server the other spelling may be a file of its own, which a
  // rename must not replace; offline it is the same file.
  if (::renameat2(AT_FDCWD, from_path.c_str(), AT_FDCWD, to_path.c_str(),
                  side == Side::kServer ? RENAME_NOREPLACE : 0) != 0)
    return;
  log("rename " + where_of(side) + rel + " to " + to);
}

void History::user_step() {
  if (options_.two) at_ = static_cast<size_t>(rng_.between(0, 1));
  Side side = rng_.chance(0.5) ? Side::kOffline : Side::kServer;
  std::vector<std::string> files = files_on(side);
  if (options_.fold && !files.empty() && rng_.chance(0.12)) {
    rename_spelling(side, rng_.pick(files));
    return;
  }
  if (options_.fold && rng_.chance(0.04)) {
    std::vector<std::string> dirs;
    for (const std::string& dir :
         list_dirs(root(side), {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"}))
      if (!pinned_.starts_with(dir + "/")) dirs.push_back(dir);
    if (!dirs.empty()) {
      rename_spelling(side, rng_.pick(dirs));
      return;
    }
  }
  double r = rng_.real();
  auto side_name = [&] { return where_of(side); };
  if (r < 0.28 && !files.empty()) {
    std::string rel = rng_.pick(files);
    log("edit " + side_name() + rel);
    edit(side, rel);
  } else if (r < 0.50) {
    std::string rel = pick_new_rel(side);
    log("create " + side_name() + rel);
    create(side, rel);
  } else if (r < 0.62 && !files.empty()) {
    std::string rel = rng_.pick(files);
    log("delete " + side_name() + rel);
    remove(side, rel, true);
  } else if (r < 0.69) {
    std::string rel = pick_new_rel(side);
    log("create on both sides " + rel);
    uint32_t id = new_version(rel, nullptr);
    save_now(Side::kOffline, rel, id);
    save_now(Side::kServer, rel, rng_.chance(0.3) ? id : new_version(rel, nullptr));
  } else if (r < 0.72) {
    std::vector<std::string> dirs;
    for (const std::string& dir :
         list_dirs(root(side), {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"}))
      if (!pinned_.starts_with(dir + "/")) dirs.push_back(dir);
    if (!dirs.empty()) remove_folder(side, rng_.pick(dirs));
  } else if (r < 0.86 && !files.empty()) {
    touch_atime(side, rng_.pick(files));
  } else if (r < 0.91 && !files.empty()) {
    touch_mtime(side, rng_.pick(files));
  } else if (r < 0.96) {
    static const std::vector<int64_t> limits = {0, 4096, 16384, 65536, 10737418240};
    static const std::vector<int> days = {0, 1, 7, 30, 365};
    if (rng_.chance(0.5))
      here().cache_limit = rng_.pick(limits);
    else
      here().recent_days = rng_.pick(days);
    log("settings " + here().label() + "cache limit " + std::to_string(here().cache_limit) +
        ", recent days " + std::to_string(here().recent_days));
  } else {
    throw_away_offline();
  }
}

void History::permission_fault() {
  Side side = rng_.chance(0.5) ? Side::kOffline : Side::kServer;
  std::vector<std::string> candidates =
      list_dirs(root(side), {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"});
  candidates.push_back("");
  size_t dirs = candidates.size();
  for (const std::string& rel : files_on(side)) candidates.push_back(rel);
  size_t index = static_cast<size_t>(rng_.between(0, static_cast<int64_t>(candidates.size()) - 1));
  std::string path = join(root(side), candidates[index]);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  for (const PermissionFault& fault : permission_faults_)
    if (fault.path == path) return;  // its mode to restore is the first fault's
  // A folder that cannot be written or not even listed, or a file that
  // cannot be read.
  mode_t mode = index < dirs ? (rng_.chance(0.7) ? 0555 : 0000) : 0000;
  if (::chmod(path.c_str(), mode) != 0) return;
  permission_faults_.push_back(
      {path, st.st_ino, st.st_mode & 07777, static_cast<int>(rng_.between(1, 3))});
  figures_.faults["permission"]++;
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  log("permission fault: " + path + " set to " + text);
}

void History::lift_permission_faults(bool all) {
  for (auto it = permission_faults_.begin(); it != permission_faults_.end();) {
    if (!all && --it->passes_left > 0) {
      ++it;
      continue;
    }
    struct stat st;
    std::string path = it->path;
    std::string top = server_;
    for (const Computer& computer : computers_)
      if (path.starts_with(computer.offline + "/")) top = computer.offline;
    if (options_.fold && path.size() > top.size() + 1 && path.starts_with(top + "/") &&
        (::lstat(path.c_str(), &st) != 0 || st.st_ino != it->inode)) {
      // A pass may have carried a rename of a spelling alone over to the
      // file or a folder above it.
      std::string found = top;
      const std::string rel = path.substr(top.size() + 1);
      for (size_t start = 0, end; start <= rel.size(); start = end + 1) {
        end = std::min(rel.find('/', start), rel.size());
        const std::string name = rel.substr(start, end - start);
        std::string next = found + "/" + name;
        std::error_code error;
        if (!std::filesystem::exists(next, error))
          for (const auto& entry : std::filesystem::directory_iterator(found, error))
            if (slot_of(entry.path().filename().string()) == slot_of(name))
              next = entry.path().string();
        found = next;
      }
      path = found;
    }
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == it->inode) ::chmod(path.c_str(), it->mode);
    log("permission restored: " + path);
    it = permission_faults_.erase(it);
  }
}

// ---- The history ------------------------------------------------------------------

bool History::run() {
  figures_.histories = 1;
  try {
    set_up();
    // A server file that the user never touches, so that the server never
    // looks empty to a pass that saved more than five entries.
    pinned_ = "keep/pinned.txt";
    create(Side::kServer, pinned_);
    for (int64_t i = rng_.between(0, 6); i > 0; --i) user_step();
    for (int64_t steps = rng_.between(8, 26); steps > 0; --steps) {
      if (options_.two) {
        at_ = static_cast<size_t>(rng_.between(0, 1));
        if (rng_.chance(0.35)) {
          double t = rng_.real();
          if (t < 0.3)
            two_step();
          else if (t < 0.75)
            overlapping_passes();
          else
            colliding_passes();
          continue;
        }
      }
      double r = rng_.real();
      if (r < 0.42) {
        for (int64_t n = rng_.between(1, 4); n > 0; --n) user_step();
      } else if (r < 0.58) {
        // Some passes are quick ones, which look at the server only where
        // the offline folder changed; the passes of the final checks are full.
        quick_next_ = rng_.chance(0.3);
        plain_pass(!options_.preload_path.empty() && rng_.chance(0.5),
                   quick_next_ ? "quick pass" : "pass");
        quick_next_ = false;
      } else if (r < 0.64) {
        watched_ticks();
      } else if (r < 0.88) {
        quick_next_ = rng_.chance(0.3);
        event_pass();
        quick_next_ = false;
      } else if (r < 0.97) {
        fault_pass();
      } else {
        permission_fault();
      }
    }
    settle_and_check();
  } catch (const std::exception& error) {
    fail(std::string("the test itself failed: ") + error.what());
  }
  if (!failures_.empty()) figures_.failed_histories = 1;
  tear_down();
  return failures_.empty();
}

}  // namespace brenvo::model
