#include "brenvo_sync/idle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <unordered_set>

#include "brenvo_base/unique_fd.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/pass.h"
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

int64_t mtime_of(const struct stat& st) {
#ifdef __APPLE__
  return static_cast<int64_t>(st.st_mtimespec.tv_sec) * kNsPerSecond + st.st_mtimespec.tv_nsec;
#else
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
#endif
}

}  // namespace

std::vector<int64_t> ServerFolders::read(const Tree& server,
                                         const std::vector<std::string_view>& rels) {
  std::vector<int64_t> out(rels.size(), -1);
  if (rels.empty()) return out;
  // By path below the root: opening each folder on the way would cost a far
  // drive a round trip each.
  UniqueFd root(::open(server.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return out;
  std::atomic<size_t> next{0};
  auto read_one = [&](size_t i) {
    std::string rel(rels[i].empty() ? std::string_view(".") : rels[i]);
    struct stat st;
    if (::fstatat(root.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      out[i] = mtime_of(st);
  };
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < rels.size();) read_one(i);
  };
  // A local disk answers from memory in microseconds, where threads cost
  // more than the reads: they start only once the reads turn out slow.
  auto until = std::chrono::steady_clock::now() + kAloneFor;
  for (size_t i; std::chrono::steady_clock::now() < until && (i = next.fetch_add(1)) < rels.size();)
    read_one(i);
  if (next.load() >= rels.size()) return out;
  size_t threads = std::min(kFolderReadsInFlight, rels.size() - next.load());
  {
    WorkerPool pool(threads);
    std::vector<std::future<void>> done;
    for (size_t t = 0; t < threads; ++t) done.push_back(pool.run(work));
    for (std::future<void>& each : done) each.get();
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

std::vector<std::string> folders_holding(const std::vector<std::string_view>& paths) {
  std::unordered_set<std::string_view> seen{""};
  for (std::string_view path : paths) {
    // Going up stops at the first folder already seen: its own ancestors are.
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!seen.insert(path.substr(0, slash)).second) break;
    }
  }
  std::vector<std::string> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Pass::server_folders() const {
  std::vector<std::string_view> paths;
  paths.reserve(server_.size());
  for (size_t p = 0; p < positions_then_; ++p)
    if (server_.at(p) >= 0) paths.push_back(store_.state.path_at(p));
  for (const UnionItem& item : server_.fresh()) paths.push_back(item.path);
  return folders_holding(paths);
}

std::vector<std::string> offline_changes_among(const Tree& offline, const SyncState& state,
                                               const std::set<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& rel : paths) {
    std::optional<struct stat> st;
    try {
      st = offline.status(rel);
    } catch (const SystemError&) {
      out.push_back(rel);  // unreadable: the pass tells what is wrong
      continue;
    }
    const bool file = st && S_ISREG(st->st_mode);
    const StateEntry* entry = state.find(rel);
    if (entry != nullptr ? !file || signature_of(*st) != entry->local : file)
      out.push_back(rel);
  }
  return out;
}

IdleWatch::IdleWatch(std::string offline_root, std::string server_root, IdleSettings settings)
    : offline_root_(std::move(offline_root)),
      server_root_(std::move(server_root)),
      watch_(offline_root_, settings.offline),
      now_(settings.offline.now),
      checks_(PassSchedule::Clock::duration::zero(), settings.folder_check_factor) {}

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
  if (full_due || full_again_ || failed_) {
    // Read before the listing, so that a change made while it runs shows
    // at the next check: a fraction of what the listing itself costs.
    folders_.changed(Tree(server_root_));
    return NextPass::kFull;
  }
  const auto started = now_();
  if (checks_.full_due(started)) {
    const bool changed = folders_.changed(Tree(server_root_));
    checks_.full_done(started, now_());
    if (changed) return NextPass::kFull;
  }
  if (listing_owed_ != ListingReason::kNone || again_) return NextPass::kQuick;
  // What the engine wrote itself, and what changed and changed back,
  // matches the state: only the rest is work.
  std::vector<std::string> changed = offline_changes_among(Tree(offline_root_), state, reported_);
  reported_ = std::set<std::string>(changed.begin(), changed.end());
  return reported_.empty() ? NextPass::kNone : NextPass::kQuick;
}

void IdleWatch::pass_done(const PassReport& report, const std::vector<std::string>& written) {
  // Both kinds of pass list the whole offline folder.
  watch_.listed();
  listing_owed_ = ListingReason::kNone;
  reported_.clear();
  // A change that waits, for the settle time, for a later pass, or that
  // failed, brings no new report: the next tick looks again, as every
  // tick did before the folder was watched.
  again_ = report.pending != 0 || report.settling != 0 || !report.failures.empty();
  // A quick pass does not try the server's side of a failure again.
  failed_ = !report.failures.empty() || (report.quick && failed_);
  if (!report.quick) {
    folders_.listed(Tree(server_root_), report.server_folders);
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
