// A full pass's listing of both trees, the leftovers it tidies away, and
// the recent set it weighs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "brenvo_sync/file_copy.h"
#include "brenvo_sync/kept_folders.h"
#include "brenvo_sync/name_slots.h"
#include "brenvo_sync/pass.h"
#include "brenvo_sync/quick_pass.h"

namespace brenvo {

namespace {

/// True when the temporary file whose name tells `writer` (none: a name
/// without a mark) and whose status is `st` was left by a copy that ended
/// without finishing. Another computer may be writing one
/// to the server right now, slowly: a copy in progress changes its file
/// with every piece it writes, so only one left unchanged since
/// `idle_since` may be a leftover, unless its name tells that a process of
/// this computer wrote it that runs no more.
bool leftover(const std::optional<CopyWriter>& writer, const struct stat& st, int64_t idle_since) {
  if (writer && writer->host != 0 && writer->host == this_host()) {
    bool running = ::kill(static_cast<pid_t>(writer->process), 0) == 0 || errno == EPERM;
    if (!running) return true;
  }
  return ctime_ns(st) < idle_since;
}

/// Removes the leftovers among the temporary files `rels` below `tree`. A
/// swap's leftover holds a whole version, maybe one that only it holds: it
/// stays beside the file as a conflict copy, which the next pass syncs.
void remove_temporaries(const Tree& tree, const std::vector<std::string>& rels,
                        int64_t idle_since) {
  for (const std::string& rel : rels) {
    try {
      Tree::Parent parent = tree.open_parent(rel, false);
      struct stat st;
      std::optional<CopyWriter> writer = copy_writer(parent.leaf);
      if (!parent.fd ||
          ::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || !leftover(writer, st, idle_since))
        continue;
      if (!writer || !writer->swapping) {
        ::unlinkat(parent.fd.get(), parent.leaf.c_str(), 0);
        continue;
      }
      // A pass cut off between linking a version into place and removing
      // its swap's name leaves a second name of the file at its path: no
      // version of its own. Both names are asked of the server, as a
      // client's cache may still hold a file that was replaced since.
      struct stat placed, left;
      if (st.st_nlink > 1 && look_at(parent.fd.get(), parent.leaf.c_str(), left) == 0 &&
          look_at(parent.fd.get(), writer->name.c_str(), placed) == 0 &&
          placed.st_dev == left.st_dev && placed.st_ino == left.st_ino) {
        ::unlinkat(parent.fd.get(), parent.leaf.c_str(), 0);
        continue;
      }
      rename_to_conflict_copy(parent.fd.get(), parent.leaf, writer->name);
    } catch (const SystemError&) {
      // Left for a later pass: a leftover harms nothing but the tidiness.
    }
  }
}

/// The actions that a quick pass takes: those that carry an offline change

}  // namespace

bool PassListing::left_out(std::string_view path) const {
  if (unlisted_.empty()) return false;
  // A folder that holds `path` is `path` itself or ends where one of its
  // slashes is; each is looked up in the sorted folders.
  auto listed_out = [&](std::string_view folder) {
    auto at = std::lower_bound(
        unlisted_.begin(), unlisted_.end(), folder,
        [](const Unlisted& unlisted, std::string_view rel) { return unlisted.rel < rel; });
    return at != unlisted_.end() && at->rel == folder;
  };
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (listed_out(path.substr(0, slash))) return true;
  return listed_out(path);
}

std::vector<UnionItem> fresh_union(const PassListing& offline, const PassListing& server) {
  std::vector<UnionItem> fresh_offline = offline.fresh(), fresh_server = server.fresh();
  for (UnionItem& item : fresh_offline) item.server = -1;
  for (UnionItem& item : fresh_server) item.offline = -1;
  std::sort(fresh_offline.begin(), fresh_offline.end(), path_less);
  std::sort(fresh_server.begin(), fresh_server.end(), path_less);
  std::vector<UnionItem> fresh;
  fresh.reserve(std::max(fresh_offline.size(), fresh_server.size()));
  auto from_offline = fresh_offline.begin(), from_server = fresh_server.begin();
  while (from_offline != fresh_offline.end() || from_server != fresh_server.end()) {
    if (from_server == fresh_server.end() ||
        (from_offline != fresh_offline.end() && from_offline->path < from_server->path)) {
      fresh.push_back(*from_offline++);
    } else if (from_offline == fresh_offline.end() || from_server->path < from_offline->path) {
      fresh.push_back(*from_server++);
    } else {
      fresh.push_back({from_offline->path, from_offline->offline, from_server->server});
      ++from_offline, ++from_server;
    }
  }
  return fresh;
}

void Pass::list() {
  // The scans start at the roots that the actions of the pass start at.
  // A dry run does not make a missing offline folder: it lists it as empty.
  const bool offline_missing = options_.dry_run && !is_directory(options_.cache_dir);
  if (!offline_missing) offline_tree();
  try {
    server_tree();
  } catch (const SystemError& error) {
    if (drive_trouble(error.error_number())) check_drive_answers();
    throw;
  }
  std::exception_ptr server_error;
  ServerView* view = store_.server_view;
  const std::optional<ServerPatch> patch = std::exchange(store_.server_patch, std::nullopt);
  patched_ = view != nullptr && view->known() && patch.has_value();
  std::vector<std::string> patched_temporaries;
  std::thread server_scan([&] {
    // A folder that another computer replaced while it was listed fails
    // with a stale handle; listed again, it is the new one.
    for (int tries = 2; tries > 0; --tries) {
      try {
        server_folders_.clear();
        // A view that a failed listing left unknown is listed whole.
        if (patched_ && view->known()) {
          patched_temporaries = list_patched(*patch);
          return;
        }
        patched_ = false;
        server_ = PassListing(server_root_.get(), options_.remote_root, store_.state,
                              store_.note_server_folders ? &server_folders_ : nullptr);
        return;
      } catch (const SystemError& error) {
        if (error.error_number() == ESTALE && tries > 1) continue;
        // A folder of the view that the patch cannot list any more (the
        // view is unknown then) is left out alone by a whole listing.
        if (patched_ && leaves_out_alone(error)) {
          ++tries;
          continue;
        }
        server_error = std::current_exception();
      } catch (...) {
        server_error = std::current_exception();
      }
      return;
    }
  });
  try {
    if (!offline_missing)
      offline_ = PassListing(offline_root_.get(), options_.cache_dir, store_.state);
    else
      offline_ = PassListing(store_.state);
  } catch (...) {
    server_scan.join();
    throw;
  }
  server_scan.join();
  if (server_error) refuse_unlisted(server_error);
  if (!offline_missing) note_folding();
  // A drive unmounted before or during the scan shows as an empty folder.
  try {
    server_tree().check_device();
  } catch (...) {
    if (view != nullptr) view->clear();
    throw;
  }
  if (patched_) {
    server_ = view->listing(store_.state);
    server_folders_ = view->folders();
  } else if (view != nullptr) {
    view->take(server_, store_.state, store_.state.positions(), server_folders_);
  }

  // Folders that could not be read show that the drive is there.
  if (store_.state.size() > 5 && server_.empty() && server_.unlisted().empty()) {
    // Listed whole again next time: a drive that comes back would not
    // change the times of the folders the view lost.
    if (view != nullptr) view->clear();
    throw SyncRefused(kServerEmptyMessage);
  }
  // A temporary copy that nobody writes to any more was left by a pass that
  // ended in the middle of a copy. Its destination may never be copied
  // again, which alone would remove it.
  int64_t idle_since = wall_clock_ns() - options_.leftover_seconds * kNsPerSecond;
  if (!options_.dry_run) {
    // Nothing is removed from a folder that could not be read whole.
    auto outside_held = [&](std::vector<std::string> rels) {
      std::erase_if(rels, [&](const std::string& rel) { return held_back(rel); });
      return rels;
    };
    remove_temporaries(offline_tree(), outside_held(offline_.temporaries()), idle_since);
    remove_temporaries(server_tree(),
                       outside_held(patched_ ? patched_temporaries : server_.temporaries()),
                       idle_since);
  }

  positions_then_ = store_.state.positions();
  fresh_ = fresh_union(offline_, server_);
  recent_ = recent_flags();
  now_ns_ = wall_clock_ns();
}

std::vector<std::string> Pass::list_patched(const ServerPatch& patch) {
  ServerView& view = *store_.server_view;
  ServerView::Listed listed = view.list_folders(server_tree(), patch.folders);
  patched_folders_ = std::move(listed.folders);
  std::sort(patched_folders_.begin(), patched_folders_.end());
  std::vector<std::string_view> files(patch.files.begin(), patch.files.end());
  std::vector<PathStatus> statuses = statuses_of(server_tree(), files, true);
  for (size_t i = 0; i < files.size(); ++i) {
    // One that could not be read is read again if the plan acts on it.
    if (statuses[i].error) continue;
    view.set_file(files[i], statuses[i].st);
    read_afresh_.emplace(files[i]);
  }
  return std::move(listed.temporaries);
}

bool Pass::read_this_pass(std::string_view path) const {
  if (read_afresh_.count(std::string(path)) != 0) return true;
  size_t slash = path.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  return std::binary_search(patched_folders_.begin(), patched_folders_.end(), folder);
}

bool Pass::confirm_plan() {
  // Every other step rests on the view, which may be behind the server.
  std::vector<std::string_view> unread;
  for (const Step& step : plan_)
    if (!read_this_pass(step.path)) unread.push_back(step.path);
  if (unread.empty()) return false;
  ServerView& view = *store_.server_view;
  std::vector<PathStatus> statuses = statuses_of(server_tree(), unread, true);
  std::vector<std::string> unknown_folders;
  for (size_t i = 0; i < unread.size(); ++i) {
    if (statuses[i].error) {
      lookup_failures_.emplace_back(std::string(unread[i]), *statuses[i].error);
      unread_.emplace(unread[i]);
      continue;
    }
    view.set_file(unread[i], statuses[i].st);
    read_afresh_.emplace(unread[i]);
    // A file there in a folder that the view lacks: the folder is listed
    // now, from the nearest one the view holds.
    if (statuses[i].st && S_ISREG(statuses[i].st->st_mode) && view.find(unread[i]) == nullptr) {
      const size_t slash = unread[i].rfind('/');
      unknown_folders.emplace_back(
          unread[i].substr(0, slash == std::string_view::npos ? 0 : slash));
    }
  }
  if (!unknown_folders.empty()) {
    ServerView::Listed listed = view.list_folders(server_tree(), unknown_folders);
    patched_folders_.insert(patched_folders_.end(), listed.folders.begin(), listed.folders.end());
    std::sort(patched_folders_.begin(), patched_folders_.end());
  }
  // The plan is made again over the view as the reads left it.
  server_ = view.listing(store_.state);
  fresh_ = fresh_union(offline_, server_);
  kept_bytes_ = 0;
  recent_ = recent_flags();
  plan_.clear();
  settling_ = 0;
  deferred_ = 0;
  return true;
}

void Pass::refuse_unlisted(std::exception_ptr server_error) const {
  // A folder that could not be listed is no empty folder: the pass ends
  // before it decides anything.
  try {
    std::rethrow_exception(server_error);
  } catch (const SystemError& error) {
    if (!drive_trouble(error.error_number()) && error.error_number() != ESTALE) throw;
    check_drive_answers();
    std::string where = error.path().starts_with(join(options_.remote_root, ""))
                            ? error.path().substr(join(options_.remote_root, "").size())
                            : error.path();
    throw SyncRefused("Couldn't list the drive's folder '" + where + "' (" +
                      (error.error_number() == ESTALE ? "it changed while it was listed"
                                                      : trouble_words(error.error_number())) +
                      "), so nothing was synced.");
  }
}

void Pass::note_folding() {
  // Once for each offline folder: a case-sensitive one costs no call more
  // a pass. A dry run creates nothing, and goes by an earlier probe only.
  // Until the folder can tell, it is taken for one that folds: asking it
  // who holds a slot only reads, and finds nobody on a folder that keeps
  // all names apart, whereas taking one that folds for one that does not
  // would move a renamed file to the server trash.
  if (!options_.dry_run && store_.folding_probed_for != store_.cache_identity) {
    remove_slot_probe(offline_root_.get());
    if (std::optional<NameFolding> probed = probe_name_folding(offline_root_.get())) {
      store_.offline_folding = *probed;
      store_.folding_probed_for = store_.cache_identity;
      store_.slot_probes.clear();
    }
  }
  folds_ = store_.folding_probed_for != store_.cache_identity || store_.offline_folding.any();
}

std::vector<bool> Pass::recent_flags() {
  std::vector<std::string> kept = options_.keep_offline;
  for (std::string& folder : load_kept_folders(kept_folders_file(options_.state_file)))
    kept.push_back(std::move(folder));
  // The access times come from the scans' own status reads.
  std::vector<RecentCandidate> files(server_.size());
  auto note = [&](std::string_view path, int32_t offline, int32_t server) {
    if (server < 0) return;
    int64_t newest = std::max(server_[server].sig.mtime_ns, server_[server].atime_ns);
    if (offline >= 0) newest = std::max(newest, offline_[offline].atime_ns);
    bool keep = !kept.empty() && kept_offline(path, kept);
    if (keep) kept_bytes_ += server_[server].sig.size;
    files[server] = {server_[server].sig.size, static_cast<double>(newest) / kNsPerSecond, keep};
  };
  for (size_t p = 0; p < positions_then_; ++p)
    note(store_.state.path_at(p), offline_.at(p), server_.at(p));
  for (const UnionItem& item : fresh_) note(item.path, item.offline, item.server);
  double now = static_cast<double>(wall_clock_ns()) / kNsPerSecond;
  return recent_set(files, now - static_cast<double>(options_.recent_days) * 86400,
                    options_.cache_limit);
}

}  // namespace brenvo
