// What changed in the offline folder since the last look, from the system's
// change notification (inotify on Linux, FSEvents on macOS), so that a
// repeating sync lists the folder only when something happened in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace brenvo {

/// Why a look at the offline folder must list the whole folder.
enum class ListingReason {
  kNone,
  kStart,          ///< nothing was known before the watch began
  kLost,           ///< the system dropped events (a queue overflow)
  kFolderMoved,    ///< a folder came, went or moved: its files came with no event each
  kWatchLimit,     ///< the system's limit of watches was reached: the watch is off
  kSelfTest,       ///< a change made to test the watch was not reported in time
  kRootChanged,    ///< the offline folder itself was moved, removed or unmounted
  kUnavailable,    ///< the notification could not be set up at all
  kLongInterval,   ///< the long interval since the last whole listing passed
};

/// The words of a reason, for the verbose output.
const char* listing_reason_text(ListingReason reason);

struct ChangeWatchSettings {
  using Clock = std::chrono::steady_clock;
  /// The whole folder is listed at least this often, whatever the watch says:
  /// a change that the system failed to report is found within it.
  std::chrono::seconds full_listing_every{600};
  /// Between two self-tests: a file made under the engine's temporary prefix
  /// that the watch must report.
  std::chrono::seconds self_test_every{600};
  /// How long the report of a self-test may take before the watch counts
  /// as broken.
  std::chrono::seconds self_test_limit{5};
  /// Whether the watch tests itself at all. Off where a test file is no
  /// free write: on a server that other computers watch, each one would
  /// be a change in the root folder for every one of them to look at.
  bool self_test = true;
  /// The tests' seams: the clock; a limit of watched folders below the
  /// system's (0: the system's alone); how the self-test's change is made
  /// at `path` (unset: a file made and removed).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  size_t max_watches = 0;
  std::function<void(const std::string& path)> make_probe;
};

/// What changed since the last take().
struct WatchedChanges {
  /// The whole folder must be listed, and why; kNone when `paths` is all.
  ListingReason listing = ListingReason::kNone;
  /// The relative paths of the files that were written, moved, removed or
  /// had their times changed, the engine's temporary copies left out.
  std::set<std::string> paths;
  /// The relative paths of the folders that came, went or moved, where the
  /// system named them; each of those that came or moved also asks for a
  /// whole listing (kFolderMoved).
  std::set<std::string> folders;
  bool quiet() const { return listing == ListingReason::kNone && paths.empty(); }
};

/// Watches one folder tree for as long as it lives. Not thread-safe: one
/// caller takes the changes, between passes.
class ChangeWatch {
 public:
  using Clock = ChangeWatchSettings::Clock;

  /// Starts watching `root`. A watch that cannot be set up still exists,
  /// and asks for a whole listing at every take().
  explicit ChangeWatch(std::string root, ChangeWatchSettings settings = {});
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  /// The changes reported since the last call, without waiting. The first
  /// call asks for a whole listing.
  WatchedChanges take();

  /// Reads the reports that wait without taking them: the next take() still
  /// returns them. Returns a number that grows at every look (take or peek)
  /// that finds a report or a reason to list the whole folder, at every
  /// look while the watch is untrusted or its self-test unanswered, when
  /// the watch is set up again, and at least once every
  /// `full_listing_every`. A view of the folder made after a peek holds for
  /// as long as later peeks return the same number.
  uint64_t peek();

  /// Whether the watch is on now (off after the watch limit was reached,
  /// while a self-test fails, or where it could not be set up).
  bool trusted() const { return trusted_; }

  /// Tells that a whole listing of the folder ended now: the long interval
  /// starts again.
  void listed() { last_listing_ = settings_.now(); }

 private:
  struct Backend;
  /// Drops every watch and sets them up again over the whole tree.
  void rewatch();
  void start_self_test();
  void check_self_test(WatchedChanges& out);
  /// Reads the waiting reports into held_, runs the self-tests and moves
  /// generation_ as peek() tells.
  void look();

  const std::string root_;
  ChangeWatchSettings settings_;
  std::unique_ptr<Backend> backend_;
  bool trusted_ = false;
  bool first_ = true;
  ListingReason broken_ = ListingReason::kNone;
  Clock::time_point last_listing_{};
  Clock::time_point last_self_test_{};
  /// The name of the self-test's file while its report is awaited.
  std::string probe_;
  Clock::time_point probe_deadline_{};
  unsigned probes_made_ = 0;
  /// What looks found and take() has not handed over yet.
  WatchedChanges held_;
  uint64_t generation_ = 0;
  Clock::time_point generation_moved_{};
};

}  // namespace brenvo
