// The sync pass: guards, the recent set, the decision table and the save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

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

/// A scan's entries in ascending byte order of their paths, which is
/// code-point order for UTF-8.
struct SortedScan {
  const ScanResult& scan;
  std::vector<uint32_t> order;

  explicit SortedScan(const ScanResult& result) : scan(result), order(result.size()) {
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return scan[a].path < scan[b].path; });
  }

  const ScanResult::Entry* find(std::string_view path) const {
    auto it = std::lower_bound(order.begin(), order.end(), path,
                               [&](uint32_t i, std::string_view p) { return scan[i].path < p; });
    return it != order.end() && scan[*it].path == path ? &scan[*it] : nullptr;
  }
};

/// One path of the sorted union of both scans and the state.
struct UnionItem {
  std::string_view path;
  int32_t local = -1;   ///< index into the offline scan
  int32_t remote = -1;  ///< index into the server scan
};

std::vector<UnionItem> sorted_union(const SortedScan& local, const SortedScan& remote,
                                    const SyncState& state) {
  std::vector<std::string_view> keys;
  keys.reserve(state.size());
  state.for_each([&](std::string_view path, const StateEntry&) { keys.push_back(path); });
  std::sort(keys.begin(), keys.end());

  std::vector<UnionItem> items;
  items.reserve(std::max({local.order.size(), remote.order.size(), keys.size()}));
  size_t li = 0, ri = 0, ki = 0;
  while (li < local.order.size() || ri < remote.order.size() || ki < keys.size()) {
    std::string_view next;
    bool any = false;
    auto consider = [&](bool more, std::string_view path) {
      if (more && (!any || path < next)) next = path, any = true;
    };
    consider(li < local.order.size(),
             li < local.order.size() ? local.scan[local.order[li]].path : "");
    consider(ri < remote.order.size(),
             ri < remote.order.size() ? remote.scan[remote.order[ri]].path : "");
    consider(ki < keys.size(), ki < keys.size() ? keys[ki] : "");
    UnionItem item{next};
    if (li < local.order.size() && local.scan[local.order[li]].path == next)
      item.local = static_cast<int32_t>(local.order[li++]);
    if (ri < remote.order.size() && remote.scan[remote.order[ri]].path == next)
      item.remote = static_cast<int32_t>(remote.order[ri++]);
    if (ki < keys.size() && keys[ki] == next) ++ki;
    items.push_back(item);
  }
  return items;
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

void remove_temporaries(const Tree& tree, const std::vector<std::string>& rels) {
  for (const std::string& rel : rels) {
    try {
      Tree::Parent parent = tree.open_parent(rel, false);
      struct stat st;
      if (parent.fd &&
          ::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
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

std::vector<bool> SyncEngine::recent_flags(const ScanResult& remote,
                                           const std::vector<double>& last_used) const {
  double now = static_cast<double>(wall_clock_ns()) / kNsPerSecond;
  double cutoff = now - static_cast<double>(recent_days) * 86400;
  std::vector<uint32_t> order(remote.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return last_used[a] > last_used[b]; });
  std::vector<bool> recent(remote.size());
  int64_t total = 0;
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
      engine.remote_device_.reset();
      engine.seen_of_ = nullptr;
      engine.evictions_ = nullptr;
    }
  } scope{*this};

  if (require_mount) {
    remote_device_ = mount_point_device(remote_root);
    if (!remote_device_) throw SyncRefused(kNotMountedMessage);
  }
  check_cache_identity();

  ScanResult local, remote;
  std::exception_ptr remote_error;
  std::thread remote_scan([&] {
    try {
      remote = scan(remote_root);
    } catch (...) {
      remote_error = std::current_exception();
    }
  });
  try {
    local = scan(cache_dir);
  } catch (...) {
    remote_scan.join();
    throw;
  }
  remote_scan.join();
  if (remote_error) std::rethrow_exception(remote_error);
  // A drive unmounted before or during the scan shows as an empty folder.
  server_tree().check_device();

  if (state.size() > 5 && remote.empty()) throw SyncRefused(kServerEmptyMessage);
  // Only one engine works on a state file, so a temporary copy standing now
  // was left by a pass that ended in the middle of a copy. Its destination
  // may never be copied again, which alone would remove it.
  remove_temporaries(offline_tree(), local.temporaries());
  remove_temporaries(server_tree(), remote.temporaries());

  SortedScan local_sorted(local), remote_sorted(remote);
  std::vector<UnionItem> items = sorted_union(local_sorted, remote_sorted, state);
  std::vector<double> last_used(remote.size());
  for (const UnionItem& item : items) {
    if (item.remote < 0) continue;
    const ScanResult::Entry& server = remote[item.remote];
    int64_t newest = std::max(server.sig.mtime_ns, server.atime_ns);
    if (item.local >= 0) newest = std::max(newest, local[item.local].atime_ns);
    last_used[item.remote] = static_cast<double>(newest) / kNsPerSecond;
  }
  std::vector<bool> recent = recent_flags(remote, last_used);

  now_ns_ = wall_clock_ns();
  int changes = 0;
  std::vector<std::pair<size_t, std::string>> failures;
  std::vector<PlannedEviction> planned;
  std::vector<size_t> planned_positions;
  evictions_ = &planned;
  seen_of_ = [&](const std::string& rel) {
    Seen seen;
    if (const ScanResult::Entry* e = local_sorted.find(rel)) seen.local = e->sig;
    if (const ScanResult::Entry* e = remote_sorted.find(rel)) seen.remote = e->sig;
    return seen;
  };

  for (size_t pos = 0; pos < items.size(); ++pos) {
    const UnionItem& item = items[pos];
    const Signature* l = item.local >= 0 ? &local[item.local].sig : nullptr;
    const Signature* r = item.remote >= 0 ? &remote[item.remote].sig : nullptr;
    if (!settled(l) || !settled(r)) continue;
    std::string rel(item.path);
    std::optional<StateEntry> entry;
    if (const StateEntry* found = state.find(rel)) entry = *found;
    size_t planned_before = planned.size();
    try {
      changes += _reconcile(rel, l, r, entry ? &*entry : nullptr, r && recent[item.remote]);
    } catch (const SystemError& error) {
      failures.emplace_back(pos, rel + ": " + error.description());
    }
    if (planned.size() > planned_before) planned_positions.push_back(pos);
  }
  evictions_ = nullptr;
  evict_planned(planned, changes, failures, planned_positions);

  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  errors.clear();
  for (auto& failure : failures) errors.push_back(std::move(failure.second));
  flush_copies();
  _save();
  return changes;
}

}  // namespace brenvo
