// "Resolve Conflicts": the conflicts still standing, each a file and its
// offline edit's copy, with each side's time and size; open either, and
// keep one or both. Settled on the server, from where every computer's
// next pass carries the choice.
#pragma once

#include <QPointer>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brenvo_app/worker.h"
#include "brenvo_sync/conflict_resolve.h"

class QDialog;
class QLabel;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace brenvo {

class Opener;

/// A side of a conflict in words: "18 Dec 2026 07:43 · 4.5 KB", or that it
/// is not on the server yet.
std::string version_text(const std::optional<Signature>& version);
/// What the window says once a conflict is settled.
std::string settled_text(const StandingConflict& conflict, KeepVersion keep,
                         const std::string& kept);

class ConflictsWindow {
 public:
  /// `open_program` opens a file with the desktop's default program, through `opener`.
  ConflictsWindow(QWidget& parent, QObject* context, std::string cache_dir, std::string server_root,
                  std::string open_program, Opener& opener);
  ~ConflictsWindow();
  ConflictsWindow(const ConflictsWindow&) = delete;
  ConflictsWindow& operator=(const ConflictsWindow&) = delete;

  /// Shows the window at once and looks for the conflicts afresh.
  void open();
  bool looking() const { return looking_; }
  bool settling() const { return settling_; }
  /// Opens the selected conflict's file (`copy` false) or its copy.
  void open_version(bool copy);
  /// Settles the selected conflict.
  void keep(KeepVersion version);
  const std::vector<StandingConflict>& conflicts() const { return conflicts_; }

  /// Called on the UI thread after the server tree changed here, so that
  /// the next sync reads the server at once.
  std::function<void()> changed_server;

  QDialog* dialog = nullptr;
  QTreeWidget* list = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* open_file = nullptr;
  QPushButton* open_copy = nullptr;
  QPushButton* keep_file = nullptr;
  QPushButton* keep_copy = nullptr;
  QPushButton* keep_both = nullptr;

 private:
  void show_conflicts(std::vector<StandingConflict> found, bool complete);
  /// The conflict of the selected row; none when no row is selected.
  const StandingConflict* selected() const;
  void update_buttons();

  QPointer<QObject> guard_;
  std::string cache_dir_;
  std::string server_root_;
  std::string open_program_;
  Opener& opener_;
  std::vector<StandingConflict> conflicts_;
  /// The copies of the conflicts settled here, until they are gone offline too.
  std::set<std::string> settled_copies_;
  /// What the latest settling did, said once the list is read again.
  std::string settled_note_;
  bool looking_ = false;
  bool settling_ = false;
  Worker worker_;
};

}  // namespace brenvo
