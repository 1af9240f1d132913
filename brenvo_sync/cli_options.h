// brenvo-sync's command line: its options, its exit statuses, and the
// checks of the folders that it names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brenvo_sync/sync_options.h"

namespace brenvo::cli {

constexpr int kExitFailedPaths = 1;
constexpr int kExitError = 2;
constexpr int kExitUsage = 64;

struct Options {
  std::string state_file;  ///< empty: the pair's own state file
  long long cache_limit = brenvo::CACHE_LIMIT_BYTES;
  long long recent_days = brenvo::RECENT_DAYS;
  long long settle_seconds = brenvo::SETTLE_SECONDS;
  bool require_mount = true;
  long long max_delete = brenvo::MAX_DELETE;
  bool max_delete_given = false;  ///< a named --max-delete is the user's word on every count
  bool pending = false;
  bool summary = false;
  long long watch_seconds = 0;
  bool quick = false;
  bool verbose = false;
  bool dry_run = false;
  bool json = false;
  bool progress = false;
  bool list_trash = false;  ///< list the server trash instead of syncing
  bool restore = false;     ///< put `restore_paths` back from the server trash
  std::vector<std::string> restore_paths;
  std::vector<std::string> keep_offline;  ///< as given; relative to both folders once checked
  std::string remote_dir;
  std::string offline_dir;
};

/// Parses the command line; returns an exit status when the program should end.
std::optional<int> parse(int argc, char** argv, Options& options);

/// Checks the folders and the state file before the engine touches
/// anything; returns the exit status when the command must end.
std::optional<int> check_places(Options& options);

}  // namespace brenvo::cli
