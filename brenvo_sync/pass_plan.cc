// The plan: the paths that need an action, decided by the table, and the
// deletions held back.
#include <algorithm>

#include "brenvo_sync/pass.h"

namespace brenvo {

namespace {

/// The actions that a quick pass takes: those that carry an offline change
/// to the server. What else the table picks for an offline change (the pull
/// of a file deleted offline and edited on the server, the forgetting of a
/// file gone from both sides) waits for the next full pass.
bool carries_offline_change(Action action) {
  return action == Action::kPush || action == Action::kCompare || action == Action::kRecord ||
         action == Action::kConflict || action == Action::kTrashRemote;
}

}  // namespace

void Pass::plan() {
  plan_once();
  if (patched_ && confirm_plan()) {
    confirmed_ = true;
    plan_once();
  }
  // A path whose server side could not be read fails where the plan would
  // have handled it.
  for (const auto& [rel, error] : lookup_failures_) {
    auto at =
        std::lower_bound(plan_.begin(), plan_.end(), std::string_view(rel),
                         [](const Step& step, std::string_view path) { return step.path < path; });
    fail(static_cast<size_t>(at - plan_.begin()), rel, error);
  }
  fail_unlisted();
}

void Pass::plan_once() {
  // Most paths of a pass need nothing; only those that need an action are
  // planned, in handling order. Deciding ahead is deciding alike: a path's
  // row rests on its own scan entries and state entry, and an action records
  // or forgets only its own path, or a conflict copy under a name that
  // neither scan found, which is in the union only as an entry with both
  // sides absent, and needs an action already.
  auto consider = [&](const UnionItem& item, const StateEntry* entry) {
    const Signature* offline = item.offline >= 0 ? &offline_[item.offline].sig : nullptr;
    const Signature* server = item.server >= 0 ? &server_[item.server].sig : nullptr;
    if (!looked_up(item.path) || held_back(item.path)) return;
    Action action = decide(offline, server, entry, server && recent_[item.server]);
    if (action == Action::kNone) return;
    // A step that the reads of the confirmed plan did not cover (the recent
    // set moved with them) waits for the next pass, which reads it.
    if (confirmed_ && !read_this_pass(item.path)) {
      ++settling_;
      return;
    }
    if (quick_ && !carries_offline_change(action)) {
      ++deferred_;
      return;
    }
    if (!settled(offline, now_ns_, options_.settle_seconds) ||
        !settled(server, now_ns_, options_.settle_seconds)) {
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
}

void Pass::fail_unlisted() {
  for (const PassListing* listing : {&offline_, &server_}) {
    const char* where = listing == &server_ ? "on the server" : "offline";
    for (const PassListing::Unlisted& folder : listing->unlisted()) {
      auto at = std::lower_bound(
          plan_.begin(), plan_.end(), std::string_view(folder.rel),
          [](const Step& step, std::string_view path) { return step.path < path; });
      fail(static_cast<size_t>(at - plan_.begin()), folder.rel, folder.error.path(),
           std::string("Couldn't read this folder ") + where + " (" +
               plain_description(folder.error) + "), so nothing in it synced",
           folder.error.operation(), false);
      failures_.back().second.folder = true;
    }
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
  // Weighed against the entries as the slot step's planned forgettings
  // leave them, which are taken before any deletion.
  const auto forgotten = std::count_if(plan_.begin(), plan_.end(), [](const Step& step) {
    return step.action == Action::kForgetQuietly;
  });
  const int64_t synced = synced_ = static_cast<int64_t>(store_.state.size()) - forgotten;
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

}  // namespace brenvo
