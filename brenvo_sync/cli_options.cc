// brenvo-sync's command line, read from a table of its options.
#include "brenvo_sync/cli_options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "brenvo_base/paths.h"
#include "brenvo_sync/byte_size.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/kept_folders.h"

namespace brenvo::cli {

namespace {

// Nothing but the assertion below ties this text to kOptionRules, so an option that is added,
// renamed or given another default has to be changed here by hand too. parse prints it for --help
// and then adds the folder of the state files, which is only known at run time.
constexpr char kUsage[] =
    "usage: brenvo-sync [options] REMOTE_DIR OFFLINE_DIR\n"
    "       brenvo-sync --list-trash [--json] REMOTE_DIR\n"
    "       brenvo-sync --restore REMOTE_DIR PATH...\n"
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
    "                          none when nothing did. Full passes, which alone find\n"
    "                          a file edited in place on the server, come a minute\n"
    "                          apart, or 200 times as long as the last one that\n"
    "                          copied nothing took, when that is longer\n"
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
    "  --list-trash            list the files in the server trash, newest first: when\n"
    "                          each went there, its size, its path as it was and its\n"
    "                          place in the trash; with --json one object a line\n"
    "  --restore               put each PATH back from the server trash: the place\n"
    "                          that --list-trash names, or a path as it was for its\n"
    "                          newest version; a file standing there stays, and the\n"
    "                          restored one goes beside it under a conflict copy's name\n"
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

// Returns the status so that a caller can refuse in one statement: in parse and check_places the
// int becomes an optional with a value, which ends the program. take_option drops it and returns
// false instead.
int usage_error(const std::string& message) {
  std::cerr << "brenvo-sync: " << message << "\n"
            << "usage: brenvo-sync [options] REMOTE_DIR OFFLINE_DIR (see --help)\n";
  return kExitUsage;
}

/// A whole number of at least `minimum`, or no value.
std::optional<long long> parse_count(const char* text, long long minimum) {
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  // "30" passes; "30d" stops at the d, "" has no digits, and a number past the range of long long
  // sets errno, so all three give no value. With a minimum of 0, "-1" is read in full and then
  // refused.
  if (errno != 0 || end == text || *end != '\0' || value < minimum) return std::nullopt;
  return value;
}

/// One option of the command line: how its value is read, and the member of
/// Options it sets.
struct OptionRule {
  // kSet and kClear take no value on the command line and the other kinds require one; parse
  // derives that from the kind. A new kind needs a case in take_option as well.
  enum Kind { kSet, kClear, kText, kList, kCount, kSize };
  const char* name;
  Kind kind;
  // Of the pointers flag, text, number and list, a row must fill the one that its kind names:
  // take_option goes through it without a test for null.
  bool Options::*flag = nullptr;         ///< kSet, kClear
  std::string Options::*text = nullptr;  ///< kText
  long long Options::*number = nullptr;  ///< kCount, kSize
  long long minimum = 0;                 ///< kCount
  // 0 means no short name. getopt_long never returns 0 here, since each long option has a value of
  // its own above 0, so such a row is not matched by accident. A letter given here must also stand
  // in the short option string in parse.
  char short_name = 0;
  bool Options::*given = nullptr;                     ///< set when the option is named at all
  std::vector<std::string> Options::*list = nullptr;  ///< kList: each value added
};

// Rows are filled by position, which is why nullptr and 0 stand in for the fields that a kind does
// not use; moving a field of OptionRule shifts every row. The order of the rows is free, as their
// numbers are worked out from it anew in parse.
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
    {"list-trash", OptionRule::kSet, &Options::list_trash},
    {"restore", OptionRule::kSet, &Options::restore},
};

/// Sets what `rule` names from `value`; false, with the usage error told,
/// when the value does not do.
bool take_option(const OptionRule& rule, const char* value, Options& options) {
  // --max-delete 50 leaves the same number as the default does, and only this flag tells the two
  // apart. It is set before the value is read, which does no harm because a bad value ends parse.
  if (rule.given != nullptr) options.*rule.given = true;
  std::optional<long long> number;
  switch (rule.kind) {
    case OptionRule::kSet:
    case OptionRule::kClear:
      // True for kSet and false for kClear, so --no-require-mount turns off a member that starts
      // out true. `value` is null for these two kinds and must not be read here.
      options.*rule.flag = rule.kind == OptionRule::kSet;
      return true;
    case OptionRule::kText:
      // When the option is repeated, the last value wins; a kList option adds to the earlier ones
      // instead.
      options.*rule.text = value;
      return true;
    case OptionRule::kList:
      (options.*rule.list).emplace_back(value);
      return true;
    case OptionRule::kSize:
      // The rule's minimum plays no part for sizes: whatever parse_byte_size accepts is taken.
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
  // Only the two numeric kinds get here. A value that could not be read leaves the member as it
  // was, and the false below makes parse return kExitUsage.
  if (number) options.*rule.number = *number;
  return number.has_value();
}

// stat follows links, so a link whose target is gone counts as missing. So does a path that stat
// cannot reach for some other reason, such as a folder that may not be searched.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Builds getopt's table from kOptionRules, lets take_option store each option, and only then
// checks how the options go together and takes the operands, so the order of the options does not
// matter to those checks. No value means go on; --help and --version give 0, bad usage 64. Whether
// the folders exist is left to check_places.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // Each rule is known to getopt by its index past the short names.
  constexpr int kRuleBase = 1000, kVersion = 999;
  std::vector<option> longs;
  for (const OptionRule& rule : kOptionRules) {
    // The row's place in the table plus 1000: state is 1000, cache-limit 1001, verbose 1010. That
    // keeps the numbers clear of the characters that getopt returns, such as 'v', 'h' and '?', and
    // of kVersion.
    const int value = static_cast<int>(&rule - kOptionRules) + kRuleBase;
    const bool takes_value = rule.kind != OptionRule::kSet && rule.kind != OptionRule::kClear;
    // The null third field makes getopt_long return `value` rather than store it somewhere.
    longs.push_back({rule.name, takes_value ? required_argument : no_argument, nullptr, value});
  }
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({"version", no_argument, nullptr, kVersion});
  // getopt_long is not told the length of the array; this zero entry ends it and must stay last.
  longs.push_back({nullptr, 0, nullptr, 0});
  // A row answers to its letter and to its number alike, so -v ('v') and --verbose (1010) end in
  // the same rule. Null leaves --help, --version and errors to the loop below.
  auto rule_of = [](int opt) -> const OptionRule* {
    for (const OptionRule& rule : kOptionRules)
      if (opt == rule.short_name || opt == static_cast<int>(&rule - kOptionRules) + kRuleBase)
        return &rule;
    return nullptr;
  };
  // Silences getopt's own messages, so that a bad option is told once, by usage_error.
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, "vh", longs.data(), nullptr)) != -1;) {
    if (const OptionRule* rule = rule_of(opt)) {
      // take_option has already printed the reason, so only the status is left to return.
      if (!take_option(*rule, optarg, options)) return kExitUsage;
      continue;
    }
    // Options are handled as they come: --help ends the program before a later mistake is seen,
    // while a bad option in front of it is reported first.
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
  // The bounds themselves are still accepted: 1000000 days pass and 1000001 are refused.
  if (options.recent_days > 1'000'000 || options.settle_seconds > 1'000'000'000 ||
      options.max_delete > 1'000'000'000)
    return usage_error("--recent-days, --settle-seconds or --max-delete is too large");
  if (options.list_trash && options.restore)
    return usage_error("--list-trash and --restore exclude each other");
  // The two trash commands take other operands than a sync, so they are settled before the count
  // of two is demanded. They return with offline_dir still empty, which check_places is not made
  // for.
  if (options.list_trash) {
    // optind now stands at the first operand, so the difference is the number of operands left.
    if (argc - optind != 1) return usage_error("--list-trash expects REMOTE_DIR alone");
    options.remote_dir = argv[optind];
    return std::nullopt;
  }
  if (options.restore) {
    if (argc - optind < 2) return usage_error("--restore expects REMOTE_DIR and at least one PATH");
    options.remote_dir = argv[optind];
    // Everything after REMOTE_DIR is a path: for "R a b" the list becomes a and b, in that order.
    options.restore_paths.assign(argv + optind + 1, argv + argc);
    return std::nullopt;
  }
  // --pending and --summary pass through here too, so they need both folders like a sync.
  if (argc - optind != 2) return usage_error("expected REMOTE_DIR and OFFLINE_DIR");
  if (options.pending && options.summary)
    return usage_error("--pending and --summary exclude each other");
  // 0 means that --watch was not given; the table demands at least 1, so nobody can type it.
  if (options.quick && options.watch_seconds != 0)
    return usage_error("--quick and --watch exclude each other: --watch makes quick passes itself");
  options.remote_dir = argv[optind];
  options.offline_dir = argv[optind + 1];
  return std::nullopt;
}

// Besides checking, it completes the options: keep_offline becomes relative and state_file is
// filled in when empty. It therefore has to run after parse and before either member is used.
std::optional<int> check_places(Options& options) {
  auto refuse = [](const std::string& message) {
    std::cerr << "brenvo-sync: " << message << "\n";
    return kExitError;
  };
  if (!brenvo::is_directory(options.remote_dir))
    return refuse("REMOTE_DIR is not a directory: " + options.remote_dir);
  // A missing OFFLINE_DIR passes, as the help promises to create it; only something else standing
  // in its place is refused.
  if (exists(options.offline_dir) && !brenvo::is_directory(options.offline_dir))
    return refuse("OFFLINE_DIR is not a directory: " + options.offline_dir);
  try {
    brenvo::check_folders_apart(options.remote_dir, options.offline_dir);
  } catch (const std::exception& error) {
    // check_folders_apart objects by throwing, and its text becomes the message.
    return refuse(error.what());
  }
  for (std::string& folder : options.keep_offline) {
    // Unlike the refusals around it, which return 2, a folder that fits neither place counts as
    // bad usage and returns 64.
    std::optional<std::string> rel =
        brenvo::kept_folder_rel(folder, options.offline_dir, options.remote_dir);
    if (!rel)
      return usage_error(
          "--keep-offline needs a folder relative to both folders, or inside "
          "one of them, not '" +
          folder + "'");
    // `folder` is a reference, so this replaces the text as typed in options.keep_offline itself.
    folder = *rel;
  }
  // The checks further down concern a file that the user named, so the pair's own file returns
  // before them.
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

}  // namespace brenvo::cli
