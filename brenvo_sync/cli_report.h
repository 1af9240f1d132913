// What brenvo-sync prints of a pass: the held deletions, the JSON line,
// and the progress line.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brenvo_base/text.h"
#include "brenvo_sync/sync_engine.h"

namespace brenvo::cli {

/// What the callbacks of one pass heard, for --json.
struct Heard {
  std::vector<std::pair<std::string, std::string>> actions;    ///< word, path
  std::vector<std::pair<std::string, std::string>> conflicts;  ///< path, its copy
};

/// Says which deletions the pass held and how to let them through.
void print_held(const brenvo::PassReport& report);

/// One pass as one line of JSON. File names are bytes: one that is not
/// valid UTF-8 is written with U+FFFD for each bad byte, so that every JSON
/// reader takes the line.
std::string pass_json(const brenvo::SyncEngine& engine, const brenvo::PassReport& report,
                      const Heard& heard);

/// The --progress line: one line of standard error, drawn again in place
/// with a carriage return, on a terminal only; a pipe or a file gets none of
/// it, so that logs stay clean. Standard error rather than standard output,
/// which carries what scripts read (the actions, the count line, the JSON).
/// Any other line is written with the progress line taken away first, so
/// that the two never share a row. The pass reports from the thread that
/// copies while actions may be told from another: all of it under one lock.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted) : on_(wanted && ::isatty(STDERR_FILENO) == 1) {}

  bool on() const { return on_; }

  /// Shows `text` in place of the line shown before.
  void show(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text == text_ && width_ != 0) return;  // the same again is no news
    text_ = text;
    draw();
  }

  /// Runs `print` with the line taken away, and draws it again after.
  template <class Print>
  void around(Print print) {
    if (!on_) {
      print();
      return;
    }
    std::lock_guard lock(mutex_);
    erase();
    print();
    std::cout.flush();
    draw();
  }

  /// Takes the line away for good, at the end of a pass.
  void end() {
    std::lock_guard lock(mutex_);
    erase();
    text_.clear();
  }

 private:
  /// The terminal's width in columns, or 0 when unknown.
  static size_t columns() {
    struct winsize size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }

  void draw() {
    if (!on_ || text_.empty()) return;
    // A line wider than the terminal wraps, and the carriage return would
    // then go back to the start of its last row only.
    size_t room = columns();
    std::string shown;
    size_t width = 0;
    char32_t cp;
    for (size_t i = 0, n; i < text_.size() && (room == 0 || width + 1 < room); i += n, ++width) {
      n = std::max<size_t>(brenvo::utf8_sequence(text_, i, cp), 1);
      shown.append(text_, i, n);
    }
    std::string line = "\r" + shown;
    if (width < width_) line.append(width_ - width, ' ');
    write_all(line);
    width_ = width;
  }

  void erase() {
    if (!on_ || width_ == 0) return;
    write_all("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

  static void write_all(const std::string& bytes) {
    std::cerr.flush();
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a progress line is not worth failing for
      done += static_cast<size_t>(n);
    }
  }

  const bool on_;
  std::mutex mutex_;
  std::string text_;
  size_t width_ = 0;  ///< the columns that the line takes on the terminal now
};

}  // namespace brenvo::cli
