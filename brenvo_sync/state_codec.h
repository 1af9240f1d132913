// The state file's JSON form: the writer, and a reader that takes the text
// in pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brenvo_sync/sync_state.h"

namespace brenvo {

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
