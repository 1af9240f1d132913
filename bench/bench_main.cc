// brenvo-bench: the measurements that bench/run puts in its table. Each
// command prints one line of name=value pairs; times are medians in seconds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/trees.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_engine.h"

namespace brenvo::bench {
namespace {

// Printed by expect() in run() when a command has the wrong number of words, so the argument lists
// here have to match the counts checked there.
constexpr char kUsage[] =
    "usage: brenvo-bench COMMAND ARGS...\n"
    "  tree DIR FILES MIN_BYTES MAX_BYTES SEED [RECENT]\n"
    "                                             make a tree of FILES files, RECENT of them\n"
    "                                             used in the last 30 days and the rest older\n"
    "  scan DIR REPS                              floor walk against scan\n"
    "  no-change SERVER OFFLINE STATE REPS [CACHE_LIMIT]\n"
    "                                             floor against a pass with nothing to do\n"
    "  first-sync SERVER OFFLINE STATE REPS       a pass pulling everything against cp -a && sync\n"
    "  time REPS SETUP COMMAND                    median time of a shell command after SETUP,\n"
    "                                             after one run that only warms up\n"
    "  time-cold REPS SETUP COMMAND               the same without that first run\n"
    "  remove PATH...                             remove trees, several removals at a time\n";

/// Settings of the engine for benchmark trees: plain folders, every file recent.
constexpr int kRecentDays = 30;
constexpr int kSettleSeconds = 2;

// Reads a whole decimal number of zero or more. A text without digits leaves end at its start, and
// "10x" leaves it on the x; both are refused, as is a negative value, with status 64, the same as
// for a wrong number of words.
int64_t number(const char* text) {
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::cerr << "brenvo-bench: not a number: " << text << "\n";
    std::exit(64);
  }
  return value;
}

// Ends the program with status 1, which main() also gives for an exception; 64 is for bad
// arguments.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "brenvo-bench: " << message << "\n";
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void remove_state(const std::string& state_file) {
  for (const char* suffix : {"", ".lock", ".folder-id"}) ::unlink((state_file + suffix).c_str());
}

// Times floor_walk() and scan() back to back in each round, so both medians come from the same
// stretch of time.
int command_scan(const std::string& root, int reps) {
  std::vector<double> floor, scanned, floor_cpu, scan_cpu;
  // These two calls come before any clock starts: they read the tree once, so the first round does
  // not pay for a cold cache, and they check that scan() lists as many entries as the walk counted
  // regular files.
  int64_t files = floor_walk(root);
  if (static_cast<int64_t>(scan(root).size()) != files) fail("scan and floor walk disagree");
  for (int i = 0; i < reps; ++i) {
    double start = now_seconds(), start_cpu = cpu_seconds();
    floor_walk(root);
    double middle = now_seconds(), middle_cpu = cpu_seconds();
    // result lives until the end of the round, after the end stamps are taken, so the time to free
    // it is not counted.
    ScanResult result = scan(root);
    double end = now_seconds(), end_cpu = cpu_seconds();
    floor.push_back(middle - start);
    scanned.push_back(end - middle);
    floor_cpu.push_back(middle_cpu - start_cpu);
    scan_cpu.push_back(end_cpu - middle_cpu);
  }
  std::printf("floor=%.6f scan=%.6f floor_cpu=%.6f scan_cpu=%.6f files=%lld\n", median(floor),
              median(scanned), median(floor_cpu), median(scan_cpu), static_cast<long long>(files));
  return 0;
}

// One engine serves all the passes here. Each round times the floor, which is a walk of both trees
// and one atomic write of as many bytes as the state file holds, and then a pass that must find no
// change.
int command_no_change(const std::string& server, const std::string& offline,
                      const std::string& state_file, int reps, int64_t cache_limit) {
  SyncEngine engine({.remote_root = server,
                     .cache_dir = offline,
                     .state_file = state_file,
                     .cache_limit = cache_limit,
                     .recent_days = kRecentDays,
                     .settle_seconds = kSettleSeconds,
                     .require_mount = false});
  // A pass that changed or failed something did other work than this command measures, so it ends
  // the benchmark instead of giving a figure.
  auto pass = [&] {
    PassReport report = engine.sync();
    if (report.changes != 0 || !report.errors.empty())
      fail("the trees are not in sync: " + std::to_string(report.changes) + " changes, " +
           std::to_string(report.errors.size()) + " failed");
  };
  pass();  // the first pass of an engine writes the state file once
  std::string state_bytes = read_file(state_file);
  // The copy lies beside the state file under its own name, so the floor writes to the same folder
  // without touching the engine's file.
  std::string floor_file = state_file + ".floor";
  std::vector<double> floor, walk, walk_server, save, passes, floor_cpu, pass_cpu;
  for (int i = 0; i < reps; ++i) {
    // The stamps split a round: with start 0, walked 0.30, saved 0.32 and passed 0.70, walk is
    // 0.30, save 0.02, floor 0.32 and pass 0.38.
    double start = now_seconds(), start_cpu = cpu_seconds();
    floor_walk(server);
    walk_server.push_back(now_seconds() - start);
    floor_walk(offline);
    double walked = now_seconds();
    write_file_atomic(floor_file, floor_file + ".tmp", state_bytes);
    double saved = now_seconds(), saved_cpu = cpu_seconds();
    pass();
    double passed = now_seconds(), passed_cpu = cpu_seconds();
    walk.push_back(walked - start);
    save.push_back(saved - walked);
    floor.push_back(saved - start);
    passes.push_back(passed - saved);
    floor_cpu.push_back(saved_cpu - start_cpu);
    pass_cpu.push_back(passed_cpu - saved_cpu);
  }
  ::unlink(floor_file.c_str());
  std::printf(
      "floor=%.6f pass=%.6f walk=%.6f walk_server=%.6f save=%.6f floor_cpu=%.6f pass_cpu=%.6f "
      "paths=%zu state_bytes=%zu\n",
      median(floor), median(passes), median(walk), median(walk_server), median(save),
      median(floor_cpu), median(pass_cpu), engine.state().size(), state_bytes.size());
  return 0;
}

int command_first_sync(const std::string& server, const std::string& offline,
                       const std::string& state_file, int reps) {
  int64_t files = floor_walk(server);
  // cp -a makes offline a copy of the server's folder only while that path does not exist; into an
  // existing folder it would put the copy one level deeper.
  auto fresh_start = [&] {
    remove_tree(offline);
    remove_state(state_file);
    ::sync();  // the removals must not be flushed on the next run's clock
  };
  // The engine is built inside the call, so its start-up counts in the measured time. The limit of
  // 1 << 50 bytes is far above the size of a benchmark tree, and the check wants one change for
  // each regular file counted on the server.
  auto engine_pass = [&] {
    SyncEngine engine({.remote_root = server,
                       .cache_dir = offline,
                       .state_file = state_file,
                       .cache_limit = int64_t{1} << 50,
                       .recent_days = kRecentDays,
                       .settle_seconds = kSettleSeconds,
                       .require_mount = false});
    PassReport report = engine.sync();
    if (report.changes != files || !report.errors.empty())
      fail("first sync pulled " + std::to_string(report.changes) + " of " + std::to_string(files) +
           " files, " + std::to_string(report.errors.size()) + " failed");
  };
  auto cp_and_sync = [&] {
    if (run_program({"cp", "-a", server, offline}) != 0) fail("cp -a failed");
    if (run_program({"sync"}) != 0) fail("sync failed");
  };
  fresh_start();
  engine_pass();  // brings the sources into the cache
  std::vector<double> copy, cp;
  for (int i = 0; i < reps; ++i) {
    fresh_start();
    double start = now_seconds();
    engine_pass();
    copy.push_back(now_seconds() - start);
    fresh_start();
    start = now_seconds();
    cp_and_sync();
    cp.push_back(now_seconds() - start);
  }
  fresh_start();
  std::printf("copy=%.6f cp_sync=%.6f files=%lld\n", median(copy), median(cp),
              static_cast<long long>(files));
  return 0;
}

int command_time(int reps, bool warm_up, const std::string& setup, const std::string& command) {
  std::vector<double> times;
  // With warm_up and 3 repetitions i runs from 0 to 3: four runs, of which run 0 is not recorded.
  // Without it i starts at 1 and all three count. The set-up runs before each one, outside the
  // clock.
  for (int i = warm_up ? 0 : 1; i <= reps; ++i) {
    if (!setup.empty() && run_shell(setup) != 0) fail("set-up failed: " + setup);
    double start = now_seconds();
    int status = run_shell(command);
    double end = now_seconds();
    if (status != 0) fail("exit status " + std::to_string(status) + ": " + command);
    if (i > 0) times.push_back(end - start);
  }
  std::printf("median=%.6f\n", median(times));
  return 0;
}

int run(int argc, char** argv) {
  // args[k] is the same word as argv[k + 1]; paths are taken from args and numbers from argv.
  std::vector<std::string> args(argv + 1, argv + argc);
  // count leaves out the command's own name.
  auto expect = [&](size_t count) {
    if (args.size() != count + 1) {
      std::cerr << kUsage;
      std::exit(64);
    }
  };
  if (args.empty()) expect(0);
  const std::string& command = args[0];
  if (command == "tree") {
    // The optional last word makes 7 words; any other number has to be the 6 of the short form.
    if (args.size() != 7) expect(5);
    make_tree(args[1],
              {number(argv[3]), number(argv[4]), number(argv[5]),
               static_cast<uint64_t>(number(argv[6])), args.size() == 7 ? number(argv[7]) : 0});
    return 0;
  }
  if (command == "scan") {
    expect(2);
    return command_scan(args[1], static_cast<int>(number(argv[3])));
  }
  if (command == "no-change") {
    if (args.size() != 5) expect(5);
    int64_t cache_limit = args.size() == 6 ? number(argv[6]) : CACHE_LIMIT_BYTES;
    return command_no_change(args[1], args[2], args[3], static_cast<int>(number(argv[5])),
                             cache_limit);
  }
  if (command == "first-sync") {
    expect(4);
    return command_first_sync(args[1], args[2], args[3], static_cast<int>(number(argv[5])));
  }
  if (command == "time" || command == "time-cold") {
    expect(3);
    return command_time(static_cast<int>(number(argv[2])), command == "time", args[2], args[3]);
  }
  // An exception from one path ends the loop, and the paths after it stay.
  if (command == "remove") {
    for (size_t i = 1; i < args.size(); ++i) remove_tree(args[i]);
    return 0;
  }
  expect(0);
  return 64;
}

}  // namespace
}  // namespace brenvo::bench

int main(int argc, char** argv) {
  try {
    return brenvo::bench::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "brenvo-bench: " << error.what() << "\n";
    return 1;
  }
}
