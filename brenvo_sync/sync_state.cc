// The insertion-ordered map of synced paths: open addressing over an array
// of slots, so that a pass can index its own arrays by state position.
#include "brenvo_sync/sync_state.h"

#include <algorithm>
#include <functional>

namespace brenvo {

// The mask stands in for a modulo, so the table's size must be a power of two; an empty table
// would index out of range, and callers rule it out first.
size_t SyncState::bucket_of(std::string_view path) const {
  return std::hash<std::string_view>{}(path) & (table_.size() - 1);
}

// Gives the path's bucket, or else the one where it should be inserted. The loop ends only because
// set() keeps at least one bucket empty.
size_t SyncState::probe(std::string_view path) const {
  size_t bucket = bucket_of(path);
  size_t first_erased = table_.size();
  for (;;) {
    uint32_t slot = table_[bucket];
    if (slot == kEmpty) return first_erased < table_.size() ? first_erased : bucket;
    if (slot == kErased) {
      // An erased bucket can't end the search, as the path may lie further along; the first one is
      // remembered for reuse.
      if (first_erased == table_.size()) first_erased = bucket;
    } else if (slots_[slot].path == path) {
      return bucket;
    }
    bucket = (bucket + 1) & (table_.size() - 1);
  }
}

void SyncState::rebuild(size_t buckets) {
  table_.assign(buckets, kEmpty);
  erased_buckets_ = 0;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live) continue;
    size_t bucket = bucket_of(slots_[i].path);
    while (table_[bucket] != kEmpty) bucket = (bucket + 1) & (table_.size() - 1);
    table_[bucket] = i;
  }
}

const StateEntry* SyncState::find(std::string_view path) const {
  if (table_.empty()) return nullptr;
  uint32_t slot = table_[probe(path)];
  return slot < kErased ? &slots_[slot].entry : nullptr;
}

size_t SyncState::position_of(std::string_view path) const {
  if (table_.empty()) return npos;
  uint32_t slot = table_[probe(path)];
  return slot < kErased ? slot : npos;
}

void SyncState::set(std::string_view path, const StateEntry& entry) {
  // Keep the table at most half full, counting erased buckets, so probes stay short.
  if ((live_ + erased_buckets_ + 1) * 2 > table_.size())
    rebuild(std::max<size_t>(16, table_.size() * (live_ * 4 > table_.size() ? 2 : 1)));
  size_t bucket = probe(path);
  uint32_t slot = table_[bucket];
  if (slot < kErased) {
    // An unchanged entry leaves the version alone, so a count cached against it stays usable.
    if (slots_[slot].entry == entry) return;
    slots_[slot].entry = entry;
  } else {
    if (slot == kErased) --erased_buckets_;
    table_[bucket] = static_cast<uint32_t>(slots_.size());
    slots_.push_back({names_.add(path), entry, true});
    ++live_;
  }
  ++version_;
}

bool SyncState::erase(std::string_view path) {
  if (table_.empty()) return false;
  size_t bucket = probe(path);
  uint32_t slot = table_[bucket];
  if (slot >= kErased) return false;
  // The slot stays in place, so other positions don't shift; its path bytes remain in the arena
  // until clear() or compact().
  slots_[slot].live = false;
  table_[bucket] = kErased;
  ++erased_buckets_;
  --live_;
  ++version_;
  return true;
}

void SyncState::clear() {
  if (slots_.empty()) return;
  names_.clear();
  slots_.clear();
  table_.clear();
  live_ = 0;
  erased_buckets_ = 0;
  ++version_;
}

void SyncState::compact() {
  size_t erased = slots_.size() - live_;
  if (erased < 1024 || erased < live_) return;
  SyncState fresh;
  for_each([&](std::string_view path, const StateEntry& entry) { fresh.set(path, entry); });
  // Positions change here but the contents don't, so the version carries over.
  fresh.version_ = version_;
  *this = std::move(fresh);
}

}  // namespace brenvo
