// System functions: child programs, the server probe, the mount table, disk
// figures and the Tailscale bring-up. No Qt here; nothing in this unit lets a
// failure escape as an exception.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo {

/// The drive's mount point, `~/.brenvo/remote`, fixed when the program starts.
extern const std::string MOUNT_PATH;
/// `home` followed by ".brenvo" and "remote", with exactly one "/" between
/// components and none at the end, as the mount listing writes it.
std::string mount_path_below(const std::string& home);
/// The storage server's IPv4 address (a build setting, loopback by default).
extern const std::string SERVER_IP;
/// The directory that the server exports over NFS.
extern const std::string SERVER_PATH;
/// The Tailscale command-line program; its presence means Tailscale is installed.
extern const std::string TAILSCALE;

/// The outcome of a program that ran to its end.
struct CommandResult {
  int exit_status = 0;  ///< 0 for success; non-zero for failure, 128 + n for signal n
  std::string out;      ///< standard output, line ends turned into "\n"
  std::string err;      ///< standard error, line ends turned into "\n"
};

/// How a `run` ended.
enum class RunOutcome {
  finished,     ///< the program ran to its end
  not_started,  ///< it could not be started
  timed_out,    ///< it was still running at its time-out
  lost,         ///< it ended, but someone else reaped it and took its status
};

/// The answer of `run`: the `CommandResult` of a program that ran to its end,
/// and otherwise why there is none. It reads like an optional
/// `CommandResult`, which it holds exactly when the outcome is `finished`.
struct RunResult {
  RunOutcome outcome = RunOutcome::not_started;
  /// not_started: the error number of the failed start.
  int error_number = 0;
  CommandResult command;

  bool has_value() const { return outcome == RunOutcome::finished; }
  explicit operator bool() const { return has_value(); }
  const CommandResult& operator*() const { return command; }
  CommandResult& operator*() { return command; }
  const CommandResult* operator->() const { return &command; }
  CommandResult* operator->() { return &command; }
};

/// Everything the system functions reach outside the process. The shipped
/// program uses the defaults; tests and the demo point them elsewhere.
struct SystemSettings {
  std::string mount_path = MOUNT_PATH;
  std::string server_ip = SERVER_IP;
  int server_port = 2049;
  std::chrono::milliseconds connect_timeout{2000};
  /// The pause of `wait_for` after each failed check.
  std::chrono::milliseconds pause{1000};
  /// The time-out of the mount listing, of `df` and of "tailscale status".
  std::chrono::milliseconds command_timeout{5000};
  /// `default_settings()` uses /bin/mount and /bin/umount on Linux.
  std::string mount_program = "/sbin/mount";
  std::string umount_program = "/sbin/umount";
  std::string df_program = "/bin/df";
  /// macOS: osascript; Linux: pkexec (not used when already root).
  std::string admin_program;
  std::chrono::milliseconds admin_timeout = std::chrono::seconds(60);
  std::string shell_program = "/bin/sh";
  std::string tailscale = TAILSCALE;
  /// The launcher of the Tailscale application; empty where there is none.
  std::string launcher_program;
  std::chrono::milliseconds launcher_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds up_timeout = std::chrono::seconds(20);
  /// The program that opens a folder in the file manager.
  std::string open_folder_program;
  /// Ask the mount listing and df again only when something may have
  /// changed (see MountStatus); the shipped program does, tests whose
  /// stand-ins change their answers on their own do not.
  bool watch_mount_table = false;
  /// Linux: run the administrator command straight through the shell,
  /// without a password prompt, because the program already runs as root.
  bool already_root = false;
};

/// The settings of the shipped program.
const SystemSettings& default_settings();

