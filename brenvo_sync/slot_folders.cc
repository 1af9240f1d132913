// The slot step's folders: server folders that share a slot, and folders
// renamed by their spelling alone.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/slot_step.h"

namespace brenvo {

void Pass::SlotStep::leave_clashing_folders() {
  // The entries of the files left alone would read as deletions made
  // offline: forgetting them deletes nothing.
  const std::vector<std::string> left_alone = folder_clashes();
  if (left_alone.empty()) return;
  auto is_left_alone = [&](std::string_view path) {
    return std::any_of(left_alone.begin(), left_alone.end(),
                       [&](const std::string& left) { return path == left || below(path, left); });
  };
  for (size_t i = 0; i < plan_.size(); ++i)
    if (is_left_alone(plan_[i].path)) drop_[i] = true;
  std::vector<std::string> entries;
  for (size_t p = 0; p < pass_.positions_then_; ++p)
    if (entry_at(p) != nullptr && is_left_alone(state_.path_at(p)))
      entries.emplace_back(state_.path_at(p));
  for (const std::string& rel : entries) forget(rel);
}

Pass::SlotStep::SlotGroups Pass::SlotStep::server_slot_groups() const {
  // The server's folders, each once: a folder's parents are met before it
  // ends a walk up from a deeper path.
  std::unordered_set<std::string_view> folders;
  for (const UnionItem& item : pass_.server_sorted_->items()) {
    std::string_view folder = item.path;
    for (size_t slash; (slash = folder.rfind('/')) != std::string_view::npos;) {
      folder = folder.substr(0, slash);
      if (!folders.insert(folder).second) break;
    }
  }
  // Siblings whose names may share a slot with a folder's, by parent;
  // parents sort before their folders.
  SlotGroups groups;
  auto& alike = groups.alike;
  std::unordered_set<std::string_view> parents;
  for (std::string_view folder : folders) {
    auto [parent, leaf] = split_rel(folder);
    alike[{parent, slot_skeleton(leaf)}].emplace_back(leaf);
    parents.insert(parent);
  }
  for (const UnionItem& item : pass_.server_sorted_->items()) {
    auto [parent, leaf] = split_rel(item.path);
    if (parents.count(parent) == 0) continue;  // no folder beside it
    auto group = alike.find({parent, slot_skeleton(leaf)});
    if (group == alike.end()) continue;
    group->second.emplace_back(leaf);
    groups.files.emplace(item.path);
  }
  return groups;
}

std::vector<std::string> Pass::SlotStep::folder_clashes() {
  SlotGroups groups = server_slot_groups();
  auto& alike = groups.alike;
  const auto& files = groups.files;
  // A parent folder that the server renamed by its spelling alone is
  // listed offline, and known to the entries, under its old spelling until
  // this pass carries the rename over. Judged by the server's spelling
  // alone, the name that the offline folder holds would seem neither listed
  // nor synced: the other could be kept and given the held copy, and the
  // synced name would then read as deleted offline.
  auto offline_spelling = [&](const std::string& path) {
    std::optional<std::string> dir;
    try {
      dir = pass_.listed_parent(path);
    } catch (const SystemError&) {
    }
    return dir ? dir->append(leaf_of(path)) : path;
  };
  auto listed_as = [&](const std::string& path, bool file) {
    return file ? pass_.offline_sorted_->index(path) >= 0 : pass_.offline_sorted_->any_below(path);
  };
  auto synced_as = [&](const std::string& path, bool file) {
    if (file) return entry(path) != nullptr;
    for (size_t p = 0; p < pass_.positions_then_; ++p)
      if (entry_at(p) != nullptr && below(state_.path_at(p), path)) return true;
    return false;
  };
  auto listed = [&](const std::string& path) {
    const bool file = files.count(path) != 0;
    return listed_as(path, file) || listed_as(offline_spelling(path), file);
  };
  auto synced = [&](const std::string& path) {
    const bool file = files.count(path) != 0;
    return synced_as(path, file) || synced_as(offline_spelling(path), file);
  };
  std::vector<std::string> left;
  for (auto& [key, names] : alike) {
    if (names.size() < 2) continue;
    const std::string parent(key.first);
    if (std::any_of(left.begin(), left.end(),
                    [&](const std::string& folder) { return below(parent, folder); }))
      continue;
    std::sort(names.begin(), names.end());
    // The folder itself tells which names are one slot; a dry run, which
    // creates nothing, and a folder that cannot tell take names of one key
    // for one slot, which leaves one alone rather than merge two.
    std::optional<std::vector<size_t>> slots;
    if (!options_.dry_run)
      slots = pass_.store_.slot_probes.same_slots(pass_.offline_root_.get(), names);
    if (!slots) slots.emplace(names.size(), 0);
    for (size_t first = 0; first < names.size(); ++first) {
      std::vector<std::string> slot;
      for (size_t i = first; i < names.size(); ++i)
        if ((*slots)[i] == first) slot.push_back(parent + names[i]);
      // Files alone in a slot are the file steps' to settle.
      if (std::all_of(slot.begin(), slot.end(),
                      [&](const std::string& path) { return files.count(path) != 0; }))
        continue;
      // Kept: the name that the offline folder lists, else a synced one,
      // else the first in byte order.
      std::vector<std::string> on_offline;
      std::copy_if(slot.begin(), slot.end(), std::back_inserter(on_offline), listed);
      if (on_offline.size() > 1) continue;  // the offline folder keeps them apart after all
      std::string kept = slot.front();
      if (on_offline.size() == 1) {
        kept = on_offline.front();
      } else if (auto first_synced = std::find_if(slot.begin(), slot.end(), synced);
                 first_synced != slot.end()) {
        kept = *first_synced;
      }
      for (const std::string& path : slot) {
        if (path == kept) continue;
        clashes_.emplace_back(path, kept);
        left.push_back(path);
      }
    }
  }
  std::sort(left.begin(), left.end());
  return left;
}

void Pass::SlotStep::carry_folder_renames() {
  // Each file below a folder renamed by its spelling alone reads as gone
  // under the old name and new under the new one, and a rename of each
  // file cannot move it between two spellings of one folder offline. The
  // folder is renamed on the other side instead, when the entries below it
  // tell the whole story; otherwise each file goes its own way, which
  // loses nothing.
  for (size_t i = 0; i < plan_.size(); ++i) {
    const Step step = plan_[i];
    if (drop_[i] || !entry(step.path)) continue;
    const bool on_server = step.server < 0;         // gone from the server: renamed there?
    if ((step.offline < 0) == on_server) continue;  // present on one side only
    for (size_t slash = step.path.find('/'); slash != std::string_view::npos;
         slash = step.path.find('/', slash + 1)) {
      const std::string folder(step.path.substr(0, slash));
      std::optional<std::string> to;
      try {
        to = renamed_to(folder, on_server);
        if (to) carry_folder_rename(folder, *to, on_server);
      } catch (const SystemError&) {
        break;  // the step meets the same folder and says what is wrong
      }
      if (to) break;
    }
  }
}

std::optional<std::string> Pass::SlotStep::renamed_to(const std::string& folder, bool on_server) {
  auto [it, fresh] = new_spelling_.try_emplace({folder, on_server});
  if (!fresh) return it->second;
  if (!on_server) {
    // The offline folder lists it under another spelling.
    std::optional<std::string> holder = pass_.slot_holder(folder);
    std::optional<struct stat> st;
    if (holder) st = pass_.offline_tree().status(*holder);
    if (st && S_ISDIR(st->st_mode)) it->second = holder;
    return it->second;
  }
  // Gone from the server, where exactly one folder of its slot stands.
  Tree server = pass_.server_tree();
  if (server.status(folder)) return std::nullopt;
  Tree::Parent parent = server.open_parent(folder, false);
  if (!parent.fd) return std::nullopt;
  const std::string dir = folder.substr(0, folder.size() - parent.leaf.size());
  const std::string hint = slot_hint(parent.leaf);
  int found = 0;
  for (const std::string& name : names_in(parent.fd.get())) {
    if (slot_hint(name) != hint) continue;
    std::optional<struct stat> st = server.status(dir + name);
    if (st && S_ISDIR(st->st_mode) && pass_.slot_holder(dir + name) == folder) {
      it->second = dir + name;
      ++found;
    }
  }
  if (found != 1) it->second.reset();
  return it->second;
}

std::optional<std::vector<size_t>> Pass::SlotStep::synced_below(const std::string& from,
                                                                const std::string& to,
                                                                bool renamed_on_server) const {
  std::vector<size_t> positions;
  for (size_t p = 0; p < pass_.positions_then_; ++p) {
    std::string_view path = state_.path_at(p);
    if (entry_at(p) == nullptr) continue;
    if (below(path, to)) return std::nullopt;  // both spellings synced: which is which?
    if (!below(path, from)) continue;
    // The side that renamed the folder lists nothing under the old spelling.
    if ((renamed_on_server ? pass_.server_.at(p) : pass_.offline_.at(p)) >= 0) return std::nullopt;
    positions.push_back(p);
  }
  // A file below the old folder that the entries do not know: the folder
  // is not the one synced, or not it alone.
  for (const UnionItem& item : pass_.fresh_)
    if (below(item.path, from)) return std::nullopt;
  return positions;
}

void Pass::SlotStep::carry_folder_rename(const std::string& from, const std::string& to,
                                         bool renamed_on_server) {
  if (!folders_renamed_.insert(from).second) return;
  if (!renamed_on_server) {
    // Carried to the server only into a free name, from the folder synced.
    Tree server = pass_.server_tree();
    std::optional<struct stat> old_st = server.status(from);
    if (!old_st || !S_ISDIR(old_st->st_mode) || server.status(to)) return;
  }
  std::optional<std::vector<size_t>> synced = synced_below(from, to, renamed_on_server);
  if (!synced) return;
  const std::vector<size_t>& positions = *synced;
  auto moved_path = [&](std::string_view path) {
    return std::string(to).append(path.substr(from.size()));
  };
  auto indices = [&](size_t p) {
    const std::string moved = moved_path(state_.path_at(p));
    return renamed_on_server ? std::pair{pass_.offline_.at(p), pass_.server_sorted_->index(moved)}
                             : std::pair{pass_.offline_sorted_->index(moved), pass_.server_.at(p)};
  };
  // A file gone from the renamed folder was deleted there, or renamed as
  // well, which only the spellings of its own name can tell; the next
  // pass lists both sides under the new spelling and tells it for each.
  bool whole = true;
  for (size_t p : positions) {
    const StateEntry& synced_entry = *entry_at(p);
    auto [offline, server] = indices(p);
    if ((renamed_on_server ? server : offline) < 0) whole = false;
    if (offline >= 0 && server >= 0 && pass_.offline_[offline].sig != synced_entry.local &&
        pass_.server_[server].sig != synced_entry.remote)
      return;  // changed on both sides
  }
  for (size_t i = 0; i < plan_.size(); ++i)
    if (below(plan_[i].path, from) || (!whole && below(plan_[i].path, to))) drop_[i] = true;
  for (size_t p : positions) drop_path(moved_path(state_.path_at(p)));
  plan_rename(renamed_on_server ? Action::kRenameFolderOffline : Action::kRenameFolderOnServer,
              from, to);
  if (renamed_on_server) renamed_offline_.emplace(from, to);
  for (size_t p : positions) {
    auto [offline, server] = indices(p);
    std::string_view path = name_of(moved_path(state_.path_at(p)));
    move_entry(state_.path_at(p), path);
    if (!whole) continue;
    if (!settled_now(offline, server)) {
      ++pass_.settling_;
      continue;
    }
    decide_again(path, offline, server, entry(path), true);
  }
}

std::optional<std::string> Pass::SlotStep::after_folder_renames(
    std::string_view offline_name) const {
  for (const auto& [from, to] : renamed_offline_)
    if (below(offline_name, from)) return std::string(to).append(offline_name.substr(from.size()));
  return std::nullopt;
}

}  // namespace brenvo
