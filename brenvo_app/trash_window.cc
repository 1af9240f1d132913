/*
 * Shows what the server's trash holds and lets the user restore files from it or remove old ones
 * for good. A worker lists the trash in batches, which reach the UI thread through a shared Feed;
 * there they join the model, which the tree shows through a name filter, and the running totals.
 * Each opening gets its own Feed, so batches of a read that was stopped are recognised and
 * dropped. Restoring and emptying also run in the background, one at a time under `changing_`, and
 * their completions bring the list, the totals and the buttons up to date.
 */
#include "brenvo_app/trash_window.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "brenvo_app/qs.h"
#include "brenvo_sync/byte_size.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/scan.h"

namespace brenvo {
namespace {

std::string files_text(int64_t files) {
  return std::to_string(files) + (files == 1 ? " file" : " files");
}

/// What one restore gave.
struct RestoreOutcome {
  // Kept whole, since the completion needs more than the path: the row is found by `item.item`,
  // and the totals shrink by `item.size`.
  TrashItem item;
  // Has meaning only while `error` is empty; after a failure it keeps its default value.
  Restored restored;
  std::string error{};  ///< empty when it was put back
  bool gone = false;    ///< no longer in the trash: another computer took it
};

/// The line that says what a restore did.
std::string restored_text(const std::vector<RestoreOutcome>& outcomes) {
  // Counts successes only, as failures are told in a box of their own. Of three outcomes with one
  // failure and one file put beside another, `done` is 2 and `beside` is 1: "Restored 2 files. 1
  // file went beside files that stand at their paths now…". With no success the text is empty,
  // which clears the line.
  int64_t done = 0, beside = 0;
  const RestoreOutcome* last = nullptr;
  for (const RestoreOutcome& outcome : outcomes) {
    if (!outcome.error.empty()) continue;
    ++done;
    beside += outcome.restored.beside;
    last = &outcome;
  }
  if (done == 0) return {};
  if (done == 1)
    return last->restored.beside
               ? "Restored " + last->item.path + " beside the file that stands there now, as " +
                     last->restored.path + "."
               : "Restored " + last->item.path + ".";
  std::string text = "Restored " + files_text(done) + ".";
  if (beside != 0)
    text += " " + files_text(beside) + " went beside files that stand at their paths now, " +
            "under the names of conflict copies.";
  return text;
}

}  // namespace

// The model is a flat table: a valid parent is a row, and a row has no children. Answering the
// full count there would make every file look like a folder holding the whole list.
int TrashModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrashModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant TrashModel::data(const QModelIndex& index, int role) const {
  // The row is checked before `at` is called, so an index past the end gives an empty value.
  if (!index.isValid() || static_cast<size_t>(index.row()) >= rows_.size()) return {};
  const TrashItem& item = at(index.row());
  // Answered before the column is looked at, so the tooltip is the same across the row. It gives
  // the whole path, which a narrow Name column may cut off.
  if (role == Qt::ToolTipRole)
    return qs(item.path + "\nIn the server trash as " + std::string(TRASH_DIR) + "/" + item.item);
  if (role == Qt::TextAlignmentRole && index.column() == kSize)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kPath:
      return qs(item.path);
    case kDeleted:
      return local_time_text(item.deleted_ns);
    case kSize:
      return qs(human(static_cast<double>(item.size)));
  }
  return {};
}

QVariant TrashModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kTitles[] = {"Name", "Deleted", "Size"};
  return section >= 0 && section < kColumns ? QString::fromUtf8(kTitles[section]) : QVariant();
}

void TrashModel::append(std::vector<TrashItem>&& items) {
  // Qt wants the first and last new row, both inclusive: 50 items after 200 rows are announced as
  // 200 to 249. An empty batch would give a last row before the first, so it must not get that
  // far.
  if (items.empty()) return;
  const int first = static_cast<int>(rows_.size());
  beginInsertRows({}, first, first + static_cast<int>(items.size()) - 1);
  std::move(items.begin(), items.end(), std::back_inserter(rows_));
  endInsertRows();
}

