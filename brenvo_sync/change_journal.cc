#include "brenvo_sync/change_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/scan.h"
#include "brenvo_sync/walk.h"

namespace brenvo {
namespace {

constexpr std::string_view kHeader = "brenvo-journal 1\n";
/// The last line of every entry: a file cut short anywhere lacks it.
constexpr std::string_view kEnd = "end\n";
constexpr std::string_view kTemporaryPrefix = "tmp-";
constexpr size_t kTimeDigits = 16;
constexpr size_t kWriterDigits = 24;
constexpr size_t kSequenceDigits = 8;
constexpr size_t kEntryNameSize = kTimeDigits + 1 + kWriterDigits + 1 + kSequenceDigits;

bool lower_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hex(uint64_t value, size_t digits) {
  std::string out(digits, '0');
  for (size_t i = digits; i-- > 0; value >>= 4) out[i] = "0123456789abcdef"[value & 0xf];
  return out;
}

/// The paths of an entry's text; none when the text is no whole entry or
/// names a path that no entry may hold.
std::optional<std::vector<std::string>> parse_entry(std::string_view text) {
  if (text.size() < kHeader.size() + kEnd.size() || !text.starts_with(kHeader) ||
      !text.ends_with(kEnd))
    return std::nullopt;
  std::string_view body = text.substr(kHeader.size(), text.size() - kHeader.size() - kEnd.size());
  std::vector<std::string> rels;
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rel = body.substr(start, end - start);
    if (!journal_path_ok(rel)) return std::nullopt;
    rels.emplace_back(rel);
    start = end + 1;
  }
  return rels;
}

/// The names in the folder open at `folder`, which `path` names in errors.
/// Throws SystemError: a listing cut short would have the entries left out
/// taken for removed, and read again when they showed once more.
std::vector<std::string> names_listed(int folder, const std::string& path) {
  walk_detail::Listing listing =
      walk_detail::open_listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) throw_failed("readdir", path);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

bool journal_path_ok(std::string_view rel) {
  // An entry holds one path a line.
  if (rel.size() > kJournalPathMaxBytes || rel.find('\0') != std::string_view::npos ||
      rel.find('\n') != std::string_view::npos || !plain_relative(rel))
    return false;
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = std::min(rel.find('/', start), rel.size());
    std::string_view name = rel.substr(start, slash - start);
    if (name.size() > NAME_MAX_BYTES || ignored(name)) return false;
    start = slash + 1;
  }
  return true;
}

std::string journal_entry_name(int64_t time_ns, std::string_view writer, uint32_t sequence) {
  return hex(static_cast<uint64_t>(std::max<int64_t>(time_ns, 0)), kTimeDigits) + "-" +
         std::string(writer) + "-" + hex(sequence, kSequenceDigits);
}

