/*
 * Runs an opening program on the worker and turns the way it ended into either nothing or a
 * sentence for the user. open gives launch and open_failure to the worker as one job, and the
 * completion passes a message, if there is one, to failed, which puts up the box. A command
 * without a program skips the worker and goes straight to failed.
 */
#include "brenvo_app/opener.h"

#include <QMessageBox>
#include <QWidget>
#include <utility>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {

std::optional<std::string> open_failure(const std::vector<std::string>& cmd,
                                        const std::string& path, const RunResult& result) {
  const std::string program = cmd.empty() ? std::string() : cmd.front();
  std::string failure = "BrenvoDrive couldn't open " + path + ": ";
  // Decided before the switch because open passes a default result along with an empty command,
  // and no run stands behind it.
  if (program.empty()) return failure + "no program to open it with is set up.";
  const char* kind = is_directory(path) ? "folders" : "this kind of file";
  switch (result.outcome) {
    case RunOutcome::not_started:
      // A missing program gets its own sentence; other start errors, such as a denied permission,
      // are told in the system's words.
      if (result.error_number == ENOENT) {
        failure += program + ", the program that opens files and folders, isn't there.";
#ifndef __APPLE__
        failure += " Installing xdg-utils provides it.";
#endif
        return failure;
      }
      return failure + program + ", the program that opens files and folders, couldn't start (" +
             SystemError(result.error_number, program).description() + ").";
    case RunOutcome::finished:
      if (result->exit_status == 0) return std::nullopt;
#ifndef __APPLE__
      // xdg-open's statuses: 2 the path is gone, 3 no application for it.
      if (result->exit_status == 2) return failure + "it isn't there any more.";
      if (result->exit_status == 3)
        return failure + "no application is set up to open " + kind +
               ". Choose one in your desktop's settings (for folders, a file manager), then try "
               "again.";
#endif
      return failure + "the application set up to open " + kind + " failed (" + program +
             " ended with exit status " + std::to_string(result->exit_status) + ").";
    case RunOutcome::timed_out:
    case RunOutcome::lost:
      return std::nullopt;
  }
  return std::nullopt;
}

Opener::Opener(QWidget& window, QObject* context, std::chrono::milliseconds wait)
    : window_(window), context_(context), wait_(wait) {}

void Opener::open(std::vector<std::string> cmd, std::string path) {
  if (cmd.empty() || cmd.front().empty()) {
    // The dereference holds because open_failure returns a message whenever the command is empty.
    failed(*open_failure({}, path, {}));
    return;
  }
  // The job runs off this thread, so it holds copies of the command, path and wait, not
  // references.
  worker_.run<std::optional<std::string>>(
      context_, [cmd, path, wait = wait_] { return open_failure(cmd, path, launch(cmd, wait)); },
      [this](std::optional<std::string> failure) {
        if (failure) failed(*failure);
      },
      [path](const std::string& message) {
        return std::optional<std::string>("BrenvoDrive couldn't open " + path + ": " + message);
      });
}

void Opener::failed(const std::string& message) {
  auto* box = new QMessageBox(QMessageBox::Warning, "Couldn't Open",
                              QString::fromStdString(message), QMessageBox::Ok, &window_);
  // A path may hold characters such as < that Qt could otherwise take for rich text.
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::ApplicationModal);
  // No pointer to the box is kept: it deletes itself on closing, or goes with its parent window.
  box->setAttribute(Qt::WA_DeleteOnClose);
  show_over(window_, box);
}

}  // namespace brenvo
