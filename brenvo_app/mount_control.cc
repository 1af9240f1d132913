// The start-up sequence, the status loop and the Connect / Disconnect button.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_base/text.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

constexpr char kTimedOut[] = "The command timed out. Check that Tailscale is connected.";

#ifdef __APPLE__
// nofollow (MNT_NOFOLLOW): mount(2) does not follow a link that stands at the
// mount point, not even in the moment after mount_nfs has resolved its path.
constexpr char kMountOptions[] = "vers=4,resvport,nosuid,nodev,nofollow";
constexpr char kStat[] = "/usr/bin/stat -f";
constexpr char kTypeAndOwner[] = "%HT %u";
constexpr char kFolder[] = "Directory";
#else
// Linux has no such option: mount(2) follows a link at the mount point, and
// mount and mount.nfs resolve the path before it. The check just before them
// is what holds.
constexpr char kMountOptions[] = "vers=4,resvport,nosuid,nodev";
constexpr char kStat[] = "/usr/bin/stat -c";
constexpr char kTypeAndOwner[] = "%F %u";
constexpr char kFolder[] = "directory";
#endif

// The folder that holds the mount point, and the mount point's own name.
std::pair<std::string, std::string> split_mount_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// One line for the root shell: move into `parent`, run `check`, then `action`,
// or refuse with `refusal` on standard error. The check runs as root after
// the password prompt, since until then the user's programs may swap the
// mount point for a link, to /etc say, which the mount would follow. Moving
// in first pins every folder above it: the check and the action then name
// the mount point by its bare name in the very same folder.
std::string guarded(const std::string& parent, const std::string& check, const std::string& refusal,
                    const std::string& action) {
  return "cd -P -- " + shell_quote(parent) + " 2>/dev/null && " + check + " || { printf '%s\\n' " +
         shell_quote(refusal) + " >&2; exit 1; }; exec " + action;
}

#ifndef __APPLE__
// The shell test that the kernel's mount table holds a mount on `name` in
// the folder that `cd -P` moved into, the real path of `parent`; the table
// writes a space, a tab, a line feed and a backslash as octal escapes.
std::string mounted_here_check(const std::string& parent, const std::string& name) {
  char resolved[PATH_MAX];
  std::string folder = ::realpath(parent.c_str(), resolved) ? resolved : parent;
  std::string listed;
  for (char c : (folder == "/" ? "" : folder) + "/" + name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
      listed += escape;
    } else {
      listed += c;
    }
  }
  return "[ \"$PWD\" = " + shell_quote(folder) + " ] && mount_point=" + shell_quote(listed) +
         " /usr/bin/awk '$5 == ENVIRON[\"mount_point\"] { found = 1 } END { exit !found }' "
         "/proc/self/mountinfo";
}
#endif

}  // namespace

std::string mount_command(const SystemSettings& system) {
  auto [parent, name] = split_mount_path(system.mount_path);
  // A folder of the user's own, not a link: one lstat tells both. Mounted
  // over a folder of their own, the drive gives the user nothing that they
  // did not have.
  std::string check =
      "[ \"$(" + std::string(kStat) + " '" + kTypeAndOwner + "' " + shell_quote(name) +
      " 2>/dev/null)\" = " + shell_quote(std::string(kFolder) + " " + std::to_string(::getuid())) +
      " ]";
  // nosuid and nodev: a root mount of a network file system must not let the
  // server hand out set-user-id programs or device files.
  std::string mount = shell_quote(system.mount_program) + " -t nfs -o " + kMountOptions + " " +
                      shell_quote(system.server_ip + ":" + SERVER_PATH) + " " + shell_quote(name);
  return guarded(parent, check,
                 "The drive wasn't mounted: " + system.mount_path +
                     " must be a folder of your own, not a link.",
                 mount);
}

