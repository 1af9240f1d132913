// "Recently Deleted": the server trash as a list that opens at once and fills
// as a worker reads it, newest first, with a filter by name, Restore, the
// trash's size and "Empty Items Older Than…".
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenvo_app/worker.h"
#include "brenvo_sync/server_trash.h"

class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSortFilterProxyModel;
class QTreeView;
class QWidget;

namespace brenvo {

/// Files that a read of the trash hands to the window at a time.
inline constexpr size_t TRASH_BATCH = 1000;
/// Batches on their way to the window at most: a worker that reads faster
/// than the window takes its rows waits, so that the window's queue of
/// events stays short and the read's memory bounded.
inline constexpr int TRASH_BATCHES_IN_FLIGHT = 4;

/// The trash's files as rows: the path as it was, when it went to the trash
/// and its size. The UI thread's alone.
class TrashModel : public QAbstractTableModel {
 public:
  enum Column { kPath, kDeleted, kSize, kColumns };
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void append(std::vector<TrashItem>&& items);
  void clear();
  /// Takes away the row of the trash's `item`, once it is no longer there.
  void remove(const std::string& item);
  const TrashItem& at(int row) const { return rows_[static_cast<size_t>(row)]; }
  const std::vector<TrashItem>& rows() const { return rows_; }

 private:
  std::vector<TrashItem> rows_;
};

/// What the window asks before emptying: how many files went to the trash
/// before `cutoff_ns`, and their bytes, of those listed.
TrashSummary trash_before(const std::vector<TrashItem>& items, int64_t cutoff_ns);
/// The question before emptying `old` files that went to the trash more
/// than `age` ago ("a week").
std::string empty_question(const TrashSummary& old, const std::string& age);
/// The line under the list: how much the trash holds, or how far a read has come.
std::string trash_size_text(const TrashSummary& read, bool reading);

/// The window of the server trash below `server_root`. Every look at the
/// trash runs on the window's own workers: none waits behind a sync pass,
/// and a pass never waits for the trash.
class TrashWindow {
 public:
  /// `connected` tells whether the drive is there to be read.
  TrashWindow(QWidget& parent, QObject* context, std::string server_root,
              std::function<bool()> connected);
  ~TrashWindow();
  TrashWindow(const TrashWindow&) = delete;
  TrashWindow& operator=(const TrashWindow&) = delete;

  /// Shows the window at once and reads the trash afresh into it.
  void open();
  /// Whether a read of the trash is under way.
  bool reading() const { return feed_ != nullptr; }
  /// The files that the read under way has read so far, on its worker.
  int64_t read_so_far() const { return feed_ ? feed_->read.load() : 0; }
  /// Puts the selected files back, on the window's worker for changes.
  void restore_selected();
  /// Asks, naming the count and size, and then removes for good the files
  /// that went to the trash more than `age` ago.
  void empty_older_than(std::chrono::hours age, const std::string& age_words);
  /// Whether a restore or an emptying is under way.
  bool changing() const { return changing_; }

  /// Called on the UI thread after the server tree changed here, so that
  /// the next sync reads the server at once.
  std::function<void()> changed_server;

  QDialog* dialog = nullptr;
  QLineEdit* filter = nullptr;
  QTreeView* view = nullptr;
  QLabel* size_label = nullptr;
  QLabel* result_label = nullptr;
  QPushButton* restore_button = nullptr;
  QPushButton* empty_button = nullptr;
  QMenu* empty_menu = nullptr;
  TrashModel* model = nullptr;
  QSortFilterProxyModel* filtered = nullptr;

 private:
  /// One read of the trash, shared by its worker and the window.
  struct Feed {
    std::mutex mutex;
    std::condition_variable taken;
    int in_flight = 0;
    std::atomic<bool> stop = false;
    std::atomic<int64_t> read = 0;
  };
  void take(const std::shared_ptr<Feed>& feed, std::vector<TrashItem>&& items);
  void read_done(const std::shared_ptr<Feed>& feed, const TrashSummary& summary,
                 const std::string& error);
  void stop_reading();
  void show_size();
  void update_buttons();

  /// A child of the controller's context, gone with this window: no
  /// completion runs after either.
  QPointer<QObject> guard_;
  std::string server_root_;
  std::function<bool()> connected_;
  std::shared_ptr<Feed> feed_;
  TrashSummary summary_;
  bool changing_ = false;
  /// Reads the trash; a read of a large trash on a slow drive takes long.
  Worker reads_;
  /// Restores and emptyings, which never wait behind a read.
  Worker changes_;
};

}  // namespace brenvo
