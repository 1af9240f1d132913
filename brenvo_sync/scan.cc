#include "brenvo_sync/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/walk.h"

namespace brenvo {
namespace {

constexpr std::array<std::string_view, 4> kIgnoredPrefixes = {"._", TMP_PREFIX, "~$", ".~lock"};
constexpr std::array<std::string_view, 4> kIgnoredSuffixes = {".swp", ".tmp", ".crdownload",
                                                              ".part"};

/// The digits that check a temporary copy's name: FNV-1a in 32 bits, in hex.
/// A user does not write them by chance, and two long names that begin
/// alike differ in them.
constexpr size_t kCheckDigits = 8;

std::string check_digits(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  std::string digits(kCheckDigits, '0');
  for (size_t i = kCheckDigits; i-- > 0; hash >>= 4) digits[i] = "0123456789abcdef"[hash & 0xf];
  return digits;
}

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

bool is_temporary_copy(std::string_view name) {
  constexpr size_t rest_at = TMP_PREFIX.size() + kCheckDigits + 1;
  if (name.size() < rest_at || !name.starts_with(TMP_PREFIX) || name[rest_at - 1] != '-')
    return false;
  return name.substr(TMP_PREFIX.size(), kCheckDigits) == check_digits(name.substr(rest_at));
}

bool ignored(std::string_view name) {
  for (std::string_view exact : IGNORED_NAMES)
    if (name == exact) return true;
  for (std::string_view prefix : kIgnoredPrefixes)
    if (name.starts_with(prefix)) return true;
  for (std::string_view suffix : kIgnoredSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

Signature signature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return signature_of(st);
}

ScanResult scan(const std::string& root) {
  ScanResult result;
  // The root itself is opened through a link if it is one.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) throw_errno(root);
  walk_tree(
      root_fd.get(), root,
      [&](std::string_view rel, const struct stat& st) {
        result.add(rel, signature_of(st), atime_ns(st));
      },
      [&](std::string_view rel) { result.add_temporary(std::string(rel)); });
  return result;
}

}  // namespace brenvo
