/*
 * Builds a throwaway world for tests of the window: a scratch folder, shell scripts in place of
 * the system's programs, a listening socket on the loopback address as the server, and settings
 * that point at all of these. A test steers the scripts through control files, which they read
 * afresh at each run, and learns what the program did from the notes they leave. The waiting
 * helpers run Qt's events between checks, so the window keeps working while a test waits for a
 * note, a state or a message box.
 */
#include "app_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brenvo::testing {
namespace {

// Counts line feeds, so text without a closing one adds nothing and a missing log counts as 0.
int count_lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Port 0 lets the kernel pick a free port, which port_of() then reads back. The socket is bound
// but not yet listening, and the caller must close it.
int bound_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::abort();
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

// The text goes to a file beside the target and is then renamed over it, so a script reading at
// the same moment sees the old text or the new, never half of it. The chmod gives the exact mode,
// since the umask may take bits from the one passed to open().
void write_file(const std::string& path, const std::string& text, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string tmp = path + ".writing";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  ::chmod(tmp.c_str(), mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
}

// A file that can't be opened reads as empty, so a note can be polled before it exists.
std::string read_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  return text;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sets the access and modification times back by the given seconds. For a symbolic link it changes
// the link itself, not its target.
void age(const std::string& path, int age_seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

Listener::Listener() {
  fd_ = bound_socket();
  port_ = port_of(fd_);
  ::listen(fd_, 64);
  // The thread works on its own copy of the descriptor, so it never reads fd_, which close()
  // changes.
  acceptor_ = std::thread([this, fd = fd_] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // An interrupted call or a connection dropped early is no reason to stop. Other errors end
        // the thread, among them the one that follows the shutdown in close().
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ::close(client);
      ++accepted_;
    }
  });
}

Listener::~Listener() { close(); }

// May be called more than once: server_down(), the rig's destructor and the listener's own all
// come here, and fd_ is -1 after the first call.
void Listener::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes the thread from accept4(). The descriptor is closed only after the join, so
  // its number can't be reused while the thread still accepts on it.
  acceptor_.join();
  ::close(fd_);
  fd_ = -1;
}

// The port was free a moment ago and nothing listens on it now, so a connection to it is refused
// unless another program takes it.
int closed_port() {
  int fd = bound_socket();
  int port = port_of(fd);
  ::close(fd);
  return port;
}

Rig::Rig() {
  std::string pattern = "/tmp/brenvo-window-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, which is why it needs a string of its own to
  // change.
  dir = ::mkdtemp(pattern.data());
  home = dir + "/home";
  server_tree = dir + "/server";
  mount_path = home + "/.brenvo/remote";
  cache_dir = home + "/BrenvoDrive";
  std::filesystem::create_directories(server_tree);
  std::string bin = dir + "/bin";

  // Each stand-in starts by naming the rig's folder, then reads its control
  // files there. Notes that a test waits for are written whole, by a rename.
  const std::string prologue = "#!/bin/sh\nD='" + dir + "'\n";
  // With arguments it notes the working folder and the arguments, and mounts nothing. Without any
  // it prints the prepared listing; the start and end lines around the optional delay show whether
  // two listings overlapped.
  write_file(bin + "/mount", prologue + R"sh(
if [ $# -gt 0 ]; then
  { pwd -P; printf '%s\n' "$@"; } >> "$D/mount.calls"
  exit 0
fi
echo start >> "$D/listing.log"
[ -f "$D/listing.delay" ] && sleep "$(cat "$D/listing.delay")"
cat "$D/listing" 2>/dev/null
echo end >> "$D/listing.log"
exit 0
)sh",
             0755);
  write_file(bin + "/df", prologue + R"sh(
echo "$@" >> "$D/df.log"
cat "$D/df.out" 2>/dev/null
exit "$(cat "$D/df.status" 2>/dev/null || echo 0)"
)sh",
             0755);
  // Stands in for osascript or pkexec: notes its arguments, waits while the
  // prompt is "open", then answers as told; or, when told to, runs the
  // command (pkexec's arguments), having first put a link to "elsewhere" in
  // place of the mount point, as the user's programs may do meanwhile.
  write_file(bin + "/admin", prologue + "M='" + mount_path + "'\n" + R"sh(
for arg; do printf '%s\n' "$arg"; done > "$D/admin.args.new"
mv "$D/admin.args.new" "$D/admin.args"
echo call >> "$D/admin.calls"
while [ -f "$D/admin.hold" ]; do sleep 0.02; done
if [ -f "$D/admin.swap" ]; then
  mv "$M" "$M.moved" 2>>"$D/admin.swap.log"
  ln -s "$D/elsewhere" "$M" 2>>"$D/admin.swap.log"
fi
[ -f "$D/admin.run" ] && exec "$@"
cat "$D/admin.err" >&2 2>/dev/null
exit "$(cat "$D/admin.status" 2>/dev/null || echo 0)"
)sh",
             0755);
  // Keeps a command that the administrator program runs from the real umount.
  write_file(bin + "/umount", prologue + "exit 0\n", 0755);
  // Each call replaces the note of the one before, so open.args holds only the latest call's
  // arguments, one a line.
  write_file(bin + "/open", prologue + R"sh(
for arg; do printf '%s\n' "$arg"; done > "$D/open.args.new"
mv "$D/open.args.new" "$D/open.args"
)sh",
             0755);
  set_df(
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
      "server:/mnt/brenvo-storage 4 1 3 25% " +
      mount_path + "\n");

  SystemSettings& system = settings.system;
  system.mount_path = mount_path;
  system.server_ip = "127.0.0.1";
  system.server_port = server.port();
  system.connect_timeout = 1s;
  system.pause = 5ms;
  system.mount_program = bin + "/mount";
  system.umount_program = bin + "/umount";
  system.df_program = bin + "/df";
  // The stand-ins change their answers with no change of the mount table.
  system.watch_mount_table = false;
  system.admin_program = bin + "/admin";
  system.admin_timeout = 10s;
  system.already_root = false;
  system.shell_program = "/bin/sh";
  system.tailscale = dir + "/Tailscale-not-installed";
  system.launcher_program.clear();
  system.open_folder_program = bin + "/open";
  settings.remote_root = server_tree;
  settings.cache_dir = cache_dir;
  settings.state_file = home + "/state/sync_state.json";
  settings.activity_log = home + "/state/activity.log";
  // The server's tree is a plain folder here, with no mount behind it.
  settings.require_mount = false;
  settings.refresh_period = 100ms;
  settings.sync_period = 100ms;
  settings.on_top_period = 100ms;
  // No test speaks to the desktop of whoever runs it.
  settings.notices = nullptr;
  settings.autostart_dir = home + "/.config/autostart";
}

