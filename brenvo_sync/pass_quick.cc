// A quick pass's listing: the offline folder whole, the server only where
// the offline folder changed.
#include <sys/stat.h>

#include "brenvo_sync/pass.h"
#include "brenvo_sync/quick_pass.h"

namespace brenvo {

namespace {

/// Entries a quick pass looks for on the server when none of its offline
/// changes has a server file, before it trusts that the server is not empty.
constexpr size_t kEmptyServerProbes = 8;

}  // namespace

void Pass::list_offline_changes() {
  const bool offline_missing = options_.dry_run && !is_directory(options_.cache_dir);
  if (!offline_missing) offline_tree();
  offline_ = offline_missing ? PassListing(store_.state)
                             : PassListing(offline_root_.get(), options_.cache_dir, store_.state);
  if (!offline_missing) note_folding();
  server_ = PassListing(store_.state);
  if (std::vector<std::string_view> changes = offline_changes(); !changes.empty())
    look_up_on_server(changes);
  positions_then_ = store_.state.positions();
  fresh_ = fresh_union(offline_, server_);
  // Only rows 4 to 7 read the recent set, and an offline change never meets
  // them: it has an entry whose offline side changed or went, or no entry
  // and an offline file. Any value gives the same action.
  recent_.assign(server_.size(), false);
  now_ns_ = wall_clock_ns();
}

std::vector<std::string_view> Pass::offline_changes() {
  const SyncState& state = store_.state;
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
    // Below a folder that could not be listed, a file is not gone.
    if (i < 0 && offline_.left_out(state.path_at(p))) continue;
    if (folds_ && i < 0)
      ++deferred_;
    else
      changes.push_back(state.path_at(p));
  }
  if (folds_)
    deferred_ += static_cast<int>(offline_.fresh().size());
  else
    for (const UnionItem& item : offline_.fresh())
      if (!offline_.left_out(item.path)) changes.push_back(item.path);
  return changes;
}

void Pass::look_up_on_server(const std::vector<std::string_view>& changes) {
  const SyncState& state = store_.state;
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

}  // namespace brenvo
