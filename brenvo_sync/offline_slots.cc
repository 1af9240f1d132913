// The questions a pass asks an offline folder that takes some names for
// one: who holds a slot, under which spelling a folder is listed, and the
// clashes it reports.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/pass.h"

namespace brenvo {

std::optional<std::string> Pass::slot_holder(std::string_view rel) {
  std::optional<std::string> dir = listed_parent(rel);
  if (!dir) return std::nullopt;
  const std::string leaf(leaf_of(rel));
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
  const std::string_view folder = folder_part(rel);
  if (folder.empty()) return std::string();
  std::optional<std::string> listed = listed_folder(folder.substr(0, folder.size() - 1));
  if (listed) listed->append("/");
  return listed;
}

std::optional<std::string> Pass::listed_folder(std::string_view folder) {
  // Only folders found are remembered: a pull may make one later in the pass.
  if (auto known = listed_folders_.find(folder); known != listed_folders_.end())
    return known->second;
  std::optional<std::string> dir = listed_parent(folder);
  if (!dir) return std::nullopt;
  const std::string leaf(leaf_of(folder));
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
  std::string message = clash_message(leaf_of(pair.first), leaf_of(pair.second));
  auto at =
      std::lower_bound(plan_.begin(), plan_.end(), left,
                       [](const Step& step, const std::string& path) { return step.path < path; });
  failures_.emplace_back(static_cast<size_t>(at - plan_.begin()),
                         PathFailure{left, std::move(message), {}, "server", left, false});
}

}  // namespace brenvo
