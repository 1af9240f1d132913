// Notices through a stand-in notification service on a bus of the test's own.
#include "brenvo_app/notices_dbus.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <filesystem>
#include <memory>

#include "app_rig.h"

namespace brenvo {
namespace {

using namespace testing;

/// org.freedesktop.Notifications as a desktop runs it: notes each Notify
/// call and answers it with the next id, and notes the ids closed.
class StandInService : public QDBusVirtualObject {
 public:
  std::vector<QVariantList> calls;
  std::vector<uint> closed;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QStringLiteral("CloseNotification")) {
      closed.push_back(message.arguments().value(0).toUInt());
      connection.send(message.createReply());
      return true;
    }
    if (message.member() != QStringLiteral("Notify")) return false;
    calls.push_back(message.arguments());
    connection.send(message.createReply(QVariant::fromValue(uint(40 + calls.size()))));
    return true;
  }
};

/// A bus daemon of the test's own, in a folder of its own.
class Bus {
 public:
  Bus() {
    dir_ = ::testing::TempDir() + "notices-bus-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    daemon_.start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
         QString::fromStdString("--address=unix:path=" + dir_ + "/bus")});
    if (!daemon_.waitForStarted(10000)) return;
    wait_until([&] { return daemon_.canReadLine(); }, 10s);
    address = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~Bus() {
    daemon_.kill();
    daemon_.waitForFinished(10000);
    std::filesystem::remove_all(dir_);
  }
  QString address;

 private:
  std::string dir_;
  QProcess daemon_;
};

/// The stand-in service on a bus of the test's own, and a sink that reaches
/// it over a connection of its own. Skips where dbus-daemon is missing.
class BusNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon did not start (scripts/install-deps)";
    service = QDBusConnection::connectToBus(bus.address, QStringLiteral("service"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(
        service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &stand_in));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
    sink = bus_notices(QDBusConnection::connectToBus(bus.address, QStringLiteral("client")));
  }

  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
  }

  /// Sends the service's signal `name` with its two arguments, as a desktop
  /// does when a notice is clicked or closed.
  void signal(const char* name, uint id, const QVariant& second) {
    QDBusMessage message = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QString::fromUtf8(name));
    message << id << second;
    service.send(message);
  }
  void click(uint id) { signal("ActionInvoked", id, QStringLiteral("default")); }

  // In this order, so that the daemon outlives both connections and the
  // stand-in outlives the connection that calls it.
  Bus bus;
  StandInService stand_in;
  QDBusConnection service{QStringLiteral("service")};
  std::unique_ptr<NoticeSink> sink;
};

TEST_F(BusNotices, ReachTheNotificationServiceAndAClickComesBack) {
  int clicks = 0;
  sink->show({.kind = NoticeKind::kConflict, .count = 2, .subject = "report.docx"},
             [&] { ++clicks; });
  sink->show({.kind = NoticeKind::kHeldDeletions, .count = 36}, nullptr);
  ASSERT_TRUE(wait_until([&] { return stand_in.calls.size() == 2; }));
  const QVariantList& first = stand_in.calls[0];
  ASSERT_EQ(first.size(), 8);
  EXPECT_EQ(first[0].toString(), QStringLiteral("BrenvoDrive"));
  EXPECT_EQ(first[3].toString(),
            QStringLiteral("Kept both versions of report.docx and 1 other file"));
  EXPECT_EQ(first[5].toStringList(),
            (QStringList{QStringLiteral("default"), QStringLiteral("Show")}));
  EXPECT_EQ(stand_in.calls[1][3].toString(), QStringLiteral("36 deletions held until you agree"));
  EXPECT_TRUE(stand_in.calls[1][5].toStringList().isEmpty()) << "nothing to click";

  // Another notice's click, and another action, are not this one's.
  signal("ActionInvoked", 42, QStringLiteral("default"));
  signal("ActionInvoked", 41, QStringLiteral("other"));
  signal("ActionInvoked", 41, QStringLiteral("default"));
  ASSERT_TRUE(wait_until([&] { return clicks == 1; }));
  // Once closed, a notice is clicked no more.
  signal("NotificationClosed", 41, QVariant::fromValue(uint(2)));
  signal("ActionInvoked", 41, QStringLiteral("default"));
  sink->show({.kind = NoticeKind::kDriveSilent, .subject = "3:04:05 PM"}, nullptr);
  ASSERT_TRUE(wait_until([&] { return stand_in.calls.size() == 3; }));
  EXPECT_EQ(clicks, 1);
}

// "The drive isn't responding" stays no longer than the silence: withdrawn,
// the notice of that kind is closed by the id the service gave it, whether
// that id came before the withdrawal or after; other kinds stay.
TEST_F(BusNotices, AWithdrawnKindIsClosedByItsId) {
  int clicks = 0;
  sink->show({.kind = NoticeKind::kDriveSilent, .subject = "3:04:05 PM"}, [&] { ++clicks; });
  sink->show({.kind = NoticeKind::kConflict, .subject = "a.txt"}, nullptr);
  ASSERT_TRUE(wait_until([&] { return stand_in.calls.size() == 2; }));
  // Its click answers once the sink holds its id.
  ASSERT_TRUE(wait_until([&] {
    click(41);
    return clicks > 0;
  }));
  sink->withdraw(NoticeKind::kDriveSilent);
  ASSERT_TRUE(wait_until([&] { return !stand_in.closed.empty(); }));
  EXPECT_EQ(stand_in.closed, std::vector<uint>{41}) << "the conflict's notice stays";

  // Withdrawn before the service answered: closed as soon as its id comes.
  sink->show({.kind = NoticeKind::kDriveSilent, .subject = "3:09:00 PM"}, nullptr);
  sink->withdraw(NoticeKind::kDriveSilent);
  ASSERT_TRUE(wait_until([&] { return stand_in.closed.size() == 2; }));
  EXPECT_EQ(stand_in.closed, (std::vector<uint>{41, 43}));
  // The click of the one closed is gone; signals come in the order sent, so
  // once a later notice's click has come, that one would have too.
  clicks = 0;
  click(41);
  int later_clicks = 0;
  sink->show({.kind = NoticeKind::kDriveSilent, .subject = "3:20:00 PM"}, [&] { ++later_clicks; });
  ASSERT_TRUE(wait_until([&] {
    click(44);
    return later_clicks > 0;
  }));
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(stand_in.closed.size(), 2u);
}

TEST(BusNoticesUnheard, AreNothingWhereNoServiceOrNoBusIsThere) {
  Bus bus;
  if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon did not start (scripts/install-deps)";
  QDBusConnection client = QDBusConnection::connectToBus(bus.address, QStringLiteral("lonely"));
  std::unique_ptr<NoticeSink> sink = bus_notices(client);
  bool clicked = false;
  sink->show({.kind = NoticeKind::kConflict, .subject = "a.txt"}, [&] { clicked = true; });
  // The call's error answer comes back as an event: let it.
  pump(200ms);
  EXPECT_FALSE(clicked);
  bus_notices(QDBusConnection(QStringLiteral("no such bus")))->show({}, [&] { clicked = true; });
  EXPECT_FALSE(clicked);
  QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
}

}  // namespace
}  // namespace brenvo
