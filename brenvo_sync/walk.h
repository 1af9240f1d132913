// The walk under the scan: each directory of a tree listed once, each regular
// file's status read once. The scan keeps every path it meets; the sync pass
// keeps only what it needs of each file, so both walk the same way here.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"

namespace brenvo {
namespace walk_detail {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

enum class Kind { kDirectory, kFile, kOther };

/// The entry's kind from the listing, or from a status read relative to the
/// open directory when the listing does not say. Fills `st` for files only
/// when it had to read it.
inline Kind kind_of(DIR* dir, const dirent* entry, struct stat& st, bool& have_stat) {
  have_stat = false;
#ifdef _DIRENT_HAVE_D_TYPE
  if (entry->d_type == DT_DIR) return Kind::kDirectory;
  if (entry->d_type == DT_REG) return Kind::kFile;
  if (entry->d_type != DT_UNKNOWN) return Kind::kOther;
#endif
  // An entry gone by now, or unreadable, is neither a directory nor a file.
  if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
  have_stat = true;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  return Kind::kOther;
}

/// The listing of the directory open at `fd`, which it takes over; `path`
/// names the directory in errors.
inline Listing open_listing(int fd, const std::string& path) {
  if (fd < 0) throw_failed("openat", path);
  Listing listing(::fdopendir(fd));
  if (!listing) {
    int error = errno;
    ::close(fd);
    throw SystemError(error, path, {}, {}, "fdopendir");
  }
  return listing;
}

/// Reads the listing `dir` of the directory `path` (named in errors) as a
/// walk takes it: calls `on_directory(name)` for each directory whose name
/// is neither ignored, nor a temporary copy's, nor one of a storage
/// server's own folders, `on_temporary(name)` for each
/// temporary copy of the engine's own that is no directory, and
/// `on_file(name, st)` for each regular file whose name is not ignored,
/// with its status read without following a link. Throws SystemError for a
/// listing or a status that cannot be read, after the calls for the entries
/// before it.
template <class OnDirectory, class OnTemporary, class OnFile>
void read_listing(DIR* dir, const std::string& path, OnDirectory&& on_directory,
                  OnTemporary&& on_temporary, OnFile&& on_file) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw_failed("readdir", path);
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool temporary = is_temporary_copy(name);
    if (ignored(name) && !temporary) continue;
    struct stat st;
    bool have_stat;
    Kind kind = kind_of(dir, entry, st, have_stat);
    if (kind == Kind::kOther) continue;
    if (kind == Kind::kDirectory) {
      if (!temporary && !storage_server_folder(name)) on_directory(name);
      continue;
    }
    if (temporary) {
      on_temporary(name);
      continue;
    }
    if (!have_stat && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw_failed("fstatat", join(path, std::string(name)));
    // A file replaced by something else since the listing is no longer a file.
    if (S_ISREG(st.st_mode)) on_file(name, st);
  }
}

/// Most directories that a walk holds open besides its root, whatever the
/// depth of the tree.
inline constexpr size_t kHeldLevels = 32;

/// The directories from the root down to the one listed last. Each is opened
/// by its name in its parent, never by a path, so that depth is bounded only
/// by the file system; and each is held open while directories found in it
/// wait to be listed. Only the deepest kHeldLevels are held: going back up
/// above them, the walk opens its way down from the root again, which only a
/// tree that deep with directories left at many levels ever costs.
class Levels {
 public:
  Levels(int root_fd, const std::string& root) : root_fd_(root_fd), root_(root) {
    levels_.push_back({0, UniqueFd()});
  }

  /// The relative path of the directory listed last; "" for the root.
  const std::string& rel() const { return rel_; }
  size_t depth() const { return levels_.size() - 1; }
  std::string path() const { return rel_.empty() ? root_ : join(root_, rel_); }

