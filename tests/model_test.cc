// The model test: seeded random histories of a user working on the offline
// folder and the server while brenvo-sync passes run (and, in process, the
// ticks of a watching sync that ask the watch which pass they need), are killed, and meet
// full disks, missing permissions, vanishing files, a thrown-away offline
// folder, an unmounted drive and a second engine; after each history the
// trees must hold every version the user kept, agree, be clean, and stay
// still under one more pass.
//
//   model_test [--histories N] [--seed S] [--replay HISTORY_SEED] [--jobs N]
//              [--dir DIR] [--no-root] [--no-preload] [--verbose] [--keep-going]
//              [--fold | --two]
//
// --fold serves the offline folder through brenvo-fuse-drive --fold, which
// takes names that differ only in case or Unicode form for one, as a Mac's
// folder does; it needs root and /dev/fuse.
// --two has two computers, each with an offline folder and a state file of
// its own, sync one server folder: their users act on the same paths, and
// their passes meet on the server, together, slowed, stopped in the middle
// of a copy, killed. As root with /dev/fuse, some reach the server through
// brenvo-fuse-drive as a far drive.
// BRENVO_MODEL_HISTORIES and BRENVO_MODEL_SEED set the first two as well.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/model_history.h"
#ifndef BRENVO_MODEL_NO_FOLD
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace {

using brenvo::model::Figures;
using brenvo::model::hex;
using brenvo::model::History;
using brenvo::model::Options;

#ifdef BRENVO_MODEL_SANITIZED
// Sanitized programs run several times slower; the plain build covers the many.
constexpr uint64_t kDefaultHistories = 12;
constexpr uint64_t kDefaultTwoHistories = 8;
#else
constexpr uint64_t kDefaultHistories = 300;
// A two-computer history runs about twice the passes of one computer's.
constexpr uint64_t kDefaultTwoHistories = 60;
#endif
constexpr uint64_t kDefaultSeed = 0x5eed2024;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t parse_number(const char* text) { return std::strtoull(text, nullptr, 0); }

int usage() {
  std::fprintf(stderr,
               "usage: model_test [--histories N] [--seed S] [--replay HISTORY_SEED] [--jobs N]\n"
               "                  [--dir DIR] [--no-root] [--no-preload] [--verbose] "
               "[--keep-going] [--fold | --two]\n");
  return 64;
}

/// As root, the test's mounts live in a mount namespace of its own, so that
/// none of them outlives it however it ends.
bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint64_t> histories;
  uint64_t seed = kDefaultSeed;
  if (const char* env = std::getenv("BRENVO_MODEL_HISTORIES")) histories = parse_number(env);
  if (const char* env = std::getenv("BRENVO_MODEL_SEED")) seed = parse_number(env);
  std::vector<uint64_t> replay;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  bool root = ::geteuid() == 0, preload = true, keep_going = false;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool more = i + 1 < argc;
    if (arg == "--histories" && more)
      histories = parse_number(argv[++i]);
    else if (arg == "--seed" && more)
      seed = parse_number(argv[++i]);
    else if (arg == "--replay" && more)
      replay.push_back(parse_number(argv[++i]));
    else if (arg == "--jobs" && more)
      jobs = static_cast<unsigned>(std::max<uint64_t>(1, parse_number(argv[++i])));
    else if (arg == "--dir" && more)
      dir = argv[++i];
    else if (arg == "--no-root")
      root = false;
    else if (arg == "--no-preload")
      preload = false;
    else if (arg == "--verbose")
      options.verbose = true;
    else if (arg == "--keep-going")
      keep_going = true;
    else if (arg == "--fold")
      options.fold = true;
    else if (arg == "--two")
      options.two = true;
    else
      return usage();
  }
  if (options.fold && options.two) return usage();

#ifdef BRENVO_MODEL_NO_FOLD
  const bool can_fold = false;
#else
  const bool can_fold = root && brenvo::stand_in::can_mount_fuse();
