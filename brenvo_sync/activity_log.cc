#include "brenvo_sync/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/sync_engine.h"

namespace brenvo {
namespace {

/// `text` with every control character shown as "?": a name may hold a line
/// feed, and one file must stay one line.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

std::string default_activity_log(const std::string& home, const char* xdg_state_home) {
#ifdef __APPLE__
  (void)xdg_state_home;
  return join(home, "Library/Logs/BrenvoDrive/activity.log");
#else
  return join(default_state_dir(home, xdg_state_home), "activity.log");
#endif
}

const std::string ACTIVITY_LOG = default_activity_log(home_dir(), std::getenv("XDG_STATE_HOME"));

std::optional<std::string> action_words(std::string_view action, std::string_view rel) {
  std::string path = one_line(rel);
  if (action == "push") return "uploaded " + path;
  if (action == "pull") return "downloaded " + path;
  if (action == "evict")
    return "removed the offline copy of " + path + " (not used lately; still on the server)";
  if (action == "delete")
    return "removed " + path + " from the offline folder (deleted on the server)";
  if (action == "trash") return "moved " + path + " to the server trash";
  if (action == "rename") return "renamed the other side's copy to " + path;
  return std::nullopt;
}

std::string conflict_words(std::string_view rel, std::string_view copy) {
  return "kept both versions of " + one_line(rel) + ": " + one_line(copy);
}

ActivityLog::ActivityLog(std::string path, int64_t limit) : path_(std::move(path)), limit_(limit) {}

bool ActivityLog::append(std::string_view words) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return append(words, local);
}

bool ActivityLog::append(std::string_view words, const std::tm& local_time) const {
  char stamp[32];
  size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local_time);
  std::string line = std::string(stamp, stamp_size) + one_line(words) + "\n";

  int fd = open_for_append(path_);
  if (fd < 0 && errno == ENOENT) {
    try {
      make_dirs(parent_of(path_));
    } catch (const SystemError&) {
      return false;
    }
    fd = open_for_append(path_);
  }
  if (fd < 0) return false;
  // At the bound the log becomes the older file and starts afresh: the
  // newest lines stay whole in one file, nothing is ever rewritten (which a
  // crash could tear), and both files together stay under twice the bound.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(line.size()) > limit_ &&
      ::rename(path_.c_str(), older_path().c_str()) == 0) {
    ::close(fd);
    fd = open_for_append(path_);
    if (fd < 0) return false;
  }
  // One write of the whole line to a file opened for appending: lines never
  // interleave, and a crash leaves at most the last line cut short. When
  // the disk fills mid-line, a line feed closes the piece that went out, so
  // the next line starts on a line of its own.
  ssize_t written = ::write(fd, line.data(), line.size());
  bool whole = written == static_cast<ssize_t>(line.size());
  if (written > 0 && !whole) (void)!::write(fd, "\n", 1);
  ::close(fd);
  return whole;
}

void ActivityLog::create() const {
  make_dirs(parent_of(path_));
  int fd = open_for_append(path_);
  if (fd < 0) throw_failed("open", path_);
  ::close(fd);
}

void ActivityLog::attach(SyncEngine& engine) const {
  engine.on_action = [log = *this, before = std::move(engine.on_action)](std::string_view action,
                                                                         std::string_view rel) {
    if (before) before(action, rel);
    if (std::optional<std::string> words = action_words(action, rel)) log.append(*words);
  };
  engine.on_conflict = [log = *this, before = std::move(engine.on_conflict)](
                           std::string_view rel, std::string_view copy) {
    if (before) before(rel, copy);
    log.append(conflict_words(rel, copy));
  };
}

}  // namespace brenvo
