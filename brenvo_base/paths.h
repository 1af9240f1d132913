// Paths and folders.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brenvo {

/// The user's home folder: HOME when it is set and not empty, otherwise the
/// home folder of the account the program runs as, and "/" when neither is
/// known.
std::string home_dir();

/// The folder that holds `path`: "/" for a name right below the root, "."
/// for a name without a slash.
std::string parent_of(const std::string& path);

/// The device of `path` when it is a mount point: a folder (never reached
/// through a link) on another device than its parent, or the root.
std::optional<dev_t> mount_point_device(const std::string& path);

/// True when `path` is a mount point, as `mount_point_device` tells.
bool is_mount_point(const std::string& path);

}  // namespace brenvo
