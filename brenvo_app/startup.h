// The program's start-up and its application-wide event handlers.
#pragma once

#include <optional>
#include <string>

#include "brenvo_app/brenvo_app.h"

namespace brenvo {

/// The companion program `brenvo_menu` and the directory it runs in.
struct Companion {
  std::string program;
  std::string directory;
};

/// True when the executable in `exe_dir` runs from a CMake build tree (a
/// CMakeCache.txt in it or in one of the directories above, up to the one
/// that holds the application bundle's build directory), not installed.
bool development_run(const std::string& exe_dir);

/// In a development run, the companion beside the executable, or beside the
/// application bundle that holds it; nothing when it is absent or when the
/// program is installed.
std::optional<Companion> find_companion(const std::string& exe_dir);

/// Restores the main window if it is minimised, raises it and gives it the
/// keyboard focus.
void show_window();

/// Asks the companion to end, without waiting for it, and ends the main loop
/// at once; running background tasks are abandoned.
void quit_all();

/// Creates the window and its controller, starts the companion, wires the
/// events and runs the main loop. Answers the exit status: 0 after a quit, 1
/// when the controller could not be created (the user has then been told in
/// an error box). Needs a QApplication.
int run_program(const AppSettings& settings, const std::optional<Companion>& companion);

/// Ends the process with `status` at once, without running a destructor:
/// the one way the programs end once their window has run.
[[noreturn]] void end_program(int status);

}  // namespace brenvo
