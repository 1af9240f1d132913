// Starting programs that the window does not wait for: the file manager for
// "Open Folder" and, in a development run, the companion program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvo {

/// Starts `argv` (argv[0] an absolute path) in `directory` (the current one
/// when empty) with the application's standard streams, and does not wait for
/// it. The caller must reap it, through `stop_if_running` or otherwise. No
/// value when it cannot start.
std::optional<pid_t> launch(const std::vector<std::string>& argv,
                            const std::string& directory = {});

/// Starts `argv` like `launch` and reaps it in the background when it ends,
/// so it leaves no zombie. False when it cannot start.
bool launch_and_forget(const std::vector<std::string>& argv);

/// Sends SIGTERM to a program started by `launch` unless it has ended (it is
/// then reaped, and its id, which may be reused, is left alone). True when
/// the request was sent. Does not wait for the program to end.
bool stop_if_running(pid_t pid);

}  // namespace brenvo
