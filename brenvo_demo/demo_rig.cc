#include "brenvo_demo/demo_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brenvo_base/paths.h"
#include "brenvo_base/text.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_system/system.h"

namespace brenvo::demo {
namespace {

constexpr int kDaySeconds = 24 * 60 * 60;

// Through a temporary file and a rename, close-on-exec: a child that a
// background task starts meanwhile must neither inherit the file open for
// writing (running it would fail with ETXTBSY) nor see half of it.
void write_program(const std::string& path, const std::string& text) {
  write_file_atomic(path, path + ".tmp", text);
  if (::chmod(path.c_str(), 0755) != 0) throw_failed("chmod", path);
}

}  // namespace

StandInServer::StandInServer() { listen_on(0); }

StandInServer::~StandInServer() { pause(); }

void StandInServer::listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  int yes = 1;
  // The port is bound again after a pause while the probes' closed
  // connections may still sit in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw SystemError(error, where);
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
  stop_ = false;
  // Every probe must be accepted: a full backlog would turn refusals into
  // time-outs and make the server look slow instead of up.
  acceptor_ = std::thread([this, fd] {
    pollfd waiting{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ::close(client);
    }
  });
}

void StandInServer::pause() {
  if (fd_ < 0) return;
  stop_ = true;
  acceptor_.join();
  ::close(fd_);
  fd_ = -1;
}

void StandInServer::resume() {
  if (fd_ >= 0) return;
  listen_on(port_);
}

DemoFolder make_demo_folder(const std::string& parent) {
  std::string pattern = join(parent, "brenvo-demo-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw_failed("mkdtemp", pattern);
  DemoFolder folder;
  folder.root = pattern;
  folder.home = join(folder.root, "home");
  folder.mount_path = join(folder.home, ".brenvo/remote");
  folder.cache_dir = join(folder.home, "BrenvoDrive");
  folder.state_file = join(folder.home, ".local/state/BrenvoDrive/sync_state.json");
  folder.server_dir = join(folder.root, "server/mnt/brenvo-storage");
  folder.bin_dir = join(folder.root, "bin");
  folder.mount_program = join(folder.bin_dir, "mount");
  folder.tailscale = join(folder.bin_dir, "tailscale");
  for (const std::string& dir : {folder.mount_path, folder.server_dir, folder.bin_dir}) {
    make_dirs(dir);
  }
  return folder;
}

void write_stand_in_programs(const DemoFolder& folder, const std::string& bindfs,
                             const std::string& real_mount) {
  // The application asks for "-t nfs -o OPTIONS SERVER:EXPORT MOUNT_POINT";
  // the export is answered by a FUSE mirror, whose files, unlike those of a
  // bind mount, sit on a device of their own and outlive an unmount.
  write_program(folder.mount_program,
                "#!/bin/sh\n"
                "# Stand-in for mount(8) in the BrenvoDrive demo.\n"
                "if [ $# -eq 0 ]; then exec " +
                    shell_quote(real_mount) +
                    "; fi\n"
                    "if [ \"$1\" = -t ] && [ \"$2\" = nfs ] && [ $# -ge 4 ]; then\n"
                    "  for mount_point; do :; done\n"
                    "  exec " +
                    shell_quote(bindfs) + " -o nosuid,nodev " + shell_quote(folder.server_dir) +
                    " \"$mount_point\"\n"
                    "fi\n"
                    "echo \"demo mount: cannot mount: $*\" >&2\n"
                    "exit 32\n");
  write_program(folder.tailscale,
                "#!/bin/sh\n"
                "# Stand-in for the Tailscale client in the BrenvoDrive demo.\n"
                "case \"$1\" in\n"
                "  status) echo '100.64.0.2  brenvo-demo  demo@  linux  -' ;;\n"
                "  up) ;;\n"
                "  *) echo \"demo tailscale: unknown command: $1\" >&2; exit 1 ;;\n"
                "esac\n");
}

std::vector<SeedFile> seed_files() {
  return {
      {"Notes/meeting-notes.txt", "Agenda: storage server, backups, holiday rota.\n", 1},
      {"Plans/budget.csv", "item,amount\ndisks,240\nups,120\n", 3},
      {"Photos/README.txt", "Holiday photos go in this folder.\n", 6},
      {"Archive/2019-tax-return.txt", "Filed and done; not opened for months.\n", 200},
  };
}

std::vector<SeedFile> large_seed_files() {
  constexpr int64_t kMiB = int64_t{1} << 20;
  // A phone's names: the video sorts amid the photos, so the pass is some
  // way in when it reaches the video.
  std::vector<SeedFile> files;
  for (int number = 4101; number <= 4173; ++number) {
    char name[64];
    bool video = number == 4125;
    std::snprintf(name, sizeof name, "Photos/Holiday/IMG_%d.%s", number, video ? "MOV" : "JPG");
    if (video)
      files.push_back({name, "QuickTime stand-in\n", 2, 160 * kMiB});
    else
      files.push_back({name, "JPEG stand-in\n", 2, 4 * kMiB});
  }
  return files;
}

void seed(const std::string& dir, const std::vector<SeedFile>& files, std::time_t now) {
  for (const SeedFile& file : files) {
    std::string path = join(dir, file.rel);
    make_dirs(parent_of(path));
    write_file_atomic(path, path + ".tmp", file.text);
    if (file.size > static_cast<int64_t>(file.text.size()) &&
        ::truncate(path.c_str(), file.size) != 0)
      throw_failed("truncate", path);
    struct timespec when {
      now - static_cast<std::time_t>(file.age_days) * kDaySeconds, 0
    };
    struct timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_failed("utimensat", path);
  }
}

void append_line(const std::string& path, const std::string& line) {
  make_dirs(parent_of(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_failed("open", path);
  std::string data = line + "\n";
  ssize_t written = ::write(fd, data.data(), data.size());
  int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(data.size())) {
    throw SystemError(written < 0 ? error : EIO, path);
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool unmount(const std::string& path) {
  // A sync pass or a status probe of the application may still hold the
  // drive for a moment.
  for (int attempt = 0; attempt < 10 && is_mount_point(path); ++attempt) {
    run({"/bin/umount", path}, std::chrono::seconds(10));
    if (is_mount_point(path)) ::usleep(300'000);
  }
  if (is_mount_point(path)) run({"/bin/umount", "-l", path}, std::chrono::seconds(10));
  return !is_mount_point(path);
}

bool remove_demo_folder(const DemoFolder& folder) {
  if (folder.root.empty()) return true;
  if (is_mount_point(folder.mount_path)) return false;
  std::error_code error;
  std::filesystem::remove_all(folder.root, error);
  return !error && !std::filesystem::exists(folder.root, error);
}

}  // namespace brenvo::demo
