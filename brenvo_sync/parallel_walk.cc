#include "brenvo_sync/parallel_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"

namespace brenvo::walk_detail {
namespace {

/// A directory found by the walk. Each keeps its parent, so that a
/// directory whose parent is no longer held can be opened from above.
struct Node {
  enum class State { kWaiting, kListing, kListed };

  std::shared_ptr<Node> parent;  ///< null for the root
  std::string name;              ///< in its parent
  std::string rel;               ///< "" for the root
  State state = State::kWaiting;
  /// Open while directories found in it wait to be opened, if one of the
  /// held ones; the root's is the caller's, never held here.
  UniqueFd fd;
  size_t unopened = 0;  ///< directories found in it and not opened yet
  Listed listed;
};
using NodePtr = std::shared_ptr<Node>;

}  // namespace

struct ParallelWalk::Shared {
  int root_fd;
  const std::string& root;

  std::mutex mutex;
  std::condition_variable work;    ///< a directory may be listed, or stop
  std::condition_variable listed;  ///< the next one to hand out may be listed
  /// The directories not handed out yet, in walk_tree()'s order: the
  /// directories found in one are put right after it, last found first, as
  /// walk_tree()'s stack takes them.
  std::list<NodePtr> order;
  size_t held = 0;
  bool stop = false;
  std::vector<std::thread> workers;

  Shared(int fd, const std::string& name) : root_fd(fd), root(name) {}

  std::string path_of(const std::string& rel) const { return rel.empty() ? root : join(root, rel); }

  /// The first directory within kAhead of the front that waits to be
  /// listed, now claimed; null when there is none. Called locked.
  std::list<NodePtr>::iterator claim() {
    size_t seen = 0;
    for (auto it = order.begin(); it != order.end() && seen < kAhead; ++it, ++seen) {
      if ((*it)->state != Node::State::kWaiting) continue;
      (*it)->state = Node::State::kListing;
      return it;
    }
    return order.end();
  }

  /// Lists the claimed directory at `where` unlocked, and puts what it found
  /// in order. Called and returns locked.
  void list(std::unique_lock<std::mutex>& lock, std::list<NodePtr>::iterator where) {
    NodePtr node = *where;
    // Where to open it from: the parent when held, else the nearest held
    // directory above, and the names from there down.
    UniqueFd from;
    std::vector<const Node*> down;
    if (Node* parent = node->parent.get()) {
      const Node* at = parent;
      while (at->parent && !at->fd) {
        down.push_back(at);
        at = at->parent.get();
      }
      int fd = at->parent ? at->fd.get() : root_fd;
      from.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      int error = errno;
      if (--parent->unopened == 0 && parent->fd) {
        parent->fd.reset();
        --held;
      }
      if (!from)
        node->listed.error =
            std::make_exception_ptr(SystemError(error, path_of(node->rel), {}, {}, "fcntl"));
    }
    std::vector<std::string> found_dirs;
    lock.unlock();
    if (!node->listed.error) {
      try {
        list_unlocked(*node, std::move(from), down, found_dirs);
      } catch (...) {
        node->listed.error = std::current_exception();
      }
    }
    lock.lock();
    node->state = Node::State::kListed;
    if (!node->listed.error && !found_dirs.empty()) {
      node->unopened = found_dirs.size();
      auto after = std::next(where);
      for (std::string& name : found_dirs) {
        auto child = std::make_shared<Node>();
        child->parent = node;
        child->rel = node->rel.empty() ? name : node->rel + '/' + name;
        child->name = std::move(name);
        // Each goes before the one found before it.
        after = order.insert(after, std::move(child));
      }
      work.notify_all();
    }
    if (where == order.begin()) listed.notify_one();
  }

  /// Opens and lists `node`, from `from` (the root when not open) down
  /// through the directories `down` (deepest first). Puts its files in its
  /// listing and the names of its directories in `found_dirs`; holds it open
  /// when directories were found and a held place is free.
  void list_unlocked(Node& node, UniqueFd from, const std::vector<const Node*>& down,
                     std::vector<std::string>& found_dirs) {
    Listed& out = node.listed;
    const std::string& rel_dir = node.rel;
    int at = from ? from.get() : root_fd;
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      UniqueFd fd(
          ::openat(at, (*it)->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) throw_failed("openat", path_of((*it)->rel));
      from = std::move(fd);
      at = from.get();
    }
    // Never through a link: one that replaced the directory since its
    // listing could lead out of the tree.
    int fd = node.parent
                 ? ::openat(at, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                 : ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Listing dir = open_listing(fd, path_of(rel_dir));
    from.reset();
    auto add = [&](std::string_view name, bool temporary, const struct stat& st) {
      out.entries.push_back({static_cast<uint32_t>(out.names.size()),
                             static_cast<uint32_t>(name.size()), temporary, st});
      out.names.append(name);
    };
    read_listing(
        dir.get(), path_of(rel_dir), [&](std::string_view name) { found_dirs.emplace_back(name); },
        [&](std::string_view name) { add(name, true, {}); },
        [&](std::string_view name, const struct stat& st) { add(name, false, st); });
    if (found_dirs.empty() || !node.parent) return;
    std::lock_guard<std::mutex> guard(mutex);
    if (held >= kHeldDirectories) return;
    node.fd.reset(::fcntl(::dirfd(dir.get()), F_DUPFD_CLOEXEC, 0));
    if (node.fd) ++held;  // else its directories are opened from above
  }

  void run_worker() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      auto where = claim();
      if (where == order.end()) {
        work.wait(lock);
        continue;
      }
      list(lock, where);
    }
  }
};

ParallelWalk::ParallelWalk(int root_fd, const std::string& root, size_t listings)
    : shared_(std::make_unique<Shared>(root_fd, root)) {
  shared_->order.push_back(std::make_shared<Node>());
  // The root is listed by the first call of next(); the workers wait for
  // what it finds. The caller lists too, when it would only wait. Fewer
  // workers than asked for only make the walk slower.
  for (size_t i = 1; i < listings; ++i) {
    try {
      shared_->workers.emplace_back([shared = shared_.get()] { shared->run_worker(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ParallelWalk::~ParallelWalk() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->work.notify_all();
  for (std::thread& worker : shared_->workers) worker.join();
}

const Listed* ParallelWalk::next() {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (handed_out_) {
    // The one handed out last is done: the workers may list one more ahead.
    s.order.pop_front();
    s.work.notify_all();
  }
  handed_out_ = false;
  current_ = Listed();
  for (;;) {
    if (s.order.empty()) return nullptr;
    Node& front = *s.order.front();
    if (front.state == Node::State::kListed) break;
    if (front.state == Node::State::kWaiting) {
      // The caller would only wait: it lists the directory itself.
      front.state = Node::State::kListing;
      s.list(lock, s.order.begin());
      continue;
    }
    s.listed.wait(lock);
  }
  Node& front = *s.order.front();
  current_ = std::move(front.listed);
  current_.rel = front.rel;
  handed_out_ = true;
  return &current_;
}

bool on_network_drive(int fd) {
#ifdef __APPLE__
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && (fs.f_flags & MNT_LOCAL) == 0;
#elif defined(__linux__)
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x65735546:  // FUSE, which serves sshfs and the like
    case 0xfe534d42:  // SMB2
    case 0xff534d42:  // CIFS
    case 0x517b:      // SMB
    case 0x01021997:  // 9P
    case 0x00c36400:  // Ceph
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

}  // namespace brenvo::walk_detail
