/*
 * Keeps the list of offline folders in a file and shows it as a menu of ticked entries. folders_
 * is the copy in memory: add() and remove() change it and then call save(), which writes the file,
 * calls `changed` and queues fill() to rebuild the menu.
 */
#include "brenvo_app/kept_menu.h"

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <utility>

#include "brenvo_app/qs.h"
#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/kept_folders.h"

namespace brenvo {
namespace {}  // namespace

// folders_ is declared after list_, so the file is loaded from the member and not from the moved
// parameter.
KeptMenu::KeptMenu(QWidget& window, QObject* context, std::string list, std::string cache_dir,
                   std::string remote_root)
    : window_(window),
      context_(context),
      list_(std::move(list)),
      cache_dir_(std::move(cache_dir)),
      remote_root_(std::move(remote_root)),
      folders_(load_kept_folders(list_)) {
  menu = new QMenu(QStringLiteral("Keep Offline"), &window);
  fill();
}

void KeptMenu::fill() {
  menu->clear();
  for (const std::string& rel : folders_) {
    QString text = qs(rel);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));  // no keyboard shortcut
    QAction* entry = menu->addAction(text);
    entry->setCheckable(true);
    // Ticked before the signal is connected, so filling the menu never runs the handler below.
    entry->setChecked(true);
    entry->setToolTip(QStringLiteral("Uncheck to let its files leave the offline folder again"));
    QObject::connect(entry, &QAction::toggled, context_, [this, rel](bool kept) {
      if (!kept) remove(rel);
    });
  }
  if (!folders_.empty()) menu->addSeparator();
  QObject::connect(menu->addAction(QStringLiteral("Add Folder…")), &QAction::triggered, context_,
                   [this] { pick_folder(); });
}

void KeptMenu::pick_folder() {
  // The picker deletes itself on closing, which clears this QPointer; until then a second request
  // only raises the open one.
  if (picker) {
    picker->raise();
    return;
  }
  picker = new QFileDialog(&window_, QStringLiteral("Keep a Folder Offline"), qs(cache_dir_));
  picker->setFileMode(QFileDialog::Directory);
  picker->setOption(QFileDialog::ShowDirsOnly);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(picker, &QFileDialog::fileSelected, context_,
                   [this](const QString& path) { add(path.toStdString()); });
  // Returns at once; the choice arrives later through fileSelected.
  picker->open();
}

void KeptMenu::add(const std::string& path) {
  std::optional<std::string> rel = kept_folder_rel(path, cache_dir_, remote_root_);
  // The empty test must come before front(), which needs at least one character. A relative path
  // is refused too.
  if (!rel || path.empty() || path.front() != '/') {
    warn("BrenvoDrive can keep offline only a folder inside " + cache_dir_ +
         " or on the drive, not " + path + ".");
    return;
  }
  // A folder already listed changes nothing: no write, no call to `changed`.
  if (std::find(folders_.begin(), folders_.end(), *rel) != folders_.end()) return;
  folders_.push_back(*rel);
  std::sort(folders_.begin(), folders_.end());
  save();
}

void KeptMenu::remove(const std::string& rel) {
  std::erase(folders_, rel);
  save();
}

void KeptMenu::save() {
  try {
    make_dirs(parent_of(list_));
    save_kept_folders(list_, folders_);
  } catch (const SystemError& error) {
    // Goes back to what the file holds, so the menu doesn't show a change that wasn't saved: a
    // folder whose removal failed gets its tick back.
    folders_ = load_kept_folders(list_);
    warn(std::string("BrenvoDrive couldn't change the folders kept offline: ") + error.what());
  }
  // Reached after a failed write as well, as is the refill below.
  if (changed) changed();
  // Not now: the entry that asked for this is still being triggered.
  QMetaObject::invokeMethod(
      context_.data(), [this] { fill(); }, Qt::QueuedConnection);
}

// open() doesn't wait for an answer, so save() goes on to its remaining steps while the box is
// still showing.
void KeptMenu::warn(const std::string& text) {
  auto* box =
      new QMessageBox(QMessageBox::Warning, "Keep Offline", qs(text), QMessageBox::Ok, &window_);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace brenvo
