// The page that the model test and the library it preloads into brenvo-sync
// share: through it the test stops a pass between two file operations, widens
// the gaps between them, and fills a disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace brenvo::model {

/// The environment variable naming the shared file; without it the preloaded
/// library does nothing.
inline constexpr char kShimControlEnv[] = "BRENVO_MODEL_SHIM";

/// Where a pass stands, for the test to act only where its acts are meaningful.
enum ShimState : uint32_t {
  kShimRunning = 0,  ///< between two operations
  kShimPaused = 1,   ///< sleeping after an operation (timed mode)
  kShimUser = 2,     ///< the test acts; the pass waits before it goes on
  kShimHeld = 3,     ///< stopped after operation `hold_at` until `released` reaches it
};

/// Every field is read and written through std::atomic_ref by both processes.
struct ShimControl {
  uint32_t state;
  uint32_t pause_us;   ///< timed mode: the sleep after every operation
  uint64_t ops;        ///< operations done so far by the pass
  uint64_t hold_at;    ///< stepped mode: stop after this operation (0: never)
  uint64_t released;   ///< the last operation number the test let go of
  uint64_t full_from;  ///< writes below full_prefix fail with ENOSPC from this operation on
  uint32_t locked;     ///< set once the pass holds the lock of its state file
  uint32_t pad;
  char full_prefix[1024];
  /// Stop also after the first operation on a path that holds this text;
  /// one with a "*" is a pattern (fnmatch) that a path's last name matches.
  char hold_match[256];
  /// The path of the operation that the pass stopped after.
  char held_path[1024];
  char log_path[1024];  ///< one line per operation is appended here when set
  /// When set, only a successful operation of this kind ("openat",
  /// "renameat2") on a path that hold_match names stops the pass.
  char hold_operation[32];
};

/// A field of the page, as both processes read and write it.
template <class T>
std::atomic_ref<T> shared(T& field) {
  return std::atomic_ref<T>(field);
}

/// The hold_match pattern of every temporary copy to a file named `leaf`,
/// whichever writer made it.
inline std::string temporary_copy_pattern(const std::string& leaf) {
  std::string pattern = ".brenvo-tmp-*-";
  for (char c : leaf) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace brenvo::model
