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
                                  const StateEntry* entry, bool after_rename) {
  Action action = decide(offline >= 0 ? &pass_.offline_[offline].sig : nullptr,
                         server >= 0 ? &pass_.server_[server].sig : nullptr, entry,
                         server >= 0 && pass_.recent_[server]);
  // The recent set weighed the new name without its offline copy's use:
  // the next pass, which lists the copy under that name, judges again.
  if (action == Action::kEvict) return;
  if (action != Action::kNone) added_.push_back({path, offline, server, action, {}, after_rename});
}

void Pass::SlotStep::plan_rename(Action action, std::string_view from, std::string_view to,
                                 int32_t offline, int32_t server) {
  added_.push_back({name_of(std::string(from)), offline, server, action, name_of(std::string(to)),
                    false, ++planned_});
}

void Pass::SlotStep::forget(const std::string& rel) {
  if (entry(rel) == nullptr) return;
  added_.push_back({name_of(rel), -1, -1, Action::kForgetQuietly, {}, false, ++planned_});
  moved_in_.erase(rel);
  forgotten_.insert(rel);
}

const StateEntry* Pass::SlotStep::entry(std::string_view path) const {
  if (auto moved = moved_in_.find(path); moved != moved_in_.end()) return &moved->second;
  if (forgotten_.count(path) != 0) return nullptr;
  return state_.find(path);
}

void Pass::SlotStep::move_entry(std::string_view from, std::string_view to) {
  const StateEntry* moved = entry(from);
  if (moved == nullptr) return;
  const StateEntry copy = *moved;
  moved_in_.erase(std::string(from));
  forgotten_.emplace(from);
  forgotten_.erase(std::string(to));
  moved_in_.insert_or_assign(std::string(to), copy);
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

void Pass::SlotStep::resolve(std::string_view server_name, int32_t server_index, Action planned,
                             const std::string& offline_name) {
  const std::string server_rel(server_name);
  const int32_t offline_index = pass_.offline_sorted_->index(offline_name);
  const int32_t offline_name_on_server = pass_.server_sorted_->index(offline_name);
  if (offline_index < 0) {
    // Something the listing does not take holds the slot: an ignored
    // name, a folder, a link. The synced file is gone from the offline
    // folder as on any other; a server file cannot come in.
    if (planned == Action::kTrashRemote) return;
    drop_path(server_name);
    clashes_.emplace_back(server_rel, offline_name);
    forget(server_rel);
    return;
  }
  if (std::optional<std::string> moved = after_folder_renames(offline_name);
      moved && *moved != server_rel && entry(*moved) != nullptr) {
    // The offline file moves with its folder, renamed offline in this
    // pass, and is the synced file of its new name: it stays that one's
    // copy, and the server name, new beside it, is left alone.
    drop_path(server_name);
    clashes_.emplace_back(server_rel, *moved);
    forget(server_rel);
    return;
  }
  drop_path(server_name);
  drop_path(offline_name);
  if (!settled_now(offline_index, server_index) ||
      !settled_now(offline_index, offline_name_on_server)) {
    ++pass_.settling_;
    return;
  }
  const StateEntry* server_name_entry = entry(server_name);
  const StateEntry* offline_name_entry = entry(offline_name);
  const Signature& offline_sig = pass_.offline_[offline_index].sig;
  if (offline_name_on_server >= 0) {
    // Both names are on the server. The synced one keeps the offline
    // file, whatever its spelling offline; the other is left alone.
    if (server_name_entry != nullptr && offline_name_entry == nullptr) {
      pass_.apply(Change{.offline_now = {{server_rel, offline_sig}, {offline_name, std::nullopt}}});
      decide_again(server_name, offline_index, server_index, server_name_entry);
      clashes_.emplace_back(offline_name, server_rel);
    } else {
      // The offline name was synced, or is on both sides already: it
      // stays as planned.
      if (size_t i = plan_index(offline_name); i < plan_.size()) drop_[i] = false;
      clashes_.emplace_back(server_rel, offline_name);
      forget(server_rel);
    }
    return;
  }
  if (folder_part(server_name) != folder_part(offline_name)) {
    in_other_folder_[offline_name].emplace_back(server_name, server_index);
    return;
  }
  if (server_name_entry != nullptr && offline_name_entry == nullptr) {
    // Renamed offline, or saved under another spelling: the server file
    // takes the offline spelling and stays the same synced file.
    plan_rename(Action::kRenameOnServer, server_name, offline_name, -1, server_index);
    move_entry(server_name, offline_name);
    decide_again(name_of(offline_name), offline_index, server_index, entry(offline_name), true);
  } else if (server_name_entry == nullptr) {
    // Renamed on the server (the offline name was synced), or a new
    // offline file in the slot of a new server file: the offline file
    // takes the server's spelling; the table then compares a never synced
    // pair.
    plan_rename(Action::kRenameOffline, offline_name, server_name, offline_index);
    move_entry(offline_name, server_name);
    decide_again(server_name, offline_index, server_index, entry(server_name), true);
  } else {
    // Both synced, and the offline name's server file gone: the offline
    // name keeps the slot, and the next pass meets the server name as a
    // new server file, maybe the other's new name.
    forget(server_rel);
  }
}

void Pass::SlotStep::keep_in_other_folders() {
  // A folder rename not carried over left the offline folder spelling a
  // folder otherwise than the server, and no file can be renamed into it.
  // The file stays the copy of one server name of its slot: the synced
  // one, else the one whose own name is spelt as offline, else the first
  // in byte order. Any other is left alone.
  for (auto& [offline_name, names] : in_other_folder_) {
    const std::string_view leaf = leaf_of(offline_name);
    auto rank = [&](std::string_view server_name) {
      return std::tuple(entry(server_name) == nullptr, leaf_of(server_name) != leaf, server_name);
    };
    std::sort(names.begin(), names.end(),
              [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    const auto [server_name, server_index] = names.front();
    const std::string server_rel(server_name);
    for (size_t i = 1; i < names.size(); ++i) {
      clashes_.emplace_back(std::string(names[i].first), server_rel);
      forget(std::string(names[i].first));
    }
    if (entry(server_name) != nullptr && entry(offline_name) != nullptr) {
      // The offline name keeps the slot; the next pass meets the server name anew.
      forget(server_rel);
      continue;
    }
    const bool moved = entry(offline_name) != nullptr;
    if (moved) {
      plan_rename(Action::kMoveEntry, offline_name, server_name);
      move_entry(offline_name, server_name);
    }
    const int32_t offline_index = pass_.offline_sorted_->index(offline_name);
    pass_.apply(Change{.offline_now = {{server_rel, pass_.offline_[offline_index].sig},
                                       {offline_name, std::nullopt}}});
    decide_again(server_name, offline_index, server_index, entry(server_name), moved);
  }
}

void Pass::SlotStep::replace_plan() {
  std::vector<Step> kept;
  kept.reserve(plan_.size() + added_.size());
  for (size_t i = 0; i < plan_.size(); ++i)
    if (!drop_[i]) kept.push_back(plan_[i]);
  kept.insert(kept.end(), added_.begin(), added_.end());
  // Nothing has failed yet: only a quick pass fails paths while it plans,
  // and a quick pass has no slot step.
  std::sort(kept.begin(), kept.end(), [](const Step& a, const Step& b) { return a.path < b.path; });
  pass_.plan_ = std::move(kept);
  for (const auto& [left, kept_one] : clashes_) pass_.clash(left, kept_one);
}

}  // namespace brenvo
