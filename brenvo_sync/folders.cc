#include "brenvo_sync/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

/// One of the two folders: where it really is, and its status when it exists.
struct Folder {
  std::string real;
  std::optional<struct stat> status;
};

Folder look_at(const std::string& given) {
  Folder folder{resolved_path(given), std::nullopt};
  struct stat st;
  if (::stat(folder.real.c_str(), &st) == 0) folder.status = st;
  return folder;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether `inner` lies below `outer`: by its path, or through a folder
/// above it that is `outer` reached another way, such as a bind mount.
bool inside(const Folder& inner, const Folder& outer) {
  if (outer.real == "/" || inner.real.starts_with(outer.real + "/")) return inner.real != "/";
  if (!outer.status) return false;
  for (std::string above = parent_of(inner.real);; above = parent_of(above)) {
    struct stat st;
    if (::stat(above.c_str(), &st) == 0 && same_file(st, *outer.status)) return true;
    if (above == "/") return false;
  }
}

/// What a file name may hold of a folder's name: letters, digits, ".", "_"
/// and "-", at most 32 of them, never a leading dot.
std::string name_part(const std::string& real) {
  std::string name(leaf_of(real));
  std::string out;
  for (char c : name) {
    if (out.size() == 32) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (out.empty() && c == '.') continue;
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? "root" : out;
}

/// FNV-1a: the same number on every system and in every version, so that
/// a pair keeps its state file.
uint64_t fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string resolved_path(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) throw_failed("getcwd", ".");
    absolute = join(cwd.get(), path);
  }
  std::vector<std::string> missing;  // innermost first
  std::string head = absolute;
  std::optional<std::string> real;
  // realpath of "/" cannot fail, so the walk up ends.
  while (!(real = real_path(head))) {
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    missing.push_back(std::string(leaf_of(head)));
    head = parent_of(head);
  }
  std::string out = *real;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (name->empty() || *name == ".") continue;
    if (*name == "..") {
      out = parent_of(out);
      continue;
    }
    out = join(out, *name);
  }
  return out;
}

void check_folders_apart(const std::string& remote_root, const std::string& cache_dir) {
  Folder server = look_at(remote_root), offline = look_at(cache_dir);
  const std::string server_named = "the server folder " + remote_root;
  const std::string offline_named = "the offline folder " + cache_dir;
  const std::string apart = ". Sync needs two separate folders.";
  if (server.real == offline.real ||
      (server.status && offline.status && same_file(*server.status, *offline.status)))
    throw SyncRefused("The server folder " + remote_root + " and " + offline_named +
                      " are the same folder" + apart);
  if (inside(offline, server))
    throw SyncRefused("The offline folder " + cache_dir + " is inside " + server_named +
                      ", so every pass would copy the server folder into itself" + apart);
  if (inside(server, offline))
    throw SyncRefused("The server folder " + remote_root + " is inside " + offline_named +
                      ", so every pass would copy the offline folder into itself" + apart);
}

std::string default_state_dir(const std::string& home, const char* xdg_state_home) {
#ifdef __APPLE__
  (void)xdg_state_home;
  return join(home, "Library/Application Support/BrenvoDrive");
#else
  // A relative value is to be ignored, as the XDG base directory rules say.
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/')
    return join(xdg_state_home, "BrenvoDrive");
  return join(home, ".local/state/BrenvoDrive");
#endif
}

std::string pair_state_file(const std::string& state_dir, const std::string& remote_root,
                            const std::string& cache_dir) {
  std::string first = resolved_path(remote_root), second = resolved_path(cache_dir);
  if (second < first) std::swap(first, second);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a(first + '\0' + second)));
  return join(state_dir,
              "brenvo-sync/" + name_part(first) + "-" + name_part(second) + "-" + hash + ".json");
}

}  // namespace brenvo
