// brenvo-sync's stop signals.
#include "brenvo_sync/cli_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iostream>

namespace brenvo::cli {

std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

std::atomic<bool> g_cut{false};
volatile std::sig_atomic_t g_suspend = 0;

namespace {

/// The pipe that every stop signal's handler writes a byte into, and that
/// wait_unless_stopped waits on. A wait for the signal itself would sleep
/// through one that another thread of the process took between the look
/// at the flags and the wait; a byte in the pipe wakes the wait whichever
/// thread the kernel chose.
int g_wake[2] = {-1, -1};

void wake_waiter() {
  int saved = errno;
  char byte = 0;
  if (g_wake[1] >= 0) [[maybe_unused]] ssize_t written = ::write(g_wake[1], &byte, 1);
  errno = saved;
}

void open_wake_pipe() {
  if (g_wake[0] >= 0 || ::pipe(g_wake) != 0) return;
  for (int fd : g_wake) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
}

/// Calls `handler` on `signal_number`; a system call that the signal
/// interrupts goes on.
void catch_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

void on_signal(int signal_number) {
  if (g_stop.load()) {
    // A second request means now: end as the signal would without us.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  g_signal = signal_number;
  g_stop.store(true);
  g_cut.store(true);
  wake_waiter();
}

void on_suspend(int) {
  if (g_suspend != 0) {
    // A second Ctrl-Z means now, as a first one would without us.
    ::raise(SIGSTOP);
    return;
  }
  g_suspend = 1;
  g_cut.store(true);
  wake_waiter();
}

}  // namespace

void catch_suspend() {
  open_wake_pipe();
  catch_signal(SIGTSTP, on_suspend);
}

void suspend_now() {
  std::cerr << "brenvo-sync: suspended; the work done is saved, and watching goes on when "
               "continued\n";
  std::cerr.flush();
  std::cout.flush();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t tstp, before;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, &before);
  ::raise(SIGTSTP);  // stops here until continued
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  g_suspend = 0;
  if (!g_stop.load()) g_cut.store(false);
  catch_suspend();
}

void catch_stop_signals() {
  open_wake_pipe();
  catch_signal(SIGINT, on_signal);
  catch_signal(SIGTERM, on_signal);
}

int signal_status(int signal_number) { return 128 + signal_number; }

void wait_unless_stopped(long long seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (!g_stop.load() && g_suspend == 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd wake{.fd = g_wake[0], .events = POLLIN, .revents = 0};
    if (::poll(&wake, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) > 0) {
      char bytes[64];
      while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
      }
    }
  }
}

}  // namespace brenvo::cli
