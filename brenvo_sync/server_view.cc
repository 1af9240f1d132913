#include "brenvo_sync/server_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "brenvo_sync/parallel_walk.h"
#include "brenvo_sync/signature.h"
#include "brenvo_sync/walk.h"

namespace brenvo {
namespace {

std::string_view folder_of(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

PassListing::File file_of(const struct stat& st) { return {signature_of(st), atime_ns(st)}; }

}  // namespace

void ServerView::clear() {
  known_ = false;
  folders_.clear();
  unlisted_.clear();
  files_ = 0;
}

void ServerView::take(const PassListing& listing, const SyncState& state, size_t positions,
                      const std::vector<std::string>& folders) {
  clear();
  for (const std::string& folder : folders) folders_[folder];
  folders_[""];
  auto put = [&](std::string_view rel, int32_t index) {
    Folder& folder = folders_[std::string(folder_of(rel))];
    files_ += folder.files.insert_or_assign(std::string(leaf_of(rel)), listing[index]).second;
  };
  for (size_t p = 0; p < positions; ++p)
    if (int32_t i = listing.at(p); i >= 0) put(state.path_at(p), i);
  for (const UnionItem& item : listing.fresh()) put(item.path, item.server);
  unlisted_ = listing.unlisted();
  known_ = true;
}

void ServerView::drop_tree(std::string_view folder) {
  auto drop = [&](auto at) {
    files_ -= at->second.files.size();
    return folders_.erase(at);
  };
  if (folder.empty()) {
    while (!folders_.empty()) drop(folders_.begin());
    return;
  }
  if (auto at = folders_.find(folder); at != folders_.end()) drop(at);
  const std::string prefix = std::string(folder) + "/";
  for (auto at = folders_.lower_bound(prefix);
       at != folders_.end() && at->first.starts_with(prefix);)
    at = drop(at);
}

void ServerView::add_walked(std::string_view rel, const struct stat& st) {
  Folder& folder = folders_[std::string(folder_of(rel))];
  files_ += folder.files.insert_or_assign(std::string(leaf_of(rel)), file_of(st)).second;
}

ServerView::Listed ServerView::list_folders(const Tree& server,
                                            const std::vector<std::string>& folders) {
  // A folder that the view does not hold yet is found by listing the
  // nearest one above it that it holds.
  std::vector<std::string> order;
  for (const std::string& folder : folders)
    order.push_back(has_folder(folder) ? folder : known_folder_of(folder));
  // A folder held back is tried again with every patch, from the folder
  // above it: one listing and one failed open while it stays unreadable.
  for (const PassListing::Unlisted& held : unlisted_) order.push_back(known_folder_of(held.rel));
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  Listed out;
  std::set<std::string, std::less<>> done;
  try {
    for (const std::string& rel : order) {
      // Listed already as a new folder below one listed before it, or gone with it.
      if (done.count(rel) != 0 || !has_folder(rel)) continue;
      // The folder's own descriptor, reached without a link on the way.
      std::optional<Tree::Parent> parent;
      try {
        parent = server.open_parent(join(rel, "-"), false);
      } catch (const SystemError& error) {
        if (error.error_number() != ELOOP && error.error_number() != ENOTDIR) throw;
      }
      if (!parent || !parent->fd) {
        drop_tree(rel);
        continue;
      }
      const std::string path = server.path(rel);
      walk_detail::Listing listing = walk_detail::open_listing(
          ::openat(parent->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
      Folder now;
      std::vector<std::string> subfolders;
      walk_detail::read_listing(
          listing.get(), path, [&](std::string_view name) { subfolders.emplace_back(name); },
          [&](std::string_view name) { out.temporaries.push_back(join(rel, name)); },
          [&](std::string_view name, const struct stat& st) {
            now.files.emplace(std::string(name), file_of(st));
          });
      files_ += now.files.size();
      files_ -= folders_[rel].files.size();
      folders_[rel] = std::move(now);
      out.folders.push_back(rel);
      done.insert(rel);
      // The subfolders kept that the listing no longer holds went, with
      // everything below them.
      std::sort(subfolders.begin(), subfolders.end());
      const std::string prefix = rel.empty() ? std::string() : rel + "/";
      std::vector<std::string> gone;
      for (auto at = folders_.upper_bound(rel);
           at != folders_.end() && at->first.starts_with(prefix); ++at) {
        std::string_view name = std::string_view(at->first).substr(prefix.size());
        if (name.find('/') == std::string_view::npos &&
            !std::binary_search(subfolders.begin(), subfolders.end(), name))
          gone.push_back(at->first);
      }
      for (const std::string& folder : gone) drop_tree(folder);
      // A new subfolder is walked whole: nothing of it was seen before.
      for (const std::string& name : subfolders) {
        const std::string sub = join(rel, name);
        if (has_folder(sub)) continue;
        UniqueFd fd(::openat(::dirfd(listing.get()), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Whatever was held back at or below it is told again by this walk.
        std::erase_if(unlisted_, [&](const PassListing::Unlisted& held) {
          return held.rel == sub || below(held.rel, sub);
        });
        auto hold = [&](std::string folder, const SystemError& error) {
          if (!leaves_out_alone(error)) throw error;
          unlisted_.push_back({std::move(folder), error});
        };
        if (!fd) {
          // Gone or replaced since the listing: the parent's time shows it.
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
          hold(sub, SystemError(errno, server.path(sub), {}, {}, "openat"));
          continue;
        }
        walk_tree_near_or_far(
            fd.get(), server.path(sub),
            [&](std::string_view inner, const struct stat& st) {
              add_walked(join(sub, inner), st);
            },
            [&](std::string_view inner) { out.temporaries.push_back(join(sub, inner)); },
            [&](std::string_view inner) {
              std::string folder = inner.empty() ? sub : join(sub, inner);
              folders_[folder];
              out.folders.push_back(folder);
              done.insert(std::move(folder));
            },
            [&](std::string_view inner, const SystemError& error) {
              hold(inner.empty() ? sub : join(sub, inner), error);
            });
      }
    }
  } catch (...) {
    // A view half patched is no view: the next pass lists the server whole.
    clear();
    throw;
  }
  std::sort(
      unlisted_.begin(), unlisted_.end(),
      [](const PassListing::Unlisted& a, const PassListing::Unlisted& b) { return a.rel < b.rel; });
  return out;
}

void ServerView::set_file(std::string_view rel, const std::optional<struct stat>& st) {
  // A name that a listing leaves out stays out, whoever names it: a hint
  // may name an editor's swap file or another writer's copy in progress.
  const std::string_view name = leaf_of(rel);
  if (ignored(name) || is_temporary_copy(name)) return;
  auto folder = folders_.find(folder_of(rel));
  if (folder == folders_.end()) return;
  std::map<std::string, PassListing::File, std::less<>>& files = folder->second.files;
  auto at = files.find(leaf_of(rel));
  if (st && S_ISREG(st->st_mode)) {
    if (at == files.end()) {
      files.emplace(std::string(leaf_of(rel)), file_of(*st));
      ++files_;
    } else {
      at->second = file_of(*st);
    }
  } else if (at != files.end()) {
    files.erase(at);
    --files_;
  }
}

const PassListing::File* ServerView::find(std::string_view rel) const {
  auto folder = folders_.find(folder_of(rel));
  if (folder == folders_.end()) return nullptr;
  auto at = folder->second.files.find(leaf_of(rel));
  return at == folder->second.files.end() ? nullptr : &at->second;
}

std::string ServerView::known_folder_of(std::string_view rel) const {
  std::string_view folder = folder_of(rel);
  while (!folder.empty() && !has_folder(folder)) folder = folder_of(folder);
  return std::string(folder);
}

void ServerView::for_each(
    const std::function<void(std::string_view, const PassListing::File&)>& visit) const {
  std::string rel;
  for (const auto& [folder, entries] : folders_) {
    for (const auto& [name, file] : entries.files) {
      rel = join(folder, name);
      visit(rel, file);
    }
  }
}

PassListing ServerView::listing(const SyncState& state) const {
  PassListing out(state);
  for_each([&](std::string_view rel, const PassListing::File& file) { out.add(rel, file, state); });
  for (const PassListing::Unlisted& folder : unlisted_) out.hold(folder);
  return out;
}

std::vector<std::string> ServerView::folders() const {
  std::vector<std::string> out;
  out.reserve(folders_.size());
  for (const auto& entry : folders_) out.push_back(entry.first);
  return out;
}

}  // namespace brenvo
