// A dry run's steps: what each would do, told and counted as a real run
// tells and counts it.
#include <sys/stat.h>

#include "brenvo_sync/fs.h"
#include "brenvo_sync/pass.h"

namespace brenvo {

Change Pass::DryRun::take(const Step& step, Action action, const std::string& rel, const Seen&) {
  const char* word = action_word(action);
  if (word == nullptr) return {};
  switch (action) {
    case Action::kEvict: {
      std::optional<struct stat> st;
      if (!pass_.idle_offline(pass_.offline_tree(), rel, wall_clock_ns() - kInUseNs, st)) return {};
      break;
    }
    case Action::kConflict:
      // The offline copy is kept under a name of its own, and the server's
      // version pulled; no copy is made, so it has no name yet.
      return Change{.count = 2, .word = word, .rel = rel, .conflict = true};
    case Action::kRecord:
    case Action::kForget:
      return Change{.word = word, .rel = rel};
    case Action::kRenameOnServer:
    case Action::kRenameOffline:
    case Action::kRenameFolderOnServer:
    case Action::kRenameFolderOffline:
      return Change{.count = 1, .word = word, .rel = std::string(step.target)};
    default:
      break;
  }
  return Change{.count = 1, .word = word, .rel = rel};
}

}  // namespace brenvo
