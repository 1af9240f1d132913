// brenvo-sync: the sync engine without the window, for scripts and benchmarks.
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvo_base/paths.h"
#include "brenvo_base/text.h"
#include "brenvo_sync/byte_size.h"
#include "brenvo_sync/drive_watch.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/kept_folders.h"
#include "brenvo_sync/quick_pass.h"
#include "brenvo_sync/sync_engine.h"

namespace {

constexpr int kExitFailedPaths = 1;
constexpr int kExitError = 2;
constexpr int kExitUsage = 64;

constexpr char kUsage[] =
    "usage: brenvo-sync [options] REMOTE_DIR OFFLINE_DIR\n"
    "Two-way sync between a server folder and an offline folder.\n"
    "  --state FILE            state file, in a folder that exists (default: see below)\n"
    "  --cache-limit SIZE      most bytes kept offline: a whole number with an optional\n"
    "                          unit K, M, G or T, also written KB or KiB; every step is\n"
    "                          1024 (default 10G)\n"
    "  --recent-days DAYS      how recent a file must be to be kept offline (default 30)\n"
    "  --settle-seconds SECS   skip files modified this recently (default 2)\n"
    "  --no-require-mount      sync even when REMOTE_DIR is not a mount point\n"
    "  --keep-offline PATH     keep the files below this folder offline whatever their\n"
    "                          last use, first within --cache-limit and past it if need\n"
    "                          be; PATH is relative to both folders, or inside one of\n"
    "                          them; repeatable\n"
    "  --max-delete N          carry out up to N deletions on each side in one pass;\n"
    "                          more are held until allowed (default 50, and without\n"
    "                          this option also more than half of the synced files\n"
    "                          once they are more than 5)\n"
    "  --pending               print the number of offline changes waiting for upload, and exit\n"
    "  --summary               print the offline folder's file count and total bytes, and exit\n"
    "  --watch SECS            repeat the pass every SECS seconds until interrupted;\n"
    "                          a pass that changed nothing prints nothing unless -v.\n"
    "                          A tick runs a quick pass when the offline folder\n"
    "                          changed, a full one when a server folder did, and\n"
    "                          none when nothing did; full passes come at least\n"
    "                          every minute, or ten times as long as one takes\n"
    "  --quick                 one quick pass: carry the changes made offline to the\n"
    "                          server, reading the server only where they are, not\n"
    "                          listing its tree; the rest waits for a full pass\n"
    "  --dry-run               list and plan as a pass does, print each planned action\n"
    "                          as -v would, and change nothing, the state file included;\n"
    "                          the last line reads 'N changes, F failed, C conflicts planned'\n"
    "  --json                  print one JSON object per pass on one line instead of the\n"
    "                          text: counts, actions, failed paths, conflicts and\n"
    "                          held deletions, and whether the pass was quick\n"
    "  --progress              while a pass copies for more than a second, show how far\n"
    "                          it has come on one line of standard error, when that is\n"
    "                          a terminal\n"
    "  -v, --verbose           print each action as it happens\n"
    "  -h, --help              show this help\n"
    "  --version               print the version and exit\n"
    "REMOTE_DIR must exist; OFFLINE_DIR is created when missing, except by --dry-run.\n"
    "Exit status: 0 synced, 1 some files failed or deletions were held, 2 refused or\n"
    "failed, 64 bad usage.\n"
    "Ctrl-C or SIGTERM stops at the next file with the work done saved (exit 130 or 143);\n"
    "a second one ends at once. Under --watch, Ctrl-Z (SIGTSTP) likewise stops the pass\n"
    "at the next file and then suspends; fg (SIGCONT) goes on watching.\n";

static_assert(brenvo::MAX_DELETE == 50 && brenvo::SHARE_DELETE_FLOOR == 5,
              "the help names the defaults of --max-delete");

/// Where the command keeps the state of each pair of folders.
std::string pair_state_dir() { return brenvo::join(brenvo::STATE_DIR, "brenvo-sync"); }

/// Set by the first SIGINT or SIGTERM: the pass under way ends early and
/// saves what it has done, and the program then ends.
std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

/// The engine's stop flag: set by a stop signal, and under --watch by a
/// suspension (SIGTSTP), after which the watch goes on.
std::atomic<bool> g_cut{false};
/// Set by SIGTSTP under --watch: the pass under way ends early with its
/// work saved, and then the program stops itself as the terminal asked.
volatile std::sig_atomic_t g_suspend = 0;

void on_signal(int signal_number) {
  if (g_stop.load()) {
    // A second request means now: end as the signal would without us.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  g_signal = signal_number;
  g_stop.store(true);
  g_cut.store(true);
}

void on_suspend(int) {
  if (g_suspend != 0) {
    // A second Ctrl-Z means now, as a first one would without us.
    ::raise(SIGSTOP);
    return;
  }
  g_suspend = 1;
  g_cut.store(true);
}

/// Under --watch, Ctrl-Z (SIGTSTP) suspends between two files rather than
/// in the middle of one: a pass frozen for hours would then go on from a
/// plan made before them, holding the state's lock all the while.
void catch_suspend() {
  struct sigaction action {};
  action.sa_handler = on_suspend;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &action, nullptr);
}

/// Stops the program as SIGTSTP would have, with the pass's work saved;
/// returns once it is continued (fg, SIGCONT).
void suspend_now() {
  std::cerr << "brenvo-sync: suspended; the work done is saved, and watching goes on when "
               "continued\n";
  std::cerr.flush();
  std::cout.flush();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t tstp, before;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, &before);
  ::raise(SIGTSTP);  // stops here until continued
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  g_suspend = 0;
  if (!g_stop.load()) g_cut.store(false);
  catch_suspend();
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

/// The shell's exit status for a program ended by `signal_number`.
int signal_status(int signal_number) { return 128 + signal_number; }

/// Waits `seconds`, or less when a stop signal comes.
void wait_unless_stopped(long long seconds) {
  // The stop signals stay blocked but inside pselect, which unblocks them
  // and waits in one step: one that comes just before the wait ends it too.
  sigset_t stop_signals, unblocked;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
  constexpr long long kNs = 1'000'000'000;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = (now.tv_sec + seconds) * kNs + now.tv_nsec;
  while (!g_stop.load() && g_suspend == 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = end - (now.tv_sec * kNs + now.tv_nsec);
    if (left <= 0) break;
    timespec pause{static_cast<time_t>(left / kNs), static_cast<long>(left % kNs)};
    ::pselect(0, nullptr, nullptr, nullptr, &pause, &unblocked);
  }
  ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

int usage_error(const std::string& message) {
  std::cerr << "brenvo-sync: " << message << "\n"
            << "usage: brenvo-sync [options] REMOTE_DIR OFFLINE_DIR (see --help)\n";
  return kExitUsage;
}

/// A whole number of at least `minimum`, or no value.
std::optional<long long> parse_count(const char* text, long long minimum) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < minimum) return std::nullopt;
  return value;
}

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
  std::vector<std::string> keep_offline;  ///< as given; relative to both folders once checked
  std::string remote_dir;
  std::string offline_dir;
};

