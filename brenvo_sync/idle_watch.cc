#include "brenvo_sync/idle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "brenvo_base/unique_fd.h"
#include "brenvo_sync/decision.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/signature.h"
#include "brenvo_sync/worker_pool.h"

namespace brenvo {
namespace {

/// Folder status reads in flight at once, as many as a quick pass's: a far
/// server answers many together.
constexpr size_t kFolderReadsInFlight = 16;
/// How long the reads go on one after another before they go in parallel.
constexpr std::chrono::milliseconds kAloneFor{5};
/// Folders of one level of the tree that a check holds open for the level
/// below; the folders below the others are read by their path from the root.
constexpr size_t kHeldPerLevel = 128;
constexpr size_t kNone = static_cast<size_t>(-1);
/// The share of its spacing that a read may come early at the most: enough
/// that computers started together soon read apart, little enough that it
/// costs the budget little.
constexpr double kShortest = 0.875;

/// The folder that holds `rel`, "" the root.
std::string folder_of(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
/// How far the server's clock may be behind this computer's for a folder
/// time to tell that the folder did not change after a moment here.
constexpr int64_t kServerClockMargin = 2 * kNsPerSecond;

#ifdef O_PATH
// Only a place to start from: no listing is opened, which would cost a
// far drive a request to open and one to close.
constexpr int kFolderHandle = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderHandle = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

}  // namespace

std::vector<FreshRead> fresh_reads(const Tree& server, const std::vector<std::string_view>& rels) {
  std::vector<FreshRead> out(rels.size());
  if (rels.empty()) return out;
  UniqueFd root(::open(server.root().c_str(), kFolderHandle & ~O_NOFOLLOW));
  if (!root) {
    for (FreshRead& read : out) read.error = errno;
    return out;
  }

  // Each path is read from its folder's descriptor, opened once for all
  // that are read in it and held while the level below is read: by its
  // path from the root, each read would walk every folder on the way
  // again, and a client revalidates each folder it walks whose attributes
  // are older than a few seconds, a request of its own. Nothing stays open
  // after the check, which would make the drive's unmount fail.
  struct Folder {
    std::string_view rel;
    size_t parent = kNone;   ///< index in `folders`, or kNone: read from the root
    bool hold = false;       ///< opened and held for the paths below
    bool only_held = false;  ///< not among `rels`: opened for the paths below alone
    UniqueFd fd;
  };
  auto parent_rel = [](std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  };
  std::vector<Folder> folders(rels.size());
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < rels.size(); ++i) {
    folders[i].rel = rels[i];
    index.emplace(rels[i], i);
  }
  for (size_t i = 0; i < rels.size(); ++i) {
    if (rels[i].empty()) continue;
    std::string_view above = parent_rel(rels[i]);
    if (!above.empty() && index.emplace(above, folders.size()).second) {
      folders.emplace_back();
      folders.back().rel = above;
      folders.back().only_held = true;
    }
  }
  std::vector<std::vector<size_t>> levels;
  for (size_t i = 0; i < folders.size(); ++i) {
    std::string_view rel = folders[i].rel;
    size_t depth =
        rel.empty() ? 0 : static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(i);
    if (rel.empty()) continue;
    auto parent = index.find(parent_rel(rel));
    if (parent != index.end()) folders[i].parent = parent->second;
  }
  // Those read from the root hold it; a folder opened only for the level
  // below takes a place among the held ones only for that.
  for (size_t depth = 1; depth < levels.size(); ++depth) {
    size_t held = 0;
    for (size_t i : levels[depth]) {
      if (folders[i].only_held) continue;
      size_t parent = folders[i].parent;
      if (parent != kNone && !folders[parent].rel.empty() && !folders[parent].hold &&
          held < kHeldPerLevel) {
        folders[parent].hold = true;
        ++held;
      }
    }
  }

