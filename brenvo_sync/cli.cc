// brenvo-sync: the sync engine without the window, for scripts and benchmarks.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brenvo_sync/cli_options.h"
#include "brenvo_sync/cli_report.h"
#include "brenvo_sync/cli_signals.h"
#include "brenvo_sync/cli_trash.h"
#include "brenvo_sync/drive_watch.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/sync_engine.h"

namespace brenvo::cli {
namespace {

/// Runs one pass and reports it; returns the exit status of the pass. With
/// `quiet_when_idle`, a pass that changed, failed and conflicted nothing
/// prints nothing, so that a watch shows only the passes that did something.
/// With `heard`, the pass is reported as one JSON line. A `quick` pass
/// looks only at the offline changes (SyncEngine::quick_sync). `timing`,
/// when given, learns whether the pass returned its report unstopped and
/// whether it moved files.
int run_pass(brenvo::SyncEngine& engine, bool verbose, bool quiet_when_idle, ProgressLine& progress,
             Heard* heard, bool quick, brenvo::PassTiming* timing = nullptr) {
  if (timing != nullptr) timing->ran_to_end = false;
  if (heard != nullptr) *heard = {};
  const char* planned = engine.dry_run ? " conflicts planned" : " conflicts";
  brenvo::PassReport report;
  try {
    report = quick ? engine.quick_sync() : engine.sync();
    progress.end();
  } catch (const std::exception& error) {
    progress.end();
    std::cerr << "brenvo-sync: " << error.what();
    if (error.what() == std::string_view(brenvo::kNotMountedMessage))
      std::cerr << " To sync two plain folders, add --no-require-mount.";
    std::cerr << "\n";
    return kExitError;
  }
  if (timing != nullptr) {
    // A full pass that listed only where the server changed is no whole
    // listing, which the schedule spaces.
    timing->full = !quick && !report.patched;
    timing->moved_files = !engine.dry_run && report.changes != 0;
    timing->network_files = report.server_on_network ? report.server_files : 0;
  }
  for (const std::string& line : report.errors) std::cerr << line << "\n";
  static bool told_kept_over_limit = false;
  if (report.kept_offline_bytes > engine.cache_limit && !std::exchange(told_kept_over_limit, true))
    std::cerr << "brenvo-sync: the folders kept offline hold " << report.kept_offline_bytes
              << " bytes, more than --cache-limit; they stay offline all the same\n";
  bool idle = report.changes == 0 && report.errors.empty() && report.conflicts_made == 0 &&
              report.held_deletions.empty();
  if (heard != nullptr) {
    if (!(idle && quiet_when_idle)) std::cout << pass_json(engine, report, *heard) << std::endl;
  } else if (verbose && report.settling != 0)
    std::cout << report.settling << (report.settling == 1 ? " file" : " files")
              << " changed within the last " << engine.settle_seconds
              << " seconds, left for a later pass\n";
  if (heard == nullptr && verbose && report.deferred != 0)
    std::cout << report.deferred << (report.deferred == 1 ? " file" : " files")
              << " left for the next full pass\n";
  print_held(report);
  if (heard == nullptr && !(idle && quiet_when_idle))
    std::cout << report.changes << " changes, " << report.errors.size() << " failed, "
              << report.conflicts_made << planned << (report.quick ? " (quick pass)" : "")
              << std::endl;
  if (g_stop.load())
    std::cerr << "brenvo-sync: stopped; the work done is saved, the next pass does the rest\n";
  else if (timing != nullptr && !g_cut.load())
    timing->ran_to_end = true;
  return report.errors.empty() && report.held_deletions.empty() ? 0 : kExitFailedPaths;
}

/// Tells the engine where its actions, conflicts and progress go, and
/// hands it the stop signals' flag.
void listen(brenvo::SyncEngine& engine, const Options& options, ProgressLine& progress,
            Heard& heard) {
  engine.stop = &g_cut;
  if (progress.on()) {
    engine.on_progress = [&progress](const brenvo::ProgressFigures& figures) {
      progress.show(brenvo::progress_text(figures));
    };
  }
  if (options.json) {
    // The line of each pass carries its actions: standard output holds
    // nothing else.
    engine.on_action = [&heard](std::string_view action, std::string_view rel) {
      heard.actions.emplace_back(action, rel);
    };
    engine.on_conflict = [&heard](std::string_view rel, std::string_view copy) {
      heard.conflicts.emplace_back(rel, copy);
    };
  } else if (options.verbose || options.dry_run) {
    // A dry run's actions are its plan: they are what it prints.
    engine.on_action = [&progress](std::string_view action, std::string_view rel) {
      progress.around([&] { std::cout << action << " " << rel << "\n"; });
    };
  }
}

/// Runs a pass every `options.watch_seconds` until a stop signal comes;
/// returns the exit status of the last pass.
int watch(brenvo::SyncEngine& engine, const Options& options, ProgressLine& progress, Heard* json) {
  const bool verbose = options.verbose || options.dry_run;
  catch_suspend();
  // A dry run watches nothing (SyncEngine::next_pass): its full passes
  // are spaced as an unwatched sync's.
  brenvo::PassSchedule schedule =
      options.dry_run ? brenvo::PassSchedule() : brenvo::PassSchedule::watched();
  int status = 0;
  for (;;) {
    brenvo::PassTiming timing;
    timing.started = brenvo::PassTiming::Clock::now();
    {
      brenvo::DriveWatch drive(options.remote_dir);
      // A tick in which nothing changed runs no pass and prints nothing.
      brenvo::NextPass next = engine.next_pass(schedule.full_due(timing.started));
      timing.full = next == brenvo::NextPass::kFull;
      if (next != brenvo::NextPass::kNone)
        status = run_pass(engine, verbose, !options.verbose, progress, json, !timing.full, &timing);
      timing.drive_stalled = drive.stalled();
    }
    timing.ended = brenvo::PassTiming::Clock::now();
    schedule.pass_done(timing);
    if (g_suspend == 0) wait_unless_stopped(options.watch_seconds);
    if (g_stop.load()) return status;
    // Suspended during the pass or the wait: the next pass starts at once
    // when continued, and is full, as after any pass that was cut short.
    if (g_suspend != 0) suspend_now();
  }
}

/// The program but for its exit status after a stop signal.
int run(int argc, char** argv) {
  catch_stop_signals();
  Options options;
  if (std::optional<int> status = parse(argc, argv, options)) return *status;
  if (options.list_trash) return list_trash_command(options);
  if (options.restore) return restore_command(options);
  if (std::optional<int> status = check_places(options)) return *status;
  try {
    brenvo::SyncEngine engine({.remote_root = options.remote_dir,
                               .cache_dir = options.offline_dir,
                               .state_file = options.state_file,
                               .cache_limit = options.cache_limit,
                               .recent_days = static_cast<int>(options.recent_days),
                               .settle_seconds = static_cast<int>(options.settle_seconds),
                               .max_delete = static_cast<int>(options.max_delete),
                               .hold_share = !options.max_delete_given,
                               .keep_offline = options.keep_offline,
                               .require_mount = options.require_mount,
                               .dry_run = options.dry_run,
                               .change_journal = true});
    if (options.pending) {
      std::cout << engine.pending_changes() << std::endl;
      return 0;
    }
    if (options.summary) {
      auto [files, bytes] = engine.cache_summary();
      std::cout << files << (files == 1 ? " file, " : " files, ") << bytes
                << (bytes == 1 ? " byte" : " bytes") << std::endl;
      return 0;
    }
    ProgressLine progress(options.progress);
    Heard heard;
    Heard* json = options.json ? &heard : nullptr;
    listen(engine, options, progress, heard);
    const bool verbose = options.verbose || options.dry_run;
    if (options.watch_seconds == 0)
      return run_pass(engine, verbose, false, progress, json, options.quick);
    return watch(engine, options, progress, json);
  } catch (const std::exception& error) {
    std::cerr << "brenvo-sync: " << error.what() << "\n";
    return kExitError;
  }
}

}  // namespace
}  // namespace brenvo::cli

int main(int argc, char** argv) {
  int status = brenvo::cli::run(argc, argv);
  return brenvo::cli::g_stop.load() ? brenvo::cli::signal_status(brenvo::cli::g_signal) : status;
}
