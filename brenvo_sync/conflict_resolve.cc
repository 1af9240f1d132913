#include "brenvo_sync/conflict_resolve.h"

#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "brenvo_sync/conflict_copies.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/file_actions.h"
#include "brenvo_sync/file_copy.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/server_trash.h"
#include "brenvo_sync/tree.h"

namespace brenvo {
namespace {

/// The server's version of `rel`, asked of the server itself; none when no
/// regular file is there.
std::optional<Signature> version_of(const Tree& server, const std::string& rel) {
  std::optional<struct stat> st = server.fresh_status(rel);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return signature_of(*st);
}

/// Renames `from` to `to`, two names in one server folder, where nothing
/// stands at `to`; `from` must be the version `expect`.
void rename_where_free(const Tree& server, const std::string& from, const std::string& to,
                       const Signature& expect) {
  Tree::Parent dir = server.open_parent(from, false);
  if (!dir.fd) throw SystemError(ENOENT, server.path(from), {}, {}, "open");
  expect_at(dir.fd.get(), dir.leaf, expect, server.path(from));
  const std::string to_leaf(leaf_of(to));
  if (put_where_free(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), to_leaf.c_str()) != 0) {
    if (errno == EEXIST) throw_changed(server.path(to));
    throw_failed("rename", server.path(from), server.path(to));
  }
}

}  // namespace

std::optional<std::string> conflict_original(std::string_view copy_rel) {
  static const std::regex mark(
      R"( \(offline edit \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}( [0-9]+)?\)((\.[^.]+)?)$)");
  const std::string leaf(leaf_of(copy_rel));
  if (!is_conflict_copy_name(leaf)) return std::nullopt;
  std::smatch found;
  if (!std::regex_search(leaf, found, mark)) return std::nullopt;
  return std::string(folder_part(copy_rel)) + found.prefix().str() + found[2].str();
}

std::vector<StandingConflict> standing_conflicts(const std::string& server_root,
                                                 const std::vector<std::string>& copies) {
  Tree server(server_root);
  std::vector<StandingConflict> standing;
  for (const std::string& copy : copies) {
    std::optional<std::string> file = conflict_original(copy);
    if (!file) continue;
    StandingConflict conflict{*file, copy, version_of(server, *file), version_of(server, copy)};
    // A copy whose file is gone from the server is a file of its own now.
    if (!conflict.file_version) continue;
    standing.push_back(std::move(conflict));
  }
  return standing;
}

std::string settle_conflict(const std::string& server_root, const StandingConflict& conflict,
                            KeepVersion keep) {
  Tree server(server_root);
  if (!conflict.on_server())
    throw SystemError(ENOENT, server.path(conflict.file_version ? conflict.copy : conflict.file),
                      {}, "Not on the server yet; it will be once it has synced", "settle");
  // Only the server tree is touched: the actions' offline tree goes unused.
  FileActions actions(server, server, nullptr);
  switch (keep) {
    case KeepVersion::kFile:
      actions.trash(conflict.copy, Seen{std::nullopt, conflict.copy_version});
      return conflict.file;
    case KeepVersion::kCopy:
      // The copy is looked at before the file goes, so that a copy changed
      // meanwhile leaves both where they are.
      if (version_of(server, conflict.copy) != conflict.copy_version)
        throw_changed(server.path(conflict.copy));
      actions.trash(conflict.file, Seen{std::nullopt, conflict.file_version});
      rename_where_free(server, conflict.copy, conflict.file, *conflict.copy_version);
      return conflict.file;
    case KeepVersion::kBoth: {
      const size_t dot = suffix_start(conflict.file);
      const std::string stem = conflict.file.substr(0, dot);
      const std::string suffix = dot == std::string::npos ? "" : conflict.file.substr(dot);
      for (int number = 2;; ++number) {
        std::string name = stem + " " + std::to_string(number) + suffix;
        try {
          rename_where_free(server, conflict.copy, name, *conflict.copy_version);
          return name;
        } catch (const FileChanged&) {
          // Taken at the new name: the next number. A copy changed itself
          // fails its look again, and then for good.
          if (number >= 100 || version_of(server, conflict.copy) != conflict.copy_version) throw;
        }
      }
    }
  }
  return conflict.file;
}

}  // namespace brenvo
