// Passes of brenvo-sync run by a history: plain ones, ones that the user's
// edits, crashes and an unmount meet at chosen moments, and ones with faults.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_engine.h"
#include "tests/model/model_history.h"
#include "tests/permissions_apply.h"

namespace brenvo::model {
namespace {

// Appends the test's sanitizer options to whatever the caller's environment already holds under
// `name`. With "a=1" set and "b=2" as `extra` the result is "a=1:b=2"; unset or empty, it is just
// "b=2". The test's options come last because a sanitizer lets a later setting of the same option
// win.
std::string with_options(const char* name, const std::string& extra) {
  const char* current = std::getenv(name);
  return current != nullptr && *current != '\0' ? std::string(current) + ":" + extra : extra;
}

// Newlines at the end are skipped first, so "a\nb\n\n" gives "b"; an empty text, or one of
// newlines only, gives "". finish() looks for the count line this way.
std::string last_line(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = text.find_last_of('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Puts the mark before every line and leaves no newline at the end. A final newline in `text` adds
// no empty line: "a\n" gives one line, while "a\n\nb" gives three.
std::string indent(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "    | " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

}  // namespace

// Clears what the last pass left on the computer's control page: holds, slowing, a full disk, the
// operation count. It has to run before the pass is spawned and before the caller sets a hold or a
// fault, which it would wipe out.
void History::reset_control(Computer& computer) {
  ShimControl& c = control(computer);
  shared(c.state).store(kShimRunning);
  shared(c.pause_us).store(0);
  shared(c.ops).store(0);
  shared(c.hold_at).store(0);
  shared(c.released).store(0);
  shared(c.full_from).store(0);
  shared(c.locked).store(0);
  c.full_prefix[0] = '\0';
  c.hold_match[0] = '\0';
  c.hold_operation[0] = '\0';
  c.held_path[0] = '\0';
  // The old log is removed as well, since finish() prints whatever it finds there as the
  // operations of the pass that just ended.
  std::string log_path = computer.home + "/shim.log";
  std::snprintf(c.log_path, sizeof c.log_path, "%s", log_path.c_str());
  ::unlink(log_path.c_str());
}

// Builds the command for one pass and also tells the model, through pass_begins(), that this pass
// starts. So it is called once for each pass, right where the result is spawned. `settle` is a
// parameter because passes that meet a user's save need at least 1, whatever `settle_` says.
SpawnOptions History::engine_command(Computer& computer, bool preload, int settle,
                                     const std::string& tag) {
  pass_begins(computer);
  SpawnOptions command;
  command.argv = {options_.sync_path};
  // A drive that is a plain folder would be refused as not mounted; watched_ticks() sets
  // `require_mount` by the same flag.
  if (!computer.mounted) command.argv.push_back("--no-require-mount");
  if (quick_next_) command.argv.push_back("--quick");
  // The model expects every deletion carried out in its pass; holding many
  // deletions for the user's word has tests of its own.
  command.argv.insert(command.argv.end(), {"--max-delete", "1000000000"});
  for (const std::string& arg :
       {std::string("--state"), computer.state_file, std::string("--cache-limit"),
        std::to_string(computer.cache_limit), std::string("--recent-days"),
        std::to_string(computer.recent_days), std::string("--settle-seconds"),
        std::to_string(settle), std::string("-v"), computer.remote, computer.offline})
    command.argv.push_back(arg);
  command.env = {
      {"HOME", computer.home},
      // A preloaded library comes before the sanitizer's runtime; and
      // a sanitizer's report must not read as "some files failed".
      {"ASAN_OPTIONS", with_options("ASAN_OPTIONS", "verify_asan_link_order=0:exitcode=86")},
      {"UBSAN_OPTIONS", with_options("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1")}};
  if (preload) {
    command.env.emplace_back("LD_PRELOAD", options_.preload_path);
    command.env.emplace_back(kShimControlEnv, computer.control_path);
  } else {
    // The test's own environment may carry both variables, and a child would inherit them; a pass
    // without the library must not touch the control page.
    command.unset_env = {"LD_PRELOAD", kShimControlEnv};
  }
  // With root faults the test runs as root, whom file permissions do not stop, so the pass has to
  // give that power up for a permission fault to have an effect.
  command.drop_dac = options_.root_faults;
  // The tag keeps the output of a second engine apart from that of the pass it runs beside.
  command.out_path = computer.home + "/" + tag + ".out";
  command.err_path = computer.home + "/" + tag + ".err";
  return command;
}

// Waits for the pass, then gathers its status, output, operation count and count line into one
// result. It judges nothing: that is left to check_outcome(). The stop signal is not known here,
// so event_pass() fills it in afterwards.
History::PassResult History::finish(Computer& computer, const Child& child, int64_t started,
                                    bool killed) {
  PassResult result;
  // The index comes from the address, so `computer` must be an element of `computers_` itself, not
  // a copy.
  result.computer = static_cast<size_t>(&computer - computers_.data());
  result.status = wait_child(child, options_.pass_timeout_ms);
  result.elapsed_us = (monotonic_ns() - started) / 1000;
  result.killed = killed;
  // A pass that the test tried to kill may have exited just before the signal came. Then `killed`
  // is true but the status shows a normal exit, and the pass still counts as having run. A status
  // of -1 stands for a pass that outlasted the timeout.
  result.ran = result.status != -1 && !(killed && WIFSIGNALED(result.status));
  result.out = read_file(child.out_path).value_or("");
  result.err = read_file(child.err_path).value_or("");
  result.ops = shared(control(computer).ops).load();
  std::optional<std::string> operations = read_file(computer.home + "/shim.log");
  if (operations && !operations->empty())
    log("  operations" + (computer.name.empty() ? "" : " of " + computer.name) + ":\n" +
        indent(*operations));
  // Comes after the wait, when the pass can move nothing more, and before event_pass() carries out
  // the acts left over for the user.
  pass_ended();
  int changes, failed, conflicts;
  // A last line such as "3 changes, 0 failed, 1 conflicts" fills all three numbers. Any other last
  // line, or none, leaves `counted` false, which is a failure only for a pass that exits 0 or 1.
  if (std::sscanf(last_line(result.out).c_str(), "%d changes, %d failed, %d conflicts", &changes,
                  &failed, &conflicts) == 3) {
    result.counted = true;
    result.changes = changes;
    result.failed = failed;
    result.conflicts = conflicts;
  }
  return result;
}

// Judges a finished pass by its exit status, its count line and its standard error, and adds it to
// the figures. Exit 0 means that all went well, 1 that some files failed, and 2 that the pass gave
// up; anything else needs a signal from the test to explain it.
void History::check_outcome(const PassResult& result, const std::string& what_alone) {
  Computer& computer = computers_[result.computer];
  const std::string what = computer.label() + what_alone;
  figures_.passes++;
  std::string head = what + ": ";
  // -1 is no wait status, so it is sorted out before the W macros look at the value.
  if (result.status == -1) {
    fail(what + " did not end within " + std::to_string(options_.pass_timeout_ms) + " ms");
  } else if (WIFSIGNALED(result.status)) {
    // SIGKILL is excused only when the test sent it. Death by the stop signal is excused only when
    // no operation had been done; from the first operation on, the program must catch it and exit
    // with its own status.
    if (result.killed && WTERMSIG(result.status) == SIGKILL)
      head += "killed";
    else if (result.stop_signal != 0 && WTERMSIG(result.status) == result.stop_signal &&
             result.stop_ops == 0)
      head += "stopped before it began";  // before the program could catch the signal
    else
      fail(what + " ended by signal " + std::to_string(WTERMSIG(result.status)));
  } else {
    int code = WEXITSTATUS(result.status);
    head += "exit " + std::to_string(code);
    // A pass that ran to its end saved a state for the offline folder as it is.
    if (code == 0 || code == 1) computer.offline_reset = false;
    // Asked to stop, the program ends with the signal's status, unless it
    // had ended already.
    bool stop_status = result.stop_signal != 0 && code == 128 + result.stop_signal;
    // SIGINT is 2 and SIGTERM 15, so a stopped pass may exit with 130 or 143. The sanitizers' 86
    // and 87 fall through to the failure here.
    if (code != 0 && code != 1 && code != 2 && !stop_status)
      fail(what + " exited with status " + std::to_string(code));
    // Both codes claim that the pass ran to its end, so the count line must be there; the two
    // checks below then hold the code against the number of failed files.
    if ((code == 0 || code == 1) && !result.counted)
      fail(what + " printed no count line: " + last_line(result.out));
    if (code == 0 && result.counted && result.failed != 0)
      fail(what + " exited 0 although files failed");
    if (code == 1 && result.counted && result.failed == 0)
      fail(what + " exited 1 although no file failed");
  }
  // Searched whatever the exit status: the undefined behaviour sanitizer can print its report and
  // let the program go on to a normal exit.
  for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    if (result.err.find(marker) != std::string::npos) fail(what + " reported " + marker);
  if (result.counted) figures_.conflicts += static_cast<uint64_t>(result.conflicts);
  head += ", " + std::to_string(result.ops) + " operations, " + std::to_string(result.elapsed_us) +
          " us";
  log(head);
  if (!result.out.empty()) log(indent(result.out));
  if (!result.err.empty()) log(indent(result.err));
}

// One pass of the computer at hand that no event disturbs. Permission faults may be in force, and
// each call uses up one of the passes they last for.
History::PassResult History::plain_pass(bool preload, const std::string& what) {
  Computer& computer = here();
  reset_control(computer);
  int64_t started = monotonic_ns();
  Child child = spawn(engine_command(computer, preload, settle_, "pass"));
  PassResult result = finish(computer, child, started, false);
  check_outcome(result, what + (preload ? " (preloaded)" : ""));
  // A folder that cannot be read holds back only itself: below the roots,
  // no permission keeps a pass from syncing the rest.
  auto a_root = [&](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == server_) return true;
    for (const Computer& each : computers_)
      if (path == each.offline || path == each.remote) return true;
    return false;
  };
  // Worked out before the faults are lifted at the end of this method, while the list still shows
  // what the pass met.
  const bool root_faulted =
      std::any_of(permission_faults_.begin(), permission_faults_.end(),
                  [&](const PermissionFault& fault) { return a_root(fault.path); });
  if (!root_faulted && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 2 &&
      result.err.find("Permission denied") != std::string::npos)
    fail(what + " ended for a permission below the roots: " + last_line(result.err));
  // The count comes from the preloaded library, so only such a pass gives an estimate.
  // event_pass() and fault_pass() draw their operation numbers from it; it is kept at 1 or more.
  if (preload && result.ran) computer.est_ops = std::max<uint64_t>(result.ops, 1);
  lift_permission_faults(false);
  return result;
}

void History::watched_ticks() {
  // user_step() may put the other computer at hand, so the index is kept and restored before each
  // tick.
  const size_t ticking = at_;
  Computer& computer = here();
  log(options_.two ? "watched ticks of " + computer.name + " begin" : "watched ticks begin");
  // As a pass run as a child: file permissions apply to the engine and the
  // threads it starts, as they apply to a user.
  std::optional<test::PermissionsApply> as_a_user;
  // Called before the engine is made and again before each tick. In between, `as_a_user` is reset
  // so that the user's steps run with the test's full rights.
  auto engine_at_work = [&] {
    if (options_.root_faults) as_a_user.emplace();
  };
  // The options of engine_command's passes.
  std::optional<SyncEngine> engine;
  try {
    engine_at_work();
    engine.emplace(SyncOptions{.remote_root = computer.remote,
                               .cache_dir = computer.offline,
                               .state_file = computer.state_file,
                               .cache_limit = computer.cache_limit,
                               .recent_days = computer.recent_days,
                               .settle_seconds = settle_,
                               .max_delete = 1000000000,
                               .hold_share = false,
                               .require_mount = computer.mounted});
  } catch (const std::exception& error) {
    // A refusal to start is logged and not counted as a failure; no tick runs then.
    log("  the engine refused: " + std::string(error.what()));
    return;
  }
  // A tick every three seconds of a clock that stands still in between:
  // every tick reads the server folders' times, whatever the machine's load,
  // and a history replays the same.
  auto clock = ChangeWatchSettings::Clock::now();
  // The watch reads `clock` by reference, so moving it forward in the loop is what makes time pass
  // for it. The engine is reset at the end of this method while `clock` still exists.
  engine->idle_settings.offline.now = [&clock] { return clock; };
  // The spread of the watch's reads replays with the history.
  engine->idle_settings.seed = static_cast<uint64_t>(rng_.between(0, int64_t{1} << 40));
  for (int64_t ticks = rng_.between(2, 6); ticks > 0; --ticks) {
    // The user, or in two computers either user, between two ticks.
    as_a_user.reset();
    for (int64_t n = rng_.between(0, 2); n > 0; --n) user_step();
    at_ = ticking;
    engine_at_work();
    // Now and then minutes pass between two ticks, and the quiet folders
    // and the offline files' server copies come to be read.
    clock += rng_.chance(0.25) ? std::chrono::seconds(60 * rng_.between(1, 20))
                               : std::chrono::seconds(3);
    // Now and then a hint, true or not: a server file, or a name of none.
    if (rng_.chance(0.25)) {
      // About seven hints in ten name a real server file, when there is one; the rest name a path
      // picked for a new file. A needless hint may cost a pass but must lose nothing.
      std::vector<std::string> files = files_on(Side::kServer);
      std::string rel =
          !files.empty() && rng_.chance(0.7) ? rng_.pick(files) : pick_new_rel(Side::kServer);
      log("  hint " + rel);
      engine->hint_server({rel});
    }
    // Now and then the schedule's whole listing comes.
    NextPass next = engine->next_pass(rng_.chance(0.15));
    const char* kind = next == NextPass::kNone    ? "none"
                       : next == NextPass::kQuick ? "quick"
                                                  : "full";
    // Counted before the pass is tried, so one that throws is in the figures too; a tick that
    // needs no pass is not.
    figures_.passes += next == NextPass::kNone ? 0 : 1;
    try {
      if (next == NextPass::kNone) {
        figures_.watched[kind]++;
        log(std::string("  tick: ") + kind);
        continue;
      }
      // The same bracket that engine_command() and finish() put around a pass run as a child.
      pass_begins(computer);
      PassReport report = next == NextPass::kQuick ? engine->quick_sync() : engine->sync();
      pass_ended();
      // A patched pass is counted under a name of its own, whether it was asked for as a quick or
      // a full one.
      if (report.patched) kind = "patched";
      figures_.watched[kind]++;
      // Reached only when the pass returned, as exit 0 or 1 does for a child; after an exception
      // the mark stays.
      computer.offline_reset = false;
      figures_.conflicts += static_cast<uint64_t>(report.conflicts_made);
      log(std::string("  tick: ") + kind + " pass, " + std::to_string(report.changes) +
          " changes, " + std::to_string(report.failures.size()) + " failed");
      for (const std::string& line : report.errors) log("    | " + line);
    } catch (const std::exception& error) {
      figures_.watched[kind]++;
      log(std::string("  tick: ") + kind + " pass refused: " + error.what());
    }
  }
  {
    // The next pass must find the state file's lock free.
    std::unique_lock no_child_being_made(fork_gate());
    // A child forked at this moment would start with copies of the engine's open descriptors and
    // could keep the state file in use after the engine is gone. Holding the gate keeps forks out
    // until the reset is over.
    engine.reset();
  }
  as_a_user.reset();
  log("watched ticks end");
}

// Called when the pass has ended and the drive is off, so that reading `remote` shows the bare
// folder beneath the mount. Mounts the drive again at the end.
void History::after_unmount(Computer& computer) {
  // Whatever a pass wrote into the bare mount point would be hidden by the
  // next mount, and so lost.
  const std::string& remote = computer.remote;
  Files written = read_tree(remote);
  std::vector<std::string> dirs = list_dirs(remote);
  if (!written.empty() || !dirs.empty()) {
    std::string names;
    for (const auto& [rel, info] : written) names += " " + rel;
    for (const std::string& dir : dirs) names += " " + dir + "/";
    fail("a pass wrote into the bare mount point:" + names);
    // What was found is removed after it is reported; otherwise the next unmount would report the
    // same files again.
    for (const auto& [rel, info] : written) remove_tree(remote + "/" + rel);
    for (const std::string& dir : dirs) remove_tree(remote + "/" + dir);
  }
  mount_remote(computer);
  log("drive mounted again");
}

// Carries out one planned event. `running` is null once the pass is over, and `held` says that the
// pass stands still at an operation. Kills, stops, unmounts and second engines need a living pass
// and are dropped without one; the user's saves, deletions and touches happen either way.
void History::perform(Event& event, const Child* running, bool held, PassResult* result) {
  bool alive = running != nullptr && !has_ended(*running);
  // Settles the side of a targeted event from the path at which the pass stopped. A path below the
  // offline folder means the offline copy is being written, so kDestination becomes offline and
  // kSource server. If the pass never stopped, the path is still empty from reset_control() and
  // counts as the server's. The slash keeps a neighbour such as "offline2" from matching.
  if (event.where != Event::kFixed) {
    std::string path = control().held_path;
    Side written = path.starts_with(here().offline + "/") ? Side::kOffline : Side::kServer;
    event.side = event.where == Event::kDestination
                     ? written
                     : (written == Side::kOffline ? Side::kServer : Side::kOffline);
    // The save was planned with a side of its own and must follow the event, since begin_save()
    // and end_save() are given only the save.
    if (event.save >= 0) saves_[static_cast<size_t>(event.save)].side = event.side;
    event.where = Event::kFixed;
  }
  switch (event.kind) {
    case Event::kKill:
      if (alive) {
        ::kill(running->pid, SIGKILL);
        result->killed = true;
        figures_.crashes++;
        log("  kill the pass after operation " + std::to_string(shared(control().ops).load()));
      }
      break;
    case Event::kStop:
      if (alive) {
        result->stop_signal = event.signal_number;
        // Read before the signal goes out, because check_outcome() excuses a death by this signal
        // only if the count was 0 when it was sent.
        result->stop_ops = shared(control().ops).load();
        ::kill(running->pid, result->stop_signal);
        figures_.faults["pass asked to stop"]++;
        log(std::string("  ") + (result->stop_signal == SIGINT ? "SIGINT" : "SIGTERM") +
            " after operation " + std::to_string(result->stop_ops));
      }
      break;
    case Event::kSaveBegin:
    case Event::kSaveEnd: {
      Save& save = saves_[static_cast<size_t>(event.save)];
      // A held pass does not move, so the save is handed the child only when the pass is alive and
      // running freely. An end event begins a save that has not begun yet; one that could not
      // begin is not ended here.
      if (!save.begun) begin_save(save, alive && !held ? running : nullptr);
      if (event.kind == Event::kSaveEnd && save.begun && !save.ended) end_save(save);
      break;
    }
    case Event::kDelete:
      log("  delete " + where_of(event.side) + event.rel + (alive ? " while the pass runs" : ""));
      if (alive) figures_.faults["file vanishes during a pass"]++;
      remove(event.side, event.rel, !alive);
      break;
    case Event::kTouch:
      touch_atime(event.side, event.rel);
      break;
    case Event::kUnmount:
      if (alive && here().attached) {
        // The drive stays off for the rest of the pass; event_pass() sees this afterwards and
        // calls after_unmount().
        unmount_remote(here());
        figures_.faults["drive unmounted during a pass"]++;
        log("  unmount the drive after operation " + std::to_string(shared(control().ops).load()));
      }
      break;
    case Event::kSecondEngine:
      // Done only while the first pass is held, so that it cannot finish and give up its lock in
      // the meantime.
      if (alive && held) {
        // Read before the second engine starts. If the first has not taken the lock yet, the
        // second may run a whole pass, and its exit of 0 or 1 then clears `offline_reset` as any
        // other pass does.
        bool locked = shared(control().locked).load() != 0;
        Child second = spawn(engine_command(here(), false, std::max(settle_, 1), "second"));
        int status = wait_child(second, options_.pass_timeout_ms);
        std::string err = read_file(second.err_path).value_or("");
        std::string out = read_file(second.out_path).value_or("");
        figures_.faults["second engine"]++;
        figures_.passes++;
        log("  second engine on the same state file: status " + std::to_string(status) +
            (locked ? " (the first holds the lock)" : ""));
        if (!out.empty()) log(indent(out));
        if (!err.empty()) log(indent(err));
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) <= 1)
          here().offline_reset = false;
        bool refused = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2 &&
                       err.find("Another BrenvoDrive sync is already using") != std::string::npos;
        if (locked && !refused) fail("a second engine on the same state file was not refused");
      }
      break;
  }
}

// Plans the events first, then runs one pass against them, and carries out after the pass whatever
// it did not live to meet. A stepped pass is held at operation numbers, so each event meets it at
// a known place; a timed pass runs on, slowed, and events come at microseconds after its start.
void History::event_pass() {
  if (options_.preload_path.empty()) {
    plain_pass(false, "pass");
    return;
  }
  Computer& computer = here();
  bool stepped = rng_.chance(0.65);
  // A save in progress must look unsettled to the pass.
  int settle = std::max(settle_, 1);
  // Reaches a fifth beyond the estimate, so some events fall after the pass has ended. With
  // `est_ops` 12 the range is 1 to 14; with `est_us` 20000 it is 0 to 24000. Stepped points start
  // at 1 because 0 marks the events of a targeted pass.
  auto point = [&]() -> int64_t {
    if (stepped)
      return rng_.between(1, std::max<int64_t>(1, static_cast<int64_t>(computer.est_ops) * 6 / 5));
    return rng_.between(0, std::max<int64_t>(1000, computer.est_us * 6 / 5));
  };

  // Killed, or asked to stop by either signal, at `at`.
  auto end_early = [&](int64_t at) {
    Event event{rng_.chance(0.7) ? Event::kKill : Event::kStop, at};
    if (event.kind == Event::kStop) event.signal_number = rng_.chance(0.5) ? SIGINT : SIGTERM;
    return event;
  };
  std::vector<Event> events;
  // Events name their save by its index in this list, which holds while the list grows; a pointer
  // would not.
  saves_.clear();
  std::set<std::pair<Side, std::string>> taken;
  // A user's act at `begin`; a save is finished at `end`, -1 after the pass.
  auto add = [&](Side side, const std::string& rel, Event::Kind kind, int64_t begin, int64_t end) {
    // Two spellings of one name are one file on a folding offline folder.
    bool folded = options_.fold && side == Side::kOffline;
    // One act for each file on each side: a second one is dropped without being counted, so no two
    // events work on the same copy.
    if (!taken.insert({side, folded ? slot_of(rel) : rel}).second) return;
    figures_.concurrent_edits++;
    if (kind != Event::kSaveBegin) {
      events.push_back({kind, begin, side, rel});
      return;
    }
    std::optional<std::string> previous = read_file(root(side) + "/" + rel);
    Save save{side, rel, new_version(rel, previous ? &*previous : nullptr)};
    // Both ends are possible: with 0 the first half of the save writes nothing, with the full size
    // it leaves nothing for the second.
    save.cut =
        static_cast<size_t>(rng_.between(0, static_cast<int64_t>(versions_[save.id].bytes.size())));
    save.mtime_ns = pick_time();
    save.atime_ns = rng_.chance(0.7) ? save.mtime_ns : pick_time();
    saves_.push_back(save);
    int index = static_cast<int>(saves_.size()) - 1;
    // At equal points the begin event stays ahead of the end event, as it is pushed first and the
    // sort below is stable. With `end` at -1 there is no end event, and the loop after the pass
    // finishes the save.
    events.push_back({Event::kSaveBegin, begin, side, rel, index});
    if (end >= 0) events.push_back({Event::kSaveEnd, end, side, rel, index});
  };

  // A targeted pass stops where it begins to copy a path whose copies differ,
  // after its checks of the source and before those of the destination, and
  // the user edits or deletes either copy right there.
  std::string target;
  if (stepped && rng_.chance(0.12)) {
    // Or it stops at its first save of the state, which comes before its
    // evictions when it has any, and the user edits or deletes an offline copy.
    if (std::vector<std::string> files = files_on(Side::kOffline); !files.empty()) {
      const std::string& state_file = computer.state_file;
      // For a state file "/h/s.db" this gives "/s.db" and then "/s.tmp". If no offline file
      // exists, `target` stays empty and the pass gets ordinary events instead.
      target = "/" + state_file.substr(state_file.find_last_of('/') + 1);
      target = target.substr(0, target.find_last_of('.')) + ".tmp";
      add(Side::kOffline, rng_.pick(files), rng_.chance(0.7) ? Event::kSaveBegin : Event::kDelete,
          0, 0);
    }
  } else if (stepped && rng_.chance(0.35)) {
    Side side = rng_.chance(0.5) ? Side::kOffline : Side::kServer;
    if (std::vector<std::string> busy = busy_files_on(side); !busy.empty()) {
      std::string rel = rng_.pick(busy);
      target = temporary_copy_pattern(rel.substr(rel.find_last_of('/') + 1));
      double r = rng_.real();
      if (r < 0.75)
        add(side, rel, Event::kSaveBegin, 0, rng_.chance(0.5) ? 0 : -1);
      else
        add(side, rel, Event::kDelete, 0, 0);
      Event::Where where = rng_.chance(0.7) ? Event::kDestination : Event::kSource;
      // Only the user's act is in the list by now. An early end is added after it, also at point
      // 0, so the act comes first at the same stop.
      for (Event& event : events) event.where = where;
      if (rng_.chance(0.3)) events.push_back(end_early(0));
    }
  }
  if (target.empty()) {
    for (int64_t n = rng_.between(0, 4); n > 0; --n) {
      Side side = rng_.chance(0.5) ? Side::kOffline : Side::kServer;
      std::vector<std::string> files = files_on(side);
      if (std::vector<std::string> busy = busy_files_on(side); !busy.empty() && rng_.chance(0.6))
        files = busy;
      double r = rng_.real();
      // With files to choose from, the draw gives 55 in 100 edits, 20 new files, 20 deletions and
      // 5 touches. Without files, anything below 0.75 makes a new file and the rest does nothing.
      if (r < 0.55 && !files.empty()) {
        int64_t begin = point();
        add(side, rng_.pick(files), Event::kSaveBegin, begin,
            rng_.chance(0.4) ? begin : std::max(begin, point()));
      } else if (r < 0.75) {
        int64_t begin = point();
        add(side, pick_new_rel(side), Event::kSaveBegin, begin,
            rng_.chance(0.4) ? begin : std::max(begin, point()));
      } else if (!files.empty()) {
        add(side, rng_.pick(files), r < 0.95 ? Event::kDelete : Event::kTouch, point(), 0);
      }
    }
    if (rng_.chance(0.45)) events.push_back(end_early(point()));
    if (computer.attached && rng_.chance(0.12)) events.push_back({Event::kUnmount, point()});
    // Only a stepped pass can be held, and perform() ignores this event unless it is.
    if (stepped && rng_.chance(0.1)) events.push_back({Event::kSecondEngine, point()});
  }
  // The loops below walk the list once, from front to back, so the points must ascend. Events at
  // one point keep the order in which they were planned.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.point < b.point; });
  std::string plan = !target.empty() ? "pass stopping at its first operation on " + target
                     : stepped       ? "pass stopping at operations"
                                     : "pass with timed events at us";
  if (target.empty())
    for (const Event& e : events) plan += " " + std::to_string(e.point);
  log(plan);

  // The first hold is set between this reset and the spawn: earlier it would be wiped, and later
  // the pass might already have run past it.
  reset_control(computer);
  if (!stepped) shared(control().pause_us).store(pause_us_);
  if (!target.empty())
    std::snprintf(control().hold_match, sizeof control().hold_match, "%s", target.c_str());
  else if (stepped && !events.empty())
    shared(control().hold_at).store(static_cast<uint64_t>(events[0].point));
  int64_t started = monotonic_ns();
  int64_t deadline = started + options_.pass_timeout_ms * 1'000'000;
  Child child = spawn(engine_command(computer, true, settle, "pass"));
  PassResult outcome;
  size_t next = 0;
  if (stepped) {
    while (next < events.size()) {
      // 0 means that the pass is held by the pattern in `hold_match`, so no operation number is
      // compared.
      auto op = static_cast<uint64_t>(events[next].point);
      bool held = false;
      while (!has_ended(child) && monotonic_ns() < deadline) {
        // Another thread of the pass may have finished an operation after
        // the one it stopped at: that one is still held.
        if (shared(control().state).load() == kShimHeld &&
            (op == 0 || shared(control().ops).load() >= op)) {
          held = true;
          break;
        }
        pause_us(100);
      }
      // The pass ended or ran out of time before this point; its remaining events are carried out
      // after it.
      if (!held) break;
      if (op == 0) log("  stopped after operation " + std::to_string(shared(control().ops).load()));
      // All events of one point happen during the same stop, before the pass is let go. A kill
      // ends the round, and later events wait until the pass is over.
      for (; next < events.size() && static_cast<uint64_t>(events[next].point) == op &&
             !outcome.killed;
           ++next)
        perform(events[next], &child, true, &outcome);
      if (outcome.killed) break;
      // The next hold is in place before the release, or the pass could run past it. With no event
      // left, 0 lets the pass run to its end.
      shared(control().hold_at)
          .store(next < events.size() ? static_cast<uint64_t>(events[next].point) : 0);
      shared(control().released).store(shared(control().ops).load());
    }
  } else {
    for (; next < events.size(); ++next) {
      int64_t at = started + events[next].point * 1000;
      while (!has_ended(child) && monotonic_ns() < at) pause_us(100);
      if (has_ended(child)) break;
      perform(events[next], &child, false, &outcome);
      if (outcome.killed) {
        // The break skips the loop's own step, so the kill is passed over by hand; the leftover
        // loop would otherwise take it up again.
        ++next;
        break;
      }
    }
  }
  PassResult result = finish(computer, child, started, outcome.killed);
  result.stop_signal = outcome.stop_signal;
  result.stop_ops = outcome.stop_ops;
  // What the pass did not live to meet happens after it, as between passes.
  for (; next < events.size(); ++next) perform(events[next], nullptr, false, &outcome);
  // Completes saves that had no end event or never began, so that the list is cleared with no save
  // half written.
  for (Save& save : saves_) {
    if (!save.begun) begin_save(save, nullptr);
    if (save.begun && !save.ended) end_save(save);
  }
  saves_.clear();
  check_outcome(result, !target.empty() ? "targeted pass"
                        : stepped       ? "stepped pass"
                                        : "timed pass");
  // True only when an event took the drive away during this pass: it is a mount of its own, not a
  // far drive, and no longer attached.
  if (computer.mounted && !computer.far && !computer.attached) after_unmount(computer);
  // Only a pass that ran its full course tells how long one is. The time of a stepped pass
  // includes its stops, so `est_us` is learned from timed passes alone.
  if (result.ran && result.stop_signal == 0) {
    computer.est_ops = std::max<uint64_t>(result.ops, 1);
    if (!stepped) computer.est_us = std::max<int64_t>(result.elapsed_us, 1000);
  }
  lift_permission_faults(false);
}

// Runs one pass under a fault: a disk that fills up, a drive that is not mounted, or a permission
// taken away. A fault that cannot be made here gives way to a later one: without the preloaded
// library a low draw takes the drive away if it is attached, and otherwise falls to the permission
// fault.
void History::fault_pass() {
  Computer& computer = here();
  double r = rng_.real();
  if (r < 0.55 && !options_.preload_path.empty()) {
    // A disk runs full from some operation of the pass on.
    static const char* names[] = {"offline", "server", "state"};
    int which = static_cast<int>(rng_.between(0, 2));
    std::string prefix = which == 0   ? computer.offline
                         : which == 1 ? computer.remote
                                      : parent_of(computer.state_file);
    char real[4096];
    // realpath() resolves only what exists, so the folder is made first. If it still fails, the
    // path is used as it stands.
    make_dirs(prefix);
    if (::realpath(prefix.c_str(), real) != nullptr) prefix = real;
    reset_control(computer);
    // With an estimate of 12 the disk may fill at any operation from 1 to 13, so now and then the
    // pass gets through before the fault begins.
    auto from = static_cast<uint64_t>(rng_.between(1, static_cast<int64_t>(computer.est_ops) + 1));
    shared(control().full_from).store(from);
    std::snprintf(control().full_prefix, sizeof control().full_prefix, "%s", prefix.c_str());
    figures_.faults["disk full"]++;
    log(std::string("the ") + names[which] + " disk is full from operation " +
        std::to_string(from));
    int64_t started = monotonic_ns();
    Child child = spawn(engine_command(computer, true, settle_, "pass"));
    PassResult result = finish(computer, child, started, false);
    // The pass may succeed or fail; what is checked is that its exit status and its count of
    // failed files agree.
    check_outcome(result, "pass on a full disk");
    lift_permission_faults(false);
  } else if (r < 0.75 && computer.attached) {
    unmount_remote(computer);
    figures_.faults["drive not mounted"]++;
    log("the drive is not mounted");
    reset_control(computer);
    int64_t started = monotonic_ns();
    Child child = spawn(engine_command(computer, false, settle_, "pass"));
    PassResult result = finish(computer, child, started, false);
    check_outcome(result, "pass without the drive");
    // Here only one outcome is right: exit 2 with the message that the drive is not mounted.
    // after_unmount() then checks that nothing was written into the bare folder and mounts the
    // drive again.
    if (!(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 2 &&
          result.err.find("isn't mounted") != std::string::npos))
      fail("a pass without the drive was not refused as not mounted");
    after_unmount(computer);
  } else {
    // The fault is set before the pass, and plain_pass() both checks that a fault below the roots
    // did not end the whole pass and counts down how long it lasts.
    permission_fault();
    plain_pass(!options_.preload_path.empty(), "pass");
  }
}

}  // namespace brenvo::model