std::string unmount_command(const SystemSettings& system, bool force) {
  auto [parent, name] = split_mount_path(system.mount_path);
  // A mount point lies on another device than the folder that holds it,
  // which a link never does; and while mounted it can be neither renamed nor
  // removed, so the unmount reaches the very folder that was checked.
  std::string check = "device=$(" + std::string(kStat) + " %d " + shell_quote(name) +
                      " 2>/dev/null) && [ \"$device\" != \"$(" + kStat + " %d .)\" ]";
  std::string umount = shell_quote(system.umount_program);
#ifndef __APPLE__
  // -c: umount2(2) gets the bare name as it is, to look up in this folder;
  // -i: no umount.nfs helper, which would resolve the path again from "/".
  umount += " -i -c";
  if (force) {
    // A status read of a mount point whose server went away waits with it,
    // so the kernel's mount table tells instead that this very folder is
    // the mount point. -f breaks off the requests that wait; -l detaches
    // the drive at once, even while programs still hold files on it.
    check = mounted_here_check(parent, name);
    umount += " -f -l";
  }
#else
  if (force) umount += " -f";
#endif
  return guarded(parent, check,
                 "The drive wasn't unmounted: " + system.mount_path +
                     " must be the folder that the drive is mounted on, not a link.",
                 umount + " " + shell_quote(name));
}

std::string drive_timed_out(const std::string& mount_path) {
  return "The command timed out: the drive at " + mount_path +
         " doesn't answer. Click Disconnect again to force it off.";
}

std::optional<std::string> mount_failure(const MountResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  if (std::holds_alternative<std::monostate>(result)) return std::string(kTimedOut);
  const auto& command = std::get<CommandResult>(result);
  if (command.exit_status == 0 || command.err.find("User canceled") != std::string::npos) {
    return std::nullopt;
  }
  std::string message(trim(command.err));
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
      tasks_, [system = settings_.system] { return ensure_tailscale(system); },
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
  if (!drive_status_->mounted()) {
    toggle_mount();
    return;
  }
  start_probe();
}

std::string drive_text(bool mounted, bool responding) {
  if (!mounted) return "Drive: Not mounted";
  return responding ? "Drive: Mounted ✓"
                    : "Drive: Not responding — check the server, or Disconnect";
}

std::string drive_wait_text(const std::tm& since) {
  return "Sync waits for the drive, which hasn't answered since " + clock_text(since);
}

void BrenvoApp::refresh() {
  // Probes run one after another: a tick while one is due only re-arms, so
  // that slow probes never queue up.
  if (!busy && probes_ == 0) start_probe();
  if (mounted) check_drive();
  QTimer::singleShot(settings_.refresh_period, context_, [this] { refresh(); });
}

StatusSnapshot BrenvoApp::probe(MountStatus& drive) {
  // The connection to the server is tried every time: it is what tells that
  // the server went away, and it runs no program.
  StatusSnapshot status;
  status.reachable = server_reachable(drive.settings());
  status.mounted = drive.mounted();
  // df on a network drive whose server has gone away can block for good, and
  // a probe starts every few seconds; the figures are shown only in this case.
  if (status.online()) status.storage = drive.storage();
  return status;
}

void BrenvoApp::start_probe() {
  ++probes_;
  in_background<StatusSnapshot>(
      tasks_, [drive = drive_status_] { return probe(*drive); },
      [this](StatusSnapshot status) {
        --probes_;
        show_status(status);
      },
      [](const std::string&) { return StatusSnapshot{}; });
}

void BrenvoApp::check_drive() {
  if (checking_drive_) return;
  checking_drive_ = true;
  drive_check_started_ = std::time(nullptr);
  uint64_t check = ++drive_checks_started_;
  in_background<bool>(
      drive_checks_, [path = settings_.system.mount_path] { return drive_answers(path); },
      // A drive that answers with an error (a soft mount whose server
      // falters) serves no program either.
      [this](bool answered) {
        checking_drive_ = false;
        set_drive_responding(answered);
      },
      [](const std::string&) { return false; });
  QTimer::singleShot(settings_.drive_answer_limit, context_, [this, check] {
    if (checking_drive_ && drive_checks_started_ == check) set_drive_responding(false);
  });
  // The same check still waiting, long after: the user hears of it even
  // with the window out of sight.
  QTimer::singleShot(
      std::max(settings_.drive_notice_after, settings_.drive_answer_limit), context_,
      [this, check] {
        if (checking_drive_ && drive_checks_started_ == check && mounted)
          notify({.kind = NoticeKind::kDriveSilent, .subject = clock_text(drive_silent_since_)});
      });
}

