// The file actions: the only operations of the engine that change files.
// Each one touches files only, and returns what it changed; the pass alone
// applies that to the state, its counts and its notices.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brenvo_sync/signature.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// What a pass saw of a path; the actions check it before they touch a file.
struct Seen {
  std::optional<Signature> offline;
  std::optional<Signature> server;
  /// What a push (`push`) or a pull copies from, and what it replaces.
  const std::optional<Signature>& source(bool push) const { return push ? offline : server; }
  const std::optional<Signature>& destination(bool push) const { return push ? server : offline; }
};

/// What a copy of a file gave.
struct CopyOutcome {
  bool stable = false;    ///< the source stayed the same until the copy was in place
  Signature source;       ///< the source's signature, the same before and after
  Signature destination;  ///< what the copy gave its destination
};

/// Thrown by an action that the stop flag cut short, after it has removed
/// its temporary copy; the pass catches it and ends early.
struct PassStopped {};

/// What one file action changed.
struct Change {
  /// Files transferred or removed.
  int count = 0;
  /// The action word and the path for the notice, such as "push" and the
  /// path; none for a change that tells nobody.
  const char* word = nullptr;
  std::string rel{};
  /// Entries to set (the signatures that the copy saw and wrote, or that
  /// were compared) and entries to forget.
  std::vector<std::pair<std::string, StateEntry>> recorded{};
  std::vector<std::string> forgotten{};
  /// An entry that moves to another name with its file, or with `folder`
  /// every entry below the folder `from`.
  struct Move {
    std::string from{}, to{};
    bool folder = false;
  };
  std::optional<Move> moved{};
  /// Offline files that the action replaced (their signature now) or removed.
  std::vector<std::pair<std::string, std::optional<Signature>>> offline_now{};
  /// A conflict, and the relative path of the conflict copy that now holds
  /// the offline edit; none in a dry run, which makes no copy.
  bool conflict = false;
  std::string conflict_copy{};
  /// A copy reached a disk, which the pass flushes before it saves.
  bool copied = false;
  /// The failure that ended the action after it had changed something: what
  /// it changed stands, and the path fails with this.
  std::exception_ptr cut_short{};
};

/// The relative path of the conflict copy of `rel`, stamped with the local time.
std::string conflict_name(const std::string& rel);
/// Gives the file `name` in the folder open at `dir_fd` the first free name
/// of this second's conflict copies of the file `leaf` there. False, with
/// errno set, when it cannot.
bool rename_to_conflict_copy(int dir_fd, const std::string& name, const std::string& leaf);
/// The conflict copy's name of `rel` with the time stamp `stamp`; from the
/// second copy of one second on, numbered after the stamp.
std::string stamped_conflict_name(const std::string& rel, const std::string& stamp, int number);
/// The local time as conflict copies and the trash stamp it.
std::string time_stamp();

/// The actions on the two trees of a pass. Each first checks that the files
/// still are what the pass saw, `seen`, and fails the path when they are
/// not. Only `copy` may run on several threads at once.
class FileActions {
 public:
  /// `stop`, when set, cuts a copy or a comparison short once it reads true.
  FileActions(Tree offline, Tree server, const std::atomic<bool>* stop)
      : offline_(std::move(offline)), server_(std::move(server)), stop_(stop) {}

  Change push(const std::string& rel, const Seen& seen) const;
  Change pull(const std::string& rel, const Seen& seen) const;
  /// Copies `rel` to the server (`push`) or from it, with all of the copy's
  /// checks; may run on any thread.
  CopyOutcome copy(bool push, const std::string& rel, const Seen& seen) const;
  /// What a push or pull whose copy gave `outcome` changed.
  static Change copied(bool push, const std::string& rel, const CopyOutcome& outcome);
  /// Keeps the offline edit under `copy_rel`, a name that neither side
  /// holds, on both sides, and pulls the server's version to `rel`.
  Change conflict(const std::string& rel, const Seen& seen, const std::string& copy_rel) const;
  /// Removes the offline copy and forgets its entry; with `must_exist`, a
  /// copy already gone fails.
  Change remove_offline(const std::string& rel, const Seen& seen, bool must_exist) const;
  /// Moves the server file to the server trash and forgets its entry.
  Change trash(const std::string& rel, const Seen& seen) const;
  /// Renames `from` to `to`, two names of one slot of the offline folder in
  /// one folder, on the server (`on_server`) or offline, and moves the
  /// entry along. The file must be `expect`; on the server nothing may stand
  /// at `to`, offline both names must lead to the one file.
  Change rename(bool on_server, const std::string& from, const std::string& to,
                const Signature& expect) const;
  /// Renames the folder `from` to `to`, two names of one slot of the
  /// offline folder in one folder, on the server (`on_server`) or offline,
  /// and moves the entries below it along. On the server nothing may stand
  /// at `to`; offline the folder must be listed as `from` and reached by `to`.
  Change rename_folder(bool on_server, const std::string& from, const std::string& to) const;
  /// Whether both copies of `rel` hold the same bytes.
  bool same_content(const std::string& rel, const Seen& seen) const;
  /// Removes the offline folders above `rel` that are left empty, up to
  /// the offline folder itself, which always stays.
  void prune(const std::string& rel) const;

  const Tree& offline() const { return offline_; }
  const Tree& server() const { return server_; }

 private:
  Tree offline_, server_;
  const std::atomic<bool>* stop_;
};

}  // namespace brenvo