/// One option of the command line: how its value is read, and the member of
/// Options it sets.
struct OptionRule {
  enum Kind { kSet, kClear, kText, kList, kCount, kSize };
  const char* name;
  Kind kind;
  bool Options::*flag = nullptr;         ///< kSet, kClear
  std::string Options::*text = nullptr;  ///< kText
  long long Options::*number = nullptr;  ///< kCount, kSize
  long long minimum = 0;                 ///< kCount
  char short_name = 0;
  bool Options::*given = nullptr;  ///< set when the option is named at all
  std::vector<std::string> Options::*list = nullptr;  ///< kList: each value added
};

const OptionRule kOptionRules[] = {
    {"state", OptionRule::kText, nullptr, &Options::state_file},
    {"cache-limit", OptionRule::kSize, nullptr, nullptr, &Options::cache_limit},
    {"recent-days", OptionRule::kCount, nullptr, nullptr, &Options::recent_days, 0},
    {"settle-seconds", OptionRule::kCount, nullptr, nullptr, &Options::settle_seconds, 0},
    {"no-require-mount", OptionRule::kClear, &Options::require_mount},
    {"max-delete", OptionRule::kCount, nullptr, nullptr, &Options::max_delete, 0, 0,
     &Options::max_delete_given},
    {"keep-offline", OptionRule::kList, nullptr, nullptr, nullptr, 0, 0, nullptr,
     &Options::keep_offline},
    {"pending", OptionRule::kSet, &Options::pending},
    {"summary", OptionRule::kSet, &Options::summary},
    {"watch", OptionRule::kCount, nullptr, nullptr, &Options::watch_seconds, 1},
    {"verbose", OptionRule::kSet, &Options::verbose, nullptr, nullptr, 0, 'v'},
    {"dry-run", OptionRule::kSet, &Options::dry_run},
    {"json", OptionRule::kSet, &Options::json},
    {"quick", OptionRule::kSet, &Options::quick},
    {"progress", OptionRule::kSet, &Options::progress},
};

