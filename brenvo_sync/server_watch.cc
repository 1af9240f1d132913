#include "brenvo_sync/server_watch.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "brenvo_sync/idle_watch.h"
#include "brenvo_sync/tree.h"

namespace brenvo {
namespace {

ChangeWatchSettings server_settings(ChangeWatchSettings settings) {
  settings.self_test = false;
  // Read on the setup's thread: a caller's clock need not be safe there.
  settings.now = [] { return ChangeWatchSettings::Clock::now(); };
  return settings;
}

}  // namespace

/// What the setup's thread hands over.
struct ServerWatch::Setup {
  std::mutex mutex;
  std::condition_variable done_signal;
  std::unique_ptr<ChangeWatch> watch;  ///< set when the setup ended
};

ServerWatch::ServerWatch(std::string server_root, ChangeWatchSettings settings)
    : root_(std::move(server_root)), settings_(server_settings(std::move(settings))) {
  watched_root_ = root_identity();
  start();
}

ServerWatch::~ServerWatch() = default;

void ServerWatch::start() {
  watch_.reset();
  auto setup = std::make_shared<Setup>();
  setup_ = setup;
  // Detached: a drive that does not answer holds the thread, never the
  // engine. Whoever lets go of the setup last ends the watch.
  std::thread([setup, root = root_, settings = settings_] {
    auto watch = std::make_unique<ChangeWatch>(root, settings);
    std::lock_guard lock(setup->mutex);
    setup->watch = std::move(watch);
    setup->done_signal.notify_all();
  }).detach();
}

ChangeWatch* ServerWatch::ready() {
  if (setup_) {
    std::lock_guard lock(setup_->mutex);
    if (!setup_->watch) return nullptr;
    watch_ = std::move(setup_->watch);
  }
  setup_.reset();
  return watch_.get();
}

bool ServerWatch::trusted() {
  ChangeWatch* watch = ready();
  return watch != nullptr && watch->trusted();
}

bool ServerWatch::wait_until_set_up(std::chrono::milliseconds limit) {
  if (setup_) {
    std::unique_lock lock(setup_->mutex);
    setup_->done_signal.wait_for(lock, limit, [&] { return setup_->watch != nullptr; });
  }
  return ready() != nullptr;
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
    own_folders_.clear();
    start();
    return {};
  }
  ChangeWatch* watch = ready();
  if (watch == nullptr) return {};
  WatchedChanges changes = watch->take();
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
