// The sync pass: guards, the recent set, the decision table and the save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/sync_engine.h"

namespace brenvo {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
/// Clocks of two machines never quite agree, but a time further ahead than
/// this is a wrong clock, not a file being written, and must not hold the
/// file back for ever.
constexpr int64_t kFutureToleranceNs = 5 * 60 * kNsPerSecond;
/// An offline copy used within this time may still be open in a program.
constexpr int64_t kInUseNs = 3600 * kNsPerSecond;

int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return to_ns(now);
}

/// The device of `path` when it is a mount point (never through a link).
std::optional<dev_t> mount_point_device(const std::string& path) {
  struct stat st, parent;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (::lstat((path + "/..").c_str(), &parent) != 0) return std::nullopt;
  if (st.st_dev != parent.st_dev || st.st_ino == parent.st_ino) return st.st_dev;
  return std::nullopt;
}

/// One path of the union of both scans and the state.
struct UnionItem {
  std::string_view path;
  int32_t local = -1;   ///< index into the offline listing
  int32_t remote = -1;  ///< index into the server listing
};

bool path_less(const UnionItem& a, const UnionItem& b) { return a.path < b.path; }

/// What a pass keeps of one tree: per regular file its signature and access
/// time, in the scan's order, and its path only when the state does not
/// know it. A path the state knows is found by its state position, so a
/// pass holds such a path once and not three times.
class PassListing {
 public:
  struct File {
    Signature sig;
    int64_t atime_ns;
  };

  /// Walks the open directory `root_fd`, named `root`, as scan() does. Reads
  /// the state only, so both trees may be listed at once. Paths handed out
  /// stay valid until the state is compacted.
  PassListing(int root_fd, const std::string& root, const SyncState& state)
      : at_position_(state.positions(), -1) {
    files_.reserve(state.size());  // most files of a tree are known to the state
    walk_tree_near_or_far(
        root_fd, root,
        [&](std::string_view rel, const struct stat& st) {
          auto index = static_cast<int32_t>(files_.size());
          size_t position = state.position_of(rel);
          if (position != SyncState::npos)
            at_position_[position] = index;
          else
            fresh_.push_back({fresh_names_.add(rel), index, index});
          files_.push_back({signature_of(st), atime_ns(st)});
        },
        [&](std::string_view rel) { temporaries_.emplace_back(rel); });
  }
  PassListing() = default;

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const File& operator[](size_t i) const { return files_[i]; }
  /// The index of the file at a state position, or -1.
  int32_t at(size_t position) const { return at_position_[position]; }
  /// The files whose paths the state does not know, with their index in both
  /// index fields, in the scan's order.
  const std::vector<UnionItem>& fresh() const { return fresh_; }
  const std::vector<std::string>& temporaries() const { return temporaries_; }

 private:
  std::vector<File> files_;
  std::vector<int32_t> at_position_;
  StringArena fresh_names_;
  std::vector<UnionItem> fresh_;
  std::vector<std::string> temporaries_;
};

/// A listing's files in ascending byte order of their paths, which is
/// code-point order for UTF-8.
class SortedListing {
 public:
  SortedListing(const PassListing& listing, const SyncState& state, size_t positions)
      : listing_(listing), order_(listing.fresh()) {
    for (size_t p = 0; p < positions; ++p)
      if (int32_t i = listing.at(p); i >= 0) order_.push_back({state.path_at(p), i, i});
    std::sort(order_.begin(), order_.end(), path_less);
  }

  const PassListing::File* find(std::string_view path) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), UnionItem{path}, path_less);
    return it != order_.end() && it->path == path ? &listing_[it->local] : nullptr;
  }

 private:
  const PassListing& listing_;
  std::vector<UnionItem> order_;
};

