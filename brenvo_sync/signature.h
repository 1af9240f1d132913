// A file's version as the engine knows it, shared by the scan, the state and
// the file actions.
#pragma once

#include <cstdint>

namespace brenvo {

/// What the engine knows of a file's version: modification time, then size.
struct Signature {
  int64_t mtime_ns = 0;  ///< nanoseconds since the Unix epoch
  int64_t size = 0;      ///< bytes
  friend bool operator==(const Signature&, const Signature&) = default;
};

}  // namespace brenvo
