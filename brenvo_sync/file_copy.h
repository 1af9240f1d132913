// The copying beneath the file actions: a copy through a temporary file
// beside its destination, and the checks and renames around it. Not part of
// the engine's interface.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>

#include "brenvo_sync/file_actions.h"
#include "brenvo_sync/signature.h"
#include "brenvo_sync/tree.h"

namespace brenvo {

/// Throws PassStopped when the caller asked the pass to end.
void check_stop(const std::atomic<bool>* stop);

/// Renames `from` in `from_dir` over `to` in `to_dir`; with `must_be_absent`,
/// fails with EEXIST rather than replace a file that appeared since it was
/// checked.
int rename_into_place(int from_dir, const char* from, int to_dir, const char* to,
                      bool must_be_absent);

/// The status of `leaf` in `dir`, without following a link, as the file's
/// server has it now (a network client's cache may be a minute old); what
/// cannot be opened is looked at plainly. Returns what fstatat returns.
int look_at(int dir, const char* leaf, struct stat& st);

/// Throws unless the file `leaf` in `dir` is what `expected` says: that
/// version, or nothing when no version is expected.
void expect_at(int dir_fd, const std::string& leaf, const std::optional<Signature>& expected,
               const std::string& path);

/// Copies `from`/`src_rel` to `to`/`dst_rel` through a temporary file beside
/// the destination. The source must be `expect_src` and the destination
/// `expect_dst` (absent: nothing there), as the pass saw them, or the path fails.
CopyOutcome copy_between(const Tree& from, const std::string& src_rel, const Tree& to,
                         const std::string& dst_rel, const std::optional<Signature>& expect_src,
                         const std::optional<Signature>& expect_dst, const std::atomic<bool>* stop);

}  // namespace brenvo