/// The paths of a pass that the state does not know, sorted, each with its
/// offline and server listing index: sorting only these pairs an offline
/// file with the server file of the same name. A path the state knows stands
/// at its state position in both listings.
std::vector<UnionItem> fresh_union(const PassListing& local, const PassListing& remote) {
  std::vector<UnionItem> fresh_local = local.fresh(), fresh_remote = remote.fresh();
  for (UnionItem& item : fresh_local) item.remote = -1;
  for (UnionItem& item : fresh_remote) item.local = -1;
  std::sort(fresh_local.begin(), fresh_local.end(), path_less);
  std::sort(fresh_remote.begin(), fresh_remote.end(), path_less);
  std::vector<UnionItem> fresh;
  fresh.reserve(std::max(fresh_local.size(), fresh_remote.size()));
  auto l = fresh_local.begin(), r = fresh_remote.begin();
  while (l != fresh_local.end() || r != fresh_remote.end()) {
    if (r == fresh_remote.end() || (l != fresh_local.end() && l->path < r->path)) {
      fresh.push_back(*l++);
    } else if (l == fresh_local.end() || r->path < l->path) {
      fresh.push_back(*r++);
    } else {
      fresh.push_back({l->path, l->local, r->remote});
      ++l, ++r;
    }
  }
  return fresh;
}

enum class Side { kAbsent, kUnchanged, kChanged };

Side side_of(const Signature* now, const Signature& recorded) {
  if (now == nullptr) return Side::kAbsent;
  return *now == recorded ? Side::kUnchanged : Side::kChanged;
}

/// The rows for a path with an entry. Rows 6 and 7 (both unchanged) depend
/// on the recent set and are decided in `decide`.
struct Row {
  Side local;
  Side remote;
  Action action;
};
constexpr Row kRowsWithEntry[] = {
    {Side::kChanged, Side::kUnchanged, Action::kPush},        //  8 edited offline
    {Side::kAbsent, Side::kUnchanged, Action::kTrashRemote},  //  9 deleted offline
    {Side::kUnchanged, Side::kChanged, Action::kPull},        // 10 edited on the server
    {Side::kUnchanged, Side::kAbsent, Action::kDeleteLocal},  // 11 deleted on the server
    {Side::kChanged, Side::kChanged, Action::kCompare},       // 12, 13 edited on both sides
    {Side::kChanged, Side::kAbsent, Action::kPush},           // 14 edited offline, deleted online
    {Side::kAbsent, Side::kChanged, Action::kPull},           // 15 deleted offline, edited online
    {Side::kAbsent, Side::kAbsent, Action::kForget},          // 16 deleted on both sides
};

/// Removes the temporary copies `rels` below `tree` that nobody has written
/// to since `idle_since`: one still growing may be a copy that another
/// computer makes on the server right now.
void remove_temporaries(const Tree& tree, const std::vector<std::string>& rels, int64_t now,
                        int64_t idle_since) {
  for (const std::string& rel : rels) {
    try {
      Tree::Parent parent = tree.open_parent(rel, false);
      struct stat st;
      if (parent.fd &&
          ::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) &&
          (ctime_ns(st) < idle_since || ctime_ns(st) > now + kFutureToleranceNs))
        ::unlinkat(parent.fd.get(), parent.leaf.c_str(), 0);
    } catch (const SystemError&) {
      // Left for a later pass: a leftover harms nothing but the tidiness.
    }
  }
}

}  // namespace

Action decide(const Signature* l, const Signature* r, const StateEntry* s, bool recent) {
  if (s == nullptr) {
    if (l && r) return Action::kCompare;            // rows 1, 2
    if (l) return Action::kPush;                    // row 3
    return recent ? Action::kPull : Action::kNone;  // rows 4, 5
  }
  Side local = side_of(l, s->local), remote = side_of(r, s->remote);
  if (local == Side::kUnchanged && remote == Side::kUnchanged)
    return recent ? Action::kNone : Action::kEvict;  // rows 6, 7
  for (const Row& row : kRowsWithEntry)
    if (row.local == local && row.remote == remote) return row.action;
  return Action::kNone;  // unreachable: the rows cover every pair
}

