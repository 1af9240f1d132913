// The server trash: listing it a folder at a time, putting a file back
// without replacing anything, and emptying it on the user's word.
#include "brenvo_sync/server_trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "brenvo_sync/error.h"
#include "brenvo_sync/file_actions.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/tree.h"

namespace brenvo {
namespace {

/// The names in the folder `rel` below the folder open at `at`, with their
/// status; none when it cannot be read.
std::vector<std::pair<std::string, struct stat>> entries_of(int at, const std::string& rel) {
  std::vector<std::pair<std::string, struct stat>> entries;
  int fd = rel.empty() ? ::fcntl(at, F_DUPFD_CLOEXEC, 0)
                       : ::openat(at, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      entries.emplace_back(name, st);
  }
  ::closedir(dir);
  return entries;
}

/// The name that a file of the trash had: a restore cut off between taking
/// the file and putting it back leaves it under a name of its own.
std::string original_name(const std::string& name) {
  std::optional<CopyWriter> writer = copy_writer(name);
  return writer && writer->swapping ? writer->name : name;
}

/// Whether `path` is a relative path of plain names: no empty, "." or ".."
/// component, which would reach outside the place it is joined to.
bool plain_trash_path(std::string_view path) {
  if (path.empty()) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

/// Removes the folders of the trash's `item` that it left empty, from the
/// one that held it up to its stamp folder.
void prune_trash(int trash_fd, std::string item) {
  for (size_t slash; (slash = item.find_last_of('/')) != std::string::npos;) {
    item.resize(slash);
    if (::unlinkat(trash_fd, item.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

UniqueFd open_trash(const std::string& server_root) {
  UniqueFd root(::open(server_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw_failed("open", server_root);
  std::string trash(TRASH_DIR);
  UniqueFd fd(::openat(root.get(), trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno != ENOENT) throw_failed("open", join(server_root, trash));
  return fd;
}

}  // namespace

int put_where_free(int from_dir, const char* from, int to_dir, const char* to) {
  if (rename_exclusive(from_dir, from, to_dir, to) == 0) return 0;
  if (errno != ENOTSUP) return -1;
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

std::optional<int64_t> trash_stamp_ns(std::string_view stamp) {
  if (stamp.size() != 19) return std::nullopt;
  std::string text(stamp);
  std::tm local{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H.%M.%S", &local);
  if (end == nullptr || *end != '\0') return std::nullopt;
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(seconds) * 1'000'000'000;
}

TrashSummary list_trash(const std::string& server_root,
                        const std::function<bool(std::vector<TrashItem>&&)>& batch,
                        size_t batch_size, const std::atomic<bool>* stop) {
  TrashSummary summary;
  UniqueFd trash = open_trash(server_root);
  if (!trash) return summary;
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  std::vector<std::pair<std::string, struct stat>> stamps = entries_of(trash.get(), "");
  // Stamps sort as their times do: the newest come first, and folders that
  // name no time after them, so that a listing reads newest first as it comes.
  std::sort(stamps.begin(), stamps.end(), [](const auto& a, const auto& b) {
    bool a_stamped = trash_stamp_ns(a.first).has_value();
    bool b_stamped = trash_stamp_ns(b.first).has_value();
    return a_stamped != b_stamped ? a_stamped : a.first > b.first;
  });
  std::vector<TrashItem> items;
  for (const auto& [stamp, stamp_st] : stamps) {
    if (!S_ISDIR(stamp_st.st_mode)) continue;
    std::optional<int64_t> stamped = trash_stamp_ns(stamp);
    // Folders still to read: a wide tree holds no descriptor for each.
    std::vector<std::string> pending = {stamp};
    while (!pending.empty()) {
      if (stopped()) return summary;
      std::string folder = std::move(pending.back());
      pending.pop_back();
      for (auto& [name, st] : entries_of(trash.get(), folder)) {
        std::string rel = folder + "/" + name;
        if (S_ISDIR(st.st_mode)) {
          pending.push_back(std::move(rel));
          continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        std::string shown = original_name(name);
        // A copy that a pass was writing when it moved here is no file of the user's.
        if (shown == name && is_temporary_copy(name)) continue;
        std::string path = rel.substr(stamp.size() + 1, folder.size() - stamp.size()) + shown;
        items.push_back({std::move(rel), std::move(path), stamped.value_or(ctime_ns(st)),
                         static_cast<int64_t>(st.st_size)});
        summary.files += 1;
        summary.bytes += st.st_size;
        if (items.size() >= batch_size) {
          if (!batch(std::exchange(items, {}))) return summary;
        }
      }
    }
  }
  if (!items.empty() && !stopped()) batch(std::move(items));
  return summary;
}

Restored restore_from_trash(const std::string& server_root, const std::string& item) {
  const size_t slash = item.find('/');
  if (!plain_trash_path(item) || slash == std::string::npos)
    throw SystemError(EINVAL, join(join(server_root, TRASH_DIR), item), {},
                      "Not a file of the trash", "restore");
  Tree server(server_root);
  const std::string trash_rel = join(TRASH_DIR, item);
  Tree::Parent from = server.open_parent(trash_rel, false);
  if (!from.fd) throw SystemError(ENOENT, server.path(trash_rel), {}, {}, "open");
  std::string path = item.substr(slash + 1);
  path.replace(path.size() - from.leaf.size(), from.leaf.size(), original_name(from.leaf));
  // Taken out of others' reach first, under a name of this restore's own:
  // of two restores of one file, only one finds it, and a second name that
  // a drive without exclusive renames leaves is this restore's, not a file
  // another computer sees as the one to restore.
  const std::string claim = swap_name(leaf_of(path), new_writer_mark());
  if (::renameat(from.fd.get(), from.leaf.c_str(), from.fd.get(), claim.c_str()) != 0)
    throw_failed("rename", server.path(trash_rel),
                 server.path(join(folder_part(trash_rel), claim)));
  auto give_back = [&] {
    put_where_free(from.fd.get(), claim.c_str(), from.fd.get(), from.leaf.c_str());
  };
  Restored restored{path};
  try {
    Tree::Parent to = server.open_parent(path, true);
    const std::string leaf(leaf_of(path));
    const std::string stamp = time_stamp();
    for (int number = 0; number < 100; ++number) {
      std::string name = number == 0 ? leaf : stamped_conflict_name(leaf, stamp, number);
      if (put_where_free(from.fd.get(), claim.c_str(), to.fd.get(), name.c_str()) == 0) {
        restored.path = std::string(folder_part(path)) + name;
        restored.beside = number != 0;
        break;
      }
      if (errno != EEXIST || number == 99)
        throw_failed("rename", server.path(trash_rel), server.path(path));
    }
  } catch (...) {
    give_back();
    throw;
  }
  UniqueFd trash = open_trash(server_root);
  if (trash) prune_trash(trash.get(), item);
  return restored;
}

std::optional<std::string> find_trash_item(const std::string& server_root, std::string_view path) {
  std::string_view prefix = TRASH_DIR;
  if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')
    path.remove_prefix(prefix.size() + 1);
  const std::string wanted(path);
  if (plain_trash_path(wanted) && wanted.find('/') != std::string::npos) {
    struct stat st;
    std::string full = join(join(server_root, TRASH_DIR), wanted);
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return wanted;
  }
  std::optional<TrashItem> newest;
  list_trash(server_root, [&](std::vector<TrashItem>&& items) {
    for (TrashItem& item : items)
      if (item.path == wanted && (!newest || item.deleted_ns > newest->deleted_ns))
        newest = std::move(item);
    return true;
  });
  if (!newest) return std::nullopt;
  return newest->item;
}

TrashSummary empty_trash_before(const std::string& server_root, int64_t cutoff_ns) {
  std::vector<TrashItem> old;
  list_trash(server_root, [&](std::vector<TrashItem>&& items) {
    for (TrashItem& item : items)
      if (item.deleted_ns < cutoff_ns) old.push_back(std::move(item));
    return true;
  });
  TrashSummary removed;
  UniqueFd trash = open_trash(server_root);
  if (!trash) return removed;
  std::exception_ptr first_failure;
  for (const TrashItem& item : old) {
    if (::unlinkat(trash.get(), item.item.c_str(), 0) != 0) {
      if (errno != ENOENT && !first_failure) {
        try {
          throw_failed("unlink", join(join(server_root, TRASH_DIR), item.item));
        } catch (...) {
          first_failure = std::current_exception();
        }
      }
      continue;
    }
    removed.files += 1;
    removed.bytes += item.size;
    prune_trash(trash.get(), item.item);
  }
  if (first_failure) std::rethrow_exception(first_failure);
  return removed;
}

}  // namespace brenvo
