// The pass as a whole: its guards, its two trees, its run, and the one
// place that applies what an action changed.
#include "brenvo_sync/pass.h"

#include <cerrno>

#include "brenvo_base/paths.h"

namespace brenvo {

Pass::Pass(SyncStore& store, const PassHooks& hooks, int allow_deletions, bool quick)
    : store_(store),
      options_(store.options),
      hooks_(hooks),
      quick_(quick),
      allow_deletions_(allow_deletions),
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
  if (folds_ && !quick_) {
    fold_slots();
    // A name's other spelling may lie in a folder that a listing left out.
    std::erase_if(plan_, [&](const Step& step) {
      return held_back(step.path) || (!step.target.empty() && held_back(step.target));
    });
  }
  hold_deletions();
  if (options_.dry_run) {
    DryRun dry(*this);
    execute(dry);
    return report();
  }
  start_progress();
  RealRun real(*this);
  execute(real);
  // Evictions are never urgent: a stopped pass leaves them to the next. A
  // quick pass plans none.
  if (!stop_requested()) evict();
  PassReport result = report();
  store_.flush_copies();
  store_.save();
  return result;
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
  if (change.conflict) {
    ++conflicts_;
    if (!change.conflict_copy.empty()) ++store_.conflicts;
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

}  // namespace brenvo
