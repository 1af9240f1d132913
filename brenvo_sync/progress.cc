#include "brenvo_sync/progress.h"

#include <algorithm>
#include <utility>

#include "brenvo_sync/byte_size.h"

namespace brenvo {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

/// The file that this thread handles, for count_copied.
thread_local Progress::File* current_file = nullptr;

}  // namespace

std::string progress_text(const ProgressFigures& figures) {
  return "Syncing " + std::to_string(figures.files_done) + " of " +
         std::to_string(figures.files_total) + (figures.files_total == 1 ? " file (" : " files (") +
         human(static_cast<double>(figures.bytes_done)) + " of " +
         human(static_cast<double>(figures.bytes_total)) + ")…";
}

Progress::Progress(Listener listener, Clock clock)
    : listener_(std::move(listener)), clock_(std::move(clock)) {}

void Progress::start(int64_t files, int64_t bytes) {
  files_done_ = 0;
  bytes_done_ = 0;
  files_total_ = files;
  bytes_total_ = bytes;
  if (listener_) next_report_ns_ = now_ns() + PROGRESS_DELAY_MS * kNsPerMs;
}

ProgressFigures Progress::figures() const {
  // Each file adds no more than it planned, so done never passes total;
  // the figures of files handled at this moment may be one piece apart.
  return {files_done_.load(), files_total_.load(), bytes_done_.load(), bytes_total_.load()};
}

int64_t Progress::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

void Progress::count(int64_t files, int64_t bytes) {
  files_done_.fetch_add(files, std::memory_order_relaxed);
  bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
  int64_t now = now_ns();
  if (now < next_report_ns_.load()) return;
  // A thread that finds another one reporting leaves the report to it.
  std::unique_lock lock(reporting_, std::try_to_lock);
  if (!lock || now < next_report_ns_.load()) return;
  next_report_ns_ = now + PROGRESS_INTERVAL_MS * kNsPerMs;
  listener_(figures());
}

Progress::File::File(Progress* progress, int64_t bytes)
    : progress_(progress != nullptr && progress->listener_ ? progress : nullptr),
      planned_(std::max<int64_t>(bytes, 0)),
      outer_(current_file) {
  if (progress_ != nullptr) current_file = this;
}

Progress::File::~File() {
  if (progress_ != nullptr) current_file = outer_;
}

void Progress::File::add(int64_t bytes) {
  if (progress_ == nullptr || done_) return;
  // A file that grew since the scan copies more than was planned; the
  // figures keep to the plan.
  int64_t counted = std::clamp<int64_t>(bytes, 0, planned_ - added_);
  if (counted == 0) return;
  added_ += counted;
  progress_->count(0, counted);
}

void Progress::File::done() {
  if (progress_ == nullptr || done_) return;
  done_ = true;
  int64_t rest = planned_ - added_;
  added_ = planned_;
  progress_->count(1, rest);
}

void count_copied(int64_t bytes) {
  if (current_file != nullptr) current_file->add(bytes);
}

}  // namespace brenvo
