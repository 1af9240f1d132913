// What a repeating sync needs to do at its next tick, found without listing
// either tree: the offline folder's change reports and the times of the
// server's folders. A tick where nothing could have changed runs no pass.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brenvo_sync/change_watch.h"
#include "brenvo_sync/pass_report.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/server_view.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// The pass that the next tick of a repeating sync runs.
enum class NextPass {
  kNone,   ///< nothing could have changed: no pass, no listing, no save
  kQuick,  ///< the offline folder changed: a quick pass carries it up
  kFull,   ///< the server may have changed, or a full pass is due; a
           ///< watching sync's lists only where it changed (patch())
};

/// What a fresh read of one server path found: its status, none when
/// nothing is there, or the error number that kept it from being read.
struct FreshRead {
  std::optional<struct stat> st;
  int error = 0;
};

/// The statuses of `rels` below `server`, each read from the server around
/// the client's cache (fresh_stat_at), as many at once as a walk reads.
/// Each is read from its parent folder's descriptor when the parent is one
/// of `rels` too, which is held only while the level below is read: by its
/// path from the root, a far drive looks up every folder on the way again.
/// Nothing stays open after the reads, which would make the drive's
/// unmount fail.
std::vector<FreshRead> fresh_reads(const Tree& server, const std::vector<std::string_view>& rels);

/// When each of many things that may change on the server (its folders, the
/// server copies of the offline files) is read next. Change is likely where
/// it came lately: a thing is read again after its age (the time since it
/// last changed) over `age_divisor`, at every tick while that is shorter
/// than a tick, and never longer apart than `longest`; each spacing is
/// shortened by a random part of up to an eighth, so that computers that
/// started together do not read in step. At most `per_minute` requests a
/// minute whatever the number of things (ReadSchedule::due() counts them):
/// those overdue by the largest share of their spacing go first.
struct ReadSpacing {
  int age_divisor = 240;
  ChangeWatchSettings::Clock::duration longest = std::chrono::minutes(4);
  /// Requests a minute, counted as due() counts them; 0: no bound.
  int per_minute = 1000;
  /// What changed within `recent_for` is read at least every
  /// `recent_longest`; what changed before, by its age alone.
  ChangeWatchSettings::Clock::duration recent_for{0};
  ChangeWatchSettings::Clock::duration recent_longest{0};
};

class ReadSchedule {
 public:
  using Clock = ChangeWatchSettings::Clock;
  using Spacing = ReadSpacing;

  explicit ReadSchedule(Spacing spacing = {}, uint64_t seed = 1)
      : spacing_(spacing), random_(seed) {}

  /// Adds `key`, which last changed at `changed_at`, read at `now`: its
  /// next read comes at a random moment within its spacing, so that the
  /// things added together are read at an even pace. Keeps one already
  /// there.
  void add(const std::string& key, Clock::time_point changed_at, Clock::time_point now);
  void remove(const std::string& key);
  bool contains(const std::string& key) const { return items_.count(key) != 0; }
  size_t size() const { return items_.size(); }
  template <class Visit>
  void for_each_key(Visit&& visit) const {
    for (const auto& entry : items_) visit(entry.first);
  }
  /// `key` was read at `now` and found unchanged: its next read is spaced.
  void read(const std::string& key, Clock::time_point now);
  /// `key` changed at `now`, or something beside it did: it is read at
  /// each tick for a while.
  void changed(const std::string& key, Clock::time_point now);
  /// The keys due at `now`, as many as the budget allows, those overdue by
  /// the largest share of their spacing first; each is taken as read now,
  /// and its next read spaced. A key is a path read from its folder (the
  /// path up to its last "/"): the read costs a request, and the folder one
  /// more unless it is among `paid` (the root always is), which then takes
  /// it. The other keys of a folder paid for that are due within half their
  /// spacing come along, at a request each.
  std::vector<std::string> due(Clock::time_point now,
                               std::unordered_set<std::string>* paid = nullptr);
  /// The spacing of a thing that changed at `changed_at`, before the spread.
  Clock::duration spacing(Clock::time_point changed_at, Clock::time_point now) const;

