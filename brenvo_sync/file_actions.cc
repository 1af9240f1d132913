// The file actions. Each one checks, right before it replaces or removes
// something, that the file still is what the pass saw, so that an edit saved
// meanwhile is never lost.
#include "brenvo_sync/file_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/file_copy.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/progress.h"
#include "brenvo_sync/scan.h"

#ifdef __APPLE__
#include <copyfile.h>
#include <sys/clonefile.h>
#endif

namespace brenvo {

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
  return text;
}

std::string stamped_conflict_name(const std::string& rel, const std::string& stamp, int number) {
  const size_t name_start = folder_part(rel).size();
  const size_t dot = suffix_start(rel);
  const bool has_suffix = dot != std::string::npos;
  std::string_view name = std::string_view(rel).substr(name_start);
  std::string_view stem = has_suffix ? name.substr(0, dot - name_start) : name;
  std::string_view suffix = has_suffix ? name.substr(dot - name_start) : "";
  // Appended piece by piece: GCC 12 at -O3 takes " " + std::to_string(...)
  // for an overlapping copy and warns (-Wrestrict).
  std::string mark = " (offline edit " + stamp;
  if (number > 1) mark.append(" ").append(std::to_string(number));
  mark.append(")");
  // A name longer than a file system holds would fail the conflict and keep
  // the offline edit from the server, so the stem gives way; a "suffix" that
  // leaves no room for a stem is none.
  const size_t room = NAME_MAX_BYTES - mark.size();
  if (stem.size() + suffix.size() > room) {
    if (suffix.size() >= room) {
      stem = name;
      suffix = "";
    }
    stem = stem.substr(0, utf8_prefix_size(stem, room - suffix.size()));
  }
  return rel.substr(0, name_start).append(stem).append(mark).append(suffix);
}

