#include "tests/stand_ins/fuse_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo::stand_in {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = 10ms;
/// How long the program may take to unmount and end once asked to.
constexpr auto kExitWait = 10s;

/// A field of the mount table with its octal escapes ("\040" for a space)
/// turned back into bytes.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw_errno(path);
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string describe(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

}  // namespace

bool can_mount_fuse() {
  if (::geteuid() != 0) return false;
  UniqueFd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  return static_cast<bool>(fuse);
}

bool is_mounted_at(const std::string& path) {
  std::ifstream table("/proc/self/mounts");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string source, target;
    if (fields >> source >> target && unescape_mount_field(target) == path) return true;
  }
  return false;
}

FuseMount::FuseMount(const std::string& program, const std::string& backing_dir,
                     const std::string& mount_point, const FuseDriveOptions& options,
                     std::chrono::milliseconds wait)
    : mount_point_(canonical(mount_point)),
      stop_file_(options.stop_file),
      control_(mount_point_ + ".control") {
  struct stat st;
  if (::stat(mount_point_.c_str(), &st) != 0) throw_errno(mount_point_);
  const dev_t unmounted = st.st_dev;

  std::vector<std::string> args = {program, "-f"};
  if (options.delay.count() > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(options.delay.count()));
  }
  if (options.fold) args.push_back("--fold");
  if (options.plain_rename) args.push_back("--plain-rename");
  if (!options.stop_file.empty()) {
    args.push_back("--stop-file");
    args.push_back(options.stop_file);
  }
  if (options.cache.count() > 0) {
    args.push_back("--cache-ms");
    args.push_back(std::to_string(options.cache.count()));
  }
  if (options.kernel_cache.count() > 0) {
    args.push_back("--attr-cache-ms");
    args.push_back(std::to_string(options.kernel_cache.count()));
  }
  if (!options.count_file.empty()) {
    args.push_back("--count-file");
    args.push_back(options.count_file);
  }
  if (options.silly_names != FuseDriveOptions::SillyNames::kNone) {
    args.push_back("--silly-names");
    args.push_back(options.silly_names == FuseDriveOptions::SillyNames::kMac ? "mac" : "linux");
  }
  // Left over from a drive that served here before, it would fail requests.
  ::unlink((control_ + ".faults").c_str());
  args.push_back("--control");
  args.push_back(control_);
  args.push_back(backing_dir);
  args.push_back(mount_point_);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child writes the error of a failed exec into this pipe; the pipe
  // closes without a word when the exec succeeds.
  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) throw_errno(program);
  UniqueFd error_reader(exec_error[0]);
  UniqueFd error_writer(exec_error[1]);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw_errno(program);
  if (pid_ == 0) {
    // A test that dies leaves no drive behind: the program unmounts when it
    // is asked to end, which it is when the creating thread ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::execv(argv[0], argv.data());
    int error = errno;
    (void)!::write(exec_error[1], &error, sizeof error);
    ::_exit(127);
  }
  error_writer.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(error_reader.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    unmount();
    throw SystemError(error, program);
  }

  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (wait_for_exit(0ms) != -1) {
      unmount();
      throw std::runtime_error(program + " ended with " + describe(wait_status_) +
                               " before it mounted " + mount_point_);
    }
    if (::stat(mount_point_.c_str(), &st) == 0 && st.st_dev != unmounted) return;
    if (Clock::now() >= deadline) {
      unmount();
      throw std::runtime_error(program + " did not mount " + mount_point_ + " within " +
                               std::to_string(wait.count()) + " ms");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

FuseMount::~FuseMount() { unmount(); }

int FuseMount::wait_for_exit(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (pid_ > 0) {
    int wait_status = 0;
    pid_t reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    if (reaped == pid_) {
      pid_ = -1;
      wait_status_ = wait_status;
    } else if (reaped < 0 && errno != EINTR) {
      pid_ = -1;  // reaped by someone else: its status is lost
    } else if (Clock::now() >= deadline) {
      return -1;
    } else {
      std::this_thread::sleep_for(kPoll);
    }
  }
  return wait_status_;
}

void FuseMount::stop_answering() {
  if (stop_file_.empty()) throw std::logic_error("the drive was mounted without a stop file");
  UniqueFd file(::open(stop_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!file) throw_errno(stop_file_);
}

void FuseMount::answer_again() {
  if (!stop_file_.empty()) ::unlink(stop_file_.c_str());
}

namespace {

/// Writes `text` to `path` by a rename, so that a reader sees all of it or none.
void write_whole(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  {
    UniqueFd file(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) throw_errno(next);
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw_errno(next);
  }
  if (::rename(next.c_str(), path.c_str()) != 0) throw_errno(next, path);
}

}  // namespace

void FuseMount::fail_requests(const std::vector<FailingRequests>& failing) {
  std::string text;
  for (const FailingRequests& rule : failing)
    text += "fail " + std::to_string(rule.error) + " " + rule.request + " " + rule.path + " " +
            std::to_string(rule.times) + "\n";
  write_whole(control_ + ".faults", text);
}

void FuseMount::expire_cache() {
  static std::atomic<unsigned> count{0};
  write_whole(control_ + ".expire", std::to_string(++count) + "\n");
}

int FuseMount::unmount() {
  // A drive that does not answer would hold the unmount's own requests.
  answer_again();
  if (pid_ > 0) {
    // The program unmounts on this, lazily, so that files still open
    // through the drive cannot keep it mounted.
    ::kill(pid_, SIGTERM);
    if (wait_for_exit(kExitWait) == -1) {
      ::kill(pid_, SIGKILL);
      int wait_status = 0;
      while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      wait_status_ = wait_status;
    }
  }
  // A program that was killed, or died, leaves its mount behind, cut off.
  if (is_mounted_at(mount_point_)) ::umount2(mount_point_.c_str(), MNT_DETACH);
  ::unlink((control_ + ".faults").c_str());
  ::unlink((control_ + ".expire").c_str());
  return wait_status_;
}

}  // namespace brenvo::stand_in
