// Clocks, medians, the floor walk and child processes for the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvo::bench {

/// Seconds on the monotonic clock.
double now_seconds();

/// Processor seconds (user and system) this process has used so far, all
/// threads together: under a load of other programs this varies far less
/// than the time on the clock.
double cpu_seconds();

/// The middle value (the mean of the two middle ones for an even count).
double median(std::vector<double> values);

/// The least a walk of a tree can do: list each directory with its entry
/// types, read the status of each regular file, keep nothing. Returns the
/// number of regular files.
int64_t floor_walk(const std::string& root);

/// Removes `path` and everything below it; a missing path is no error.
void remove_tree(const std::string& path);

/// Runs `argv` without a shell and waits; returns its exit status, or -1
/// when it could not start or did not exit normally.
int run_program(const std::vector<std::string>& argv);

/// Runs a shell command line with /bin/sh -c; returns as run_program.
int run_shell(const std::string& command);

}  // namespace brenvo::bench
