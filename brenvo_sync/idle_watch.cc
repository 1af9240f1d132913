#include "brenvo_sync/idle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "brenvo_base/unique_fd.h"
#include "brenvo_sync/decision.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/signature.h"
#include "brenvo_sync/worker_pool.h"

namespace brenvo {
namespace {

/// Folder status reads in flight at once, as many as a quick pass's: a far
/// server answers many together.
constexpr size_t kFolderReadsInFlight = 16;
/// How long the reads go on one after another before they go in parallel.
constexpr std::chrono::milliseconds kAloneFor{5};
/// Folders of one level of the tree that a check holds open for the level
/// below; the folders below the others are read by their path from the root.
constexpr size_t kHeldPerLevel = 128;
constexpr size_t kNone = static_cast<size_t>(-1);

#ifdef O_PATH
// Only a place to start from: no listing is opened, which would cost a
// far drive a request to open and one to close.
constexpr int kFolderHandle = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderHandle = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

/// The status of the folder held at `fd`, asked of the server around a
/// network client's cache (a folder check's "unchanged" must not rest on
/// it): an O_PATH handle was opened without asking the server; an open for
/// reading asked it already (close-to-open).
int fresh_folder_status(int fd, struct stat* st) {
#ifdef O_PATH
  return fresh_stat_at(fd, ".", st);
#else
  return ::fstat(fd, st);
#endif
}

}  // namespace

std::vector<int64_t> ServerFolders::read(const Tree& server,
                                         const std::vector<std::string_view>& rels) {
  std::vector<int64_t> out(rels.size(), -1);
  if (rels.empty()) return out;
  UniqueFd root(::open(server.root().c_str(), kFolderHandle & ~O_NOFOLLOW));
  if (!root) return out;

  // Each folder is read from its parent's descriptor, held while the level
  // below is read: by its path from the root, a far drive looks up every
  // folder on the way again. Nothing stays open after the check, which
  // would make the drive's unmount fail.
  struct Folder {
    std::string_view rel;
    size_t parent = kNone;  ///< index in `folders`, or kNone: read from the root
    bool hold = false;      ///< opened and held for the folders below
    UniqueFd fd;
  };
  std::vector<Folder> folders(rels.size());
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < rels.size(); ++i) {
    folders[i].rel = rels[i];
    index.emplace(rels[i], i);
  }
  std::vector<std::vector<size_t>> levels;
  for (size_t i = 0; i < rels.size(); ++i) {
    std::string_view rel = rels[i];
    size_t depth = rel.empty() ? 0 : static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(i);
    if (rel.empty()) continue;
    size_t slash = rel.rfind('/');
    auto parent = index.find(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    if (parent != index.end()) folders[i].parent = parent->second;
  }
  for (const std::vector<size_t>& level : levels) {
    size_t held = 0;
    for (size_t i : level) {
      size_t parent = folders[i].parent;
      if (parent != kNone && !folders[parent].rel.empty() && !folders[parent].hold &&
          held < kHeldPerLevel) {
        folders[parent].hold = true;
        ++held;
      }
    }
  }

  auto read_one = [&](size_t i) {
    Folder& folder = folders[i];
    struct stat st;
    if (folder.rel.empty()) {
      if (fresh_folder_status(root.get(), &st) == 0) out[i] = mtime_ns(st);
      return;
    }
    int at = root.get();
    std::string name(folder.rel);
    if (folder.parent != kNone && !folders[folder.parent].rel.empty()) {
      const Folder& parent = folders[folder.parent];
      // Below a folder that is gone nothing is there to read.
      if (out[folder.parent] < 0) return;
      if (parent.fd) {
        at = parent.fd.get();
        name = folder.rel.substr(folder.rel.rfind('/') + 1);
      }
    }
    if (folder.hold) {
      folder.fd.reset(::openat(at, name.c_str(), kFolderHandle));
      if (folder.fd && fresh_folder_status(folder.fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        out[i] = mtime_ns(st);
      } else {
        folder.fd.reset();
      }
    } else if (fresh_stat_at(at, name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out[i] = mtime_ns(st);
    }
  };

  // A local disk answers from memory in microseconds, where threads cost
  // more than the reads: they start only once the reads turn out slow.
  auto until = std::chrono::steady_clock::now() + kAloneFor;
  std::optional<WorkerPool> pool;
  for (size_t depth = 0; depth < levels.size(); ++depth) {
    const std::vector<size_t>& level = levels[depth];
    std::atomic<size_t> next{0};
    if (!pool) {
      for (size_t k; std::chrono::steady_clock::now() < until && (k = next.fetch_add(1)) < level.size();)
        read_one(level[k]);
    }
    if (next.load() < level.size()) {
      if (!pool) pool.emplace(kFolderReadsInFlight);
      auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < level.size();) read_one(level[k]);
      };
      size_t threads = std::min(kFolderReadsInFlight, level.size() - next.load());
      std::vector<std::future<void>> done;
      for (size_t t = 0; t < threads; ++t) done.push_back(pool->run(work));
      for (std::future<void>& each : done) each.get();
    }
    // The folders of the level above were held for this one alone.
    if (depth > 0)
      for (size_t i : levels[depth - 1]) folders[i].fd.reset();
  }
  return out;
}

size_t ServerFolders::index_of(std::string_view folder) const {
  auto at = std::lower_bound(folders_.begin(), folders_.end(), folder);
  return at != folders_.end() && *at == folder ? static_cast<size_t>(at - folders_.begin())
                                               : folders_.size();
}

bool ServerFolders::changed(const Tree& server) {
  std::vector<std::string_view> rels(folders_.begin(), folders_.end());
  last_read_ = read(server, rels);
  for (size_t i = 0; i < folders_.size(); ++i)
    if (last_read_[i] < 0 || last_read_[i] != times_[i]) return true;
  return false;
}

void ServerFolders::listed(const Tree& server, const std::vector<std::string>& folders) {
  std::vector<std::string> sorted = folders;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<int64_t> times(sorted.size(), -1);
  std::vector<std::string_view> unread;
  std::vector<size_t> unread_at;
  for (size_t i = 0; i < sorted.size(); ++i) {
    size_t before = last_read_.empty() ? folders_.size() : index_of(sorted[i]);
    if (before < folders_.size() && last_read_[before] >= 0) {
      times[i] = last_read_[before];
    } else {
      unread.push_back(sorted[i]);
      unread_at.push_back(i);
    }
  }
  std::vector<int64_t> now = read(server, unread);
  for (size_t k = 0; k < unread.size(); ++k) times[unread_at[k]] = now[k];
  folders_ = std::move(sorted);
  times_ = std::move(times);
  last_read_.clear();
  known_ = true;
}

void ServerFolders::wrote(const Tree& server, const std::vector<std::string>& written) {
  // The trash folder at the root may be made by the pass.
  std::unordered_set<std::string_view> folders{""};
  for (const std::string& rel : written) {
    size_t slash = rel.rfind('/');
    folders.insert(slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
  }
  std::vector<std::string_view> known;
  std::vector<size_t> known_at;
  for (std::string_view folder : folders) {
    size_t at = index_of(folder);
    if (at == folders_.size()) continue;
    known.push_back(folder);
    known_at.push_back(at);
  }
  std::vector<int64_t> now = read(server, known);
  for (size_t k = 0; k < known.size(); ++k) times_[known_at[k]] = now[k];
}

std::vector<std::string> offline_changes_among(const Tree& offline, const SyncState& state,
                                               const std::set<std::string>& paths) {
  return changes_among(offline, state, paths, &StateEntry::local);
}

std::vector<std::string> changes_among(const Tree& tree, const SyncState& state,
                                       const std::set<std::string>& paths,
                                       Signature StateEntry::*side) {
  std::vector<std::string> out;
  for (const std::string& rel : paths) {
    std::optional<struct stat> st;
    try {
      st = tree.status(rel);
    } catch (const SystemError&) {
      out.push_back(rel);  // unreadable: the pass tells what is wrong
      continue;
    }
    const bool file = st && S_ISREG(st->st_mode);
    const StateEntry* entry = state.find(rel);
    if (entry != nullptr ? !file || signature_of(*st) != entry->*side : file)
      out.push_back(rel);
  }
  return out;
}

IdleWatch::IdleWatch(std::string offline_root, std::string server_root, IdleSettings settings)
    : offline_root_(std::move(offline_root)),
      server_root_(std::move(server_root)),
      watch_(offline_root_, settings.offline),
      now_(settings.offline.now),
      checks_(PassSchedule::Clock::duration::zero(), settings.folder_check_factor),
      network_folder_spacing_(settings.network_folder_spacing),
      settings_network_drive_(settings.network_drive) {}

NextPass IdleWatch::next(bool full_due, const SyncState& state, ListingReason* reason) {
  // The reports are taken before the pass lists anything, so a change made
  // after this point is reported again to the next tick.
  WatchedChanges changes = watch_.take();
  reported_.merge(changes.paths);
  if (changes.listing != ListingReason::kNone && listing_owed_ == ListingReason::kNone)
    listing_owed_ = changes.listing;
  if (reason != nullptr) *reason = listing_owed_;
  // A reading of the folder times serves the next full listing only when
  // it was taken right before it (ServerFolders::listed).
  folders_.forget_reading();
  if (!folders_.known()) return NextPass::kFull;
  // A path that failed may need the server's side of it, which only a full
  // pass lists, and what clears it (the user moving what stood in its way)
  // may happen where no report comes from: it is tried again each tick, as
  // every tick did before the folder was watched.
  if (full_due || full_again_ || failed_ || !server_hints_.empty()) {
    // Read before the listing, so that a change made while it runs shows
    // at the next check: a fraction of what the listing itself costs.
    folders_.changed(Tree(server_root_));
    // A full listing reads every hinted path.
    server_hints_.clear();
    return NextPass::kFull;
  }
  const auto started = now_();
  if (checks_.full_due(started) && started >= next_network_check_) {
    const bool changed = folders_.changed(Tree(server_root_));
    const auto ended = now_();
    checks_.full_done(started, ended);
    if (on_network_) next_network_check_ = ended + network_check_spacing();
    if (changed) return NextPass::kFull;
  }
  if (listing_owed_ != ListingReason::kNone || again_) return NextPass::kQuick;
  // What the engine wrote itself, and what changed and changed back,
  // matches the state: only the rest is work.
  std::vector<std::string> changed = offline_changes_among(Tree(offline_root_), state, reported_);
  reported_ = std::set<std::string>(changed.begin(), changed.end());
  return reported_.empty() ? NextPass::kNone : NextPass::kQuick;
}

void IdleWatch::hint_server(const std::vector<std::string>& rels) {
  server_hints_.insert(rels.begin(), rels.end());
}

void IdleWatch::pass_done(const PassReport& report, const std::vector<std::string>& written) {
  // Both kinds of pass list the whole offline folder.
  watch_.listed();
  listing_owed_ = ListingReason::kNone;
  reported_.clear();
  // A change that waits, for the settle time, for a later pass, or that
  // failed, brings no new report: the next tick looks again, as every
  // tick did before the folder was watched.
  // A folder that could not be read is tried again by the next pass that
  // lists its side, and fails the same way until someone changes it, most
  // often where no report comes from: each tick would list in vain.
  const bool paths_failed = std::any_of(report.failures.begin(), report.failures.end(),
                                        [](const PathFailure& failure) { return !failure.folder; });
  again_ = report.pending != 0 || report.settling != 0 || paths_failed;
  // A quick pass does not try the server's side of a failure again.
  failed_ = paths_failed || (report.quick && failed_);
  if (!report.quick) {
    folders_.listed(Tree(server_root_), report.server_folders);
    // Told at each listing: the drive may have been mounted over the
    // server's path since.
    on_network_ = settings_network_drive_.value_or(report.server_on_network);
    // The listing has just read what a check would.
    if (on_network_) next_network_check_ = now_() + network_check_spacing();
    // A server file being written when the listing read it.
    full_again_ = report.settling != 0;
  } else {
    // What a quick pass leaves to a full pass (deletions beyond the limit,
    // which the full pass holds and asks about; renames on a folder that
    // folds names) does not wait for the schedule.
    full_again_ = report.deferred != 0;
  }
  if (!written.empty()) folders_.wrote(Tree(server_root_), written);
}

}  // namespace brenvo
