// The walk of a tree on a far server: there each listing and each open waits
// a network round trip, and one listing at a time leaves a large tree's walk
// waiting a minute. This walk keeps several listings in flight and still
// hands out what it finds in exactly the order of walk_tree().
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/walk.h"

namespace brenvo {
namespace walk_detail {

/// What the listing of one directory found, in the order walk_tree() meets it.
struct Listed {
  struct Entry {
    uint32_t name_at;  ///< where its name starts in `names`
    uint32_t name_size;
    bool temporary;  ///< a temporary copy of the engine's own, `st` unset
    struct stat st;
  };
  std::string rel;  ///< of the directory; "" for the root
  std::string names;
  std::vector<Entry> entries;
  /// What failed the listing after `entries`, which walk_tree() would throw there.
  std::exception_ptr error;
};

/// Lists the directories of a tree on worker threads, at most
/// kListingsInFlight at once, and hands their listings out one by one in the
/// order of walk_tree().
class ParallelWalk {
 public:
  /// A far server answers a few dozen requests at once; with 32 listings in
  /// flight a tree of a few thousand folders four levels deep is walked in
  /// a few dozen round trips rather than thousands, while the threads, which
  /// only wait, cost little.
  static constexpr size_t kListingsInFlight = 32;
  /// How far ahead of the directory handed out next the workers may list:
  /// enough that one slow listing does not stop the others, and the bound
  /// of the listings kept waiting for their turn.
  static constexpr size_t kAhead = 4 * kListingsInFlight;
  /// Most directories held open for the directories found in them; others
  /// are opened again from the nearest held one above when needed.
  static constexpr size_t kHeldDirectories = kHeldLevels;

  /// Lists with `listings` at once at most: the caller's and worker threads'.
  ParallelWalk(int root_fd, const std::string& root, size_t listings = kListingsInFlight);
  /// Stops the workers, letting the listings in flight end.
  ~ParallelWalk();
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  /// The listing of the next directory in walk_tree()'s order, valid until
  /// the next call; nullptr when the tree is walked.
  const Listed* next();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  Listed current_;
  bool handed_out_ = false;  ///< current_ is handed out; the front is done at the next call
};

/// Whether the tree at `fd` is on a network file system, where a listing
/// waits for a round trip to the server.
bool on_network_drive(int fd);

}  // namespace walk_detail

/// Walks the tree below the open directory `root_fd` as walk_tree() does,
/// calling back with the same arguments in the same order, and telling or
/// throwing the same errors, with up to ParallelWalk::kListingsInFlight directories
/// being listed at once. The callbacks are called on the calling thread.
/// Holds at most ParallelWalk::kHeldDirectories descriptors plus two per
/// listing in flight besides `root_fd`, and besides the listings in flight
/// keeps the listings of at most ParallelWalk::kAhead directories.
template <class OnFile, class OnTemporary, class OnFolder = IgnoreFolder,
          class OnUnlisted = ThrowUnlisted>
void walk_tree_parallel(int root_fd, const std::string& root, OnFile&& on_file,
                        OnTemporary&& on_temporary, OnFolder&& on_folder = OnFolder(),
                        OnUnlisted&& on_unlisted = OnUnlisted()) {
  walk_detail::ParallelWalk walk(root_fd, root);
  std::string rel;
  while (const walk_detail::Listed* dir = walk.next()) {
    for (const walk_detail::Listed::Entry& entry : dir->entries) {
      rel.assign(dir->rel);
      if (!rel.empty()) rel.push_back('/');
      rel.append(dir->names, entry.name_at, entry.name_size);
      if (entry.temporary)
        on_temporary(std::string_view(rel));
      else
        on_file(std::string_view(rel), entry.st);
    }
    if (dir->error) {
      if (dir->rel.empty()) std::rethrow_exception(dir->error);
      try {
        std::rethrow_exception(dir->error);
      } catch (const SystemError& error) {
        on_unlisted(std::string_view(dir->rel), error);
      }
      continue;
    }
    on_folder(std::string_view(dir->rel));
  }
}

/// Walks as walk_tree() does, with several listings in flight when the tree
/// is on a network drive, where each listing waits a round trip; a local
/// disk answers faster than threads could help.
template <class OnFile, class OnTemporary, class OnFolder = IgnoreFolder,
          class OnUnlisted = ThrowUnlisted>
void walk_tree_near_or_far(int root_fd, const std::string& root, OnFile&& on_file,
                           OnTemporary&& on_temporary, OnFolder&& on_folder = OnFolder(),
                           OnUnlisted&& on_unlisted = OnUnlisted()) {
  if (walk_detail::on_network_drive(root_fd))
    walk_tree_parallel(root_fd, root, on_file, on_temporary, on_folder, on_unlisted);
  else
    walk_tree(root_fd, root, on_file, on_temporary, on_folder, on_unlisted);
}

}  // namespace brenvo
