// The pass's step between plan and execute where the offline folder takes
// some names for one, and the questions it asks that folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/pass.h"

namespace brenvo {

std::optional<std::string> Pass::slot_holder(std::string_view rel) {
  std::optional<std::string> dir = listed_parent(rel);
  if (!dir) return std::nullopt;
  const std::string leaf(rel.substr(rel.find_last_of('/') + 1));  // npos + 1 is 0
  Tree::Parent parent = offline_tree().open_parent(*dir + leaf, false);
  if (!parent.fd) return std::nullopt;
  if (std::optional<std::string> other = other_spelling(parent.fd.get(), leaf))
    return *dir + *other;
  // Listed under its own name, in a folder listed under another spelling.
  struct stat st;
  if (rel.starts_with(*dir) ||
      ::fstatat(parent.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return *dir + leaf;
}

std::optional<std::string> Pass::listed_parent(std::string_view rel) {
  const size_t slash = rel.find_last_of('/');
  if (slash == std::string_view::npos) return std::string();
  std::optional<std::string> listed = listed_folder(rel.substr(0, slash));
  if (listed) listed->append("/");
  return listed;
}

std::optional<std::string> Pass::listed_folder(std::string_view folder) {
  // Only folders found are remembered: a pull may make one later in the pass.
  if (auto known = listed_folders_.find(folder); known != listed_folders_.end())
    return known->second;
  std::optional<std::string> dir = listed_parent(folder);
  if (!dir) return std::nullopt;
  const std::string leaf(folder.substr(folder.find_last_of('/') + 1));  // npos + 1 is 0
  Tree::Parent parent = offline_tree().open_parent(*dir + leaf, false);
  if (!parent.fd) return std::nullopt;
  struct stat st;
  if (::fstatat(parent.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return std::nullopt;
  std::optional<std::string> other = other_spelling(parent.fd.get(), leaf);
  std::string listed = *dir + (other ? *other : leaf);
  listed_folders_.emplace(folder, listed);
  return listed;
}

void Pass::clash(const std::string& left, const std::string& kept) {
  auto pair = std::minmax(left, kept);
  if (!clashes_.emplace(pair.first, pair.second).second) return;
  auto leaf = [](std::string_view path) {
    return path.substr(path.find_last_of('/') + 1);  // npos + 1 is 0
  };
  std::string message = clash_message(leaf(pair.first), leaf(pair.second));
  auto at =
      std::lower_bound(plan_.begin(), plan_.end(), left,
                       [](const Step& step, const std::string& path) { return step.path < path; });
  failures_.emplace_back(static_cast<size_t>(at - plan_.begin()),
                         PathFailure{left, std::move(message), {}, "server", left, false});
}

/// Names are one slot offline when the offline folder says so. The step
/// takes the plan's steps that meet a slot held under another spelling out
/// of the plan, carries out the renames that explain them, decides the
/// names afresh, and puts the new steps in; it runs once, before execute.
/// A file that the offline listing holds under the name itself never asks.
class Pass::SlotStep {
 public:
  explicit SlotStep(Pass& pass)
      : pass_(pass),
        engine_(pass.engine_),
        state_(pass.engine_.state_),
        plan_(pass.plan_),
        drop_(pass.plan_.size()) {}

  void run() {
    pass_.sort_listings();
    leave_clashing_folders();
    carry_folder_renames();
    resolve_empty_slots();
    resolve_server_renames();
    keep_in_other_folders();
    replace_plan();
  }

 private:
  /// Two server folders, or a folder and a file, that share a slot: one
  /// stays as it is on the server, with everything below it.
  void leave_clashing_folders();
  /// Server names of a slot that shares it with a folder, but for the one
  /// that the offline folder keeps: the names left alone, sorted.
  std::vector<std::string> folder_clashes();
  /// A folder renamed by its spelling alone on one side is renamed on the
  /// other, when the entries below it tell the whole story.
  void carry_folder_renames();
  /// The new spelling of `folder`, renamed on the server or offline.
  std::optional<std::string> renamed_to(const std::string& folder, bool on_server);
  void rename_folder(const std::string& from, const std::string& to, bool on_server);
  /// Steps that would pull into a slot that seems empty, or trash a server
  /// file because its slot seems empty, ask who holds the slot.
  void resolve_empty_slots();
  /// A file renamed on the server to a name that the pass would not pull.
  void resolve_server_renames();
  /// `p`, a server file, and `q`, the offline file in its slot under
  /// another spelling.
  void resolve(std::string_view p, int32_t p_server, Action p_action, const std::string& q);
  /// The offline files of a folder that the offline folder spells otherwise
  /// than the server: each stays in place as one server name's copy.
  void keep_in_other_folders();
  /// The plan without the steps taken out, with those decided afresh.
  void replace_plan();

  size_t plan_index(std::string_view path) const;
  void drop_path(std::string_view path) {
    if (size_t i = plan_index(path); i < plan_.size()) drop_[i] = true;
  }
  bool settled_now(int32_t offline, int32_t server) const;
  /// After a rename, or with the offline file given to another name of its
  /// slot, that name is decided afresh from both listings.
  void decide_again(std::string_view path, int32_t offline, int32_t server,
                    const StateEntry* entry);
  /// Carries out a rename from `from` to `to` on one side; true when done.
  bool carry_rename(bool on_server, const std::string& from, const std::string& to,
                    const Signature& expect);
  /// A synced name whose offline copy is not there and cannot come back
  /// while another holds its slot: its entry would read as a deletion made
  /// offline. Forgetting it deletes nothing.
  void forget(const std::string& rel) {
    if (!engine_.dry_run && state_.find(rel) != nullptr) engine_._forget(rel);
  }
  /// A path that outlives the step, for a step of the plan.
  std::string_view name_of(std::string name) {
    return pass_.slot_names_.emplace_back(std::move(name));
  }
  static std::string_view folder_of(std::string_view path) {
    return path.substr(0, path.find_last_of('/') + 1);  // npos + 1 is 0
  }

  Pass& pass_;
  SyncEngine& engine_;
  const SyncState& state_;
  const std::vector<Step>& plan_;
  std::vector<bool> drop_;                                    ///< by plan position: taken out
  std::vector<Step> added_;                                   ///< decided afresh
  std::vector<std::pair<std::string, std::string>> clashes_;  ///< left alone, kept
  /// Offline files that server files reach through a folder that the
  /// offline folder lists under another spelling, with those server files.
  std::map<std::string, std::vector<std::pair<std::string_view, int32_t>>> in_other_folder_;
  /// By folder and side: the new spelling of a folder renamed there.
  std::map<std::pair<std::string, bool>, std::optional<std::string>> new_spelling_;
  std::set<std::string> folders_renamed_;
};

void Pass::fold_slots() { SlotStep(*this).run(); }

size_t Pass::SlotStep::plan_index(std::string_view path) const {
  auto at = std::lower_bound(plan_.begin(), plan_.end(), path,
                             [](const Step& step, std::string_view p) { return step.path < p; });
  return at != plan_.end() && at->path == path ? static_cast<size_t>(at - plan_.begin())
                                               : plan_.size();
}

bool Pass::SlotStep::settled_now(int32_t offline, int32_t server) const {
  const int seconds = engine_.settle_seconds;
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
  if (engine_.dry_run) {
    engine_.notify("rename", to);
    ++pass_.changes_;
    return true;
  }
  try {
    pass_.changes_ += engine_._rename(on_server, from, to, expect);
    return true;
  } catch (const SystemError& error) {
    pass_.fail(plan_index(from), from, error);
  } catch (const FileChanged& change) {
    pass_.fail(plan_index(from), from, change);
  }
  return false;
}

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
    if (state_.entry_at(p) != nullptr && is_left_alone(state_.path_at(p)))
      entries.emplace_back(state_.path_at(p));
  for (const std::string& rel : entries) forget(rel);
}

std::vector<std::string> Pass::SlotStep::folder_clashes() {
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
  auto parent_and_leaf = [](std::string_view path) {
    const size_t slash = path.find_last_of('/') + 1;  // npos + 1 is 0
    return std::pair(path.substr(0, slash), path.substr(slash));
  };
  // Siblings whose names may share a slot with a folder's, by parent;
  // parents sort before their folders.
  std::map<std::pair<std::string_view, std::string>, std::vector<std::string>> alike;
  std::unordered_set<std::string_view> parents;
  for (std::string_view folder : folders) {
    auto [parent, leaf] = parent_and_leaf(folder);
    alike[{parent, slot_skeleton(leaf)}].emplace_back(leaf);
    parents.insert(parent);
  }
  std::unordered_set<std::string> files;  // the server files among them
  for (const UnionItem& item : pass_.server_sorted_->items()) {
    auto [parent, leaf] = parent_and_leaf(item.path);
    if (parents.count(parent) == 0) continue;  // no folder beside it
    auto group = alike.find({parent, slot_skeleton(leaf)});
    if (group == alike.end()) continue;
    group->second.emplace_back(leaf);
    files.emplace(item.path);
  }
  auto listed = [&](const std::string& path) {
    return files.count(path) != 0 ? pass_.offline_sorted_->index(path) >= 0
                                  : pass_.offline_sorted_->any_below(path);
  };
  auto synced = [&](const std::string& path) {
    if (files.count(path) != 0) return state_.find(path) != nullptr;
    for (size_t p = 0; p < pass_.positions_then_; ++p)
      if (state_.entry_at(p) != nullptr && below(state_.path_at(p), path)) return true;
    return false;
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
    if (!engine_.dry_run) slots = engine_.slot_probes_.same_slots(pass_.offline_root_.get(), names);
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
    if (drop_[i] || !state_.find(step.path)) continue;
    const bool on_server = step.server < 0;
    if ((step.offline < 0) == on_server) continue;  // present on one side only
    for (size_t slash = step.path.find('/'); slash != std::string_view::npos;
         slash = step.path.find('/', slash + 1)) {
      const std::string folder(step.path.substr(0, slash));
      std::optional<std::string> to;
      try {
        to = renamed_to(folder, on_server);
        if (to) rename_folder(folder, *to, on_server);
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

void Pass::SlotStep::rename_folder(const std::string& from, const std::string& to, bool on_server) {
  // `on_server`: renamed on the server, carried offline.
  if (!folders_renamed_.insert(from).second) return;
  if (!on_server) {
    // Carried to the server only into a free name, from the folder synced.
    Tree server = pass_.server_tree();
    std::optional<struct stat> old_st = server.status(from);
    if (!old_st || !S_ISDIR(old_st->st_mode) || server.status(to)) return;
  }
  std::vector<size_t> positions;
  for (size_t p = 0; p < pass_.positions_then_; ++p) {
    std::string_view path = state_.path_at(p);
    const StateEntry* entry = state_.entry_at(p);
    if (entry == nullptr) continue;
    if (below(path, to)) return;  // both spellings synced: which is which?
    if (!below(path, from)) continue;
    // The side that renamed the folder lists nothing under the old spelling.
    if ((on_server ? pass_.server_.at(p) : pass_.offline_.at(p)) >= 0) return;
    positions.push_back(p);
  }
  // A file below the old folder that the entries do not know: the folder
  // is not the one synced, or not it alone.
  for (const UnionItem& item : pass_.fresh_)
    if (below(item.path, from)) return;
  auto moved_path = [&](std::string_view path) {
    return std::string(to).append(path.substr(from.size()));
  };
  auto indices = [&](size_t p) {
    const std::string moved = moved_path(state_.path_at(p));
    return on_server ? std::pair{pass_.offline_.at(p), pass_.server_sorted_->index(moved)}
                     : std::pair{pass_.offline_sorted_->index(moved), pass_.server_.at(p)};
  };
  // A file gone from the renamed folder was deleted there, or renamed as
  // well, which only the spellings of its own name can tell; the next
  // pass lists both sides under the new spelling and tells it for each.
  bool whole = true;
  for (size_t p : positions) {
    const StateEntry& entry = *state_.entry_at(p);
    auto [o, s] = indices(p);
    if ((on_server ? s : o) < 0) whole = false;
    if (o >= 0 && s >= 0 && pass_.offline_[o].sig != entry.local &&
        pass_.server_[s].sig != entry.remote)
      return;  // changed on both sides
  }
  for (size_t i = 0; i < plan_.size(); ++i)
    if (below(plan_[i].path, from) || (!whole && below(plan_[i].path, to))) drop_[i] = true;
  for (size_t p : positions) drop_path(moved_path(state_.path_at(p)));
  if (engine_.dry_run) {
    engine_.notify("rename", to);
    ++pass_.changes_;
  } else {
    try {
      pass_.listed_folders_.clear();
      pass_.changes_ += engine_._rename_folder(!on_server, from, to);
    } catch (const SystemError& error) {
      pass_.fail(plan_index(state_.path_at(positions.front())), from, error);
      return;
    } catch (const FileChanged& change) {
      pass_.fail(plan_index(state_.path_at(positions.front())), from, change);
      return;
    }
  }
  for (size_t p : positions) {
    auto [o, s] = indices(p);
    std::string_view path = name_of(moved_path(state_.path_at(p)));
    if (on_server) {
      pass_.offline_changed(std::string(state_.path_at(p)), std::nullopt);
      if (o >= 0) pass_.offline_changed(std::string(path), pass_.offline_[o].sig);
    }
    if (!whole) continue;
    if (!settled_now(o, s)) {
      ++pass_.settling_;
      continue;
    }
    decide_again(path, o, s, engine_.dry_run ? state_.entry_at(p) : state_.find(path));
  }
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
  auto key = [](std::string_view path) {
    size_t slash = path.find_last_of('/') + 1;  // npos + 1 is 0
    return std::string(path.substr(0, slash)).append(slot_hint(path.substr(slash)));
  };
  std::unordered_map<std::string, std::vector<const UnionItem*>> arrivals;
  bool arrivals_made = false;
  for (size_t i = 0; i < plan_.size(); ++i) {
    const Step step = plan_[i];
    if (drop_[i] || step.offline < 0 || step.server >= 0) continue;
    if (!arrivals_made) {
      for (const UnionItem& item : pass_.fresh_)
        if (item.offline < 0 && item.server >= 0 && plan_index(item.path) == plan_.size())
          arrivals[key(item.path)].push_back(&item);
      arrivals_made = true;
    }
    auto found = arrivals.find(key(step.path));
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
      pass_.offline_changed(p_rel, q_sig);
      pass_.offline_changed(q, std::nullopt);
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
  if (folder_of(p) != folder_of(q)) {
    in_other_folder_[q].emplace_back(p, p_server);
    return;
  }
  if (p_entry != nullptr && q_entry == nullptr) {
    // Renamed offline, or saved under another spelling: the server file
    // takes the offline spelling and stays the same synced file.
    // Copied first: the rename moves the entry, which may move the others.
    const StateEntry moved = *p_entry;
    if (!carry_rename(true, p_rel, q, pass_.server_[p_server].sig)) return;
    decide_again(name_of(q), q_offline, p_server, engine_.dry_run ? &moved : state_.find(q));
  } else if (p_entry == nullptr) {
    // Renamed on the server (q was synced), or a new offline file in the
    // slot of a new server file: the offline file takes the server's
    // spelling; the table then compares a never synced pair.
    std::optional<StateEntry> moved;
    if (q_entry != nullptr) moved = *q_entry;
    if (!carry_rename(false, q, p_rel, q_sig)) return;
    decide_again(p, q_offline, p_server,
                 engine_.dry_run ? (moved ? &*moved : nullptr) : state_.find(p));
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
    const std::string_view leaf = std::string_view(q).substr(folder_of(q).size());
    auto rank = [&](std::string_view p) {
      return std::tuple(state_.find(p) == nullptr, p.substr(folder_of(p).size()) != leaf, p);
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
      if (!engine_.dry_run) {
        engine_.state_.erase(q);
        engine_.state_.set(p_rel, *entry);
      }
    }
    const int32_t q_offline = pass_.offline_sorted_->index(q);
    pass_.offline_changed(p_rel, pass_.offline_[q_offline].sig);
    pass_.offline_changed(q, std::nullopt);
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