void TrashModel::clear() {
  // A reset also clears the view's selection, but without a `selectionChanged` signal, so whoever
  // clears the model has to call `update_buttons` itself, as `open` does.
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void TrashModel::remove(const std::string& item) {
  // Matched on the name in the trash, which is also what `restore_from_trash` is given, and not on
  // the path shown. An item that is not listed changes nothing.
  auto found = std::find_if(rows_.begin(), rows_.end(),
                            [&](const TrashItem& row) { return row.item == item; });
  if (found == rows_.end()) return;
  const int row = static_cast<int>(found - rows_.begin());
  beginRemoveRows({}, row, row);
  rows_.erase(found);
  endRemoveRows();
}

TrashSummary trash_before(const std::vector<TrashItem>& items, int64_t cutoff_ns) {
  TrashSummary old;
  for (const TrashItem& item : items) {
    // The cutoff itself is not old: with a cutoff of 100, an item deleted at 99 counts and one
    // deleted at 100 does not.
    if (item.deleted_ns >= cutoff_ns) continue;
    old.files += 1;
    old.bytes += item.size;
  }
  return old;
}

std::string empty_question(const TrashSummary& old, const std::string& age) {
  return "Remove " + files_text(old.files) + " (" + human(static_cast<double>(old.bytes)) +
         ") that went to the trash more than " + age +
         " ago from the server for good?\n\nThey can't be restored afterwards, on any computer.";
}

std::string trash_size_text(const TrashSummary& read, bool reading) {
  std::string size = human(static_cast<double>(read.bytes));
  // Reading comes first, so a read that has found nothing yet says "0 files" so far and not that
  // the trash is empty.
  if (reading) return "Reading the trash… " + files_text(read.files) + " (" + size + ") so far";
  if (read.files == 0) return "The trash is empty.";
  return "The trash holds " + files_text(read.files) + ", " + size + ".";
}

// Builds the widgets and wires them, but reads nothing: that waits for `open`. The connections
// take `guard_` as their context object, so deleting it cuts them all, even while the dialog,
// which belongs to `parent`, lives on.
TrashWindow::TrashWindow(QWidget& parent, QObject* context, std::string server_root,
                         std::function<bool()> connected)
    : guard_(new QObject(context)),
      server_root_(std::move(server_root)),
      connected_(std::move(connected)) {
  dialog = new QDialog(&parent);
  dialog->setWindowTitle(QStringLiteral("Recently Deleted"));
  dialog->resize(620, 440);
  auto* column = new QVBoxLayout(dialog);
  auto* intro = new QLabel(QStringLiteral(
      "Files deleted from BrenvoDrive wait in the server's trash until you empty it."));
  intro->setWordWrap(true);
  column->addWidget(intro);
  filter = new QLineEdit;
  filter->setPlaceholderText(QStringLiteral("Filter by name"));
  filter->setClearButtonEnabled(true);
  column->addWidget(filter);

  model = new TrashModel(dialog);
  filtered = new QSortFilterProxyModel(dialog);
  filtered->setSourceModel(model);
  // The filter looks at the whole path in the Name column, so the name of a folder finds the files
  // below it too.
  filtered->setFilterKeyColumn(TrashModel::kPath);
  filtered->setFilterCaseSensitivity(Qt::CaseInsensitive);
  view = new QTreeView;
  view->setModel(filtered);
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);  // a trash of 100,000 files scrolls without measuring each
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Otherwise Size, as the last column, would take up the spare width that is meant for the paths.
  view->header()->setStretchLastSection(false);
  view->header()->setSectionResizeMode(TrashModel::kPath, QHeaderView::Stretch);
  view->header()->resizeSection(TrashModel::kDeleted, 150);
  view->header()->resizeSection(TrashModel::kSize, 80);
  column->addWidget(view, 1);

  size_label = new QLabel;
  size_label->setTextFormat(Qt::PlainText);
  column->addWidget(size_label);
  result_label = new QLabel;
  result_label->setTextFormat(Qt::PlainText);
  result_label->setWordWrap(true);
  column->addWidget(result_label);

  auto* row = new QHBoxLayout;
  empty_button = new QPushButton(QStringLiteral("Empty Items Older Than…"));
  // `setMenu` takes no ownership; the button owns the menu because it is its parent.
  empty_menu = new QMenu(empty_button);
  // `text` names the menu entry, while `words` fits into sentences such as "more than a week ago".
  // A month counts as 30 days and a year as 365, whatever the calendar says.
  const struct {
    const char* text;
    std::chrono::hours age;
    const char* words;
  } ages[] = {{"A Week", std::chrono::hours(24 * 7), "a week"},
              {"A Month", std::chrono::hours(24 * 30), "a month"},
              {"A Year", std::chrono::hours(24 * 365), "a year"}};
  for (const auto& age : ages)
    QObject::connect(
        empty_menu->addAction(QString::fromUtf8(age.text)), &QAction::triggered, guard_,
        [this, age = age.age, words = std::string(age.words)] { empty_older_than(age, words); });
  empty_button->setMenu(empty_menu);
  row->addWidget(empty_button);
  row->addStretch(1);
  restore_button = new QPushButton(QStringLiteral("Restore"));
  restore_button->setDefault(true);
  row->addWidget(restore_button);
  column->addLayout(row);

  // A fixed string is matched literally, so a dot or an asterisk typed by the user stands for
  // itself.
  QObject::connect(filter, &QLineEdit::textChanged, guard_,
                   [this](const QString& text) { filtered->setFilterFixedString(text); });
  QObject::connect(restore_button, &QPushButton::clicked, guard_, [this] { restore_selected(); });
  QObject::connect(view, &QTreeView::doubleClicked, guard_, [this] { restore_selected(); });
  // The selection model belongs to the model set on the view, so this must come after `setModel`;
  // setting another model later would leave the connection on the old one.
  QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, guard_,
                   [this] { update_buttons(); });
  // A closed window reads no further.
  QObject::connect(dialog, &QDialog::finished, guard_, [this] { stop_reading(); });
  update_buttons();
}

