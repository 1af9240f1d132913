// The end of a history: the trees settle, passes run until nothing changes,
// and the four promises are checked: nothing lost, converged, clean, quiet.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "tests/model/model_history.h"
#include "tests/model/model_state.h"
#ifndef BRENVO_MODEL_NO_FOLD
#include "tests/stand_ins/name_fold.h"
#endif

namespace brenvo::model {
namespace {

std::string describe(const FileInfo& f) {
  return std::to_string(f.size) + " bytes, mtime " + std::to_string(f.mtime_ns) + ", atime " +
         std::to_string(f.atime_ns);
}

}  // namespace

std::string slot_of(const std::string& rel) {
#ifdef BRENVO_MODEL_NO_FOLD
  return rel;
#else
  std::string key;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1)
    key += stand_in::fold_key(rel.substr(start, slash - start)) + "/";
  return key + stand_in::fold_key(rel.substr(start));
#endif
}

int History::clash_lines(const PassResult& result) const {
  int lines = 0;
  for (size_t at = 0; (at = result.err.find(" differ only in ", at)) != std::string::npos; ++at)
    ++lines;
  return options_.fold ? lines : 0;
}

bool History::only_clashes(const PassResult& result) const {
  // A clash is reported by every pass and ends it with status 1; it is no
  // failure of the engine but a question to the user.
  if (!result.ran || !WIFEXITED(result.status) || !result.counted) return false;
  int code = WEXITSTATUS(result.status);
  return result.failed == clash_lines(result) && (code == 0 || (code == 1 && result.failed > 0));
}

void History::wait_until_settled(const std::vector<std::string>& roots) {
  // A temporary copy written within the settle time may be another
  // writer's, which a pass leaves alone; a file modified within it waits
  // for a later pass.
  int64_t newest = 0, now = now_ns();
  std::string newest_path;
  for (const std::string& root : roots)
    for (const auto& [rel, info] : read_tree(root, {"lost+found"}, false)) {
      int64_t changed = engine_temporary(rel)  ? info.ctime_ns
                        : info.mtime_ns <= now ? info.mtime_ns
                                               : 0;  // a wrong clock, which no wait mends
      if (changed > newest) newest = changed, newest_path = root + "/" + rel;
    }
  int64_t wait_ns = newest + settle_ * kSecond + 10'000'000 - now;
  if (newest == 0 || wait_ns <= 0) return;
  log("wait " + std::to_string(wait_ns / 1'000'000) + " ms for " + newest_path + " to settle");
  timespec pause{static_cast<time_t>(wait_ns / kSecond), static_cast<long>(wait_ns % kSecond)};
  ::nanosleep(&pause, nullptr);
}

void History::settle_and_check() {
  log("settle");
  lift_permission_faults(true);
  std::vector<std::string> roots = {server_};
  for (Computer& computer : computers_) {
    if (computer.small_offline)
      ::mount("tmpfs", computer.small_dir.c_str(), "tmpfs", MS_REMOUNT, "size=256m");
    if (computer.mounted && !computer.far && !computer.attached) mount_remote(computer);
    roots.push_back(computer.offline);
  }
  wait_until_settled(roots);
  bool converged = false;
  // Time enough for a network client's cache to expire passes before the
  // trees are judged; every round starts so.
  for (int i = 0; i < 10 && !converged; ++i) {
    // One computer's pass may bring the other work: only a round in which
    // every computer's pass did nothing ends it.
    if (i > 0 && options_.two) wait_until_settled(roots);
    expire_caches();
    converged = true;
    for (at_ = 0; at_ < computers_.size(); ++at_) {
      PassResult result = plain_pass(false, "settling pass");
      // Recording or forgetting an entry counts nothing, yet may lead to an
      // action in the next pass: only a pass that did nothing at all ends it.
      converged &= only_clashes(result) && result.changes == 0 && result.conflicts == 0 &&
                   result.out.find('\n') == result.out.size() - 1;
    }
    at_ = 0;
  }
  if (!converged) fail("the trees did not converge within 10 rounds of passes");
  check_trees(converged);
  expire_caches();
  if (converged) check_quiet();
}