  /// A listing of the root of its own, which leaves the caller's descriptor as it was.
  Listing open_root() {
    return open_listing(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  /// Goes back up to the directory at `depth` and down into its directory
  /// `name`, and lists that.
  /// When that fails, rel() names `name`'s folder all the same.
  Listing enter(size_t depth, const std::string& name) {
    levels_.resize(depth + 1);
    rel_.resize(levels_.back().rel_size);
    if (!rel_.empty()) rel_.push_back('/');
    rel_.append(name);
    levels_.push_back({rel_.size(), UniqueFd()});
    int parent = fd_at(depth);
    // Never through a link: one that replaced the directory since its
    // listing could lead out of the tree.
    return open_listing(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  /// Holds the directory listed last open, for the directories found in it.
  void hold(DIR* listed) {
    levels_.back().fd.reset(::fcntl(::dirfd(listed), F_DUPFD_CLOEXEC, 0));
    if (!levels_.back().fd) throw_failed("fcntl", path());
    if (first_held_ > depth()) first_held_ = depth();
    while (depth() + 1 - first_held_ > kHeldLevels) levels_[first_held_++].fd.reset();
  }

 private:
  struct Level {
    size_t rel_size;  ///< the length of its relative path
    UniqueFd fd;      ///< open while held
  };

  Listing open_listing(int fd) { return walk_detail::open_listing(fd, path()); }

  /// The descriptor of the directory at `depth`, opened again from the root
  /// when it is no longer held; the deepest levels opened on the way are held.
  int fd_at(size_t depth) {
    if (depth == 0) return root_fd_;
    if (levels_[depth].fd) return levels_[depth].fd.get();
    first_held_ = depth >= kHeldLevels ? depth + 1 - kHeldLevels : 1;
    int at = root_fd_;
    UniqueFd passed;  // a level above the held ones, needed only to go on down
    for (size_t level = 1; level <= depth; ++level) {
      size_t start = levels_[level - 1].rel_size + (level > 1 ? 1 : 0);
      std::string name = rel_.substr(start, levels_[level].rel_size - start);
      UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) throw_failed("openat", join(root_, rel_.substr(0, levels_[level].rel_size)));
      at = fd.get();
      (level >= first_held_ ? levels_[level].fd : passed) = std::move(fd);
    }
    return at;
  }

  int root_fd_;
  const std::string& root_;
  std::vector<Level> levels_;
  std::string rel_;
  /// The shallowest level that may be held; the levels above it are not.
  size_t first_held_ = 1;
};

}  // namespace walk_detail

/// What a walk calls for each folder listed when its caller asks nothing.
struct IgnoreFolder {
  void operator()(std::string_view) const {}
};

/// Whether a folder that could not be listed for `error` may be left out
/// alone: any error but the drive's trouble, which may be the whole
/// drive's, and a stale handle, which a listing made again may not meet.
inline bool leaves_out_alone(const SystemError& error) {
  return !drive_trouble(error.error_number()) && error.error_number() != ESTALE;
}

/// What a walk calls for a folder that it could not list when its caller
/// asks nothing: the walk ends there.
struct ThrowUnlisted {
  [[noreturn]] void operator()(std::string_view, const SystemError& error) const { throw error; }
};

/// Walks the tree below the open directory `root_fd`, named `root` in errors,
/// in the scan's order. Calls `on_file(rel, st)` for every regular file whose
/// path has no ignored component, with its status read without following a
/// link, `on_temporary(rel)` for every temporary copy of the engine's own
/// met on the way, and `on_folder(rel)` for each folder ("" the root) once
/// its listing was read whole, after its files; `rel` is valid during the
/// call only. A folder below the root that cannot be opened or listed, or
/// one of whose files' status cannot be read, goes to
/// `on_unlisted(rel, error)`: that throws to end the walk, or returns to
/// leave the folder and all below it unwalked, its files handed out before
/// the failure being its caller's to drop. Throws SystemError when the root
/// cannot be listed. Holds at most walk_detail::kHeldLevels + 2 descriptors
/// besides `root_fd`.
template <class OnFile, class OnTemporary, class OnFolder = IgnoreFolder,
          class OnUnlisted = ThrowUnlisted>
void walk_tree(int root_fd, const std::string& root, OnFile&& on_file, OnTemporary&& on_temporary,
               OnFolder&& on_folder = OnFolder(), OnUnlisted&& on_unlisted = OnUnlisted()) {
  // The directories found and not listed yet: the depth of the directory
  // they were found in, and their name there.
  struct Waiting {
    size_t parent;
    std::string name;
  };
  std::vector<Waiting> stack;
  walk_detail::Levels levels(root_fd, root);
  walk_detail::Listing dir = levels.open_root();
  std::string rel;
  for (;;) {
    const std::string& dir_rel = levels.rel();
    const size_t depth = levels.depth();
    const size_t waiting_before = stack.size();
    auto rel_of = [&](std::string_view name) {
      rel.assign(dir_rel);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      return std::string_view(rel);
    };
    bool listed = true;
    try {
      walk_detail::read_listing(
          dir.get(), levels.path(),
          [&](std::string_view name) {
            stack.push_back({depth, std::string(name)});
          },
          [&](std::string_view name) { on_temporary(rel_of(name)); },
          [&](std::string_view name, const struct stat& st) { on_file(rel_of(name), st); });
    } catch (const SystemError& error) {
      if (depth == 0) throw;
      // What it held is not known whole: nothing below it is walked.
      stack.resize(waiting_before);
      listed = false;
      on_unlisted(std::string_view(dir_rel), error);
    }
    if (listed) {
      on_folder(std::string_view(dir_rel));
      if (stack.size() > waiting_before) levels.hold(dir.get());
    }
    dir.reset();
    while (!dir) {
      if (stack.empty()) return;
      Waiting next = std::move(stack.back());
      stack.pop_back();
      try {
        dir = levels.enter(next.parent, next.name);
      } catch (const SystemError& error) {
        on_unlisted(std::string_view(levels.rel()), error);
      }
    }
  }
}

}  // namespace brenvo
