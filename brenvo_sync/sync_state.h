// The record of synced paths, and its JSON form in the state file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo_sync/scan.h"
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

/// The state file's text: one line, ", " and ": " separators, ASCII only.
/// Bytes of a path that are not valid UTF-8 are written as "\udcXX", so that
/// such a name survives a save and a load unchanged.
std::string encode_state(const SyncState& state);
/// The same text, handed to `sink` in pieces of about 256 KiB, so that a
/// large state is never held twice in memory.
void encode_state(const SyncState& state, const std::function<void(std::string_view)>& sink);

/// Reads a state text that arrives in pieces of any size, such as a file
/// read a piece at a time, so that the text of a large state is never held
/// whole beside it. Gives the same answers as decode_state.
class StateReader {
 public:
  /// `expected_bytes`: the text's length when known, to size the state ahead.
  explicit StateReader(size_t expected_bytes = 0);
  /// Takes the next piece of the text.
  void feed(std::string_view piece);
  /// True from the first byte that cannot belong to a state, or a member too
  /// long for one: the rest of the text need not be read.
  bool failed() const { return failed_; }
  /// The state once the whole text has been fed, or no value as decode_state.
  std::optional<SyncState> finish();

 private:
  enum class Phase { kBefore, kFirst, kMembers, kAfter };
  /// Reads what `text` holds from where the last call stopped; `whole` when
  /// nothing follows it. Returns how many leading bytes it is done with.
  size_t parse(std::string_view text, bool whole);

  SyncState state_;
  std::string key_;
  std::string pending_;  ///< fed bytes not taken yet
  size_t retry_at_ = 0;  ///< the size of `pending_` at which to read it again
  Phase phase_ = Phase::kBefore;
  bool failed_ = false;
};

/// Parses any JSON text. A text that is not valid JSON, or whose top level is
/// not an object, gives no value. A member whose value is not an object with
/// "local" and "remote" arrays of two integers is left out.
std::optional<SyncState> decode_state(std::string_view text);

}  // namespace brenvo