  auto read_one = [&](size_t i) {
    Folder& folder = folders[i];
    if (folder.only_held && !folder.hold) return;
    struct stat st;
    auto take = [&](int result) {
      if (folder.only_held) return;
      if (result == 0)
        out[i].st = st;
      else if (errno != ENOENT && errno != ENOTDIR)
        out[i].error = errno;
    };
    if (folder.rel.empty()) {
      take(fresh_stat_at(root.get(), ".", &st));
      return;
    }
    int at = root.get();
    std::string name(folder.rel);
    if (folder.parent != kNone && !folders[folder.parent].rel.empty()) {
      const Folder& parent = folders[folder.parent];
      // Below a folder that is gone nothing is there to read; below one
      // that could not be read, nothing could. One opened only to read
      // below it that could not be opened leaves the paths below to be
      // read from the root, which tells what is there.
      if (!parent.only_held) {
        const FreshRead& above = out[folder.parent];
        if (!above.st || !S_ISDIR(above.st->st_mode)) {
          if (!folder.only_held) out[i].error = above.error;
          return;
        }
      }
      if (parent.fd) {
        at = parent.fd.get();
        name = folder.rel.substr(folder.rel.rfind('/') + 1);
      }
    }
    if (folder.hold) {
      folder.fd.reset(::openat(at, name.c_str(), kFolderHandle));
      if (!folder.fd) {
        take(-1);
        return;
      }
    }
    // Opening the folder walked to it; its status is the one read that
    // asks the server, as for any other path.
    if (folder.only_held) return;
    take(fresh_stat_at(at, name.c_str(), &st));
    if (!out[i].st || !S_ISDIR(out[i].st->st_mode)) folder.fd.reset();
  };

  // A local disk answers from memory in microseconds, where threads cost
  // more than the reads: they start only once the reads turn out slow.
  auto until = std::chrono::steady_clock::now() + kAloneFor;
  std::optional<WorkerPool> pool;
  for (size_t depth = 0; depth < levels.size(); ++depth) {
    const std::vector<size_t>& level = levels[depth];
    std::atomic<size_t> next{0};
    if (!pool) {
      for (size_t k;
           std::chrono::steady_clock::now() < until && (k = next.fetch_add(1)) < level.size();)
        read_one(level[k]);
    }
    if (next.load() < level.size()) {
      if (!pool) pool.emplace(kFolderReadsInFlight);
      auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < level.size();) read_one(level[k]);
      };
      size_t threads = std::min(kFolderReadsInFlight, level.size() - next.load());
      std::vector<std::future<void>> done;
      for (size_t t = 0; t < threads; ++t) done.push_back(pool->run(work));
      for (std::future<void>& each : done) each.get();
    }
    // The folders of the level above were held for this one alone.
    if (depth > 0)
      for (size_t i : levels[depth - 1]) folders[i].fd.reset();
  }
  return out;
}

std::vector<int64_t> ServerFolders::read(const Tree& server,
                                         const std::vector<std::string_view>& rels) {
  std::vector<int64_t> out(rels.size(), -1);
  std::vector<FreshRead> read = fresh_reads(server, rels);
  for (size_t i = 0; i < rels.size(); ++i)
    if (read[i].st && S_ISDIR(read[i].st->st_mode)) out[i] = mtime_ns(*read[i].st);
  return out;
}

void ReadSchedule::add(const std::string& key, Clock::time_point changed_at,
                       Clock::time_point now) {
  if (items_.count(key) != 0) return;
  // The things added at once (all that a listing found) are read first
  // at moments spread over the whole of their spacing: read over its last
  // eighth, as every later read is spread, they would all come due
  // together and wait for the budget, the quiet ones before those that
  // changed lately.
  std::uniform_real_distribution<double> spread(0.0, 1.0);
  const auto first =
      std::chrono::duration_cast<Clock::duration>(spacing(changed_at, now) * spread(random_));
  items_.emplace(key, Item{changed_at, now + first});
  members_[folder_of(key)].insert(key);
}

void ReadSchedule::remove(const std::string& key) {
  if (items_.erase(key) == 0) return;
  auto group = members_.find(folder_of(key));
  group->second.erase(key);
  if (group->second.empty()) members_.erase(group);
}

void ReadSchedule::read(const std::string& key, Clock::time_point now) {
  auto at = items_.find(key);
  if (at == items_.end()) return;
  std::uniform_real_distribution<double> spread(kShortest, 1.0);
  at->second.next = now + std::chrono::duration_cast<Clock::duration>(
                              spacing(at->second.changed_at, now) * spread(random_));
}

void ReadSchedule::changed(const std::string& key, Clock::time_point now) {
  if (items_.insert_or_assign(key, Item{now, now}).second) members_[folder_of(key)].insert(key);
}

