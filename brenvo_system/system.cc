// The drive's constants, the administrator command, the server probe, the
// mount and disk probes and the Tailscale bring-up. Child programs are
// started by subprocess.cc.
#include "brenvo_system/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "brenvo_base/json.h"
#include "brenvo_base/paths.h"
#include "brenvo_base/text.h"

#ifndef BRENVO_SERVER_IP
#define BRENVO_SERVER_IP "127.0.0.1"
#endif

namespace brenvo {
namespace {

constexpr int TAILSCALE_CHECKS = 15;
constexpr int SERVER_PROBES = 15;
constexpr long long BLOCK_BYTES = 1024;

const char* const NOT_INSTALLED =
    "Tailscale isn't installed. Install it from https://tailscale.com/download, then reopen "
    "BrenvoDrive.";
const char* const DID_NOT_START = "Tailscale didn't start. Open the Tailscale app manually.";
const char* const LOGGED_OUT = "Tailscale is logged out. Open the Tailscale app and log in.";
const char* const NOT_RESPONDING =
    "Tailscale is on, but the Brenvo server isn't responding. Check that the server is running.";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A count of 1024-byte blocks as bytes: digits only, and a value that still
// fits once multiplied, since an absurd figure is no better than none.
std::optional<long long> block_bytes(std::string_view field) {
  if (field.empty()) return std::nullopt;
  long long blocks = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    if (blocks > (LLONG_MAX / BLOCK_BYTES - (c - '0')) / 10) return std::nullopt;
    blocks = blocks * 10 + (c - '0');
  }
  return blocks * BLOCK_BYTES;
}

// A JSON string literal that is pure ASCII, so the AppleScript line survives
// any encoding on its way to osascript.
std::string json_string_literal(const std::string& text) {
  std::string literal;
  append_json_string(literal, valid_utf8(text));
  return literal;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string mount_path_below(const std::string& home) {
  // The mount listing names the mount point with single slashes, so a path
  // that kept a doubled one would never be found there.
  std::string path;
  for (char c : home) {
    if (c != '/' || path.empty() || path.back() != '/') path += c;
  }
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/.brenvo/remote";
}

const std::string MOUNT_PATH = mount_path_below(home_dir());
const std::string SERVER_IP = BRENVO_SERVER_IP;
const std::string SERVER_PATH = "/mnt/brenvo-storage";
#ifdef __APPLE__
const std::string TAILSCALE = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
#else
const std::string TAILSCALE = "/usr/bin/tailscale";
#endif

const SystemSettings& default_settings() {
  static const SystemSettings settings = [] {
    SystemSettings s;
    s.watch_mount_table = true;
#ifdef __APPLE__
    s.admin_program = "/usr/bin/osascript";
    s.launcher_program = "/usr/bin/open";
    s.open_folder_program = "/usr/bin/open";
#else
    // There is no /sbin/mount on merged-/usr distributions such as Debian 12;
    // util-linux installs mount and umount in /bin on every Linux.
    s.mount_program = "/bin/mount";
    s.umount_program = "/bin/umount";
    s.admin_program = "/usr/bin/pkexec";
    s.open_folder_program = "/usr/bin/xdg-open";
    s.already_root = geteuid() == 0;
    // The Linux client is a system service, not an application to launch.
#endif
    return s;
  }();
  return settings;
}

const std::string& admin_runner(const SystemSettings& settings) {
#ifndef __APPLE__
  if (settings.already_root) return settings.shell_program;
#endif
  return settings.admin_program;
}

std::string admin_script(const std::string& command) {
  return "do shell script " + json_string_literal(command) + " with administrator privileges";
}

RunResult run_as_admin(const std::string& command, const SystemSettings& settings) {
#ifdef __APPLE__
  return run({settings.admin_program, "-e", admin_script(command)}, settings.admin_timeout);
#else
  if (settings.already_root) {
    return run({settings.shell_program, "-c", command}, settings.admin_timeout);
  }
  RunResult result =
      run({settings.admin_program, settings.shell_program, "-c", command}, settings.admin_timeout);
  // pkexec answers 126 when the prompt was dismissed; the callers recognise a
  // cancel by the words osascript uses.
  if (result && result->exit_status == 126) {
    if (!result->err.empty() && result->err.back() != '\n') result->err += '\n';
    result->err += "User canceled\n";
  }
  return result;
#endif
}

bool server_reachable(const SystemSettings& settings) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (settings.server_port <= 0 || settings.server_port > 65535 ||
      inet_pton(AF_INET, settings.server_ip.c_str(), &address.sin_addr) != 1) {
    return false;
  }
  address.sin_port = htons(static_cast<uint16_t>(settings.server_port));

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  bool reachable = false;
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      reachable = true;
    } else if (errno == EINPROGRESS) {
      auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
      pollfd waiting{fd, POLLOUT, 0};
      while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int ready = poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
          int error = 0;
          socklen_t length = sizeof error;
          reachable = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        break;
      }
    }
  }
  close(fd);
  return reachable;
}

