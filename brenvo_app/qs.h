// The engine's texts are UTF-8, and its times nanoseconds since the epoch;
// the widgets take QString.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <string>

namespace brenvo {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

/// A time of the engine's as the user's locale writes a date and time in short.
inline QString local_time_text(int64_t ns) {
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ns / 1'000'000), QLocale::ShortFormat);
}

}  // namespace brenvo