ReadSchedule::Clock::duration ReadSchedule::spacing(Clock::time_point changed_at,
                                                    Clock::time_point now) const {
  const Clock::duration age = std::max(Clock::duration::zero(), now - changed_at);
  const Clock::duration longest = age < spacing_.recent_for
                                      ? std::min(spacing_.recent_longest, spacing_.longest)
                                      : spacing_.longest;
  return std::min(longest, age / std::max(1, spacing_.age_divisor));
}

std::vector<std::string> ReadSchedule::due(Clock::time_point now,
                                           std::unordered_set<std::string>* paid) {
  // When the budget cannot read all that is due, what is overdue by the
  // larger share of its spacing goes first: a thing that changed lately,
  // read often, is not held up behind a thousand quiet ones, nor does it
  // hold them up for long.
  std::vector<std::pair<double, const std::string*>> due;
  for (const auto& [key, item] : items_) {
    if (item.next > now) continue;
    const auto spaced =
        std::max<Clock::duration>(spacing(item.changed_at, now), std::chrono::seconds(1));
    due.emplace_back(-std::chrono::duration<double>(now - item.next) / spaced, &key);
  }
  const bool bounded = spacing_.per_minute > 0;
  if (bounded) {
    // A minute's requests at most, and no more than a quarter of them saved
    // up: a long pause brings no burst.
    const double per_minute = spacing_.per_minute;
    if (filled_)
      allowed_ += per_minute * std::chrono::duration<double>(now - *filled_).count() / 60;
    else
      allowed_ = per_minute / 4;
    allowed_ = std::min(allowed_, std::max(2.0, per_minute / 4));
    filled_ = now;
  }
  if (due.empty()) return {};
  std::sort(due.begin(), due.end());
  std::unordered_set<std::string> own;
  if (paid == nullptr) paid = &own;
  std::vector<std::string> out;
  std::unordered_set<const std::string*> taken;
  std::uniform_real_distribution<double> spread(kShortest, 1.0);
  auto take = [&](const std::string& key, Item& item) {
    item.next = now + std::chrono::duration_cast<Clock::duration>(spacing(item.changed_at, now) *
                                                                  spread(random_));
    out.push_back(key);
    taken.insert(&key);
  };
  for (const auto& [share, key] : due) {
    if (taken.count(key) != 0) continue;
    // A read costs a request, and the folder it is read from one more
    // unless something else paid for it this tick: a client asks the
    // server again about a folder it walks whose attributes are older
    // than a few seconds, and things read seconds apart rarely share one.
    const std::string folder = folder_of(*key);
    const bool open = folder.empty() || paid->count(folder) != 0;
    const double cost = open ? 1 : 2;
    if (bounded && allowed_ < cost) break;
    allowed_ -= cost;
    take(*key, items_.at(*key));
    if (open) continue;
    paid->insert(folder);
    // What else in that folder is due within half its spacing comes
    // along at a request each: read together from then on, the things of
    // one folder share its request.
    for (const std::string& other : members_.at(folder)) {
      if (bounded && allowed_ < 1) break;
      const std::string* at = &items_.find(other)->first;
      Item& item = items_.at(other);
      if (taken.count(at) != 0 || item.next > now + spacing(item.changed_at, now) / 2) continue;
      allowed_ -= 1;
      take(*at, item);
    }
  }
  return out;
}

void ServerFolders::schedule(const std::string& folder, int64_t time, Clock::time_point now) {
  // The folder's own time tells its age at first: the server's clock and
  // this computer's may differ a little, which only moves the first read.
  const int64_t age_ns = std::max<int64_t>(0, wall_clock_ns() - time);
  schedule_.add(folder,
                now - std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(age_ns)),
                now);
}

bool ServerFolders::changed(const Tree& server) {
  std::vector<std::string> folders;
  for (const auto& entry : times_) folders.push_back(entry.first);
  std::vector<std::string_view> rels(folders.begin(), folders.end());
  std::vector<int64_t> now = read(server, rels);
  last_read_.clear();
  bool any = false;
  for (size_t i = 0; i < folders.size(); ++i) {
    last_read_[folders[i]] = now[i];
    if (now[i] < 0 || now[i] != times_[folders[i]]) any = true;
  }
  return any;
}

