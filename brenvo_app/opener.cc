#include "brenvo_app/opener.h"

#include <QMessageBox>
#include <QWidget>
#include <utility>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/error.h"

namespace brenvo {

std::optional<std::string> open_failure(const std::vector<std::string>& cmd,
                                        const std::string& path, const RunResult& result) {
  const std::string program = cmd.empty() ? std::string() : cmd.front();
  std::string failure = "BrenvoDrive couldn't open " + path + ": ";
  if (program.empty()) return failure + "no program to open it with is set up.";
  switch (result.outcome) {
    case RunOutcome::not_started: {
      failure += SystemError(result.error_number, program).what();
#ifndef __APPLE__
      if (result.error_number == ENOENT) failure += ". Installing xdg-utils provides it.";
#endif
      return failure;
    }
    case RunOutcome::finished:
      if (result->exit_status == 0) return std::nullopt;
      return failure + program + " ended with exit status " + std::to_string(result->exit_status) +
             ".";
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
    failed(*open_failure({}, path, {}));
    return;
  }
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
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  show_over(window_, box);
}

}  // namespace brenvo