int SyncEngine::_reconcile(const std::string& rel, const Signature* l, const Signature* r,
                           const StateEntry* s, bool recent) {
  Seen seen;
  if (l) seen.local = *l;
  if (r) seen.remote = *r;
  switch (decide(l, r, s, recent)) {
    case Action::kNone:
      return 0;
    case Action::kCompare:
      if (!_same_content(rel, &seen)) return _conflict(rel, &seen);
      _record(rel, *l, *r);
      notify("record", rel);
      return 0;
    case Action::kPush:
      return _push(rel, &seen);
    case Action::kPull:
      return _pull(rel, &seen);
    case Action::kEvict:
      if (evictions_ != nullptr) {
        // Done at the end of the pass, after the state without these entries
        // is saved: see evict_planned.
        evictions_->push_back({rel, seen});
        return 0;
      }
      return _evict(rel, &seen);
    case Action::kDeleteLocal:
      return _delete_local(rel, &seen);
    case Action::kTrashRemote:
      return _trash_remote(rel, &seen);
    case Action::kForget:
      _forget(rel);
      notify("forget", rel);
      return 0;
  }
  return 0;
}

bool SyncEngine::settled(const Signature* sig) const {
  if (sig == nullptr) return true;
  __int128 age = static_cast<__int128>(now_ns_) - sig->mtime_ns;
  if (age < -static_cast<__int128>(kFutureToleranceNs)) return true;
  return age > static_cast<__int128>(settle_seconds) * kNsPerSecond;
}

template <class Files>
std::vector<bool> SyncEngine::recent_flags(const Files& remote,
                                           const std::vector<double>& last_used) const {
  double now = static_cast<double>(wall_clock_ns()) / kNsPerSecond;
  double cutoff = now - static_cast<double>(recent_days) * 86400;
  std::vector<bool> recent(remote.size());
  // The walk below takes every file used since the cutoff when they fit
  // together, as they do in most passes; the ordering is then not needed.
  int64_t total = 0;
  bool all_fit = true;
  for (size_t i = 0; i < remote.size() && all_fit; ++i) {
    if (last_used[i] < cutoff) continue;
    all_fit = remote[i].sig.size <= cache_limit - total;
    total += remote[i].sig.size;
  }
  if (all_fit) {
    for (size_t i = 0; i < remote.size(); ++i) recent[i] = last_used[i] >= cutoff;
    return recent;
  }
  std::vector<uint32_t> order(remote.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return last_used[a] > last_used[b]; });
  total = 0;
  for (uint32_t i : order) {
    if (last_used[i] < cutoff) break;
    // A file too big for what is left is passed over, so a smaller, older
    // one may still fit.
    if (total + remote[i].sig.size <= cache_limit) {
      recent[i] = true;
      total += remote[i].sig.size;
    }
  }
  return recent;
}

std::vector<std::string> SyncEngine::_recent_set(const ScanResult& remote) const {
  std::vector<double> last_used(remote.size());
  for (size_t i = 0; i < remote.size(); ++i) {
    double best = std::max(static_cast<double>(remote[i].sig.mtime_ns) / kNsPerSecond,
                           static_cast<double>(remote[i].atime_ns) / kNsPerSecond);
    struct stat st;
    if (::stat(join(cache_dir, remote[i].path).c_str(), &st) == 0)
      best = std::max(best, static_cast<double>(atime_ns(st)) / kNsPerSecond);
    last_used[i] = best;
  }
  std::vector<bool> flags = recent_flags(remote, last_used);
  std::vector<std::string> paths;
  for (size_t i = 0; i < remote.size(); ++i)
    if (flags[i]) paths.emplace_back(remote[i].path);
  return paths;
}

void SyncEngine::flush_copies() {
  if (!copied_since_flush_) return;
  // One flush per pass for all its copies; a copy that the saved state
  // records must have its full content on the disk.
  for (const std::string& root : {cache_dir, remote_root}) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno(root);
#ifdef __linux__
    if (::syncfs(fd.get()) != 0) throw_errno(root);
#else
    if (full_fsync(fd.get()) != 0) throw_errno(root);
#endif
  }
  copied_since_flush_ = false;
}

