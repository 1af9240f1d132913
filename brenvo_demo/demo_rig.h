// The stand-ins of the demo program: a loopback listener in place of the
// storage server, a throw-away folder that holds the home, the server folder
// and stand-in programs, and the cleanup that leaves nothing behind. No Qt
// here, so that the tests can use these pieces without a display.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "brenvo_base/paths.h"

namespace brenvo::demo {

/// A TCP listener on 127.0.0.1 that accepts and drops every connection, as
/// the server's NFS port does for the application's reachability probe.
class StandInServer {
 public:
  /// Listens on a free port. Throws SystemError.
  StandInServer();
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  bool listening() const { return fd_ >= 0; }
  /// Closes the port, so that a connection attempt is refused at once, as
  /// when the server is down. No effect when already paused.
  void pause();
  /// Listens again on the same port. No effect when listening. Throws
  /// SystemError when the port cannot be bound again.
  void resume();

 private:
  void listen_on(int port);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

/// Where everything of one demo run lives, all below `root`.
struct DemoFolder {
  std::string root;
  std::string home;        ///< the throw-away home
  std::string mount_path;  ///< home/.brenvo/remote
  std::string cache_dir;   ///< home/BrenvoDrive
  std::string state_file;
  std::string server_dir;  ///< what the stand-in server exports
  std::string bin_dir;     ///< the stand-in programs
  std::string mount_program;
  std::string tailscale;
};

/// Creates a fresh folder below `parent` (its name starts with
/// "brenvo-demo-") with the layout of DemoFolder; the mount point, the server
/// folder and the program folder exist, the offline folder does not yet.
/// Throws SystemError.
DemoFolder make_demo_folder(const std::string& parent);

/// Writes the stand-in programs into `folder.bin_dir`:
/// - `mount`: without arguments it is the real `real_mount` (the mount
///   listing); asked to mount an NFS export, it mounts `bindfs`, a FUSE
///   mirror of the stand-in server folder, at the requested mount point;
///   anything else fails with a message.
/// - `tailscale`: "status" reports a logged-in client, "up" succeeds.
/// Throws SystemError.
void write_stand_in_programs(const DemoFolder& folder, const std::string& bindfs,
                             const std::string& real_mount = "/bin/mount");

/// One file that the demo puts on the stand-in server.
struct SeedFile {
  std::string rel;
  std::string text;
  int age_days;  ///< how long ago it was last used and changed
  /// The file's size when it is larger than its text: the rest is a hole,
  /// which costs the server folder no disk.
  int64_t size = 0;
};

/// The server folder's first contents: a few files used in the last days
/// and one not used for months, which stays off the offline folder.
std::vector<SeedFile> seed_files();

/// The files that make the first sync long enough to show its progress: a
/// folder of recent photos and a video, a few hundred megabytes together.
std::vector<SeedFile> large_seed_files();

/// Writes `files` below `dir`, each with its text, its size and its access
/// and modification times `age_days` before `now`. Throws SystemError.
void seed(const std::string& dir, const std::vector<SeedFile>& files, std::time_t now);

/// Appends `line` and a line feed to the file at `path`, creating it. Throws SystemError.
void append_line(const std::string& path, const std::string& line);
/// The whole file, or nothing when it cannot be read.
std::string read_text(const std::string& path);

/// Unmounts `path` when it is a mount point, retrying while it is busy and
/// detaching it lazily as a last resort. True when nothing is mounted there
/// any more.
bool unmount(const std::string& path);

/// Removes the whole demo folder, refusing (false) while anything is still
/// mounted at its mount point, since removing through a mount would reach
/// into the mounted file system.
bool remove_demo_folder(const DemoFolder& folder);

}  // namespace brenvo::demo
