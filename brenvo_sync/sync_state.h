// The record of synced paths: a map from relative path to the two
// signatures both copies had when they last agreed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/signature.h"
#include "brenvo_sync/string_arena.h"

namespace brenvo {

/// What both copies of a path looked like when they last agreed.
struct StateEntry {
  Signature local;
  Signature remote;
  friend bool operator==(const StateEntry&, const StateEntry&) = default;
};

/// A map from relative path to StateEntry that keeps insertion order.
/// Replacing an entry keeps its place; a path set again after erase goes last.
class SyncState {
 public:
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  const StateEntry* find(std::string_view path) const;
  /// Inserts at the end, or replaces the entry where it stands.
  void set(std::string_view path, const StateEntry& entry);
  /// Removes `path`; returns false when it had no entry.
  bool erase(std::string_view path);
  void clear();
  /// Makes room for `count` entries ahead of a load.
  void reserve(size_t count) { slots_.reserve(count); }
  /// Drops the storage of erased entries. Invalidates the paths handed out.
  void compact();

  /// Calls `visit(path, entry)` for every entry in insertion order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Slot& slot : slots_)
      if (slot.live) visit(slot.path, slot.entry);
  }

  /// Entries by position, erased ones included, so that a pass can keep a
  /// few numbers per entry in plain arrays. Positions stay valid until
  /// compact() or clear(); an erased position never comes back to life.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t positions() const { return slots_.size(); }
  /// The position of `path`'s entry, or npos.
  size_t position_of(std::string_view path) const;
  /// The path at a position, and its entry (null when erased).
  std::string_view path_at(size_t position) const { return slots_[position].path; }
  const StateEntry* entry_at(size_t position) const {
    return slots_[position].live ? &slots_[position].entry : nullptr;
  }

  /// Counts every change of content; equal counts mean equal maps.
  uint64_t version() const { return version_; }

 private:
  struct Slot {
    std::string_view path;
    StateEntry entry;
    bool live;
  };
  static constexpr uint32_t kEmpty = 0xffffffff;
  static constexpr uint32_t kErased = 0xfffffffe;

  size_t bucket_of(std::string_view path) const;
  /// The table position of `path`, or of the empty bucket where it would go.
  size_t probe(std::string_view path) const;
  void rebuild(size_t buckets);

  StringArena names_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> table_;  // slot index per bucket, kEmpty or kErased
  size_t live_ = 0;
  size_t erased_buckets_ = 0;
  uint64_t version_ = 0;
};

}  // namespace brenvo
