// The window's way into what the sync did: "Open Activity Log" and the list
// of the conflict copies still in the offline folder, each revealed in the
// file manager on request. A context menu of the window, and on macOS
// entries of the application menu, so the window's layout stays as it is.
#pragma once

#include <QPointer>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "brenvo_app/opener.h"
#include "brenvo_app/worker.h"
#include "brenvo_sync/activity_log.h"
#include "brenvo_sync/conflict_copies.h"

class QAction;
class QMainWindow;
class QMenu;
class QObject;

namespace brenvo {

/// The most entries of the offline folder that one look for conflict copies
/// reads: a few seconds on a slow disk, at most.
inline constexpr size_t CONFLICT_WALK_LIMIT = 200000;
/// The most conflict copies that the menu lists by name.
inline constexpr size_t CONFLICT_MENU_ITEMS = 40;

/// The command that shows the file at `path` in the file manager through
/// `program`: on macOS "open -R", which selects it in a Finder window;
/// elsewhere the file's folder, which is what xdg-open can show.
std::vector<std::string> reveal_command(const std::string& program, const std::string& path);

class ActivityMenu {
 public:
  /// Adds the entries to `window`. `context` ties the background look for
  /// conflict copies to the controller's life. `open_program` opens a file
  /// or folder with the desktop's default program.
  ActivityMenu(QMainWindow& window, QObject* context, ActivityLog log, std::string cache_dir,
               std::string open_program, Opener& opener);

  QAction* open_log = nullptr;  ///< "Open Activity Log"
  /// "Conflict Copies": filled ahead of its opening, when the controller
  /// starts and after a pass that made a copy, so that it is placed on the
  /// screen with its real size; it looks afresh each time it opens too.
  QMenu* conflicts = nullptr;

  /// Adds `action` beside the menu's own entries.
  void add(QAction* action);
  /// Opens the log, made empty first when nothing was logged yet.
  void open_activity_log();
  /// Shows the conflict copy `rel` of the offline folder in the file manager.
  void reveal(const std::string& rel);
  /// Looks for the conflict copies on the menu's own worker, so that the look
  /// never waits behind a sync pass or a mount; asked while a look is under
  /// way, looks once more after it. The submenu lists them once it has found them.
  void look_for_conflicts();
  bool looking() const { return looking_; }
  /// Lists `found`; a list the same as the one shown leaves the submenu as
  /// it is, so that a look while it is open does not move its entries.
  void show_conflicts(const ConflictCopies& found);

 private:
  QMainWindow& window_;
#ifdef __APPLE__
  QMenu* file_menu_ = nullptr;
#endif
  QPointer<QObject> context_;
  ActivityLog log_;
  std::string cache_dir_;
  std::string open_program_;
  Opener& opener_;
  bool looking_ = false;
  bool look_again_ = false;
  std::optional<ConflictCopies> listed_;
  Worker worker_;
};

}  // namespace brenvo
