// "Keep Offline": the folders whose files stay in the offline folder
// whatever their last use. The user adds one with a folder picker and takes
// one off by unchecking it; the list lives beside the sync state, where
// every full pass reads it.
#pragma once

#include <QPointer>
#include <functional>
#include <string>
#include <vector>

class QFileDialog;
class QMenu;
class QObject;
class QWidget;

namespace brenvo {

class KeptMenu {
 public:
  /// `list` is the file beside the state (kept_folders_file); the picker
  /// opens in `cache_dir` and takes folders inside it or inside `remote_root`.
  KeptMenu(QWidget& window, QObject* context, std::string list, std::string cache_dir,
           std::string remote_root);

  QMenu* menu = nullptr;  ///< "Keep Offline"
  /// Told after the list changed, so that the next pass reads it.
  std::function<void()> changed;
  /// The folder picker while it is open.
  QPointer<QFileDialog> picker;

  /// The folders kept offline, as the list holds them.
  const std::vector<std::string>& folders() const { return folders_; }
  /// Opens the folder picker; its choice is added.
  void pick_folder();
  /// Adds the folder at `path` (inside either root) to the list, or says why not.
  void add(const std::string& path);
  void remove(const std::string& rel);

 private:
  /// Fills the menu from the list.
  void fill();
  void save();
  void warn(const std::string& text);

  QWidget& window_;
  QPointer<QObject> context_;
  std::string list_;
  std::string cache_dir_;
  std::string remote_root_;
  std::vector<std::string> folders_;
};

}  // namespace brenvo
