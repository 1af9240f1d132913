#include "brenvo_sync/kept_folders.h"

#include <fstream>

#include "brenvo_base/paths.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

/// Whether `rel` can stand in the list, which holds one folder a line.
bool listable(std::string_view rel) {
  return plain_relative(rel) && rel.find('\n') == std::string_view::npos;
}

}  // namespace

std::string kept_folders_file(const std::string& state_file) {
  return state_file + ".keep-offline";
}

std::vector<std::string> load_kept_folders(const std::string& path) {
  std::vector<std::string> folders;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    if (plain_relative(line)) folders.push_back(line);
  return folders;
}

void save_kept_folders(const std::string& path, const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) text += folder + "\n";
  write_file_atomic(path, path + ".tmp", text);
}

std::optional<std::string> kept_folder_rel(const std::string& path, const std::string& cache_dir,
                                           const std::string& remote_root) {
  std::string rel = path;
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  if (!rel.empty() && rel.front() == '/') {
    // The path as given first: resolving a path on the drive asks the drive,
    // which may not answer.
    for (const std::string& root : {cache_dir, remote_root})
      if (below(rel, root) && listable(rel.substr(root.size() + 1)))
        return rel.substr(root.size() + 1);
    // The picker hands back real paths: the roots are compared as real
    // paths too, since either may lie behind a link.
    std::string real = resolved_path(rel);
    std::optional<std::string> inside;
    for (const std::string& root : {cache_dir, remote_root}) {
      std::string base = resolved_path(root);
      if (below(real, base)) inside = real.substr(base.size() + 1);
    }
    if (!inside) return std::nullopt;
    rel = *inside;
  }
  if (!listable(rel)) return std::nullopt;
  return rel;
}

bool kept_offline(std::string_view rel, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    if (below(rel, folder)) return true;
  return false;
}

}  // namespace brenvo