void History::check_trees(bool converged) {
  Files server = read_tree(server_, {"lost+found", ".brenvo-trash", ".brenvo-tmp-journal"});
  Files trash = read_tree(server_ + "/.brenvo-trash");
  std::vector<Files> offlines;
  for (const Computer& computer : computers_) offlines.push_back(read_tree(computer.offline));

  // Clean: no temporary copy, and every file holds exactly one version.
  std::set<uint32_t> present;
  auto clean = [&](const Files& files, const std::string& where) {
    for (const auto& [rel, info] : files) {
      if (engine_temporary(rel)) {
        fail("a temporary copy was left in " + where + rel);
        continue;
      }
      if (std::optional<uint32_t> id = identify(info.bytes))
        present.insert(*id);
      else
        fail("torn copy: " + where + rel + " holds " + std::to_string(info.size) +
             " bytes that no version ever held");
    }
  };
  for (size_t i = 0; i < computers_.size(); ++i) {
    clean(offlines[i], "offline " + computers_[i].label());
    if (exists(parent_of(computers_[i].state_file) + "/sync_state.tmp"))
      fail("the temporary state file " + computers_[i].label() + "was left after a completed pass");
  }
  clean(server, "server ");
  clean(trash, "server trash ");

  std::map<std::pair<std::string, uint32_t>, std::string> in_trash;
  std::map<std::pair<std::string, uint32_t>, size_t> trashed;
  for (const auto& [path, info] : trash) {
    size_t slash = path.find('/');
    std::string rel = slash == std::string::npos ? path : path.substr(slash + 1);
    std::optional<uint32_t> id = identify(info.bytes);
    if (!id) continue;
    // One deletion of a file, on whichever computer, sends it there once.
    if (++trashed[{rel, *id}] > std::max<size_t>(1, trash_acts_[{rel, *id}].size()))
      fail("the server trash holds v" + std::to_string(*id) + " as " + path + " and " +
           in_trash[{rel, *id}] + ", more often than the user deleted it offline");
    in_trash[{rel, *id}] = path;
    if (!trash_allowed_.count({rel, *id}))
      fail("the server trash holds v" + std::to_string(*id) + " as " + path +
           ", which the user never deleted offline");
  }
  // Two deletions of one path within a second share a trash folder, where
  // the later one replaces the earlier: a version deleted offline may be
  // gone that way.
  auto replaced_in_trash = [&](uint32_t id) {
    for (const auto& [key, order] : trash_allowed_) {
      if (key.second != id) continue;
      for (const auto& [held, path] : in_trash) {
        auto later = trash_allowed_.find(held);
        if (held.first == key.first && held.second != id && later != trash_allowed_.end() &&
            later->second > order)
          return true;
      }
    }
    return false;
  };

  // Nothing lost.
  for (uint32_t id = 0; id < versions_.size(); ++id) {
    const Version& version = versions_[id];
    if (version.superseded || version.deleted) continue;
    figures_.versions_checked++;
    if (present.count(id)) continue;
    if (replaced_in_trash(id)) {
      log("v" + std::to_string(id) +
          " went to the trash and was replaced there by a later deletion of its path");
      continue;
    }
    figures_.versions_lost++;
    fail("lost: v" + std::to_string(id) + " (" + std::to_string(version.bytes.size()) +
         " bytes, first written to " + version.origin + ") is nowhere");
  }
  for (const TrashDue& due : trash_due_) {
    if (due.void_) continue;
    figures_.versions_checked++;
    if (in_trash.count({due.rel, due.id})) continue;
    if (!replaced_in_trash(due.id))
      fail("v" + std::to_string(due.id) + ", synced and deleted offline " +
           computers_[due.computer].label() + "as " + due.rel + ", is not in the server trash");
  }
  if (!converged) return;
  for (size_t i = 0; i < computers_.size(); ++i) check_offline(computers_[i], offlines[i], server);
}