std::optional<JournalName> parse_journal_name(std::string_view name) {
  JournalName parsed;
  if (name.starts_with(kTemporaryPrefix)) {
    parsed.temporary = true;
    name.remove_prefix(kTemporaryPrefix.size());
  }
  if (name.size() != kEntryNameSize || name[kTimeDigits] != '-' ||
      name[kTimeDigits + 1 + kWriterDigits] != '-')
    return std::nullopt;
  std::string_view time = name.substr(0, kTimeDigits);
  std::string_view writer = name.substr(kTimeDigits + 1, kWriterDigits);
  std::string_view sequence = name.substr(kTimeDigits + 1 + kWriterDigits + 1);
  if (!lower_hex(time) || !lower_hex(writer) || !lower_hex(sequence)) return std::nullopt;
  uint64_t time_ns = 0;
  std::from_chars(time.data(), time.data() + time.size(), time_ns, 16);
  if (time_ns > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  parsed.time_ns = static_cast<int64_t>(time_ns);
  parsed.writer = std::string(writer);
  return parsed;
}

ChangeJournal::ChangeJournal(std::string server_root, bool require_mount, JournalSettings settings)
    : server_(std::move(server_root)),
      require_mount_(require_mount),
      settings_(std::move(settings)),
      writer_(new_writer_mark()) {}

UniqueFd ChangeJournal::open_folder() const {
  Tree::Parent root = server_.open_parent(JOURNAL_DIR, false);
  UniqueFd folder(
      ::openat(root.fd.get(), root.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder && errno != ENOENT) throw_failed("open", server_.path(JOURNAL_DIR));
  return folder;
}

void ChangeJournal::announce(const std::vector<std::string>& rels) {
  std::vector<std::string> named;
  for (const std::string& rel : rels)
    if (journal_path_ok(rel)) named.push_back(rel);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  if (named.empty() || (require_mount_ && !mount_point_device(server_.root()))) return;

  UniqueFd folder = open_folder();
  if (!folder) {
    const std::string path = server_.path(JOURNAL_DIR);
    UniqueFd root = server_.open_root();
    struct stat root_st;
    if (::fstat(root.get(), &root_st) != 0) throw_failed("stat", server_.root());
    if (::mkdirat(root.get(), JOURNAL_DIR.data(), 0700) != 0 && errno != EEXIST)
      throw_failed("mkdir", path);
    folder = open_folder();
    if (!folder) throw SystemError(ENOENT, path, {}, {}, "open");
    // Whoever may write at the root, on any computer, may announce and
    // prune; the process's umask is no measure of that. The sticky bit is
    // left out: it would keep each user from pruning the others' entries.
    if (::fchmod(folder.get(), root_st.st_mode & 0777) != 0) throw_failed("chmod", path);
  }

  auto write_entry = [&](const std::string& text) {
    const std::string name = journal_entry_name(settings_.now(), writer_, sequence_++);
    const std::string tmp = std::string(kTemporaryPrefix) + name;
    const std::string tmp_path = join(server_.path(JOURNAL_DIR), tmp);
    // Neither the entry nor its name is flushed to the server's disk: after
    // a power cut there, an entry cut short lacks its last line and is
    // skipped, and one lost costs the others only the time their own
    // checks take. An NFS client sends the bytes to the server at close.
    UniqueFd fd(::openat(folder.get(), tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw_failed("open", tmp_path);
    try {
      for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_failed("write", tmp_path);
        done += static_cast<size_t>(n);
      }
      // A network drive reports a failed write at the close.
      if (::close(fd.release()) != 0) throw_failed("close", tmp_path);
      // The entry appears whole under its name or not at all, and never
      // replaces another: each name is its writer's own anyway.
      if (rename_exclusive(folder.get(), tmp.c_str(), folder.get(), name.c_str()) != 0)
        throw_failed("rename", tmp_path, join(server_.path(JOURNAL_DIR), name));
    } catch (...) {
      ::unlinkat(folder.get(), tmp.c_str(), 0);
      throw;
    }
  };

  std::string text(kHeader);
  for (const std::string& rel : named) {
    if (text.size() + rel.size() + 1 + kEnd.size() > kJournalEntryMaxBytes) {
      write_entry(text.append(kEnd));
      text = kHeader;
    }
    text.append(rel).push_back('\n');
  }
  write_entry(text.append(kEnd));
}

std::optional<std::vector<std::string>> ChangeJournal::read_entry(int folder,
                                                                  const std::string& name) const {
  // No link is followed, and a pipe put there does not hold the read up.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kJournalEntryMaxBytes))
    return std::nullopt;
  // The file may have grown since the status: no more than the limit is read.
  std::string text(kJournalEntryMaxBytes + 1, '\0');
  size_t size = 0;
  while (size < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > kJournalEntryMaxBytes) return std::nullopt;
  text.resize(size);
  return parse_entry(text);
}

size_t ChangeJournal::prune_names(int folder, const std::vector<std::string>& names) {
  const int64_t now = settings_.now();
  size_t removed = 0;
  for (const std::string& name : names) {
    std::optional<JournalName> parsed = parse_journal_name(name);
    if (!parsed) continue;
    // Both computed in 128 bits: a time from a hostile name may be anything.
    const __int128 age = static_cast<__int128>(now) - parsed->time_ns;
    if (age <= settings_.max_age_ns && -age <= settings_.max_age_ns) continue;
    // Another computer may have removed it a moment before.
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++removed;
    seen_.erase(name);
  }
  return removed;
}

size_t ChangeJournal::prune() {
  UniqueFd folder = open_folder();
  if (!folder) return 0;
  return prune_names(folder.get(), names_listed(folder.get(), server_.path(JOURNAL_DIR)));
}

std::vector<std::string> ChangeJournal::read() {
  const bool first = !started_;
  started_ = true;
  std::set<std::string> rels;
  try {
    // By its path rather than from the root opened first: an open of a
    // folder is a request of its own on a network drive, and the journal's
    // folder is read at every tick. The root may be a link; the folder in
    // it is never followed.
    const std::string path = server_.path(JOURNAL_DIR);
    struct stat st;
    const bool found = fresh_stat_at(AT_FDCWD, path.c_str(), &st) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) throw_failed("statx", path);
    if (!found || !S_ISDIR(st.st_mode)) {
      // Made again later, everything in it is new.
      listed_.reset();
      seen_.clear();
      return {};
    }
    const Stamp stamp{st.st_ino, mtime_ns(st)};
    const int64_t now = settings_.now();
    bool prune_due = false;
    if (now >= next_prune_ns_) {
      prune_due = std::any_of(seen_.begin(), seen_.end(), [&](const std::string& name) {
        std::optional<JournalName> parsed = parse_journal_name(name);
        const __int128 age = parsed ? static_cast<__int128>(now) - parsed->time_ns : 0;
        return age > settings_.max_age_ns || -age > settings_.max_age_ns;
      });
    }
    if (!first && listed_ == stamp && !list_again_ && !prune_due) return {};
    list_again_ = !(listed_ == stamp);

    UniqueFd folder = open_folder();
    if (!folder) return {};
    std::vector<std::string> names = names_listed(folder.get(), path);
    // Oldest first, so that a read cut short leaves the newest for the next.
    std::sort(names.begin(), names.end());
    std::set<std::string> seen;
    size_t taken = 0;
    bool left_unread = false;
    for (const std::string& name : names) {
      if (seen_.count(name) != 0) {
        seen.insert(name);
        continue;
      }
      // A temporary becomes an entry under another name, if ever; other
      // names are none of the journal's and are looked at no further.
      std::optional<JournalName> parsed = parse_journal_name(name);
      if (!parsed || parsed->temporary) continue;
      if (!first && parsed->writer != writer_) {
        if (taken == kJournalEntriesPerRead) {
          left_unread = true;
          continue;
        }
        ++taken;
        if (std::optional<std::vector<std::string>> named = read_entry(folder.get(), name))
          rels.insert(named->begin(), named->end());
      }
      // Noted at once, so that a failure further on reads it not again.
      seen_.insert(name);
      seen.insert(name);
    }
    seen_ = std::move(seen);
    // With entries left, the next read lists the folder again.
    listed_ = left_unread ? std::nullopt : std::optional<Stamp>(stamp);
    if (now >= next_prune_ns_) {
      prune_names(folder.get(), names);
      next_prune_ns_ = now + settings_.prune_every_ns;
    }
  } catch (const SystemError&) {
    // What was read so far still stands; the rest waits for the next read.
  }
  if (first) return {};
  return {rels.begin(), rels.end()};
}

}  // namespace brenvo
