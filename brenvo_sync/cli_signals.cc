// brenvo-sync's stop signals.
#include "brenvo_sync/cli_signals.h"

#include <sys/select.h>

#include <ctime>
#include <iostream>

namespace brenvo::cli {

std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

std::atomic<bool> g_cut{false};
volatile std::sig_atomic_t g_suspend = 0;

namespace {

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
}

void on_suspend(int) {
  if (g_suspend != 0) {
    // A second Ctrl-Z means now, as a first one would without us.
    ::raise(SIGSTOP);
    return;
  }
  g_suspend = 1;
  g_cut.store(true);
}

}  // namespace

void catch_suspend() { catch_signal(SIGTSTP, on_suspend); }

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
  catch_signal(SIGINT, on_signal);
  catch_signal(SIGTERM, on_signal);
}

int signal_status(int signal_number) { return 128 + signal_number; }

void wait_unless_stopped(long long seconds) {
  // The stop signals stay blocked but inside pselect, which unblocks them
  // and waits in one step: one that comes just before the wait ends it too.
  sigset_t stop_signals, unblocked;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
  constexpr long long kNs = 1'000'000'000;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = (now.tv_sec + seconds) * kNs + now.tv_nsec;
  while (!g_stop.load() && g_suspend == 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = end - (now.tv_sec * kNs + now.tv_nsec);
    if (left <= 0) break;
    timespec pause{static_cast<time_t>(left / kNs), static_cast<long>(left % kNs)};
    ::pselect(0, nullptr, nullptr, nullptr, &pause, &unblocked);
  }
  ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

}  // namespace brenvo::cli
