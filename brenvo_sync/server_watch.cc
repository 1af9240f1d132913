#include "brenvo_sync/server_watch.h"

#include <sys/stat.h>

#include "brenvo_sync/idle_watch.h"
#include "brenvo_sync/tree.h"

namespace brenvo {
namespace {

ChangeWatchSettings without_self_test(ChangeWatchSettings settings) {
  settings.self_test = false;
  return settings;
}

}  // namespace

ServerWatch::ServerWatch(std::string server_root, ChangeWatchSettings settings)
    : root_(std::move(server_root)), settings_(without_self_test(std::move(settings))) {
  watched_root_ = root_identity();
  watch_ = std::make_unique<ChangeWatch>(root_, settings_);
}

std::pair<dev_t, ino_t> ServerWatch::root_identity() const {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::vector<std::string> ServerWatch::take(const SyncState& state) {
  // An unmount drops the watches (the watch then follows the folder under
  // the mount point); a mount over the root reports nothing at all: without
  // the self-test, only what stands at the root tells.
  const std::pair<dev_t, ino_t> now = root_identity();
  if (now != watched_root_) {
    watched_root_ = now;
    watch_ = std::make_unique<ChangeWatch>(root_, settings_);
    own_folders_.clear();
    return {};
  }
  WatchedChanges changes = watch_->take();
  std::vector<std::string> out =
      changes_among(Tree(root_), state, changes.paths, &StateEntry::remote);
  for (const std::string& folder : changes.folders)
    if (!own_folders_.contains(folder)) out.push_back(folder);
  own_folders_.clear();
  if (changes.listing == ListingReason::kLost) out.emplace_back();
  return out;
}

void ServerWatch::wrote(const std::vector<std::string>& written) {
  for (const std::string& rel : written)
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      own_folders_.insert(rel.substr(0, slash));
}

}  // namespace brenvo
