// Child programs: starting them without a shell, capturing their output with
// a time-out, and starting them in the background.
//
// Children are started with posix_spawn rather than fork: the app runs these
// from several threads at once, and between fork and exec a child of a
// threaded program may neither allocate nor take a lock. Nothing here writes
// to a pipe, so a child that closes its end early cannot raise SIGPIPE in us.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "brenvo_base/text.h"
#include "brenvo_base/unique_fd.h"
#include "brenvo_system/system.h"

#ifdef __APPLE__
#include <crt_externs.h>
#endif

namespace brenvo {
namespace {

using Clock = std::chrono::steady_clock;

char** current_environment() {
#ifdef __APPLE__
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close on exec, so a child started by another thread at the same
// moment never holds our write end open and our reads still see the end.
std::optional<Pipe> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  if (pipe(fds) != 0) return std::nullopt;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct Child {
  pid_t pid = -1;
  int error_number = 0;  // why it did not start, when `pid` is -1
  UniqueFd out;          // read ends of the output pipes, when captured
  UniqueFd err;
};

// Starts `cmd`; with `capture`, its standard output and error go to pipes of
// their own, otherwise it shares ours. Either way it gets no descriptor but
// the three standard ones, and default signal handling: a child that
// inherited our SIGPIPE disposition would misbehave at the end of a pipeline.
Child spawn(const std::vector<std::string>& cmd, bool capture) {
  Child child;
  if (cmd.empty()) {
    child.error_number = EINVAL;
    return child;
  }
  std::vector<char*> argv;
  for (const std::string& word : cmd) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  std::optional<Pipe> out_pipe, err_pipe;
  SpawnActions actions;
  if (capture) {
    out_pipe = make_pipe();
    err_pipe = make_pipe();
    if (!out_pipe || !err_pipe) {
      child.error_number = errno;
      return child;
    }
    posix_spawn_file_actions_adddup2(&actions.actions, out_pipe->write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, err_pipe->write_end.get(), STDERR_FILENO);
  }
  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions.actions, STDIN_FILENO);
  if (!capture) {
    posix_spawn_file_actions_addinherit_np(&actions.actions, STDOUT_FILENO);
    posix_spawn_file_actions_addinherit_np(&actions.actions, STDERR_FILENO);
  }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere in the app without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
#else
  // Older C libraries: only close-on-exec keeps our own descriptors out.
#endif
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setflags(&attributes.attributes, flags);

  // posix_spawn reports a program that cannot be executed as its own result,
  // so such a program never shows up as a child that exits 127.
  if (int error = posix_spawn(&child.pid, argv[0], &actions.actions, &attributes.attributes,
                              argv.data(), current_environment());
      error != 0) {
    child.pid = -1;
    child.error_number = error;
    return child;
  }
  if (capture) {
    child.out = std::move(out_pipe->read_end);
    child.err = std::move(err_pipe->read_end);
  }
  return child;
}

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

enum class Ended { yes, no, lost };

// Waits until `pid` has ended or `deadline` has passed. There is no portable
// way to wait for one child with a time-out, so this polls, starting fast
// because most programs end right after closing their output.
Ended wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  auto step = std::chrono::milliseconds(1);
  while (true) {
    int wait_status = 0;
    pid_t answer = waitpid(pid, &wait_status, WNOHANG);
    if (answer == pid) {
      status = exit_status(wait_status);
      return Ended::yes;
    }
    // ECHILD: someone else reaped it (SIGCHLD ignored); its id is no longer ours.
    if (answer < 0 && errno != EINTR) return Ended::lost;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return Ended::no;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(10));
  }
}

// Every child that this process must still reap while no caller waits for
// it: the programs that start_program started, and the children that ran
// past their time-out and did not end when killed. A child that has become
// root refuses the signal and may run for minutes yet, a mount retrying a
// dead server for instance; one blocked in the kernel on a drive whose
// server went away takes the signal only once the drive answers. Each gets
// a thread that waits for it and reaps it as it ends, so none stays a zombie
// and no caller is held past its time-out.
struct Unreaped {
  std::mutex mutex;
  /// The command each was started with; `stoppable` for start_program's.
  struct Child {
    std::vector<std::string> cmd;
    bool stoppable = false;
  };
  /// A pid leaves this table under the lock just before it is reaped, so
  /// stop_program never signals an id that the system may have handed on.
  std::map<pid_t, Child> children;
};

Unreaped& unreaped() {
  // Never destroyed: reaper threads may still use it while the program exits.
  static Unreaped* table = new Unreaped;
  return *table;
}

