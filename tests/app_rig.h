// What the window tests share: a temporary home with stand-in programs
// (shell scripts) for mount, df and the administrator prompt, a loopback
// listener standing in for the storage server, and helpers that run the Qt
// event loop until something has happened or dismiss a message box.
#pragma once

#include <QMessageBox>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "brenvo_app/brenvo_app.h"

namespace brenvo::testing {

using namespace std::chrono_literals;

/// Writes `text` through a temporary file and a rename, close-on-exec: a child
/// started meanwhile by a background task must neither hold an executable
/// open for writing (exec would fail with ETXTBSY) nor read half a file.
void write_file(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
/// Sets a file's times `age_seconds` in the past, so that a pass takes it as settled.
void age(const std::string& path, int age_seconds = 600);

/// A TCP listener on 127.0.0.1 that accepts and closes every connection.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  /// Connections accepted so far: each status probe and sync tick makes one.
  int accepted() const { return accepted_.load(); }
  /// Closes the port: connections are refused from now on.
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

/// A port on 127.0.0.1 that refuses connections.
int closed_port();

/// A temporary home: stand-in programs in `bin`, the mount point, the server
/// tree and the offline folder, and settings that point the controller at
/// them with short periods. The stand-ins read control files in `dir`, so a
/// test can change their answers while the controller runs.
class Rig {
 public:
  Rig();
  ~Rig();

  std::string dir;
  std::string home;
  std::string server_tree;
  std::string mount_path;
  std::string cache_dir;
  Listener server;
  AppSettings settings;

  /// Whether the stand-in mount listing shows the drive at `mount_path`.
  void set_mounted(bool mounted);
  /// Seconds that every run of the stand-in mount listing sleeps first.
  void set_listing_delay(double seconds);
  /// The output and exit status of the stand-in df.
  void set_df(const std::string& output, int status = 0);
  /// The stand-in df output for a drive of `total` bytes with `used` in use.
  void set_df_bytes(long long used, long long total);
  /// The exit status and standard error of the stand-in administrator program.
  void set_admin_reply(int status, const std::string& err);
  /// While held, the administrator program waits, as at an open password prompt.
  void hold_admin(bool held);
  /// From now on the administrator program runs the command it is given
  /// (as pkexec does), after the hold; with `swap_mount_point`, it first
  /// moves the mount point away and puts a link to `dir`/elsewhere there.
  void run_admin_commands(bool swap_mount_point);
  /// Makes the server refuse connections from now on.
  void server_down();

  /// Number of times the administrator program ran.
  int admin_calls() const;
  /// The arguments of its last run, one per line.
  std::string admin_args() const;
  /// For each run of the stand-in mount with arguments, that is a mount: the
  /// folder it ran in, then its arguments, one a line.
  std::string mount_calls() const;
  /// Number of times df ran.
  int df_calls() const;
  /// The lines that the mount listing logs: "start" and "end" for each run.
  std::string listing_log() const;
};

/// Runs the event loop until `done` answers true; false when `limit` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s);
/// Runs the event loop for `time`.
void pump(std::chrono::milliseconds time);

/// The threads of this process whose request waits for a FUSE drive's answer.
int threads_waiting_for_fuse();

/// Calls `release` after `limit` unless destroyed first: it frees a test
/// that is itself held by what it tests, a drive that does not answer, so
/// that the test can fail instead of hanging. `fired` tells it so.
class Watchdog {
 public:
  Watchdog(std::function<void()> release, std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

struct Box {
  std::string title;
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

/// The open modal message box, if any.
QMessageBox* open_box();
/// Waits for a message box, notes what it says and clicks its OK button.
std::optional<Box> dismiss_box(std::chrono::milliseconds limit = 15s);

}  // namespace brenvo::testing