 private:
  struct Item {
    Clock::time_point changed_at, next;
  };
  Spacing spacing_;
  std::mt19937_64 random_;
  std::unordered_map<std::string, Item> items_;
  /// The keys of each folder.
  std::unordered_map<std::string, std::unordered_set<std::string>> members_;
  /// Reads that the budget allows now, and when it was last filled.
  double allowed_ = 0;
  std::optional<Clock::time_point> filled_;
};

/// The folders of the server's view with their modification times, and when
/// each is read next (ReadSchedule). A file made, removed or renamed in a
/// folder changes the folder's time; a file edited in place does not, and
/// is found by the reads of the offline files' server copies, or the next
/// whole listing. Every time is read from the server around the client's
/// cache (fresh_stat_at), which would answer "unchanged" for a minute.
class ServerFolders {
 public:
  using Clock = ReadSchedule::Clock;
  explicit ServerFolders(ReadSchedule::Spacing spacing = {}, uint64_t seed = 1)
      : schedule_(spacing, seed) {}

  /// Whether a full listing has told the folders yet.
  bool known() const { return known_; }
  /// Reads the time of every known folder, as many at once as the walk
  /// reads, and tells whether one changed, went, or could not be read.
  bool changed(const Tree& server);
  /// The folders due at `now` and the known ones of `also`, which the
  /// caller reads now and hands to compare(). The folders they are read
  /// from, and they themselves, join `paid` (ReadSchedule::due()).
  std::vector<std::string> due(Clock::time_point now, const std::vector<std::string>& also,
                               std::unordered_set<std::string>& paid);
  /// Takes `times`, the times of `folders` read just now around the
  /// client's cache (of the known ones; a folder that went is not among
  /// them; -1 for one that went or could not be read), as checks of
  /// those folders; returns those that changed, went or could not be read.
  /// The times read serve the listing that follows (patched()).
  std::vector<std::string> compare(const std::vector<std::string>& folders,
                                   const std::vector<int64_t>& times, Clock::time_point now);
  /// After a full listing that listed `folders` ("" the root): a folder
  /// read by the last check keeps the time read then, before the listing,
  /// so that a change made while the listing ran shows at the next check;
  /// the others are read now.
  void listed(const Tree& server, const std::vector<std::string>& folders,
              Clock::time_point now = Clock::now());
  /// After a pass that listed the folders `listed` alone and left the view
  /// with `folders`: a listed folder takes the time that the last check
  /// read before it was listed. One that no check read (a new one, walked
  /// whole) takes its time read now when that is older than `since_ns`,
  /// when the pass began, and is listed again at its next check otherwise.
  /// The folders gone from the view are dropped, the others keep their times.
  void patched(const Tree& server, const std::vector<std::string>& listed,
               const std::vector<std::string>& folders, int64_t since_ns, Clock::time_point now);
  /// Takes the times of the known folders that hold `written`, files that
  /// the engine wrote or moved to the trash, as they are now: a pass's own
  /// changes, which are no reason to list them. One made by someone else in
  /// the same folder while the pass ran shows at the next whole listing
  /// instead. Change is likely there: they are read at every tick for a while.
  void wrote(const Tree& server, const std::vector<std::string>& written, Clock::time_point now);
  /// Something changed in `folder` on the offline side: change is likely
  /// on the server's side too.
  void touched(const std::string& folder, Clock::time_point now);
  /// Drops the times that the last check read.
  void forget_reading() { last_read_.clear(); }
  size_t size() const { return times_.size(); }

 private:
  /// Folder times in nanoseconds; -1 where no folder could be read.
  static std::vector<int64_t> read(const Tree& server, const std::vector<std::string_view>& rels);
  /// Schedules `folder`, whose time is `time`, from its age.
  void schedule(const std::string& folder, int64_t time, Clock::time_point now);
  bool known_ = false;
  /// -1 for a folder that could not be read; -2 for one that is listed
  /// again at its next check.
  std::unordered_map<std::string, int64_t> times_;
  std::unordered_map<std::string, int64_t> last_read_;
  ReadSchedule schedule_;
};

