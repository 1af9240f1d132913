// Settling a conflict: of a file and its conflict copy, the user keeps one
// or both. Done on the server, where every computer's next pass finds it as
// any other change; the version not kept goes to the server trash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/signature.h"

namespace brenvo {

/// The path of the file whose conflict copy is `copy_rel`: its name without
/// the mark that conflict_name gives. None for a name without one.
std::optional<std::string> conflict_original(std::string_view copy_rel);

/// A file and its conflict copy, as the server holds them now.
struct StandingConflict {
  std::string file;
  std::string copy;
  /// Each side's version on the server; none while it is not there (not
  /// synced yet, or gone), when the conflict cannot be settled.
  std::optional<Signature> file_version;
  std::optional<Signature> copy_version;
  bool on_server() const { return file_version && copy_version; }
};

/// The conflicts of the conflict copies `copies` (relative paths, as
/// find_conflict_copies gives them) whose file stands beside them, with
/// both versions read from the server below `server_root`.
std::vector<StandingConflict> standing_conflicts(const std::string& server_root,
                                                 const std::vector<std::string>& copies);

enum class KeepVersion {
  kFile,  ///< the file at its name; the conflict copy goes to the trash
  kCopy,  ///< the conflict copy, which takes the file's name; the file goes to the trash
  kBoth,  ///< both; the copy takes a plain name beside the file, "report 2.txt"
};

/// Settles `conflict` on the server below `server_root` as `keep` says.
/// Each version must still be the one in `conflict`, or nothing is done and
/// FileChanged is thrown; a version not kept goes to the server trash,
/// never erased, and nothing is put where another file stands. Returns the
/// path of the version kept (of the copy, for kBoth). Throws SystemError.
std::string settle_conflict(const std::string& server_root, const StandingConflict& conflict,
                            KeepVersion keep);

}  // namespace brenvo