void reap_when_ended(pid_t pid) {
  siginfo_t info;
  // WNOWAIT leaves the child a zombie, which keeps its id from being reused
  // until it is out of the table.
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Unreaped& table = unreaped();
  std::lock_guard lock(table.mutex);
  table.children.erase(pid);
  // ECHILD: someone else reaped it (SIGCHLD ignored).
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Hands `pid` to a reaper thread of its own; false when no thread can start.
bool reap_in_background(pid_t pid, const std::vector<std::string>& cmd, bool stoppable) {
  Unreaped& table = unreaped();
  std::lock_guard lock(table.mutex);
  try {
    table.children[pid] = {cmd, stoppable};
    std::thread(reap_when_ended, pid).detach();
  } catch (...) {
    table.children.erase(pid);
    return false;
  }
  return true;
}

// Whether a run of `cmd` was abandoned at its time-out and still runs. Run
// again, a program that hangs on a drive that does not answer would only
// hang beside it, one more at every call.
bool still_hangs(const std::vector<std::string>& cmd) {
  Unreaped& table = unreaped();
  std::lock_guard lock(table.mutex);
  return std::any_of(table.children.begin(), table.children.end(), [&](const auto& child) {
    return !child.second.stoppable && child.second.cmd == cmd;
  });
}

// How long a killed child gets to end before it is left to its reaper: one
// that may die ends at once, so the caller still reaps it itself.
constexpr auto kKillGrace = std::chrono::milliseconds(100);

// SIGKILL goes to the child alone: programs that it started are not ours to end.
void kill_and_reap(pid_t pid, const std::vector<std::string>& cmd) {
  int status = 0;
  bool killed = kill(pid, SIGKILL) == 0;
  if (killed && wait_until(pid, Clock::now() + kKillGrace, status) != Ended::no) return;
  if (reap_in_background(pid, cmd, false) || !killed) return;
  // No thread to hand it to: a killed child ends in the end, and waiting for
  // it beats leaving a zombie. One that refused the signal is left unreaped.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Reads both pipes until both reach their end, whichever one the child fills,
// so that a child writing much to one stream is never stalled while we wait
// on the other. False when `deadline` passes first.
bool drain(Child& child, Clock::time_point deadline, std::string& out, std::string& err) {
  pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[64 * 1024];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout_ms = milliseconds_until(deadline);
    if (timeout_ms <= 0) return false;
    int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  return true;
}

}  // namespace

RunResult run(const std::vector<std::string>& cmd, std::chrono::milliseconds timeout) {
  if (still_hangs(cmd)) return {RunOutcome::timed_out, 0, {}};
  Clock::time_point deadline = Clock::now() + timeout;
  Child child = spawn(cmd, true);
  if (child.pid < 0) return {RunOutcome::not_started, child.error_number, {}};
  std::string out, err;
  int status = 0;
  Ended ended = Ended::no;
  if (drain(child, deadline, out, err)) ended = wait_until(child.pid, deadline, status);
  if (ended == Ended::no) kill_and_reap(child.pid, cmd);
  if (ended == Ended::lost) return {RunOutcome::lost, 0, {}};
  if (ended == Ended::no) return {RunOutcome::timed_out, 0, {}};
  return {RunOutcome::finished, 0, {status, output_text(out), output_text(err)}};
}

std::optional<int> run_uncaptured(const std::vector<std::string>& cmd,
                                  std::chrono::milliseconds timeout) {
  if (still_hangs(cmd)) return std::nullopt;
  Clock::time_point deadline = Clock::now() + timeout;
  Child child = spawn(cmd, false);
  if (child.pid < 0) return std::nullopt;
  int status = 0;
  Ended ended = wait_until(child.pid, deadline, status);
  if (ended == Ended::no) kill_and_reap(child.pid, cmd);
  if (ended != Ended::yes) return std::nullopt;
  return status;
}

std::optional<pid_t> start_program(const std::vector<std::string>& cmd) {
  Child child = spawn(cmd, false);
  if (child.pid < 0) return std::nullopt;
  if (!reap_in_background(child.pid, cmd, true)) {
    // Without a reaper it would stay a zombie for ever; better not to run it.
    kill_and_reap(child.pid, cmd);
    return std::nullopt;
  }
  return child.pid;
}

bool start_detached(const std::vector<std::string>& cmd) { return start_program(cmd).has_value(); }

RunResult launch(const std::vector<std::string>& cmd, std::chrono::milliseconds wait) {
  Child child = spawn(cmd, false);
  if (child.pid < 0) return {RunOutcome::not_started, child.error_number, {}};
  int status = 0;
  switch (wait_until(child.pid, Clock::now() + wait, status)) {
    case Ended::yes:
      return {RunOutcome::finished, 0, {status, {}, {}}};
    case Ended::lost:
      return {RunOutcome::lost, 0, {}};
    case Ended::no:
      break;
  }
  // Still running: a file manager or viewer that the opener runs in its
  // place, which is the user's to close.
  if (!reap_in_background(child.pid, cmd, true)) kill_and_reap(child.pid, cmd);
  return {RunOutcome::timed_out, 0, {}};
}

bool stop_program(pid_t pid) {
  Unreaped& table = unreaped();
  std::lock_guard lock(table.mutex);
  auto child = table.children.find(pid);
  return child != table.children.end() && child->second.stoppable && kill(pid, SIGTERM) == 0;
}

std::string output_text(std::string_view bytes) {
  std::string text = valid_utf8(bytes);
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lines += text[i];
      continue;
    }
    lines += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return lines;
}

}  // namespace brenvo
