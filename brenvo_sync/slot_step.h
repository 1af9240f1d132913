// The slot step of a pass: see Pass::SlotStep. Shared by the files that
// carry it out; not part of the engine's interface.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brenvo_sync/pass.h"

namespace brenvo {

/// Names are one slot offline when the offline folder says so. The step
/// takes the plan's steps that meet a slot held under another spelling out
/// of the plan, plans the renames that explain them, decides the names
/// afresh as those renames leave them, and puts the new steps in; it runs
/// once, before execute, and changes nothing but the plan. A file that the
/// offline listing holds under the name itself never asks.
class Pass::SlotStep {
 public:
  explicit SlotStep(Pass& pass)
      : pass_(pass),
        options_(pass.options_),
        state_(pass.store_.state),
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
  /// The server's folders and the server names beside them that may share
  /// a slot with one, grouped by parent and slot_skeleton; parents sort
  /// before their folders. `files`: the server files among them.
  struct SlotGroups {
    std::map<std::pair<std::string_view, std::string>, std::vector<std::string>> alike;
    std::unordered_set<std::string> files;
  };
  SlotGroups server_slot_groups() const;
  /// A folder renamed by its spelling alone on one side is renamed on the
  /// other, when the entries below it tell the whole story.
  void carry_folder_renames();
  /// The new spelling of `folder`, renamed on the server (`on_server`) or
  /// offline.
  std::optional<std::string> renamed_to(const std::string& folder, bool on_server);
  /// The name of the offline file `offline_name` once the folder renames
  /// planned offline are done; no value when none moves it.
  std::optional<std::string> after_folder_renames(std::string_view offline_name) const;
  /// Plans the folder `from`, renamed to `to` on the server
  /// (`renamed_on_server`) or offline, to be renamed so on the other side.
  void carry_folder_rename(const std::string& from, const std::string& to, bool renamed_on_server);
  /// The state positions of the entries below `from`, which the side
  /// (`renamed_on_server`, else offline) renamed to `to`; no value when the
  /// entries do not tell the whole story of the folder.
  std::optional<std::vector<size_t>> synced_below(const std::string& from, const std::string& to,
                                                  bool renamed_on_server) const;
  /// Steps that would pull into a slot that seems empty, or trash a server
  /// file because its slot seems empty, ask who holds the slot.
  void resolve_empty_slots();
  /// A file renamed on the server to a name that the pass would not pull.
  void resolve_server_renames();
  /// `server_name`, a server file, and `offline_name`, the offline file in
  /// its slot under another spelling.
  void resolve(std::string_view server_name, int32_t server_index, Action planned,
               const std::string& offline_name);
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
  /// slot, that name is decided afresh from both listings; `after_rename`:
  /// as a rename of the plan leaves it.
  void decide_again(std::string_view path, int32_t offline, int32_t server, const StateEntry* entry,
                    bool after_rename = false);
  /// Plans a step `action` from `from` to `to`, one of the renames.
  void plan_rename(Action action, std::string_view from, std::string_view to, int32_t offline = -1,
                   int32_t server = -1);
  /// A synced name whose offline copy is not there and cannot come back
  /// while another holds its slot: its entry would read as a deletion made
  /// offline. Forgetting it deletes nothing.
  void forget(const std::string& rel);
  /// The entry of `path`, or of the synced file at state position
  /// `position`, as the steps planned so far leave it.
  const StateEntry* entry(std::string_view path) const;
  const StateEntry* entry_at(size_t position) const {
    const StateEntry* entry = state_.entry_at(position);
    return entry != nullptr && forgotten_.count(state_.path_at(position)) == 0 ? entry : nullptr;
  }
  /// Notes that a planned rename moves the entry of `from` to `to`.
  void move_entry(std::string_view from, std::string_view to);
  /// A path that outlives the step, for a step of the plan.
  std::string_view name_of(std::string name) {
    return pass_.slot_names_.emplace_back(std::move(name));
  }

  Pass& pass_;
  const SyncOptions& options_;
  const SyncState& state_;
  const std::vector<Step>& plan_;
  std::vector<bool> drop_;   ///< by plan position: taken out
  std::vector<Step> added_;  ///< decided afresh
  uint32_t planned_ = 0;     ///< the renames, entry moves and forgettings planned
  std::vector<std::pair<std::string, std::string>> clashes_;  ///< left alone, kept
  /// Offline files that server files reach through a folder that the
  /// offline folder lists under another spelling, with those server files.
  std::map<std::string, std::vector<std::pair<std::string_view, int32_t>>> in_other_folder_;
  /// By folder and side: the new spelling of a folder renamed there.
  std::map<std::pair<std::string, bool>, std::optional<std::string>> new_spelling_;
  std::set<std::string> folders_renamed_;
  /// The folders that the planned steps rename offline, with their new names.
  std::map<std::string, std::string> renamed_offline_;
  /// The entries that the planned steps forget, or move away, and those
  /// that they move in.
  std::set<std::string, std::less<>> forgotten_;
  std::map<std::string, StateEntry, std::less<>> moved_in_;
};

}  // namespace brenvo
