// The server tree as a watching sync last saw it, kept between its passes
// and patched where the server changed. Not part of the engine's interface.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/pass_listing.h"
#include "brenvo_sync/sync_state.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// What a pass must read of the server before it plans over the kept view
/// of it: the folders to list again, each alone, and the paths whose status
/// to read afresh.
struct ServerPatch {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  bool empty() const { return folders.empty() && files.empty(); }
};

/// The server's folders and regular files as the last whole listing found
/// them, and as the folder listings and status reads since then changed
/// them. A view may be behind the server; a pass confirms every difference
/// it would act on with a fresh read (Pass::confirm_view), so the view only
/// decides where to look.
class ServerView {
 public:
  /// Whether a whole listing has filled the view since it was last cleared.
  bool known() const { return known_; }
  /// Forgets everything: the next pass lists the server whole.
  void clear();
  /// Takes a whole listing: `listing`'s files, the paths of the known ones
  /// at their state positions below `positions`, its `folders`, and the
  /// folders it left out.
  void take(const PassListing& listing, const SyncState& state, size_t positions,
            const std::vector<std::string>& folders);

  /// What list_folders() listed.
  struct Listed {
    /// The folders listed, those walked below them included, with the
    /// temporary copies of the engine's own met in them.
    std::vector<std::string> folders;
    std::vector<std::string> temporaries;
  };
  /// Lists each of `folders` alone below `server` and puts its files in the
  /// view instead of those kept: a subfolder that went goes with all below
  /// it, a new one is walked whole, a folder gone or no folder goes. For a
  /// folder that the view does not hold, the nearest one above it is listed.
  /// Throws SystemError as a walk would, with the view then unknown.
  Listed list_folders(const Tree& server, const std::vector<std::string>& folders);
  /// Puts `rel` as a status read found it: a regular file with its
  /// signature, or nothing (no value, or something else than a file). The
  /// folder must be in the view; a file of an unknown folder is left to the
  /// listing of the folder, which the caller asks for. A name that a
  /// listing leaves out (ignored, or a temporary copy's) is left out.
  void set_file(std::string_view rel, const std::optional<struct stat>& st);

  const PassListing::File* find(std::string_view rel) const;
  bool has_folder(std::string_view rel) const { return folders_.count(rel) != 0; }
  /// The nearest folder of the view above `rel`.
  std::string known_folder_of(std::string_view rel) const;
  /// Calls `visit(rel, file)` for every file, in path order by folder.
  void for_each(const std::function<void(std::string_view, const PassListing::File&)>& visit) const;
  /// A pass's listing of the view.
  PassListing listing(const SyncState& state) const;
  std::vector<std::string> folders() const;
  size_t files() const { return files_; }

 private:
  struct Folder {
    std::map<std::string, PassListing::File, std::less<>> files;
  };
  /// Drops `folder` and everything below it.
  void drop_tree(std::string_view folder);
  /// Adds the file `rel` of a walk, its folder made when new.
  void add_walked(std::string_view rel, const struct stat& st);

  bool known_ = false;
  /// The folders that the whole listing left out, which a pass over the
  /// view holds back as that listing did: their files are not in the view,
  /// and must not be taken for deleted. A patch that walks one anew, now
  /// readable, takes it out.
  std::vector<PassListing::Unlisted> unlisted_;
  /// By path, "" the root: a folder's subfolders follow it, after its own
  /// entries with a lesser name.
  std::map<std::string, Folder, std::less<>> folders_;
  size_t files_ = 0;
};

}  // namespace brenvo
