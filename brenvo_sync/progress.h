// How far a pass has come through the transfers of its plan, for the
// window's status line and the command's progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace brenvo {

/// A pass whose transfers are over within this time tells no progress.
inline constexpr int PROGRESS_DELAY_MS = 1000;
/// The least time between two reports of progress.
inline constexpr int PROGRESS_INTERVAL_MS = 250;

/// The files of a pass's plan that move or read content, and their bytes:
/// how many there are, and how many of them are done.
struct ProgressFigures {
  int64_t files_done = 0;
  int64_t files_total = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  friend bool operator==(const ProgressFigures&, const ProgressFigures&) = default;
};

/// "Syncing 12 of 340 files (1.2 GB of 3.4 GB)…", sizes as `human` gives them.
std::string progress_text(const ProgressFigures& figures);

/// Counts a pass's way through its plan and tells `listener`, at most every
/// PROGRESS_INTERVAL_MS, and only once PROGRESS_DELAY_MS have passed since
/// `start`: a pass that is over sooner tells nothing. Reports come from the
/// counting threads, one at a time. Thread-safe: files may be handled on
/// several threads at once.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Listener = std::function<void(const ProgressFigures&)>;

  /// Without a listener, counts nothing and tells nothing.
  Progress(Listener listener, Clock clock);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Sets the plan's totals and starts the delay. Called before any file
  /// of the plan is handled.
  void start(int64_t files, int64_t bytes);
  ProgressFigures figures() const;

  /// One planned file, from the start of its handling to its end, on the
  /// thread that handles it. While it lives, `count_copied` on that thread
  /// adds to it. Never counts more than its planned bytes.
  class File {
   public:
    /// `progress` may be null: the file then counts nothing.
    File(Progress* progress, int64_t bytes);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void add(int64_t bytes);
    /// The file is handled, whether it synced, failed or turned out to need
    /// nothing: it counts as done, with the bytes that it did not add. A
    /// file never done, as in a pass that was stopped, counts no further.
    void done();

   private:
    Progress* progress_;
    int64_t planned_;
    int64_t added_ = 0;
    bool done_ = false;
    File* outer_;  ///< the file this thread handled before, for nesting
  };

 private:
  void count(int64_t files, int64_t bytes);
  int64_t now_ns() const;

  Listener listener_;
  Clock clock_;
  std::atomic<int64_t> files_done_{0}, files_total_{0}, bytes_done_{0}, bytes_total_{0};
  /// When the next report may come, on the clock's time line.
  std::atomic<int64_t> next_report_ns_{0};
  std::mutex reporting_;
};

/// Adds `bytes` read or written for the file that the calling thread
/// handles, if any. The copies call this between their pieces, so that one
/// big file moves the figures too, without carrying a counter through every
/// action.
void count_copied(int64_t bytes);

}  // namespace brenvo