/// How a repeating sync watches; the tests' seam.
struct IdleSettings {
  ChangeWatchSettings offline;
  /// The whole idle budget, with the change journal's one request a tick
  /// (20 a minute at 3 s), is 650 + 1,150 + 20 = 1,820 requests a minute
  /// at most, whatever the size of the tree; what it must cover is the
  /// sum of things over their spacings, each shortened by an eighth at most.
  ///
  /// The server's folders: any folder every 4 minutes at most, so a new
  /// file anywhere shows within 4 minutes and a tick; one that changed
  /// within the hour every 15 s at most (an hour / 240), one that changed
  /// in the last 12 minutes at every tick. 2,000 folders / 4 minutes is
  /// 500 reads a minute, 535 with the spread; the folders they are read
  /// from cost a request each, shared by the folders read beside them (a
  /// sixth as many), so 650 requests a minute hold them. A network client
  /// keeps folder times for 30 s or more, which each read goes around.
  ReadSchedule::Spacing folders{240, std::chrono::minutes(4), 650};
  /// The server copies of the offline files, for edits made in place: one
  /// that changed within the day every 45 s at most (one changed an hour
  /// ago every 37 s, one changed in the last 5 minutes at every tick), any
  /// of them every 14 minutes at most, so an edit shows within a minute,
  /// or within a quarter of an hour. For 10,000 offline files: 10,000 / 14
  /// minutes is 715 reads a minute, 765 with the spread, and a folder's
  /// request for about every five files read together, 920; a file that
  /// changed within the day is read alone, two requests, and each hundred
  /// of them cost some 300 a minute more. 1,150 requests a minute hold a
  /// household's 80 or so a day; more stretch the turns of the others.
  ReadSchedule::Spacing held_files{96, std::chrono::minutes(14), 1150, std::chrono::hours(24),
                                   std::chrono::seconds(45)};
  /// The seed of the spread; the tests fix it.
  std::optional<uint64_t> seed;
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
  /// wants a full pass anyway, which then lists the server whole. `reason`, when given, tells why a
  /// quick pass must list the whole offline folder.
  NextPass next(bool full_due, const SyncState& state, ListingReason* reason = nullptr);
  /// After a pass that ran to its end, which pushed or moved to the trash
  /// the server files `written`. A full pass's report carries the folders
  /// of its server listing.
  void pass_done(const PassReport& report, const std::vector<std::string>& written);
  /// Server paths (files or folders, relative to the server root) that
  /// someone says changed: another computer's announcement, or a report of
  /// a write made through the drive on this computer. A hint is a reason to
  /// look, never to act: the next tick lists their folders and reads the
  /// hinted files afresh, and the full pass acts only on what it read.
  void hint_server(const std::vector<std::string>& rels);
  /// The server's view that full passes keep (SyncStore::server_view).
  ServerView& view() { return view_; }
  /// What the full pass that next() asked for reads of the server; none
  /// when it lists the server whole.
  std::optional<ServerPatch> patch() const {
    return whole_ ? std::nullopt : std::optional<ServerPatch>(patch_);
  }
  bool watch_trusted() const { return watch_.trusted(); }
  /// ChangeWatch::peek() of the offline folder: what it reads waits for next().
  uint64_t offline_generation() { return watch_.peek(); }

 private:
  const std::string offline_root_, server_root_;
  ChangeWatch watch_;
  ServerFolders folders_;
  std::function<ChangeWatchSettings::Clock::time_point()> now_;
  /// The server copies of the offline files, by path.
  ReadSchedule held_;
  /// The state's version when held_ last took its entries.
  std::optional<uint64_t> held_version_;
  ServerView view_;
  /// What the next full pass reads of the server, when it patches the view.
  ServerPatch patch_;
  /// The next full pass lists the server whole.
  bool whole_ = true;
  /// When next() asked for the patched pass, on the wall clock.
  int64_t patch_since_ns_ = 0;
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
  /// Server paths hinted since the last tick.
  std::set<std::string> server_hints_;
  /// Takes the state's entries into held_.
  void note_held(const SyncState& state, ChangeWatchSettings::Clock::time_point now);
};

}  // namespace brenvo
