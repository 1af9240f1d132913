// The folders that the user keeps offline whatever their files' last use:
// their list beside the state file, and the test of a path against them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

/// The file beside `state_file` that lists the folders kept offline.
std::string kept_folders_file(const std::string& state_file);

/// The folders that `path` lists, one relative path a line; none when the
/// file is missing or unreadable. Lines that name no folder below the roots
/// (empty, absolute, or with a "." or ".." component) are left out.
std::vector<std::string> load_kept_folders(const std::string& path);

/// Writes the list through a temporary file and a rename. Throws SystemError.
void save_kept_folders(const std::string& path, const std::vector<std::string>& folders);

/// The relative path of the folder that `path` names inside `cache_dir` or
/// inside `remote_root`, or a relative `path` as it is; none when an absolute
/// `path` lies in neither, names a root itself, or the result could not
/// stand on one line of the list.
std::optional<std::string> kept_folder_rel(const std::string& path, const std::string& cache_dir,
                                           const std::string& remote_root);

/// Whether the file `rel` lies below one of `folders`.
bool kept_offline(std::string_view rel, const std::vector<std::string>& folders);

}  // namespace brenvo
