// The server trash, `.brenvo-trash/<stamp>/<path as it was>` at the top of
// the server tree: what is in it, putting a file back, and emptying what the
// user asks to. No pass reads or removes anything there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

/// One file in the server trash.
struct TrashItem {
  /// Where it lies in the trash: its stamp folder, "/", and `path`; what
  /// restore_from_trash takes.
  std::string item;
  /// Its relative path on the server before it went to the trash.
  std::string path;
  /// When it went to the trash, in nanoseconds since the Unix epoch: the
  /// local time its stamp folder names, or the file's change time where
  /// the folder names none.
  int64_t deleted_ns = 0;
  int64_t size = 0;
};

/// The files that the trash holds, as far as a listing read them.
struct TrashSummary {
  int64_t files = 0;
  int64_t bytes = 0;
};

/// The time that a trash stamp folder's name, "YYYY-MM-DD HH.MM.SS" in local
/// time, says; none for another name.
std::optional<int64_t> trash_stamp_ns(std::string_view stamp);

/// Hands the files of the trash below `server_root` to `batch`, at most
/// `batch_size` at a time, the newest stamp folders first and folders that
/// name no time after them; stops when
/// `batch` returns false or `stop` reads true. A trash of any size is read
/// a folder at a time, never held whole. No trash is an empty one. A folder
/// that cannot be read is left out; a root that cannot be read throws
/// SystemError. Returns what it read in all.
TrashSummary list_trash(const std::string& server_root,
                        const std::function<bool(std::vector<TrashItem>&&)>& batch,
                        size_t batch_size = 1000, const std::atomic<bool>* stop = nullptr);

/// Where a restored file went.
struct Restored {
  std::string path;     ///< relative to the server root
  bool beside = false;  ///< a file stood at the path it had, and it went beside it
};

/// Puts the trash's `item` (TrashItem::item) back at the path it had below
/// `server_root`, making its folders; where something stands there, beside
/// it under a free conflict copy's name, never over it. Safe against
/// another computer restoring or writing at the same moment: the file is
/// first taken out of others' reach under a name of this restore's own, so
/// of two restores of one item exactly one puts it back, and the other
/// fails with ENOENT. The stamp folders that it leaves empty go. Throws
/// SystemError; on failure the file is in the trash as before.
Restored restore_from_trash(const std::string& server_root, const std::string& item);

/// The trash's `item` for `path`: `path` itself when it names a trash item
/// ("<stamp>/<path>", or with ".brenvo-trash/" before it), else the newest
/// item that held the file at `path`. None when the trash has neither.
std::optional<std::string> find_trash_item(const std::string& server_root, std::string_view path);

/// Renames `from` in `from_dir` to `to` in `to_dir` only where nothing
/// stands, failing with EEXIST otherwise: rename_exclusive, and on a drive
/// that can rename neither exclusively nor by a second link, a look first.
int put_where_free(int from_dir, const char* from, int to_dir, const char* to);

/// Removes for good the stamp folders of the trash below `server_root` that
/// went to the trash before `cutoff_ns`, with what they hold. Folders whose
/// names are no stamps stay. Returns what it removed; throws SystemError
/// when a stamp folder cannot be removed, after removing what it could.
TrashSummary empty_trash_before(const std::string& server_root, int64_t cutoff_ns);

}  // namespace brenvo