namespace {

bool is_empty_dir(int parent_fd, const std::string& name) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

std::string conflict_name(const std::string& rel) {
  return stamped_conflict_name(rel, time_stamp(), 1);
}

bool rename_to_conflict_copy(int dir_fd, const std::string& name, const std::string& leaf) {
  const std::string stamp = time_stamp();
  for (int number = 1; number < 100; ++number) {
    std::string copy = stamped_conflict_name(leaf, stamp, number);
    if (rename_into_place(dir_fd, name.c_str(), dir_fd, copy.c_str(), true) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

CopyOutcome FileActions::copy(bool push, const std::string& rel, const Seen& seen) const {
  const Tree& from = push ? offline_ : server_;
  const Tree& to = push ? server_ : offline_;
  CopyOutcome outcome =
      copy_between(from, rel, to, rel, seen.source(push), seen.destination(push), stop_);
  // The drive that the entry will speak for is still the one copied to or from.
  if (outcome.stable) server_.check_device();
  return outcome;
}

Change FileActions::copied(bool push, const std::string& rel, const CopyOutcome& outcome) {
  Change change{.count = 1, .word = push ? "push" : "pull", .rel = rel};
  change.copied = true;
  if (!push) change.offline_now.emplace_back(rel, outcome.destination);
  // The entry holds what the copy saw and wrote; a fresh status read here
  // would take an edit saved a moment later for the synced version.
  if (outcome.stable)
    change.recorded.emplace_back(rel, push ? StateEntry{outcome.source, outcome.destination}
                                           : StateEntry{outcome.destination, outcome.source});
  return change;
}

Change FileActions::push(const std::string& rel, const Seen& seen) const {
  return copied(true, rel, copy(true, rel, seen));
}

Change FileActions::pull(const std::string& rel, const Seen& seen) const {
  return copied(false, rel, copy(false, rel, seen));
}

Change FileActions::conflict(const std::string& rel, const Seen& seen,
                             const std::string& copy_rel) const {
  Tree::Parent dir = offline_.open_parent(rel, false);
  if (!dir.fd) throw SystemError(ENOENT, offline_.path(rel), {}, {}, "open");
  std::string copy_leaf(leaf_of(copy_rel));
  expect_at(dir.fd.get(), dir.leaf, seen.offline, offline_.path(rel));
  if (rename_into_place(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), copy_leaf.c_str(), true) !=
      0) {
    if (errno == EEXIST) throw_changed(offline_.path(copy_rel));
    throw_failed("rename", offline_.path(rel), offline_.path(copy_rel));
  }
  Change change;
  change.offline_now = {{rel, std::nullopt}, {copy_rel, seen.offline}};
  // The offline edit goes up under the conflict copy's name, where nothing
  // stands; the server's version comes down under the path itself, where
  // nothing stands now either. What each copy did stands when the next fails.
  try {
    for (bool push : {true, false}) {
      const std::string& target = push ? copy_rel : rel;
      Seen from_scratch = push ? Seen{seen.offline, std::nullopt} : Seen{std::nullopt, seen.server};
      Change copy_change = copied(push, target, copy(push, target, from_scratch));
      change.copied = true;
      for (auto& now : copy_change.offline_now) change.offline_now.push_back(std::move(now));
      for (auto& entry : copy_change.recorded) change.recorded.push_back(std::move(entry));
    }
  } catch (...) {
    change.cut_short = std::current_exception();
    return change;
  }
  change.count = 2;
  change.word = "conflict";
  change.rel = rel;
  change.conflict = true;
  change.conflict_copy = copy_rel;
  return change;
}

Change FileActions::remove_offline(const std::string& rel, const Seen& seen,
                                   bool must_exist) const {
  std::string path = offline_.path(rel);
  Tree::Parent dir = offline_.open_parent(rel, false);
  struct stat st;
  bool exists = false;
  if (dir.fd) {
    exists = look_at(dir.fd.get(), dir.leaf.c_str(), st) == 0;
    if (!exists && errno != ENOENT) throw_failed("stat", path);
  }
  if (!exists && must_exist) throw SystemError(ENOENT, path, {}, {}, "unlink");
  Change change{.count = 1, .rel = rel};
  if (exists) {
    if (!seen.offline || !S_ISREG(st.st_mode) || signature_of(st) != *seen.offline)
      throw_changed(path);
    // Gone from the server as the pass listed it: a network client may list
    // a folder as it kept it from before another computer put the file
    // there, so the server is asked itself. Should the pass then fail to
    // save its state, the entry without its offline copy would read as a
    // deletion made offline and send the server's file to the trash.
    if (!seen.server) {
      std::optional<struct stat> there = server_.fresh_status(rel);
      if (there && S_ISREG(there->st_mode)) throw_changed(server_.path(rel));
    }
    if (::unlinkat(dir.fd.get(), dir.leaf.c_str(), 0) != 0) throw_failed("unlink", path);
    change.offline_now.emplace_back(rel, std::nullopt);
  }
  // The entry goes with the file, before a folder above may fail to go: an
  // entry without its offline copy reads as a deletion made offline.
  change.forgotten.push_back(rel);
  try {
    prune(rel);
  } catch (...) {
    change.cut_short = std::current_exception();
  }
  return change;
}

Change FileActions::trash(const std::string& rel, const Seen& seen) const {
  Tree::Parent dir = server_.open_parent(rel, false);
  struct stat st;
  bool exists = false;
  if (dir.fd) {
    exists = ::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) throw_failed("stat", server_.path(rel));
  }
  if (exists) {
    if (!seen.server || !S_ISREG(st.st_mode) || signature_of(st) != *seen.server)
      throw_changed(server_.path(rel));
    std::string target = std::string(TRASH_DIR) + "/" + time_stamp() + "/" + rel;
    Tree::Parent target_dir = server_.open_parent(target, true);
    // Making the trash's folders takes round trips, in which a program may
    // save the file in place: it is looked at again right before the rename,
    // as the server has it. The client's cache may still hold the version
    // that the listing saw, and a pass cut off once the rename has moved
    // another computer's version would leave that in the trash.
    if (look_at(dir.fd.get(), dir.leaf.c_str(), st) == 0) {
      if (!S_ISREG(st.st_mode) || signature_of(st) != *seen.server)
        throw_changed(server_.path(rel));
    } else if (errno != ENOENT) {
      throw_failed("stat", server_.path(rel));
    }
    server_.check_device();
    // Another computer may have put a version in place since the look above,
    // which the user never deleted: what the rename moved is looked at by an
    // open of its name, which the server answers rather than the client's
    // cache, and goes back unless it is the version the pass saw.
    if (::renameat(dir.fd.get(), dir.leaf.c_str(), target_dir.fd.get(), target_dir.leaf.c_str()) ==
        0) {
      struct stat moved;
      if (look_at(target_dir.fd.get(), target_dir.leaf.c_str(), moved) != 0)
        throw_failed("stat", server_.path(target));
      if (!S_ISREG(moved.st_mode) || signature_of(moved) != *seen.server) {
        // Back by way of the swap's name of this writer: where only a
        // second link can put it in place, a pass cut off before that name
        // is removed leaves a second name of the file, which the clean-up
        // of leftovers removes, never a version in the trash that nobody
        // deleted. Where something new took the name meanwhile, the version
        // goes beside it as a conflict copy.
        const std::string swapping = swap_name(dir.leaf, new_writer_mark());
        if (::renameat(target_dir.fd.get(), target_dir.leaf.c_str(), dir.fd.get(),
                       swapping.c_str()) == 0 &&
            rename_into_place(dir.fd.get(), swapping.c_str(), dir.fd.get(), dir.leaf.c_str(),
                              true) != 0 &&
            errno == EEXIST)
          rename_to_conflict_copy(dir.fd.get(), swapping, dir.leaf);
        throw_changed(server_.path(rel));
      }
    } else if (errno != ENOENT) {
      throw_failed("rename", server_.path(rel), server_.path(target));
    }
  }
  return Change{.count = 1, .word = "trash", .rel = rel, .forgotten = {rel}};
}

Change FileActions::rename(bool on_server, const std::string& from, const std::string& to,
                           const Signature& expect) const {
  const Tree& tree = on_server ? server_ : offline_;
  Tree::Parent dir = tree.open_parent(from, false);
  if (!dir.fd) throw SystemError(ENOENT, tree.path(from), {}, {}, "rename");
  const std::string to_leaf(leaf_of(to));
  expect_at(dir.fd.get(), dir.leaf, expect, tree.path(from));
  Change change{.count = 1, .word = "rename", .rel = to, .moved = Change::Move{from, to}};
  if (on_server) {
    // The server keeps both names apart: the new one must be free, or the
    // rename would replace another file. The look first serves a drive
    // that cannot rename exclusively.
    expect_at(dir.fd.get(), to_leaf, std::nullopt, tree.path(to));
    tree.check_device();
    if (rename_into_place(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str(), true) !=
        0) {
      if (errno == EEXIST) throw_changed(tree.path(to));
      throw_failed("rename", tree.path(from), tree.path(to));
    }
  } else {
    // Offline both names lead to the one file, and the rename changes only
    // its spelling; a file of its own at the new name would be replaced.
    struct stat a, b;
    if (::fstatat(dir.fd.get(), dir.leaf.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0)
      throw_failed("stat", tree.path(from));
    if (::fstatat(dir.fd.get(), to_leaf.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      throw_changed(tree.path(to));
    if (::renameat(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str()) != 0)
      throw_failed("rename", tree.path(from), tree.path(to));
    change.offline_now = {{from, std::nullopt}, {to, expect}};
  }
  return change;
}

Change FileActions::rename_folder(bool on_server, const std::string& from,
                                  const std::string& to) const {
  const Tree& tree = on_server ? server_ : offline_;
  Tree::Parent dir = tree.open_parent(from, false);
  if (!dir.fd) throw SystemError(ENOENT, tree.path(from), {}, {}, "rename");
  const std::string to_leaf(leaf_of(to));
  struct stat st;
  if (::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw_failed("stat", tree.path(from));
    throw_changed(tree.path(from));
  }
  if (!S_ISDIR(st.st_mode)) throw_changed(tree.path(from));
  if (on_server) {
    // Another folder or file at the new name would take the old one's
    // files in, or be replaced.
    if (::fstatat(dir.fd.get(), to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      throw_changed(tree.path(to));
    if (errno != ENOENT) throw_failed("stat", tree.path(to));
    tree.check_device();
    if (rename_into_place(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str(), true) !=
        0) {
      if (errno == EEXIST || errno == ENOTEMPTY) throw_changed(tree.path(to));
      throw_failed("rename", tree.path(from), tree.path(to));
    }
  } else {
    // Both names lead to the one folder, listed under the old one.
    if (other_spelling(dir.fd.get(), to_leaf) != dir.leaf) throw_changed(tree.path(to));
    if (::renameat(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str()) != 0)
      throw_failed("rename", tree.path(from), tree.path(to));
  }
  return Change{.count = 1, .word = "rename", .rel = to, .moved = Change::Move{from, to, true}};
}

bool FileActions::same_content(const std::string& rel, const Seen& seen) const {
  Tree::Parent offline_dir = offline_.open_parent(rel, false);
  Tree::Parent server_dir = server_.open_parent(rel, false);
  struct stat offline_st, server_st;
  UniqueFd offline_file = open_regular(offline_, offline_dir, rel, offline_st);
  UniqueFd server_file = open_regular(server_, server_dir, rel, server_st);
  // The pass records the signatures it compared, so they must be the ones read.
  if (!seen.offline || signature_of(offline_st) != *seen.offline) throw_changed(offline_.path(rel));
  if (!seen.server || signature_of(server_st) != *seen.server) throw_changed(server_.path(rel));
  if (offline_st.st_size != server_st.st_size) return false;
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
  auto read_full = [](int fd, char* buffer, const std::string& path) {
    size_t got = 0;
    while (got < kChunk) {
      ssize_t n = ::read(fd, buffer + got, kChunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_failed("read", path);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  for (;;) {
    check_stop(stop_);
    size_t n = read_full(offline_file.get(), a.get(), offline_.path(rel));
    size_t m = read_full(server_file.get(), b.get(), server_.path(rel));
    count_copied(static_cast<int64_t>(m));
    if (n != m || std::memcmp(a.get(), b.get(), n) != 0) return false;
    if (n == 0) return true;
  }
}

void FileActions::prune(const std::string& rel) const {
  std::string folder = rel;
  for (size_t slash; (slash = folder.find_last_of('/')) != std::string::npos;) {
    folder.resize(slash);
    Tree::Parent dir = offline_.open_parent(folder, false);
    if (!dir.fd || !is_empty_dir(dir.fd.get(), dir.leaf)) return;
    if (::unlinkat(dir.fd.get(), dir.leaf.c_str(), AT_REMOVEDIR) != 0)
      throw_failed("rmdir", offline_.path(folder));
  }
}

}  // namespace brenvo
