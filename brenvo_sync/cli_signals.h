// brenvo-sync's stop signals: Ctrl-C and SIGTERM end the pass under way at
// the next file with its work saved, and under --watch Ctrl-Z suspends
// between two files.
#pragma once

#include <atomic>
#include <csignal>

namespace brenvo::cli {

/// Set by the first SIGINT or SIGTERM: the pass under way ends early and
/// saves what it has done, and the program then ends.
extern std::atomic<bool> g_stop;
/// The signal that set g_stop.
extern volatile std::sig_atomic_t g_signal;
/// The engine's stop flag: set by a stop signal, and under --watch by a
/// suspension (SIGTSTP), after which the watch goes on.
extern std::atomic<bool> g_cut;
/// Set by SIGTSTP under --watch: the pass under way ends early with its
/// work saved, and then the program stops itself as the terminal asked.
extern volatile std::sig_atomic_t g_suspend;

/// SIGINT and SIGTERM set g_stop and g_cut; a second one ends the program
/// at once, as it would without us.
void catch_stop_signals();
/// Under --watch, Ctrl-Z (SIGTSTP) suspends between two files rather than
/// in the middle of one: a pass frozen for hours would then go on from a
/// plan made before them, holding the state's lock all the while.
void catch_suspend();
/// Stops the program as SIGTSTP would have, with the pass's work saved;
/// returns once it is continued (fg, SIGCONT).
void suspend_now();
/// The shell's exit status for a program ended by `signal_number`.
int signal_status(int signal_number);
/// Waits `seconds`, or less when a stop signal comes.
void wait_unless_stopped(long long seconds);

}  // namespace brenvo::cli
