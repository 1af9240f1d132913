#include "brenvo_sync/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/walk.h"

#ifdef __APPLE__
#include <uuid/uuid.h>
#endif

namespace brenvo {
namespace {

constexpr std::array<std::string_view, 4> kIgnoredPrefixes = {"._", TMP_PREFIX, "~$", ".~lock"};
constexpr std::array<std::string_view, 4> kIgnoredSuffixes = {".swp", ".tmp", ".crdownload",
                                                              ".part"};

/// The digits that check a temporary copy's name: FNV-1a in 32 bits, in hex.
/// A user does not write them by chance, and two long names that begin
/// alike differ in them.
constexpr size_t kCheckDigits = 8;

uint32_t fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string hex_digits(uint32_t value, size_t count) {
  std::string digits(count, '0');
  for (size_t i = count; i-- > 0; value >>= 4) digits[i] = "0123456789abcdef"[value & 0xf];
  return digits;
}

std::string check_digits(std::string_view text) { return hex_digits(fnv1a(text), kCheckDigits); }

}  // namespace

size_t utf8_prefix_size(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t size = max;
  // A byte 10xxxxxx goes on with a character that began before it.
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return size;
}

std::string temporary_name(std::string_view name) {
  constexpr size_t room = NAME_MAX_BYTES - TMP_PREFIX.size() - kCheckDigits - 1;
  std::string rest(name);
  if (rest.size() > room) {
    // Cut short, it keeps the check digits of the whole name, so that two
    // long names that begin alike never share a temporary copy.
    rest.resize(utf8_prefix_size(name, room - kCheckDigits - 1));
    rest.append("-").append(check_digits(name));
  }
  return std::string(TMP_PREFIX).append(check_digits(rest)).append("-").append(rest);
}

std::string temporary_name(std::string_view name, std::string_view writer) {
  return temporary_name(std::string(writer).append("-").append(name));
}

std::string swap_name(std::string_view name, std::string_view writer) {
  return temporary_name(std::string(writer).append("+").append(name));
}

uint32_t this_host() {
  static const uint32_t host = [] {
    std::string id;
#ifdef __APPLE__
    uuid_t uuid;
    const timespec wait = {5, 0};
    if (::gethostuuid(uuid, &wait) == 0)
      id.assign(reinterpret_cast<const char*>(uuid), sizeof uuid);
#else
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (std::ifstream file(path); file && std::getline(file, id) && !id.empty()) break;
      id.clear();
    }
#endif
    // A host name is no identity: two Macs are often both "MacBook-Pro".
    return id.empty() ? 0u : std::max(fnv1a(id), 1u);
  }();
  return host;
}

std::string new_writer_mark() {
  static std::atomic<uint32_t> count{0};
  return hex_digits(this_host(), 8) + hex_digits(static_cast<uint32_t>(::getpid()), 8) +
         hex_digits(count.fetch_add(1, std::memory_order_relaxed), 8);
}

std::optional<CopyWriter> copy_writer(std::string_view name) {
  constexpr size_t mark_at = TMP_PREFIX.size() + kCheckDigits + 1;
  constexpr size_t mark_size = 24;
  if (!is_temporary_copy(name) || name.size() <= mark_at + mark_size ||
      (name[mark_at + mark_size] != '-' && name[mark_at + mark_size] != '+'))
    return std::nullopt;
  uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view digits = name.substr(mark_at + 8 * i, 8);
    if (std::from_chars(digits.data(), digits.data() + 8, parts[i], 16).ptr != digits.data() + 8)
      return std::nullopt;
  }
  return CopyWriter{parts[0], parts[1], name[mark_at + mark_size] == '+',
                    std::string(name.substr(mark_at + mark_size + 1))};
}

bool is_temporary_copy(std::string_view name) {
  constexpr size_t rest_at = TMP_PREFIX.size() + kCheckDigits + 1;
  if (name.size() < rest_at || !name.starts_with(TMP_PREFIX) || name[rest_at - 1] != '-')
    return false;
  return name.substr(TMP_PREFIX.size(), kCheckDigits) == check_digits(name.substr(rest_at));
}

namespace {

bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

bool nfs_hidden_name(std::string_view name) {
  // Linux: ".nfs", the file's 16-digit id and an 8-digit count.
  if (name.size() == 4 + 24 && name.starts_with(".nfs") && is_hex(name.substr(4))) return true;
  // macOS: ".nfs.", 8 digits, ".", 4 digits.
  return name.size() == 5 + 8 + 1 + 4 && name.starts_with(".nfs.") && is_hex(name.substr(5, 8)) &&
         name[13] == '.' && is_hex(name.substr(14));
}

bool storage_server_folder(std::string_view name) {
  return std::find(STORAGE_SERVER_FOLDERS.begin(), STORAGE_SERVER_FOLDERS.end(), name) !=
         STORAGE_SERVER_FOLDERS.end();
}

bool ignored(std::string_view name) {
  for (std::string_view exact : IGNORED_NAMES)
    if (name == exact) return true;
  if (nfs_hidden_name(name)) return true;
  for (std::string_view prefix : kIgnoredPrefixes)
    if (name.starts_with(prefix)) return true;
  for (std::string_view suffix : kIgnoredSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

Signature signature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_failed("stat", path);
  return signature_of(st);
}

ScanResult scan(const std::string& root, std::vector<std::string>* unlisted) {
  ScanResult result;
  // The root itself is opened through a link if it is one.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) throw_failed("open", root);
  walk_tree(
      root_fd.get(), root,
      [&](std::string_view rel, const struct stat& st) {
        result.add(rel, signature_of(st), atime_ns(st));
      },
      [&](std::string_view rel) { result.add_temporary(std::string(rel)); }, IgnoreFolder(),
      [&](std::string_view rel, const SystemError& error) {
        if (unlisted == nullptr || !leaves_out_alone(error)) throw error;
        unlisted->emplace_back(rel);
      });
  // A folder that failed part way through its listing gave some of its
  // files: none of them is taken, as none below it.
  if (unlisted != nullptr && !unlisted->empty()) {
    ScanResult whole;
    for (const ScanResult::Entry& entry : result)
      if (std::none_of(unlisted->begin(), unlisted->end(),
                       [&](const std::string& folder) { return below(entry.path, folder); }))
        whole.add(entry.path, entry.sig, entry.atime_ns);
    for (const std::string& rel : result.temporaries()) whole.add_temporary(rel);
    return whole;
  }
  return result;
}

}  // namespace brenvo
