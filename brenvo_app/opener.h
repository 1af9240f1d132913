// Opening a folder or a file, or showing a file, with the desktop's own
// program, off the UI thread; when that program is missing or fails, a box
// says so instead of nothing happening.
#pragma once

#include <QPointer>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brenvo_app/worker.h"
#include "brenvo_system/system.h"

class QObject;
class QWidget;

namespace brenvo {

/// The message of the box for `cmd` (the opening program first) that was to
/// open `path` and ran as `result` says; none when it did its work or still runs.
std::optional<std::string> open_failure(const std::vector<std::string>& cmd,
                                        const std::string& path, const RunResult& result);

class Opener {
 public:
  /// Boxes stand over `window`; `context` ties the completions to the
  /// controller's life. A program that runs on past `wait` is taken to have
  /// done its work: it may be the file manager itself.
  Opener(QWidget& window, QObject* context, std::chrono::milliseconds wait);

  /// Runs `cmd`, which opens or shows `path`, on the opener's own thread.
  void open(std::vector<std::string> cmd, std::string path);
  /// Tells the user that `path` could not be opened, and why.
  void failed(const std::string& message);

 private:
  QWidget& window_;
  QPointer<QObject> context_;
  std::chrono::milliseconds wait_;
  Worker worker_;
};

}  // namespace brenvo