TrashWindow::~TrashWindow() {
  // Comes before the guard goes. When a read is under way this still writes to the label and the
  // buttons, so the dialog must outlive this object.
  stop_reading();
  delete guard_.data();
}

void TrashWindow::open() {
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  // The previous read is ended before the list is cleared, so that none of its batches can land
  // among the new rows.
  stop_reading();
  model->clear();
  summary_ = {};
  result_label->clear();
  // Without a `connected_` function the drive is taken to be connected. When it isn't, the list
  // stays empty and no read starts.
  if (connected_ && !connected_()) {
    size_label->setText(
        QStringLiteral("The drive isn't connected. Connect it to see what its trash holds."));
    update_buttons();
    return;
  }
  auto feed = std::make_shared<Feed>();
  feed_ = feed;
  show_size();
  update_buttons();
  struct ReadEnd {
    TrashSummary summary;
    std::string error;
  };
  // Each batch reaches the UI thread as one posted value; the worker waits
  // while the window has not taken the batches before it.
  auto hand_over = [feed, guard = guard_, this](std::vector<TrashItem>&& items) {
    feed->read += static_cast<int64_t>(items.size());
    {
      std::unique_lock lock(feed->mutex);
      feed->taken.wait(
          lock, [&] { return feed->in_flight < TRASH_BATCHES_IN_FLIGHT || feed->stop.load(); });
      if (feed->stop.load()) return false;
      // Counted before the batch is posted, since `take` may run on the UI thread at once and
      // count it down again.
      ++feed->in_flight;
    }
    // Held by a shared pointer, so copying the posted closure doesn't copy the items.
    auto batch = std::make_shared<std::vector<TrashItem>>(std::move(items));
    post_to_ui(guard, [this, feed, batch] { take(feed, std::move(*batch)); });
    return true;
  };
  reads_.run<ReadEnd>(
      guard_,
      [root = server_root_, feed, hand_over] {
        return ReadEnd{list_trash(root, hand_over, TRASH_BATCH, &feed->stop), {}};
      },
      [this, feed](ReadEnd end) { read_done(feed, end.summary, end.error); },
      [](const std::string& message) {
        return ReadEnd{{}, message};
      });
}

