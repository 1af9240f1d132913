#include "brenvo_sync/change_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"

#ifdef __APPLE__
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

#include <climits>
#include <cstdlib>
#else
#include <dirent.h>
#include <sys/inotify.h>

#include <unordered_map>
#include <vector>

#include "brenvo_base/unique_fd.h"
#endif

namespace brenvo {

const char* listing_reason_text(ListingReason reason) {
  switch (reason) {
    case ListingReason::kNone: return "nothing";
    case ListingReason::kStart: return "the watch has just started";
    case ListingReason::kLost: return "the system dropped change reports";
    case ListingReason::kFolderMoved: return "a folder came, went or moved";
    case ListingReason::kWatchLimit:
      return "the system's limit of watched folders is reached "
             "(on Linux: fs.inotify.max_user_watches or max_user_instances)";
    case ListingReason::kSelfTest: return "a test change was not reported in time";
    case ListingReason::kRootChanged: return "the offline folder itself moved or went";
    case ListingReason::kUnavailable: return "change reports could not be set up";
    case ListingReason::kLongInterval: return "the long interval between whole listings passed";
  }
  return "unknown";
}

namespace {

/// Whether a changed entry of this name is one the sync never looks at: a
/// copy in progress of the engine's own and every other ignored name.
bool unwatched_name(std::string_view name) { return ignored(name); }

}  // namespace

#ifndef __APPLE__

// inotify: one watch per folder, since it does not watch a subtree. A
// folder that appears is watched as soon as its report is read, and the
// files made in it before that carry no report of their own, so a new
// folder asks for a whole listing.
struct ChangeWatch::Backend {
  static constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  const std::string root;
  const size_t max_watches;
  UniqueFd fd;
  int root_wd = -1;
  std::unordered_map<int, std::string> folders;  ///< watch → relative path, "" for the root

  Backend(std::string root_path, const ChangeWatchSettings& settings)
      : root(std::move(root_path)), max_watches(settings.max_watches) {}

  /// Watches the folder `rel` and every folder below it. kNone, or why not.
  ListingReason add_tree(const std::string& rel) {
    std::vector<std::string> waiting{rel};
    while (!waiting.empty()) {
      std::string dir = std::move(waiting.back());
      waiting.pop_back();
      std::string path = dir.empty() ? root : join(root, dir);
      if (max_watches != 0 && folders.size() >= max_watches) return ListingReason::kWatchLimit;
      int wd = ::inotify_add_watch(fd.get(), path.c_str(), kMask);
      if (wd < 0) {
        // Gone or replaced since it was found: its parent's report asks for
        // a listing, which finds what stands there now.
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return errno == ENOSPC ? ListingReason::kWatchLimit : ListingReason::kUnavailable;
      }
      if (dir.empty()) root_wd = wd;
      folders[wd] = dir;
      DIR* listing = ::opendir(path.c_str());
      if (listing == nullptr) continue;  // the pass's listing reports it
      while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || unwatched_name(name)) continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode);
        }
        if (is_dir) waiting.push_back(dir.empty() ? std::string(name) : join(dir, name));
      }
      ::closedir(listing);
    }
    return ListingReason::kNone;
  }

  ListingReason start() {
    folders.clear();
    root_wd = -1;
    fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return errno == EMFILE ? ListingReason::kWatchLimit : ListingReason::kUnavailable;
    ListingReason failed = add_tree("");
    if (failed != ListingReason::kNone) fd.reset();
    return failed;
  }

  /// Reads every report that waits. Sets `listing` when one asks for a whole
  /// listing, `rewatch` when the watches no longer name their folders, and
  /// `saw_probe` when `probe` was made in the root.
  void drain(WatchedChanges& out, const std::string& probe, bool& saw_probe, bool& rewatch) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing more waits
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        handle(*event, out, probe, saw_probe, rewatch);
      }
    }
  }

  void handle(const inotify_event& event, WatchedChanges& out, const std::string& probe,
              bool& saw_probe, bool& rewatch) {
    auto ask = [&](ListingReason reason) {
      if (out.listing == ListingReason::kNone) out.listing = reason;
    };
    if (event.mask & IN_Q_OVERFLOW) {
      ask(ListingReason::kLost);
      return;
    }
    if (event.mask & IN_IGNORED) {
      folders.erase(event.wd);
      if (event.wd == root_wd) {
        ask(ListingReason::kRootChanged);
        rewatch = true;
      }
      return;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) && event.wd == root_wd) {
      ask(ListingReason::kRootChanged);
      rewatch = true;
      return;
    }
    auto folder = folders.find(event.wd);
    if (event.len == 0 || folder == folders.end()) return;
    std::string_view name(event.name);
    if (folder->second.empty() && name == probe) {
      saw_probe = true;
      return;
    }
    if (unwatched_name(name)) return;
    std::string rel = folder->second.empty() ? std::string(name) : join(folder->second, name);
    if (event.mask & IN_ISDIR) {
      out.folders.insert(rel);
      // An empty folder's removal changes no file; its watch goes by itself.
      if (event.mask & IN_DELETE) return;
      ask(ListingReason::kFolderMoved);
      // A moved folder's watches still name it by its old path.
      if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO))
        rewatch = true;
      else if (add_tree(rel) == ListingReason::kWatchLimit)
        out.listing = ListingReason::kWatchLimit;
      return;
    }
    out.paths.insert(std::move(rel));
  }
};