void BrenvoApp::set_drive_responding(bool responding) {
  if (drive_responding == responding) return;
  drive_responding = responding;
  if (responding) withdraw_notices(NoticeKind::kDriveSilent);
  if (!responding) localtime_r(&drive_check_started_, &drive_silent_since_);
  show_drive_text();
  // What the last completion said was true before the drive went quiet; the
  // status line says what the sync does now, until a pass completes again.
  if (!responding)
    show_sync_text(with_status_line(sync_text_, drive_wait_text(drive_silent_since_)));
  else if (syncing)
    show_sync_text(with_status_line(sync_text_, "Syncing…"));
}

void BrenvoApp::show_drive_text() {
  mount_label->setText(qs(drive_text(mounted, drive_responding)));
  mount_label->setToolTip(
      mounted && !drive_responding
          ? "The server doesn't answer for the drive, so every program that opens a file on it "
            "waits. Check that the server is running and reachable, or click Disconnect to "
            "force the drive off."
          : QString());
}

void BrenvoApp::show_status(const StatusSnapshot& status) {
  // Disconnected: no drive holds anything up any more.
  if (mounted && !status.mounted) withdraw_notices(NoticeKind::kDriveSilent);
  mounted = status.mounted;
  server_label->setText(status.reachable ? "Server: Connected ✓"
                                         : "Server: Unreachable ✗ (is Tailscale on?)");
  show_drive_text();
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
  if (mounted && !drive_responding) {
    ask_to_force_unmount();
    return;
  }
  start_mount_task(false);
}

void BrenvoApp::ask_to_force_unmount() {
  auto* box = new QMessageBox(
      QMessageBox::Warning, "Drive Not Responding",
      qs("The drive at " + settings_.system.mount_path + " hasn't answered since " +
         clock_text(drive_silent_since_) +
         ". Until it answers or is forced off, every program that opens a file on it waits."
         "\n\nForce the drive off? Changes not yet saved to files open on it are lost; your "
         "offline copies stay."),
      QMessageBox::Cancel, &root);
  QPushButton* force = box->addButton("Force Disconnect", QMessageBox::DestructiveRole);
  box->setDefaultButton(QMessageBox::Cancel);
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, context_, [this, box, force] {
    // The drive may have been unmounted or answered again meanwhile.
    if (box->clickedButton() == force && mounted && !busy) start_mount_task(true);
  });
  show_over(root, box);
}

void BrenvoApp::start_mount_task(bool force) {
  busy = true;
  mount_button->setEnabled(false);
  mount_button->setText(mounted ? "Unmounting…" : "Mounting…");
  MountJob job{!mounted, "", settings_.system};
  std::string action = mounted ? "Unmount" : "Mount";
  job.command =
      mounted ? unmount_command(settings_.system, force) : mount_command(settings_.system);
  in_background<MountResult>(
      tasks_, [job = std::move(job)] { return work(job); },
      [this, action](MountResult result) { mount_finished(action, result); },
      [](const std::string& message) { return MountResult(message); });
}

MountResult BrenvoApp::work(const MountJob& job) {
  if (job.mount) {
    // Here, not on the UI thread: a drive still mounted there whose server
    // went away holds every look at the mount point.
    try {
      make_dirs(job.system.mount_path);
    } catch (const SystemError& error) {
      return std::string(error.what());
    }
    if (std::optional<std::string> message = ensure_tailscale(job.system)) return *message;
    // The command checks again as root, which is what holds; this spares
    // the user a password prompt for a mount that would be refused.
    if (std::optional<std::string> unsafe = unsafe_mount_point(job.system.mount_path)) {
      return *unsafe;
    }
  }
  RunResult result = run_as_admin(job.command, job.system);
  if (result.outcome == RunOutcome::not_started) {
    // No prompt was ever shown: a missing or broken admin program, not a
    // slow one, and the user should be told which.
    return "The command couldn't start: " +
           std::string(SystemError(result.error_number, admin_runner(job.system)).what());
  }
  // An unmount that outlasts its time-out while the server answers waits on
  // the drive, not on Tailscale.
  if (!result && !job.mount && server_reachable(job.system))
    return drive_timed_out(job.system.mount_path);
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
