// Trees for the benchmark: folders about four deep, about fifty files each,
// names of ten to twenty characters, contents that do not compress.
#pragma once

#include <cstdint>
#include <string>

namespace brenvo::bench {

struct TreeShape {
  int64_t files = 0;
  int64_t min_bytes = 0;
  int64_t max_bytes = 0;
  uint64_t seed = 1;
  /// Files used lately, spread over the tree and used (their access time)
  /// within the last 30 days, the newest an hour back, a quarter of them
  /// changed then and the others a month to a year before; the others are
  /// dated two months to two years back, and each folder has the time of
  /// its newest file, as its making left it. 0: every file is dated a day
  /// or two back, and the folders keep the time they were made.
  int64_t recent = 0;
};

/// Creates `root` (which must not exist) holding `shape.files` regular files,
/// dated as `shape.recent` says, access time included, so that every file is
/// settled for the engine. Throws SystemError.
void make_tree(const std::string& root, const TreeShape& shape);

}  // namespace brenvo::bench