std::vector<std::string> ServerFolders::due(Clock::time_point now,
                                            const std::vector<std::string>& also,
                                            std::unordered_set<std::string>& paid) {
  std::vector<std::string> folders = schedule_.due(now, &paid);
  for (const std::string& folder : also)
    if (times_.count(folder) != 0) folders.push_back(folder);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // Each is read from the server, which the paths below it then share.
  paid.insert(folders.begin(), folders.end());
  return folders;
}

std::vector<std::string> ServerFolders::compare(const std::vector<std::string>& folders,
                                                const std::vector<int64_t>& times,
                                                Clock::time_point now) {
  std::vector<std::string> out;
  for (size_t i = 0; i < folders.size(); ++i) {
    auto known = times_.find(folders[i]);
    if (known == times_.end()) continue;
    last_read_[folders[i]] = times[i];
    if (times[i] < 0 || times[i] != known->second) {
      schedule_.changed(folders[i], now);
      out.push_back(folders[i]);
    } else {
      schedule_.read(folders[i], now);
    }
  }
  return out;
}

void ServerFolders::listed(const Tree& server, const std::vector<std::string>& folders,
                           Clock::time_point now) {
  std::vector<std::string> sorted = folders;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::unordered_map<std::string, int64_t> times;
  std::vector<std::string_view> unread;
  for (const std::string& folder : sorted) {
    auto before = last_read_.find(folder);
    if (before != last_read_.end() && before->second >= 0)
      times[folder] = before->second;
    else
      unread.push_back(folder);
  }
  std::vector<int64_t> read_now = read(server, unread);
  for (size_t k = 0; k < unread.size(); ++k) times[std::string(unread[k])] = read_now[k];
  for (const auto& entry : times_)
    if (times.count(entry.first) == 0) schedule_.remove(entry.first);
  times_ = std::move(times);
  for (const auto& [folder, time] : times_) schedule(folder, time, now);
  last_read_.clear();
  known_ = true;
}

void ServerFolders::patched(const Tree& server, const std::vector<std::string>& listed,
                            const std::vector<std::string>& folders, int64_t since_ns,
                            Clock::time_point now) {
  std::unordered_map<std::string, int64_t> times;
  for (const std::string& folder : folders) {
    auto kept = times_.find(folder);
    if (kept != times_.end()) times[folder] = kept->second;
  }
  std::vector<std::string_view> unread;
  for (const std::string& folder : listed) {
    auto read_before = last_read_.find(folder);
    if (read_before != last_read_.end())
      times[folder] = read_before->second;
    else
      unread.emplace_back(folder);
    schedule_.changed(folder, now);
  }
  // A new folder was walked without a reading before: its time read now
  // serves when it is older than the pass, and else it is listed again.
  std::vector<int64_t> read_now = read(server, unread);
  for (size_t k = 0; k < unread.size(); ++k)
    times[std::string(unread[k])] =
        read_now[k] >= 0 && read_now[k] < since_ns - kServerClockMargin ? read_now[k] : -2;
  for (const auto& entry : times_)
    if (times.count(entry.first) == 0) schedule_.remove(entry.first);
  times_ = std::move(times);
  last_read_.clear();
}

