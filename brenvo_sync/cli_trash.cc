/*
 * Carries out the two trash commands of brenvo-sync, listing and restoring, on the server folder
 * alone. Both first pass through place_ok, which refuses with kExitError before the trash is read.
 * Listing prints each batch as it arrives and gives up on an exception, while restoring catches
 * errors path by path and goes on. Results go to standard output and complaints to standard error,
 * so a script can read the first undisturbed.
 */
#include "brenvo_sync/cli_trash.h"

#include <ctime>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "brenvo_base/paths.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/server_trash.h"
#include "brenvo_sync/sync_options.h"

namespace brenvo::cli {
namespace {

/// The local time of `ns`, as "2026-12-18 07:43:00" or, for JSON, with a
/// "T" and the offset from UTC.
std::string local_time(int64_t ns, bool iso) {
  // Whole seconds only: the division drops the fraction, so 1'999'999'999 ns becomes second 1.
  std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm local;
  ::localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%S%z" : "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

/// Refuses a REMOTE_DIR that is no folder, or no mount point unless asked
/// to take a plain folder; the message is on standard error.
bool place_ok(const Options& options) {
  if (!brenvo::is_directory(options.remote_dir)) {
    std::cerr << "brenvo-sync: REMOTE_DIR is not a directory: " << options.remote_dir << "\n";
    return false;
  }
  // --no-require-mount clears require_mount, and the mount is then not looked up at all.
  if (options.require_mount && !brenvo::mount_point_device(options.remote_dir)) {
    std::cerr << "brenvo-sync: " << brenvo::kNotMountedMessage
              << " To use a plain folder, add --no-require-mount.\n";
    return false;
  }
  return true;
}

}  // namespace

int list_trash_command(const Options& options) {
  if (!place_ok(options)) return kExitError;
  using json = nlohmann::ordered_json;
  try {
    brenvo::TrashSummary summary =
        brenvo::list_trash(options.remote_dir, [&](std::vector<brenvo::TrashItem>&& items) {
          for (const brenvo::TrashItem& item : items) {
            if (options.json) {
              json line = {{"path", item.path},
                           {"item", item.item},
                           {"deleted", local_time(item.deleted_ns, true)},
                           {"size", item.size}};
              std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
            } else {
              std::cout << local_time(item.deleted_ns, false) << "\t" << item.size << "\t"
                        << item.path << "\t" << item.item << "\n";
            }
          }
          // Tells list_trash whether standard output still takes text; it turns false once a write
          // has failed, for instance on a full disk.
          return bool(std::cout);
        });
    // Left out with --json, where every line has to be an object.
    if (!options.json)
      std::cout << summary.files << (summary.files == 1 ? " file, " : " files, ") << summary.bytes
                << (summary.bytes == 1 ? " byte" : " bytes") << " in the trash\n";
    std::cout.flush();
  } catch (const std::exception& error) {
    std::cerr << "brenvo-sync: " << error.what() << "\n";
    return kExitError;
  }
  return 0;
}

// One bad path does not stop the others: of three paths with the second not in the trash, the
// first and third are still tried and the status is 1.
int restore_command(const Options& options) {
  if (!place_ok(options)) return kExitError;
  int status = 0;
  for (const std::string& path : options.restore_paths) {
    try {
      // `path` may be a place in the trash or a path as it was; from here on only the item found
      // counts.
      std::optional<std::string> item = brenvo::find_trash_item(options.remote_dir, path);
      if (!item) {
        std::cerr << "brenvo-sync: " << path << ": not in the trash\n";
        status = kExitFailedPaths;
        continue;
      }
      brenvo::Restored restored = brenvo::restore_from_trash(options.remote_dir, *item);
      std::cout << "restored " << *item;
      if (restored.beside)
        std::cout << " as " << restored.path << ", beside the file that stands at its path";
      else
        std::cout << " to " << restored.path;
      // endl flushes, so each success is out before the next restore begins and keeps its order
      // among the messages on standard error.
      std::cout << std::endl;
    } catch (const std::exception& error) {
      std::cerr << "brenvo-sync: couldn't restore " << path << ": " << error.what() << "\n";
      status = kExitFailedPaths;
    }
  }
  return status;
}

}  // namespace brenvo::cli
