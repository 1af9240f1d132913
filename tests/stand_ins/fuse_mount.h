// Mounts brenvo-fuse-drive around a test or a measurement, and takes it down
// again however the test ends.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace brenvo::stand_in {

struct FuseDriveOptions {
  /// How long each request that costs a network client a round trip waits.
  std::chrono::milliseconds delay{0};
  /// Whether names ignore case and Unicode normalisation, as on APFS.
  bool fold = false;
  /// Whether a rename that must not replace, or that swaps, fails with
  /// EINVAL, as on an NFS mount.
  bool plain_rename = false;
  /// While this file (outside the drive) exists, the drive answers nothing;
  /// empty: it always answers.
  std::string stop_file = {};
  /// How long statuses and listings are kept, as a network client keeps
  /// them; zero: not at all. An open looks again.
  std::chrono::milliseconds cache{0};
  /// How long the kernel keeps statuses and look-ups, as an NFS client's
  /// kernel keeps them: a plain stat() answers from them, a status read
  /// that asks the server (statx with AT_STATX_FORCE_SYNC) reaches the
  /// drive. Zero: not at all.
  std::chrono::milliseconds kernel_cache{0};
  /// Where the drive keeps the number of requests it has served, written
  /// anew within a second; empty: nowhere.
  std::string count_file = {};
  /// An open file removed or replaced through the drive is kept under a
  /// hidden name until closed, as an NFS client of this kind keeps it.
  enum class SillyNames { kNone, kLinux, kMac } silly_names = SillyNames::kNone;
};

/// Requests of the drive that fail on demand.
struct FailingRequests {
  int error = EIO;
  /// The request, as the drive names it ("getattr", "open", "opendir",
  /// "readdir", "read", "rename", "unlink", ...); "*" for any.
  std::string request = "*";
  /// The path below the mount point, "/a/b.txt" ("/" for the top); "*" for any.
  std::string path = "*";
  /// How many requests fail; -1 for every one from now on.
  long times = -1;
};

/// Whether this process can mount the drive: it runs as root and /dev/fuse
/// can be opened.
bool can_mount_fuse();

/// Whether a file system is mounted at `path` (absolute, without links),
/// from the process's mount table.
bool is_mounted_at(const std::string& path);

/// One brenvo-fuse-drive serving a folder at a mount point, from
/// construction until unmount() or destruction.
class FuseMount {
 public:
  /// Starts `program` in the foreground to serve `backing_dir` at
  /// `mount_point`, both existing folders, and waits until the mount point
  /// shows the drive. Throws SystemError when the program cannot be started
  /// or a folder not looked at, and std::runtime_error when the program ends
  /// or the drive does not show within `wait`; nothing is left mounted then.
  /// The program is also asked to end when the thread that constructed this
  /// ends, so that a test that dies leaves no drive behind: construct it on
  /// a thread that outlives its use.
  FuseMount(const std::string& program, const std::string& backing_dir,
            const std::string& mount_point, const FuseDriveOptions& options,
            std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::string& mount_point() const { return mount_point_; }

  /// Makes a drive mounted with a stop file stop answering, as a server
  /// behind a hard NFS mount that went away: every request from now on
  /// waits, and the program that made it cannot be killed, until
  /// answer_again(). Throws SystemError when the file cannot be made.
  void stop_answering();
  /// Makes the drive answer again: the waiting requests go on.
  void answer_again();

  /// From now on, the requests that `failing` picks fail, in its order;
  /// replaces what an earlier call asked. An empty list: none fail.
  /// Throws SystemError when the drive's control file cannot be written.
  void fail_requests(const std::vector<FailingRequests>& failing);
  /// Drops what the drive keeps of statuses and listings, as when its cache
  /// expires: what the backing folder holds shows from the next request.
  void expire_cache();

  /// Ends the program, which unmounts the drive (files still open through
  /// it then fail), and reaps it. Returns its wait status; a second call
  /// returns the same.
  int unmount();

  /// Waits, at most `wait`, for the program to end by itself, as it does
  /// when the drive is unmounted from outside; returns its wait status, or
  /// -1 when it still runs.
  int wait_for_exit(std::chrono::milliseconds wait);

 private:
  std::string mount_point_;
  std::string stop_file_;
  /// The drive's control files are this path with ".faults" and ".expire".
  std::string control_;
  pid_t pid_ = -1;
  int wait_status_ = -1;
};

}  // namespace brenvo::stand_in
