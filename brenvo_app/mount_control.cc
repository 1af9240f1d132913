// The start-up sequence, the status loop and the Connect / Disconnect button.
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

constexpr char kTimedOut[] = "The command timed out. Check that Tailscale is connected.";

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string shell_quote(const std::string& text) {
  if (text.empty()) return "''";
  if (std::all_of(text.begin(), text.end(), shell_safe)) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string mount_command(const SystemSettings& system) {
  // nosuid and nodev: a root mount of a network file system must not let the
  // server hand out set-user-id programs or device files.
  return shell_quote(system.mount_program) + " -t nfs -o vers=4,resvport,nosuid,nodev " +
         shell_quote(system.server_ip + ":" + SERVER_PATH) + " " + shell_quote(system.mount_path);
}

std::string unmount_command(const SystemSettings& system) {
  return shell_quote(system.umount_program) + " " + shell_quote(system.mount_path);
}

std::optional<std::string> mount_failure(const MountResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  if (std::holds_alternative<std::monostate>(result)) return std::string(kTimedOut);
  const auto& command = std::get<CommandResult>(result);
  if (command.exit_status == 0 || command.err.find("User canceled") != std::string::npos) {
    return std::nullopt;
  }
  std::string message = trimmed(command.err);
  return message.empty() ? "Unknown error" : message;
}

std::optional<std::string> unsafe_mount_point(const std::string& path) {
  // lstat, not stat: a link in place of the folder would carry the root mount
  // wherever it points, over a system folder for instance.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SystemError(errno, path).what();
  if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return std::nullopt;
  return "The drive wasn't mounted: " + path + " must be a folder of your own, not a link.";
}

void BrenvoApp::start_up() {
  busy = true;
  server_label->setText("Server: starting Tailscale…");
  mount_button->setEnabled(false);
  in_background<std::optional<std::string>>(
      [system = settings_.system] { return ensure_tailscale(system); },
      [this](std::optional<std::string> error) { tailscale_ready(error); },
      [](const std::string& message) { return std::optional<std::string>(message); });
  refresh();
  sync_tick();
}

void BrenvoApp::tailscale_ready(const std::optional<std::string>& error) {
  busy = false;
  if (error) {
    show_box(QMessageBox::Warning, "Tailscale", *error, [this] { start_probe(); });
    return;
  }
  // On the UI thread on purpose: `busy` is clear now, and no tick may come
  // between this test and the mount that it decides.
  if (!is_mounted(settings_.system)) {
    toggle_mount();
    return;
  }
  start_probe();
}

void BrenvoApp::refresh() {
  if (!busy) start_probe();
  QTimer::singleShot(settings_.refresh_period, context_, [this] { refresh(); });
}

StatusSnapshot BrenvoApp::probe(const SystemSettings& system) {
  StatusSnapshot status;
  status.reachable = server_reachable(system);
  status.mounted = is_mounted(system);
  // df on a network drive whose server has gone away can block for good, and
  // a probe starts every few seconds; the figures are shown only in this case.
  if (status.reachable && status.mounted) status.storage = storage_info(system);
  return status;
}

void BrenvoApp::start_probe() {
  in_background<StatusSnapshot>([system = settings_.system] { return probe(system); },
                                [this](StatusSnapshot status) { show_status(status); },
                                [](const std::string&) { return StatusSnapshot{}; });
}

void BrenvoApp::show_status(const StatusSnapshot& status) {
  mounted = status.mounted;
  server_label->setText(status.reachable ? "Server: Connected ✓"
                                         : "Server: Unreachable ✗ (is Tailscale on?)");
  mount_label->setText(mounted ? "Drive: Mounted ✓" : "Drive: Not mounted");
  if (mounted && status.storage) {
    auto [used, total] = *status.storage;
    storage_bar->setValue(storage_steps(used, total));
    storage_label->setText(qs("Storage: " + human(static_cast<double>(used)) + " used of " +
                              human(static_cast<double>(total)) + " (" +
                              human(static_cast<double>(total - used)) + " free)"));
  } else {
    storage_bar->setValue(0);
    storage_label->setText("Storage: —");
  }
  if (!busy) {
    mount_button->setText(mounted ? "Disconnect" : "Connect");
    mount_button->setEnabled(true);
  }
}

void BrenvoApp::toggle_mount() {
  busy = true;
  mount_button->setEnabled(false);
  mount_button->setText(mounted ? "Unmounting…" : "Mounting…");
  MountJob job{!mounted, "", settings_.system};
  std::string action = mounted ? "Unmount" : "Mount";
  if (mounted) {
    job.command = unmount_command(settings_.system);
  } else {
    try {
      make_dirs(settings_.system.mount_path);
    } catch (const SystemError& error) {
      mount_finished(action, std::string(error.what()));
      return;
    }
    job.command = mount_command(settings_.system);
  }
  in_background<MountResult>([job = std::move(job)] { return work(job); },
                             [this, action](MountResult result) { mount_finished(action, result); },
                             [](const std::string& message) { return MountResult(message); });
}

MountResult BrenvoApp::work(const MountJob& job) {
  if (job.mount) {
    if (std::optional<std::string> message = ensure_tailscale(job.system)) return *message;
    // Checked last, just before the command, to leave the least time for a swap.
    if (std::optional<std::string> unsafe = unsafe_mount_point(job.system.mount_path)) {
      return *unsafe;
    }
  }
  std::optional<CommandResult> result = run_as_admin(job.command, job.system);
  if (!result) return std::monostate();
  return *result;
}

void BrenvoApp::mount_finished(const std::string& action, const MountResult& result) {
  busy = false;
  if (std::optional<std::string> message = mount_failure(result)) {
    show_box(QMessageBox::Critical, action + " Failed", *message, [this] { start_probe(); });
    return;
  }
  start_probe();
}

void BrenvoApp::show_box(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                         std::function<void()> then) {
  // Not exec(): a nested event loop would run other completions in the middle
  // of this one.
  auto* box = new QMessageBox(icon, qs(title), qs(text), QMessageBox::Ok, &root);
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, context_, [then = std::move(then)] { then(); });
  show_over(root, box);
}

}  // namespace brenvo
