// Test tooling preloaded into brenvo-sync by the model test, never shipped.
// It counts the pass's file operations (renames, links, unlinks, directory
// and file creations, writes and kernel copies), logs its flushes, and, as the shared
// control page asks, stops the pass after one of them, sleeps after each of
// them so that a moment picked at random falls between two of them, or makes
// writes below a folder fail with ENOSPC as on a full disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/model/shim_control.h"

using brenvo::model::ShimControl;

namespace {

ShimControl* control = nullptr;
int log_fd = -1;

template <class T>
std::atomic_ref<T> shared(T& field) {
  return std::atomic_ref<T>(field);
}

/// Raw system calls, so that the library never runs through its own wrappers.
int raw_open(const char* path, int flags, mode_t mode = 0) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
void raw_write_all(int fd, const std::string& text) {
  ::syscall(SYS_write, fd, text.data(), text.size());
}

__attribute__((constructor)) void attach() {
  const char* path = std::getenv(brenvo::model::kShimControlEnv);
  if (path == nullptr) return;
  int fd = raw_open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* page = ::mmap(nullptr, sizeof(ShimControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) return;
  control = static_cast<ShimControl*>(page);
  if (control->log_path[0] != '\0')
    log_fd = raw_open(control->log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void sleep_us(uint32_t us) {
  timespec pause{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::string fd_path(int fd) {
  char link[64], target[4096];
  if (fd == AT_FDCWD) return ::getcwd(target, sizeof target) ? target : "?";
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

std::string path_at(int dir_fd, const char* name) {
  if (name == nullptr) return "?";
  if (name[0] == '/') return name;
  return fd_path(dir_fd) + "/" + name;
}

bool wanted() { return control != nullptr; }

/// Whether a write to `path` must fail because its disk is full.
bool disk_full(const std::string& path) {
  uint64_t from = shared(control->full_from).load();
  if (from == 0 || shared(control->ops).load() + 1 < from) return false;
  size_t n = std::strlen(control->full_prefix);
  return n > 0 && path.compare(0, n, control->full_prefix) == 0 &&
         (path.size() == n || path[n] == '/');
}

/// True when `path` is one that the test asked to hold the pass at.
bool held_by(const std::string& path) {
  const char* match = control->hold_match;
  if (std::strchr(match, '*') == nullptr) return path.find(match) != std::string::npos;
  const char* name = std::strrchr(path.c_str(), '/');
  return !path.empty() && ::fnmatch(match, name != nullptr ? name + 1 : path.c_str(), 0) == 0;
}

/// Called after every counted operation: logs it, then holds or pauses the
/// pass as the control page asks. Keeps the operation's errno.
void after(const char* what, const std::string& a, const std::string& b, long result) {
  int saved_errno = errno;
  uint64_t n = shared(control->ops).fetch_add(1) + 1;
  if (log_fd >= 0) {
    std::string line = std::to_string(n) + " " + what + " " + a;
    if (!b.empty()) line += " -> " + b;
    line += result < 0 ? std::string(" failed: ") + std::strerror(saved_errno) : "";
    raw_write_all(log_fd, line + "\n");
  }
  bool match = control->hold_match[0] != '\0' && (held_by(a) || held_by(b)) &&
               (control->hold_operation[0] == '\0' ||
                (result >= 0 && std::strcmp(what, control->hold_operation) == 0));
  if (match) control->hold_match[0] = '\0';
  if (match || shared(control->hold_at).load() == n) {
    std::snprintf(control->held_path, sizeof control->held_path, "%s", a.c_str());
    shared(control->state).store(brenvo::model::kShimHeld);
    while (shared(control->released).load() < n) {
      // Another thread of the pass, let go meanwhile, may have marked the
      // pass running again, and the test waits to see it held.
      shared(control->state).store(brenvo::model::kShimHeld);
      sleep_us(50);
    }
    shared(control->state).store(brenvo::model::kShimRunning);
  } else if (uint32_t pause = shared(control->pause_us).load()) {
    shared(control->state).store(brenvo::model::kShimPaused);
    sleep_us(pause);
    // The test may be acting on a file right now; the pass goes on after it.
    // Another thread of the pass, paused at the same time, may have ended
    // the pause already.
    for (;;) {
      uint32_t expected = brenvo::model::kShimPaused;
      if (shared(control->state).compare_exchange_strong(expected, brenvo::model::kShimRunning) ||
          expected == brenvo::model::kShimRunning)
        break;
      sleep_us(20);
    }
  }
  errno = saved_errno;
}

int fail_full(const char* what, const std::string& path) {
  errno = ENOSPC;
  after(what, path, {}, -1);
  errno = ENOSPC;
  return -1;
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

using OpenatFn = int (*)(int, const char*, int, ...);

int open_common(const char* what, const char* real_name, int dir_fd, const char* path, int flags,
                mode_t mode, bool at) {
  static OpenatFn real_openat = next<OpenatFn>("openat");
  static auto real_open = next<int (*)(const char*, int, ...)>("open");
  static auto real_open64 = next<int (*)(const char*, int, ...)>("open64");
  static OpenatFn real_openat64 = next<OpenatFn>("openat64");
  auto call = [&] {
    if (at)
      return std::strcmp(real_name, "openat64") == 0 && real_openat64
                 ? real_openat64(dir_fd, path, flags, mode)
                 : real_openat(dir_fd, path, flags, mode);
    return std::strcmp(real_name, "open64") == 0 && real_open64 ? real_open64(path, flags, mode)
                                                                : real_open(path, flags, mode);
  };
  if (!wanted() || (flags & O_CREAT) == 0) return call();
  std::string full = path_at(at ? dir_fd : AT_FDCWD, path);
  if (disk_full(full)) return fail_full(what, full);
  int fd = call();
  after(what, full, {}, fd);
  return fd;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  int result = real(from, to);
  if (wanted()) after("rename", path_at(AT_FDCWD, from), path_at(AT_FDCWD, to), result);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  std::string a = wanted() ? path_at(from_dir, from) : "", b = wanted() ? path_at(to_dir, to) : "";
  int result = real(from_dir, from, to_dir, to);
  if (wanted()) after("renameat", a, b, result);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  std::string a = wanted() ? path_at(from_dir, from) : "", b = wanted() ? path_at(to_dir, to) : "";
  int result = real(from_dir, from, to_dir, to, flags);
  if (wanted()) after("renameat2", a, b, result);
  return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  std::string a = wanted() ? path_at(from_dir, from) : "", b = wanted() ? path_at(to_dir, to) : "";
  int result = real(from_dir, from, to_dir, to, flags);
  if (wanted()) after("linkat", a, b, result);
  return result;
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  int result = real(path);
  if (wanted()) after("unlink", path_at(AT_FDCWD, path), {}, result);
  return result;
}

int unlinkat(int dir_fd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  std::string a = wanted() ? path_at(dir_fd, path) : "";
  int result = real(dir_fd, path, flags);
  if (wanted()) after(flags & AT_REMOVEDIR ? "rmdir" : "unlinkat", a, {}, result);
  return result;
}

int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  if (!wanted()) return real(path, mode);
  std::string full = path_at(AT_FDCWD, path);
  if (disk_full(full)) return fail_full("mkdir", full);
  int result = real(path, mode);
  after("mkdir", full, {}, result);
  return result;
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (!wanted()) return real(dir_fd, path, mode);
  std::string full = path_at(dir_fd, path);
  if (disk_full(full)) return fail_full("mkdirat", full);
  int result = real(dir_fd, path, mode);
  after("mkdirat", full, {}, result);
  return result;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_common("open", "open", AT_FDCWD, path, flags, mode, false);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_common("open", "open64", AT_FDCWD, path, flags, mode, false);
}

int openat(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_common("openat", "openat", dir_fd, path, flags, mode, true);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_common("openat", "openat64", dir_fd, path, flags, mode, true);
}

ssize_t write(int fd, const void* data, size_t size) {
  // Only writes into files are operations of the pass; its report is not,
  // nor the byte that a signal handler writes into its pipe. That one may
  // come in the middle of the first write below, while `real` is being
  // looked up, and must not wait for that: it goes straight to the kernel.
  if (!wanted() || !is_regular(fd)) return ::syscall(SYS_write, fd, data, size);
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  std::string path = fd_path(fd);
  if (disk_full(path)) return fail_full("write", path);
  ssize_t result = real(fd, data, size);
  after("write", path, {}, result);
  return result;
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size,
                        unsigned flags) {
  static auto real =
      next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  if (!wanted()) return real(in, in_offset, out, out_offset, size, flags);
  std::string path = fd_path(out);
  if (disk_full(path)) return fail_full("copy_file_range", path);
  ssize_t result = real(in, in_offset, out, out_offset, size, flags);
  after("copy_file_range", path, {}, result);
  return result;
}

// Logged only, not counted, so that the moments the model test picks stay
// where they were: a flush changes no file.
int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  int result = real(fd);
  if (wanted() && log_fd >= 0) raw_write_all(log_fd, "- fsync " + fd_path(fd) + "\n");
  return result;
}

int flock(int fd, int operation) {
  static auto real = next<int (*)(int, int)>("flock");
  int result = real(fd, operation);
  if (wanted() && result == 0 && (operation & LOCK_EX)) shared(control->locked).store(1);
  return result;
}

}  // extern "C"