void ServerFolders::wrote(const Tree& server, const std::vector<std::string>& written,
                          Clock::time_point now) {
  // The trash folder at the root may be made by the pass.
  std::set<std::string> folders{""};
  for (const std::string& rel : written) {
    size_t slash = rel.rfind('/');
    folders.insert(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  }
  // A folder that the pass made is not known yet: the time of the known
  // one above it is left as it was, so that the next check lists it and
  // walks the new one.
  std::set<std::string> made_in;
  for (const std::string& folder : folders) {
    if (times_.count(folder) != 0) continue;
    std::string above = folder;
    while (!above.empty() && times_.count(above) == 0) {
      size_t slash = above.rfind('/');
      above = slash == std::string::npos ? std::string() : above.substr(0, slash);
    }
    made_in.insert(above);
  }
  std::vector<std::string_view> known;
  for (const std::string& folder : folders) {
    if (times_.count(folder) == 0 || made_in.count(folder) != 0) continue;
    known.emplace_back(folder);
  }
  for (const std::string& folder : made_in) schedule_.changed(folder, now);
  std::vector<int64_t> read_now = read(server, known);
  for (size_t k = 0; k < known.size(); ++k) {
    int64_t& time = times_[std::string(known[k])];
    // One that waits for its listing keeps waiting.
    if (time != -2) time = read_now[k];
    schedule_.changed(std::string(known[k]), now);
  }
}

void ServerFolders::touched(const std::string& folder, Clock::time_point now) {
  if (times_.count(folder) != 0) schedule_.changed(folder, now);
}

std::vector<std::string> offline_changes_among(const Tree& offline, const SyncState& state,
                                               const std::set<std::string>& paths) {
  return changes_among(offline, state, paths, &StateEntry::local);
}

std::vector<std::string> changes_among(const Tree& tree, const SyncState& state,
                                       const std::set<std::string>& paths,
                                       Signature StateEntry::*side) {
  std::vector<std::string> out;
  for (const std::string& rel : paths) {
    std::optional<struct stat> st;
    try {
      st = tree.status(rel);
    } catch (const SystemError&) {
      out.push_back(rel);  // unreadable: the pass tells what is wrong
      continue;
    }
    const bool file = st && S_ISREG(st->st_mode);
    const StateEntry* entry = state.find(rel);
    if (entry != nullptr ? !file || signature_of(*st) != entry->*side : file) out.push_back(rel);
  }
  return out;
}

namespace {

uint64_t seed_of(const IdleSettings& settings) {
  return settings.seed ? *settings.seed : std::random_device()();
}

}  // namespace

IdleWatch::IdleWatch(std::string offline_root, std::string server_root, IdleSettings settings)
    : offline_root_(std::move(offline_root)),
      server_root_(std::move(server_root)),
      watch_(offline_root_, settings.offline),
      folders_(settings.folders, seed_of(settings)),
      now_(settings.offline.now),
      held_(settings.held_files, seed_of(settings) + 1) {}

void IdleWatch::note_held(const SyncState& state, ChangeWatchSettings::Clock::time_point now) {
  if (held_version_ == state.version()) return;
  held_version_ = state.version();
  const int64_t wall = wall_clock_ns();
  std::unordered_set<std::string_view> live;
  state.for_each([&](std::string_view rel, const StateEntry& entry) {
    live.insert(rel);
    const int64_t age_ns = std::max<int64_t>(0, wall - entry.remote.mtime_ns);
    held_.add(std::string(rel),
              now - std::chrono::duration_cast<ChangeWatchSettings::Clock::duration>(
                        std::chrono::nanoseconds(age_ns)),
              now);
  });
  std::vector<std::string> gone;
  held_.for_each_key([&](const std::string& rel) {
    if (live.count(rel) == 0) gone.push_back(rel);
  });
  for (const std::string& rel : gone) held_.remove(rel);
}

NextPass IdleWatch::next(bool full_due, const SyncState& state, ListingReason* reason) {
  // The reports are taken before the pass lists anything, so a change made
  // after this point is reported again to the next tick.
  WatchedChanges changes = watch_.take();
  reported_.merge(changes.paths);
  if (changes.listing != ListingReason::kNone && listing_owed_ == ListingReason::kNone)
    listing_owed_ = changes.listing;
  if (reason != nullptr) *reason = listing_owed_;
  // A reading of the folder times serves the next listing only when it
  // was taken right before it.
  folders_.forget_reading();
  // A full pass that no tick asked for lists the server whole.
  whole_ = true;
  if (!folders_.known() || !view_.known()) {
    whole_ = true;
    return NextPass::kFull;
  }
  const Tree server(server_root_);
  if (full_due) {
    // Read before the listing, so that a change made while it runs shows
    // at the next check: a fraction of what the listing itself costs.
    folders_.changed(server);
    // A whole listing reads every hinted path.
    server_hints_.clear();
    whole_ = true;
    return NextPass::kFull;
  }
  const auto now = now_();
  // Where this computer changes files, others may change them too.
  for (const std::string& rel : changes.paths) folders_.touched(folder_of(rel), now);
  // A hinted path's folder is listed, whatever its time says: a folder's
  // time may not move for a change made within the same tick of the
  // server's clock as the last reading.
  std::vector<std::string> hinted;
  for (const std::string& rel : server_hints_) {
    if (view_.has_folder(rel)) hinted.push_back(rel);
    hinted.push_back(view_.known_folder_of(rel));
    if (!view_.has_folder(rel)) patch_.files.push_back(rel);
  }
  server_hints_.clear();
  // The folders due and the offline files' server copies due (for edits
  // made in place, which change no folder's time) are read together: a
  // file in a folder read this tick is read from that folder's handle, and
  // its folder costs nothing more.
  std::unordered_set<std::string> paid;
  std::vector<std::string> folders = folders_.due(now, hinted, paid);
  note_held(state, now);
  std::vector<std::string> due = held_.due(now, &paid);
  std::vector<std::string> batch = folders;
  batch.insert(batch.end(), due.begin(), due.end());
  std::sort(batch.begin(), batch.end());
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  std::vector<FreshRead> reads =
      fresh_reads(server, std::vector<std::string_view>(batch.begin(), batch.end()));
  auto read_of = [&](const std::string& rel) -> const FreshRead& {
    return reads[static_cast<size_t>(std::lower_bound(batch.begin(), batch.end(), rel) -
                                     batch.begin())];
  };
  std::vector<int64_t> times;
  for (const std::string& folder : folders) {
    const FreshRead& read = read_of(folder);
    times.push_back(read.st && S_ISDIR(read.st->st_mode) ? mtime_ns(*read.st) : -1);
  }
  for (std::string& folder : folders_.compare(folders, times, now))
    patch_.folders.push_back(std::move(folder));
  patch_.folders.insert(patch_.folders.end(), hinted.begin(), hinted.end());
  for (const std::string& rel : due) {
    const FreshRead& read = read_of(rel);
    // Neither what the state synced nor what the view holds: news.
    const PassListing::File* seen = view_.find(rel);
    const StateEntry* entry = state.find(rel);
    std::optional<Signature> now_there;
    if (read.st && S_ISREG(read.st->st_mode)) now_there = signature_of(*read.st);
    auto differs = [&](const Signature* known) {
      return now_there ? known == nullptr || *known != *now_there : known != nullptr;
    };
    if (read.error != 0 || (differs(entry != nullptr ? &entry->remote : nullptr) &&
                            differs(seen != nullptr ? &seen->sig : nullptr))) {
      held_.changed(rel, now);
      folders_.touched(folder_of(rel), now);
      patch_.files.push_back(rel);
    }
  }
  if (!patch_.empty() || full_again_ || failed_) {
    whole_ = false;
    patch_since_ns_ = wall_clock_ns();
    return NextPass::kFull;
  }
  if (listing_owed_ != ListingReason::kNone || again_) return NextPass::kQuick;
  // What the engine wrote itself, and what changed and changed back,
  // matches the state: only the rest is work.
  std::vector<std::string> changed = offline_changes_among(Tree(offline_root_), state, reported_);
  reported_ = std::set<std::string>(changed.begin(), changed.end());
  return reported_.empty() ? NextPass::kNone : NextPass::kQuick;
}

void IdleWatch::hint_server(const std::vector<std::string>& rels) {
  server_hints_.insert(rels.begin(), rels.end());
}

void IdleWatch::pass_done(const PassReport& report, const std::vector<std::string>& written) {
  // Both kinds of pass list the whole offline folder.
  watch_.listed();
  listing_owed_ = ListingReason::kNone;
  reported_.clear();
  // A change that waits, for the settle time, for a later pass, or that
  // failed, brings no new report: the next tick looks again, as every
  // tick did before the folder was watched.
  // A folder that could not be read is tried again by the next pass that
  // lists its side, and fails the same way until someone changes it, most
  // often where no report comes from: each tick would list in vain.
  const bool paths_failed = std::any_of(report.failures.begin(), report.failures.end(),
                                        [](const PathFailure& failure) { return !failure.folder; });
  again_ = report.pending != 0 || report.settling != 0 || paths_failed;
  // A quick pass does not try the server's side of a failure again.
  failed_ = paths_failed || (report.quick && failed_);
  const auto now = now_();
  if (!report.quick) {
    if (report.patched)
      folders_.patched(Tree(server_root_), report.listed_folders, report.server_folders,
                       patch_since_ns_, now);
    else
      folders_.listed(Tree(server_root_), report.server_folders, now);
    patch_ = {};
    whole_ = false;
    // A server file being written when the listing read it.
    full_again_ = report.settling != 0;
  } else {
    // What a quick pass leaves to a full pass (deletions beyond the limit,
    // which the full pass holds and asks about; renames on a folder that
    // folds names) does not wait for the schedule.
    full_again_ = report.deferred != 0;
  }
  if (!written.empty()) folders_.wrote(Tree(server_root_), written, now);
}

}  // namespace brenvo
