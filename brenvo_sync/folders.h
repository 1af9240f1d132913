// Where the engine's two folders and its state file lie, and the test that
// the two folders are apart.
#pragma once

#include <string>

namespace brenvo {

/// `path` as an absolute path through no link, "." or "..". Components that
/// do not exist yet are kept as given, below the real path of the deepest
/// one that does.
std::string resolved_path(const std::string& path);

/// Throws SyncRefused, with a message that names both folders as given,
/// when the server folder and the offline folder are one folder (by real
/// path or by device and inode) or one lies inside the other. Such a pair
/// would evict every file of the one folder, or copy a tree into itself
/// one level deeper at every pass.
void check_folders_apart(const std::string& remote_root, const std::string& cache_dir);

/// The folder that keeps the state of BrenvoDrive for the user whose home
/// is `home`: "~/Library/Application Support/BrenvoDrive" on macOS; on other
/// systems "$XDG_STATE_HOME/BrenvoDrive" when `xdg_state_home` is an absolute
/// path, else "~/.local/state/BrenvoDrive".
std::string default_state_dir(const std::string& home, const char* xdg_state_home);

/// The state file of the command's sync of one pair of folders, in
/// `state_dir`/brenvo-sync: named after both folders, and the same for both
/// orders of the pair, so that a swapped pair meets the record of the pair.
std::string pair_state_file(const std::string& state_dir, const std::string& remote_root,
                            const std::string& cache_dir);

}  // namespace brenvo
