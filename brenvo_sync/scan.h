// Scanning a tree into file signatures, and the names the engine never syncs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/signature.h"
#include "brenvo_sync/string_arena.h"

namespace brenvo {

/// The server trash at the root of the server tree.
inline constexpr std::string_view TRASH_DIR = ".brenvo-trash";
/// The prefix of a copy in progress, written beside its destination.
inline constexpr std::string_view TMP_PREFIX = ".brenvo-tmp-";
/// The change journal's folder at the root of the server tree. Its name
/// begins with TMP_PREFIX, which every version of the scan skips, with the
/// folder and everything below it; and, being no temporary_name, it is never
/// taken for a leftover copy.
inline constexpr std::string_view JOURNAL_DIR = ".brenvo-tmp-journal";
inline constexpr std::array<std::string_view, 7> IGNORED_NAMES = {
    ".DS_Store",       ".Trashes",   ".Spotlight-V100", ".fseventsd",
    ".TemporaryItems", "lost+found", TRASH_DIR};

/// True when `name` is one that an NFS client gives a file that a program
/// on its computer holds open while it is removed or replaced: the client
/// removes it once the file is closed, so it is never the user's.
bool nfs_hidden_name(std::string_view name);

/// The folders that storage servers make for themselves in a shared folder:
/// thumbnails, recycle bins and snapshots, never the user's files. Whole
/// names, in letter case as the servers write them.
inline constexpr std::array<std::string_view, 9> STORAGE_SERVER_FOLDERS = {
    "@eaDir",              // Synology: thumbnails and Mac metadata
    "#recycle",            // Synology: the recycle bin
    "#snapshot",           // Synology: snapshots, when shown
    "@Recycle",            // QNAP: the recycle bin
    "@Recently-Snapshot",  // QNAP: snapshots, when shown
    ".@__thumb",           // QNAP: thumbnails
    "@__thumb",            // QNAP, older systems: thumbnails
    ".snapshot",           // NetApp and others: snapshots
    ".zfs",                // ZFS (TrueNAS and others): snapshots
};

/// True when a folder of this name is one that a storage server made for
/// itself (STORAGE_SERVER_FOLDERS): the walk leaves it and all below it
/// out, so it is never pulled, trashed or deleted. A file of that name is
/// no such folder.
bool storage_server_folder(std::string_view name);

/// True when an entry of this name (one path component) takes no part in syncing.
bool ignored(std::string_view name);

/// The most bytes of one file name that the file systems of both trees hold.
inline constexpr size_t NAME_MAX_BYTES = 255;

/// The length of the longest start of `text` of at most `max` bytes that
/// ends on a UTF-8 character boundary.
size_t utf8_prefix_size(std::string_view text, size_t max);

/// A name of the engine's own beside the file `name`: TMP_PREFIX, eight hex
/// digits that check the rest of the name, "-", then `name`, or for a name
/// too long to fit in NAME_MAX_BYTES so, its start and the check digits of
/// the whole name.
std::string temporary_name(std::string_view name);

/// The name of one copy in progress to the file `name`: temporary_name of
/// `writer`, "-" and `name`. Several computers may copy to one server file
/// at once, and each must find only its own copy under the name it wrote.
std::string temporary_name(std::string_view name, std::string_view writer);

/// The name under which a writer's finished copy of the file `name` is
/// swapped into place, temporary_name of `writer`, "+" and `name`: after the
/// swap it holds the version replaced, which a clean-up must never take for
/// a half-written copy.
std::string swap_name(std::string_view name, std::string_view writer);

/// A writer's mark for temporary_name, new at every call: 24 hex digits,
/// those of this computer, of this process and of a count.
std::string new_writer_mark();

/// The computer and process that wrote a temporary copy, as its mark tells.
struct CopyWriter {
  uint32_t host = 0;
  uint32_t process = 0;
  bool swapping = false;  ///< a name of swap_name, not of a copy being written
  std::string name;       ///< the file's name that the copy was for, cut when long
};
/// The writer that the name of a temporary copy names; none for a name of
/// temporary_name without a writer (made by an earlier version, or no copy).
std::optional<CopyWriter> copy_writer(std::string_view name);

/// The mark of this computer in new_writer_mark: a digest of the machine's
/// own identifier, 0 where it has none.
uint32_t this_host();

/// True when `name` is a name that temporary_name gives, so that a file of
/// that name was made by the engine and not by a user.
bool is_temporary_copy(std::string_view name);

/// The signature of the file at `path`, following symbolic links. Throws SystemError.
Signature signature(const std::string& path);

/// The regular files below a root, in the order the scan found them.
class ScanResult {
 public:
  struct Entry {
    std::string_view path;  ///< relative path, "/" between components
    Signature sig;
    int64_t atime_ns = 0;  ///< access time read by the same status call
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  void add(std::string_view path, Signature sig, int64_t atime_ns) {
    entries_.push_back({names_.add(path), sig, atime_ns});
  }

  /// Relative paths of the engine's temporary copies met on the way, left
  /// behind by a pass that ended in the middle of a copy. They are not part
  /// of the result.
  const std::vector<std::string>& temporaries() const { return temporaries_; }
  void add_temporary(std::string path) { temporaries_.push_back(std::move(path)); }

 private:
  StringArena names_;
  std::vector<Entry> entries_;
  std::vector<std::string> temporaries_;
};

/// Every regular file below `root` whose path has no ignored component.
/// Links below the root are never followed. Throws SystemError for the first
/// directory that cannot be listed or file whose status cannot be read;
/// given `unlisted`, only for the root or where the folder may not be left
/// out alone (see leaves_out_alone), and puts each other such folder there,
/// leaving out what lies below it.
ScanResult scan(const std::string& root, std::vector<std::string>* unlisted = nullptr);

}  // namespace brenvo
