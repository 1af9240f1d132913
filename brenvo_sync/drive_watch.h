// Whether the server tree answered while a pass ran: a hard network mount
// whose server went away holds every request, and the pass with them, until
// the server is back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace brenvo {

/// How long one look at a drive may wait before the drive counts as not
/// answering. A drive that answers does so within a few round trips, even
/// behind a pass's many requests in flight.
inline constexpr std::chrono::milliseconds DRIVE_WAIT_LIMIT{2000};

/// Looks at a folder's file system (statvfs) from a thread of its own, one
/// look at a time with a short pause between, for as long as the watch
/// lives, and tells whether a look waited longer than the limit.
class DriveWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DriveWatch(std::string path, std::chrono::milliseconds limit = DRIVE_WAIT_LIMIT,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(250));
  /// Ends the looks without waiting: a look held by a drive that does not
  /// answer cannot be cancelled, and its thread ends once the drive answers.
  ~DriveWatch();
  DriveWatch(const DriveWatch&) = delete;
  DriveWatch& operator=(const DriveWatch&) = delete;

  /// Whether a look has waited longer than the limit since the watch began,
  /// the look under way included.
  bool stalled() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brenvo
