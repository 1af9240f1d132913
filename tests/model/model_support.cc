/*
 * Reads, writes and removes file trees, tells the time, applies the ignore rule to paths and runs
 * child processes, by direct system calls. One recursive walk serves both tree listings, and the
 * caller's output pointers decide what it gathers. For a child, all strings and pointer arrays are
 * built before the vfork, and the new process only uses them. A started child can then be polled
 * any number of times, but only the final wait reaps it. The one piece of state that threads share
 * here is the gate held around the vfork.
 */
#include "tests/model/model_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace brenvo::model {

int64_t now_ns() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

// Meant for deadlines and durations: setting the system clock does not move it, while now_ns
// follows the clock that file times use.
int64_t monotonic_ns() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

void pause_us(int64_t us) {
  // 1'500'000 us becomes 1 s and 500'000'000 ns. The remainder is not asked for, so a signal can
  // cut the pause short.
  timespec pause{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  ::nanosleep(&pause, nullptr);
}

std::string Rng::bytes(size_t n) {
  std::string out(n, '\0');
  // Each engine word gives up to eight bytes, lowest first: n = 10 draws two words and uses two
  // bytes of the second. The number of draws depends on n alone, which keeps a seeded run
  // repeatable.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t word = engine_();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
  }
  return out;
}

