// The change journal on the server: each computer that syncs the server
// folder announces there the server paths it wrote, and the others read the
// announcements to look at those paths at once instead of waiting for their
// own checks to come to them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/fs.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// How a change journal keeps time; the tests' seam.
struct JournalSettings {
  /// Now, in nanoseconds since the Unix epoch.
  std::function<int64_t()> now = wall_clock_ns;
  /// An entry older than this, by the clock of the computer that looks at
  /// it, is removed by whichever computer comes to it first. A watching
  /// computer reads the journal every few seconds, so an hour lets one that
  /// was asleep for a lunch break catch up on what it missed, while the
  /// folder of a busy household stays a few hundred names, one listing of
  /// a few requests. A computer that was away longer has its own checks
  /// and its full listings to find what changed; an entry is only a hint.
  /// An entry dated this far ahead goes too: its writer's clock is wrong,
  /// and it would otherwise stay for good.
  int64_t max_age_ns = 3600LL * 1'000'000'000;
  /// A computer removes old entries at most this often: each removal
  /// changes the folder's time, which makes every other computer list it.
  int64_t prune_every_ns = 600LL * 1'000'000'000;
};

/// The most bytes of one entry; a bigger file is no entry and is not read.
inline constexpr size_t kJournalEntryMaxBytes = 64 * 1024;
/// The most bytes of one path in an entry.
inline constexpr size_t kJournalPathMaxBytes = 4096;
/// The most entries of other computers that one read() takes in; the rest
/// wait for the next.
inline constexpr size_t kJournalEntriesPerRead = 64;

/// One computer's view of the journal folder JOURNAL_DIR at the server's
/// root. Entries are files of their writer's own, one an announcement, each
/// written under a temporary name and linked into place whole, never written
/// again; no entry is ever locked, so a computer that stops at any moment
/// leaves nothing that holds the others up. Not thread-safe: one thread
/// announces and reads.
class ChangeJournal {
 public:
  /// Over the server tree at `server_root`; nothing is read or written yet.
  /// With `require_mount`, nothing is announced while `server_root` is no
  /// mount point: the folder would be made on the computer's own disk, under
  /// the drive once it is mounted again.
  explicit ChangeJournal(std::string server_root, bool require_mount = false,
                         JournalSettings settings = {});

  /// Writes one entry naming the server paths `rels` (relative to the root),
  /// or several when they do not fit in one; paths that no entry may hold
  /// (see journal_path_ok) are left out, and with none left nothing is
  /// written. Makes the journal folder when it is missing, with the
  /// permissions of the server's root, so that whoever may write there may
  /// announce too. Throws SystemError when an entry cannot be made; what was
  /// written of it is removed.
  void announce(const std::vector<std::string>& rels);

  /// The paths that other computers announced since the last read, sorted
  /// and without repeats. When the journal folder's time, read from the
  /// server itself, is as it was, this costs that one read; otherwise the
  /// folder is listed and the entries not read before are read, at most
  /// kJournalEntriesPerRead of them. The first read takes every entry there
  /// as read and returns nothing: the caller starts with a full look at the
  /// server anyway. Removes old entries on the way (JournalSettings). An
  /// entry that is malformed, too big, or names a path that no entry may
  /// hold is skipped whole, and so are this journal's own. A journal that
  /// cannot be read yields nothing: its paths are hints, never needed.
  std::vector<std::string> read();

  /// Removes every entry and every temporary left by a writer that stopped,
  /// of any writer, that is older than the maximum age; returns how many.
  /// read() calls it at most every JournalSettings::prune_every_ns.
  size_t prune();

  /// This journal's writer mark, which the names of its entries carry.
  const std::string& writer() const { return writer_; }

 private:
  /// The journal folder, opened below the root without following a link;
  /// none when it is missing. Throws SystemError for any other failure.
  UniqueFd open_folder() const;
  /// Reads the entry `name` in `folder`; none when it is no entry.
  std::optional<std::vector<std::string>> read_entry(int folder, const std::string& name) const;
  /// Removes the expired among `names` in `folder`.
  size_t prune_names(int folder, const std::vector<std::string>& names);

  Tree server_;
  const bool require_mount_;
  JournalSettings settings_;
  const std::string writer_;
  uint32_t sequence_ = 0;
  /// Whether read() ran yet.
  bool started_ = false;
  /// The folder's identity and time at the last listing; none before one,
  /// after a listing that left entries unread, or when the folder is gone.
  struct Stamp {
    ino_t inode;
    int64_t mtime_ns;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  std::optional<Stamp> listed_;
  /// The folder is listed once more after a listing at a new time: an entry
  /// made within the time stamps' granularity after the read of that time
  /// leaves it as it was.
  bool list_again_ = false;
  /// Names in the folder at the last listing that were read or skipped.
  std::set<std::string> seen_;
  int64_t next_prune_ns_ = 0;
};

/// Whether an entry may name `rel`: a relative path of named components
/// below the server root, of at most kJournalPathMaxBytes, no component
/// longer than NAME_MAX_BYTES, and none that the engine never syncs.
bool journal_path_ok(std::string_view rel);

/// The name of an entry written at `time_ns` by `writer` as its
/// `sequence`th: 16 hex digits of the time, "-", the writer mark (24 hex
/// digits), "-", 8 hex digits of the sequence. Names sort by time.
std::string journal_entry_name(int64_t time_ns, std::string_view writer, uint32_t sequence);

/// What the name of a journal file tells: an entry's or a temporary's
/// (a name of an entry after "tmp-"), its time and its writer.
struct JournalName {
  bool temporary = false;
  int64_t time_ns = 0;
  std::string writer;
};
/// None for a name that is neither.
std::optional<JournalName> parse_journal_name(std::string_view name);

}  // namespace brenvo
