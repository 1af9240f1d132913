// What a pass reports: its failures, by plan position, and the offline
// folder as the pass leaves it.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/pass.h"

namespace brenvo {

void Pass::fail(size_t position, const std::string& rel, const SystemError& error) {
  // On a network drive a handle goes stale when another computer replaces
  // or removes the file, or a folder above it, while this pass holds it or
  // has just listed it: the file changed, and a later pass sees it as it is.
  if (error.error_number() == ESTALE)
    return fail(position, rel, error.path(), FileChanged::kDescription, {}, true);
  if (drive_trouble(error.error_number()) &&
      error.path().starts_with(join(options_.remote_root, "")))
    check_drive_answers();
  fail(position, rel, error.path(), plain_description(error), error.operation(), false);
}

void Pass::check_drive_answers() const {
  // A network client asks the server for the figures every time.
  struct statvfs figures;
  if (::statvfs(options_.remote_root.c_str(), &figures) == 0) return;
  const int error = errno;
  if (!drive_trouble(error)) return;
  throw SyncRefused(std::string(kDriveFailingMessage) + " (" + trouble_words(error) +
                    "), so sync waits for it.");
}

void Pass::fail(size_t position, const std::string& rel, const std::string& path,
                std::string description, std::string operation, bool changed) {
  PathFailure failure{rel, std::move(description), std::move(operation), {}, path, changed};
  // The folders never overlap, so at most one root holds the file.
  for (const auto& [side, root] :
       {std::pair{"offline", &options_.cache_dir}, std::pair{"server", &options_.remote_root}}) {
    std::string prefix = join(*root, "");
    if (path.starts_with(prefix)) {
      failure.side = side;
      failure.where = path.substr(prefix.size());
      break;
    }
  }
  failures_.emplace_back(position, std::move(failure));
}

bool Pass::listed_fresh_offline(std::string_view path) const {
  auto it = std::lower_bound(fresh_.begin(), fresh_.end(), UnionItem{path}, path_less);
  return it != fresh_.end() && it->path == path && it->offline >= 0;
}

PassReport Pass::report() {
  PassReport out;
  out.quick = quick_;
  out.deferred = deferred_;
  out.changes = changes_;
  std::stable_sort(failures_.begin(), failures_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [position, failure] : failures_) {
    out.errors.push_back(failure.rel + ": " + failure.description);
    out.failures.push_back(std::move(failure));
  }
  out.conflicts = store_.conflicts;
  out.conflicts_made = conflicts_;
  out.settling = settling_;
  out.held_deletions = std::move(held_);
  out.synced_files = synced_;
  out.kept_offline_bytes = kept_bytes_;
  if (!quick_) {
    out.server_folders = std::move(server_folders_);
    out.server_files = static_cast<int64_t>(server_.size());
    out.server_on_network = server_root_ && walk_detail::on_network_drive(server_root_.get());
    out.patched = patched_;
    out.listed_folders = std::move(patched_folders_);
  }
  // The offline folder as the listing saw it and the actions left it,
  // against the state as the pass leaves it: what a fresh scan would count,
  // without one.
  const SyncState& state = store_.state;
  auto count = [&](const Signature* now, const StateEntry* entry) {
    if (now != nullptr) {
      ++out.offline_files;
      out.offline_bytes += now->size;
    }
    if (now != nullptr ? entry == nullptr || entry->local != *now : entry != nullptr) ++out.pending;
  };
  for (size_t p = 0; p < positions_then_; ++p) {
    std::string_view path = state.path_at(p);
    // Below an offline folder that could not be listed, a file is not gone.
    if (overridden(path) || offline_.left_out(path)) continue;
    const StateEntry* entry = state.entry_at(p);
    if (entry == nullptr) entry = state.find(path);  // forgotten, perhaps recorded again
    int32_t i = offline_.at(p);
    count(i >= 0 ? &offline_[i].sig : nullptr, entry);
  }
  for (const UnionItem& item : offline_.fresh())
    if (!overridden(item.path)) count(&offline_[item.offline].sig, state.find(item.path));
  for (const auto& [path, now] : offline_now_) count(now ? &*now : nullptr, state.find(path));
  // An entry made by this pass for a path that neither the offline listing
  // nor an action's change holds has no offline copy.
  for (size_t p = positions_then_; p < state.positions(); ++p) {
    std::string_view path = state.path_at(p);
    if (state.entry_at(p) != nullptr && !overridden(path) && !listed_fresh_offline(path))
      ++out.pending;
  }
  return out;
}

}  // namespace brenvo
