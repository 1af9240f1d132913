// Notices through the desktop's notification service on the session bus
// (org.freedesktop.Notifications), which every Linux desktop runs.
#pragma once

#include <QDBusConnection>
#include <memory>

#include "brenvo_app/notices.h"

namespace brenvo {

/// The sink on `bus`: the session bus in the program, a bus of its own in
/// the tests. Calls never block, and where no service answers, or no bus
/// is there, notices vanish without a word.
std::unique_ptr<NoticeSink> bus_notices(const QDBusConnection& bus);

}  // namespace brenvo