#else  // __APPLE__

// FSEvents watches the whole subtree with one stream and reports on a
// dispatch queue of its own; the reports wait under a lock for take(). It
// has no limit of watched folders: a stream that cannot be made or started
// leaves the watch off.
struct ChangeWatch::Backend {
  const std::string root;
  std::string real_root;  ///< as FSEvents names paths: links resolved
  std::mutex mutex;
  WatchedChanges pending;
  bool probe_seen = false;
  std::string probe_name;
  FSEventStreamRef stream = nullptr;
  dispatch_queue_t queue = nullptr;

  // FSEvents has no limit of watched folders.
  Backend(std::string root_path, const ChangeWatchSettings&) : root(std::move(root_path)) {}
  ~Backend() { stop(); }

  void stop() {
    if (stream != nullptr) {
      FSEventStreamStop(stream);
      FSEventStreamInvalidate(stream);
      FSEventStreamRelease(stream);
      stream = nullptr;
    }
    if (queue != nullptr) {
      dispatch_release(queue);
      queue = nullptr;
    }
  }

  static void reported(ConstFSEventStreamRef, void* info, size_t count, void* event_paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    auto* self = static_cast<Backend*>(info);
    auto** paths = static_cast<char**>(event_paths);
    std::lock_guard lock(self->mutex);
    auto ask = [&](ListingReason reason) {
      if (self->pending.listing == ListingReason::kNone) self->pending.listing = reason;
    };
    for (size_t i = 0; i < count; ++i) {
      FSEventStreamEventFlags f = flags[i];
      if (f & (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
               kFSEventStreamEventFlagKernelDropped)) {
        ask(ListingReason::kLost);
        continue;
      }
      if (f & (kFSEventStreamEventFlagRootChanged | kFSEventStreamEventFlagUnmount)) {
        ask(ListingReason::kRootChanged);
        continue;
      }
      std::string_view path = paths[i];
      if (path.size() <= self->real_root.size() + 1 || !path.starts_with(self->real_root) ||
          path[self->real_root.size()] != '/')
        continue;  // the root itself, or outside it
      std::string_view rel = path.substr(self->real_root.size() + 1);
      std::string_view name = rel.substr(rel.rfind('/') + 1);
      if (rel == self->probe_name) {
        self->probe_seen = true;
        continue;
      }
      // A report below an ignored folder, or of an ignored name.
      bool skip = false;
      for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (unwatched_name(rel.substr(start, end - start))) skip = true;
        start = end + 1;
      }
      if (skip || name.empty()) continue;
      if (f & kFSEventStreamEventFlagItemIsDir) {
        if (f & (kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed))
          ask(ListingReason::kFolderMoved);
        if (f & (kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed |
                 kFSEventStreamEventFlagItemRemoved))
          self->pending.folders.emplace(rel);
        continue;
      }
      self->pending.paths.emplace(rel);
    }
  }

  ListingReason start() {
    stop();
    char resolved[PATH_MAX];
    if (::realpath(root.c_str(), resolved) == nullptr) return ListingReason::kUnavailable;
    real_root = resolved;
    CFStringRef path = CFStringCreateWithCString(nullptr, real_root.c_str(), kCFStringEncodingUTF8);
    if (path == nullptr) return ListingReason::kUnavailable;
    CFArrayRef paths = CFArrayCreate(nullptr, reinterpret_cast<const void**>(&path), 1,
                                     &kCFTypeArrayCallBacks);
    CFRelease(path);
    if (paths == nullptr) return ListingReason::kUnavailable;
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    stream = FSEventStreamCreate(nullptr, &Backend::reported, &context, paths,
                                 kFSEventStreamEventIdSinceNow, 0.1,
                                 kFSEventStreamCreateFlagFileEvents |
                                     kFSEventStreamCreateFlagNoDefer |
                                     kFSEventStreamCreateFlagWatchRoot);
    CFRelease(paths);
    if (stream == nullptr) return ListingReason::kUnavailable;
    queue = dispatch_queue_create("brenvo.change-watch", DISPATCH_QUEUE_SERIAL);
    FSEventStreamSetDispatchQueue(stream, queue);
    if (!FSEventStreamStart(stream)) {
      stop();
      return ListingReason::kUnavailable;
    }
    return ListingReason::kNone;
  }

  void drain(WatchedChanges& out, const std::string& probe, bool& saw_probe, bool& rewatch) {
    // Reports of the last tenth of a second may still be on their way; the
    // next take() gets them.
    std::lock_guard lock(mutex);
    probe_name = probe;
    if (pending.listing != ListingReason::kNone && out.listing == ListingReason::kNone)
      out.listing = pending.listing;
    if (pending.listing == ListingReason::kRootChanged) rewatch = true;
    out.paths.merge(pending.paths);
    out.folders.merge(pending.folders);
    pending = {};
    saw_probe = saw_probe || probe_seen;
    probe_seen = false;
  }
};