/// Runs `cmd` (cmd[0] is an absolute path) without a shell and waits at most
/// `timeout` for it. Its standard output and error are captured and turned
/// into text as `output_text` does; it inherits standard input and no other
/// descriptor. No result when it cannot start (`not_started`, with the error
/// number) or runs past the time-out (`timed_out`: it alone is then killed
/// and reaped, and its output dropped). A child that does not end when
/// killed (one that has become root, or one blocked in the kernel on a drive
/// that does not answer) is not waited for: the call answers at its time-out
/// all the same, and the child is reaped in the background once it ends.
/// While such a child of the very same `cmd` still runs, the call starts
/// nothing and answers `timed_out` at once, so that a program that hangs is
/// never piled up. Safe to call from several threads at once.
RunResult run(const std::vector<std::string>& cmd,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Runs `cmd` with the application's own three standard streams, output not
/// captured, and answers its exit status. No value when it cannot start or
/// runs past `timeout` (it is then killed and reaped as `run` does).
std::optional<int> run_uncaptured(const std::vector<std::string>& cmd,
                                  std::chrono::milliseconds timeout);

/// Starts `cmd` with the application's own three standard streams and does not
/// wait for it; it is reaped in the background when it ends, so it leaves no
/// zombie. Answers its process id, or no value when it cannot start.
std::optional<pid_t> start_program(const std::vector<std::string>& cmd);

/// `start_program` for a program that is never stopped: false when it cannot start.
bool start_detached(const std::vector<std::string>& cmd);

/// Starts `cmd` as `start_program` does and waits at most `wait` for it to
/// end: `finished` with its exit status (no output is captured) when it
/// ended by then, `not_started` with the error number, or `timed_out` for a
/// program that still runs, which is left running and reaped when it ends.
RunResult launch(const std::vector<std::string>& cmd, std::chrono::milliseconds wait);

/// Sends SIGTERM to a program started by `start_program`. False when it has
/// already ended and been reaped (its id may belong to someone else by then,
/// so it is not signalled) or was never started here.
bool stop_program(pid_t pid);

/// Program output as text: `valid_utf8`, then CR LF and every other CR become LF.
std::string output_text(std::string_view bytes);

/// Runs one shell command line as root behind the system's password prompt,
/// waiting at most `settings.admin_timeout`. A dismissed prompt answers a
/// non-zero status with "User canceled" in `err`.
RunResult run_as_admin(const std::string& command,
                       const SystemSettings& settings = default_settings());

/// The program that `run_as_admin` starts: the admin program, or the shell
/// when the program already runs as root.
const std::string& admin_runner(const SystemSettings& settings);

/// The AppleScript line that `run_as_admin` hands to osascript: `command` as a
/// pure-ASCII JSON string literal inside "do shell script … with
/// administrator privileges".
std::string admin_script(const std::string& command);

/// True when the storage server accepts a TCP connection on its NFS port
/// within `settings.connect_timeout`; the connection is closed at once.
bool server_reachable(const SystemSettings& settings = default_settings());

/// Calls `check` up to `seconds` times, pausing after each false answer
/// (also after the last); true at once when `check` answers true.
bool wait_for(const std::function<bool()>& check, int seconds,
              std::chrono::milliseconds pause = std::chrono::seconds(1));

/// True when the mount listing shows a file system at the mount path.
bool is_mounted(const SystemSettings& settings = default_settings());
/// `is_mounted`, or no value when the listing did not run or ran past its time-out.
std::optional<bool> mount_listed(const SystemSettings& settings = default_settings());

/// (used, total) bytes of the file system holding the mount path.
std::optional<std::pair<long long, long long>> storage_info(
    const SystemSettings& settings = default_settings());

/// Asks the file system mounted at `path` for its figures, which a network
/// drive fetches from its server, and answers whether it gave them or
/// failed for a reason other than its server or network (EIO, ETIMEDOUT,
/// ENOTCONN). Returns
/// once the drive has answered, however long that takes: on a hard mount
/// whose server went away it blocks in the kernel, beyond any cancellation,
/// until the server is back. Run it on a thread that may wait that long.
bool drive_answers(const std::string& path);

/// Brings Tailscale up until the server answers; no value on success, else
/// the message for the user.
std::optional<std::string> ensure_tailscale(const SystemSettings& settings = default_settings());

}  // namespace brenvo
