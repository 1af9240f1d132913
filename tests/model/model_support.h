// Helpers of the model test that know nothing of the engine: file trees read
// without touching access times, the random source, and child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::model {

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

int64_t now_ns();
int64_t monotonic_ns();
void pause_us(int64_t us);

/// A seeded random source; every choice of a history goes through it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  /// A whole number in [low, high].
  int64_t between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(engine_);
  }
  double real() { return std::uniform_real_distribution<double>(0, 1)(engine_); }
  bool chance(double p) { return real() < p; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(between(0, static_cast<int64_t>(items.size()) - 1))];
  }
  std::string bytes(size_t n);

 private:
  std::mt19937_64 engine_;
};

/// A regular file as the test reads it.
struct FileInfo {
  std::string bytes;
  int64_t mtime_ns = 0;
  int64_t atime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t size = 0;
  mode_t mode = 0;
  ino_t inode = 0;
};

/// Relative path → file, for every regular file below a root. Top-level
/// entries named in `skip` are left out; so are symbolic links.
using Files = std::map<std::string, FileInfo>;
Files read_tree(const std::string& root, const std::set<std::string>& skip = {},
                bool with_bytes = true);
/// Relative paths of the directories below a root, parents first.
std::vector<std::string> list_dirs(const std::string& root, const std::set<std::string>& skip = {});

/// The whole content of a file, read without changing its access time.
std::optional<std::string> read_file(const std::string& path);
/// The whole content of an open file, from its start.
std::optional<std::string> read_fd(int fd);
bool write_all(int fd, std::string_view data, off_t offset);
void make_dirs(const std::string& path);
/// Removes a file or a whole tree; nothing there is no error.
void remove_tree(const std::string& path);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
void set_times(const std::string& path, int64_t atime_ns, int64_t mtime_ns);
std::string parent_of(const std::string& rel);
std::string join(const std::string& a, const std::string& b);
std::string hex(uint64_t value);

/// The same ignore rule as the engine's, written afresh from its definition.
bool ignored_name(std::string_view name);
bool ignored_path(std::string_view rel);
/// Whether the engine made `rel` for its own use: a temporary copy, or a file
/// in a temporary folder of its own.
bool engine_temporary(std::string_view rel);

/// A child process with its output in two files.
struct Child {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  ///< set on top of ours
  std::vector<std::string> unset_env;
  /// Drop the capabilities that let root ignore file permissions, so that a
  /// folder without write permission stops the child as it stops a user.
  bool drop_dac = false;
  std::string out_path;
  std::string err_path;
};

/// Held shared while a child is made and until it has run its program, and
/// alone by whoever closes a descriptor that no child may keep: a child made
/// by another thread holds every descriptor of ours until its exec, and so a
/// lock released meanwhile would stay taken.
std::shared_mutex& fork_gate();

Child spawn(const SpawnOptions& options);
/// True when the child has ended; it stays waitable.
bool has_ended(const Child& child);
/// Waits for the child; the wait status, or -1 after `timeout_ms` (the child
/// is then killed).
int wait_child(const Child& child, int64_t timeout_ms);

}  // namespace brenvo::model
