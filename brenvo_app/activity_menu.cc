/*
 * Gives the window its entries for the activity log and the conflict copies. A look for copies
 * runs on worker_ and hands its result to show_conflicts(), which rebuilds the submenu; choosing
 * an entry goes through reveal() to the Opener. looking_ and look_again_ keep one look under way
 * at a time and fold further requests into a single one after it. The connections are tied to the
 * context object, whose end cuts them off.
 */
#include "brenvo_app/activity_menu.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <utility>
#ifdef __APPLE__
#include <QMenuBar>
#endif

#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

void add_note(QMenu* menu, const std::string& text) {
  menu->addAction(qs(text))->setEnabled(false);
}

}  // namespace

std::vector<std::string> reveal_command(const std::string& program, const std::string& path) {
#ifdef __APPLE__
  return {program, "-R", path};
#else
  size_t slash = path.find_last_of('/');
  // "/a/b.txt" gives "/a", "/b.txt" gives "/" and a bare "b.txt" gives ".".
  return {program, slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)};
#endif
}

ActivityMenu::ActivityMenu(QMainWindow& window, QObject* context, ActivityLog log,
                           std::string cache_dir, std::string open_program, Opener& opener)
    : window_(window),
      context_(context),
      log_(std::move(log)),
      cache_dir_(std::move(cache_dir)),
      open_program_(std::move(open_program)),
      opener_(opener) {
  open_log = new QAction(QStringLiteral("Open Activity Log"), &window);
  conflicts = new QMenu(QStringLiteral("Conflict Copies"), &window);
  // Stands in the submenu until the first result replaces it.
  add_note(conflicts, "Looking for conflict copies…");
  QObject::connect(open_log, &QAction::triggered, context, [this] { open_activity_log(); });
  QObject::connect(conflicts, &QMenu::aboutToShow, context, [this] { look_for_conflicts(); });
  // A menu filled after it opened grows past where it was placed, off the
  // screen's edge: the first opening finds the list already there.
  look_for_conflicts();
#ifdef __APPLE__
  // Entries of an application-specific role move into the application menu.
  open_log->setMenuRole(QAction::ApplicationSpecificRole);
  conflicts->menuAction()->setMenuRole(QAction::ApplicationSpecificRole);
  file_menu_ = window.menuBar()->addMenu(QStringLiteral("File"));
  file_menu_->addAction(open_log);
  file_menu_->addMenu(conflicts);
#else
  window.addAction(open_log);
  window.addAction(conflicts->menuAction());
  window.setContextMenuPolicy(Qt::ActionsContextMenu);
#endif
}

void ActivityMenu::add(QAction* action) {
#ifdef __APPLE__
  action->setMenuRole(QAction::ApplicationSpecificRole);
  file_menu_->addAction(action);
#else
  window_.addAction(action);
#endif
}

void ActivityMenu::open_activity_log() {
  try {
    // Without the file there is nothing for the program to open, so a failure is reported and
    // open() is not called.
    log_.create();
  } catch (const SystemError& error) {
    opener_.failed("BrenvoDrive couldn't open " + log_.path() + ": " + error.what());
    return;
  }
  opener_.open({open_program_, log_.path()}, log_.path());
}

void ActivityMenu::reveal(const std::string& rel) {
  std::string path = join(cache_dir_, rel);
  opener_.open(reveal_command(open_program_, path), path);
}

void ActivityMenu::look_for_conflicts() {
  if (looking_) {
    look_again_ = true;
    return;
  }
  looking_ = true;
  // The walk gets its own copy of the folder's path, so the job itself uses no member of this
  // object.
  worker_.run<ConflictCopies>(
      context_, [root = cache_dir_] { return find_conflict_copies(root, CONFLICT_WALK_LIMIT); },
      [this](ConflictCopies found) {
        // Cleared before the next call, which would otherwise take this look as still running and
        // start nothing. exchange() resets the request first, so one look follows however many
        // were asked for.
        looking_ = false;
        show_conflicts(found);
        if (std::exchange(look_again_, false)) look_for_conflicts();
      },
      [](const std::string&) {
        return ConflictCopies{{}, false};
      });
}

void ActivityMenu::show_conflicts(const ConflictCopies& found) {
  if (listed_ && listed_->paths == found.paths && listed_->complete == found.complete) return;
  listed_ = found;
  conflicts->clear();
  // With 45 copies, 40 are listed by name and the note below says "…and 5 more".
  size_t listed = std::min(found.paths.size(), CONFLICT_MENU_ITEMS);
  for (size_t i = 0; i < listed; ++i) {
    // The entry keeps its own copy of rel, since found need not exist any more when it is chosen.
    const std::string& rel = found.paths[i];
    QObject::connect(conflicts->addAction(qs(rel)), &QAction::triggered, context_,
                     [this, rel] { reveal(rel); });
  }
  if (found.paths.size() > listed)
    add_note(conflicts, "…and " + std::to_string(found.paths.size() - listed) + " more");
  if (!found.complete)
    add_note(conflicts, found.paths.empty() ? "The folder is too large to look through"
                                            : "Only part of the folder was looked through");
  else if (found.paths.empty())
    add_note(conflicts, "No conflict copies");
}

}  // namespace brenvo
