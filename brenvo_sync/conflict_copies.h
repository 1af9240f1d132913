// Finding the conflict copies that are still in a folder, by their names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

/// True when `name`, one file name, has the shape that `conflict_name` gives:
/// "{stem} (offline edit {YYYY-MM-DD HH.MM.SS})" or, for a second copy within
/// one second, "… {stamp} {number})", then the suffix, which holds no dot
/// but its first character.
bool is_conflict_copy_name(std::string_view name);

struct ConflictCopies {
  std::vector<std::string> paths;  ///< relative paths, sorted
  bool complete = true;            ///< false when the walk stopped at its bound
};

/// The regular files below `root` whose names are those of conflict copies.
/// Walks at most `max_entries` entries of the tree, so that a huge folder
/// costs a bounded time; follows no link and skips what the scan skips.
/// A folder that cannot be read is left out; the root too.
ConflictCopies find_conflict_copies(const std::string& root, size_t max_entries);

}  // namespace brenvo
