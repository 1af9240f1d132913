/*
 * Supplies the benchmark with its clocks, its median, its baseline walk, tree removal and child
 * processes. The walk goes down recursively through directory descriptors and counts regular
 * files, while removal shares the top-level entries of a tree among threads and takes the emptied
 * root last. A shell command is run as a program of three words, so both kinds of child end in the
 * same wait and the same status rule.
 */
#include "bench/measure.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string_view>
#include <thread>

#include "brenvo_sync/error.h"

extern char** environ;

namespace brenvo::bench {
namespace {

constexpr int kRemovers = 8;

// Takes over dir_fd: the stream from fdopendir() owns it and closedir() closes it. One descriptor
// stays open for each level of the recursion.
int64_t walk_directory(int dir_fd, const std::string& path) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    throw_errno(path);
  }
  int64_t files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Skips "." and ".."; following them would make the recursion endless.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (entry->d_type == DT_DIR) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) throw_errno(path + "/" + name);
      files += walk_directory(child, path + "/" + name);
    } else if (entry->d_type == DT_REG) {
      // st is not used afterwards: the call is made for its cost alone.
      struct stat st;
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw_errno(path + "/" + name);
      ++files;
    }
  }
  ::closedir(dir);
  return files;
}

int wait_for(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

double now_seconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double cpu_seconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Works on its own copy, so the caller's order stays. {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives
// (2 + 3) / 2 = 2.5; no values give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int64_t floor_walk(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(root);
  return walk_directory(fd, root);
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat() does not follow a link, so a link is removed itself and its target stays.
  if (::lstat(path.c_str(), &st) != 0) return;
  auto remove_one = [](const char* item, const struct stat*, int, struct FTW*) {
    return ::remove(item) == 0 ? 0 : -1;
  };
  if (!S_ISDIR(st.st_mode)) {
    if (::remove(path.c_str()) != 0) throw_errno(path);
    return;
  }
  // Where the file system discards freed blocks at once, each removal waits
  // for the disk; several at a time overlap those waits.
  std::vector<std::string> children;
  {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) throw_errno(path);
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") children.push_back(path + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  // next++ hands each index to one worker, so no two remove the same child.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kRemovers; ++i) {
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < children.size();)
        if (::nftw(children[k].c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) failed = true;
    });
  }
  // The workers use this function's locals by reference and rmdir() needs the children gone, so
  // all are joined first.
  for (std::thread& worker : workers) worker.join();
  if (failed || ::rmdir(path.c_str()) != 0) throw_errno(path);
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. argv needs at least the
  // program's name, because args[0] is what gets started.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return wait_for(pid);
}

int run_shell(const std::string& command) { return run_program({"/bin/sh", "-c", command}); }

}  // namespace brenvo::bench