void SyncEngine::evict_planned(std::vector<PlannedEviction>& planned, int& changes,
                               std::vector<std::pair<size_t, std::string>>& failures,
                               const std::vector<size_t>& positions) {
  // A copy that a program still holds open keeps being written after its
  // upload; eviction is never urgent, so it waits until the copy is idle.
  int64_t idle_since = wall_clock_ns() - kInUseNs;
  struct Forgotten {
    size_t index;
    StateEntry entry;
    bool present;  ///< the offline copy was there when the eviction began
  };
  std::vector<Forgotten> forgotten;
  Tree offline = offline_tree();
  for (size_t i = 0; i < planned.size(); ++i) {
    std::optional<struct stat> st;
    try {
      st = offline.status(planned[i].rel);
    } catch (const SystemError&) {
    }
    if (st && (mtime_ns(*st) > idle_since || atime_ns(*st) > idle_since)) continue;
    const StateEntry* entry = state.find(planned[i].rel);
    if (entry == nullptr) continue;
    forgotten.push_back({i, *entry, st.has_value()});
    state.erase(planned[i].rel);
  }
  if (forgotten.empty()) return;
  // Saved before any copy goes: a pass cut off after an eviction must not
  // leave an entry whose offline copy is gone, which reads as a deletion
  // made offline and would send the server file to the trash.
  flush_copies();
  _save();
  for (const auto& [i, entry, present] : forgotten) {
    try {
      changes += _evict(planned[i].rel, &planned[i].seen);
    } catch (const SystemError& error) {
      // The entry comes back unless this eviction removed the copy and then
      // failed on a folder above it; a copy the user deleted meanwhile keeps
      // its entry, so the next pass honours the deletion.
      bool removed_here = false;
      try {
        removed_here = present && !offline.status(planned[i].rel);
      } catch (const SystemError&) {
      }
      if (!removed_here) state.set(planned[i].rel, entry);
      failures.emplace_back(positions[i], planned[i].rel + ": " + error.description());
    }
  }
}

int SyncEngine::sync() {
  // Pass-scoped settings of the actions, dropped however the pass ends.
  struct PassScope {
    SyncEngine& engine;
    ~PassScope() {
      engine.hold_roots_ = false;
      engine.held_offline_root_.reset();
      engine.held_server_root_.reset();
      engine.remote_device_.reset();
      engine.seen_of_ = nullptr;
      engine.evictions_ = nullptr;
    }
  } scope{*this};

  if (require_mount) {
    remote_device_ = mount_point_device(remote_root);
    if (!remote_device_) throw SyncRefused(kNotMountedMessage);
  }
  // Before the offline folder is made again: it may lie inside the server folder.
  check_folders();
  check_cache_identity();
  // Opening each root once per pass rather than once per access spares a
  // first sync two system calls a file on each side. A root held open still
  // leads to the tree that the guards checked; the path-based device checks
  // before each rename still end the pass when the drive goes away.
  hold_roots_ = true;

  std::vector<std::pair<size_t, std::string>> failures;
  int changes = handle_paths(failures);

  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  errors.clear();
  for (auto& failure : failures) errors.push_back(std::move(failure.second));
  flush_copies();
  _save();
  return changes;
}

