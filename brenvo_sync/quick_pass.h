// The pieces of a quick pass that are its own: the fresh status of chosen
// server paths, read without listing the server tree, and the rule that
// spaces full passes between quick ones.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// What a status read of one path found: its status (none: nothing there),
/// or the error that kept it from being read.
struct PathStatus {
  std::optional<struct stat> st;
  std::optional<SystemError> error;
};

/// The status of each of `rels` below `tree`, in the same order, without
/// following a link at the end. On a far drive each read waits a round trip,
/// so several are read at once. Throws what is no file-system error of one
/// path, such as SyncRefused when the drive went away.
/// With `fresh`, each status is read from the server around the client's
/// cache (Tree::fresh_status).
std::vector<PathStatus> statuses_of(const Tree& tree, const std::vector<std::string_view>& rels,
                                    bool fresh = false);

/// Whether `tree` holds a regular file at one of the first `tries` paths of
/// `state`, in its order: proof, without a listing, that the tree is not empty.
bool holds_a_recorded_file(const Tree& tree, const SyncState& state, size_t tries);

/// How one pass of a repeating sync went, as its schedule weighs it.
struct PassTiming {
  using Clock = std::chrono::steady_clock;
  bool full = false;
  /// The pass returned its report: it was neither refused, nor stopped, nor
  /// cut short by a failure.
  bool ran_to_end = false;
  /// The drive left a request unanswered while the pass ran (DriveWatch).
  bool drive_stalled = false;
  /// The pass copied or removed files: its time is mostly theirs, not the
  /// listing's.
  bool moved_files = false;
  /// The server files that a full pass listed on a network drive; 0 for a
  /// local disk (PassReport::server_files).
  int64_t network_files = 0;
  Clock::time_point started, ended;
};

/// When the next pass of a repeating sync is a full one. A full pass lists
/// the whole server tree, which on a far drive takes seconds, so full passes
/// are spaced by ten times what the last listing cost: they take about a tenth
/// of the drive's time, and quick passes, which only look at the offline
/// changes, carry edits up in between. A pass that costs less than a tenth
/// of the period is full every time, as it always was.
class PassSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kSpacingFactor = 10;
  /// The shortest spacing where the offline folder's changes are reported
  /// and the server's folders are watched (SyncEngine::next_pass). There a
  /// full pass lists only the folders whose time changed and reads the
  /// files it acts on, the server copies of the offline files are read in
  /// turn for edits made in place, and a whole listing is only the net for
  /// what those miss (a file that is not offline edited in place), at this
  /// spacing or kWatchedFactor times what a whole listing costs where that
  /// is longer.
  static constexpr std::chrono::seconds kWatchedSpacing{60};
  /// The spacing factor of such a sync: a whole listing takes a thousandth
  /// of the time at most, a tenth of the half of a core's thousandth that
  /// an idle sync may spend on a local disk. 100,000 files listed in a
  /// second are listed again every 17 minutes.
  static constexpr int kWatchedFactor = 1000;
  /// And on a network drive, this long for each server file that the last
  /// whole listing listed: every file costs the server about three requests
  /// (a folder's entry, its status, the folder's pages), so whole listings
  /// cost about 200 requests a minute at most, a tenth of an idle sync's
  /// budget, whatever the size of the tree (every 28 hours for 100,000
  /// files, every hour for 3,600).
  static constexpr std::chrono::milliseconds kWatchedNetworkFileSpacing{1000};

  /// Full passes are at least `shortest` apart, however little they cost,
  /// and at least `factor` times what the last one cost.
  /// And, with `per_network_file`, that long for each file that the last
  /// one listed on a network drive.
  explicit PassSchedule(Clock::duration shortest = Clock::duration::zero(),
                        int factor = kSpacingFactor,
                        Clock::duration per_network_file = Clock::duration::zero())
      : shortest_(shortest), factor_(factor), per_network_file_(per_network_file) {}
  /// The schedule of a sync whose ticks ask SyncEngine::next_pass.
  static PassSchedule watched() {
    return PassSchedule(kWatchedSpacing, kWatchedFactor, kWatchedNetworkFileSpacing);
  }

  /// Whether the pass that starts at `now` must be a full one. The first is.
  bool full_due(Clock::time_point now) const { return now >= next_full_; }
  /// Spaces the next full pass after one that ran from `started` to `ended`.
  /// One that `moved_files` took the time of its copies, which the next one
  /// will not have to make (a first sync of a few gigabytes would put off
  /// the next look at the server for hours): the spacing stays that of the
  /// last full pass that only listed, or the shortest before there was one.
  void full_done(Clock::time_point started, Clock::time_point ended, bool moved_files = false,
                 int64_t network_files = 0) {
    if (!moved_files) listing_cost_ = ended - started;
    next_full_ = ended + std::max({shortest_, factor_ * listing_cost_,
                                   network_files * per_network_file_});
  }
  /// Notes any pass. Only a full pass that ran to its end on a drive that
  /// answered throughout spaces the next one: its time is the work of
  /// listing the server. A pass that waited on a drive that did not answer
  /// measured the wait, and the server's changes of that time are still to
  /// be listed, so the next pass is full, whatever kind this one was. One
  /// that was refused, stopped or failed leaves the full pass due.
  void pass_done(const PassTiming& pass) {
    if (pass.drive_stalled)
      next_full_ = Clock::time_point::min();
    else if (pass.full && pass.ran_to_end)
      full_done(pass.started, pass.ended, pass.moved_files, pass.network_files);
  }

 private:
  Clock::duration shortest_;
  int factor_;
  Clock::duration per_network_file_;
  Clock::duration listing_cost_ = Clock::duration::zero();
  Clock::time_point next_full_ = Clock::time_point::min();
};

}  // namespace brenvo
