// Two computers over one server folder: what their users do to one path
// before either syncs, and passes of both that meet on the server.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "tests/model/model_history.h"

namespace brenvo::model {
namespace {

/// Whether `computer`'s pass stopped where the test holds it; false when it
/// ended, or did not stop within the deadline.
bool wait_held(ShimControl& control, const Child& child, int64_t deadline) {
  while (monotonic_ns() < deadline) {
    if (shared(control.state).load() == kShimHeld) return true;
    if (has_ended(child)) return false;
    pause_us(100);
  }
  return false;
}

/// Lets a held pass go on; with `next_op` it stops again after that operation.
void release(ShimControl& control, uint64_t next_op = 0) {
  shared(control.hold_at).store(next_op);
  shared(control.released).store(shared(control.ops).load());
}

}  // namespace

// ---- Deletions that another computer's save races ------------------------------

bool History::other_computer_may_push(const std::string& rel) {
  // Its pass pushes its copy when that differs from the one it synced; a
  // copy like the server's it leaves alone.
  struct stat server_st, offline_st;
  bool on_server = ::lstat((server_ + "/" + rel).c_str(), &server_st) == 0;
  for (size_t i = 0; i < computers_.size(); ++i) {
    if (i == at_ || ::lstat((computers_[i].offline + "/" + rel).c_str(), &offline_st) != 0)
      continue;
    if (!on_server || offline_st.st_size != server_st.st_size ||
        offline_st.st_mtim.tv_sec != server_st.st_mtim.tv_sec ||
        offline_st.st_mtim.tv_nsec != server_st.st_mtim.tv_nsec)
      return true;
  }
  return false;
}

void History::pass_begins(const Computer& computer) {
  auto index = static_cast<size_t>(&computer - computers_.data());
  for (TrashDue& due : trash_due_) {
    if (!due.raced || due.trashed || due.void_ || due.computer == index) continue;
    due.void_ = true;
    log("  " + computer.name + "'s pass may push its save of " + due.rel + " before " +
        computers_[due.computer].name + "'s pass trashes v" + std::to_string(due.id) +
        ": not due in the trash any more");
  }
}

void History::pass_ended() {
  if (!options_.two) return;
  bool waiting = false;
  for (const TrashDue& due : trash_due_) waiting |= !due.void_ && !due.trashed;
  if (!waiting) return;
  std::set<std::pair<std::string, uint32_t>> trashed;
  for (const auto& [path, info] : read_tree(server_ + "/.brenvo-trash")) {
    size_t slash = path.find('/');
    if (std::optional<uint32_t> id = identify(info.bytes))
      trashed.insert({slash == std::string::npos ? path : path.substr(slash + 1), *id});
  }
  // Once there, no save of the other computer can keep it from the trash.
  for (TrashDue& due : trash_due_)
    if (!due.void_ && trashed.count({due.rel, due.id})) due.trashed = true;
}

// ---- The users of both computers -------------------------------------------------

std::vector<std::string> History::files_on_both() {
  std::vector<std::string> both;
  size_t first = at_;
  std::vector<std::string> mine = files_on(Side::kOffline);
  at_ = 1 - first;
  std::vector<std::string> theirs = files_on(Side::kOffline);
  at_ = first;
  std::set_intersection(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                        std::back_inserter(both));
  return both;
}

std::string History::save_on_both(bool edit) {
  size_t first = at_, second = 1 - at_;
  std::vector<std::string> both = edit ? files_on_both() : std::vector<std::string>{};
  std::string rel = both.empty() ? pick_new_rel(Side::kOffline) : rng_.pick(both);
  log((both.empty() ? "create on both computers " : "edit on both computers ") + rel);
  figures_.two[both.empty() ? "created on both" : "edited on both"]++;
  std::optional<std::string> previous = read_file(root(Side::kOffline) + "/" + rel);
  uint32_t id = new_version(rel, previous ? &*previous : nullptr);
  save_now(Side::kOffline, rel, id);
  at_ = second;
  // Now and then both save the same bytes, which the engine takes for one file.
  if (!rng_.chance(0.15)) {
    previous = read_file(root(Side::kOffline) + "/" + rel);
    id = new_version(rel, previous ? &*previous : nullptr);
  }
  save_now(Side::kOffline, rel, id);
  at_ = first;
  return rel;
}

void History::two_step() {
  double r = rng_.real();
  std::vector<std::string> both = files_on_both();
  if (r < 0.45 || both.empty()) {
    save_on_both(r < 0.3);
    return;
  }
  size_t first = at_, second = 1 - at_;
  std::string rel = rng_.pick(both);
  if (r < 0.75) {
    // In either order, before either computer syncs.
    log("delete on " + computers_[first].name + " and edit on " + computers_[second].name + " " +
        rel);
    figures_.two["deleted on one, edited on the other"]++;
    bool edit_first = rng_.chance(0.5);
    if (!edit_first) remove(Side::kOffline, rel, true);
    at_ = second;
    edit(Side::kOffline, rel);
    at_ = first;
    if (edit_first) remove(Side::kOffline, rel, true);
  } else if (r < 0.9) {
    log("delete on " + computers_[first].name + " " + rel);
    figures_.two["deleted on one"]++;
    remove(Side::kOffline, rel, true);
  } else {
    log("delete on both computers " + rel);
    figures_.two["deleted on both"]++;
    remove(Side::kOffline, rel, true);
    at_ = second;
    remove(Side::kOffline, rel, true);
    at_ = first;
  }
}

// ---- Passes of both computers at once ---------------------------------------------

void History::overlapping_passes() {
  struct Run {
    Computer* computer;
    int64_t kill_after = -1;  ///< the operation after which it is killed
    Child child{};
    int64_t started = 0;
    bool killed = false;
  };
  const bool preload = !options_.preload_path.empty();
  static const std::vector<uint32_t> pauses = {0, 50, 200, 1000};
  std::vector<Run> runs;
  std::string plan = "passes of both computers at once:";
  for (size_t i : {at_, 1 - at_}) {
    Run run{&computers_[i]};
    Computer& computer = *run.computer;
    // A slowed pass sleeps after each of its operations, so that the other
    // pass's operations fall between its own.
    uint32_t pause = preload ? rng_.pick(pauses) : 0;
    if (rng_.chance(0.3))
      run.kill_after = rng_.between(0, static_cast<int64_t>(computer.est_ops) * 6 / 5);
    reset_control(computer);
    shared(control(computer).pause_us).store(pause);
    plan +=
        " " + computer.name + " slowed " + std::to_string(pause) + "us" +
        (run.kill_after >= 0 ? " killed after operation " + std::to_string(run.kill_after) : "");
    runs.push_back(run);
  }
  // Where a drive cannot swap, a copy moves the version it replaces aside
  // and links itself in place: the passes meet there as anywhere else.
  int64_t stagger_us = rng_.between(0, 3000);
  log(plan + ", the second " + std::to_string(stagger_us) + "us after the first");
  figures_.two["overlapping passes"]++;
  int64_t deadline = monotonic_ns() + options_.pass_timeout_ms * 1'000'000;
  // Waits for the runs begun so far, killing each after its chosen operation.
  auto wait_for_runs = [&] {
    for (bool running = true; running && monotonic_ns() < deadline;) {
      running = false;
      for (Run& run : runs) {
        if (run.child.pid <= 0 || has_ended(run.child)) continue;
        running = true;
        if (run.kill_after < 0 || run.killed ||
            shared(control(*run.computer).ops).load() < static_cast<uint64_t>(run.kill_after))
          continue;
        ::kill(run.child.pid, SIGKILL);
        run.killed = true;
        figures_.crashes++;
        log("  kill " + run.computer->name + "'s pass after operation " +
            std::to_string(shared(control(*run.computer).ops).load()));
      }
      pause_us(100);
    }
  };
  for (Run& run : runs) {
    quick_next_ = rng_.chance(0.2);
    run.started = monotonic_ns();
    run.child = spawn(engine_command(*run.computer, preload, settle_, "pass"));
    quick_next_ = false;
    if (&run == &runs.front()) pause_us(stagger_us);
  }
  wait_for_runs();
  for (Run& run : runs) {
    PassResult result = finish(*run.computer, run.child, run.started, run.killed);
    check_outcome(result, "overlapping pass");
    if (result.ran && preload) run.computer->est_ops = std::max<uint64_t>(result.ops, 1);
  }
}

void History::colliding_passes() {
  if (options_.preload_path.empty()) return overlapping_passes();
  Computer& first = here();
  Computer& second = computers_[1 - at_];
  // Both computers hold a version of the path that the server lacks, so
  // both passes copy it to the same destination.
  std::string rel = save_on_both(rng_.chance(0.6));
  std::string target = temporary_copy_pattern(rel.substr(rel.find_last_of('/') + 1));
  reset_control(first);
  reset_control(second);
  for (Computer* computer : {&first, &second})
    std::snprintf(control(*computer).hold_match, sizeof control(*computer).hold_match, "%s",
                  target.c_str());
  double r = rng_.real();
  bool second_held = r >= 0.35;
  log("passes of both computers: " + first.name + "'s stops at its first operation on " + target +
      ", then " + second.name + "'s " + (second_held ? "stops there too" : "runs to its end"));
  figures_.two["colliding passes"]++;
  if (!second_held) control(second).hold_match[0] = '\0';

  int64_t deadline = monotonic_ns() + options_.pass_timeout_ms * 1'000'000;
  int64_t first_started = monotonic_ns();
  Child first_child = spawn(engine_command(first, true, settle_, "pass"));
  bool first_held = wait_held(control(first), first_child, deadline);
  if (first_held)
    log("  " + first.name + "'s pass stopped after operation " +
        std::to_string(shared(control(first).ops).load()) + " on " + control(first).held_path);
  int64_t second_started = monotonic_ns();
  Child second_child = spawn(engine_command(second, true, settle_, "pass"));
  if (second_held && wait_held(control(second), second_child, deadline)) {
    log("  " + second.name + "'s pass stopped after operation " +
        std::to_string(shared(control(second).ops).load()) + " on " + control(second).held_path);
    // A few operations further on, its copy is made, written or renamed.
    for (int64_t steps = rng_.between(0, 3); steps > 0; --steps) {
      release(control(second), shared(control(second).ops).load() + 1);
      if (!wait_held(control(second), second_child, deadline)) break;
    }
  } else {
    while (!has_ended(second_child) && monotonic_ns() < deadline) pause_us(100);
  }
  bool kill_first = first_held && rng_.chance(0.2);
  if (kill_first) {
    ::kill(first_child.pid, SIGKILL);
    figures_.crashes++;
    log("  kill " + first.name + "'s pass while it is stopped");
  } else {
    release(control(first));
    log("  " + first.name + "'s pass goes on");
  }
  if (rng_.chance(0.5))
    while (!has_ended(first_child) && monotonic_ns() < deadline) pause_us(100);
  release(control(second));
  PassResult first_result = finish(first, first_child, first_started, kill_first);
  PassResult second_result = finish(second, second_child, second_started, false);
  check_outcome(first_result, "colliding pass");
  check_outcome(second_result, "colliding pass");
}

}  // namespace brenvo::model
