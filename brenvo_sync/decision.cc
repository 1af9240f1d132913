// The decision table and the two questions that come before it: whether a
// copy has settled, and which server files belong offline.
#include "brenvo_sync/decision.h"

#include <algorithm>

#include "brenvo_sync/sync_options.h"

namespace brenvo {

const char* action_word(Action action) {
  switch (action) {
    case Action::kNone:
    case Action::kCompare:
      return nullptr;
    case Action::kRecord:
      return "record";
    case Action::kConflict:
      return "conflict";
    case Action::kPush:
      return "push";
    case Action::kPull:
      return "pull";
    case Action::kEvict:
      return "evict";
    case Action::kDeleteLocal:
      return "delete";
    case Action::kTrashRemote:
      return "trash";
    case Action::kForget:
      return "forget";
    case Action::kRenameOnServer:
    case Action::kRenameOffline:
    case Action::kRenameFolderOnServer:
    case Action::kRenameFolderOffline:
      return "rename";
    case Action::kMoveEntry:
    case Action::kForgetQuietly:
      return nullptr;
  }
  return nullptr;
}

namespace {

/// Clocks of two machines never quite agree, but a time further ahead than
/// this is a wrong clock, not a file being written, and must not hold the
/// file back for ever.
constexpr int64_t kFutureToleranceNs = 5 * 60 * kNsPerSecond;

/// How one side of a path stands against its entry; without an entry only
/// presence counts.
enum class Side : uint8_t { kAbsent, kPresent, kUnchanged, kChanged };
/// A yes-or-no column of the table; kAny matches both.
enum class Cell : uint8_t { kAny, kYes, kNo };

struct Rule {
  bool entry;
  Side offline;
  Side server;
  Cell recent;
  Cell same_content;
  Action action;
};

/// The decision table, one rule per row. Every path of a pass matches
/// exactly one rule once the contents of both copies are known.
constexpr Rule kDecisionTable[] = {
    // entry offline          server            recent      same content action
    {false, Side::kPresent, Side::kPresent, Cell::kAny, Cell::kYes, Action::kRecord},       //  1
    {false, Side::kPresent, Side::kPresent, Cell::kAny, Cell::kNo, Action::kConflict},      //  2
    {false, Side::kPresent, Side::kAbsent, Cell::kAny, Cell::kAny, Action::kPush},          //  3
    {false, Side::kAbsent, Side::kPresent, Cell::kYes, Cell::kAny, Action::kPull},          //  4
    {false, Side::kAbsent, Side::kPresent, Cell::kNo, Cell::kAny, Action::kNone},           //  5
    {true, Side::kUnchanged, Side::kUnchanged, Cell::kYes, Cell::kAny, Action::kNone},      //  6
    {true, Side::kUnchanged, Side::kUnchanged, Cell::kNo, Cell::kAny, Action::kEvict},      //  7
    {true, Side::kChanged, Side::kUnchanged, Cell::kAny, Cell::kAny, Action::kPush},        //  8
    {true, Side::kAbsent, Side::kUnchanged, Cell::kAny, Cell::kAny, Action::kTrashRemote},  //  9
    {true, Side::kUnchanged, Side::kChanged, Cell::kAny, Cell::kAny, Action::kPull},        // 10
    {true, Side::kUnchanged, Side::kAbsent, Cell::kAny, Cell::kAny, Action::kDeleteLocal},  // 11
    {true, Side::kChanged, Side::kChanged, Cell::kAny, Cell::kYes, Action::kRecord},        // 12
    {true, Side::kChanged, Side::kChanged, Cell::kAny, Cell::kNo, Action::kConflict},       // 13
    {true, Side::kChanged, Side::kAbsent, Cell::kAny, Cell::kAny, Action::kPush},           // 14
    {true, Side::kAbsent, Side::kChanged, Cell::kAny, Cell::kAny, Action::kPull},           // 15
    {true, Side::kAbsent, Side::kAbsent, Cell::kAny, Cell::kAny, Action::kForget},          // 16
};

Side side_of(const Signature* now, const StateEntry* entry, Signature StateEntry::*recorded) {
  if (now == nullptr) return Side::kAbsent;
  if (entry == nullptr) return Side::kPresent;
  return *now == entry->*recorded ? Side::kUnchanged : Side::kChanged;
}

bool fits(Cell cell, bool value) { return cell == Cell::kAny || (cell == Cell::kYes) == value; }

}  // namespace

Action decide(const Signature* offline, const Signature* server, const StateEntry* entry,
              bool recent, std::optional<bool> same_content) {
  const Side offline_side = side_of(offline, entry, &StateEntry::local);
  const Side server_side = side_of(server, entry, &StateEntry::remote);
  for (const Rule& rule : kDecisionTable) {
    if (rule.entry != (entry != nullptr) || rule.offline != offline_side ||
        rule.server != server_side || !fits(rule.recent, recent))
      continue;
    if (rule.same_content == Cell::kAny) return rule.action;
    if (!same_content) return Action::kCompare;
    if (fits(rule.same_content, *same_content)) return rule.action;
  }
  return Action::kNone;  // no entry and neither side: a path no pass meets
}

bool settled(const Signature* sig, int64_t now_ns, int settle_seconds) {
  if (sig == nullptr) return true;
  __int128 age = static_cast<__int128>(now_ns) - sig->mtime_ns;
  if (age < -static_cast<__int128>(kFutureToleranceNs)) return true;
  return age > static_cast<__int128>(settle_seconds) * kNsPerSecond;
}

bool holds_deletions(int64_t count, int64_t synced, int max_delete, int allowed, bool share) {
  if (count <= allowed) return false;
  if (count > max_delete) return true;
  return share && count > SHARE_DELETE_FLOOR && 2 * count > synced;
}

std::vector<bool> recent_set(const std::vector<RecentCandidate>& files, double cutoff,
                             int64_t limit) {
  std::vector<bool> recent(files.size());
  // Kept files take their room first; the others share what is left.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].kept) continue;
    recent[i] = true;
    limit -= files[i].size;
  }
  auto candidate = [&](size_t i) { return !files[i].kept && files[i].last_used >= cutoff; };
  // The walk below takes every file used since the cutoff when they fit
  // together, as they do in most passes; the ordering is then not needed.
  int64_t total = 0;
  bool all_fit = true;
  for (size_t i = 0; i < files.size() && all_fit; ++i) {
    if (!candidate(i)) continue;
    all_fit = files[i].size <= limit - total;
    total += files[i].size;
  }
  if (all_fit) {
    for (size_t i = 0; i < files.size(); ++i)
      if (candidate(i)) recent[i] = true;
    return recent;
  }
  std::vector<uint32_t> order(files.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return files[a].last_used > files[b].last_used; });
  total = 0;
  for (uint32_t i : order) {
    if (files[i].kept) continue;
    if (files[i].last_used < cutoff) break;
    // A file too big for what is left is passed over, so a smaller, older
    // one may still fit.
    if (total + files[i].size <= limit) {
      recent[i] = true;
      total += files[i].size;
    }
  }
  return recent;
}

}  // namespace brenvo
