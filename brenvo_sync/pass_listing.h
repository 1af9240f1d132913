// What a pass keeps of each tree's listing. Not part of the engine's
// interface.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/fs.h"
#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/signature.h"
#include "brenvo_sync/string_arena.h"
#include "brenvo_sync/sync_state.h"

namespace brenvo {

/// One path of the union of both scans and the state.
struct UnionItem {
  std::string_view path;
  int32_t offline = -1;  ///< index into the offline listing
  int32_t server = -1;   ///< index into the server listing
};

inline bool path_less(const UnionItem& a, const UnionItem& b) { return a.path < b.path; }

/// What a pass keeps of one tree: per regular file its signature and access
/// time, in the scan's order, and its path only when the state does not
/// know it. A path the state knows is found by its state position, so a
/// pass holds such a path once and not three times.
class PassListing {
 public:
  struct File {
    Signature sig;
    int64_t atime_ns;
  };

  /// A folder below the root that the walk could not list.
  struct Unlisted {
    std::string rel;
    SystemError error;
  };

  /// Walks the open directory `root_fd`, named `root`, as scan() does. Reads
  /// the state only, so both trees may be listed at once. Paths handed out
  /// stay valid until the state is compacted. Puts the folders listed in
  /// `folders` when given. A folder below the root that cannot be listed
  /// is left out with all below it and noted in unlisted(), unless the
  /// drive's trouble or a stale handle kept it from being listed: that
  /// SystemError ends the walk, as one for the root does.
  PassListing(int root_fd, const std::string& root, const SyncState& state,
              std::vector<std::string>* folders = nullptr)
      : at_position_(state.positions(), -1) {
    files_.reserve(state.size());  // most files of a tree are known to the state
    walk_tree_near_or_far(
        root_fd, root, [&](std::string_view rel, const struct stat& st) { add(rel, st, state); },
        [&](std::string_view rel) { temporaries_.emplace_back(rel); },
        [&](std::string_view rel) {
          if (folders != nullptr) folders->emplace_back(rel);
        },
        [&](std::string_view rel, const SystemError& error) {
          if (!leaves_out_alone(error)) throw error;
          unlisted_.push_back({std::string(rel), error});
        });
    std::sort(unlisted_.begin(), unlisted_.end(),
              [](const Unlisted& a, const Unlisted& b) { return a.rel < b.rel; });
  }
  PassListing() = default;
  /// The listing of a tree without files, until add() adds some.
  explicit PassListing(const SyncState& state) : at_position_(state.positions(), -1) {}

  /// Adds the regular file `rel` with its status `st`.
  void add(std::string_view rel, const struct stat& st, const SyncState& state) {
    add(rel, File{signature_of(st), atime_ns(st)}, state);
  }
  /// Adds the regular file `rel` as an earlier listing found it.
  void add(std::string_view rel, const File& file, const SyncState& state) {
    auto index = static_cast<int32_t>(files_.size());
    size_t position = state.position_of(rel);
    if (position != SyncState::npos)
      at_position_[position] = index;
    else
      fresh_.push_back({fresh_names_.add(rel), index, index});
    files_.push_back(file);
  }

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const File& operator[](size_t i) const { return files_[i]; }
  /// The index of the file at a state position, or -1.
  int32_t at(size_t position) const { return at_position_[position]; }
  /// The files whose paths the state does not know, with their index in both
  /// index fields, in the scan's order.
  const std::vector<UnionItem>& fresh() const { return fresh_; }
  const std::vector<std::string>& temporaries() const { return temporaries_; }
  /// The folders left out, in byte order of their paths. A file listed at
  /// or below one of them is no more than the part read before the failure.
  const std::vector<Unlisted>& unlisted() const { return unlisted_; }
  /// Whether `path` is one of the folders left out or lies below one.
  bool left_out(std::string_view path) const;
  /// Notes a folder that an earlier listing left out, with all below it.
  void hold(const Unlisted& folder) {
    auto at =
        std::lower_bound(unlisted_.begin(), unlisted_.end(), folder.rel,
                         [](const Unlisted& a, const std::string& rel) { return a.rel < rel; });
    unlisted_.insert(at, folder);
  }

 private:
  std::vector<File> files_;
  std::vector<int32_t> at_position_;
  StringArena fresh_names_;
  std::vector<UnionItem> fresh_;
  std::vector<std::string> temporaries_;
  std::vector<Unlisted> unlisted_;
};

/// A listing's files in ascending byte order of their paths, which is
/// code-point order for UTF-8.
class SortedListing {
 public:
  SortedListing(const PassListing& listing, const SyncState& state, size_t positions)
      : listing_(listing), order_(listing.fresh()) {
    for (size_t p = 0; p < positions; ++p)
      if (int32_t i = listing.at(p); i >= 0) order_.push_back({state.path_at(p), i, i});
    std::sort(order_.begin(), order_.end(), path_less);
  }

  const PassListing::File* find(std::string_view path) const {
    int32_t i = index(path);
    return i >= 0 ? &listing_[i] : nullptr;
  }
  /// The listing index of `path`, or -1.
  int32_t index(std::string_view path) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), UnionItem{path}, path_less);
    return it != order_.end() && it->path == path ? it->offline : -1;
  }
  /// Whether some file lies below the folder `folder`.
  bool any_below(std::string_view folder) const {
    std::string slash = std::string(folder).append("/");
    auto it = std::lower_bound(order_.begin(), order_.end(), UnionItem{slash}, path_less);
    return it != order_.end() && it->path.starts_with(slash);
  }
  /// The listed paths, sorted.
  const std::vector<UnionItem>& items() const { return order_; }

 private:
  const PassListing& listing_;
  std::vector<UnionItem> order_;
};

/// The paths of a pass that the state does not know, sorted, each with its
/// offline and server listing index: sorting only these pairs an offline
/// file with the server file of the same name. A path the state knows stands
/// at its state position in both listings.
std::vector<UnionItem> fresh_union(const PassListing& offline, const PassListing& server);

}  // namespace brenvo
