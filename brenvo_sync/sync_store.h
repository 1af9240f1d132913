// What an engine keeps from one pass to the next: the synced paths, the
// state file with its lock and its folder record, and what the offline
// folder was found to take for one name. Not part of the engine's interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "brenvo_sync/fs.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/server_view.h"
#include "brenvo_sync/sync_options.h"
#include "brenvo_sync/sync_state.h"

namespace brenvo {

/// Identity of a directory, to notice one deleted and made again.
struct DirIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t birth_ns = 0;  ///< 0 where the file system keeps no birth time
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

class SyncStore {
 public:
  /// Creates the offline folder when missing and loads the state. Throws
  /// SystemError when the folder cannot be created, SyncRefused when another
  /// engine already holds the state file's lock or when the offline folder
  /// is the one that the state file records as the server folder.
  explicit SyncStore(SyncOptions options);
  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  /// Writes the state and the folder record, unless both are as saved.
  void save();
  /// Flushes the copies made since the last flush to both disks.
  void flush_copies();
  /// Empties the state when the offline folder is not the one it belongs
  /// to, and makes a missing offline folder (a dry run makes none).
  void check_cache_identity();
  /// Refuses a pass whose folders overlap or are swapped, and notes the
  /// server folder's identity for the next save.
  void check_folders();

  const SyncOptions options;
  /// The synced paths as the last pass left them.
  SyncState state;
  /// Conflict copies made since the engine was created.
  int64_t conflicts = 0;
  /// A copy reached a disk since the last flush.
  bool copied_since_flush = false;
  /// The offline folder's identity, as the last pass found it.
  std::optional<DirIdentity> cache_identity;
  /// What the offline folder takes for one name, probed once for the folder
  /// of the identity noted beside it.
  NameFolding offline_folding;
  std::optional<DirIdentity> folding_probed_for;
  SlotProbes slot_probes;
  /// Full passes tell the folders of their server listing (PassReport).
  bool note_server_folders = false;
  /// Where a watching sync keeps the server's view between passes: a full
  /// pass's whole listing fills it. Not owned; null when nothing keeps one.
  ServerView* server_view = nullptr;
  /// When set, and the view is known, the next full pass lists only these
  /// folders and reads these paths of the server, and plans over the view
  /// patched with them (PassReport::patched). The pass takes it.
  std::optional<ServerPatch> server_patch;

 private:
  SyncState load();
  /// Throws SyncRefused when the offline folder is the recorded server
  /// folder, or the server folder (its identity `server_now`, when known) the
  /// recorded offline folder.
  void check_not_swapped(std::optional<DirIdentity> server_now) const;
  std::string identity_file() const;

  UniqueFd lock_fd_;
  /// The server folder's identity, noted by each pass and saved beside the
  /// offline folder's.
  std::optional<DirIdentity> server_identity_;
  /// Both identities as the state file's folder record holds them.
  std::optional<DirIdentity> recorded_offline_, recorded_server_;
  bool identity_unsaved_ = false;
  /// The state version and file status after the last save, to skip
  /// rewriting identical bytes.
  uint64_t saved_version_ = 0;
  std::optional<struct stat> saved_file_stat_;
};

}  // namespace brenvo
