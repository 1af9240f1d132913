// Names that the offline folder cannot keep apart. The server keeps
// "Report.txt" and "report.txt", or a name written with a composed and with
// a decomposed accent, as two files; the default file system of a Mac takes
// each pair for one name, one slot. The engine carries no Unicode tables:
// the offline folder itself says which names share a slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvo {

/// What a folder's file system takes for one name.
struct NameFolding {
  bool letter_case = false;   ///< "Report.txt" and "report.txt" are one name
  bool unicode_form = false;  ///< "café" composed and decomposed are one name
  bool any() const { return letter_case || unicode_form; }
  friend bool operator==(const NameFolding&, const NameFolding&) = default;
};

/// Asks the file system of the folder open at `dir_fd` whether it folds case
/// and Unicode form: where it can tell (macOS), by pathconf; elsewhere by
/// creating a temporary name, looking it up spelt otherwise, and removing it
/// at once. No value when it cannot tell, as in a folder where nothing can
/// be created (a full disk): the caller must then take it for one that folds.
std::optional<NameFolding> probe_name_folding(int dir_fd);

/// A key that any two names of one slot share, on any file system that
/// folds case and canonical Unicode form: the name's ASCII characters that
/// neither folding nor decomposition can produce from other characters
/// (digits, most punctuation and spaces), in order. Names with different keys
/// are never one slot; names with one key are asked of the file system.
std::string slot_hint(std::string_view name);

/// The name under which the folder open at `dir_fd` lists the entry that
/// `name` reaches, when that is another spelling of `name`; no value when
/// nothing is there or the entry is listed as `name` itself.
std::optional<std::string> other_spelling(int dir_fd, const std::string& name);

/// Whether `a` and `b`, two names of one slot, differ in ASCII letter case
/// only.
bool differ_in_case_only(std::string_view a, std::string_view b);

/// The words for two server files `a` and `b` (relative paths, same folder)
/// of which the offline folder keeps one: "Report.txt and report.txt differ
/// only in case; this Mac can keep one — rename one on the server". Names
/// that differ in more than ASCII case differ "in Unicode form", or "in case
/// and Unicode form" when an ASCII letter's case differs too.
std::string clash_message(std::string_view a, std::string_view b);

}  // namespace brenvo
