// "Open at Login": whether BrenvoDrive starts when the user logs in. On
// Linux an XDG autostart entry, a copy of the desktop entry that the package
// installs; on macOS the system's login item for the application.
#pragma once

#include <string>

namespace brenvo {

/// The autostart folder of the user whose home is `home`:
/// "$XDG_CONFIG_HOME/autostart" when `xdg_config_home` is an absolute path,
/// else "~/.config/autostart".
std::string default_autostart_dir(const std::string& home, const char* xdg_config_home);

/// `program` as the one argument of a desktop entry's Exec key, as the
/// freedesktop.org desktop entries quote it: in double quotes, with `"`, `` ` ``,
/// `$` and `\` escaped by a backslash inside them, a `%` doubled, and then
/// each backslash doubled again, as in any string value of the file.
std::string exec_argument(const std::string& program);

/// The installed desktop entry `installed` with Exec and TryExec made to
/// start `program`, an absolute path, whether or not it is on the path.
std::string autostart_entry(const std::string& installed, const std::string& program);

/// The folder that the program's autostart entry goes in.
extern const std::string AUTOSTART_DIR;

class LoginItem {
 public:
  /// On Linux the entry is `autostart_dir`/brenvodrive.desktop; macOS
  /// ignores the folder.
  explicit LoginItem(std::string autostart_dir);
  /// Whether the system can start the program at login at all.
  bool available() const;
  /// Whether it does now.
  bool enabled() const;
  /// Starts or stops the program starting at login. Throws SystemError
  /// (Linux) or std::runtime_error (macOS) with what went wrong.
  void set(bool enabled);
  /// The Linux entry's path.
  std::string entry() const { return dir_ + "/brenvodrive.desktop"; }

 private:
  std::string dir_;
};

}  // namespace brenvo