#endif
  if (options.fold && !can_fold) {
    std::printf("model test: a folding offline folder needs root and /dev/fuse; skipped\n");
    return 0;
  }
  options.far = options.two && can_fold;
  options.sync_path = BRENVO_SYNC_PATH;
  options.preload_path = preload ? BRENVO_PRELOAD_PATH : "";
  options.work_dir = dir + "/brenvo-model-" + std::to_string(::getpid());
  brenvo::model::make_dirs(options.work_dir);
  if (root && !private_mounts()) {
    std::printf("model test: no mount namespace (%s); mounts and unmounts are skipped\n",
                std::strerror(errno));
    root = false;
  }
  if (root) {
    options.store_dir = options.work_dir + "/store";
    brenvo::model::make_dirs(options.store_dir);
    options.fast_dir = options.work_dir + "/fast";
    brenvo::model::make_dirs(options.fast_dir);
    if (::mount("tmpfs", options.store_dir.c_str(), "tmpfs", 0, "size=1g") != 0 ||
        ::mount("tmpfs", options.fast_dir.c_str(), "tmpfs", 0, "size=1g") != 0) {
      std::printf("model test: cannot mount a tmpfs (%s); root-only faults are skipped\n",
                  std::strerror(errno));
      root = false;
      options.store_dir.clear();
      options.fast_dir.clear();
    }
  } else {
    std::printf("model test: not root; mounts, unmounts and root permission faults are skipped\n");
  }
  options.root_faults = root;

  std::vector<uint64_t> seeds = replay;
  if (seeds.empty())
    for (uint64_t i = 0;
         i < histories.value_or(options.two ? kDefaultTwoHistories : kDefaultHistories); ++i)
      seeds.push_back(mix(seed ^ mix(i)));
  std::printf("model test: seed %s, %zu histories, %u jobs%s%s\n", hex(seed).c_str(), seeds.size(),
              jobs, options.preload_path.empty() ? ", no preloaded library" : "",
              options.two
                  ? (options.far ? ", two computers, some over the far drive" : ", two computers")
                  : "");
  std::fflush(stdout);

  Figures total;
  std::mutex mutex;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> failed;
  auto worker = [&] {
    for (;;) {
      size_t index = next.fetch_add(1);
      if (index >= seeds.size() || stop.load()) return;
      History history(options, seeds[index]);
      bool ok = history.run();
      std::lock_guard<std::mutex> lock(mutex);
      total.add(history.figures());
      if (!ok) {
        std::fprintf(stderr, "%s\n", history.report().c_str());
        std::fprintf(stderr, "history %zu failed; reproduce it with: model_test --replay %s\n",
                     index, hex(seeds[index]).c_str());
        failed.push_back(hex(seeds[index]));
        if (!keep_going) stop = true;
      }
      if (options.verbose || (index + 1) % 100 == 0)
        std::fprintf(stderr, "model test: %llu histories done\n",
                     static_cast<unsigned long long>(total.histories));
    }
  };
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  if (!options.store_dir.empty()) ::umount2(options.store_dir.c_str(), MNT_DETACH);
  if (!options.fast_dir.empty()) ::umount2(options.fast_dir.c_str(), MNT_DETACH);
  brenvo::model::remove_tree(options.work_dir);

  auto listed = [](const std::map<std::string, uint64_t>& counts) {
    std::string text;
    for (const auto& [kind, n] : counts)
      text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    return text;
  };
  std::string faults = listed(total.faults);
  std::printf(
      "model test figures:\n"
      "  histories          %llu (%llu failed)\n"
      "  passes             %llu\n"
      "  crashes injected   %llu\n"
      "  faults injected    %llu (%s)\n"
      "  concurrent edits   %llu\n"
      "  conflicts          %llu\n"
      "  versions checked   %llu\n"
      "  versions lost      %llu\n",
      static_cast<unsigned long long>(total.histories),
      static_cast<unsigned long long>(total.failed_histories),
      static_cast<unsigned long long>(total.passes), static_cast<unsigned long long>(total.crashes),
      static_cast<unsigned long long>(total.fault_total()), faults.c_str(),
      static_cast<unsigned long long>(total.concurrent_edits),
      static_cast<unsigned long long>(total.conflicts),
      static_cast<unsigned long long>(total.versions_checked),
      static_cast<unsigned long long>(total.versions_lost));
  if (options.two) std::printf("  two computers      %s\n", listed(total.two).c_str());
  if (!total.watched.empty())
    std::printf("  watched ticks      %s\n", listed(total.watched).c_str());
  for (const std::string& s : failed) std::printf("  failed history: --replay %s\n", s.c_str());
  return failed.empty() ? 0 : 1;
}