void History::check_offline(const Computer& computer, const Files& offline, const Files& server) {
  const std::string where = "offline " + computer.label();
  // On a folding offline folder, a file may stand offline under another
  // spelling of its server name, and one of two server names of one slot
  // is offline.
  std::map<std::string, std::vector<std::string>> offline_slots, server_slots;
  if (options_.fold) {
    for (const auto& [rel, info] : offline) offline_slots[slot_of(rel)].push_back(rel);
    for (const auto& [rel, info] : server) server_slots[slot_of(rel)].push_back(rel);
  }
  // Of two server folders of one slot, the offline folder keeps the one it
  // holds, and leaves the other's files on the server alone.
  std::map<std::string, std::set<std::string>> folder_spellings;  // by slot
  std::set<std::string> offline_folders;
  auto folders_of = [](const std::string& rel) {
    std::vector<std::string> folders;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      folders.push_back(rel.substr(0, slash));
    return folders;
  };
  if (options_.fold) {
    for (const auto& [rel, info] : server)
      for (const std::string& folder : folders_of(rel))
        folder_spellings[slot_of(folder)].insert(folder);
    for (const auto& [rel, info] : offline)
      for (const std::string& folder : folders_of(rel)) offline_folders.insert(folder);
  }
  auto left_alone = [&](const std::string& rel) {
    for (const std::string& folder : folders_of(rel))
      if (folder_spellings[slot_of(folder)].size() > 1 && !offline_folders.count(folder))
        return true;
    return false;
  };
  auto mates = [&](const std::map<std::string, std::vector<std::string>>& slots,
                   const std::string& rel) {
    auto it = slots.find(slot_of(rel));
    return it == slots.end() ? std::vector<std::string>{} : it->second;
  };

  // Converged: every offline file is on the server with the same bytes.
  for (const auto& [rel, info] : offline) {
    if (ignored_path(rel)) continue;
    auto it = server.find(rel);
    if (options_.fold && (it == server.end() || it->second.bytes != info.bytes))
      for (const std::string& mate : mates(server_slots, rel))
        if (server.at(mate).bytes == info.bytes) it = server.find(mate);
    if (it == server.end())
      fail(where + rel + " is not on the server");
    else if (it->second.bytes != info.bytes)
      fail(where + rel + " differs from the server's (" + describe(info) + " against " +
           describe(it->second) + ")");
  }

  // Every server file in the recent set is offline. The set is worked out
  // here from its definition: newest use first, within the days and the limit.
  struct Use {
    std::string rel;
    int64_t last;
    int64_t size;
  };
  std::vector<Use> uses;
  for (const auto& [rel, info] : server) {
    if (ignored_path(rel)) continue;
    int64_t last = std::max(info.mtime_ns, info.atime_ns);
    struct stat st;
    if (options_.fold) {
      // Through the folding folder a name reaches another spelling's file,
      // which the engine does not take for this file's copy.
      if (auto copy = offline.find(rel); copy != offline.end())
        last = std::max(last, copy->second.atime_ns);
    } else if (::stat((computer.offline + "/" + rel).c_str(), &st) == 0) {
      last = std::max(last, static_cast<int64_t>(st.st_atim.tv_sec) * kSecond + st.st_atim.tv_nsec);
    }
    uses.push_back({rel, last, info.size});
  }
  std::stable_sort(uses.begin(), uses.end(),
                   [](const Use& a, const Use& b) { return a.last > b.last; });
  bool ties = false;
  for (size_t i = 1; i < uses.size(); ++i) ties |= uses[i - 1].last - uses[i].last < 1000;
  if (ties) {
    log("two server files were last used at the same moment; the recent set is not checked");
  } else {
    int64_t cutoff = now_ns() - computer.recent_days * kDay;
    int64_t total = 0;
    for (const Use& use : uses) {
      if (use.last < cutoff) break;
      if (total + use.size > computer.cache_limit) continue;
      total += use.size;
      if (!offline.count(use.rel) && mates(offline_slots, use.rel).empty() && !left_alone(use.rel))
        fail("server " + use.rel + " is in the recent set but not " + where);
    }
  }

  // The state file parses and matches both trees.
  std::optional<StateFile> state = load_state_file(computer.state_file);
  if (!state) {
    fail("the state file " + computer.label() + "does not parse");
    return;
  }
  auto sig_of = [](const FileInfo& f) { return Sig{f.mtime_ns, f.size}; };
  std::set<std::string> recorded_slots;
  for (const auto& [rel, record] : *state) {
    auto local = offline.find(rel);
    if (options_.fold) {
      recorded_slots.insert(slot_of(rel));
      if (std::vector<std::string> held = mates(offline_slots, rel); held.size() == 1)
        local = offline.find(held.front());
    }
    auto remote = server.find(rel);
    if (local == offline.end() || remote == server.end())
      fail("the state " + computer.label() + "holds " + rel + ", which is missing " +
           (local == offline.end() ? "offline" : "on the server"));
    else if (record.local != sig_of(local->second) || record.remote != sig_of(remote->second))
      fail("the state's signatures " + computer.label() + "of " + rel + " differ from the files");
  }
  for (const auto& [rel, info] : offline)
    if (!ignored_path(rel) && !state->count(rel) && !recorded_slots.count(slot_of(rel)))
      fail(where + rel + " has no state entry");
}

void History::check_quiet() {
  auto snapshot = [&] {
    std::map<std::string, FileInfo> all;
    for (const Computer& computer : computers_) {
      const std::string name = computer.name.empty() ? "" : computer.name + "/";
      for (auto& [rel, info] : read_tree(computer.offline)) all[name + "offline/" + rel] = info;
      FileInfo state;
      state.bytes = read_file(computer.state_file).value_or("");
      all[name + "state"] = state;
    }
    for (auto& [rel, info] : read_tree(server_, {"lost+found"})) all["server/" + rel] = info;
    return all;
  };
  auto before = snapshot();
  for (at_ = 0; at_ < computers_.size(); ++at_) {
    PassResult result = plain_pass(false, "quiet pass");
    if (!only_clashes(result) || result.changes != 0 || result.conflicts != 0)
      fail("a pass " + here().label() + "after convergence was not quiet: " + result.out +
           result.err);
  }
  at_ = 0;
  auto after = snapshot();
  for (const auto& [path, info] : before) {
    auto it = after.find(path);
    if (it == after.end())
      fail("the quiet pass removed " + path);
    else if (it->second.bytes != info.bytes || it->second.mtime_ns != info.mtime_ns ||
             it->second.atime_ns != info.atime_ns || it->second.mode != info.mode)
      fail("the quiet pass changed " + path);
  }
  for (const auto& [path, info] : after)
    if (!before.count(path)) fail("the quiet pass created " + path);
}

}  // namespace brenvo::model
