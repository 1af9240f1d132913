// brenvo-sync run as a child process by the tests, with the model test's
// library preloaded so that a pass stands still at a chosen operation.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/shim_control.h"

extern char** environ;

namespace brenvo::test {

namespace fs = std::filesystem;
using brenvo::model::ShimControl;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text, int age_seconds = 600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Dated in the past, so that the pass takes the file as settled.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

template <class T>
std::atomic_ref<T> shared(T& field) {
  return std::atomic_ref<T>(field);
}

/// Waits, up to a bound that only catches a hang, until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

/// brenvo-sync running as a child process with the model test's library
/// preloaded, which logs the pass's file operations and holds the pass
/// still right after the first one on a path that contains `hold_match`
/// (of the kind `hold_operation`, when given),
/// so that a signal lands at a chosen point of the pass. Its standard output
/// and error go to the files "out" and "err" in `dir`, or both to
/// `terminal` when one is given.
class PassProcess {
 public:
  PassProcess(const fs::path& dir, const std::vector<std::string>& args,
              const std::string& hold_match, int terminal = -1,
              const std::string& hold_operation = {})
      : dir_(dir) {
    std::string control_path = (dir / "shim").string();
    int fd = ::open(control_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, sizeof(ShimControl)), 0);
    void* page = ::mmap(nullptr, sizeof(ShimControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(page, MAP_FAILED);
    control_ = static_cast<ShimControl*>(page);
    std::snprintf(control_->hold_match, sizeof control_->hold_match, "%s", hold_match.c_str());
    std::snprintf(control_->hold_operation, sizeof control_->hold_operation, "%s",
                  hold_operation.c_str());
    std::snprintf(control_->log_path, sizeof control_->log_path, "%s", (dir / "shim.log").c_str());

    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_text = {BRENVO_SYNC_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = {
        std::string("LD_PRELOAD=") + BRENVO_PRELOAD_PATH,
        std::string(brenvo::model::kShimControlEnv) + "=" + control_path,
        // The preloaded library comes before a sanitizer's runtime.
        "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (char** var = environ; *var != nullptr; ++var)
      if (std::strncmp(*var, "LD_PRELOAD=", 11) != 0 &&
          std::strncmp(*var, "ASAN_OPTIONS=", 13) != 0)
        env_text.emplace_back(*var);
    std::vector<char*> argv, envp;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    for (std::string& var : env_text) envp.push_back(var.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string out = (dir / "out").string(), err = (dir / "err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, as a shell gives each job: the kernel ignores
      // Ctrl-Z (SIGTSTP) in a group whose members' parents are all inside
      // it, which is what the group of a test run without job control is.
      ::setpgid(0, 0);
      int in_fd = ::open("/dev/null", O_RDONLY);
      int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in_fd, 0);
      ::dup2(terminal >= 0 ? terminal : out_fd, 1);
      ::dup2(terminal >= 0 ? terminal : err_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PassProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::munmap(control_, sizeof(ShimControl));
  }

  /// Whether the pass came to the chosen operation and stands still there.
  bool held() {
    return eventually([&] { return shared(control_->state).load() == brenvo::model::kShimHeld; });
  }
  /// The path of the operation that the pass stands still after.
  std::string held_path() const { return control_->held_path; }
  void release() { shared(control_->released).store(shared(control_->ops).load()); }

  /// Sends `signal_number` and waits until the process has taken it.
  void signal(int signal_number) {
    ::kill(pid_, signal_number);
    EXPECT_TRUE(eventually([&] { return !pending(signal_number); }));
  }

  /// Whether the process stands stopped by job control, as after Ctrl-Z.
  bool stopped() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("State:", 0) == 0) return line.find("T (stopped)") != std::string::npos;
    return false;
  }

  /// The wait status of the ended process.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

 private:
  /// Whether a signal sent to the process waits to be taken; one that ended
  /// it was taken.
  bool pending(int signal_number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
      if (line.rfind("ShdPnd:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal_number - 1)) & 1;
    }
    return false;
  }

  fs::path dir_;
  ShimControl* control_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace brenvo::test
