#include "brenvo_sync/name_slots.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>  // the _l functions
#endif

#include <cstring>

#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"

namespace brenvo {
namespace {

constexpr std::string_view kComposedE = "\xc3\xa9";     // é as one code point
constexpr std::string_view kDecomposedE = "e\xcc\x81";  // e and a combining acute accent

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool ascii_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

/// Whether `name` in `dir_fd` reaches the file `created`.
bool reaches(int dir_fd, const std::string& name, const struct stat& created) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == created.st_dev && st.st_ino == created.st_ino;
}

}  // namespace

std::optional<NameFolding> probe_name_folding(int dir_fd) {
  NameFolding folding;
  const std::string name = temporary_name(std::string("name-probe-").append(kComposedE));
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    // Left by a probe cut off earlier.
    ::unlinkat(dir_fd, name.c_str(), 0);
    fd.reset(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  struct stat created;
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &created) != 0) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::nullopt;
  }
  std::string upper = name;
  for (char& c : upper) c = ascii_upper(c);
  std::string decomposed = name;
  decomposed.replace(decomposed.size() - kComposedE.size(), kComposedE.size(), kDecomposedE);
  folding.letter_case = reaches(dir_fd, upper, created);
  folding.unicode_form = reaches(dir_fd, decomposed, created);
  ::unlinkat(dir_fd, name.c_str(), 0);
#ifdef __APPLE__
  // The file system's own word on case, where it gives one.
  long sensitive = ::fpathconf(dir_fd, _PC_CASE_SENSITIVE);
  if (sensitive >= 0) folding.letter_case = sensitive == 0;
#endif
  return folding;
}

std::string slot_hint(std::string_view name) {
  // Full case folding maps letters to letters only, and canonical
  // decomposition gives ASCII only as letters or as ";", "`", "<", "=" and
  // ">" (from U+037E, U+1FEF, U+226E, U+2260 and U+226F).
  std::string hint;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || ascii_letter(c)) continue;
    if (std::strchr(";`<=>", c) != nullptr) continue;
    hint.push_back(c);
  }
  return hint;
}

std::string slot_key(std::string_view path) {
  auto [folder, leaf] = split_rel(path);
  return std::string(folder).append(slot_hint(leaf));
}

std::string slot_skeleton(std::string_view name) {
  // The characters whose full case folding gives ASCII letters; any other
  // character outside ASCII folds and decomposes to characters outside
  // ASCII, or to an ASCII letter that an accent follows.
  static constexpr std::pair<std::string_view, std::string_view> kFoldsToAscii[] = {
      {"\u00df", "ss"},  {"\u1e9e", "ss"}, {"\u017f", "s"},  {"\u212a", "k"},  {"\u0149", "n"},
      {"\u1e9a", "a"},   {"\ufb00", "ff"}, {"\ufb01", "fi"}, {"\ufb02", "fl"}, {"\ufb03", "ffi"},
      {"\ufb04", "ffl"}, {"\ufb05", "st"}, {"\ufb06", "st"},
  };
  // U+0300 to U+036F, the accents that decomposition puts after a letter.
  auto accent_at = [&](size_t i) {
    if (i + 1 >= name.size()) return false;
    const auto lead = static_cast<unsigned char>(name[i]);
    const auto next = static_cast<unsigned char>(name[i + 1]);
    return (lead == 0xcc && next >= 0x80 && next <= 0xbf) ||
           (lead == 0xcd && next >= 0x80 && next <= 0xaf);
  };
  std::string skeleton;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      for (const auto& [from, to] : kFoldsToAscii)
        if (name.substr(i).starts_with(from)) {
          skeleton.append(to);
          i += from.size() - 1;
          break;
        }
    } else if (ascii_letter(c)) {
      if (!accent_at(i + 1)) skeleton.push_back(ascii_lower(c));
    } else if (std::strchr(";`<=>", c) == nullptr) {
      skeleton.push_back(c);
    }
  }
  return skeleton;
}

namespace {

const std::string& slot_probe_folder() {
  static const std::string name = temporary_name("slot-probe");
  return name;
}

}  // namespace

