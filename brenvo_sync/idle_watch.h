// What a repeating sync needs to do at its next tick, found without listing
// either tree: the offline folder's change reports and the times of the
// server's folders. A tick where nothing could have changed runs no pass.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "brenvo_sync/change_watch.h"
#include "brenvo_sync/pass_report.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// The pass that the next tick of a repeating sync runs.
enum class NextPass {
  kNone,   ///< nothing could have changed: no pass, no listing, no save
  kQuick,  ///< the offline folder changed: a quick pass carries it up
  kFull,   ///< the server may have changed, or a full pass is due
};

/// The folders of a server listing with their modification times. A file
/// made, removed or renamed in a folder changes the folder's time; a file
/// edited in place does not, and waits for the next full listing.
class ServerFolders {
 public:
  /// Whether a full listing has told the folders yet.
  bool known() const { return known_; }
  /// Reads the time of every known folder, as many at once as the walk
  /// reads, and tells whether one changed, went, or could not be read.
  bool changed(const Tree& server);
  /// After a full listing that listed `folders` ("" the root): a folder
  /// read by the last check keeps the time read then, before the listing,
  /// so that a change made while the listing ran shows at the next check;
  /// the others are read now.
  void listed(const Tree& server, const std::vector<std::string>& folders);
  /// Takes the times of the known folders that hold `written`, files that
  /// the engine wrote or moved to the trash, as they are now: a pass's own
  /// changes. One made by someone else in the same folder while the pass
  /// ran shows at the next full listing instead.
  void wrote(const Tree& server, const std::vector<std::string>& written);
  /// Drops the times that the last check read.
  void forget_reading() { last_read_.clear(); }
  size_t size() const { return folders_.size(); }

 private:
  /// Folder times in nanoseconds; -1 where no folder could be read.
  static std::vector<int64_t> read(const Tree& server, const std::vector<std::string_view>& rels);
  /// The index of `folder` in folders_, or folders_.size().
  size_t index_of(std::string_view folder) const;
  bool known_ = false;
  /// Sorted; times_ and last_read_ go with them, last_read_ empty when no
  /// check ran since the last listing.
  std::vector<std::string> folders_;
  std::vector<int64_t> times_;
  std::vector<int64_t> last_read_;
};

/// How a repeating sync watches; the tests' seam.
struct IdleSettings {
  ChangeWatchSettings offline;
  /// The server folders' times are read at most every tick, and spaced by
  /// this many times what the last reading took, as full passes are spaced
  /// by their cost (PassSchedule::kWatchedFactor, the other half of the
  /// drive's hundredth): a local disk answers 2,000 folders in milliseconds
  /// and is read every tick.
  int folder_check_factor = 200;
  /// On a network drive each folder read is a request that the server
  /// answers, however fast the client's answer comes back: checks are also
  /// spaced by this much for each folder they read, so that an idle sync
  /// asks the server for about 1,000 folder times a minute at most,
  /// whatever the size of the tree. A tree of 50 folders is still read
  /// every tick of 3 s, one of 2,000 folders every 2 minutes; a new file
  /// there waits that long for its offline copy. A network client keeps
  /// folder times for 30 s or more anyway: reading them more often would
  /// mostly read its cache.
  std::chrono::milliseconds network_folder_spacing{60};
  /// Whether the server is on a network drive; unset, each full listing
  /// asks the drive.
  std::optional<bool> network_drive;
  /// Whether the engine also watches the server tree for what programs on
  /// this computer change through the drive (ServerWatch, with the
  /// settings of `offline`); off in tests whose writes to a server folder
  /// on this computer stand for another computer's.
  bool watch_server = true;
};

/// The paths of `paths` that the offline folder `offline` changed since the
/// state recorded them: a file whose signature differs from its entry's
/// offline side, an entry's file that went, a file the state does not know.
/// What the engine wrote itself matches its entry and is left out.
std::vector<std::string> offline_changes_among(const Tree& offline, const SyncState& state,
                                               const std::set<std::string>& paths);
/// The same for either tree: `side` is the entries' side of `tree`
/// (&StateEntry::local offline, &StateEntry::remote on the server).
std::vector<std::string> changes_among(const Tree& tree, const SyncState& state,
                                       const std::set<std::string>& paths,
                                       Signature StateEntry::*side);

/// Decides each tick of a repeating sync from the offline folder's change
/// reports and the server folders' times; told of each pass that ran.
class IdleWatch {
 public:
  IdleWatch(std::string offline_root, std::string server_root, IdleSettings settings = {});

  /// The pass the tick needs; `full_due` says whether the caller's schedule
  /// wants a full pass anyway. `reason`, when given, tells why a quick
  /// pass must list the whole offline folder.
  NextPass next(bool full_due, const SyncState& state, ListingReason* reason = nullptr);
  /// After a pass that ran to its end, which pushed or moved to the trash
  /// the server files `written`. A full pass's report carries the folders
  /// of its server listing.
  void pass_done(const PassReport& report, const std::vector<std::string>& written);
  /// Server paths (files or folders, relative to the server root) that
  /// someone says changed: another computer's announcement, or a report of
  /// a write made through the drive on this computer. A hint is a reason to
  /// look, never to act: the next tick reads the server there.
  void hint_server(const std::vector<std::string>& rels);
  bool watch_trusted() const { return watch_.trusted(); }
  /// ChangeWatch::peek() of the offline folder: what it reads waits for next().
  uint64_t offline_generation() { return watch_.peek(); }

 private:
  const std::string offline_root_, server_root_;
  ChangeWatch watch_;
  ServerFolders folders_;
  std::function<ChangeWatchSettings::Clock::time_point()> now_;
  /// When the server folders' times are read next.
  PassSchedule checks_;
  /// Not before this either, on a network drive.
  ChangeWatchSettings::Clock::time_point next_network_check_{};
  ChangeWatchSettings::Clock::duration network_check_spacing() const {
    return static_cast<int64_t>(folders_.size()) * network_folder_spacing_;
  }
  std::chrono::milliseconds network_folder_spacing_;
  std::optional<bool> settings_network_drive_;
  /// Whether the last full listing found the server on a network drive.
  bool on_network_ = false;
  /// The offline paths reported and not yet found matching the state.
  std::set<std::string> reported_;
  /// Why the whole offline folder must be listed, until a pass lists it.
  ListingReason listing_owed_ = ListingReason::kNone;
  /// A pass left work that no new report would bring back.
  bool again_ = false;
  /// A full pass met a server file still being written, or a quick pass
  /// left work to a full one.
  bool full_again_ = false;
  /// The last pass failed some paths.
  bool failed_ = false;
  /// Server paths hinted since the last full pass.
  std::set<std::string> server_hints_;
};

}  // namespace brenvo
