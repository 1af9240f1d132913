/*
 * Works out when a pause ends, words it for the window and keeps it in a one-line file. The
 * constructor reads back what pause wrote, either a time in seconds or the kForever text. No timer
 * ends a pause: active compares the time it is given with the end and calls resume once that is
 * reached.
 */
#include "brenvo_app/pause.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_base/paths.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

constexpr char kForever[] = "until resumed";

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool same_day(const std::tm& a, const std::tm& b) {
  // The day of the year is enough beside the year, so the month needn't be compared.
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

}  // namespace

std::optional<std::time_t> pause_end(PauseLength length, std::time_t now) {
  switch (length) {
    case PauseLength::kOneHour:
      return now + 3600;
    case PauseLength::kUntilTomorrow: {
      // mktime takes the day past the month's end, and the clock change of
      // that night, into account.
      std::tm midnight = local_time(now);
      // On 31 January this gives day 32, which mktime turns into 1 February.
      midnight.tm_mday += 1;
      midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
      // A negative flag lets mktime find out whether summer time holds at that midnight; today's
      // flag could put it an hour off.
      midnight.tm_isdst = -1;
      return std::mktime(&midnight);
    }
    case PauseLength::kUntilResumed:
      break;
  }
  return std::nullopt;
}

std::string paused_line(const std::optional<std::time_t>& until, std::time_t now) {
  const std::string start = "Sync paused by you until ";
  if (!until) return start + "you resume it";
  std::tm end = local_time(*until), today = local_time(now);
  std::tm noon_tomorrow = today;  // noon: no clock change moves it into another day
  noon_tomorrow.tm_mday += 1;
  noon_tomorrow.tm_hour = 12;
  noon_tomorrow.tm_isdst = -1;
  std::tm tomorrow = local_time(std::mktime(&noon_tomorrow));
  bool at_midnight = end.tm_hour == 0 && end.tm_min == 0 && end.tm_sec == 0;
  // Midnight belongs to the day it begins, so without this case a pause until tomorrow would read
  // as a clock time "tomorrow".
  if (same_day(end, tomorrow) && at_midnight) return start + "midnight";
  std::string text = start + clock_text(end);
  if (same_day(end, today)) return text;
  if (same_day(end, tomorrow)) return text + " tomorrow";
  char date[32];
  std::strftime(date, sizeof date, " on %d %b", &end);
  return text + date;
}

SyncPause::SyncPause(std::string path) : path_(std::move(path)) {
  std::ifstream file(path_);
  std::string text;
  if (!file || !std::getline(file, text)) return;
  if (text == kForever) {
    paused_ = true;
    return;
  }
  char* end = nullptr;
  long long until = std::strtoll(text.c_str(), &end, 10);
  // Refuses a line with no number or with anything after it: "12x" leaves the object unpaused.
  if (end == text.c_str() || *end != '\0') return;
  paused_ = true;
  until_ = static_cast<std::time_t>(until);
}

bool SyncPause::active(std::time_t now) {
  // The end itself no longer counts as paused: with an end of 1000, 999 is paused and 1000
  // resumes.
  if (paused_ && until_ && now >= *until_) resume();
  return paused_;
}

void SyncPause::pause(PauseLength length, std::time_t now) {
  // Set before the file is touched, so the pause already holds if writing throws.
  paused_ = true;
  until_ = pause_end(length, now);
  make_dirs(parent_of(path_));
  write_file_atomic(
      path_, path_ + ".tmp",
      (until_ ? std::to_string(static_cast<long long>(*until_)) : kForever) + std::string("\n"));
}

void SyncPause::resume() {
  paused_ = false;
  until_.reset();
  ::unlink(path_.c_str());
}

}  // namespace brenvo
