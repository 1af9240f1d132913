#include "brenvo_app/notices_dbus.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace brenvo {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
/// The action that a click on the notice's body invokes.
const QString kDefaultAction = QStringLiteral("default");

/// Receives the service's signals; QtDBus delivers them to slots only.
class Receiver : public QObject {
  Q_OBJECT
 public:
  /// What each notice shown does when clicked, by the id the service gave it.
  std::map<uint, std::function<void()>> clicks;
  /// The kind of each notice shown and not closed yet, by its id.
  std::map<uint, NoticeKind> shown;

 public slots:
  void action_invoked(uint id, const QString& action) {
    auto click = clicks.find(id);
    if (click == clicks.end() || action != kDefaultAction) return;
    std::function<void()> run = click->second;
    run();
  }
  void closed(uint id, uint /*reason*/) {
    clicks.erase(id);
    shown.erase(id);
  }
};

class BusNotices : public NoticeSink {
 public:
  explicit BusNotices(QDBusConnection bus) : bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // From any sender: on a bus, the service's unique name is not known ahead.
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), &receiver_,
                 SLOT(action_invoked(uint, QString)));
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), &receiver_,
                 SLOT(closed(uint, uint)));
  }

  void show(const Notice& notice, std::function<void()> clicked) override {
    if (!bus_.isConnected()) return;
    auto [summary, body] = notice_text(notice);
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QStringList actions;
    if (clicked) actions << kDefaultAction << QStringLiteral("Show");
    call << QStringLiteral("BrenvoDrive") << uint(0) << QStringLiteral("brenvodrive")
         << QString::fromStdString(summary) << QString::fromStdString(body) << actions
         << QVariantMap{} << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), &receiver_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &receiver_,
                     [this, kind = notice.kind, withdrawals = withdrawals_[notice.kind],
                      clicked = std::move(clicked)](QDBusPendingCallWatcher* done) {
                       done->deleteLater();
                       QDBusPendingReply<uint> reply = *done;
                       // No service, or one that failed: nothing to click or to close.
                       if (reply.isError()) return;
                       // Withdrawn while the service was still putting it up.
                       if (withdrawals_[kind] != withdrawals) {
                         close(reply.value());
                         return;
                       }
                       receiver_.shown[reply.value()] = kind;
                       if (clicked) receiver_.clicks[reply.value()] = clicked;
                     });
  }

  void withdraw(NoticeKind kind) override {
    ++withdrawals_[kind];
    for (auto it = receiver_.shown.begin(); it != receiver_.shown.end();) {
      if (it->second != kind) {
        ++it;
        continue;
      }
      close(it->first);
      receiver_.clicks.erase(it->first);
      it = receiver_.shown.erase(it);
    }
  }

 private:
  void close(uint id) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    // A notice the user closed already is nothing to the service: no answer is awaited.
    bus_.send(call);
  }

  QDBusConnection bus_;
  Receiver receiver_;
  /// How many times each kind was withdrawn: a notice shown before the
  /// latest withdrawal of its kind is closed as soon as its id comes.
  std::map<NoticeKind, uint64_t> withdrawals_;
};

}  // namespace

std::unique_ptr<NoticeSink> bus_notices(const QDBusConnection& bus) {
  return std::make_unique<BusNotices>(bus);
}

std::unique_ptr<NoticeSink> desktop_notices() {
  // Without a session bus, asking for one may start a bus daemon of its own
  // (autolaunch): notices are not worth a process.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool bus_known =
      std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
      (runtime != nullptr && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0);
  if (!bus_known) return bus_notices(QDBusConnection(QStringLiteral("no bus")));
  return bus_notices(QDBusConnection::sessionBus());
}

}  // namespace brenvo

#include "notices_dbus.moc"
