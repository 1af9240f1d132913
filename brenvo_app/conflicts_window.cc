/*
 * Lists the standing conflicts in a dialog and settles the one the user selects. open() searches
 * through the worker and hands the result to show_conflicts, which refills conflicts_ and the list
 * row for row, so that selected() can turn a row number into a conflict. keep() settles through
 * the worker too, then notes the copy in settled_copies_, leaves its message in settled_note_ and
 * calls open() to read everything again. looking_ and settling_ let one run of each kind go at a
 * time.
 */
#include "brenvo_app/conflicts_window.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>
#include <utility>

#include "brenvo_app/activity_menu.h"
#include "brenvo_app/opener.h"
#include "brenvo_app/qs.h"
#include "brenvo_sync/byte_size.h"
#include "brenvo_sync/conflict_copies.h"
#include "brenvo_sync/fs.h"

namespace brenvo {

std::string version_text(const std::optional<Signature>& version) {
  if (!version) return "not on the server yet";
  return local_time_text(version->mtime_ns).toStdString() + " · " +
         human(static_cast<double>(version->size));
}

std::string settled_text(const StandingConflict& conflict, KeepVersion keep,
                         const std::string& kept) {
  // `kept` is read for kBoth alone, where the offline edit ends up under a name that the conflict
  // itself doesn't hold.
  switch (keep) {
    case KeepVersion::kFile:
      return "Kept " + conflict.file + " as it was; the offline edit is in the server trash.";
    case KeepVersion::kCopy:
      return "Kept the offline edit as " + conflict.file +
             "; the version it replaced is in the server trash.";
    case KeepVersion::kBoth:
      return "Kept both: the offline edit is now " + kept + ".";
  }
  return {};
}

// The dialog is a child of `parent`, which deletes it. `opener` is held by reference, so it must
// outlive this object.
ConflictsWindow::ConflictsWindow(QWidget& parent, QObject* context, std::string cache_dir,
                                 std::string server_root, std::string open_program, Opener& opener)
    : guard_(new QObject(context)),
      cache_dir_(std::move(cache_dir)),
      server_root_(std::move(server_root)),
      open_program_(std::move(open_program)),
      opener_(opener) {
  dialog = new QDialog(&parent);
  dialog->setWindowTitle(QStringLiteral("Resolve Conflicts"));
  dialog->resize(680, 360);
  auto* column = new QVBoxLayout(dialog);
  auto* intro = new QLabel(QStringLiteral(
      "Each of these files was changed on two sides before they synced, and BrenvoDrive kept "
      "both versions. Choose the one to keep: the other goes to the server trash, from where "
      "Recently Deleted can bring it back. Every computer follows at its next sync."));
  intro->setWordWrap(true);
  column->addWidget(intro);
  list = new QTreeWidget;
  list->setColumnCount(3);
  list->setHeaderLabels({QStringLiteral("File"), QStringLiteral("This version (at its name)"),
                         QStringLiteral("The other (the offline edit)")});
  list->setRootIsDecorated(false);
  list->header()->setStretchLastSection(false);
  // The file column takes whatever width the two version columns leave: with 680 pixels of list,
  // about 280.
  list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  list->header()->resizeSection(1, 200);
  list->header()->resizeSection(2, 200);
  column->addWidget(list, 1);
  status_label = new QLabel;
  // File names and error messages end up in this label; as plain text, a name such as "<b>.txt"
  // shows as it is written.
  status_label->setTextFormat(Qt::PlainText);
  status_label->setWordWrap(true);
  column->addWidget(status_label);

  auto* row = new QHBoxLayout;
  open_file = new QPushButton(QStringLiteral("Open This One"));
  open_copy = new QPushButton(QStringLiteral("Open the Other"));
  keep_file = new QPushButton(QStringLiteral("Keep This One"));
  keep_copy = new QPushButton(QStringLiteral("Keep the Other"));
  keep_both = new QPushButton(QStringLiteral("Keep Both"));
  row->addWidget(open_file);
  row->addWidget(open_copy);
  row->addStretch(1);
  for (QPushButton* button : {keep_file, keep_copy, keep_both}) row->addWidget(button);
  column->addLayout(row);

  QObject::connect(open_file, &QPushButton::clicked, guard_, [this] { open_version(false); });
  QObject::connect(open_copy, &QPushButton::clicked, guard_, [this] { open_version(true); });
  QObject::connect(keep_file, &QPushButton::clicked, guard_, [this] { keep(KeepVersion::kFile); });
  QObject::connect(keep_copy, &QPushButton::clicked, guard_, [this] { keep(KeepVersion::kCopy); });
  QObject::connect(keep_both, &QPushButton::clicked, guard_, [this] { keep(KeepVersion::kBoth); });
  QObject::connect(list, &QTreeWidget::itemSelectionChanged, guard_, [this] { update_buttons(); });
  // Nothing is selected yet, so this disables all five buttons until a search fills the list.
  update_buttons();
}

// The button and list connections have guard_ as their context and capture `this`, so deleting it
// ends them before the members go. The QPointer reads null if `context` has already deleted its
// child, and deleting null does nothing.
ConflictsWindow::~ConflictsWindow() { delete guard_.data(); }

void ConflictsWindow::open() {
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  // A search already running will fill the window when it ends, and will also show any
  // settled_note_ left meanwhile.
  if (looking_) return;
  looking_ = true;
  status_label->setText(QStringLiteral("Looking for conflicts…"));
  struct Found {
    std::vector<StandingConflict> conflicts;
    bool complete = true;
    std::string error;
  };
  worker_.run<Found>(
      guard_,
      [cache = cache_dir_, server = server_root_] {
        // Works on copies of the two paths, so that the search touches no member of the window
        // while the UI thread uses them.
        ConflictCopies copies = find_conflict_copies(cache, CONFLICT_WALK_LIMIT);
        return Found{standing_conflicts(server, copies.paths), copies.complete, {}};
      },
      [this](Found found) {
        looking_ = false;
        show_conflicts(std::move(found.conflicts), found.complete);
        // A failed search brings an empty list, for which show_conflicts has just written that no
        // conflicts are standing; the error must replace that text, so it is set afterwards.
        if (!found.error.empty())
          status_label->setText(qs("BrenvoDrive couldn't look for conflicts: " + found.error));
      },
      [](const std::string& message) {
        return Found{{}, false, message};
      });
}

// Replaces the list with `found`, less the conflicts settled here. `complete` is false when the
// search didn't cover the whole offline folder.
void ConflictsWindow::show_conflicts(std::vector<StandingConflict> found, bool complete) {
  // A settled conflict's copy stays offline until the next sync takes it
  // away: it is no conflict any more.
  std::set<std::string> still_offline;
  conflicts_.clear();
  for (StandingConflict& conflict : found) {
    if (settled_copies_.count(conflict.copy) != 0) {
      still_offline.insert(conflict.copy);
      continue;
    }
    conflicts_.push_back(std::move(conflict));
  }
  // Keeps only the settled copies that this search still found, so a later conflict that reuses a
  // name is listed again. With A and B settled and A and C found, the list shows C and the set
  // becomes {A}.
  settled_copies_ = std::move(still_offline);
  list->clear();
  for (const StandingConflict& conflict : conflicts_) {
    auto* item =
        new QTreeWidgetItem(list, {qs(conflict.file), qs(version_text(conflict.file_version)),
                                   qs(version_text(conflict.copy_version))});
    item->setToolTip(0, qs(conflict.file + "\nThe offline edit: " + conflict.copy));
  }
  // Selects the first row, so the buttons work without a click.
  if (!conflicts_.empty()) list->setCurrentItem(list->topLevelItem(0));
  std::string text = conflicts_.empty()
                         ? "No conflicts are standing."
                         : std::to_string(conflicts_.size()) +
                               (conflicts_.size() == 1 ? " conflict" : " conflicts") + " standing.";
  if (!complete) text += " The offline folder is too large to look through whole.";
  // The exchange empties the note as it is read, so it is said once, on a line above the count.
  if (!settled_note_.empty()) text = std::exchange(settled_note_, {}) + "\n" + text;
  status_label->setText(qs(text));
  update_buttons();
}

const StandingConflict* ConflictsWindow::selected() const {
  QTreeWidgetItem* item = list->currentItem();
  // The current item can be unselected, and then no row counts as chosen.
  if (item == nullptr || !item->isSelected()) return nullptr;
  int row = list->indexOfTopLevelItem(item);
  // The row number is an index into conflicts_, which holds only while the list is unsorted and
  // filled in the same order. The bound covers a selection signal that comes while the two differ.
  // The pointer is good until conflicts_ next changes.
  return row >= 0 && static_cast<size_t>(row) < conflicts_.size() ? &conflicts_[row] : nullptr;
}

void ConflictsWindow::update_buttons() {
  const StandingConflict* conflict = selected();
  open_file->setEnabled(conflict != nullptr);
  open_copy->setEnabled(conflict != nullptr);
  // Opening needs only a selection, but keeping also needs the conflict to be on the server and no
  // other settling under way.
  const bool can_settle = conflict != nullptr && conflict->on_server() && !settling_;
  for (QPushButton* button : {keep_file, keep_copy, keep_both}) button->setEnabled(can_settle);
}

void ConflictsWindow::open_version(bool copy) {
  const StandingConflict* conflict = selected();
  if (conflict == nullptr) return;
  // Both versions are opened from the offline folder, not from the server.
  std::string path = join(cache_dir_, copy ? conflict->copy : conflict->file);
  opener_.open({open_program_, path}, path);
}

void ConflictsWindow::keep(KeepVersion version) {
  const StandingConflict* chosen = selected();
  // The buttons are disabled during a settling, but this method is public, so it checks for
  // itself.
  if (chosen == nullptr || settling_) return;
  settling_ = true;
  update_buttons();
  struct Settled {
    std::string kept;
    std::string error;
  };
  worker_.run<Settled>(
      guard_,
      [server = server_root_, conflict = *chosen, version] {
        return Settled{settle_conflict(server, conflict, version), {}};
      },
      [this, conflict = *chosen, version](Settled settled) {
        settling_ = false;
        // Recorded before open(), so the coming list leaves this conflict out even though its copy
        // is still offline. After a failure it isn't recorded and stays listed.
        if (settled.error.empty()) settled_copies_.insert(conflict.copy);
        if (changed_server) changed_server();
        settled_note_ = settled.error.empty()
                            ? settled_text(conflict, version, settled.kept)
                            : "BrenvoDrive couldn't settle " + conflict.file + ": " + settled.error;
        open();
      },
      [](const std::string& message) {
        return Settled{{}, message};
      });
}

}  // namespace brenvo
