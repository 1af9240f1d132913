// What brenvo-sync prints of a pass.
#include "brenvo_sync/cli_report.h"

#include <nlohmann/json.hpp>

namespace brenvo::cli {

namespace {

// Gives "1 file", but "0 files" and "2 files".
std::string files(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

}  // namespace

// Prints nothing when no deletion was held, and a line for a side only when that side has some. It
// writes to standard error, so the JSON on standard output stays whole.
void print_held(const brenvo::PassReport& report) {
  int offline = report.held_on("offline"), server = report.held_on("server");
  if (offline + server == 0) return;
  if (offline != 0)
    std::cerr << "brenvo-sync: held: " << files(offline)
              << " deleted offline would be moved to the server trash\n";
  if (server != 0)
    std::cerr << "brenvo-sync: held: " << files(server)
              << " deleted on the server would be removed from the offline folder\n";
  // The larger count, not the sum, because --max-delete holds for each side by itself: with 60
  // held offline and 80 on the server, 80 lets both through.
  std::cerr << "brenvo-sync: to carry them out, run again with --max-delete "
            << std::max(offline, server) << "; until then both copies stay\n";
}

std::string pass_json(const brenvo::SyncEngine& engine, const brenvo::PassReport& report,
                      const Heard& heard) {
  using json = nlohmann::ordered_json;
  json actions = json::array(), failed = json::array(), conflicts = json::array(),
       held = json::array();
  for (const brenvo::HeldDeletion& deletion : report.held_deletions)
    held.push_back({{"path", deletion.rel}, {"side", deletion.side}});
  for (const auto& [word, path] : heard.actions)
    actions.push_back({{"action", word}, {"path", path}});
  // One entry per failure, so the "failed" count below, taken from the same vector, equals the
  // length of this list.
  for (const brenvo::PathFailure& failure : report.failures)
    failed.push_back({{"path", failure.rel},
                      {"message", failure.description},
                      {"call", failure.operation},
                      {"side", failure.side},
                      {"file", failure.where},
                      {"changed", failure.changed},
                      {"folder", failure.folder}});
  // A dry run makes no copy, so none has a name yet.
  for (const auto& [path, copy] : heard.conflicts)
    conflicts.push_back({{"path", path}, {"copy", copy.empty() ? json(nullptr) : json(copy)}});
  // ordered_json keeps the keys in the order written here; a plain json object would sort them by
  // name.
  json object = {{"dry_run", engine.dry_run},
                 {"quick", report.quick},
                 {"patched", report.patched},
                 {"counts",
                  {{"changes", report.changes},
                   {"failed", report.failures.size()},
                   {"conflicts", report.conflicts_made},
                   {"settling", report.settling},
                   {"offline_files", report.offline_files},
                   {"offline_bytes", report.offline_bytes},
                   {"pending", report.pending},
                   {"kept_offline_bytes", report.kept_offline_bytes},
                   {"deferred", report.deferred}}},
                 {"actions", std::move(actions)},
                 {"failed", std::move(failed)},
                 {"conflicts", std::move(conflicts)},
                 {"held_deletions", std::move(held)}};
  // -1 puts everything on one line, false leaves non-ASCII characters unescaped, and `replace`
  // keeps dump from throwing on a name that is not valid UTF-8. The line break is left to the
  // caller.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace brenvo::cli
