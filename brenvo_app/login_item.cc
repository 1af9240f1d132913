#include "brenvo_app/login_item.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"

namespace brenvo {

std::string default_autostart_dir(const std::string& home, const char* xdg_config_home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return std::string(xdg_config_home) + "/autostart";
  return home + "/.config/autostart";
}

std::string exec_argument(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  // The key's value is a string of the file, where a backslash is written twice.
  std::string value;
  for (char c : quoted) value.append(c == '\\' ? "\\\\" : std::string(1, c));
  return value;
}

std::string autostart_entry(const std::string& installed, const std::string& program) {
  std::string tried_path;
  for (char c : program) tried_path.append(c == '\\' ? "\\\\" : std::string(1, c));
  std::istringstream lines(installed);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Exec="))
      line = "Exec=" + exec_argument(program);
    else if (line.starts_with("TryExec="))
      line = "TryExec=" + tried_path;
    out += line + "\n";
  }
  return out;
}

const std::string AUTOSTART_DIR = default_autostart_dir(home_dir(), std::getenv("XDG_CONFIG_HOME"));

#ifndef __APPLE__
LoginItem::LoginItem(std::string autostart_dir) : dir_(std::move(autostart_dir)) {}

bool LoginItem::available() const { return true; }

bool LoginItem::enabled() const { return ::access(entry().c_str(), F_OK) == 0; }

void LoginItem::set(bool enabled) {
  if (!enabled) {
    if (::unlink(entry().c_str()) != 0 && errno != ENOENT)
      throw SystemError(errno, entry(), {}, {}, "unlink");
    return;
  }
  // The entry that the package installs, built into the program: what the
  // session starts is what the applications menu starts, but for the path.
  QFile installed(QStringLiteral(":/brenvodrive.desktop"));
  installed.open(QIODevice::ReadOnly);
  make_dirs(dir_);
  // A program run from its build folder is on no path: the entry names
  // this very program.
  write_file_atomic(entry(), entry() + ".tmp",
                    autostart_entry(installed.readAll().toStdString(),
                                    QCoreApplication::applicationFilePath().toStdString()));
}
#endif

}  // namespace brenvo
