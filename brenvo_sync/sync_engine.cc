// The engine: its settings, its passes and the two questions about the
// offline folder.
#include "brenvo_sync/sync_engine.h"

#include <cstdlib>
#include <mutex>

#include "brenvo_base/paths.h"
#include "brenvo_sync/change_journal.h"
#include "brenvo_sync/folders.h"
#include "brenvo_sync/pass.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/sync_store.h"

namespace brenvo {

const std::string CACHE_DIR = home_dir() + "/BrenvoDrive";
const std::string STATE_DIR = default_state_dir(home_dir(), std::getenv("XDG_STATE_HOME"));
const std::string STATE_FILE = STATE_DIR + "/sync_state.json";

SyncEngine::SyncEngine(SyncOptions options)
    : remote_root(options.remote_root),
      require_mount(options.require_mount),
      cache_dir(options.cache_dir),
      state_file(options.state_file),
      cache_limit(options.cache_limit),
      recent_days(options.recent_days),
      settle_seconds(options.settle_seconds),
      leftover_seconds(options.leftover_seconds),
      max_delete(options.max_delete),
      dry_run(options.dry_run),
      store_(std::make_unique<SyncStore>(std::move(options))) {
  if (store_->options.change_journal && !dry_run)
    journal_ = std::make_unique<ChangeJournal>(remote_root, require_mount);
}

SyncEngine::~SyncEngine() = default;

const SyncState& SyncEngine::state() const { return store_->state; }

int64_t SyncEngine::conflicts() const { return store_->conflicts; }

PassReport SyncEngine::sync(int allow_deletions) { return run_pass(allow_deletions, false); }

PassReport SyncEngine::quick_sync() { return run_pass(0, true); }

PassReport SyncEngine::run_pass(int allow_deletions, bool quick) {
  if (!idle_ && !journal_) return Pass(*store_, hooks(), allow_deletions, quick).run();
  // The server files that the pass writes change their folders' times:
  // those changes are the pass's own, and no reason to list the server.
  // Those files and the new names of what it renamed are what the other
  // computers hear of.
  std::mutex mutex;
  std::vector<std::string> written;
  std::vector<std::string> changed;
  std::function<void(std::string_view, std::string_view)> told = [&](std::string_view action,
                                                                     std::string_view rel) {
    const bool wrote = action == "push" || action == "trash";
    if (wrote || action == "rename") {
      std::lock_guard lock(mutex);
      if (wrote) written.emplace_back(rel);
      changed.emplace_back(rel);
    }
    if (on_action) on_action(action, rel);
  };
  // A full pass that the watch asked for lists only where the server changed.
  store_->server_patch = quick || !idle_ ? std::nullopt : idle_->patch();
  PassReport report;
  try {
    report = Pass(*store_, {told, on_conflict, on_progress, progress_clock, stop}, allow_deletions,
                  quick)
                 .run();
  } catch (...) {
    // What the pass wrote before it gave up is on the server all the same.
    announce(changed);
    throw;
  }
  // Before the watch takes the folders' times: the journal's folder, made
  // at the first announcement, changes the root's.
  announce(changed);
  if (idle_) idle_->pass_done(report, written);
  if (server_watch_) server_watch_->wrote(written);
  return report;
}

void SyncEngine::announce(const std::vector<std::string>& server_paths) {
  if (!journal_ || server_paths.empty()) return;
  try {
    journal_->announce(server_paths);
  } catch (const SystemError&) {
    // Not heard, the other computers find the change by their own checks.
  }
}

NextPass SyncEngine::next_pass(bool full_due) {
  if (dry_run) return full_due ? NextPass::kFull : NextPass::kQuick;
  watch_offline();
  // What other computers say they wrote: where the watch looks, never
  // what a pass does unchecked.
  if (journal_)
    if (std::vector<std::string> heard = journal_->read(); !heard.empty())
      idle_->hint_server(heard);
  if (!server_watch_ && idle_settings.watch_server)
    server_watch_ = std::make_unique<ServerWatch>(remote_root, idle_settings.offline);
  if (server_watch_) {
    // Saved on the drive from this computer: the server is read there, and
    // the other computers hear of it ("" says only that reports were lost).
    std::vector<std::string> saved = server_watch_->take(store_->state);
    if (!saved.empty()) idle_->hint_server(saved);
    std::erase(saved, std::string());
    announce(saved);
  }
  return idle_->next(full_due, store_->state);
}

void SyncEngine::hint_server(const std::vector<std::string>& rels) {
  if (idle_) idle_->hint_server(rels);
}

void SyncEngine::watch_offline() {
  if (dry_run || idle_) return;
  idle_ = std::make_unique<IdleWatch>(cache_dir, remote_root, idle_settings);
  store_->note_server_folders = true;
  store_->server_view = &idle_->view();
}

PassHooks SyncEngine::hooks() const {
  return {on_action, on_conflict, on_progress, progress_clock, stop};
}

OfflineStatus walk_offline_status(const std::string& folder, const SyncState& state) {
  // A folder that cannot be read holds back only itself, as in a pass.
  std::vector<std::string> unlisted;
  ScanResult local = scan(folder, &unlisted);
  OfflineStatus status;
  size_t known = 0;
  for (const ScanResult::Entry& entry : local) {
    const StateEntry* recorded = state.find(entry.path);
    if (recorded != nullptr) ++known;
    if (recorded == nullptr || recorded->local != entry.sig) ++status.pending;
    status.bytes += entry.sig.size;
  }
  // Below a folder that could not be read, a recorded file is not gone.
  if (!unlisted.empty())
    state.for_each([&](std::string_view path, const StateEntry&) {
      for (const std::string& rel : unlisted)
        if (below(path, rel)) {
          ++known;
          return;
        }
    });
  // Each recorded path that is gone offline waits to be deleted on the server.
  status.pending += static_cast<int>(state.size() - known);
  status.files = static_cast<int64_t>(local.size());
  return status;
}

OfflineStatus SyncEngine::offline_status() {
  const SyncState& state = store_->state;
  if (!idle_) return walk_offline_status(cache_dir, state);
  // Read before the walk: a change made while it runs moves the number,
  // and the next count walks again. The count depends on nothing but the
  // folder and the state, so with neither changed a walk finds the same.
  const uint64_t watched = idle_->offline_generation();
  if (counted_ && counted_->watched == watched && counted_->state_version == state.version())
    return counted_->status;
  // A failed walk leaves nothing to reuse: the next one fails the same way
  // or counts afresh.
  counted_.reset();
  counted_ = Counted{walk_offline_status(cache_dir, state), watched, state.version()};
  return counted_->status;
}

std::pair<int64_t, int64_t> SyncEngine::cache_summary() {
  OfflineStatus status = offline_status();
  return {status.files, status.bytes};
}

}  // namespace brenvo
