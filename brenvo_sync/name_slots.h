// Names that the offline folder cannot keep apart. The server keeps
// "Report.txt" and "report.txt", or a name written with a composed and with
// a decomposed accent, as two files; the default file system of a Mac takes
// each pair for one name, one slot. The engine carries no Unicode tables:
// the offline folder itself says which names share a slot.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// What all spellings of one offline slot of the relative path `path`
/// share: its folder part as spelt, and slot_hint of its name.
std::string slot_key(std::string_view path);

/// A key that two names of one slot share: the ASCII letters in lower case,
/// but for a letter that an accent follows (the decomposed form of a letter
/// that the composed form writes as one character), the few characters
/// whose case folds into ASCII letters ("ß" as "ss"), and the characters
/// slot_hint keeps. Unlike slot_hint it tells most names apart; names with
/// one key are asked of the file system, by same_slots.
std::string slot_skeleton(std::string_view name);

/// For each of `names`, the index of the first of them that the file system
/// of the folder open at `dir_fd` takes for the same name (its own index
/// when none). Asks by creating the names in a temporary folder there,
/// removed at once. No value when nothing can be created there.
std::optional<std::vector<size_t>> same_slots(int dir_fd, const std::vector<std::string>& names);

/// Removes what a same_slots cut off by the end of its process left in the
/// folder open at `dir_fd`.
void remove_slot_probe(int dir_fd);

/// same_slots, remembered: an offline folder takes the same names for one
/// each time it is asked, and a pass asks about the same siblings each time.
class SlotProbes {
 public:
  std::optional<std::vector<size_t>> same_slots(int dir_fd, const std::vector<std::string>& names);
  /// Forgets all answers, for another folder.
  void clear() { known_.clear(); }

 private:
  static constexpr size_t kMaxKnown = 4096;
  std::map<std::vector<std::string>, std::vector<size_t>> known_;
};

/// The name under which the folder open at `dir_fd` lists the entry that
/// `name` reaches, when that is another spelling of `name`; no value when
/// nothing is there or the entry is listed as `name` itself.
std::optional<std::string> other_spelling(int dir_fd, const std::string& name);

/// The words for two server names `a` and `b` of one folder, of which the
/// offline folder keeps one: "Report.txt and report.txt differ only in case;
/// this Mac can keep one — rename one on the server". Names that differ in
/// more than case (by the system's Unicode case tables, ASCII's without
/// them) differ "in Unicode form", or "in case and Unicode form" when a
/// letter's case differs too.
std::string clash_message(std::string_view a, std::string_view b);

}  // namespace brenvo