bool wait_for(const std::function<bool()>& check, int seconds, std::chrono::milliseconds pause) {
  for (int call = 0; call < seconds; ++call) {
    if (check()) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

std::optional<bool> mount_listed(const SystemSettings& settings) {
  RunResult listing = run({settings.mount_program}, settings.command_timeout);
  if (!listing) return std::nullopt;
  // The trailing space keeps a mount at a longer path that begins with ours
  // from counting.
  return contains(listing->out, " on " + settings.mount_path + " ");
}

bool is_mounted(const SystemSettings& settings) { return mount_listed(settings).value_or(false); }

std::optional<std::pair<long long, long long>> storage_info(const SystemSettings& settings) {
  RunResult report =
      run({settings.df_program, "-k", settings.mount_path}, settings.command_timeout);
  if (!report || report->exit_status != 0) return std::nullopt;
  std::string_view text = trim(report->out);
  if (text.empty()) return std::nullopt;
  size_t newline = text.rfind('\n');
  std::string_view last_line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  std::vector<std::string_view> fields = fields_of(last_line);
  if (fields.size() < 3) return std::nullopt;
  std::optional<long long> total = block_bytes(fields[1]);
  std::optional<long long> used = block_bytes(fields[2]);
  if (!total || !used) return std::nullopt;
  return std::make_pair(*used, *total);
}

bool drive_answers(const std::string& path) {
  struct statvfs figures;
  if (statvfs(path.c_str(), &figures) == 0) return true;
  // A soft mount whose server or network falters answers with one of
  // these; any other failure is no news of the server.
  return errno != EIO && errno != ETIMEDOUT && errno != ENOTCONN;
}

std::optional<std::string> ensure_tailscale(const SystemSettings& settings) {
  if (server_reachable(settings)) return std::nullopt;
  if (!path_exists(settings.tailscale)) return NOT_INSTALLED;

  // The launcher hands the launch to the system and returns; whether it
  // worked shows in the checks below, so neither its failure to start nor
  // its status matters. It is bounded because one that hangs would hold the
  // bring-up, and with it the connect button, for ever.
  if (!settings.launcher_program.empty()) {
    run_uncaptured({settings.launcher_program, "-g", "-a", "Tailscale"}, settings.launcher_timeout);
  }

  auto client_answers = [&] {
    RunResult status = run({settings.tailscale, "status"}, settings.command_timeout);
    return status && !contains(status->err, "failed to connect");
  };
  if (!wait_for(client_answers, TAILSCALE_CHECKS, settings.pause)) return DID_NOT_START;

  RunResult status = run({settings.tailscale, "status"}, settings.command_timeout);
  if (status && contains(status->out + status->err, "Logged out")) return LOGGED_OUT;

  // "up" may fail or hang while the client is still connecting; the probes
  // below decide.
  run({settings.tailscale, "up"}, settings.up_timeout);

  auto reachable = [&] { return server_reachable(settings); };
  if (!wait_for(reachable, SERVER_PROBES, settings.pause)) return NOT_RESPONDING;
  return std::nullopt;
}

}  // namespace brenvo