/// Sets what `rule` names from `value`; false, with the usage error told,
/// when the value does not do.
bool take_option(const OptionRule& rule, const char* value, Options& options) {
  if (rule.given != nullptr) options.*rule.given = true;
  std::optional<long long> number;
  switch (rule.kind) {
    case OptionRule::kSet:
    case OptionRule::kClear:
      options.*rule.flag = rule.kind == OptionRule::kSet;
      return true;
    case OptionRule::kText:
      options.*rule.text = value;
      return true;
    case OptionRule::kList:
      (options.*rule.list).emplace_back(value);
      return true;
    case OptionRule::kSize:
      number = brenvo::parse_byte_size(value);
      if (!number)
        usage_error(std::string("--") + rule.name + " needs a size such as 10G or 500MiB, not '" +
                    value + "'");
      break;
    case OptionRule::kCount:
      number = parse_count(value, rule.minimum);
      if (!number)
        usage_error(std::string("--") + rule.name + " needs a whole number of at least " +
                    std::to_string(rule.minimum) + ", not '" + value + "'");
      break;
  }
  if (number) options.*rule.number = *number;
  return number.has_value();
}

/// Parses the command line; returns an exit status when the program should end.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // Each rule is known to getopt by its index past the short names.
  constexpr int kRuleBase = 1000, kVersion = 999;
  std::vector<option> longs;
  for (const OptionRule& rule : kOptionRules) {
    const int value = static_cast<int>(&rule - kOptionRules) + kRuleBase;
    const bool takes_value = rule.kind != OptionRule::kSet && rule.kind != OptionRule::kClear;
    longs.push_back({rule.name, takes_value ? required_argument : no_argument, nullptr, value});
  }
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({"version", no_argument, nullptr, kVersion});
  longs.push_back({nullptr, 0, nullptr, 0});
  auto rule_of = [](int opt) -> const OptionRule* {
    for (const OptionRule& rule : kOptionRules)
      if (opt == rule.short_name || opt == static_cast<int>(&rule - kOptionRules) + kRuleBase)
        return &rule;
    return nullptr;
  };
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, "vh", longs.data(), nullptr)) != -1;) {
    if (const OptionRule* rule = rule_of(opt)) {
      if (!take_option(*rule, optarg, options)) return kExitUsage;
      continue;
    }
    if (opt == 'h') {
      std::cout << kUsage
                << "Without --state, each pair of folders keeps a state file of its own in\n"
                << pair_state_dir() << "/, never the application's state file.\n";
      return 0;
    }
    if (opt == kVersion) {
      std::cout << "brenvo-sync " BRENVO_VERSION "\n";
      return 0;
    }
    return usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
  }
  if (options.recent_days > 1'000'000 || options.settle_seconds > 1'000'000'000 ||
      options.max_delete > 1'000'000'000)
    return usage_error("--recent-days, --settle-seconds or --max-delete is too large");
  if (argc - optind != 2) return usage_error("expected REMOTE_DIR and OFFLINE_DIR");
  if (options.pending && options.summary)
    return usage_error("--pending and --summary exclude each other");
  if (options.quick && options.watch_seconds != 0)
    return usage_error("--quick and --watch exclude each other: --watch makes quick passes itself");
  options.remote_dir = argv[optind];
  options.offline_dir = argv[optind + 1];
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

/// Checks the folders and the state file before the engine touches
/// anything; returns the exit status when the command must end.
std::optional<int> check_places(Options& options) {
  auto refuse = [](const std::string& message) {
    std::cerr << "brenvo-sync: " << message << "\n";
    return kExitError;
  };
  if (!brenvo::is_directory(options.remote_dir))
    return refuse("REMOTE_DIR is not a directory: " + options.remote_dir);
  if (exists(options.offline_dir) && !brenvo::is_directory(options.offline_dir))
    return refuse("OFFLINE_DIR is not a directory: " + options.offline_dir);
  try {
    brenvo::check_folders_apart(options.remote_dir, options.offline_dir);
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
  for (std::string& folder : options.keep_offline) {
    std::optional<std::string> rel =
        brenvo::kept_folder_rel(folder, options.offline_dir, options.remote_dir);
    if (!rel)
      return usage_error(
          "--keep-offline needs a folder relative to both folders, or inside "
          "one of them, not '" +
          folder + "'");
    folder = *rel;
  }
  if (options.state_file.empty()) {
    options.state_file =
        brenvo::pair_state_file(brenvo::STATE_DIR, options.remote_dir, options.offline_dir);
    return std::nullopt;
  }
  if (brenvo::is_directory(options.state_file))
    return refuse("--state names a directory: " + options.state_file);
  // A mistyped folder must not be made, least of all below "/".
  if (!brenvo::is_directory(brenvo::parent_of(options.state_file)))
    return refuse("--state names a file in a folder that does not exist: " + options.state_file);
  return std::nullopt;
}

std::string files(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

/// Says which deletions the pass held and how to let them through.
void print_held(const brenvo::PassReport& report) {
  int offline = report.held_on("offline"), server = report.held_on("server");
  if (offline + server == 0) return;
  if (offline != 0)
    std::cerr << "brenvo-sync: held: " << files(offline)
              << " deleted offline would be moved to the server trash\n";
  if (server != 0)
    std::cerr << "brenvo-sync: held: " << files(server)
              << " deleted on the server would be removed from the offline folder\n";
  std::cerr << "brenvo-sync: to carry them out, run again with --max-delete "
            << std::max(offline, server) << "; until then both copies stay\n";
}

/// What the callbacks of one pass heard, for --json.
struct Heard {
  std::vector<std::pair<std::string, std::string>> actions;    ///< word, path
  std::vector<std::pair<std::string, std::string>> conflicts;  ///< path, its copy
};

/// One pass as one line of JSON. File names are bytes: one that is not
/// valid UTF-8 is written with U+FFFD for each bad byte, so that every JSON
/// reader takes the line.
std::string pass_json(const brenvo::SyncEngine& engine, const brenvo::PassReport& report,
                      const Heard& heard) {
  using json = nlohmann::ordered_json;
  json actions = json::array(), failed = json::array(), conflicts = json::array(),
       held = json::array();
  for (const brenvo::HeldDeletion& deletion : report.held_deletions)
    held.push_back({{"path", deletion.rel}, {"side", deletion.side}});
  for (const auto& [word, path] : heard.actions)
    actions.push_back({{"action", word}, {"path", path}});
  for (const brenvo::PathFailure& failure : report.failures)
    failed.push_back({{"path", failure.rel},
                      {"message", failure.description},
                      {"call", failure.operation},
                      {"side", failure.side},
                      {"file", failure.where},
                      {"changed", failure.changed}});
  if (engine.dry_run) {
    // No copy is made, so none has a name yet.
    for (const auto& [word, path] : heard.actions)
      if (word == "conflict") conflicts.push_back({{"path", path}, {"copy", nullptr}});
  } else {
    for (const auto& [path, copy] : heard.conflicts)
      conflicts.push_back({{"path", path}, {"copy", copy}});
  }
  json object = {{"dry_run", engine.dry_run},
                 {"quick", report.quick},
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
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

/// The --progress line: one line of standard error, drawn again in place
/// with a carriage return, on a terminal only; a pipe or a file gets none of
/// it, so that logs stay clean. Standard error rather than standard output,
/// which carries what scripts read (the actions, the count line, the JSON).
/// Any other line is written with the progress line taken away first, so
/// that the two never share a row. The pass reports from the thread that
/// copies while actions may be told from another: all of it under one lock.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted) : on_(wanted && ::isatty(STDERR_FILENO) == 1) {}

  bool on() const { return on_; }

  /// Shows `text` in place of the line shown before.
  void show(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text == text_ && width_ != 0) return;  // the same again is no news
    text_ = text;
    draw();
  }

  /// Runs `print` with the line taken away, and draws it again after.
  template <class Print>
  void around(Print print) {
    if (!on_) {
      print();
      return;
    }
    std::lock_guard lock(mutex_);
    erase();
    print();
    std::cout.flush();
    draw();
  }

  /// Takes the line away for good, at the end of a pass.
  void end() {
    std::lock_guard lock(mutex_);
    erase();
    text_.clear();
  }

 private:
  /// The terminal's width in columns, or 0 when unknown.
  static size_t columns() {
    struct winsize size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }

  void draw() {
    if (!on_ || text_.empty()) return;
    // A line wider than the terminal wraps, and the carriage return would
    // then go back to the start of its last row only.
    size_t room = columns();
    std::string shown;
    size_t width = 0;
    char32_t cp;
    for (size_t i = 0, n; i < text_.size() && (room == 0 || width + 1 < room); i += n, ++width) {
      n = std::max<size_t>(brenvo::utf8_sequence(text_, i, cp), 1);
      shown.append(text_, i, n);
    }
    std::string line = "\r" + shown;
    if (width < width_) line.append(width_ - width, ' ');
    write_all(line);
    width_ = width;
  }

  void erase() {
    if (!on_ || width_ == 0) return;
    write_all("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

  static void write_all(const std::string& bytes) {
    std::cerr.flush();
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a progress line is not worth failing for
      done += static_cast<size_t>(n);
    }
  }

  const bool on_;
  std::mutex mutex_;
  std::string text_;
  size_t width_ = 0;  ///< the columns that the line takes on the terminal now
};

/// Runs one pass and reports it; returns the exit status of the pass. With
/// `quiet_when_idle`, a pass that changed, failed and conflicted nothing
/// prints nothing, so that a watch shows only the passes that did something.
/// With `heard`, the pass is reported as one JSON line. A `quick` pass
/// looks only at the offline changes (SyncEngine::quick_sync). `ran_to_end`,
/// when given, tells whether the pass returned its report unstopped.
int run_pass(brenvo::SyncEngine& engine, bool verbose, bool quiet_when_idle, ProgressLine& progress,
             Heard* heard, bool quick, bool* ran_to_end = nullptr) {
  if (ran_to_end != nullptr) *ran_to_end = false;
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
  else if (ran_to_end != nullptr && !g_cut.load())
    *ran_to_end = true;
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

/// The program but for its exit status after a stop signal.
int run(int argc, char** argv) {
  catch_stop_signals();
  Options options;
  if (std::optional<int> status = parse(argc, argv, options)) return *status;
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
                               .dry_run = options.dry_run});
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
        brenvo::DriveWatch watch(options.remote_dir);
        // A tick in which nothing changed runs no pass and prints nothing.
        brenvo::NextPass next = engine.next_pass(schedule.full_due(timing.started));
        timing.full = next == brenvo::NextPass::kFull;
        if (next != brenvo::NextPass::kNone)
          status = run_pass(engine, verbose, !options.verbose, progress, json, !timing.full,
                            &timing.ran_to_end);
        timing.drive_stalled = watch.stalled();
      }
      timing.ended = brenvo::PassTiming::Clock::now();
      schedule.pass_done(timing);
      if (g_suspend == 0) wait_unless_stopped(options.watch_seconds);
      if (g_stop.load()) return status;
      // Suspended during the pass or the wait: the next pass starts at once
      // when continued, and is full, as after any pass that was cut short.
      if (g_suspend != 0) suspend_now();
    }
  } catch (const std::exception& error) {
    std::cerr << "brenvo-sync: " << error.what() << "\n";
    return kExitError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  return g_stop.load() ? signal_status(g_signal) : status;
}
