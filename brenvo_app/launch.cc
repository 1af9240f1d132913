#include "brenvo_app/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace brenvo {

std::optional<pid_t> launch(const std::vector<std::string>& argv, const std::string& directory) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  // The child starts with no signal blocked and every signal at its default,
  // whatever the thread that starts it had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  bool ready =
      directory.empty() || posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()) == 0;

  pid_t pid = -1;
  int error = ready ? posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  return pid;
}

bool launch_and_forget(const std::vector<std::string>& argv) {
  std::optional<pid_t> pid = launch(argv);
  if (!pid) return false;
  try {
    std::thread([pid = *pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to reap it, the child stays a zombie until the program ends.
  }
  return true;
}

bool stop_if_running(pid_t pid) {
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, nullptr, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != 0) return false;  // ended (now reaped), or not a child of ours
  return ::kill(pid, SIGTERM) == 0;
}

}  // namespace brenvo