void TrashWindow::take(const std::shared_ptr<Feed>& feed, std::vector<TrashItem>&& items) {
  {
    // The slot is given back even for a batch that is dropped below, because the count belongs to
    // the batch's own feed and not to the window's present one.
    std::lock_guard lock(feed->mutex);
    --feed->in_flight;
  }
  feed->taken.notify_all();
  // A batch posted before its read was stopped can still arrive after a new `open`; adding it
  // would list files twice.
  if (feed != feed_) return;
  // Counted before `append`, which moves the items away.
  for (const TrashItem& item : items) {
    summary_.files += 1;
    summary_.bytes += item.size;
  }
  model->append(std::move(items));
  show_size();
}

// The worker's own total goes unused: the line shows `summary_`, which `take` has added up from
// the rows really listed. After a failure the rows read so far stay in the list.
void TrashWindow::read_done(const std::shared_ptr<Feed>& feed, const TrashSummary&,
                            const std::string& error) {
  if (feed != feed_) return;
  feed_.reset();
  if (error.empty())
    show_size();
  else
    size_label->setText(qs("BrenvoDrive couldn't read the trash: " + error));
  update_buttons();
}

void TrashWindow::stop_reading() {
  if (!feed_) return;
  feed_->stop.store(true);
  feed_->taken.notify_all();
  // `feed_` is set only while a read is under way. Once it is dropped, late batches and the late
  // completion of this read no longer match it and are ignored.
  feed_.reset();
  show_size();
  update_buttons();
}

void TrashWindow::show_size() { size_label->setText(qs(trash_size_text(summary_, reading()))); }

void TrashWindow::update_buttons() {
  restore_button->setEnabled(!changing_ && view->selectionModel()->hasSelection());
  // What is old is counted among the files read: all of them, once the read is done.
  empty_button->setEnabled(!changing_ && !reading() && !model->rows().empty());
}