int SyncEngine::handle_paths(std::vector<std::pair<size_t, std::string>>& failures) {
  // The scans start at the roots that the actions of the pass start at.
  offline_tree();
  server_tree();
  PassListing local, remote;
  std::exception_ptr remote_error;
  std::thread remote_scan([&] {
    try {
      remote = PassListing(held_server_root_.get(), remote_root, state);
    } catch (...) {
      remote_error = std::current_exception();
    }
  });
  try {
    local = PassListing(held_offline_root_.get(), cache_dir, state);
  } catch (...) {
    remote_scan.join();
    throw;
  }
  remote_scan.join();
  if (remote_error) std::rethrow_exception(remote_error);
  // A drive unmounted before or during the scan shows as an empty folder.
  server_tree().check_device();

  if (state.size() > 5 && remote.empty()) throw SyncRefused(kServerEmptyMessage);
  // A temporary copy that nobody writes to any more was left by a pass that
  // ended in the middle of a copy. Its destination may never be copied
  // again, which alone would remove it.
  int64_t now = wall_clock_ns();
  int64_t idle_since = now - static_cast<int64_t>(settle_seconds) * kNsPerSecond;
  remove_temporaries(offline_tree(), local.temporaries(), now, idle_since);
  remove_temporaries(server_tree(), remote.temporaries(), now, idle_since);

  const size_t positions_then = state.positions();
  const std::vector<UnionItem> fresh = fresh_union(local, remote);
  std::vector<double> last_used(remote.size());
  auto note_last_use = [&](int32_t l, int32_t r) {
    if (r < 0) return;
    int64_t newest = std::max(remote[r].sig.mtime_ns, remote[r].atime_ns);
    if (l >= 0) newest = std::max(newest, local[l].atime_ns);
    last_used[r] = static_cast<double>(newest) / kNsPerSecond;
  };
  for (size_t p = 0; p < positions_then; ++p) note_last_use(local.at(p), remote.at(p));
  for (const UnionItem& item : fresh) note_last_use(item.local, item.remote);
  std::vector<bool> recent = recent_flags(remote, last_used);
  last_used = {};

  now_ns_ = wall_clock_ns();
  auto signatures = [&](const UnionItem& item) {
    return std::pair{item.local >= 0 ? &local[item.local].sig : nullptr,
                     item.remote >= 0 ? &remote[item.remote].sig : nullptr};
  };
  // Most paths of a pass need nothing; only those that need an action are
  // put in handling order. Deciding ahead is deciding alike: a path's row
  // rests on its own scan entries and state entry, and an action records or
  // forgets only its own path, or a conflict copy under a name that neither
  // scan found, which is in the union only as an entry with both sides
  // absent, and needs an action already.
  int waiting = 0;
  auto needs_action = [&](const UnionItem& item, const StateEntry* entry) {
    auto [l, r] = signatures(item);
    if (decide(l, r, entry, r && recent[item.remote]) == Action::kNone) return false;
    if (settled(l) && settled(r)) return true;
    ++waiting;  // a copy is still being written: a later pass handles the path
    return false;
  };
  std::vector<UnionItem> work;
  for (size_t p = 0; p < positions_then; ++p) {
    const StateEntry* entry = state.entry_at(p);
    if (entry == nullptr) continue;
    UnionItem item{state.path_at(p), local.at(p), remote.at(p)};
    if (needs_action(item, entry)) work.push_back(item);
  }
  for (const UnionItem& item : fresh)
    if (needs_action(item, nullptr)) work.push_back(item);
  std::sort(work.begin(), work.end(), path_less);
  settling = waiting;

  int changes = 0;
  std::vector<PlannedEviction> planned;
  std::vector<size_t> planned_positions;
  evictions_ = &planned;
  // Conflicts are rare: the scans are put in path order only for the first.
  std::optional<SortedListing> local_sorted, remote_sorted;
  seen_of_ = [&](const std::string& rel) {
    if (!local_sorted) {
      local_sorted.emplace(local, state, positions_then);
      remote_sorted.emplace(remote, state, positions_then);
    }
    Seen seen;
    if (const PassListing::File* file = local_sorted->find(rel)) seen.local = file->sig;
    if (const PassListing::File* file = remote_sorted->find(rel)) seen.remote = file->sig;
    return seen;
  };
  for (size_t pos = 0; pos < work.size(); ++pos) {
    // Every path before this one is done and recorded in memory: ending
    // here, the pass saves exactly the work done.
    if (stop_requested()) break;
    const UnionItem item = work[pos];
    auto [l, r] = signatures(item);
    std::string rel(item.path);
    std::optional<StateEntry> entry;
    if (const StateEntry* found = state.find(rel)) entry = *found;
    size_t planned_before = planned.size();
    try {
      changes += _reconcile(rel, l, r, entry ? &*entry : nullptr, r && recent[item.remote]);
    } catch (const SystemError& error) {
      failures.emplace_back(pos, rel + ": " + error.description());
    } catch (const PassStopped&) {
      // The copy under way was cut short and left its destination as it
      // was; what the action had done before it stays done and recorded.
      break;
    }
    if (planned.size() > planned_before) planned_positions.push_back(pos);
  }
  evictions_ = nullptr;
  // Evictions are never urgent: a stopped pass leaves them to the next.
  if (!stop_requested()) evict_planned(planned, changes, failures, planned_positions);
  seen_of_ = nullptr;
  return changes;
}

}  // namespace brenvo