#endif  // __APPLE__

ChangeWatch::ChangeWatch(std::string root, ChangeWatchSettings settings)
    : root_(std::move(root)), settings_(std::move(settings)), backend_(new Backend(root_, settings_)) {
  last_listing_ = generation_moved_ = settings_.now();
  rewatch();
}

ChangeWatch::~ChangeWatch() = default;

void ChangeWatch::rewatch() {
  // Whatever was seen of the folder before may have changed unreported.
  ++generation_;
  broken_ = backend_->start();
  trusted_ = broken_ == ListingReason::kNone;
  probe_.clear();
  if (trusted_) start_self_test();
}

void ChangeWatch::start_self_test() {
  Clock::time_point now = settings_.now();
  last_self_test_ = now;
  if (!settings_.self_test) return;
  std::string name = std::string(TMP_PREFIX) + "watch-" + std::to_string(::getpid()) + "-" +
                     std::to_string(++probes_made_);
#ifdef __APPLE__
  // The stream reports paths, and must know the name before it reports it.
  {
    std::lock_guard lock(backend_->mutex);
    backend_->probe_name = name;
  }
#endif
  probe_ = name;
  probe_deadline_ = now + settings_.self_test_limit;
  std::string path = join(root_, name);
  if (settings_.make_probe) {
    settings_.make_probe(path);
    return;
  }
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A folder that takes no file cannot be tested, and is not trusted.
    probe_.clear();
    trusted_ = false;
    broken_ = ListingReason::kSelfTest;
    return;
  }
  ::close(fd);
  ::unlink(path.c_str());
}

void ChangeWatch::check_self_test(WatchedChanges& out) {
  Clock::time_point now = settings_.now();
  if (!probe_.empty() && now >= probe_deadline_) {
    probe_.clear();
    trusted_ = false;
    broken_ = ListingReason::kSelfTest;
  }
  if (now - last_self_test_ >= settings_.self_test_every) {
    // A watch that failed its test, or hit the limit, is set up afresh
    // first: the limit may have been raised, the folder may be back.
    if (!trusted_) {
      rewatch();
      if (out.listing == ListingReason::kNone && broken_ == ListingReason::kNone)
        out.listing = ListingReason::kStart;
    } else if (probe_.empty()) {
      start_self_test();
    }
  }
}

void ChangeWatch::look() {
  Clock::time_point now = settings_.now();
  bool moved = !trusted_;
  if (trusted_) {
    // Into a fresh set: a path that is held already and reported again is
    // news to the caller of peek().
    WatchedChanges fresh;
    bool saw_probe = false, again = false;
    backend_->drain(fresh, probe_, saw_probe, again);
    if (saw_probe) probe_.clear();
    if (again) {
      rewatch();
      if (fresh.listing == ListingReason::kNone) fresh.listing = ListingReason::kRootChanged;
    }
    if (fresh.listing == ListingReason::kWatchLimit) {
      trusted_ = false;
      broken_ = ListingReason::kWatchLimit;
    }
    // Until its self-test is answered, the watch has not shown that it
    // reports anything at all.
    moved = !fresh.quiet() || !probe_.empty();
    if (held_.listing == ListingReason::kNone) held_.listing = fresh.listing;
    held_.paths.merge(fresh.paths);
    held_.folders.merge(fresh.folders);
  }
  check_self_test(held_);
  if (!trusted_) {
    held_.listing = broken_;
    moved = true;
  }
  if (moved || now - generation_moved_ >= settings_.full_listing_every) {
    ++generation_;
    generation_moved_ = now;
  }
}

uint64_t ChangeWatch::peek() {
  look();
  return generation_;
}

WatchedChanges ChangeWatch::take() {
  look();
  WatchedChanges out = std::exchange(held_, {});
  if (first_) {
    first_ = false;
    if (out.listing == ListingReason::kNone) out.listing = ListingReason::kStart;
  }
  Clock::time_point now = settings_.now();
  if (out.listing == ListingReason::kNone && now - last_listing_ >= settings_.full_listing_every)
    out.listing = ListingReason::kLongInterval;
  return out;
}

}  // namespace brenvo
