// Carrying out the plan: the steps in order, the copies of a far drive
// several at once, and the evictions at the end.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <future>

#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/pass.h"
#include "brenvo_sync/worker_pool.h"

namespace brenvo {

namespace {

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

}  // namespace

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

void Pass::execute(Runner& runner) {
  // Over a far drive each copy waits for round trips at its opens, its
  // create and its rename, and leaves the line idle meanwhile: there the
  // copies of consecutive pushes and pulls run several at once. Only the
  // copying leaves this thread; each is finished here, in plan order.
  std::optional<WorkerPool> copiers;
  std::deque<Copying> copying;
  if (runner.changes_files()) {
    offline_tree(), server_tree();  // both roots are open before a worker reaches them
    if (walk_detail::on_network_drive(server_root_.get())) copiers.emplace(kCopiesInFlight);
  }
  take_slot_steps(runner);
  for (size_t pos = 0; pos < plan_.size(); ++pos) {
    // Every path before this one is done and recorded in memory, or being
    // copied: ending here, the pass finishes those copies and saves exactly
    // the work done.
    if (stop_requested()) break;
    const Step& step = plan_[pos];
    if (step.slot_order != 0 || (step.follows_rename && rests_on_failed_rename(step.path)))
      continue;
    if (step.action == Action::kEvict && runner.changes_files()) {
      // Done at the end of the pass, after the state without these entries
      // is saved: see evict.
      evictions_.push_back(pos);
      continue;
    }
    if (copiers && (step.action == Action::kPush || step.action == Action::kPull) &&
        may_copy_beside(step, copying)) {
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
    Progress::File file(bytes && runner.changes_files() ? &progress_ : nullptr, bytes.value_or(0));
    if (!attempt(pos, rel, [&] { act(runner, step, rel); })) break;
    file.done();
  }
  while (!copying.empty()) finish_copy(copying);
}

std::vector<size_t> Pass::slot_steps() const {
  std::vector<size_t> positions;
  for (size_t pos = 0; pos < plan_.size(); ++pos)
    if (plan_[pos].slot_order != 0) positions.push_back(pos);
  std::sort(positions.begin(), positions.end(),
            [&](size_t a, size_t b) { return plan_[a].slot_order < plan_[b].slot_order; });
  return positions;
}

void Pass::take_slot_steps(Runner& runner) {
  // Before every other step, which may rest on them, and whole even when a
  // stop comes: a rename is one call.
  for (size_t pos : slot_steps()) {
    const Step& step = plan_[pos];
    std::string rel(step.path);
    if (!or_fail(pos, rel, [&] { act(runner, step, rel); }) && !step.target.empty())
      failed_renames_.push_back(step.target);
  }
}

bool Pass::rests_on_failed_rename(std::string_view path) const {
  return std::any_of(failed_renames_.begin(), failed_renames_.end(), [&](std::string_view target) {
    return path == target || below(path, target);
  });
}

template <class Work>
bool Pass::attempt(size_t pos, const std::string& rel, Work&& work) {
  try {
    or_fail(pos, rel, work);
  } catch (const PassStopped&) {
    // The copy under way was cut short and left its destination as it
    // was; what the action had done before it stays done and recorded.
    return false;
  }
  return true;
}

bool Pass::may_copy_beside(const Step& step, std::deque<Copying>& copying) {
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

void Pass::act(Runner& runner, const Step& step, const std::string& rel) {
  const Seen seen = seen_of(step);
  Action action = step.action;
  // Only reading both copies tells a record from a conflict; a dry run
  // reads them too, and tells the plan as the real run would take it.
  if (action == Action::kCompare) action = compared(step, rel, seen);
  apply(runner.take(step, action, rel, seen));
}

bool Pass::RealRun::slot_taken(const std::string& rel) {
  std::optional<std::string> holder = pass_.slot_holder(rel);
  if (!holder) return false;
  pass_.clash(rel, *holder);
  return true;
}

Change Pass::RealRun::take(const Step& step, Action action, const std::string& rel,
                           const Seen& seen) {
  auto actions = [&] { return pass_.actions(); };
  switch (action) {
    case Action::kNone:
    case Action::kCompare:
    case Action::kEvict:
      return {};
    case Action::kRecord:
      return Change{
          .word = "record", .rel = rel, .recorded = {{rel, {*seen.offline, *seen.server}}}};
    case Action::kConflict:
      return actions().conflict(rel, seen, pass_.conflict_copy_name(rel));
    case Action::kPush:
      return actions().push(rel, seen);
    case Action::kPull:
      // A synced file whose offline copy had gone, whose slot another
      // spelling took earlier in this pass: the entry would read as a
      // deletion made offline.
      if (pass_.folds_ && !seen.offline && slot_taken(rel))
        return pass_.store_.state.find(rel) != nullptr ? Change{.forgotten = {rel}} : Change{};
      return actions().pull(rel, seen);
    case Action::kDeleteLocal:
      return named("delete", actions().remove_offline(rel, seen, false));
    case Action::kTrashRemote:
      return actions().trash(rel, seen);
    case Action::kForget: {
      // Both listings missed it, but a network client may list a folder as
      // it kept it from before another computer made a folder there: a
      // server copy still in place keeps its entry, and the first listing
      // that shows it carries the offline deletion to the trash.
      std::optional<struct stat> there = pass_.server_tree().status(rel);
      if (there && S_ISREG(there->st_mode)) return {};
      return Change{.word = "forget", .rel = rel, .forgotten = {rel}};
    }
    case Action::kRenameOnServer:
      return actions().rename(true, rel, std::string(step.target), *seen.server);
    case Action::kRenameOffline:
      return actions().rename(false, rel, std::string(step.target), *seen.offline);
    case Action::kRenameFolderOnServer:
    case Action::kRenameFolderOffline:
      return rename_folder(step, rel);
    case Action::kMoveEntry:
      return Change{.moved = Change::Move{rel, std::string(step.target)}};
    case Action::kForgetQuietly:
      return Change{.forgotten = {rel}};
  }
  return {};
}

Change Pass::RealRun::rename_folder(const Step& step, const std::string& from) {
  const bool offline = step.action == Action::kRenameFolderOffline;
  const std::string to(step.target);
  // The offline folder answers under other spellings after the rename.
  pass_.listed_folders_.clear();
  Change change = pass_.actions().rename_folder(!offline, from, to);
  if (offline) {
    // The synced files below it now have offline copies under the new
    // spelling only.
    const SyncState& state = pass_.store_.state;
    for (size_t p = 0; p < pass_.positions_then_; ++p) {
      std::string_view path = state.path_at(p);
      if (state.entry_at(p) == nullptr || !below(path, from)) continue;
      change.offline_now.emplace_back(path, std::nullopt);
      if (int32_t listed = pass_.offline_.at(p); listed >= 0)
        change.offline_now.emplace_back(to + std::string(path.substr(from.size())),
                                        pass_.offline_[listed].sig);
    }
  }
  return change;
}

Action Pass::compared(const Step& step, const std::string& rel, const Seen& seen) {
  return decide(seen.offline ? &*seen.offline : nullptr, seen.server ? &*seen.server : nullptr,
                store_.state.find(rel), step.server >= 0 && recent_[step.server],
                actions().same_content(rel, seen));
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

}  // namespace brenvo
