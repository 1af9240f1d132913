// The pass's step between plan and execute where the offline folder takes
// some names for one.
#include "brenvo_sync/slot_step.h"

#include <algorithm>
#include <tuple>

#include "brenvo_sync/name_slots.h"

namespace brenvo {

void Pass::fold_slots() { SlotStep(*this).run(); }

size_t Pass::SlotStep::plan_index(std::string_view path) const {
  auto at = std::lower_bound(plan_.begin(), plan_.end(), path,
                             [](const Step& step, std::string_view p) { return step.path < p; });
  return at != plan_.end() && at->path == path ? static_cast<size_t>(at - plan_.begin())
                                               : plan_.size();
}

bool Pass::SlotStep::settled_now(int32_t offline, int32_t server) const {
  const int seconds = options_.settle_seconds;
  return settled(offline >= 0 ? &pass_.offline_[offline].sig : nullptr, pass_.now_ns_, seconds) &&
         settled(server >= 0 ? &pass_.server_[server].sig : nullptr, pass_.now_ns_, seconds);
}

void Pass::SlotStep::decide_again(std::string_view path, int32_t offline, int32_t server,
                                  const StateEntry* entry) {
  Action action = decide(offline >= 0 ? &pass_.offline_[offline].sig : nullptr,
                         server >= 0 ? &pass_.server_[server].sig : nullptr, entry,
                         server >= 0 && pass_.recent_[server]);
  // The recent set weighed the new name without its offline copy's use:
  // the next pass, which lists the copy under that name, judges again.
  if (action == Action::kEvict) return;
  if (action != Action::kNone) added_.push_back({path, offline, server, action});
}

bool Pass::SlotStep::carry_rename(bool on_server, const std::string& from, const std::string& to,
                                  const Signature& expect) {
  if (options_.dry_run) {
    pass_.apply(Change{.count = 1, .word = "rename", .rel = to});
    return true;
  }
  return pass_.or_fail(plan_index(from), from,
                       [&] { pass_.apply(pass_.actions().rename(on_server, from, to, expect)); });
}

void Pass::SlotStep::resolve_empty_slots() {
  for (size_t i = 0; i < plan_.size(); ++i) {
    const Step step = plan_[i];
    if (drop_[i] || step.offline >= 0 || step.server < 0) continue;
    std::optional<std::string> holder;
    try {
      holder = pass_.slot_holder(step.path);
    } catch (const SystemError&) {
      continue;  // the step meets the same folder and says what is wrong
    }
    if (holder) resolve(step.path, step.server, step.action, *holder);
  }
}

void Pass::SlotStep::resolve_server_renames() {
  // Its offline copy is found among the offline files that the server lacks.
  std::unordered_map<std::string, std::vector<const UnionItem*>> arrivals;
  bool arrivals_made = false;
  for (size_t i = 0; i < plan_.size(); ++i) {
    const Step step = plan_[i];
    if (drop_[i] || step.offline < 0 || step.server >= 0) continue;
    if (!arrivals_made) {
      for (const UnionItem& item : pass_.fresh_)
        if (item.offline < 0 && item.server >= 0 && plan_index(item.path) == plan_.size())
          arrivals[slot_key(item.path)].push_back(&item);
      arrivals_made = true;
    }
    auto found = arrivals.find(slot_key(step.path));
    if (found == arrivals.end()) continue;
    for (const UnionItem* item : found->second) {
      std::optional<std::string> holder;
      try {
        holder = pass_.slot_holder(item->path);
      } catch (const SystemError&) {
      }
      if (holder && *holder == step.path) {
        resolve(item->path, item->server, Action::kNone, *holder);
        break;
      }
    }
  }
}

void Pass::SlotStep::resolve(std::string_view p, int32_t p_server, Action p_action,
                             const std::string& q) {
  const std::string p_rel(p);
  const int32_t q_offline = pass_.offline_sorted_->index(q);
  const int32_t q_server = pass_.server_sorted_->index(q);
  if (q_offline < 0) {
    // Something the listing does not take holds the slot: an ignored
    // name, a folder, a link. The synced file is gone from the offline
    // folder as on any other; a server file cannot come in.
    if (p_action == Action::kTrashRemote) return;
    drop_path(p);
    clashes_.emplace_back(p_rel, q);
    forget(p_rel);
    return;
  }
  drop_path(p);
  drop_path(q);
  if (!settled_now(q_offline, p_server) || !settled_now(q_offline, q_server)) {
    ++pass_.settling_;
    return;
  }
  const StateEntry* p_entry = state_.find(p);
  const StateEntry* q_entry = state_.find(q);
  const Signature& q_sig = pass_.offline_[q_offline].sig;
  if (q_server >= 0) {
    // Both names are on the server. The synced one keeps the offline
    // file, whatever its spelling offline; the other is left alone.
    if (p_entry != nullptr && q_entry == nullptr) {
      pass_.apply(Change{.offline_now = {{p_rel, q_sig}, {q, std::nullopt}}});
      decide_again(p, q_offline, p_server, p_entry);
      clashes_.emplace_back(q, p_rel);
    } else {
      // q was synced, or is on both sides already: it stays as planned.
      if (size_t i = plan_index(q); i < plan_.size()) drop_[i] = false;
      clashes_.emplace_back(p_rel, q);
      forget(p_rel);
    }
    return;
  }
  if (folder_part(p) != folder_part(q)) {
    in_other_folder_[q].emplace_back(p, p_server);
    return;
  }
  if (p_entry != nullptr && q_entry == nullptr) {
    // Renamed offline, or saved under another spelling: the server file
    // takes the offline spelling and stays the same synced file.
    // Copied first: the rename moves the entry, which may move the others.
    const StateEntry moved = *p_entry;
    if (!carry_rename(true, p_rel, q, pass_.server_[p_server].sig)) return;
    decide_again(name_of(q), q_offline, p_server, options_.dry_run ? &moved : state_.find(q));
  } else if (p_entry == nullptr) {
    // Renamed on the server (q was synced), or a new offline file in the
    // slot of a new server file: the offline file takes the server's
    // spelling; the table then compares a never synced pair.
    std::optional<StateEntry> moved;
    if (q_entry != nullptr) moved = *q_entry;
    if (!carry_rename(false, q, p_rel, q_sig)) return;
    decide_again(p, q_offline, p_server,
                 options_.dry_run ? (moved ? &*moved : nullptr) : state_.find(p));
  } else {
    // Both synced, and q's server file gone: q keeps the slot, and the
    // next pass meets p as a new server file, maybe q's new name.
    forget(p_rel);
  }
}

void Pass::SlotStep::keep_in_other_folders() {
  // A folder rename not carried over left the offline folder spelling a
  // folder otherwise than the server, and no file can be renamed into it.
  // The file stays the copy of one server name of its slot: the synced
  // one, else the one whose own name is spelt as offline, else the first
  // in byte order. Any other is left alone.
  for (auto& [q, names] : in_other_folder_) {
    const std::string_view leaf = leaf_of(q);
    auto rank = [&](std::string_view p) {
      return std::tuple(state_.find(p) == nullptr, leaf_of(p) != leaf, p);
    };
    std::sort(names.begin(), names.end(),
              [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    const auto [p, p_server] = names.front();
    const std::string p_rel(p);
    for (size_t i = 1; i < names.size(); ++i) {
      clashes_.emplace_back(std::string(names[i].first), p_rel);
      forget(std::string(names[i].first));
    }
    const StateEntry* p_entry = state_.find(p);
    const StateEntry* q_entry = state_.find(q);
    if (p_entry != nullptr && q_entry != nullptr) {
      forget(p_rel);  // q keeps the slot; the next pass meets p anew
      continue;
    }
    std::optional<StateEntry> entry;
    if (p_entry != nullptr) entry = *p_entry;
    if (q_entry != nullptr) {
      entry = *q_entry;
      if (!options_.dry_run) pass_.apply(Change{.moved = Change::Move{q, p_rel}});
    }
    const int32_t q_offline = pass_.offline_sorted_->index(q);
    pass_.apply(Change{.offline_now = {{p_rel, pass_.offline_[q_offline].sig}, {q, std::nullopt}}});
    decide_again(p, q_offline, p_server, entry ? &*entry : nullptr);
  }
}

void Pass::SlotStep::replace_plan() {
  std::vector<Step> kept;
  kept.reserve(plan_.size() + added_.size());
  for (size_t i = 0; i < plan_.size(); ++i)
    if (!drop_[i]) kept.push_back(plan_[i]);
  kept.insert(kept.end(), added_.begin(), added_.end());
  std::sort(kept.begin(), kept.end(), [](const Step& a, const Step& b) { return a.path < b.path; });
  // The failures so far point into the plan as it was.
  for (auto& [position, failure] : pass_.failures_) {
    auto at = std::lower_bound(
        kept.begin(), kept.end(), failure.rel,
        [](const Step& step, const std::string& path) { return step.path < path; });
    position = static_cast<size_t>(at - kept.begin());
  }
  pass_.plan_ = std::move(kept);
  for (const auto& [left, kept_one] : clashes_) pass_.clash(left, kept_one);
}

}  // namespace brenvo
