// Reaching files below a tree root without following a link below the root,
// so that no action can create, replace or remove anything outside its tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "brenvo_sync/fs.h"

namespace brenvo {

/// One of the two trees of the engine. Every access starts at the root (the
/// root itself may be a link) and walks down with O_NOFOLLOW.
class Tree {
 public:
  /// With `device`, every opening of the root checks that the root still is
  /// on that device and refuses the pass when it is not: the drive was
  /// unmounted or replaced under a running pass. `held_root`, when not -1, is
  /// a descriptor of the root, opened and checked by the caller, who keeps
  /// it open for as long as this tree is used; accesses start there instead
  /// of opening the root again.
  explicit Tree(std::string root, std::optional<dev_t> device = std::nullopt, int held_root = -1)
      : root_(std::move(root)), device_(device), held_root_(held_root) {}

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return join(root_, rel); }

  /// The directory holding `rel`, and the last component of `rel`.
  struct Parent {
    UniqueFd fd;  ///< invalid when a directory on the way is missing
    std::string leaf;
  };

  /// Opens the root directory afresh; throws SyncRefused when its device changed.
  UniqueFd open_root() const;
  /// Opens the parent directory of `rel`, creating missing directories when
  /// `create`. Throws SystemError, with a clear description when a component
  /// on the way is a symbolic link or not a directory.
  Parent open_parent(std::string_view rel, bool create) const;
  /// The status of `rel` without following a link at its end; no value when
  /// nothing is there.
  std::optional<struct stat> status(std::string_view rel) const;
  /// The same, read from the server around a network client's cache
  /// (fresh_stat_at): for what decides that nothing changed.
  std::optional<struct stat> fresh_status(std::string_view rel) const;
  /// Throws SyncRefused when the root's path no longer leads to its device.
  /// A tree without a device to keep to has nothing to check.
  void check_device() const {
    if (device_) open_root();
  }

 private:
  std::string root_;
  std::optional<dev_t> device_;
  int held_root_;
};

/// The errors a pass reports on a path's line; each carries its own words.
[[noreturn]] void throw_changed(const std::string& path);
[[noreturn]] void throw_not_regular(const std::string& path);

/// Opens `leaf` in `dir` for reading, never through a link, and reads its status.
UniqueFd open_regular(const Tree& tree, const Tree::Parent& parent, std::string_view rel,
                      struct stat& st);

}  // namespace brenvo
