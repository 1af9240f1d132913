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
};

/// Creates `root` (which must not exist) holding `shape.files` regular files.
/// Every file is dated a day or two in the past, access time included, so
/// that it is settled and recent for the engine. Throws SystemError.
void make_tree(const std::string& root, const TreeShape& shape);

}  // namespace brenvo::bench