Rig::~Rig() {
  // A script still waiting at the open prompt loops until this file is gone, so it is released
  // before the folder is removed.
  hold_admin(false);
  server.close();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void Rig::set_mounted(bool mounted) {
  // The unmounted listing still names a path that begins with the mount point, ending in "-old",
  // so a check that compares only the beginning would be caught out.
  write_file(dir + "/listing",
             mounted ? "server:/mnt/brenvo-storage on " + mount_path + " (nfs, nodev, nosuid)\n"
                     : "/dev/disk1s1 on / (apfs, local, journaled)\n"
                       "server:/mnt/other on " +
                           mount_path + "-old (nfs)\n");
}

void Rig::set_listing_delay(double seconds) {
  // Without the file the script doesn't sleep at all; a fraction such as 0.3 is written as it
  // stands.
  if (seconds <= 0) {
    ::unlink((dir + "/listing.delay").c_str());
    return;
  }
  std::ostringstream text;
  text << seconds << "\n";
  write_file(dir + "/listing.delay", text.str());
}

void Rig::set_df(const std::string& output, int status) {
  write_file(dir + "/df.out", output);
  write_file(dir + "/df.status", std::to_string(status) + "\n");
}

void Rig::set_df_bytes(long long used, long long total) {
  // df counts in blocks of 1024 bytes: 1024 used of 4096 becomes "4 1 3". The capacity column
  // stays at 25% whatever the numbers.
  set_df(
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
      "server:/mnt/brenvo-storage " +
      std::to_string(total / 1024) + " " + std::to_string(used / 1024) + " " +
      std::to_string((total - used) / 1024) + " 25% " + mount_path + "\n");
}

void Rig::set_admin_reply(int status, const std::string& err) {
  write_file(dir + "/admin.err", err);
  write_file(dir + "/admin.status", std::to_string(status) + "\n");
}

void Rig::hold_admin(bool held) {
  if (held) {
    write_file(dir + "/admin.hold", "");
  } else {
    ::unlink((dir + "/admin.hold").c_str());
  }
}

// The script then becomes the command itself, so the exit status is the command's own and the
// reply from set_admin_reply() goes unused. Both flags stay set for the rest of the rig's life.
void Rig::run_admin_commands(bool swap_mount_point) {
  write_file(dir + "/admin.run", "");
  if (swap_mount_point) write_file(dir + "/admin.swap", "");
}

void Rig::server_down() { server.close(); }

// The script adds its line after the arguments are in place, so a test that has seen the count
// rise can read admin_args() for that call.
int Rig::admin_calls() const { return count_lines(read_file(dir + "/admin.calls")); }
std::string Rig::admin_args() const { return read_file(dir + "/admin.args"); }
std::string Rig::mount_calls() const { return read_file(dir + "/mount.calls"); }
int Rig::df_calls() const { return count_lines(read_file(dir + "/df.log")); }
std::string Rig::listing_log() const { return read_file(dir + "/listing.log"); }

int threads_waiting_for_fuse() {
  int waiting = 0;
  std::error_code error;
  // A thread waiting for a FUSE file system's answer sleeps in the kernel function
  // request_wait_answer, which wchan names. If the folder can't be read, the loop is empty and the
  // count is 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream file(task.path() / "wchan");
    std::string wchan;
    if (std::getline(file, wchan) && wchan == "request_wait_answer") ++waiting;
  }
  return waiting;
}

// The thread starts inside the initialiser and uses mutex_, ended_ and done_ at once, so these
// must be declared before thread_.
Watchdog::Watchdog(std::function<void()> release, std::chrono::seconds limit)
    : thread_([this, release = std::move(release), limit] {
        std::unique_lock lock(mutex_);
        // The predicate covers early wake-ups and a done_ set before the wait began. On a timeout
        // release() runs with the mutex held, so the destructor waits until it has returned.
        if (!ended_.wait_for(lock, limit, [&] { return done_; })) {
          fired_ = true;
          release();
        }
      }) {}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the notice from falling between the thread's check
    // and its sleep.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
  thread_.join();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tried at least once, and a success in
  // the last round still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump(std::chrono::milliseconds time) {
  wait_until([] { return false; }, time);
}

QMessageBox* open_box() {
  if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return box;
  // A box shown without being modal isn't found above, so the visible top-level windows are
  // searched too.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

std::optional<Box> dismiss_box(std::chrono::milliseconds limit) {
  if (!wait_until([] { return open_box() != nullptr; }, limit)) return std::nullopt;
  QMessageBox* box = open_box();
  // Everything is copied before the click, since closing the box may destroy it. The box must have
  // an OK button.
  Box seen{box->windowTitle().toStdString(), box->text().toStdString(), box->icon()};
  box->button(QMessageBox::Ok)->click();
  return seen;
}

}  // namespace brenvo::testing