void remove_slot_probe(int dir_fd) {
  const char* scratch = slot_probe_folder().c_str();
  if (::unlinkat(dir_fd, scratch, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  UniqueFd dir(::openat(dir_fd, scratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  for (const std::string& name : names_in(dir.get())) ::unlinkat(dir.get(), name.c_str(), 0);
  ::unlinkat(dir_fd, scratch, AT_REMOVEDIR);
}

std::optional<std::vector<size_t>> same_slots(int dir_fd, const std::vector<std::string>& names) {
  const std::string& scratch = slot_probe_folder();
  auto clear = [&] {
    UniqueFd dir(
        ::openat(dir_fd, scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir)
      for (const std::string& name : names) ::unlinkat(dir.get(), name.c_str(), 0);
    ::unlinkat(dir_fd, scratch.c_str(), AT_REMOVEDIR);
  };
  if (::mkdirat(dir_fd, scratch.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::nullopt;
    remove_slot_probe(dir_fd);  // left by a probe cut off earlier
    if (::mkdirat(dir_fd, scratch.c_str(), 0700) != 0) return std::nullopt;
  }
  std::optional<std::vector<size_t>> slots(std::in_place);
  UniqueFd dir(::openat(dir_fd, scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<ino_t> inodes;
  for (size_t i = 0; dir && i < names.size(); ++i) {
    UniqueFd fd(::openat(dir.get(), names[i].c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    if (fd ? ::fstat(fd.get(), &st) != 0
           : errno != EEXIST ||
                 ::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      slots.reset();
      break;
    }
    // A name that exists already is another spelling of one made before.
    size_t first = i;
    for (size_t j = 0; j < i && first == i; ++j)
      if (inodes[j] == st.st_ino) first = (*slots)[j];
    inodes.push_back(st.st_ino);
    slots->push_back(first);
  }
  if (!dir) slots.reset();
  dir.reset();
  clear();
  return slots;
}

std::optional<std::vector<size_t>> SlotProbes::same_slots(int dir_fd,
                                                          const std::vector<std::string>& names) {
  if (auto known = known_.find(names); known != known_.end()) return known->second;
  std::optional<std::vector<size_t>> slots = brenvo::same_slots(dir_fd, names);
  if (slots) {
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.emplace(names, *slots);
  }
  return slots;
}

std::optional<std::string> other_spelling(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  // A hard link is listed with the same number under a name of its own: the
  // spelling sought shares the name's slot hint.
  const std::string hint = slot_hint(name);
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name == name) {
      found.reset();
      break;
    }
    if (!found && entry->d_ino == st.st_ino && slot_hint(entry->d_name) == hint)
      found = entry->d_name;
  }
  ::closedir(listing);
  return found;
}

namespace {

/// The code points of the UTF-8 text `text`; none when it is not UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string points;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t size = lead < 0x80    ? 1
                        : lead >= 0xf0 ? 4
                        : lead >= 0xe0 ? 3
                        : lead >= 0xc0 ? 2
                                       : 0;
    if (size == 0 || i + size > text.size()) return std::nullopt;
    char32_t point = size == 1 ? lead : lead & (0x7f >> size);
    for (size_t k = 1; k < size; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      point = point << 6 | (next & 0x3f);
    }
    points.push_back(point);
    i += size;
  }
  return points;
}

/// The system's case tables for all of Unicode, where it has them.
locale_t unicode_locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"})
      if (locale_t found = ::newlocale(LC_CTYPE_MASK, name, nullptr)) return found;
    return locale_t{};
  }();
  return locale;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
  if (unicode_locale() == locale_t{}) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicode_locale()));
}

bool upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return unicode_locale() != locale_t{} && ::iswupper_l(static_cast<wint_t>(c), unicode_locale());
}

}  // namespace

std::string clash_message(std::string_view a, std::string_view b) {
  std::string_view how = "case";
  std::optional<std::u32string> x = code_points(a), y = code_points(b);
  if (!x || !y) x.emplace(a.begin(), a.end()), y.emplace(b.begin(), b.end());
  // The parts that differ only in case before and after the part written
  // in another form; letters of different case leading that part (É
  // against e and an accent) differ in case too.
  size_t front = 0, back = 0;
  bool case_differs = false;
  while (front < x->size() && front < y->size() && lower((*x)[front]) == lower((*y)[front]))
    case_differs |= (*x)[front] != (*y)[front], ++front;
  while (back < x->size() - front && back < y->size() - front &&
         lower((*x)[x->size() - 1 - back]) == lower((*y)[y->size() - 1 - back]))
    case_differs |= (*x)[x->size() - 1 - back] != (*y)[y->size() - 1 - back], ++back;
  if (front + back < x->size() || front + back < y->size()) {
    if (front + back < x->size() && front + back < y->size())
      case_differs |= upper((*x)[front]) != upper((*y)[front]);
    how = case_differs ? "case and Unicode form" : "Unicode form";
  }
  return std::string(a)
      .append(" and ")
      .append(b)
      .append(" differ only in ")
      .append(how)
      .append("; this Mac can keep one \u2014 rename one on the server");
}

}  // namespace brenvo
