// The decision table: what a pass does with one path, from what it saw.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "brenvo_sync/signature.h"
#include "brenvo_sync/sync_state.h"

namespace brenvo {

inline constexpr int64_t kNsPerSecond = 1'000'000'000;

/// The action the pass takes for one path. The decision table picks one of
/// kNone to kForget; kCompare stands for the rows that wait for the
/// comparison of both copies' contents, which picks kRecord or kConflict.
/// The rest are the slot step's, where the offline folder takes some names
/// for one: a step carrying one of the four renames or kMoveEntry goes from
/// its path to its target.
enum class Action {
  kNone,
  kCompare,
  kRecord,
  kConflict,
  kPush,
  kPull,
  kEvict,
  kDeleteLocal,
  kTrashRemote,
  kForget,
  kRenameOnServer,        ///< a file, to the spelling of the offline folder
  kRenameOffline,         ///< a file, to the server's spelling
  kRenameFolderOnServer,  ///< a folder, to the spelling of the offline folder
  kRenameFolderOffline,   ///< a folder, to the server's spelling
  kMoveEntry,             ///< the entry alone: its file stays under another spelling
  kForgetQuietly          ///< a synced name that lost its slot; tells nobody
};

/// The word that `-v`, a dry run and the action callback use for `action`;
/// null for those that change no file and tell nobody (kNone, kCompare,
/// kMoveEntry, kForgetQuietly).
const char* action_word(Action action);

/// The decision table: maps what a pass saw of one path to one action.
/// `offline` and `server` are the two copies' signatures (null when absent),
/// `entry` the path's entry (null when none), `recent` whether the path is in
/// the recent set, and `same_content` whether both copies hold the same
/// bytes; while that is unknown, the rows that depend on it give kCompare.
Action decide(const Signature* offline, const Signature* server, const StateEntry* entry,
              bool recent, std::optional<bool> same_content = std::nullopt);

/// Whether one side of a path, seen with signature `sig` (null: absent), is
/// old enough for the pass that read the clock at `now_ns` to handle it.
bool settled(const Signature* sig, int64_t now_ns, int settle_seconds);

/// Whether a pass holds the `count` deletions of one side: more than the
/// user `allowed` for this pass, and either more than `max_delete` or, with
/// `share`, more than SHARE_DELETE_FLOOR and more than half of the `synced`
/// files (the state's entries when the pass began).
bool holds_deletions(int64_t count, int64_t synced, int max_delete, int allowed, bool share);

/// A server file as the recent set weighs it.
struct RecentCandidate {
  int64_t size = 0;
  double last_used = 0;  ///< seconds since the Unix epoch
  bool kept = false;     ///< below a folder that the user keeps offline
};

/// Flags the files that belong offline: every kept file, whatever its use
/// and even past `limit`; then, in what room the kept files leave of
/// `limit` bytes, newest use first, the files used at or after `cutoff`;
/// among equal times the earlier file goes first.
std::vector<bool> recent_set(const std::vector<RecentCandidate>& files, double cutoff,
                             int64_t limit);

}  // namespace brenvo
