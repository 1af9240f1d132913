#include "brenvo_app/login_item.h"

#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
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
  // session starts is what the applications menu starts.
  QFile installed(QStringLiteral(":/brenvodrive.desktop"));
  installed.open(QIODevice::ReadOnly);
  make_dirs(dir_);
  write_file_atomic(entry(), entry() + ".tmp", installed.readAll().toStdString());
}
#endif

}  // namespace brenvo