std::string join(const std::string& a, const std::string& b) {
  // An empty part stands for the root, so no path gets a leading or trailing slash from it.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

std::string parent_of(const std::string& rel) {
  size_t slash = rel.find_last_of('/');
  // "a/b/c" gives "a/b"; both "a" and "/a" give "", which is where make_dirs stops climbing.
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<std::string> read_fd(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    // Reading at an explicit offset starts at the beginning wherever the descriptor stands, and
    // leaves its position unmoved.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

std::optional<std::string> read_file(const std::string& path) {
  // The test's own reads must not make a file look recently used.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  // No value also for a symbolic link, which O_NOFOLLOW refuses, and for another owner's file when
  // the process lacks the privilege O_NOATIME needs.
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out = read_fd(fd);
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, or the loop could spin forever. Bytes written
    // before a failure stay in the file.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

void make_dirs(const std::string& path) {
  if (path.empty() || is_dir(path)) return;
  make_dirs(parent_of(path));
  // EEXIST is accepted because another thread or process may make the directory after the check
  // above.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a directory is not one; remove_tree likewise unlinks
  // such a link and spares its target.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0755);
  if (DIR* dir = ::opendir(path.c_str())) {
    // The names are collected and the directory closed before anything is removed, so deletions do
    // not disturb the listing and deep trees do not pile up open descriptors.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) remove_tree(path + "/" + name);
  }
  ::rmdir(path.c_str());
}

void set_times(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  timespec times[2] = {{static_cast<time_t>(atime_ns / kSecond), atime_ns % kSecond},
                       {static_cast<time_t>(mtime_ns / kSecond), mtime_ns % kSecond}};
  // Division truncates toward zero, so -1 ns splits into 0 s and -1 ns; this turns it into -1 s
  // and 999'999'999 ns, as utimensat requires.
  for (timespec& t : times)
    if (t.tv_nsec < 0) t.tv_nsec += kSecond, --t.tv_sec;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool engine_temporary(std::string_view rel) {
  return rel.starts_with(".brenvo-tmp-") || rel.find("/.brenvo-tmp-") != std::string_view::npos;
}

namespace {

void walk(const std::string& root, const std::string& rel, const std::set<std::string>& skip,
          bool with_bytes, Files* files, std::vector<std::string>* dirs) {
  std::string full = rel.empty() ? root : root + "/" + rel;
  DIR* dir = ::opendir(full.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    // Only names directly below the root are skipped; the same name deeper down is kept.
    if (rel.empty() && skip.count(name)) continue;
    std::string child = join(rel, name);
    struct stat st;
    // An entry that vanished since the listing is left out, as the tree may change during the
    // walk.
    if (::lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (dirs) dirs->push_back(child);
      walk(root, child, skip, with_bytes, files, dirs);
    } else if (S_ISREG(st.st_mode) && files) {
      FileInfo info;
      info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
      info.atime_ns = static_cast<int64_t>(st.st_atim.tv_sec) * kSecond + st.st_atim.tv_nsec;
      info.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec;
      info.size = st.st_size;
      info.mode = st.st_mode;
      info.inode = st.st_ino;
      if (with_bytes) {
        std::optional<std::string> bytes = read_file(root + "/" + child);
        // A file that cannot be read is dropped whole, not recorded with empty bytes. Size and
        // times come from the earlier lstat, so they can disagree with the bytes of a file being
        // written.
        if (!bytes) continue;
        info.bytes = std::move(*bytes);
      }
      (*files)[child] = std::move(info);
    }
  }
}

}  // namespace

Files read_tree(const std::string& root, const std::set<std::string>& skip, bool with_bytes) {
  Files files;
  walk(root, "", skip, with_bytes, &files, nullptr);
  return files;
}

std::vector<std::string> list_dirs(const std::string& root, const std::set<std::string>& skip) {
  std::vector<std::string> dirs;
  walk(root, "", skip, false, nullptr, &dirs);
  return dirs;
}

bool ignored_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> exact = {
      ".DS_Store",       ".Trashes",   ".Spotlight-V100", ".fseventsd",
      ".TemporaryItems", "lost+found", ".brenvo-trash"};
  static constexpr std::array<std::string_view, 4> prefixes = {"._", ".brenvo-tmp-", "~$",
                                                               ".~lock"};
  static constexpr std::array<std::string_view, 4> suffixes = {".swp", ".tmp", ".crdownload",
                                                               ".part"};
  for (std::string_view e : exact)
    if (name == e) return true;
  for (std::string_view p : prefixes)
    if (name.starts_with(p)) return true;
  for (std::string_view s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

bool ignored_path(std::string_view rel) {
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    // Each component is tested, so everything below an ignored folder is ignored too. For the last
    // one slash is npos, and substr clamps the huge length to the end.
    if (ignored_name(rel.substr(start, slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

namespace {

/// What the child of `spawn` does between vfork and exec: it shares the
/// parent's memory, so it only reads what the parent built beforehand and
/// makes async-signal-safe calls.
struct ChildPlan {
  // The pointers are borrowed from the spawn options and the local environment strings, which must
  // stay alive and unmoved until the exec.
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* out_path;
  const char* err_path;
  bool drop_dac;
};

// Never returns and is kept out of line: after vfork the child runs on the parent's stack, and
// returning from spawn's frame would corrupt it.
[[noreturn]] __attribute__((noinline)) void become_child(const ChildPlan& plan) {
  int out_fd = ::open(plan.out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = ::open(plan.err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Setup failures end with 126 and a failed exec with 127, so the parent sees them only in the
  // wait status. _exit skips the exit handlers and stdio buffers shared with the parent.
  if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  ::close(out_fd);
  ::close(err_fd);
  if (plan.drop_dac) {
    // Taken out of the bounding set, the two capabilities are not granted
    // to root at exec, so file permissions apply to the child.
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  }
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  ::_exit(127);
}

}  // namespace

std::shared_mutex& fork_gate() {
  static std::shared_mutex gate;
  return gate;
}

Child spawn(const SpawnOptions& options) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced |= k == key;
    for (const std::string& k : options.unset_env) replaced |= k == key;
    if (!replaced) env_strings.push_back(entry);
  }
  // Added after the filtering, so a key named in both env and unset_env ends up set.
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  ChildPlan plan;
  for (const std::string& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  // env_strings must be complete by now, since growing it could move the strings these pointers
  // refer to.
  for (const std::string& e : env_strings) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  plan.out_path = options.out_path.c_str();
  plan.err_path = options.err_path.c_str();
  plan.drop_dac = options.drop_dac && ::geteuid() == 0;

  // vfork copies no page tables, which makes the many passes cheaper; it
  // returns once the child has run its program.
  std::shared_lock forking(fork_gate());
  pid_t pid = ::vfork();
  if (pid == 0) become_child(plan);
  if (pid < 0) throw std::runtime_error(std::string("vfork: ") + std::strerror(errno));
  return Child{pid, options.out_path, options.err_path};
}

bool has_ended(const Child& child) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait_child. An error, such as a child already reaped,
  // counts as ended.
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  // With nothing to report, waitid succeeds and si_pid stays zero.
  return info.si_pid != 0;
}

int wait_child(const Child& child, int64_t timeout_ms) {
  int64_t deadline = monotonic_ns() + timeout_ms * 1'000'000;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    // The raw wait status, to be taken apart with WIFEXITED and its kin. Polling comes before the
    // deadline check, so an ended child is reported even with a zero timeout.
    if (done == child.pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (monotonic_ns() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      return -1;
    }
    timespec pause{0, 200'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace brenvo::model
