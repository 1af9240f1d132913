// What programs on this computer change through the mounted drive, from the
// system's change notification, which reports those (inotify on Linux,
// FSEvents on macOS) and never what other computers change: a file saved
// on the drive shows offline at the next tick instead of at the next folder
// check. A report is a reason to look, never to act.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brenvo_sync/change_watch.h"
#include "brenvo_sync/sync_state.h"

namespace brenvo {

/// Watches the server tree through the drive for as long as it lives. Not
/// thread-safe: one caller takes the changes, between passes.
class ServerWatch {
 public:
  /// Starts watching `server_root`, with `settings` less the self-test: a
  /// test file there would be a write to the server, a change in its root
  /// folder for every other computer to look at, and the watch's failure
  /// costs nothing but time, since the folder checks go on whatever it
  /// says. A watch that cannot be set up, or that the system's limit
  /// stops, reports nothing, and nothing is assumed from its silence. The
  /// watch is set up on a thread of its own, since that lists every folder
  /// of the tree (a far drive takes a while), and with the system's clock:
  /// it reports from then on.
  ServerWatch(std::string server_root, ChangeWatchSettings settings);
  /// Does not wait for a setup under way, which ends by itself.
  ~ServerWatch();
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  /// The server paths reported since the last call, relative to the root:
  /// files written, moved, removed or whose times changed, and folders that
  /// came, went or moved; "" when the system dropped reports, so that where
  /// is unknown. Left out: what the engine wrote itself (a file whose status
  /// matches the server side that `state` recorded; a path that holds no
  /// file and has no entry; the folders of the files that wrote() named).
  /// A drive mounted anew over the root since the last call is watched
  /// anew; what changed meanwhile the folder checks find.
  std::vector<std::string> take(const SyncState& state);

  /// After a pass that pushed or moved to the trash the server files
  /// `written`: the folders made for them are the pass's own.
  void wrote(const std::vector<std::string>& written);

  /// Whether the notification is on now: set up, and trusted.
  bool trusted();
  /// Waits, at most `limit`, until the watch is set up; tells whether it is.
  bool wait_until_set_up(std::chrono::milliseconds limit);

 private:
  struct Setup;
  /// Sets up a new watch on a thread of its own.
  void start();
  /// Takes the watch once its setup ended; null until then.
  ChangeWatch* ready();

  /// The device and number of what stands at the root; {0, 0} when nothing.
  std::pair<dev_t, ino_t> root_identity() const;

  const std::string root_;
  const ChangeWatchSettings settings_;
  /// The setup under way, shared with its thread; null once taken.
  std::shared_ptr<Setup> setup_;
  std::unique_ptr<ChangeWatch> watch_;
  /// What stood at the root when the watch began.
  std::pair<dev_t, ino_t> watched_root_;
  /// The folders that hold what the last pass wrote.
  std::set<std::string> own_folders_;
};

}  // namespace brenvo
