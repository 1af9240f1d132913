// The sync pass: guards, the recent set, the decision table and the save.
#include "brenvo_sync/pass.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <thread>
#include <unordered_map>

#include "brenvo_base/paths.h"
#include "brenvo_sync/kept_folders.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/worker_pool.h"

namespace brenvo {

namespace {

/// An offline copy used within this time may still be open in a program.
constexpr int64_t kInUseNs = 3600 * kNsPerSecond;
/// Copies at once over a far drive. A small file costs its copy a few round
/// trips and next to no transfer, so each copy in flight adds a file per
/// round trip; 16 keep a 20 ms line busy with small files while leaving a
/// server's request slots to the rest of the pass and to other clients,
/// and a big file shares the line with at most 15 others.
constexpr size_t kCopiesInFlight = 16;
/// Copies started ahead of the oldest one not yet finished: a big file
/// holds up the finishing of those after it, not their copying, until
/// this many wait.
constexpr size_t kCopiesAhead = 4 * kCopiesInFlight;

int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return to_ns(now);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The paths of a pass that the state does not know, sorted, each with its
/// offline and server listing index: sorting only these pairs an offline
/// file with the server file of the same name. A path the state knows stands
/// at its state position in both listings.
std::vector<UnionItem> fresh_union(const PassListing& offline, const PassListing& server) {
  std::vector<UnionItem> fresh_offline = offline.fresh(), fresh_server = server.fresh();
  for (UnionItem& item : fresh_offline) item.server = -1;
  for (UnionItem& item : fresh_server) item.offline = -1;
  std::sort(fresh_offline.begin(), fresh_offline.end(), path_less);
  std::sort(fresh_server.begin(), fresh_server.end(), path_less);
  std::vector<UnionItem> fresh;
  fresh.reserve(std::max(fresh_offline.size(), fresh_server.size()));
  auto l = fresh_offline.begin(), r = fresh_server.begin();
  while (l != fresh_offline.end() || r != fresh_server.end()) {
    if (r == fresh_server.end() || (l != fresh_offline.end() && l->path < r->path)) {
      fresh.push_back(*l++);
    } else if (l == fresh_offline.end() || r->path < l->path) {
      fresh.push_back(*r++);
    } else {
      fresh.push_back({l->path, l->offline, r->server});
      ++l, ++r;
    }
  }
  return fresh;
}

/// True when the temporary file whose name tells `writer` (none: a name
/// without a mark) and whose status is `st` was left by a copy that ended
/// without finishing. Another computer may be writing one
/// to the server right now, slowly: a copy in progress changes its file
/// with every piece it writes, so only one left unchanged since
/// `idle_since` may be a leftover, unless its name tells that a process of
/// this computer wrote it that runs no more.
bool leftover(const std::optional<CopyWriter>& writer, const struct stat& st, int64_t idle_since) {
  if (writer && writer->host != 0 && writer->host == this_host()) {
    bool running = ::kill(static_cast<pid_t>(writer->process), 0) == 0 || errno == EPERM;
    if (!running) return true;
  }
  return ctime_ns(st) < idle_since;
}

/// Removes the leftovers among the temporary files `rels` below `tree`. A
/// swap's leftover holds a whole version, maybe one that only it holds: it
/// stays beside the file as a conflict copy, which the next pass syncs.
void remove_temporaries(const Tree& tree, const std::vector<std::string>& rels,
                        int64_t idle_since) {
  for (const std::string& rel : rels) {
    try {
      Tree::Parent parent = tree.open_parent(rel, false);
      struct stat st;
      std::optional<CopyWriter> writer = copy_writer(parent.leaf);
      if (!parent.fd ||
          ::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || !leftover(writer, st, idle_since))
        continue;
      if (!writer || !writer->swapping) {
        ::unlinkat(parent.fd.get(), parent.leaf.c_str(), 0);
        continue;
      }
      rename_to_conflict_copy(parent.fd.get(), parent.leaf, writer->name);
    } catch (const SystemError&) {
      // Left for a later pass: a leftover harms nothing but the tidiness.
    }
  }
}

/// The actions that a quick pass takes: those that carry an offline change
/// to the server. What else the table picks for an offline change (the pull
/// of a file deleted offline and edited on the server, the forgetting of a
/// file gone from both sides) waits for the next full pass.
bool carries_offline_change(Action action) {
  return action == Action::kPush || action == Action::kCompare || action == Action::kRecord ||
         action == Action::kConflict || action == Action::kTrashRemote;
}

/// Entries a quick pass looks for on the server when none of its offline
/// changes has a server file, before it trusts that the server is not empty.
constexpr size_t kEmptyServerProbes = 8;

}  // namespace

Pass::Pass(SyncStore& store, const PassHooks& hooks, int allow_deletions, bool quick)
    : store_(store),
      options_(store.options),
      hooks_(hooks),
      quick_(quick),
      allow_deletions_(allow_deletions),
      conflicts_before_(store.conflicts),
      progress_(hooks.on_progress, hooks.progress_clock) {
  if (options_.require_mount) {
    server_device_ = mount_point_device(options_.remote_root);
    if (!server_device_) throw SyncRefused(kNotMountedMessage);
  }
  // Before the offline folder is made again: it may lie inside the server folder.
  store_.check_folders();
  store_.check_cache_identity();
}

Pass::~Pass() = default;

// Opening each root once per pass rather than once per access spares a
// first sync two system calls a file on each side. A root held open still
// leads to the tree that the guards checked; the path-based device checks
// before each rename still end the pass when the drive goes away.
Tree Pass::offline_tree() {
  if (!offline_root_) offline_root_ = Tree(options_.cache_dir).open_root();
  return Tree(options_.cache_dir, std::nullopt, offline_root_.get());
}

Tree Pass::server_tree() {
  if (!server_root_) server_root_ = Tree(options_.remote_root, server_device_).open_root();
  return Tree(options_.remote_root, server_device_, server_root_.get());
}

FileActions Pass::actions() { return FileActions(offline_tree(), server_tree(), hooks_.stop); }

PassReport Pass::run() {
  if (quick_)
    list_offline_changes();
  else
    list();
  plan();
  if (folds_ && !quick_) fold_slots();
  hold_deletions();
  if (options_.dry_run) {
    preview();
    return report();
  }
  start_progress();
  execute();
  // Evictions are never urgent: a stopped pass leaves them to the next. A
  // quick pass plans none.
  if (!stop_requested()) evict();
  PassReport result = report();
  store_.flush_copies();
  store_.save();
  return result;
}

void Pass::list() {
  // The scans start at the roots that the actions of the pass start at.
  // A dry run does not make a missing offline folder: it lists it as empty.
  const bool offline_missing = options_.dry_run && !is_directory(options_.cache_dir);
  if (!offline_missing) offline_tree();
  try {
    server_tree();
  } catch (const SystemError& error) {
    if (drive_trouble(error.error_number())) check_drive_answers();
    throw;
  }
  std::exception_ptr server_error;
  std::thread server_scan([&] {
    // A folder that another computer replaced while it was listed fails
    // with a stale handle; listed again, it is the new one.
    for (int tries = 2; tries > 0; --tries) {
      try {
        server_ = PassListing(server_root_.get(), options_.remote_root, store_.state);
        return;
      } catch (const SystemError& error) {
        if (error.error_number() == ESTALE && tries > 1) continue;
        server_error = std::current_exception();
      } catch (...) {
        server_error = std::current_exception();
      }
      return;
    }
  });
  try {
    if (!offline_missing)
      offline_ = PassListing(offline_root_.get(), options_.cache_dir, store_.state);
    else
      offline_ = PassListing(store_.state);
  } catch (...) {
    server_scan.join();
    throw;
  }
  server_scan.join();
  if (server_error) {
    // A folder that could not be listed is no empty folder: the pass ends
    // before it decides anything.
    try {
      std::rethrow_exception(server_error);
    } catch (const SystemError& error) {
      if (!drive_trouble(error.error_number()) && error.error_number() != ESTALE) throw;
      check_drive_answers();
      std::string where = error.path().starts_with(join(options_.remote_root, ""))
                              ? error.path().substr(join(options_.remote_root, "").size())
                              : error.path();
      throw SyncRefused("Couldn't list the drive's folder '" + where + "': " +
                        (error.error_number() == ESTALE ? std::string(FileChanged::kDescription)
                                                        : plain_description(error)));
    }
  }
  if (!offline_missing) note_folding();
  // A drive unmounted before or during the scan shows as an empty folder.
  server_tree().check_device();

  if (store_.state.size() > 5 && server_.empty()) throw SyncRefused(kServerEmptyMessage);
  // A temporary copy that nobody writes to any more was left by a pass that
  // ended in the middle of a copy. Its destination may never be copied
  // again, which alone would remove it.
  int64_t idle_since = wall_clock_ns() - options_.leftover_seconds * kNsPerSecond;
  if (!options_.dry_run) {
    remove_temporaries(offline_tree(), offline_.temporaries(), idle_since);
    remove_temporaries(server_tree(), server_.temporaries(), idle_since);
  }

  positions_then_ = store_.state.positions();
  fresh_ = fresh_union(offline_, server_);
  recent_ = recent_flags();
  now_ns_ = wall_clock_ns();
}

void Pass::note_folding() {
  // Once for each offline folder: a case-sensitive one costs no call more
  // a pass. A dry run creates nothing, and goes by an earlier probe only.
  // Until the folder can tell, it is taken for one that folds: asking it
  // who holds a slot only reads, and finds nobody on a folder that keeps
  // all names apart, whereas taking one that folds for one that does not
  // would move a renamed file to the server trash.
  if (!options_.dry_run && store_.folding_probed_for != store_.cache_identity) {
    remove_slot_probe(offline_root_.get());
    if (std::optional<NameFolding> probed = probe_name_folding(offline_root_.get())) {
      store_.offline_folding = *probed;
      store_.folding_probed_for = store_.cache_identity;
      store_.slot_probes.clear();
    }
  }
  folds_ = store_.folding_probed_for != store_.cache_identity || store_.offline_folding.any();
}

void Pass::list_offline_changes() {
  const bool offline_missing = options_.dry_run && !is_directory(options_.cache_dir);
  if (!offline_missing) offline_tree();
  offline_ = offline_missing ? PassListing(store_.state)
                             : PassListing(offline_root_.get(), options_.cache_dir, store_.state);
  const SyncState& state = store_.state;
  if (!offline_missing) note_folding();
  // The offline changes, as pending_changes counts them. On an offline
  // folder that takes some names for one, a rename of a name's spelling
  // lists as a deletion and a new file: only a full pass, which sees the
  // slots of both trees, tells it from the two. An edit of a file listed
  // under its synced name is no rename, and goes up at once.
  std::vector<std::string_view> changes;
  for (size_t p = 0; p < state.positions(); ++p) {
    const StateEntry* entry = state.entry_at(p);
    int32_t i = offline_.at(p);
    if (entry == nullptr || (i >= 0 && offline_[i].sig == entry->local)) continue;
    if (folds_ && i < 0)
      ++deferred_;
    else
      changes.push_back(state.path_at(p));
  }
  if (folds_)
    deferred_ += static_cast<int>(offline_.fresh().size());
  else
    for (const UnionItem& item : offline_.fresh()) changes.push_back(item.path);

  server_ = PassListing(state);
  if (!changes.empty()) {
    // Read after the offline listing, as a full pass's server scan ends
    // after it starts; the clock is read after both.
    Tree server = server_tree();
    std::vector<PathStatus> statuses = statuses_of(server, changes);
    bool server_file_seen = false;
    for (size_t i = 0; i < changes.size(); ++i) {
      if (statuses[i].error) {
        lookup_failures_.emplace_back(std::string(changes[i]), *statuses[i].error);
        continue;
      }
      // What is no regular file the scan would leave out, so it is absent.
      const bool regular = statuses[i].st && S_ISREG(statuses[i].st->st_mode);
      // Where the offline folder folds names, a server file gone from its
      // synced name may have been renamed to another spelling, which only
      // the full pass matches up: an edit pushed to the old name would
      // leave two spellings on the server.
      if (folds_ && !regular) {
        ++deferred_;
        continue;
      }
      looked_up_.insert(changes[i]);
      if (regular) {
        server_.add(changes[i], *statuses[i].st, state);
        server_file_seen = true;
      }
    }
    // A drive unmounted meanwhile shows its bare mount point.
    server.check_device();
    // The full pass refuses a server without files when the state holds
    // more than 5 entries: a server whose disk is missing would take every
    // edit, and a later pass would pull the old versions back over them.
    // Without a listing, a server file proves that the server has files;
    // without one, the changes wait for the full pass, which decides.
    if (state.size() > 5 && !server_file_seen &&
        !holds_a_recorded_file(server, state, kEmptyServerProbes)) {
      deferred_ += static_cast<int>(looked_up_.size());
      looked_up_.clear();
    }
  }
  positions_then_ = state.positions();
  fresh_ = fresh_union(offline_, server_);
  // Only rows 4 to 7 read the recent set, and an offline change never meets
  // them: it has an entry whose offline side changed or went, or no entry
  // and an offline file. Any value gives the same action.
  recent_.assign(server_.size(), false);
  now_ns_ = wall_clock_ns();
}

std::vector<bool> Pass::recent_flags() {
  std::vector<std::string> kept = options_.keep_offline;
  for (std::string& folder : load_kept_folders(kept_folders_file(options_.state_file)))
    kept.push_back(std::move(folder));
  // The access times come from the scans' own status reads.
  std::vector<RecentCandidate> files(server_.size());
  auto note = [&](std::string_view path, int32_t l, int32_t r) {
    if (r < 0) return;
    int64_t newest = std::max(server_[r].sig.mtime_ns, server_[r].atime_ns);
    if (l >= 0) newest = std::max(newest, offline_[l].atime_ns);
    bool keep = !kept.empty() && kept_offline(path, kept);
    if (keep) kept_bytes_ += server_[r].sig.size;
    files[r] = {server_[r].sig.size, static_cast<double>(newest) / kNsPerSecond, keep};
  };
  for (size_t p = 0; p < positions_then_; ++p)
    note(store_.state.path_at(p), offline_.at(p), server_.at(p));
  for (const UnionItem& item : fresh_) note(item.path, item.offline, item.server);
  double now = static_cast<double>(wall_clock_ns()) / kNsPerSecond;
  return recent_set(files, now - static_cast<double>(options_.recent_days) * 86400,
                    options_.cache_limit);
}

void Pass::plan() {
  // Most paths of a pass need nothing; only those that need an action are
  // planned, in handling order. Deciding ahead is deciding alike: a path's
  // row rests on its own scan entries and state entry, and an action records
  // or forgets only its own path, or a conflict copy under a name that
  // neither scan found, which is in the union only as an entry with both
  // sides absent, and needs an action already.
  auto consider = [&](const UnionItem& item, const StateEntry* entry) {
    const Signature* l = item.offline >= 0 ? &offline_[item.offline].sig : nullptr;
    const Signature* r = item.server >= 0 ? &server_[item.server].sig : nullptr;
    if (!looked_up(item.path)) return;
    Action action = decide(l, r, entry, r && recent_[item.server]);
    if (action == Action::kNone) return;
    if (quick_ && !carries_offline_change(action)) {
      ++deferred_;
      return;
    }
    if (!settled(l, now_ns_, options_.settle_seconds) ||
        !settled(r, now_ns_, options_.settle_seconds)) {
      ++settling_;  // a copy is still being written: a later pass handles the path
      return;
    }
    plan_.push_back({item.path, item.offline, item.server, action});
  };
  for (size_t p = 0; p < positions_then_; ++p)
    if (const StateEntry* entry = store_.state.entry_at(p))
      consider({store_.state.path_at(p), offline_.at(p), server_.at(p)}, entry);
  for (const UnionItem& item : fresh_) consider(item, nullptr);
  std::sort(plan_.begin(), plan_.end(),
            [](const Step& a, const Step& b) { return a.path < b.path; });
  // A path whose server side could not be read fails where the plan would
  // have handled it.
  for (const auto& [rel, error] : lookup_failures_) {
    auto at =
        std::lower_bound(plan_.begin(), plan_.end(), std::string_view(rel),
                         [](const Step& step, std::string_view path) { return step.path < path; });
    fail(static_cast<size_t>(at - plan_.begin()), rel, error);
  }
}

void Pass::hold_deletions() {
  // A held step is simply not taken: its entry and both copies stay, so the
  // next pass decides the same row again, and neither copies the file back
  // over the user's deletion nor carries it out unasked.
  auto deleted_on = [](Action action) -> const char* {
    if (action == Action::kTrashRemote) return "offline";
    if (action == Action::kDeleteLocal) return "server";
    return nullptr;
  };
  const int64_t synced = synced_ = static_cast<int64_t>(store_.state.size());
  for (const char* side : {"offline", "server"}) {
    auto held = [&](const Step& step) {
      const char* on = deleted_on(step.action);
      return on != nullptr && std::string_view(on) == side;
    };
    auto count = std::count_if(plan_.begin(), plan_.end(), held);
    if (!holds_deletions(count, synced, options_.max_delete, allow_deletions_, options_.hold_share))
      continue;
    // The next full pass holds them, and asks, with the deletions of both sides.
    if (quick_) {
      deferred_ += static_cast<int>(count);
      std::erase_if(plan_, held);
      continue;
    }
    for (const Step& step : plan_)
      if (held(step)) held_.push_back({std::string(step.path), side});
    std::erase_if(plan_, held);
  }
  std::sort(held_.begin(), held_.end(),
            [](const HeldDeletion& a, const HeldDeletion& b) { return a.rel < b.rel; });
}

Seen Pass::seen_of(const Step& step) const {
  Seen seen;
  if (step.offline >= 0) seen.offline = offline_[step.offline].sig;
  if (step.server >= 0) seen.server = server_[step.server].sig;
  return seen;
}

void Pass::sort_listings() {
  if (offline_sorted_) return;
  offline_sorted_.emplace(offline_, store_.state, positions_then_);
  server_sorted_.emplace(server_, store_.state, positions_then_);
}

Seen Pass::scanned(const std::string& rel) {
  sort_listings();
  Seen seen;
  if (const PassListing::File* file = offline_sorted_->find(rel)) seen.offline = file->sig;
  if (const PassListing::File* file = server_sorted_->find(rel)) seen.server = file->sig;
  return seen;
}

void Pass::start_progress() {
  int64_t files = 0, bytes = 0;
  for (const Step& step : plan_) {
    if (std::optional<int64_t> step_bytes = transfer_bytes(step)) {
      ++files;
      bytes += *step_bytes;
    }
  }
  progress_.start(files, bytes);
}

std::optional<int64_t> Pass::transfer_bytes(const Step& step) const {
  // Only these take time by the byte. Deletions, trash moves, evictions and
  // records are a rename or an unlink each, and the deletion guard bounds
  // their number; counted as files they would make "Syncing 3 of 340
  // files" a count of deletions.
  int64_t offline = step.offline >= 0 ? offline_[step.offline].sig.size : 0;
  int64_t server = step.server >= 0 ? server_[step.server].sig.size : 0;
  switch (step.action) {
    case Action::kPush:
      return offline;
    case Action::kPull:
      return server;
    case Action::kCompare:
      // The comparison reads the server copy over the drive. The conflict
      // that it may find copies both copies, counted up to these bytes only.
      return server;
    case Action::kConflict:
      return offline + server;
    default:
      return std::nullopt;
  }
}

void Pass::execute() {
  // Over a far drive each copy waits for round trips at its opens, its
  // create and its rename, and leaves the line idle meanwhile: there the
  // copies of consecutive pushes and pulls run several at once. Only the
  // copying leaves this thread; each is finished here, in plan order.
  std::optional<WorkerPool> copiers;
  std::deque<Copying> copying;
  offline_tree(), server_tree();  // both roots are open before a worker reaches them
  if (walk_detail::on_network_drive(server_root_.get())) copiers.emplace(kCopiesInFlight);
  for (size_t pos = 0; pos < plan_.size(); ++pos) {
    // Every path before this one is done and recorded in memory, or being
    // copied: ending here, the pass finishes those copies and saves exactly
    // the work done.
    if (stop_requested()) break;
    const Step& step = plan_[pos];
    if (step.action == Action::kEvict) {
      // Done at the end of the pass, after the state without these entries
      // is saved: see evict.
      evictions_.push_back(pos);
      continue;
    }
    if (copiers && (step.action == Action::kPush || step.action == Action::kPull) &&
        apart(step, copying)) {
      if (copying.size() == kCopiesAhead) finish_copy(copying);
      start_copy(*copiers, pos, copying);
      continue;
    }
    // Any other step acts alone, after the copies before it, as the steps
    // of a local pass do: it may remove a folder that a copy is filling.
    while (!copying.empty()) finish_copy(copying);
    if (stop_requested()) break;
    std::string rel(step.path);
    std::optional<int64_t> bytes = transfer_bytes(step);
    Progress::File file(bytes ? &progress_ : nullptr, bytes.value_or(0));
    if (!attempt(pos, rel, [&] { act(step, rel); })) break;
    file.done();
  }
  while (!copying.empty()) finish_copy(copying);
}

template <class Work>
bool Pass::attempt(size_t pos, const std::string& rel, Work&& work) {
  try {
    work();
  } catch (const SystemError& error) {
    fail(pos, rel, error);
  } catch (const FileChanged& change) {
    fail(pos, rel, change);
  } catch (const PassStopped&) {
    // The copy under way was cut short and left its destination as it
    // was; what the action had done before it stays done and recorded.
    return false;
  }
  return true;
}

bool Pass::apart(const Step& step, std::deque<Copying>& copying) {
  if (!folds_ || step.action != Action::kPull || step.offline >= 0) return true;
  // Where the offline folder folds names, a pull into a slot that another
  // spelling took earlier in this pass leaves the slot to it (see act): a
  // pull under way into the same slot ends first, and the slot is asked
  // here, before the copy begins.
  std::string key = slot_key(step.path);
  for (const Copying& other : copying)
    if (other.slot == key) {
      while (!copying.empty()) finish_copy(copying);
      break;
    }
  try {
    return !slot_holder(step.path);
  } catch (const SystemError&) {
    return false;  // act meets the same folder and says what is wrong
  }
}

std::string Pass::slot_key(std::string_view path) {
  size_t slash = path.find_last_of('/') + 1;  // npos + 1 is 0
  return std::string(path.substr(0, slash)).append(slot_hint(path.substr(slash)));
}

void Pass::start_copy(WorkerPool& copiers, size_t pos, std::deque<Copying>& copying) {
  const Step& step = plan_[pos];
  const bool push = step.action == Action::kPush;
  int64_t bytes = transfer_bytes(step).value_or(0);
  std::string slot = folds_ && !push ? slot_key(step.path) : std::string();
  copying.push_back({pos, push,
                     copiers.run([this, actions = actions(), push, rel = std::string(step.path),
                                  seen = seen_of(step), bytes]() -> CopyOutcome {
                       // A copy that has not begun when the stop comes is not begun.
                       if (stop_requested()) throw PassStopped{};
                       // Done once copied or failed; a stopped copy counts no further.
                       Progress::File file(&progress_, bytes);
                       try {
                         CopyOutcome outcome = actions.copy(push, rel, seen);
                         file.done();
                         return outcome;
                       } catch (const SystemError&) {
                         file.done();
                         throw;
                       } catch (const FileChanged&) {
                         file.done();
                         throw;
                       }
                     }),
                     std::move(slot)});
}

void Pass::finish_copy(std::deque<Copying>& copying) {
  Copying& front = copying.front();
  std::string rel(plan_[front.position].path);
  // A stopped copy does not stop the finishing of those after it: a copy
  // that got into place before it saw the stop is done, and recorded.
  attempt(front.position, rel,
          [&] { apply(FileActions::copied(front.push, rel, front.outcome.get())); });
  copying.pop_front();
}

void Pass::act(const Step& step, const std::string& rel) {
  const Seen seen = seen_of(step);
  Action action = step.action;
  if (action == Action::kCompare) action = compared(step, rel, seen);
  if (folds_ && action == Action::kPull && !seen.offline) {
    // Another spelling may have come into the slot earlier in this pass.
    if (std::optional<std::string> holder = slot_holder(rel)) {
      clash(rel, *holder);
      // A synced file whose offline copy had gone: the slot now holds the
      // other, and the entry would read as a deletion made offline.
      if (store_.state.find(rel) != nullptr) apply(Change{.forgotten = {rel}});
      return;
    }
  }
  switch (action) {
    case Action::kNone:
    case Action::kCompare:
    case Action::kEvict:
      return;
    case Action::kRecord:
      return apply(
          Change{.word = "record", .rel = rel, .recorded = {{rel, {*seen.offline, *seen.server}}}});
    case Action::kConflict:
      return apply(actions().conflict(rel, seen, conflict_copy_name(rel)));
    case Action::kPush:
      return apply(actions().push(rel, seen));
    case Action::kPull:
      return apply(actions().pull(rel, seen));
    case Action::kDeleteLocal:
      return apply(named("delete", actions().remove_offline(rel, seen, false)));
    case Action::kTrashRemote:
      return apply(actions().trash(rel, seen));
    case Action::kForget:
      return apply(Change{.word = "forget", .rel = rel, .forgotten = {rel}});
  }
}

Action Pass::compared(const Step& step, const std::string& rel, const Seen& seen) {
  return decide(seen.offline ? &*seen.offline : nullptr, seen.server ? &*seen.server : nullptr,
                store_.state.find(rel), step.server >= 0 && recent_[step.server],
                actions().same_content(rel, seen));
}

Change Pass::named(const char* word, Change change) {
  change.word = word;
  return change;
}

std::string Pass::conflict_copy_name(const std::string& rel) {
  Tree offline = offline_tree(), server = server_tree();
  if (!offline.open_parent(rel, false).fd)
    throw SystemError(ENOENT, offline.path(rel), {}, {}, "open");
  // A conflict copy made earlier in the same second has the same name and
  // holds a version of its own: the new copy takes the next free number.
  const std::string stamp = time_stamp();
  std::string name = stamped_conflict_name(rel, stamp, 1);
  for (int number = 2;; ++number) {
    Seen known = scanned(name);
    if (!known.offline && !known.server && !offline.status(name) && !server.status(name))
      return name;
    name = stamped_conflict_name(rel, stamp, number);
  }
}

void Pass::apply(const Change& change) {
  SyncState& state = store_.state;
  for (const auto& [rel, now] : change.offline_now) offline_now_[rel] = now;
  if (change.copied) store_.copied_since_flush = true;
  for (const auto& [rel, entry] : change.recorded) state.set(rel, entry);
  for (const std::string& rel : change.forgotten) state.erase(rel);
  if (change.moved) move_entries(*change.moved);
  // What an action did before it failed stands; the path fails all the same.
  if (change.cut_short) std::rethrow_exception(change.cut_short);
  changes_ += change.count;
  if (!change.conflict_copy.empty()) {
    ++store_.conflicts;
    if (hooks_.on_conflict) hooks_.on_conflict(change.rel, change.conflict_copy);
  }
  if (change.word != nullptr) notify(change.word, change.rel);
}

void Pass::move_entries(const Change::Move& move) {
  SyncState& state = store_.state;
  if (!move.folder) {
    if (const StateEntry* entry = state.find(move.from)) {
      StateEntry moved = *entry;
      state.erase(move.from);
      state.set(move.to, moved);
    }
    return;
  }
  std::vector<std::pair<std::string, StateEntry>> moved;
  state.for_each([&](std::string_view path, const StateEntry& entry) {
    if (below(path, move.from)) moved.emplace_back(std::string(path), entry);
  });
  for (const auto& [path, entry] : moved) {
    state.erase(path);
    state.set(move.to + path.substr(move.from.size()), entry);
  }
}

void Pass::preview() {
  for (size_t pos = 0; pos < plan_.size(); ++pos) {
    if (stop_requested()) break;
    const Step& step = plan_[pos];
    std::string rel(step.path);
    Action action = step.action;
    try {
      if (action == Action::kCompare) {
        // Only reading both copies tells a record from a conflict; the
        // plan is told as the real pass would take it.
        action = compared(step, rel, seen_of(step));
      } else if (action == Action::kEvict) {
        std::optional<struct stat> st;
        if (!idle_offline(offline_tree(), rel, wall_clock_ns() - kInUseNs, st)) continue;
      }
    } catch (const SystemError& error) {
      fail(pos, rel, error);
      continue;
    } catch (const FileChanged& change) {
      fail(pos, rel, change);
      continue;
    } catch (const PassStopped&) {
      break;
    }
    const char* word = action_word(action);
    if (word == nullptr) continue;
    if (action == Action::kConflict) ++conflicts_planned_;
    // As the actions count: a conflict moves the offline copy and pulls.
    if (action == Action::kConflict)
      changes_ += 2;
    else if (action != Action::kRecord && action != Action::kForget)
      ++changes_;
    notify(word, rel);
  }
}

bool Pass::idle_offline(const Tree& offline, const std::string& rel, int64_t idle_since,
                        std::optional<struct stat>& st) const {
  try {
    st = offline.status(rel);
  } catch (const SystemError&) {
  }
  return !st || (mtime_ns(*st) <= idle_since && atime_ns(*st) <= idle_since);
}

std::vector<Pass::Forgotten> Pass::forget_evictions() {
  // A copy that a program still holds open keeps being written after its
  // upload; eviction is never urgent, so it waits until the copy is idle.
  int64_t idle_since = wall_clock_ns() - kInUseNs;
  std::vector<Forgotten> forgotten;
  Tree offline = offline_tree();
  for (size_t position : evictions_) {
    std::string rel(plan_[position].path);
    std::optional<struct stat> st;
    if (!idle_offline(offline, rel, idle_since, st)) continue;
    const StateEntry* entry = store_.state.find(rel);
    if (entry == nullptr) continue;
    forgotten.push_back({position, rel, *entry, st.has_value()});
    store_.state.erase(rel);
  }
  return forgotten;
}

void Pass::evict() {
  std::vector<Forgotten> forgotten = forget_evictions();
  if (forgotten.empty()) return;
  // Saved before any copy goes: a pass cut off after an eviction must not
  // leave an entry whose offline copy is gone, which reads as a deletion
  // made offline and would send the server file to the trash.
  store_.flush_copies();
  store_.save();
  Tree offline = offline_tree();
  for (const auto& [position, rel, entry, present] : forgotten) {
    auto restore = [&] {
      // The entry comes back unless this eviction removed the copy and then
      // failed on a folder above it; a copy the user deleted meanwhile keeps
      // its entry, so the next pass honours the deletion.
      bool removed_here = false;
      try {
        removed_here = present && !offline.status(rel);
      } catch (const SystemError&) {
      }
      if (!removed_here) store_.state.set(rel, entry);
    };
    try {
      apply(named("evict", actions().remove_offline(rel, seen_of(plan_[position]), true)));
    } catch (const SystemError& error) {
      restore();
      fail(position, rel, error);
    } catch (const FileChanged& change) {
      restore();
      fail(position, rel, change);
    }
  }
}

void Pass::fail(size_t position, const std::string& rel, const SystemError& error) {
  // On a network drive a handle goes stale when another computer replaces
  // or removes the file, or a folder above it, while this pass holds it or
  // has just listed it: the file changed, and a later pass sees it as it is.
  if (error.error_number() == ESTALE)
    return fail(position, rel, error.path(), FileChanged::kDescription, {}, true);
  if (drive_trouble(error.error_number()) && error.path().starts_with(join(options_.remote_root, "")))
    check_drive_answers();
  fail(position, rel, error.path(), plain_description(error), error.operation(), false);
}

void Pass::check_drive_answers() const {
  // A network client asks the server for the figures every time.
  struct statvfs figures;
  if (::statvfs(options_.remote_root.c_str(), &figures) == 0 || !drive_trouble(errno)) return;
  throw SyncRefused(std::string(kDriveFailingMessage) + " (" + std::strerror(errno) +
                    "), so sync waits for it.");
}

void Pass::fail(size_t position, const std::string& rel, const std::string& path,
                std::string description, std::string operation, bool changed) {
  PathFailure failure{rel, std::move(description), std::move(operation), {}, path, changed};
  // The folders never overlap, so at most one root holds the file.
  for (const auto& [side, root] :
       {std::pair{"offline", &options_.cache_dir}, std::pair{"server", &options_.remote_root}}) {
    std::string prefix = join(*root, "");
    if (path.starts_with(prefix)) {
      failure.side = side;
      failure.where = path.substr(prefix.size());
      break;
    }
  }
  failures_.emplace_back(position, std::move(failure));
}

bool Pass::listed_fresh_offline(std::string_view path) const {
  auto it = std::lower_bound(fresh_.begin(), fresh_.end(), UnionItem{path}, path_less);
  return it != fresh_.end() && it->path == path && it->offline >= 0;
}

PassReport Pass::report() {
  PassReport out;
  out.quick = quick_;
  out.deferred = deferred_;
  out.changes = changes_;
  std::stable_sort(failures_.begin(), failures_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [position, failure] : failures_) {
    out.errors.push_back(failure.rel + ": " + failure.description);
    out.failures.push_back(std::move(failure));
  }
  out.conflicts = store_.conflicts;
  out.conflicts_made = options_.dry_run ? conflicts_planned_
                                        : static_cast<int>(store_.conflicts - conflicts_before_);
  out.settling = settling_;
  out.held_deletions = std::move(held_);
  out.synced_files = synced_;
  out.kept_offline_bytes = kept_bytes_;
  if (!quick_ && store_.note_server_folders) out.server_folders = server_folders();
  // The offline folder as the listing saw it and the actions left it,
  // against the state as the pass leaves it: what a fresh scan would count,
  // without one.
  const SyncState& state = store_.state;
  auto count = [&](const Signature* now, const StateEntry* entry) {
    if (now != nullptr) {
      ++out.offline_files;
      out.offline_bytes += now->size;
    }
    if (now != nullptr ? entry == nullptr || entry->local != *now : entry != nullptr) ++out.pending;
  };
  for (size_t p = 0; p < positions_then_; ++p) {
    std::string_view path = state.path_at(p);
    if (overridden(path)) continue;
    const StateEntry* entry = state.entry_at(p);
    if (entry == nullptr) entry = state.find(path);  // forgotten, perhaps recorded again
    int32_t i = offline_.at(p);
    count(i >= 0 ? &offline_[i].sig : nullptr, entry);
  }
  for (const UnionItem& item : offline_.fresh())
    if (!overridden(item.path)) count(&offline_[item.offline].sig, state.find(item.path));
  for (const auto& [path, now] : offline_now_) count(now ? &*now : nullptr, state.find(path));
  // An entry made by this pass for a path that neither the offline listing
  // nor an action's change holds has no offline copy.
  for (size_t p = positions_then_; p < state.positions(); ++p) {
    std::string_view path = state.path_at(p);
    if (state.entry_at(p) != nullptr && !overridden(path) && !listed_fresh_offline(path))
      ++out.pending;
  }
  return out;
}

}  // namespace brenvo
