// Desktop notices: a conflict copy made, deletions held, a drive that has
// not answered for a minute. At most one notice of a kind in NOTICE_QUIET;
// what happens meanwhile is told at its end, as one notice with the count.
// None while the window is in front, which shows the same; a notice shown
// is withdrawn once what it told is no longer so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvo {

/// How long after a notice another of its kind waits.
inline constexpr std::chrono::minutes NOTICE_QUIET{3};

enum class NoticeKind { kConflict, kHeldDeletions, kDriveSilent };

/// One notice as the desktop shows it.
struct Notice {
  NoticeKind kind = NoticeKind::kConflict;
  /// Conflicts: how many copies; held deletions: how many are held.
  int64_t count = 1;
  /// Conflicts: the file edited on both sides; the drive: since when it
  /// has been silent ("3:04:05 PM").
  std::string subject = {};
  /// What a click on the notice reveals in the file manager; empty: nothing.
  std::string reveal = {};
  friend bool operator==(const Notice&, const Notice&) = default;
};

/// The notice's text: its summary and its body, as the desktop shows them.
std::pair<std::string, std::string> notice_text(const Notice& notice);

/// Where notices go: the desktop's notification service, or a test's fake.
class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  /// Shows `notice`; `clicked` runs on the UI thread when the user clicks
  /// it. Shows nothing where no notification service runs.
  virtual void show(const Notice& notice, std::function<void()> clicked) = 0;
  /// Takes back the notices of `kind` shown so far, those whose showing is
  /// still under way too: what they told is no longer so.
  virtual void withdraw(NoticeKind kind) = 0;
};

/// The sink of this desktop: on Linux the session bus's
/// org.freedesktop.Notifications, on macOS the user notification centre.
std::unique_ptr<NoticeSink> desktop_notices();

/// Keeps notices of one kind at least NOTICE_QUIET apart and gathers those
/// that come between. The caller hands in the time; the UI thread alone uses it.
class NoticeThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NoticeThrottle(Clock::duration quiet = NOTICE_QUIET) : quiet_(quiet) {}

  /// A notice that happened at `now`: returned to be shown now, or gathered
  /// (conflicts add up; a later count of held deletions, or a later silence
  /// of the drive, replaces the earlier one) until `due` hands it out.
  std::optional<Notice> note(const Notice& notice, Clock::time_point now);
  /// The gathered notices whose kind's quiet time is over at `now`.
  std::vector<Notice> due(Clock::time_point now);
  /// Forgets the gathered notice of `kind`, which is no longer so; its
  /// quiet time stays.
  void drop(NoticeKind kind);
  /// When `due` next has something to hand out; none when nothing waits.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Kind {
    std::optional<Clock::time_point> last_shown;
    std::optional<Notice> waiting;
  };
  Clock::duration quiet_;
  std::map<NoticeKind, Kind> kinds_;
};

}  // namespace brenvo
