#include "brenvo_sync/scan.h"

#include <sys/stat.h>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/walk.h"

namespace brenvo {
namespace {

constexpr std::array<std::string_view, 4> kIgnoredPrefixes = {"._", TMP_PREFIX, "~$", ".~lock"};
constexpr std::array<std::string_view, 4> kIgnoredSuffixes = {".swp", ".tmp", ".crdownload",
                                                              ".part"};

}  // namespace

bool ignored(std::string_view name) {
  for (std::string_view exact : IGNORED_NAMES)
    if (name == exact) return true;
  for (std::string_view prefix : kIgnoredPrefixes)
    if (name.starts_with(prefix)) return true;
  for (std::string_view suffix : kIgnoredSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

Signature signature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return signature_of(st);
}

ScanResult scan(const std::string& root) {
  ScanResult result;
  walk_tree(
      root,
      [&](std::string_view rel, const struct stat& st) {
        result.add(rel, signature_of(st), atime_ns(st));
      },
      [&](std::string_view rel) { result.add_temporary(std::string(rel)); });
  return result;
}

}  // namespace brenvo
