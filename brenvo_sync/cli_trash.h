// brenvo-sync's commands on the server trash: --list-trash and --restore.
#pragma once

#include "brenvo_sync/cli_options.h"

namespace brenvo::cli {

/// Lists the server trash of `options.remote_dir` on standard output as it
/// reads it, newest first: a line of text per file, or with `options.json`
/// one JSON object a line. Returns the exit status.
int list_trash_command(const Options& options);

/// Puts each of `options.restore_paths` back from the server trash, saying
/// where each went; returns kExitFailedPaths when one could not be.
int restore_command(const Options& options);

}  // namespace brenvo::cli
