// The test's own reader of the engine's state file, written from the file's
// definition and not from the engine's code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::model {

struct Sig {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  friend bool operator==(const Sig&, const Sig&) = default;
};

struct StateRecord {
  Sig local;
  Sig remote;
};

using StateFile = std::map<std::string, StateRecord>;

/// The entries of a state file's text; no value when it is not one JSON
/// object of entries with two signatures each.
std::optional<StateFile> parse_state(std::string_view text);
std::optional<StateFile> load_state_file(const std::string& path);

}  // namespace brenvo::model