void TrashWindow::restore_selected() {
  // A double click gets here without the button, so a disabled button alone would not keep out a
  // second change.
  if (changing_) return;
  std::vector<TrashItem> items;
  // Selected rows are numbered as the filter shows them: with a filter on, row 0 of the view may
  // be row 57 of the model. The items are copied out, as the worker must not touch the model.
  for (const QModelIndex& index : view->selectionModel()->selectedRows())
    items.push_back(model->at(filtered->mapToSource(index).row()));
  if (items.empty()) return;
  changing_ = true;
  update_buttons();
  changes_.run<std::vector<RestoreOutcome>>(
      guard_,
      [root = server_root_, items] {
        std::vector<RestoreOutcome> outcomes;
        // Errors are caught per item, so one file that can't be put back doesn't keep the others
        // from being restored.
        for (const TrashItem& item : items) {
          RestoreOutcome outcome{item, {}, {}};
          try {
            outcome.restored = restore_from_trash(root, item.item);
          } catch (const SystemError& error) {
            // ENOENT means that the item has left the trash, except when it comes from `mkdir`,
            // which is about the place the file goes to.
            outcome.gone = error.error_number() == ENOENT && error.operation() != "mkdir";
            outcome.error = outcome.gone ? item.path +
                                               " is no longer in the trash: another computer "
                                               "may have restored it."
                                         : item.path + ": " + error.what();
          } catch (const std::exception& error) {
            outcome.error = item.path + ": " + error.what();
          }
          outcomes.push_back(std::move(outcome));
        }
        return outcomes;
      },
      [this](std::vector<RestoreOutcome> outcomes) {
        changing_ = false;
        std::string failures;
        for (const RestoreOutcome& outcome : outcomes) {
          // An item that is gone leaves the list just like a restored one, and the totals shrink
          // with it so that they go on matching the rows.
          if (outcome.error.empty() || outcome.gone) {
            model->remove(outcome.item.item);
            summary_.files -= 1;
            summary_.bytes -= outcome.item.size;
          }
          if (!outcome.error.empty()) failures += outcome.error + "\n";
        }
        result_label->setText(qs(restored_text(outcomes)));
        if (changed_server) changed_server();
        show_size();
        update_buttons();
        if (!failures.empty()) {
          auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Couldn't Restore"),
                                      qs("BrenvoDrive couldn't put these files back; they stay "
                                         "in the trash where they were:\n\n" +
                                         failures),
                                      QMessageBox::Ok, dialog);
          box->setTextFormat(Qt::PlainText);
          box->setAttribute(Qt::WA_DeleteOnClose);
          box->setWindowModality(Qt::WindowModal);
          box->show();
        }
      },
      [items](const std::string& message) {
        // When the task fails as a whole, each item gets the message and none is marked gone, so
        // the completion keeps all their rows.
        std::vector<RestoreOutcome> outcomes;
        for (const TrashItem& item : items)
          outcomes.push_back({item, {}, item.path + ": " + message});
        return outcomes;
      });
}

void TrashWindow::empty_older_than(std::chrono::hours age, const std::string& age_words) {
  // The count in the question comes from the listed rows, so it has to wait until the read has
  // ended.
  if (changing_ || reading()) return;
  // A week is 604,800 seconds, so the cutoff lies 604,800,000,000,000 ns before now. It is fixed
  // here and used again for the removal, so files that grow old enough while the question stands
  // open are not taken along.
  const int64_t cutoff =
      wall_clock_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  TrashSummary old = trash_before(model->rows(), cutoff);
  if (old.files == 0) {
    result_label->setText(qs("Nothing went to the trash more than " + age_words + " ago."));
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Empty Trash"),
                              qs(empty_question(old, age_words)),
                              QMessageBox::Yes | QMessageBox::Cancel, dialog);
  box->button(QMessageBox::Yes)->setText(QStringLiteral("Remove"));
  // Pressing Enter without reading must not remove anything, as the removal can't be undone.
  box->setDefaultButton(QMessageBox::Cancel);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QObject::connect(box, &QMessageBox::finished, guard_, [this, cutoff](int answer) {
    // Checked again, because the box is shown without waiting and the event loop runs on until the
    // answer comes.
    if (answer != QMessageBox::Yes || changing_) return;
    changing_ = true;
    update_buttons();
    struct Emptied {
      TrashSummary removed;
      std::string error;
    };
    changes_.run<Emptied>(
        guard_,
        [root = server_root_, cutoff] {
          return Emptied{empty_trash_before(root, cutoff), {}};
        },
        [this](Emptied emptied) {
          changing_ = false;
          // Reads the trash anew instead of removing single rows. It also clears the result line,
          // so the text below must be set after it.
          open();
          if (changed_server) changed_server();
          result_label->setText(
              qs(emptied.error.empty()
                     ? "Removed " + files_text(emptied.removed.files) + " (" +
                           human(static_cast<double>(emptied.removed.bytes)) + ") from the trash."
                     : "BrenvoDrive couldn't remove all of them: " + emptied.error));
        },
        [](const std::string& message) {
          return Emptied{{}, message};
        });
  });
  box->show();
}

}  // namespace brenvo
